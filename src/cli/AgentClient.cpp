#include "cli/AgentClient.h"

#include <sys/stat.h>

#include "support/Files.h"
#include "support/Text.h"

namespace kestrane::AgentIntegrationCommands {

namespace {

struct ClientRow {
    std::string_view raw;
    std::string_view display;
    std::string_view file;    // relative to the home directory
    std::string_view folder;  // its presence marks the client as installed
    std::string_view systemApp;
};

constexpr std::array<ClientRow, 6> kRows = {{
    {"gemini", "Gemini", ".gemini/settings.json", ".gemini", ""},
    {"antigravity", "Antigravity", ".gemini/antigravity/mcp_config.json", ".gemini/antigravity", ""},
    {"claude", "Claude Desktop", "Library/Application Support/Claude/claude_desktop_config.json",
     "Library/Application Support/Claude", "/Applications/Claude.app"},
    {"claude-code", "Claude Code", ".claude.json", ".claude", ""},
    {"codex", "OpenAI Codex", ".codex/config.toml", ".codex", ""},
    {"cursor", "Cursor", ".cursor/mcp.json", ".cursor", "/Applications/Cursor.app"},
}};

const ClientRow& row(AgentClient client) {
    return kRows[static_cast<size_t>(client)];
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view rawValue(AgentClient client) {
    return row(client).raw;
}

std::optional<AgentClient> agentClientFromRawValue(std::string_view text) {
    for (const AgentClient client : kAllAgentClients) {
        if (rawValue(client) == text) return client;
    }
    return std::nullopt;
}

std::string_view displayName(AgentClient client) {
    return row(client).display;
}

bool usesTOML(AgentClient client) {
    return client == AgentClient::codex;
}

std::optional<AgentClient> agentClientFromName(std::string_view name) {
    const std::string lowered = Text::toLower(name);
    if (lowered == "agy") return AgentClient::antigravity;
    if (lowered == "claude-desktop") return AgentClient::claudeDesktop;
    return agentClientFromRawValue(lowered);
}

std::string configPath(AgentClient client, std::string_view homeDir) {
    return joinPath(homeDir, row(client).file);
}

bool isInstalled(AgentClient client, std::string_view homeDir, bool allowSystemApps) {
    if (exists(configPath(client, homeDir))) return true;
    if (isDirectory(joinPath(homeDir, row(client).folder))) return true;
    return allowSystemApps && !row(client).systemApp.empty() && exists(std::string(row(client).systemApp));
}

}  // namespace kestrane::AgentIntegrationCommands
