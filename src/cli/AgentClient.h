#pragma once
// The six AI clients whose configuration files receive our MCP server
// entries: their names, where each keeps its file under a home directory, and
// how to tell that one is present.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::AgentIntegrationCommands {

enum class AgentClient { gemini, antigravity, claudeDesktop, claudeCode, codex, cursor };

// Declaration order: the order of detection, and of configuration when all
// are selected.
inline constexpr std::array<AgentClient, 6> kAllAgentClients = {
    AgentClient::gemini,     AgentClient::antigravity, AgentClient::claudeDesktop,
    AgentClient::claudeCode, AgentClient::codex,       AgentClient::cursor,
};

// "gemini", "antigravity", "claude", "claude-code", "codex", "cursor".
[[nodiscard]] std::string_view rawValue(AgentClient client);
// Exactly the six raw values, case-sensitive.
[[nodiscard]] std::optional<AgentClient> agentClientFromRawValue(std::string_view text);
// "Gemini", "Antigravity", "Claude Desktop", "Claude Code", "OpenAI Codex", "Cursor".
[[nodiscard]] std::string_view displayName(AgentClient client);
// Whether the file is TOML (Codex) rather than JSON.
[[nodiscard]] bool usesTOML(AgentClient client);

// A name given on the command line: lower-cased, then "agy" (Antigravity),
// "claude-desktop" (Claude Desktop) or a raw value. "all" is the caller's to
// test first, exactly as given.
[[nodiscard]] std::optional<AgentClient> agentClientFromName(std::string_view name);

// The configuration file under `homeDir`.
[[nodiscard]] std::string configPath(AgentClient client, std::string_view homeDir);
// The file exists; else the client's folder exists; else, for Claude Desktop
// and Cursor with `allowSystemApps`, the application bundle exists under
// /Applications.
[[nodiscard]] bool isInstalled(AgentClient client, std::string_view homeDir, bool allowSystemApps);

}  // namespace kestrane::AgentIntegrationCommands
