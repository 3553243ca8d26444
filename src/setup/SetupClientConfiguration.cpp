// The setup app's writer of the AI clients' files: one fixed entry, a backup
// of every file it changes, the TOML table merged where it stood.

#include <sys/stat.h>

#include <cerrno>

#include "cli/AgentConfigTOMLCodec.h"
#include "cli/ClientConfigFiles.h"
#include "setup/KestraneSetupEngine.h"
#include "setup/SetupError.h"
#include "setup/SetupFiles.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"
#include "support/Time.h"

namespace kestrane::setup {

namespace {

SetupError fileError(SetupError::Code code, AIClient client, const std::string& path, std::string_view problem) {
    return SetupError(code, std::string(displayName(client)) + " config " + path + std::string(problem));
}

std::string mergedCodexText(const std::string& existing, const std::string& commandPath, const std::string& path) {
    using namespace AgentConfigTOMLCodec;
    const auto invalid = [&](const std::string& problem) {
        return fileError(SetupError::invalidFile, AIClient::codex, path, " is not valid TOML: " + problem + ".");
    };
    if (const std::optional<size_t> line = ClientConfigFiles::firstNonUtf8Line(existing)) {
        throw invalid("line " + std::to_string(*line) + " is not UTF-8 text");
    }
    const std::string section = buildCodexSection(KestraneSetupEngine::serverKey, commandPath,
                                                  KestraneSetupEngine::defaultArgs(), {});
    if (const std::optional<std::string> problem = tomlParseProblem(existing)) throw invalid(*problem);
    std::string merged;
    try {
        merged = upsertCodexTOMLSection(existing, section);
    } catch (const UnparsableTOMLError& error) {
        throw invalid(error.what());
    }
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
        try {
            document = parseJson(existing);
        } catch (const JsonParseError& error) {
            throw fileError(SetupError::invalidFile, client, path,
                            " is not valid JSON: " + ClientConfigFiles::jsonProblem(existing, error.what()) + ".");
        }
        if (!document.is_object()) throw fileError(SetupError::invalidFile, client, path, " is not valid JSON.");
    }
    Json servers = Json::object();
    if (const auto it = document.find("mcpServers"); it != document.end() && it->is_object()) servers = *it;
    servers[std::string(KestraneSetupEngine::serverKey)] =
        Json{{"command", commandPath}, {"args", KestraneSetupEngine::defaultArgs()}};
    document["mcpServers"] = std::move(servers);
    return ClientConfigFiles::jsonFileText(document);
}

// The file as read; a file that cannot be read is the setup's own error:
// merging into nothing would wipe the file's other settings.
ClientConfigFiles::ReadSnapshot readClientFile(AIClient client, const std::string& path, const std::string& target) {
    try {
        return ClientConfigFiles::readSnapshot(target);
    } catch (const SystemError& error) {
        // The system's reason stays: a folder at the file's place, a FIFO, a
        // file this user may not read each call for another step.
        const std::string why = error.error() == EISDIR   ? "it is a folder"
                                : error.error() == EINVAL ? "it is not a regular file"
                                                          : errnoDescription(error.error());
        throw fileError(SetupError::unreadableFile, client, path, " cannot be read (" + why + ").");
    }
}

}  // namespace

KestraneSetupEngine::ClientConfigured KestraneSetupEngine::configureClient(
    AIClient client, const std::string& homeDir, const std::optional<std::string>& commandPath,
    const std::function<void()>& beforeReplace) const {
    const std::string command = commandPath ? *commandPath : preferredMCPCommandPath();
    const std::string path = configURL(client, homeDir);
    // A linked file (dotfiles) is written at its target, so the link stays.
    const std::string target = ClientConfigFiles::writeTarget(path);
    const std::string parent = parentPath(target);
    if (const int error = ClientConfigFiles::makeClientFolders(parent, 0755); error != 0) {
        throwSystemError("mkdir", parent, error);
    }

    ClientConfigFiles::MergePlan plan;
    plan.read = [&](const std::string& file) { return readClientFile(client, path, file); };
    plan.merge = [&](const std::string& existing) {
        return client == AIClient::codex ? mergedCodexText(existing, command, path)
                                         : mergedJSONText(client, existing, command, path);
    };
    // An existing file keeps its permission bits; a new one is 0600.
    plan.mode = [](const ClientConfigFiles::ReadSnapshot& read) {
        return read.stamp ? static_cast<mode_t>(read.stamp->mode & 0777) : mode_t{0600};
    };
    // Like the command line, keep the old bytes; a failed backup does not stop the write.
    plan.backupDir = joinPath(homeDir, ".orvanto/kestrane/backups");
    plan.backupStem = rawValue(client);
    plan.backupSeconds = truncateToInt64(SystemClock::instance().now()).value_or(0);
    plan.beforeReplace = beforeReplace;
    // Another user's file: the copy this user would write could not be
    // given back to its owner.
    plan.refuseForeignOwner = [&](const ForeignFolder& file) {
        throw fileError(SetupError::unreadableFile, client, path,
                        " was not written: " + foreignFolderProblem(target, file, ::geteuid()));
    };
    const ClientConfigFiles::MergeResult result = ClientConfigFiles::mergeAndReplace(target, plan);
    ClientConfigured configured;
    switch (result.outcome) {
        case ClientConfigFiles::MergeResult::Outcome::unchanged:
            break;
        case ClientConfigFiles::MergeResult::Outcome::written:
            configured.changed = true;
            configured.backupPath = result.backupPath;
            // Only a copy that was due and failed is a problem; an empty or new file has nothing to keep.
            if (!result.backupPath && !result.read.content.empty()) configured.backupProblem = result.backupNote;
            break;
        case ClientConfigFiles::MergeResult::Outcome::keptChanging:
            throw fileError(SetupError::changingFile, client, path,
                            " changed each time it was merged (" + std::string(displayName(client)) +
                                " may be writing it right now); nothing was written. Quit " +
                                std::string(displayName(client)) + " or try again in a moment.");
    }
    return configured;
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
