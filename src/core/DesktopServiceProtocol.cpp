#include "core/DesktopServiceProtocol.h"

#include <utility>

#include "support/Text.h"

namespace kestrane {

DesktopServiceConfiguration DesktopServiceConfiguration::make(
    bool requireApprovalForMutations, bool allowPhysicalKeyboard, DesktopInteractionMode interactionMode,
    std::vector<std::string> allowedApps, std::string defaultSessionId, double defaultApprovalTTL,
    double defaultReferenceTTL) {
    DesktopServiceConfiguration config;
    config.requireApprovalForMutations = requireApprovalForMutations;
    config.allowPhysicalKeyboard =
        interactionMode == DesktopInteractionMode::background ? false : allowPhysicalKeyboard;
    config.interactionMode = interactionMode;
    for (const std::string& app : allowedApps) {
        std::string trimmed = Text::trimWhitespaceAndNewlines(app);
        if (!trimmed.empty()) config.allowedApps.push_back(std::move(trimmed));
    }
    config.defaultSessionId = std::move(defaultSessionId);
    config.defaultApprovalTTL = defaultApprovalTTL;
    config.defaultReferenceTTL = defaultReferenceTTL;
    return config;
}

const DesktopServiceConfiguration& DesktopServiceConfiguration::defaults() {
    static const DesktopServiceConfiguration preset =
        make(false, false, DesktopInteractionMode::background, {}, "default", 900, 900);
    return preset;
}

const DesktopServiceConfiguration& DesktopServiceConfiguration::agentPilot() {
    static const DesktopServiceConfiguration preset =
        make(true, false, DesktopInteractionMode::background, {}, "default", 900, 900);
    return preset;
}

}  // namespace kestrane
