#include "app/RemoteCommands.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/AgentIntegrationCommands.h"
#include "app/ConnectCommand.h"
#include "app/GovernanceCommands.h"
#include "app/HandoverCommand.h"
#include "app/KestraneUpCommand.h"
#include "app/RemoteTrustCommands.h"
#include "app/ServeCommand.h"
#include "app/StdioHTTPProxy.h"
#include "core/CommanderError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "governance/PermissionGrant.h"
#include "governance/WorkspaceMemorySecretGuard.h"

namespace kestrane::RemoteCommands {

namespace {

constexpr std::array<std::string_view, 14> kRemoteSubcommands = {
    "pair",  "token", "approve-signed", "serve", "connect",     "resume", "handover", "setup-agents",
    "proxy", "up",    "quickstart",     "down",  "permissions", "memory",
};

constexpr std::array<std::string_view, 7> kLocalSubcommands = {
    "handover", "setup-agents", "up", "quickstart", "down", "permissions", "memory",
};

constexpr std::array<std::string_view, 4> kPermissionsGovernanceActions = {"list", "grant", "revoke",
                                                                           "revoke-all"};

constexpr std::array<std::string_view, 7> kPermissionsGovernanceFlags = {
    "--all", "--config-dir", "--scope", "--target", "--ttl", "--arg-prefix", "--id",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

bool hasArgument(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// The answer of a subcommand whose handler is not part of this build.
int32_t notAvailable(const OperatorInvocation& call) {
    writeJSONError("UNSUPPORTED_OPERATION",
                   "'" + std::string(call.subcommand) + "' is not available in this build yet.",
                   call.context.err);
    return 2;
}

int32_t runGovernance(const OperatorInvocation& call) {
    return GovernanceCommands::execute(call.subcommand, call.arguments, call.context);
}

const std::array<OperatorCommand, 14>& table() {
    static const std::array<OperatorCommand, 14> commands = {{
        {"pair", runPair},
        {"token", runToken},
        {"approve-signed", runApproveSigned},
        {"serve", [](const OperatorInvocation& call) { return runServe(call); }},
        {"connect", [](const OperatorInvocation& call) { return runConnect(call); }},
        {"resume", runResume},
        {"handover",
         [](const OperatorInvocation& call) { return runHandover(call.arguments, call.context); }},
        {"setup-agents",
         [](const OperatorInvocation& call) {
             return AgentIntegrationCommands::runSetupAgents(call.arguments, call.context);
         }},
        {"up", [](const OperatorInvocation& call) { return KestraneUpCommand::runUp(call.arguments, call.context); }},
        {"quickstart",
         [](const OperatorInvocation& call) { return KestraneUpCommand::runUp(call.arguments, call.context); }},
        {"down",
         [](const OperatorInvocation& call) { return KestraneUpCommand::runDown(call.arguments, call.context); }},
        {"permissions", runGovernance},
        {"memory", runGovernance},
        {"proxy",
         [](const OperatorInvocation& call) {
             return AgentIntegrationCommands::runProxy(call.arguments, call.context.environment, STDIN_FILENO,
                                                       call.context.out);
         }},
    }};
    return commands;
}

}  // namespace

std::span<const std::string_view> remoteSubcommands() {
    return kRemoteSubcommands;
}
std::span<const std::string_view> localSubcommands() {
    return kLocalSubcommands;
}
std::span<const OperatorCommand> operatorCommands() {
    return table();
}

bool isOSAccessibilityPermissionsCheck(const std::vector<std::string>& arguments) {
    if (hasArgument(arguments, "--help") || hasArgument(arguments, "-h")) return false;
    if (hasArgument(arguments, "--prompt") || arguments.size() < 2) return true;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "permissions") continue;
        if (contains(kPermissionsGovernanceActions, argument) ||
            contains(kPermissionsGovernanceFlags, argument)) {
            return false;
        }
    }
    return true;
}

std::optional<int32_t> maybeExecute(const std::vector<std::string>& arguments,
                                    const std::shared_ptr<PlatformAccessibilityDriver>& driver, bool isMock,
                                    const OperatorContext& context) {
    return maybeExecute(arguments, driver, isMock, context, operatorCommands());
}

std::optional<int32_t> maybeExecute(const std::vector<std::string>& arguments,
                                    const std::shared_ptr<PlatformAccessibilityDriver>& driver, bool isMock,
                                    const OperatorContext& context,
                                    std::span<const OperatorCommand> commands) {
    const std::optional<std::string> subcommand = firstSubcommand(arguments);
    if (!subcommand || !contains(kRemoteSubcommands, *subcommand)) return std::nullopt;
    if (*subcommand == "permissions" && isOSAccessibilityPermissionsCheck(arguments)) return std::nullopt;

    // Help comes before the remote switch: `serve --help` works with remote disabled.
    if (hasArgument(arguments, "--help") || hasArgument(arguments, "-h")) {
        if (GovernanceCommands::isGovernanceSubcommand(*subcommand)) {
            GovernanceCommands::printHelp(*subcommand, context.out);
        } else {
            KestraneUpCommand::printSubcommandHelp(*subcommand, context.out);
        }
        return 0;
    }

    if (!contains(kLocalSubcommands, *subcommand) && context.environment.flag("KESTRANE_DISABLE_REMOTE")) {
        writeJSONError("REMOTE_DISABLED",
                       "Remote transports and pairing commands are disabled via KESTRANE_DISABLE_REMOTE=1.",
                       context.err);
        return 69;
    }

    const auto command = std::find_if(commands.begin(), commands.end(),
                                      [&](const OperatorCommand& c) { return c.name == *subcommand; });
    if (command == commands.end() || !command->handler) {
        return notAvailable(OperatorInvocation{arguments, *subcommand, driver, isMock, context});
    }
    try {
        return command->handler(OperatorInvocation{arguments, *subcommand, driver, isMock, context});
    } catch (...) {
        return reportHandlerError(std::current_exception(), context.err);
    }
}

namespace {

// The families an operator command reports as themselves. Everything else,
// the lower layers' unconverted errors included, is INTERNAL_ERROR with
// what() and exit status 1.
constexpr BoundaryRow kRouterRows[] = {
    {ErrorFamily::permissionGrant}, {ErrorFamily::workspaceMemory}, {ErrorFamily::service},
    {ErrorFamily::commander},       {ErrorFamily::remote},
};

}  // namespace

int32_t reportHandlerError(const std::exception_ptr& error, std::ostream& err) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (findBoundaryRow(kRouterRows, e.family()) == nullptr) {
            writeJSONError("INTERNAL_ERROR", e.what(), err);
            return 1;
        }
        writeJSONError(e.codeText(), e.messageText(), err);
        return e.exitCode();
    } catch (const std::exception& e) {
        writeJSONError("INTERNAL_ERROR", e.what(), err);
        return 1;
    } catch (...) {
        writeJSONError("INTERNAL_ERROR", "An unknown error occurred.", err);
        return 1;
    }
}

}  // namespace kestrane::RemoteCommands
