#pragma once
// The AI clients as the setup app lists them: the six clients of the command
// line (cli/AgentClient.h), whose names, files and detection they share, in
// the app's own order (the order of the window's rows and of every loop).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cli/AgentClient.h"

namespace kestrane::setup {

enum class AIClient { claudeDesktop, claudeCode, cursor, codex, geminiCLI, antigravity };

inline constexpr std::array<AIClient, 6> kAllAIClients = {
    AIClient::claudeDesktop, AIClient::claudeCode, AIClient::cursor,
    AIClient::codex,         AIClient::geminiCLI,  AIClient::antigravity,
};

[[nodiscard]] AgentIntegrationCommands::AgentClient agentClient(AIClient client);
// "claude", "claude-code", "cursor", "codex", "gemini", "antigravity".
[[nodiscard]] std::string_view rawValue(AIClient client);
// Exactly the six raw values.
[[nodiscard]] std::optional<AIClient> aiClientFromRawValue(std::string_view text);
[[nodiscard]] std::string_view displayName(AIClient client);
// The file as the window shows it: "~/" + its path under the home folder.
[[nodiscard]] std::string subtitlePath(AIClient client);
// The client's index in kAllAIClients (the window's button tags).
[[nodiscard]] size_t indexOf(AIClient client);
// The configuration file under `homeDir`.
[[nodiscard]] std::string configURL(AIClient client, std::string_view homeDir);
// The command line's detection rule (AgentIntegrationCommands::isInstalled).
[[nodiscard]] bool isDetected(AIClient client, std::string_view homeDir, bool allowSystemApps);

// The app's TOML merge: the table of "orvanto-kestrane" (header
// [mcp_servers."orvanto-kestrane"], [mcp_servers.'orvanto-kestrane'] or
// [mcp_servers.orvanto-kestrane]) is replaced by `newSection` where its first
// occurrence stood; later occurrences go; any other table — the entry's own
// ".env" sub-table included — stays. Without the table, trailing empty lines
// are dropped, one empty line is added (when anything remains) and the
// section appended. The result ends with a line feed. Pure. Throws
// AgentConfigTOMLCodec::UnparsableTOMLError when `existing` does not parse.
[[nodiscard]] std::string upsertCodexTOMLSection(std::string_view existing, std::string_view newSection);

}  // namespace kestrane::setup
