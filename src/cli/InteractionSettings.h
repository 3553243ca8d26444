#pragma once
// The desktop interaction settings of a server process (the stdio MCP server,
// the app broker daemon, `serve`, `connect`): the interaction mode, whether the
// physical keyboard may be used and which applications may be targeted, read
// from the command line and the environment at start-up. Also the two argument
// readers that the start-up code shares.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/InteractionMode.h"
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
};

namespace CommanderBootstrap {

// The argument after the first occurrence of `flag` (whole-argument match),
// whatever it is, also one that begins with "-"; nullopt when the flag is
// absent or last. The start-up options' rule: the interaction settings here
// and the commander profile choice (app/CommanderProfile.cpp) read with it.
// The operator commands use RemoteCommands::flagValue instead, which refuses
// a value beginning with "-"; the two differ on purpose.
[[nodiscard]] std::optional<std::string> flagValue(std::string_view flag,
                                                   const std::vector<std::string>& arguments);

// The argument after each occurrence of `flag`, in order. A taken value is
// never itself read as a flag; an occurrence in last position gives nothing.
[[nodiscard]] std::vector<std::string> flagValues(std::string_view flag,
                                                  const std::vector<std::string>& arguments);

// Reads the settings from `arguments` (the full argument list) and the
// environment:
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
    const std::vector<std::string>& arguments, bool isMock,
    const Environment& environment = ProcessEnvironment::instance(),
    const IsolationAttestor::MachineModelProbe& machineModelProbe = IsolationAttestor::readDmiMachineModel);

}  // namespace CommanderBootstrap

}  // namespace kestrane
