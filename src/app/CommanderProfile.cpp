#include "app/CommanderProfile.h"

#include <algorithm>

#include "cli/InteractionSettings.h"
#include "core/ServiceError.h"

namespace kestrane::CommanderBootstrap {

std::string_view toString(CapabilityProfile profile) {
    return profile == CapabilityProfile::commander ? "commander" : "accessibility";
}

CapabilityProfile readCapabilityProfile(const std::vector<std::string>& arguments,
                                        const Environment& environment) {
    const bool grantsSwitch =
        std::find(arguments.begin(), arguments.end(), "--use-grants") != arguments.end() ||
        environment.flag("KESTRANE_USE_GRANTS");
    const std::optional<std::string> name = flagValue("--profile", arguments);
    if (!name) return grantsSwitch ? CapabilityProfile::commander : CapabilityProfile::accessibility;
    if (*name == "accessibility") return CapabilityProfile::accessibility;
    if (*name == "commander") return CapabilityProfile::commander;
    throw ServiceError::invalidParameter(
        "--profile", "Unsupported profile '" + *name + "'. Expected 'accessibility' or 'commander'.");
}

}  // namespace kestrane::CommanderBootstrap
