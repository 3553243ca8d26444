#pragma once
// The desktop interaction settings of a server process (the stdio MCP server,
// the app broker daemon, `serve`, `connect`): the interaction mode, whether the
// physical keyboard may be used and which applications may be targeted, read
// from the command line and the environment at start-up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"
#include "core/InteractionMode.h"
#include "desktop/DesktopStack.h"
#include "desktop/IsolationAttestor.h"
#include "support/Environment.h"

namespace kestrane {

struct InteractionSettings {
    DesktopInteractionMode interactionMode = DesktopInteractionMode::background;
    bool allowPhysicalKeyboard = false;
    // The --allow-app values as given (the service configuration trims them
    // and drops empty ones).
    std::vector<std::string> allowedApps;

    friend bool operator==(const InteractionSettings&, const InteractionSettings&) = default;

    // The settings as the composition root takes them (its other interaction
    // options keep their defaults).
    [[nodiscard]] DesktopStackOptions::Interaction forStack() const {
        return {.mode = interactionMode, .allowPhysicalKeyboard = allowPhysicalKeyboard, .allowedApps = allowedApps};
    }
};

namespace CommanderBootstrap {

// Reads the settings from the command line (by its start-up rule: a value is
// the argument after its option whatever it is) and the environment:
//   --allow-app <app> (repeatable); --enable-keyboard, --allow-physical-keyboard,
//   -k or ORVANTO_ALLOW_KEYBOARD=1 (keyboard request); --interaction-mode <mode>,
//   else KESTRANE_INTERACTION_MODE (when present, even empty);
//   --confirm-isolated-session.
// No mode: isolated when the keyboard was requested, else background without
// keyboard. "background" (any letter case) never allows the keyboard;
// "handover" always does; "isolated" does after IsolationAttestor confirmed it
// (mock, --confirm-isolated-session or a keyboard request,
// KESTRANE_CONFIRM_ISOLATED_SESSION=1, or a recognised virtual machine).
// Throws ServiceError invalidParameter ("--interaction-mode") for another mode
// and isolatedSessionUnconfirmed when isolation is not confirmed. Writes
// nothing.
[[nodiscard]] InteractionSettings parseInteractionConfig(
    const CommandLine& commandLine, bool isMock,
    const Environment& environment = ProcessEnvironment::instance(),
    const IsolationAttestor::MachineModelProbe& machineModelProbe = IsolationAttestor::readDmiMachineModel);

}  // namespace CommanderBootstrap

}  // namespace kestrane
