// The setup app's writer of the AI clients' files: one fixed entry, a backup
// of every file it changes, the TOML table merged where it stood.

#include <sys/stat.h>

#include "cli/AgentConfigTOMLCodec.h"
#include "cli/ClientConfigFiles.h"
#include "setup/KestraneSetupEngine.h"
#include "setup/SetupError.h"
#include "setup/SetupFiles.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Time.h"
#include "support/Text.h"

namespace kestrane::setup {

namespace {

SetupError fileError(SetupError::Code code, AIClient client, const std::string& path, std::string_view problem) {
    return SetupError(code, std::string(displayName(client)) + " config " + path + std::string(problem));
}

std::string mergedCodexText(const std::string& existing, const std::string& commandPath, const std::string& path) {
    using namespace AgentConfigTOMLCodec;
    const auto invalid = [&] { return fileError(SetupError::invalidFile, AIClient::codex, path, " is not valid TOML."); };
    if (!Text::isValidUtf8(existing)) throw invalid();
    const std::string section = buildCodexSection(KestraneSetupEngine::serverKey, commandPath,
                                                  KestraneSetupEngine::defaultArgs(), {});
    if (tomlParseErrorLine(existing)) throw invalid();
    std::string merged = upsertCodexTOMLSection(existing, section);
    if (tomlParseErrorLine(merged) ||
        !keepsOtherSettings(existing, merged, {std::string(KestraneSetupEngine::serverKey)})) {
        throw fileError(SetupError::invalidFile, AIClient::codex, path,
                        " could not be merged without changing its other settings; nothing was written.");
    }
    return merged;
}

std::string mergedJSONText(AIClient client, const std::string& existing, const std::string& commandPath,
                           const std::string& path) {
    Json document = Json::object();
    if (!existing.empty()) {
        const auto invalid = [&] { return fileError(SetupError::invalidFile, client, path, " is not valid JSON."); };
        try {
            document = parseJson(existing);
        } catch (const JsonParseError&) {
            throw invalid();
        }
        if (!document.is_object()) throw invalid();
    }
    Json servers = Json::object();
    if (const auto it = document.find("mcpServers"); it != document.end() && it->is_object()) servers = *it;
    servers[std::string(KestraneSetupEngine::serverKey)] =
        Json{{"command", commandPath}, {"args", KestraneSetupEngine::defaultArgs()}};
    document["mcpServers"] = std::move(servers);
    return ClientConfigFiles::jsonFileText(document);
}

// The file's bytes; "" when nothing is there.
std::optional<std::string> readIfReadable(const std::string& path) {
    try {
        return readFileIfPresent(path).value_or("");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void KestraneSetupEngine::configureClient(AIClient client, const std::string& homeDir,
                                          const std::optional<std::string>& commandPath) const {
    const std::string command = commandPath ? *commandPath : preferredMCPCommandPath();
    const std::string path = configURL(client, homeDir);
    // A linked file (dotfiles) is written at its target, so the link stays.
    const std::string target = ClientConfigFiles::writeTarget(path);
    const std::string parent = parentPath(target);
    if (const int error = makeDirectories(parent, 0755); error != 0) throwSystemError("mkdir", parent, error);

    // Merging into nothing would wipe the file's other settings.
    const std::optional<std::string> existing = readIfReadable(target);
    if (!existing) throw fileError(SetupError::unreadableFile, client, path, " cannot be read.");
    const std::string text = client == AIClient::codex ? mergedCodexText(*existing, command, path)
                                                       : mergedJSONText(client, *existing, command, path);
    if (text == *existing && lstatPath(target)) return;
    if (!existing->empty()) {
        // Like the command line, keep the old bytes; a failed backup does not stop the write.
        (void)ClientConfigFiles::writeBackup(joinPath(homeDir, ".orvanto/kestrane/backups"), rawValue(client),
                                             truncateToInt64(SystemClock::instance().now()).value_or(0), *existing);
    }
    writeFileKeepingMode(target, text);
}

bool KestraneSetupEngine::isClientConfigured(AIClient client, const std::string& homeDir) {
    std::optional<std::string> text;
    try {
        text = readFileIfPresent(configURL(client, homeDir));
    } catch (const std::exception&) {
        return false;
    }
    if (!text) return false;
    if (client == AIClient::codex) {
        if (!Text::isValidUtf8(*text)) return false;
        return text->find("[mcp_servers.\"orvanto-kestrane\"]") != std::string::npos ||
               text->find("[mcp_servers.orvanto-kestrane]") != std::string::npos;
    }
    try {
        const Json document = parseJson(*text);
        if (!document.is_object()) return false;
        const auto servers = document.find("mcpServers");
        if (servers == document.end() || !servers->is_object()) return false;
        const auto entry = servers->find(std::string(serverKey));
        if (entry == servers->end() || !entry->is_object()) return false;
        const auto command = entry->find("command");
        return command != entry->end() && command->is_string() && !command->get<std::string>().empty();
    } catch (const JsonParseError&) {
        return false;
    }
}

}  // namespace kestrane::setup
