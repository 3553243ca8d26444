#include "app/KestraneUpCommand.h"

#include "core/KestraneIdentity.h"

namespace kestrane::KestraneUpCommand {

namespace {

struct OptionLine {
    std::string_view option;
    std::string_view description;
};

// The option lines of `setup-agents`, in the order they are printed.
constexpr OptionLine kSetupAgentsOptions[] = {
    {"--home <dir>", "Target home directory (defaults to $HOME)"},
    {"--command-path <bin>", "Kestrane binary path (default: $HOME/.local/bin/orvanto-kestrane)"},
    {"--client <name>", "Client to configure (gemini, antigravity, claude, claude-code, codex, cursor, all)"},
    {"--allow-root <dir>", "Allowed Commander workspace root (repeatable)"},
    {"--use-grants", "Read human-sealed workspace grants dynamically from PermissionGrantLedger"},
    {"--enable-memory", "Enable KEY-1-filtered WorkspaceMemoryStore sticky-note tools"},
    {"--auto-approve-scoped", "Auto-approve jailed writes and sandboxed processes inside --allow-root"},
    {"--auto-approve-scoped-writes", "Auto-approve jailed writes only"},
    {"--interaction-mode <mode>", "Desktop mode: background (default), handover, or isolated"},
    {"--allow-app <name>", "Scope desktop visibility to specific app (repeatable)"},
    {"--replace-desktop-commander", "Remove legacy desktop-commander MCP entries"},
    {"--remote-url <url>", "Also configure remote peer MCP proxy (e.g. https://169.254.20.1:8765/mcp)"},
    {"--remote-fallback-url <url>", "Secondary remote MCP endpoint for automatic failover"},
    {"--remote-token <token>", "Scoped Bearer token (or set KESTRANE_REMOTE_TOKEN)"},
    {"--remote-ca <ca.crt>", "Root CA PEM path for TLS 1.3 verification"},
    {"--remote-name <key>", "Remote MCP server key (default: orvanto-kestrane-remote)"},
    {"--reset-default", "Explicitly write bare accessibility MCP entry without --allow-root"},
    {"--dry-run", "Print planned configuration JSON without touching any files"},
    {"-h, --help", "Show this help message and exit (read-only)"},
};

constexpr size_t kOptionFieldWidth = 30;

std::string usageAndDescription(std::string_view usage, std::string_view description) {
    return std::string(usage) + "\n\n" + std::string(description);
}

std::string setupAgentsHelp() {
    std::string text = "Usage: kestrane setup-agents [options]\n\n";
    text += "Non-destructively configures " + std::string(KestraneIdentity::displayName) +
            " MCP entries across Gemini CLI,\n";
    text += "Antigravity, Claude Desktop, Claude Code, OpenAI Codex, and Cursor.\n\n";
    text += "Options:";
    for (const OptionLine& line : kSetupAgentsOptions) {
        std::string field(line.option);
        if (field.size() < kOptionFieldWidth) field.append(kOptionFieldWidth - field.size(), ' ');
        text += "\n  " + field + std::string(line.description);
    }
    return text;
}

}  // namespace

std::string subcommandHelp(std::string_view subcommand) {
    if (subcommand == "up" || subcommand == "quickstart") {
        return usageAndDescription(
            "Usage: kestrane up [--workspace <dir>] [--ttl <seconds>] [--allow-writes] [--enable-memory] "
            "[--all-clients] [--port <port>] [--no-dashboard] [--dry-run]",
            "Seals a 24-hour workspace root grant, backs up and connects detected desktop AI apps, and "
            "launches "
            "your local Permissions Dashboard.");
    }
    if (subcommand == "down") {
        return usageAndDescription(
            "Usage: kestrane down [--config-dir <dir>]",
            "Stops the background local Permissions Dashboard daemon launched by kestrane up.");
    }
    if (subcommand == "setup-agents") return setupAgentsHelp();
    if (subcommand == "proxy") {
        return usageAndDescription(
            "Usage: kestrane proxy --url <endpoint> [--fallback-url <endpoint>] [--token <zvt_sess_...>] "
            "[--ca-cert <ca.crt>]",
            "Bridges newline-delimited MCP JSON-RPC on stdio to a remote Streamable HTTP TLS 1.3 Kestrane "
            "server.");
    }
    if (subcommand == "serve") {
        return usageAndDescription(
            "Usage: kestrane serve [--host <ip>] [--port <port>] [--tls-cert <crt>] [--tls-key <key>] "
            "[--profile <accessibility|commander>] [--allow-root <dir>] [--dry-run]",
            "Starts the Streamable HTTP MCP listener (TLS 1.3 required on non-loopback interfaces).");
    }
    if (subcommand == "connect") {
        return usageAndDescription(
            "Usage: kestrane connect --endpoint <wss://...> (--operator <operatorKeyId> | --token "
            "<zvt_sess_...>) "
            "[--profile <accessibility|commander>] [--dry-run]",
            "Opens an outbound reverse WebSocket TLS 1.3 MCP tunnel to a relay endpoint.");
    }
    if (subcommand == "pair") {
        return usageAndDescription(
            "Usage: kestrane pair (--pubkey <base64-ed25519-pubkey> [--label <name>] | --list | --revoke "
            "<operatorKeyId>)",
            "Manages paired Ed25519 remote operators on this host.");
    }
    if (subcommand == "token") {
        return usageAndDescription(
            "Usage: kestrane token --operator <operatorKeyId> [--profile <accessibility|commander>] "
            "[--ttl <seconds>] [--max-turns <n>] [--extended-ttl]",
            "Issues a scoped HMAC-SHA256 remote session token for a paired operator.");
    }
    if (subcommand == "approve-signed") {
        return usageAndDescription(
            "Usage: kestrane approve-signed <ticketId> --operator <id> --nonce <hex32+> --signature <base64> "
            "[--device <deviceId>]",
            "Verifies a detached Ed25519 operator signature and approves a pending ticket.");
    }
    if (subcommand == "resume") {
        return usageAndDescription(
            "Usage: kestrane resume [--operator <operatorKeyId>]",
            "Clears a persisted mid-mutation remote disconnect pause latch after operator inspection.");
    }
    if (subcommand == "handover") {
        return usageAndDescription(
            "Usage: kestrane handover (--status | --grant --app <name|bundleId|pid> [--window <id>] "
            "[--ttl <sec>] | --revoke-grant [--reason <text>]) [--session <id>]",
            "Inspects, grants, or revokes bounded shared-desktop human-handover consent.");
    }
    return "Usage: kestrane " + std::string(subcommand) + " [options]";
}

void printSubcommandHelp(std::string_view subcommand, std::ostream& out) {
    out << subcommandHelp(subcommand) << '\n';
    out.flush();
}

}  // namespace kestrane::KestraneUpCommand
