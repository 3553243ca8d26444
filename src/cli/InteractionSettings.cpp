#include "cli/InteractionSettings.h"

#include "core/ServiceError.h"
#include "support/Text.h"

namespace kestrane::CommanderBootstrap {

InteractionSettings parseInteractionConfig(const CommandLine& commandLine, bool isMock,
                                           const Environment& environment,
                                           const IsolationAttestor::MachineModelProbe& machineModelProbe) {
    InteractionSettings settings;
    settings.allowedApps = commandLine.startupValues("--allow-app");

    const bool keyboardRequested = commandLine.has("--enable-keyboard") ||
                                   commandLine.has("--allow-physical-keyboard") || commandLine.has("-k") ||
                                   environment.flag("ORVANTO_ALLOW_KEYBOARD");

    std::optional<std::string> modeText = commandLine.startupValue("--interaction-mode");
    if (!modeText) modeText = environment.get("KESTRANE_INTERACTION_MODE");

    const auto isolated = [&] {
        const bool confirmed = commandLine.has("--confirm-isolated-session") || keyboardRequested;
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
