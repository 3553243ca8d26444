#include "cli/InteractionSettings.h"

#include <algorithm>

#include "core/ServiceError.h"
#include "support/Text.h"

namespace kestrane::CommanderBootstrap {

namespace {
bool hasArgument(const std::vector<std::string>& arguments, std::string_view argument) {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}
}  // namespace

std::optional<std::string> flagValue(std::string_view flag, const std::vector<std::string>& arguments) {
    const auto it = std::find(arguments.begin(), arguments.end(), flag);
    if (it == arguments.end() || it + 1 == arguments.end()) return std::nullopt;
    return *(it + 1);
}

std::vector<std::string> flagValues(std::string_view flag, const std::vector<std::string>& arguments) {
    std::vector<std::string> values;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != flag || i + 1 >= arguments.size()) continue;
        values.push_back(arguments[i + 1]);
        ++i;  // the value is never read as a flag
    }
    return values;
}

InteractionSettings parseInteractionConfig(const std::vector<std::string>& arguments, bool isMock,
                                           const Environment& environment,
                                           const IsolationAttestor::MachineModelProbe& machineModelProbe) {
    InteractionSettings settings;
    settings.allowedApps = flagValues("--allow-app", arguments);

    const bool keyboardRequested = hasArgument(arguments, "--enable-keyboard") ||
                                   hasArgument(arguments, "--allow-physical-keyboard") ||
                                   hasArgument(arguments, "-k") || environment.flag("ORVANTO_ALLOW_KEYBOARD");

    std::optional<std::string> modeText = flagValue("--interaction-mode", arguments);
    if (!modeText) modeText = environment.get("KESTRANE_INTERACTION_MODE");

    const auto isolated = [&] {
        const bool confirmed = hasArgument(arguments, "--confirm-isolated-session") || keyboardRequested;
        IsolationAttestor::assertIsolatedSessionConfirmed(isMock, confirmed, environment, machineModelProbe);
        settings.interactionMode = DesktopInteractionMode::isolated;
        settings.allowPhysicalKeyboard = true;
        return settings;
    };

    if (!modeText) {
        if (keyboardRequested) return isolated();
        return settings;  // background, keyboard off
    }
    const std::string mode = Text::toLower(*modeText);
    if (mode == "background") return settings;  // a keyboard request is ignored
    if (mode == "handover") {
        settings.interactionMode = DesktopInteractionMode::handover;
        settings.allowPhysicalKeyboard = true;
        return settings;
    }
    if (mode == "isolated") return isolated();
    throw ServiceError::invalidParameter("--interaction-mode",
                                         "Unsupported interaction mode '" + *modeText +
                                             "'. Expected 'background', 'handover', or 'isolated'.");
}

}  // namespace kestrane::CommanderBootstrap
