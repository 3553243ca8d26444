#pragma once
// The operator-command router. Every command line that is not the stdio MCP
// server passes through maybeExecute before the desktop command-line runner:
// it recognises the operator subcommands (pair, token, serve, handover,
// permissions, ...), answers their --help, applies KESTRANE_DISABLE_REMOTE,
// runs the subcommand's handler and turns a thrown error into one JSON error
// object on the error stream and an exit status. Every other command line is
// left to the runner (nullopt).
//
// Subcommands whose handlers are not part of this build answer with the error
// object {"error_code": "UNSUPPORTED_OPERATION", "message": "'<name>' is not
// available in this build yet."} and exit 2; their help and the remote switch
// behave as for every other subcommand.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ApprovalHUDAttachment.h"
#include "app/OperatorContext.h"
#include "cli/CLIVerbTable.h"
#include "cli/RemoteCommandHelpers.h"
#include "core/PlatformAccessibilityDriver.h"

namespace kestrane::RemoteCommands {

// One operator subcommand: its name, its handler and the text its --help
// prints, and whether it runs while KESTRANE_DISABLE_REMOTE=1.
struct OperatorCommand {
    std::string_view name;
    OperatorHandler handler;
    // The help is `usage`, an empty line and `summary`; or helpText() where the
    // text is built; or "Usage: kestrane <name> [options]" without either.
    std::string_view usage = {};
    std::string_view summary = {};
    std::string (*helpText)() = nullptr;
    bool local = false;  // not blocked by KESTRANE_DISABLE_REMOTE=1
    // Needs OpenSSL (keys, signatures, tokens): refused with
    // LIBRARY_UNAVAILABLE, naming the package, before the handler runs and so
    // before anything is written, when the library cannot be loaded.
    bool needsCrypto = false;
    // Its line in the COMMANDS list of `kestrane help`.
    CLIHelpEntry listing = {};
};

// The table of the fourteen operator subcommands; "up" and "quickstart" share
// a handler, and so do "permissions" and "memory".
[[nodiscard]] std::span<const OperatorCommand> operatorCommands();

// The rows' lines for the COMMANDS list of `kestrane help`, in table order.
[[nodiscard]] std::span<const CLIHelpEntry> commandListing();

// The table's names in its order, and the seven local ones.
[[nodiscard]] std::span<const std::string_view> remoteSubcommands();
[[nodiscard]] std::span<const std::string_view> localSubcommands();

// The --help text of `subcommand`, without the final line feed. A name not in
// the table gets "Usage: kestrane <subcommand> [options]".
[[nodiscard]] std::string subcommandHelp(std::string_view subcommand);
// Writes subcommandHelp(subcommand) and one line feed to `out`. Never fails.
void printSubcommandHelp(std::string_view subcommand, std::ostream& out);

// Whether `permissions` is the desktop command that checks the operating
// system's accessibility permission (true) or the grant-ledger command
// (false): false with --help or -h; true with --prompt or fewer than two
// arguments; false when an argument after the program path, other than
// "permissions", is a ledger action (list, grant, revoke, revoke-all) or a
// ledger flag (--all, --config-dir, --scope, --target, --ttl, --arg-prefix,
// --id); true otherwise.
[[nodiscard]] bool isOSAccessibilityPermissionsCheck(const CommandLine& commandLine);

// The exit status when the command line is an operator subcommand, else
// nullopt.
[[nodiscard]] std::optional<int32_t> maybeExecute(
    const CommandLine& commandLine, const std::shared_ptr<PlatformAccessibilityDriver>& driver, bool isMock,
    const OperatorContext& context = OperatorContext::process());

// The same with other handlers (tests): the command line is recognised, its
// help printed and the remote switch applied from the built-in table, and the
// handler looked up in `commands` by name; a name missing there, or a row
// without a handler, answers that the subcommand is not in this build.
[[nodiscard]] std::optional<int32_t> maybeExecute(const CommandLine& commandLine,
                                                  const std::shared_ptr<PlatformAccessibilityDriver>& driver,
                                                  bool isMock, const OperatorContext& context,
                                                  std::span<const OperatorCommand> commands);

// Writes the JSON error object of a handler's error to `err` and returns its
// exit status: grant-ledger and workspace-memory errors 78, a ServiceError its
// own exit code, a CommanderError or RemoteError its command-line exit code,
// anything else INTERNAL_ERROR and 1.
int32_t reportHandlerError(const std::exception_ptr& error, std::ostream& err);

}  // namespace kestrane::RemoteCommands
