#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/KestraneUpCommand.h"
#include "app/RemoteCommands.h"

namespace kestrane {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

struct HelpCase {
    std::string_view subcommand;
    std::string_view usage;
    std::string_view description;
};

constexpr HelpCase kHelpCases[] = {
    {"up",
     "Usage: kestrane up [--workspace <dir>] [--ttl <seconds>] [--allow-writes] [--enable-memory] "
     "[--all-clients | --client <name>...] [--port <port>] [--no-dashboard] [--dry-run]",
     "Seals a 24-hour workspace root grant, backs up and connects detected desktop AI apps, and launches "
     "your local "
     "Permissions Dashboard."},
    {"down", "Usage: kestrane down [--config-dir <dir>]",
     "Stops the background local Permissions Dashboard daemon launched by kestrane up."},
    {"proxy",
     "Usage: kestrane proxy --url <endpoint> [--fallback-url <endpoint>] [--token <zvt_sess_...>] [--ca-cert "
     "<ca.crt>]",
     "Bridges newline-delimited MCP JSON-RPC on stdio to a remote Streamable HTTP TLS 1.3 Kestrane server."},
    {"connect",
     "Usage: kestrane connect --endpoint <wss://...> (--operator <operatorKeyId> | --token <zvt_sess_...>) "
     "[--profile <accessibility|commander>] [--dry-run]",
     "Opens an outbound reverse WebSocket TLS 1.3 MCP tunnel to a relay endpoint."},
    {"pair",
     "Usage: kestrane pair (--pubkey <base64-ed25519-pubkey> [--label <name>] [--operator-id <id>] | --list | "
     "--revoke <operatorKeyId>)",
     "Manages paired Ed25519 remote operators on this host."},
    {"token",
     "Usage: kestrane token --operator <operatorKeyId> [--profile <accessibility|commander>] [--ttl "
     "<seconds>] "
     "[--max-turns <n>] [--extended-ttl]",
     "Issues a scoped HMAC-SHA256 remote session token for a paired operator."},
    {"approve-signed",
     "Usage: kestrane approve-signed <ticketId> --operator <id> --nonce <hex32+> --signature <base64> "
     "[--device "
     "<deviceId>]",
     "Verifies a detached Ed25519 operator signature and approves a pending ticket."},
    {"resume", "Usage: kestrane resume [--operator <operatorKeyId>]",
     "Clears a persisted mid-mutation remote disconnect pause latch after operator inspection."},
    {"handover",
     "Usage: kestrane handover (--status | --grant --app <name|bundleId|pid> [--window <id>] [--ttl <sec>] | "
     "--revoke-grant [--reason <text>]) [--session <id>]",
     "Inspects, grants, or revokes bounded shared-desktop human-handover consent."},
};

TEST(KestraneUpCommandTest, EachTextIsItsUsageLineAnEmptyLineAndItsDescription) {
    for (const HelpCase& c : kHelpCases) {
        SCOPED_TRACE(c.subcommand);
        EXPECT_EQ(lines(RemoteCommands::subcommandHelp(c.subcommand)),
                  (std::vector<std::string>{std::string(c.usage), "", std::string(c.description)}));
    }
}

TEST(KestraneUpCommandTest, ServeHelpNamesTheHostAndOriginAllowancesWithAnExample) {
    const std::vector<std::string> help = lines(RemoteCommands::subcommandHelp("serve"));
    ASSERT_GE(help.size(), 4u);
    EXPECT_EQ(help[0],
              "Usage: kestrane serve [--host <ip>] [--port <port>] [--tls-cert <crt>] [--tls-key <key>] "
              "[--allow-host <host:port>]... [--allow-origin <origin>]... [--profile <accessibility|commander>] "
              "[--allow-root <dir>] [--dry-run]");
    EXPECT_EQ(help[1], "");
    EXPECT_EQ(help[2], "Starts the Streamable HTTP MCP listener (TLS 1.3 required on non-loopback interfaces).");
    const std::string text = RemoteCommands::subcommandHelp("serve");
    for (const std::string_view part :
         {"  --allow-host <host:port>", "  --allow-origin <origin>", "--host 0.0.0.0", "--allow-host mac.example:8765",
          "https://mac.example:8765/mcp"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

TEST(KestraneUpCommandTest, QuickstartPrintsTheTextOfUp) {
    EXPECT_EQ(RemoteCommands::subcommandHelp("quickstart"), RemoteCommands::subcommandHelp("up"));
}

TEST(KestraneUpCommandTest, ASubcommandWithoutItsOwnTextGetsTheGenericLine) {
    for (std::string_view word : {"frobnicate", "status", ""}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(RemoteCommands::subcommandHelp(word),
                  "Usage: kestrane " + std::string(word) + " [options]");
    }
}

TEST(KestraneUpCommandTest, SetupAgentsPadsEveryOptionToThirtyColumns) {
    const std::vector<std::string> text = lines(RemoteCommands::subcommandHelp("setup-agents"));
    ASSERT_EQ(text.size(), 6u + 20u);
    EXPECT_EQ(text[0], "Usage: kestrane setup-agents [options]");
    EXPECT_EQ(text[1], "");
    EXPECT_EQ(text[2], "Non-destructively configures Orvanto Kestrane MCP entries across Gemini CLI,");
    EXPECT_EQ(text[3], "Antigravity, Claude Desktop, Claude Code, OpenAI Codex, and Cursor.");
    EXPECT_EQ(text[4], "");
    EXPECT_EQ(text[5], "Options:");
    EXPECT_EQ(text[6], "  --home <dir>                  Target home directory (defaults to $HOME)");
    EXPECT_EQ(text[16], "  --replace-desktop-commander   Remove legacy desktop-commander MCP entries");
    EXPECT_EQ(text[23],
              "  --remove                      Remove the orvanto-kestrane (and --remote-name) entries; keep "
              "everything else");
    EXPECT_EQ(text[25], "  -h, --help                    Show this help message and exit (read-only)");
    for (size_t i = 6; i < text.size(); ++i) {
        SCOPED_TRACE(text[i]);
        ASSERT_GT(text[i].size(), 32u);
        EXPECT_EQ(text[i].substr(0, 2), "  ");
        // The description starts in column 32 and the field before it ends in a blank.
        EXPECT_EQ(text[i][31], ' ');
        EXPECT_NE(text[i][32], ' ');
    }
    EXPECT_NE(RemoteCommands::subcommandHelp("setup-agents").find("(e.g. https://169.254."),
              std::string::npos);
    EXPECT_NE(RemoteCommands::subcommandHelp("setup-agents").find(":8765/mcp)"), std::string::npos);
}

TEST(KestraneUpCommandTest, PrintingAddsExactlyOneLineFeed) {
    std::ostringstream out;
    RemoteCommands::printSubcommandHelp("down", out);
    EXPECT_EQ(out.str(), RemoteCommands::subcommandHelp("down") + "\n");
}

}  // namespace
}  // namespace kestrane
