#pragma once
// The MCP server entries this program writes into the AI clients'
// configuration files, and the `setup-agents` command that writes them.
//
// One run fills a SetupSpec and calls applyClientConfig once per client: a
// backup of the existing file, then a merge of the local entry (and the
// optional remote proxy entry) into the JSON "mcpServers" object or, for
// Codex, into TOML "mcp_servers" tables. Every other entry of the file stays.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/OperatorContext.h"
#include "cli/AgentClient.h"
#include "support/Time.h"

namespace kestrane::AgentIntegrationCommands {

// The key of the local entry.
inline constexpr std::string_view kLocalServerKey = "orvanto-kestrane";
inline constexpr std::string_view kDefaultRemoteServerKey = "orvanto-kestrane-remote";

// The entry keys of an outside desktop-automation server that
// replaceDesktopCommander removes.
inline constexpr std::array<std::string_view, 3> kLegacyDesktopCommanderKeys = {
    "desktop-commander", "desktopCommander", "desktop_commander"};

struct RemoteProxyEntry {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
};

struct SetupSpec {
    std::string homeDir;
    std::string commandPath;
    std::vector<AgentClient> clients;
    std::vector<std::string> allowRoots;
    bool autoApproveScoped = false;
    bool autoApproveWritesOnly = false;
    bool useGrants = false;
    bool enableMemory = false;
    std::string interactionMode = "background";
    std::vector<std::string> allowApps;
    bool replaceDesktopCommander = false;
    std::optional<std::string> remoteURL;
    std::optional<std::string> remoteFallbackURL;
    std::optional<std::string> remoteToken;
    std::optional<std::string> remoteCACert;
    std::string remoteServerName = std::string(kDefaultRemoteServerKey);
    std::optional<std::string> backupDir;  // no backups when absent
    // Take our entries (local and remote key) out instead of writing them;
    // everything else in the file stays.
    bool removeEntries = false;

    // The local entry's arguments: the commander options (only with roots or
    // grants), the interaction mode unless "background", the applications,
    // then "mcp".
    [[nodiscard]] std::vector<std::string> localArgs() const;
    // The `proxy` entry; absent without a non-blank remote URL. The token goes
    // into the environment only, never into the arguments.
    [[nodiscard]] std::optional<RemoteProxyEntry> remoteProxyEntry() const;
};

// What writing one client's file did.
struct ClientWrite {
    AgentClient client = AgentClient::gemini;
    std::string path;     // the configuration file's path, as the client knows it
    bool changed = false; // the file was written (with removeEntries: something was taken out)
    std::optional<std::string> backupPath;  // the copy of the replaced bytes
    std::string noBackupReason;             // why there is no backupPath
};

// Writes the entries for one client (or, with removeEntries, takes ours
// out). A file whose merged text equals its bytes is left alone (no backup,
// no write); otherwise the old bytes are backed up first, named with
// `clock`'s whole seconds. A symbolic link is written through at its target.
// The file is replaced only when it still is the file that was read: one
// that its own program rewrote meanwhile is read and merged again
// (ClientConfigFiles::mergeAndReplace; `beforeReplace` is that function's
// test seam). Throws ServiceError::invalidParameter (parameter: the client's
// raw value) for a file that is not a regular file, JSON that does not parse
// or is not an object, a Codex file that is not valid TOML, whose entry
// cannot be replaced or removed, or whose other settings the merge would
// change, and for a file that kept changing — nothing is written or backed
// up then; SystemError when the file cannot be read or the folder or file
// cannot be written. Every file is written 0600.
ClientWrite writeClientConfig(AgentClient client, const SetupSpec& spec,
                              const Clock& clock = SystemClock::instance(),
                              const std::function<void()>& beforeReplace = {});

// writeClientConfig's path.
std::string applyClientConfig(AgentClient client, const SetupSpec& spec,
                              const Clock& clock = SystemClock::instance());

// writeClientConfig for every client of `spec`, in order. A failure stops
// the run and is thrown with what it means for the others: which files were
// written already (they stay written) and which were not tried.
// ServiceError::invalidParameter keeps its parameter and gains that text;
// a SystemError becomes ServiceError::internalError naming the client's
// file and the same. `runNote` (a sentence with a leading space) follows,
// saying what the caller's run left undone.
std::vector<ClientWrite> writeClientConfigs(const SetupSpec& spec, const Clock& clock,
                                            std::string_view runNote = {});

// What a dry run would write: one unwritten ClientWrite per client of
// `spec`, in order, with the client's file path.
[[nodiscard]] std::vector<ClientWrite> plannedClientWrites(const SetupSpec& spec);

// The --help text of `setup-agents`, without the final line feed: its usage,
// what it does, and one line per option with the option padded to 30 columns.
[[nodiscard]] std::string setupAgentsHelp();

// `kestrane setup-agents` with its command line; every word after the
// program path must be "setup-agents" or one of its options. Prints one JSON
// summary on context.out and returns 0; throws ServiceError for a refused
// command line and the writer's errors.
int32_t runSetupAgents(const CommandLine& options, const OperatorContext& context);

}  // namespace kestrane::AgentIntegrationCommands
