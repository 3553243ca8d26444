#include "setup/SetupAIClient.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "cli/AgentConfigTOMLCodec.h"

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

}  // namespace

std::string upsertCodexTOMLSection(std::string_view existing, std::string_view newSection) {
    using namespace AgentConfigTOMLCodec;
    if (std::optional<std::string> problem = tomlParseProblem(existing)) throw UnparsableTOMLError(*problem);
    // The added lines take the file's own line end; a byte order mark stays in front.
    const std::string lineEnd(lineEndOf(existing));
    const bool withBOM = existing.starts_with(kByteOrderMark);
    if (withBOM) existing.remove_prefix(kByteOrderMark.size());
    std::vector<std::string> sectionLines = splitLines(newSection);
    for (std::string& line : sectionLines) line += lineEnd;
    std::vector<std::string> lines = splitLines(existing);
    const std::vector<bool> inString = startsInsideMultilineString(lines);
    std::vector<std::string> result;
    std::vector<std::string> skipped;  // the skipped table's lines since its last string line
    bool inserted = false;
    bool skipping = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        // Neither a CRLF file's carriage return nor a trailing comment hides a header.
        if (const std::optional<std::string> header = inString[i] ? std::nullopt : headerOf(line)) {
            if (std::find(std::begin(kMatchingHeaders), std::end(kMatchingHeaders), *header) !=
                std::end(kMatchingHeaders)) {
                if (!inserted) result.insert(result.end(), sectionLines.begin(), sectionLines.end());
                inserted = true;
                skipping = true;
                skipped.clear();
                continue;
            }
            if (skipping) {
                // The comments directly above the next table are that table's.
                const size_t comments = trailingCommentLines(skipped);
                std::move(skipped.end() - static_cast<std::ptrdiff_t>(comments), skipped.end(),
                          std::back_inserter(result));
            }
            skipping = false;
        }
        if (!skipping) {
            result.push_back(std::move(line));
        } else if (inString[i]) {
            skipped.clear();
        } else {
            skipped.push_back(std::move(line));
        }
    }
    if (!inserted) {
        while (!result.empty() && testedForm(result.back()).empty()) result.pop_back();
        if (!result.empty()) {
            if (!lineEnd.empty() && !result.back().ends_with('\r')) result.back() += lineEnd;
            result.emplace_back(lineEnd);
        }
        result.insert(result.end(), sectionLines.begin(), sectionLines.end());
    }
    std::string text = joinLines(result);
    if (!text.ends_with('\n')) text += '\n';
    return withBOM ? std::string(kByteOrderMark) + text : text;
}

}  // namespace kestrane::setup
