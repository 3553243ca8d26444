#include "setup/SetupAIClient.h"

#include <algorithm>
#include <vector>

#include "support/Text.h"

namespace kestrane::setup {

using AgentIntegrationCommands::AgentClient;

AgentClient agentClient(AIClient client) {
    switch (client) {
        case AIClient::claudeDesktop: return AgentClient::claudeDesktop;
        case AIClient::claudeCode: return AgentClient::claudeCode;
        case AIClient::cursor: return AgentClient::cursor;
        case AIClient::codex: return AgentClient::codex;
        case AIClient::geminiCLI: return AgentClient::gemini;
        case AIClient::antigravity: return AgentClient::antigravity;
    }
    return AgentClient::claudeDesktop;
}

std::string_view rawValue(AIClient client) {
    return AgentIntegrationCommands::rawValue(agentClient(client));
}

std::optional<AIClient> aiClientFromRawValue(std::string_view text) {
    for (const AIClient client : kAllAIClients) {
        if (rawValue(client) == text) return client;
    }
    return std::nullopt;
}

std::string_view displayName(AIClient client) {
    return AgentIntegrationCommands::displayName(agentClient(client));
}

std::string subtitlePath(AIClient client) {
    return AgentIntegrationCommands::configPath(agentClient(client), "~");
}

size_t indexOf(AIClient client) {
    return static_cast<size_t>(std::find(kAllAIClients.begin(), kAllAIClients.end(), client) - kAllAIClients.begin());
}

std::string configURL(AIClient client, std::string_view homeDir) {
    return AgentIntegrationCommands::configPath(agentClient(client), homeDir);
}

bool isDetected(AIClient client, std::string_view homeDir, bool allowSystemApps) {
    return AgentIntegrationCommands::isInstalled(agentClient(client), homeDir, allowSystemApps);
}

namespace {

constexpr std::string_view kMatchingHeaders[] = {
    "[mcp_servers.\"orvanto-kestrane\"]",
    "[mcp_servers.'orvanto-kestrane']",
    "[mcp_servers.orvanto-kestrane]",
};

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The line as a header test sees it: spaces and tabs trimmed, and the carriage
// return of a CRLF file ignored.
std::string headerText(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return Text::trimSpacesAndTabs(line);
}

}  // namespace

std::string upsertCodexTOMLSection(std::string_view existing, std::string_view newSection) {
    const std::vector<std::string> sectionLines = splitLines(newSection);
    std::vector<std::string> result;
    bool inserted = false;
    bool skipping = false;
    for (std::string& line : splitLines(existing)) {
        const std::string header = headerText(line);
        if (header.starts_with('[') && header.ends_with(']')) {
            if (std::find(std::begin(kMatchingHeaders), std::end(kMatchingHeaders), header) !=
                std::end(kMatchingHeaders)) {
                if (!inserted) result.insert(result.end(), sectionLines.begin(), sectionLines.end());
                inserted = true;
                skipping = true;
                continue;
            }
            skipping = false;
        }
        if (!skipping) result.push_back(std::move(line));
    }
    if (!inserted) {
        while (!result.empty() && result.back().empty()) result.pop_back();
        if (!result.empty()) result.emplace_back();
        result.insert(result.end(), sectionLines.begin(), sectionLines.end());
    }
    std::string text;
    for (size_t i = 0; i < result.size(); ++i) {
        if (i > 0) text += '\n';
        text += result[i];
    }
    if (!text.ends_with('\n')) text += '\n';
    return text;
}

}  // namespace kestrane::setup
