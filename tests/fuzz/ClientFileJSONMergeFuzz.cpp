// The JSON client files as `setup-agents` and the setup app merge their
// entries into them: the first byte picks the client (one of the five JSON
// ones) and the writer (the command line writing, the command line taking
// its entries out, the setup app), the rest is the file as the user left it.
// A merge either refuses with its writer's error and leaves the file as it
// was, or writes a text that parses, holds (or no longer holds) our entries,
// and keeps every other entry as it was.

#include <array>

#include "FuzzSupport.h"
#include "app/AgentIntegrationCommands.h"
#include "cli/AgentClient.h"
#include "core/ServiceError.h"
#include "setup/KestraneSetupEngine.h"
#include "setup/SetupAIClient.h"
#include "setup/SetupError.h"
#include "support/Json.h"
#include "support/Time.h"

using namespace kestrane;

namespace {

constexpr std::array<setup::AIClient, 5> kJSONClients = {setup::AIClient::claudeDesktop, setup::AIClient::claudeCode,
                                                         setup::AIClient::cursor, setup::AIClient::geminiCLI,
                                                         setup::AIClient::antigravity};

enum class Writer { commandLine, commandLineRemoval, setupApp };

std::optional<Json> objectOf(std::string_view text) {
    try {
        Json document = parseJson(text);
        if (document.is_object()) return document;
    } catch (const JsonParseError&) {
    }
    return std::nullopt;
}

// Every member of `before` but the `ours` ones, with the same value in `after`,
// and nothing else added there but `ours`.
void requireOthersKept(const Json& before, const Json& after, const std::vector<std::string>& ours,
                       std::string_view where) {
    const auto isOurs = [&](const std::string& key) { return std::find(ours.begin(), ours.end(), key) != ours.end(); };
    for (const auto& [key, value] : before.items()) {
        if (isOurs(key)) continue;
        const auto kept = after.find(key);
        fuzz::require(kept != after.end() && *kept == value, std::string(where) + ": an entry changed: " + key);
    }
    for (const auto& [key, value] : after.items()) {
        fuzz::require(isOurs(key) || before.contains(key), std::string(where) + ": an entry appeared: " + key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const setup::AIClient client = kJSONClients[data[0] % kJSONClients.size()];
    const auto writer = static_cast<Writer>((data[0] / kJSONClients.size()) % 3);
    const std::string_view text = fuzz::asText(data + 1, size - 1);

    const std::string home = fuzz::freshDirectory("client-home");
    const std::string path = setup::configURL(client, home);
    if (makeDirectories(parentPath(path), 0700) != 0) fuzz::fail("mkdir " + parentPath(path));
    fuzz::writeFile(path, text);

    const std::string localKey(AgentIntegrationCommands::kLocalServerKey);
    const std::string remoteKey(AgentIntegrationCommands::kDefaultRemoteServerKey);
    const std::string setupKey(setup::KestraneSetupEngine::serverKey);
    std::vector<std::string> ours;
    bool refused = false;
    try {
        if (writer == Writer::setupApp) {
            ours = {setupKey};
            setup::SetupPlatform platform;
            platform.homeDirectory = home;
            const setup::KestraneSetupEngine engine(std::move(platform));
            engine.configureClient(client, home, std::string("/usr/bin/kestrane"));
        } else {
            ours = {localKey, remoteKey};
            AgentIntegrationCommands::SetupSpec spec;
            spec.homeDir = home;
            spec.commandPath = "/usr/bin/kestrane";
            spec.remoteURL = "https://desk.example:8443/mcp";
            spec.remoteToken = "zvt_sess_fuzz";
            spec.removeEntries = writer == Writer::commandLineRemoval;
            spec.backupDir = home + "/backups";
            const ManualClock clock(1'750'000'000.0);
            (void)AgentIntegrationCommands::applyClientConfig(setup::agentClient(client), spec, clock);
        }
    } catch (const setup::SetupError&) {
        fuzz::require(writer == Writer::setupApp, "the command line refused with the setup app's error");
        refused = true;
    } catch (const ServiceError&) {
        fuzz::require(writer != Writer::setupApp, "the setup app refused with the command line's error");
        refused = true;
    }
    const std::string after = fuzz::readFile(path);
    if (refused) {
        fuzz::require(after == text, "a refused merge changed the file");
        return 0;
    }
    // Nothing of ours to take out: the file stays as it is.
    if (writer == Writer::commandLineRemoval && after == text) return 0;

    const std::optional<Json> merged = objectOf(after);
    fuzz::require(merged.has_value(), "a merge wrote a text that does not parse as an object");
    const std::optional<Json> before = text.empty() ? std::optional<Json>(Json::object()) : objectOf(text);
    fuzz::require(before.has_value(), "a file that does not parse as an object was merged");
    requireOthersKept(*before, *merged, {"mcpServers"}, "top level");

    const auto servers = merged->find("mcpServers");
    const auto oldServers = before->find("mcpServers");
    const bool hadServers = oldServers != before->end() && oldServers->is_object();
    if (writer == Writer::commandLineRemoval) {
        if (servers != merged->end() && servers->is_object()) {
            fuzz::require(!servers->contains(localKey) && !servers->contains(remoteKey), "a removed entry stayed");
            if (hadServers) requireOthersKept(*oldServers, *servers, ours, "servers");
        }
        return 0;
    }
    fuzz::require(servers != merged->end() && servers->is_object(), "a merge wrote no server object");
    for (const std::string& key : ours) {
        fuzz::require(servers->contains(key), "a merge wrote no entry " + key);
    }
    if (hadServers) requireOthersKept(*oldServers, *servers, ours, "servers");
    if (writer == Writer::setupApp) {
        fuzz::require(setup::KestraneSetupEngine::isClientConfigured(client, home),
                      "the setup app does not see the entry it wrote");
    }
    return 0;
}
