#include "app/RemoteCommands.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/AgentIntegrationCommands.h"
#include "app/ConnectCommand.h"
#include "app/GovernanceCommands.h"
#include "app/HandoverCommand.h"
#include "app/KestraneUpCommand.h"
#include "app/RemoteServeStack.h"
#include "app/RemoteTrustCommands.h"
#include "app/ServeCommand.h"
#include "app/StdioHTTPProxy.h"
#include "core/CommanderError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "governance/PermissionGrant.h"
#include "governance/WorkspaceMemorySecretGuard.h"
#include "support/LazyLibrary.h"

namespace kestrane::RemoteCommands {

namespace {

constexpr std::array<std::string_view, 4> kPermissionsGovernanceActions = {"list", "grant", "revoke",
                                                                           "revoke-all"};

constexpr std::array<std::string_view, 7> kPermissionsGovernanceFlags = {
    "--all", "--config-dir", "--scope", "--target", "--ttl", "--arg-prefix", "--id",
};

template <size_t N>
bool hasAnyOf(const CommandLine& commandLine, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return commandLine.has(word); });
}

// The answer of a subcommand whose handler is not part of this build.
int32_t notAvailable(const OperatorInvocation& call) {
    writeJSONError("UNSUPPORTED_OPERATION",
                   "'" + std::string(call.subcommand) + "' is not available in this build yet.",
                   call.context.err);
    return 2;
}

int32_t runGovernance(const OperatorInvocation& call) {
    return GovernanceCommands::execute(call.subcommand, call.options, call.context);
}

std::string permissionsHelp() {
    return GovernanceCommands::helpText("permissions");
}
std::string memoryHelp() {
    return GovernanceCommands::helpText("memory");
}

constexpr std::string_view kServeUsage =
    "Usage: kestrane serve [--host <ip>] [--port <port>] [--tls-cert <crt>] [--tls-key <key>] "
    "[--allow-host <host:port>]... [--allow-origin <origin>]... [--profile <accessibility|commander>] "
    "[--allow-root <dir>] [--dry-run]";
constexpr std::string_view kServeSummary =
    "Starts the Streamable HTTP MCP listener (TLS 1.3 required on non-loopback interfaces).";

std::string serveHelp() {
    std::string text(kServeUsage);
    text += "\n\n";
    text += kServeSummary;
    text +=
        "\n\n"
        "A request is served only when its Host header names the listener: 127.0.0.1, ::1 or localhost as\n"
        "bound (with or without the port). A client that reaches serve by another name, or a serve bound to\n"
        "0.0.0.0 or ::, needs that name allowed:\n"
        "  --allow-host <host:port>   also accept this Host header (repeatable; give the host and port of the\n"
        "                             URL the client connects to)\n"
        "  --allow-origin <origin>    also accept browser requests from this Origin (repeatable; * for any)\n"
        "\n"
        "Example: TLS on every interface, for clients that connect to https://mac.example:8765/mcp\n"
        "(the certificate names mac.example):\n"
        "  kestrane serve --host 0.0.0.0 --port 8765 --tls-cert mac.example.crt --tls-key mac.example.key \\\n"
        "    --allow-host mac.example:8765";
    return text;
}

constexpr std::string_view kUpUsage =
    "Usage: kestrane up [--workspace <dir>] [--ttl <seconds>] [--allow-writes] [--enable-memory] "
    "[--all-clients | --client <name>...] [--port <port>] [--no-dashboard] [--dry-run]";
constexpr std::string_view kUpSummary =
    "Seals a 24-hour workspace root grant, backs up and connects detected desktop AI apps, and launches "
    "your local Permissions Dashboard.";

int32_t runUp(const OperatorInvocation& call) {
    return KestraneUpCommand::runUp(call.options, call.context);
}

// Every operator subcommand, in the order the router knows them. `permissions`
// reaches its row only when it is not the desktop permission check.
const std::array<OperatorCommand, 14>& table() {
    static const std::array<OperatorCommand, 14> commands = {{
        {.name = "pair",
         .handler = runPair,
         .usage =
             "Usage: kestrane pair (--pubkey <base64-ed25519-pubkey> [--label <name>] [--operator-id <id>] | "
             "--list | --revoke <operatorKeyId>)",
         .summary = "Manages paired Ed25519 remote operators on this host.",
         .needsCrypto = true,
         .listing = {"pair --pubkey <b64> [--label <name>]",
                     "Pair an Ed25519 operator key and print SAS fingerprint"}},
        {.name = "token",
         .handler = runToken,
         .usage = "Usage: kestrane token --operator <operatorKeyId> [--profile <accessibility|commander>] "
                  "[--ttl <seconds>] [--max-turns <n>] [--extended-ttl]",
         .summary = "Issues a scoped HMAC-SHA256 remote session token for a paired operator.",
         .needsCrypto = true,
         .listing = {"token --operator <id> [--ttl <sec>]",
                     "Issue a short-lived HMAC-SHA256 remote session token"}},
        {.name = "approve-signed",
         .handler = runApproveSigned,
         .usage = "Usage: kestrane approve-signed <ticketId> --operator <id> --nonce <hex32+> --signature "
                  "<base64> [--device <deviceId>]",
         .summary = "Verifies a detached Ed25519 operator signature and approves a pending ticket.",
         .needsCrypto = true,
         .listing = {"approve-signed <ticketId> [options]",
                     "Approve a pending ticket via detached Ed25519 signature"}},
        {.name = "serve",
         .handler = [](const OperatorInvocation& call) { return runServe(call); },
         .helpText = serveHelp,
         .listing = {"serve [--host <ip>] [--port <n>]",
                     "Start Streamable HTTP remote MCP listener (TLS non-loopback)"}},
        {.name = "connect",
         .handler = [](const OperatorInvocation& call) { return runConnect(call); },
         .usage = "Usage: kestrane connect --endpoint <wss://...> (--operator <operatorKeyId> | --token "
                  "<zvt_sess_...>) [--profile <accessibility|commander>] [--dry-run]",
         .summary = "Opens an outbound reverse WebSocket TLS 1.3 MCP tunnel to a relay endpoint.",
         .listing = {"connect --endpoint <wss://...> [options]",
                     "Open outbound reverse WebSocket MCP tunnel"}},
        {.name = "resume",
         .handler = runResume,
         .usage = "Usage: kestrane resume [--operator <operatorKeyId>]",
         .summary =
             "Clears a persisted mid-mutation remote disconnect pause latch after operator inspection.",
         .listing = {"resume --operator <id>", "Clear mid-mutation disconnect safety pause latch"}},
        {.name = "handover",
         .handler = [](const OperatorInvocation& call) { return runHandover(call.options, call.context); },
         .usage = "Usage: kestrane handover (--status | --grant --app <name|bundleId|pid> [--window <id>] "
                  "[--ttl <sec>] | --revoke-grant [--reason <text>]) [--session <id>]",
         .summary = "Inspects, grants, or revokes bounded shared-desktop human-handover consent.",
         .local = true,
         .listing = {"handover [--grant|--revoke-grant|--status]",
                     "Manage bounded shared-desktop handover consent"}},
        {.name = "setup-agents",
         .handler =
             [](const OperatorInvocation& call) {
                 return AgentIntegrationCommands::runSetupAgents(call.options, call.context);
             },
         .helpText = AgentIntegrationCommands::setupAgentsHelp,
         .local = true,
         .listing = {"setup-agents [--allow-root <dir>] [...]",
                     "Configure MCP entries for Claude, Gemini, Codex, Cursor, AGY"}},
        {.name = "proxy",
         .handler =
             [](const OperatorInvocation& call) {
                 return AgentIntegrationCommands::runProxy(call.options, call.context.environment,
                                                           STDIN_FILENO, call.context.out);
             },
         .usage =
             "Usage: kestrane proxy --url <endpoint> [--fallback-url <endpoint>] [--token <zvt_sess_...>] "
             "[--ca-cert <ca.crt>]",
         .summary = "Bridges newline-delimited MCP JSON-RPC on stdio to a remote Streamable HTTP TLS 1.3 "
                    "Kestrane server.",
         .listing = {"proxy --url <endpoint> [options]", "Stdio to Streamable HTTP TLS 1.3 MCP bridge"}},
        {.name = "up",
         .handler = runUp,
         .usage = kUpUsage,
         .summary = kUpSummary,
         .local = true,
         .needsCrypto = true,
         .listing = {"up [--workspace <dir>] [--client <name>]",
                     "Grant a workspace for 24 h, connect AI clients, start the dashboard"}},
        {.name = "quickstart",
         .handler = runUp,
         .usage = kUpUsage,
         .summary = kUpSummary,
         .local = true,
         .needsCrypto = true,
         .listing = {"quickstart [options]", "The same as up"}},
        {.name = "down",
         .handler =
             [](const OperatorInvocation& call) {
                 return KestraneUpCommand::runDown(call.options, call.context);
             },
         .usage = "Usage: kestrane down [--config-dir <dir>]",
         .summary = "Stops the background local Permissions Dashboard daemon launched by kestrane up.",
         .local = true,
         .listing = {"down [--config-dir <dir>]", "Stop the local Permissions Dashboard that up started"}},
        {.name = "permissions",
         .handler = runGovernance,
         .helpText = permissionsHelp,
         .local = true,
         .listing = {"permissions list|grant|revoke|revoke-all", "Manage a person's time-limited grants"}},
        {.name = "memory",
         .handler = runGovernance,
         .helpText = memoryHelp,
         .local = true,
         .listing = {"memory [list|set|delete] [--key <name>]", "Read and write workspace memory notes"}},
    }};
    return commands;
}

// The built-in row of `name`, or nullptr.
const OperatorCommand* findRow(std::span<const OperatorCommand> commands, std::string_view name) {
    const auto row = std::find_if(commands.begin(), commands.end(),
                                  [&](const OperatorCommand& c) { return c.name == name; });
    return row == commands.end() ? nullptr : &*row;
}

// The names of the rows for which `keep` holds, in table order.
template <typename Keep>
std::vector<std::string_view> namesWhere(Keep keep) {
    std::vector<std::string_view> names;
    for (const OperatorCommand& command : table()) {
        if (keep(command)) names.push_back(command.name);
    }
    return names;
}

}  // namespace

std::span<const std::string_view> remoteSubcommands() {
    static const std::vector<std::string_view> names =
        namesWhere([](const OperatorCommand&) { return true; });
    return names;
}
std::span<const std::string_view> localSubcommands() {
    static const std::vector<std::string_view> names =
        namesWhere([](const OperatorCommand& c) { return c.local; });
    return names;
}
std::span<const OperatorCommand> operatorCommands() {
    return table();
}
std::span<const CLIHelpEntry> commandListing() {
    static const std::vector<CLIHelpEntry> lines = [] {
        std::vector<CLIHelpEntry> out;
        for (const OperatorCommand& command : table()) out.push_back(command.listing);
        return out;
    }();
    return lines;
}

std::string subcommandHelp(std::string_view subcommand) {
    const OperatorCommand* row = findRow(table(), subcommand);
    if (row != nullptr && row->helpText != nullptr) return row->helpText();
    if (row != nullptr && !row->usage.empty())
        return std::string(row->usage) + "\n\n" + std::string(row->summary);
    return "Usage: kestrane " + std::string(subcommand) + " [options]";
}

void printSubcommandHelp(std::string_view subcommand, std::ostream& out) {
    out << subcommandHelp(subcommand) << '\n';
    out.flush();
}

bool isOSAccessibilityPermissionsCheck(const CommandLine& commandLine) {
    if (commandLine.has("--help") || commandLine.has("-h")) return false;
    if (commandLine.has("--prompt") || commandLine.empty()) return true;
    return !hasAnyOf(commandLine, kPermissionsGovernanceActions) &&
           !hasAnyOf(commandLine, kPermissionsGovernanceFlags);
}

std::optional<int32_t> maybeExecute(const CommandLine& commandLine,
                                    const std::shared_ptr<PlatformAccessibilityDriver>& driver, bool isMock,
                                    const OperatorContext& context) {
    return maybeExecute(commandLine, driver, isMock, context, operatorCommands());
}

std::optional<int32_t> maybeExecute(const CommandLine& options,
                                    const std::shared_ptr<PlatformAccessibilityDriver>& driver, bool isMock,
                                    const OperatorContext& context,
                                    std::span<const OperatorCommand> commands) {
    const std::optional<std::string> subcommand = options.firstSubcommand();
    const OperatorCommand* row = subcommand ? findRow(table(), *subcommand) : nullptr;
    if (row == nullptr) return std::nullopt;
    if (*subcommand == "permissions" && isOSAccessibilityPermissionsCheck(options)) return std::nullopt;

    // Help comes before the remote switch: `serve --help` works with remote disabled.
    if (options.has("--help") || options.has("-h")) {
        printSubcommandHelp(*subcommand, context.out);
        return 0;
    }

    if (!row->local && context.environment.flag("KESTRANE_DISABLE_REMOTE")) {
        writeJSONError("REMOTE_DISABLED",
                       "Remote transports and pairing commands are disabled via KESTRANE_DISABLE_REMOTE=1.",
                       context.err);
        return 69;
    }

    const OperatorCommand* command = findRow(commands, *subcommand);
    const OperatorInvocation call{options, *subcommand, driver, isMock, context};
    if (command == nullptr || !command->handler) return notAvailable(call);
    if (command->needsCrypto) {
        if (const std::optional<std::string> missing = unloadableCryptoLibrary()) {
            writeJSONError(kLibraryUnavailableCode,
                           "kestrane " + std::string(*subcommand) + " cannot run: " + *missing, context.err);
            return 1;
        }
    }
    try {
        return command->handler(call);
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
