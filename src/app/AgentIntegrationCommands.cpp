#include "app/AgentIntegrationCommands.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <span>

#include "cli/AgentConfigTOMLCodec.h"
#include "cli/CLIRunner.h"
#include "cli/ClientConfigFiles.h"
#include "cli/RemoteCommandHelpers.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "core/TicketTarget.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane::AgentIntegrationCommands {

namespace {

// One option of `setup-agents`: its word, the placeholder of its value
// (empty for a switch) and its help line. A hidden option is accepted but not
// listed; a listed one without a word of its own ("-h, --help") is answered
// before the options are checked.
struct SetupOption {
    std::string_view option;
    std::string_view value = {};
    std::string_view description = {};
    bool hidden = false;
};

// Every option of `setup-agents`, in the order the help lists them.
constexpr SetupOption kSetupOptions[] = {
    {"--home", "<dir>", "Target home directory (defaults to $HOME)"},
    {"--command-path", "<bin>", "Kestrane binary path (default: $HOME/.local/bin/orvanto-kestrane)"},
    {"--client", "<name>",
     "Client to configure (gemini, antigravity, claude, claude-code, codex, cursor, all)"},
    {"--allow-root", "<dir>", "Allowed Commander workspace root (repeatable)"},
    {"--use-grants", {}, "Read human-sealed workspace grants dynamically from PermissionGrantLedger"},
    {"--enable-memory", {}, "Enable KEY-1-filtered WorkspaceMemoryStore sticky-note tools"},
    {"--auto-approve-scoped", {}, "Auto-approve jailed writes and sandboxed processes inside --allow-root"},
    {"--auto-approve-scoped-writes", {}, "Auto-approve jailed writes only"},
    {"--interaction-mode", "<mode>", "Desktop mode: background (default), handover, or isolated"},
    {"--allow-app", "<name>", "Scope desktop visibility to specific app (repeatable)"},
    {"--replace-desktop-commander", {}, "Remove legacy desktop-commander MCP entries"},
    {"--remote-url", "<url>", "Also configure remote peer MCP proxy (e.g. https://169.254.20.1:8765/mcp)"},
    {"--remote-fallback-url", "<url>", "Secondary remote MCP endpoint for automatic failover"},
    {"--remote-token", "<token>", "Scoped Bearer token (or set KESTRANE_REMOTE_TOKEN)"},
    {"--remote-ca", "<ca.crt>", "Root CA PEM path for TLS 1.3 verification"},
    {"--remote-name", "<key>", "Remote MCP server key (default: orvanto-kestrane-remote)"},
    {"--reset-default", {}, "Explicitly write bare accessibility MCP entry without --allow-root"},
    {"--remove", {}, "Remove the orvanto-kestrane (and --remote-name) entries; keep everything else"},
    {"--dry-run", {}, "Print planned configuration JSON without touching any files"},
    {"-h, --help", {}, "Show this help message and exit (read-only)"},
    {"--mock", {}, {}, true},
};

constexpr size_t kOptionFieldWidth = 30;

// A value trimmed of white space and line breaks; nullopt when nothing is left.
std::optional<std::string> nonBlank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string trimmed = Text::trimWhitespaceAndNewlines(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Whether an AI client can start `command`: an executable file, or for a bare
// name one found on the PATH (where the clients look it up).
bool startableCommand(const std::string& command, const Environment& env) {
    if (command.find('/') != std::string::npos) return isExecutableFile(command);
    if (command.empty()) return false;
    const std::string path = env.get("PATH").value_or("");
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = path.substr(start, end - start);
        if (isExecutableFile(joinPath(folder.empty() ? "." : folder, command))) return true;
        start = end + 1;
    }
    return false;
}

// The option that names the running program, shell-quoted, as the example
// the command-path texts give: it starts kestrane wherever this run came
// from, also where the program is not on the PATH.
std::string ownCommandPathOption() {
    const std::string own = CLIRunner::currentBinaryPath();
    if (own.empty()) return "--command-path <the full path of the kestrane program>";
    return "--command-path " + TicketTarget::quoteWord(own);
}

// The program path the entries name: "--command-path" with "~" expanded
// and a relative path made absolute against the current folder (a client
// starts the server from a folder of its own); a bare name stays, for the
// clients to look up on their PATH. Without the option, the installed
// program under `homeDir`. An empty or blank value is refused: it is what
// `--command-path "$(command -v kestrane)"` gives where kestrane is not on
// the PATH, and an entry with an empty command starts nothing.
std::string commandPathOf(const std::optional<std::string>& given, const std::string& homeDir,
                          const Environment& env) {
    const std::string installed = joinPath(homeDir, ".local/bin/orvanto-kestrane");
    if (!given) return installed;
    if (!nonBlank(given)) {
        throw ServiceError::invalidParameter(
            "--command-path",
            "The command path is empty: `kestrane` was not found on PATH, so \"$(command -v kestrane)\" gave "
            "nothing. Pass the full path of the kestrane program instead, for example this one's: " +
                ownCommandPathOption() + ".");
    }
    const std::string expanded = KestraneIdentity::expandUserPath(*given, env);
    if (expanded.find('/') == std::string::npos || expanded.front() == '/') return expanded;
    // "./bin/kestrane" and "../x" written plainly ("/home/me/bin/kestrane").
    return std::filesystem::path(absolutePath(expanded)).lexically_normal().string();
}

ServiceError invalidFile(AgentClient client, const std::string& path, std::string_view problem) {
    return ServiceError::invalidParameter(
        std::string(rawValue(client)),
        std::string(displayName(client)) + " config at " + path + std::string(problem));
}

// The entry keys a run writes or removes: the local key, the remote key when
// a remote entry is written, and the legacy keys when they are replaced.
std::vector<std::string> touchedKeys(const SetupSpec& spec) {
    std::vector<std::string> keys{std::string(kLocalServerKey)};
    if (spec.remoteProxyEntry()) keys.push_back(spec.remoteServerName);
    if (spec.replaceDesktopCommander) keys.insert(keys.end(), kLegacyDesktopCommanderKeys.begin(), kLegacyDesktopCommanderKeys.end());
    return keys;
}

// Why the user's TOML file does not parse: the parser's reason and line.
std::string tomlProblem(const std::string& text) {
    if (const std::optional<size_t> line = ClientConfigFiles::firstNonUtf8Line(text)) {
        return "line " + std::to_string(*line) + " is not UTF-8 text";
    }
    return AgentConfigTOMLCodec::tomlParseProblem(text).value_or("the TOML parser refused it");
}

constexpr std::string_view kUnreplaceableEntry =
    " defines an MCP server entry of ours in a form this command cannot replace; remove that entry and retry. "
    "Nothing was written.";

// The merged Codex file, checked by a TOML parser before anyone writes it,
// and checked again against the user's file: everything but our entries must
// come through unchanged.
std::string mergedCodexText(const std::string& existing, const SetupSpec& spec, const std::string& path) {
    using namespace AgentConfigTOMLCodec;
    if (!Text::isValidUtf8(existing) || tomlParseErrorLine(existing)) {
        throw invalidFile(AgentClient::codex, path,
                          " is not valid TOML: " + tomlProblem(existing) + ". Nothing was written.");
    }
    std::string text = existing;
    if (spec.replaceDesktopCommander) {
        for (std::string_view key : kLegacyDesktopCommanderKeys) text = removeTOMLTable(text, key);
    }
    if (spec.removeEntries) {
        const std::string before = text;
        text = removeTOMLTable(removeTOMLTable(text, kLocalServerKey), spec.remoteServerName);
        if (text != before) {
            // What stood before our tables ends the file, with one line break.
            std::vector<std::string> lines = splitLines(text);
            while (!lines.empty() && testedForm(lines.back()).empty()) lines.pop_back();
            text = lines.empty() ? std::string() : joinLines(lines) + "\n";
        }
        // Dotted keys, an inline table or a header written another way are
        // not lines this command recognizes: the entry would still be there.
        if (definesServer(text, kLocalServerKey) || definesServer(text, spec.remoteServerName)) {
            throw invalidFile(AgentClient::codex, path, kUnreplaceableEntry);
        }
    } else {
        try {
            text =
                upsertTOMLTable(text, kLocalServerKey,
                                buildCodexSection(kLocalServerKey, spec.commandPath, spec.localArgs(), {}));
            if (const std::optional<RemoteProxyEntry> remote = spec.remoteProxyEntry()) {
                text = upsertTOMLTable(text, spec.remoteServerName,
                                       buildCodexSection(spec.remoteServerName, spec.commandPath,
                                                         remote->arguments, remote->environment));
            }
        } catch (const UnparsableTOMLError&) {
            // The user's file parsed (checked above): only a removal of a
            // legacy entry can have left text that does not.
            throw invalidFile(AgentClient::codex, path, kUnreplaceableEntry);
        }
    }
    if (tomlParseErrorLine(text)) throw invalidFile(AgentClient::codex, path, kUnreplaceableEntry);
    if (!keepsOtherSettings(existing, text, touchedKeys(spec))) {
        throw invalidFile(AgentClient::codex, path,
                          " could not be merged without changing its other settings. Nothing was written.");
    }
    return text;
}

std::string mergedJSONText(AgentClient client, const std::string& existing, const SetupSpec& spec,
                           const std::string& path) {
    Json document = Json::object();
    if (!existing.empty()) {
        try {
            document = parseJson(existing);
        } catch (const JsonParseError& error) {
            const std::string problem = ClientConfigFiles::jsonProblem(existing, error.what());
            // What a hand-edited file most often holds.
            const std::string_view hint =
                Text::startsWith(problem, "syntax error") ? "; comments and trailing commas are not JSON" : "";
            throw invalidFile(client, path,
                              " is not valid JSON: " + problem + std::string(hint) + ". Nothing was written.");
        }
        if (!document.is_object()) throw invalidFile(client, path, " is not a valid JSON object.");
    }
    Json servers = Json::object();
    if (const auto it = document.find("mcpServers"); it != document.end() && it->is_object()) servers = *it;
    if (spec.replaceDesktopCommander) {
        for (std::string_view key : kLegacyDesktopCommanderKeys) servers.erase(std::string(key));
    }
    if (spec.removeEntries) {
        if (servers.erase(std::string(kLocalServerKey)) + servers.erase(spec.remoteServerName) == 0 &&
            !spec.replaceDesktopCommander) {
            return existing;  // nothing of ours: the file stays as it is
        }
    } else {
        servers[std::string(kLocalServerKey)] = Json{{"command", spec.commandPath}, {"args", spec.localArgs()}};
        if (const std::optional<RemoteProxyEntry> remote = spec.remoteProxyEntry()) {
            Json entry{{"command", spec.commandPath}, {"args", remote->arguments}};
            if (!remote->environment.empty()) entry["env"] = remote->environment;
            servers[spec.remoteServerName] = std::move(entry);
        }
    }
    document["mcpServers"] = std::move(servers);
    return ClientConfigFiles::jsonFileText(document);
}

// Refuses any argument that is not a known option, and a valued option
// without a value (a missing one, or another option in its place); positional
// words included.
void checkOptions(const CommandLine& commandLine) {
    std::vector<CommandOption> table;
    for (const SetupOption& option : kSetupOptions) {
        table.push_back(
            {option.option, option.value.empty() ? OptionValue::none : OptionValue::unlessOption});
    }
    for (const CommandWord& word : commandLine.scan(table)) {
        if (word.option == nullptr && word.text == "setup-agents") continue;
        if (word.option == nullptr) {
            throw ServiceError::invalidParameter(
                word.text, "Unknown option '" + word.text +
                               "' for setup-agents. Run 'kestrane setup-agents --help' for usage.");
        }
        if (word.option->value != OptionValue::none && !word.value) {
            throw ServiceError::invalidParameter(
                word.text,
                "Missing value for '" + word.text + "'. Run 'kestrane setup-agents --help' for usage.");
        }
    }
}

std::vector<AgentClient> selectedClients(const CommandLine& options) {
    const std::vector<std::string> names = options.values("--client");
    if (names.empty() || std::find(names.begin(), names.end(), "all") != names.end()) {
        return {kAllAgentClients.begin(), kAllAgentClients.end()};
    }
    std::vector<AgentClient> clients;
    for (const std::string& name : names) {
        const std::optional<AgentClient> client = agentClientFromName(name);
        if (!client) {
            throw ServiceError::invalidParameter(
                "--client",
                "Unsupported client '" + name +
                    "'. Expected gemini, antigravity, claude, claude-code, codex, cursor, or all.");
        }
        if (std::find(clients.begin(), clients.end(), *client) == clients.end()) clients.push_back(*client);
    }
    return clients;
}

}  // namespace

std::string setupAgentsHelp() {
    std::string text = "Usage: kestrane setup-agents [options]\n\n";
    text += "Non-destructively configures " + std::string(KestraneIdentity::displayName) +
            " MCP entries across Gemini CLI,\n";
    text += "Antigravity, Claude Desktop, Claude Code, OpenAI Codex, and Cursor.\n\n";
    text += "Options:";
    for (const SetupOption& option : kSetupOptions) {
        if (option.hidden) continue;
        std::string field(option.option);
        if (!option.value.empty()) field += " " + std::string(option.value);
        if (field.size() < kOptionFieldWidth) field.append(kOptionFieldWidth - field.size(), ' ');
        text += "\n  " + field + std::string(option.description);
    }
    return text;
}

std::vector<std::string> SetupSpec::localArgs() const {
    std::vector<std::string> args;
    if (!allowRoots.empty() || useGrants) {
        args.insert(args.end(), {"--profile", "commander"});
        if (useGrants) args.emplace_back("--use-grants");
        if (enableMemory) args.emplace_back("--enable-memory");
        for (const std::string& root : allowRoots) args.insert(args.end(), {"--allow-root", root});
        if (autoApproveScoped) {
            args.emplace_back("--auto-approve-scoped");
        } else if (autoApproveWritesOnly) {
            args.emplace_back("--auto-approve-scoped-writes");
        }
    }
    if (!interactionMode.empty() && interactionMode != "background") {
        args.insert(args.end(), {"--interaction-mode", interactionMode});
    }
    for (const std::string& app : allowApps) args.insert(args.end(), {"--allow-app", app});
    args.emplace_back("mcp");
    return args;
}

std::optional<RemoteProxyEntry> SetupSpec::remoteProxyEntry() const {
    const std::optional<std::string> url = nonBlank(remoteURL);
    if (!url) return std::nullopt;
    RemoteProxyEntry entry{{"proxy", "--url", *url}, {}};
    if (const std::optional<std::string> fallback = nonBlank(remoteFallbackURL);
        fallback && *fallback != *url) {
        entry.arguments.insert(entry.arguments.end(), {"--fallback-url", *fallback});
        entry.environment["KESTRANE_REMOTE_FALLBACK_URL"] = *fallback;
    }
    if (const std::optional<std::string> caCert = nonBlank(remoteCACert)) {
        entry.arguments.insert(entry.arguments.end(), {"--ca-cert", *caCert});
        entry.environment["KESTRANE_TLS_CA_CERT"] = *caCert;
    }
    if (const std::optional<std::string> token = nonBlank(remoteToken)) {
        entry.environment["KESTRANE_REMOTE_TOKEN"] = *token;
    }
    return entry;
}

ClientWrite writeClientConfig(AgentClient client, const SetupSpec& spec, const Clock& clock,
                              const std::function<void()>& beforeReplace) {
    ClientWrite write;
    write.client = client;
    write.path = configPath(client, spec.homeDir);
    // A linked file (dotfiles) is written at its target, so the link stays.
    const std::string target = ClientConfigFiles::writeTarget(write.path);
    const std::string parent = parentPath(target);
    if (spec.removeEntries && !lstatPath(target)) {
        write.noBackupReason = "there is no file";
        return write;
    }
    if (const int error = ClientConfigFiles::makeClientFolders(parent, 0755); error != 0) {
        throwSystemError("mkdir", parent, error);
    }
    if (const std::optional<struct stat> st = lstatPath(target); st && !S_ISREG(st->st_mode)) {
        throw invalidFile(client, write.path, " is not a regular file. Nothing was written.");
    }

    ClientConfigFiles::MergePlan plan;
    // A file that exists but cannot be read stops the run (the read throws):
    // merging into nothing would wipe the user's other settings.
    plan.merge = [&](const std::string& existing) {
        if (!usesTOML(client)) return mergedJSONText(client, existing, spec, write.path);
        return mergedCodexText(existing, spec, write.path);
    };
    // 0600 for every client: the files hold other servers' keys and our remote token.
    plan.mode = [](const ClientConfigFiles::ReadSnapshot&) { return mode_t{0600}; };
    plan.backupDir = spec.backupDir;
    plan.backupStem = rawValue(client);
    plan.backupSeconds = truncateToInt64(clock.now()).value_or(0);
    plan.beforeReplace = beforeReplace;
    plan.refuseForeignOwner = [&](const ForeignFolder& file) {
        throw ServiceError::invalidParameterWithStep(
            std::string(rawValue(client)), std::string(displayName(client)) + " config at " + write.path +
                                               " was not written: " + foreignFolderProblem(target, file, ::geteuid()));
    };
    const ClientConfigFiles::MergeResult result = ClientConfigFiles::mergeAndReplace(target, plan);
    switch (result.outcome) {
        case ClientConfigFiles::MergeResult::Outcome::unchanged:
            write.noBackupReason = "nothing changed";
            break;
        case ClientConfigFiles::MergeResult::Outcome::written:
            write.changed = true;
            write.backupPath = result.backupPath;
            if (!result.backupPath) write.noBackupReason = result.backupNote;
            break;
        case ClientConfigFiles::MergeResult::Outcome::keptChanging:
            throw invalidFile(client, write.path,
                              " changed each time it was merged (" + std::string(displayName(client)) +
                                  " may be writing it right now). Nothing was written; close " +
                                  std::string(displayName(client)) + " or retry in a moment.");
    }
    return write;
}

std::string applyClientConfig(AgentClient client, const SetupSpec& spec, const Clock& clock) {
    return writeClientConfig(client, spec, clock).path;
}

namespace {

// What a stopped run means for the clients: those written before it and
// those it did not reach.
std::string runContext(const std::vector<ClientWrite>& done, std::span<const AgentClient> notTried) {
    if (done.empty() && notTried.empty()) return {};  // a run of one client
    std::string text;
    std::vector<std::string> written;
    for (const ClientWrite& write : done) {
        if (write.changed) written.push_back(std::string(displayName(write.client)) + " (" + write.path + ")");
    }
    text += written.empty() ? " No client file was written before it."
                            : " Already written and kept: " + Text::join(written, ", ") + ".";
    if (!notTried.empty()) {
        std::vector<std::string> names;
        for (const AgentClient client : notTried) names.emplace_back(displayName(client));
        text += " Not written: " + Text::join(names, ", ") + ".";
    }
    return text;
}

}  // namespace

std::vector<ClientWrite> plannedClientWrites(const SetupSpec& spec) {
    std::vector<ClientWrite> writes;
    for (const AgentClient client : spec.clients) {
        ClientWrite planned;
        planned.client = client;
        planned.path = configPath(client, spec.homeDir);
        writes.push_back(std::move(planned));
    }
    return writes;
}

std::vector<ClientWrite> writeClientConfigs(const SetupSpec& spec, const Clock& clock, std::string_view runNote) {
    std::vector<ClientWrite> done;
    for (size_t i = 0; i < spec.clients.size(); ++i) {
        const AgentClient client = spec.clients[i];
        const std::span<const AgentClient> rest = std::span(spec.clients).subspan(i + 1);
        try {
            done.push_back(writeClientConfig(client, spec, clock));
        } catch (const ServiceError& error) {
            if (error.kind() != ServiceError::Case::invalidParameter) throw;
            std::string reason = error.textOr("reason");
            const std::string context = runContext(done, rest) + std::string(runNote);
            if (!error.hasOwnStep()) {
                throw ServiceError::invalidParameter(error.textOr("parameter"), reason + context);
            }
            // What the run did goes before the refusal's own step, which stays last.
            const size_t step = reason.rfind(" Next: ");
            reason.insert(step == std::string::npos ? reason.size() : step, context);
            throw ServiceError::invalidParameterWithStep(error.textOr("parameter"), std::move(reason));
        } catch (const SystemError& error) {
            const std::string file = configPath(client, spec.homeDir);
            std::string cause = error.what();
            std::string next = error.error() == ENOTDIR || error.error() == EEXIST
                                   ? " Next: a file stands where a folder of that path belongs; move it away "
                                     "and run the command again."
                                   : " Next: fix the cause above and run the command again.";
            if (error.error() == EACCES || error.error() == EPERM || error.error() == EROFS) {
                // The file is written through a temporary beside it: the
                // folder is what refused, not the temporary's name.
                const std::string folder = parentPath(file);
                cause =
                    "its folder '" + folder + "' cannot be written (" + errnoDescription(error.error()) + ")";
                next = " Next: make it writable for this user (chmod u+w '" + folder +
                       "'), then run the command again.";
                // A folder a run with sudo left: whose it is, and the chown.
                if (const std::optional<ForeignFolder> foreign = foreignFolderOf(folder, ::geteuid())) {
                    const std::string problem = foreignFolderProblem(folder, *foreign, ::geteuid());
                    const size_t step = problem.rfind(" Next: ");
                    std::string why = problem.substr(0, step);
                    if (why.ends_with('.')) why.pop_back();  // the sentence ends after the cause
                    cause += ": " + why;
                    if (step != std::string::npos) next = problem.substr(step);
                }
            }
            throw ServiceError::internalError(std::string(displayName(client)) + " config at " + file +
                                              " could not be written: " + cause + "." +
                                              runContext(done, rest) + std::string(runNote) + next);
        }
    }
    return done;
}

int32_t runSetupAgents(const CommandLine& options, const OperatorContext& context) {
    if (options.has("--help") || options.has("-h")) return 0;
    checkOptions(options);
    const auto has = [&](std::string_view word) { return options.has(word); };
    const auto value = [&](std::string_view option) { return options.value(option); };
    const Environment& env = context.environment;

    const bool dryRun = has("--dry-run");
    const bool resetDefault = has("--reset-default");

    SetupSpec spec;
    const std::optional<std::string> home = nonBlank(value("--home"));
    spec.homeDir = home ? KestraneIdentity::expandUserPath(*home, env)
                        : KestraneIdentity::resolvedHomeDirectoryPath(env);
    spec.commandPath = commandPathOf(value("--command-path"), spec.homeDir, env);
    spec.clients = selectedClients(options);
    for (const std::string& root : options.values("--allow-root")) {
        spec.allowRoots.push_back(KestraneIdentity::expandUserPath(root, env));
    }
    spec.autoApproveScoped = has("--auto-approve-scoped");
    spec.autoApproveWritesOnly = has("--auto-approve-scoped-writes");
    spec.useGrants = has("--use-grants");
    spec.enableMemory = has("--enable-memory");
    const std::optional<std::string> mode = value("--interaction-mode");
    spec.interactionMode = mode ? Text::toLower(*mode) : "background";
    spec.allowApps = options.values("--allow-app");
    spec.replaceDesktopCommander = has("--replace-desktop-commander");
    spec.remoteURL = value("--remote-url");
    spec.removeEntries = has("--remove");

    const bool configures = spec.replaceDesktopCommander || spec.autoApproveScoped ||
                            spec.autoApproveWritesOnly || spec.useGrants || spec.enableMemory ||
                            !spec.allowRoots.empty() || spec.remoteURL.has_value() ||
                            !spec.allowApps.empty() || mode.has_value() || dryRun || resetDefault ||
                            spec.removeEntries;
    if (!configures) {
        throw ServiceError::invalidParameter(
            "setup-agents",
            "Refusing bare 'setup-agents' without configuration flags to protect existing MCP settings. Pass "
            "--allow-root <dir>, --remote-url <url>, --dry-run, or --reset-default.");
    }

    // A variable that is set counts, even when empty.
    const auto remoteValue = [&](std::string_view option, std::string_view variable) {
        std::optional<std::string> given = value(option);
        return given ? given : env.get(variable);
    };
    spec.remoteFallbackURL = remoteValue("--remote-fallback-url", "KESTRANE_REMOTE_FALLBACK_URL");
    spec.remoteToken = remoteValue("--remote-token", "KESTRANE_REMOTE_TOKEN");
    spec.remoteCACert = remoteValue("--remote-ca", "KESTRANE_TLS_CA_CERT");
    spec.remoteServerName = value("--remote-name").value_or(std::string(kDefaultRemoteServerKey));
    // Always under the chosen home, whatever the configuration directory is.
    spec.backupDir = joinPath(spec.homeDir, ".orvanto/kestrane/backups");

    const bool remoteConfigured = spec.remoteProxyEntry().has_value();
    std::vector<ClientWrite> writes;
    if (dryRun) {
        writes = plannedClientWrites(spec);
    } else {
        writes = writeClientConfigs(spec, context.clock);
    }
    Json clients = Json::array();
    bool anyRemoved = false;
    for (const ClientWrite& write : writes) {
        Json entry{{"client", rawValue(write.client)},
                   {"displayName", displayName(write.client)},
                   {"configPath", write.path},
                   {"localServer", kLocalServerKey},
                   {"remoteServer", remoteConfigured ? spec.remoteServerName : std::string()}};
        if (!dryRun) {
            entry["changed"] = write.changed;
            if (spec.removeEntries) entry["removed"] = write.changed;
            if (write.backupPath) {
                entry["backupPath"] = *write.backupPath;
            } else {
                entry["backupPath"] = nullptr;
                entry["noBackupReason"] = write.noBackupReason;
            }
        }
        anyRemoved = anyRemoved || (spec.removeEntries && write.changed);
        clients.push_back(std::move(entry));
    }
    // Written all the same (the program may be installed later), but every
    // client would fail to start the server from it until then. Said after
    // the writes, so that a refusal stays the one JSON object on stderr.
    if (!spec.removeEntries && !startableCommand(spec.commandPath, env)) {
        context.err << "[WARN] The command path " << spec.commandPath
                    << " is not an executable file, so the AI clients cannot start kestrane from it; pass the "
                       "full path of the kestrane program, for example this one's: "
                    << ownCommandPathOption() << ".\n"
                    << std::flush;
    }
    RemoteCommands::writeJSON(Json{{"ok", true},
                                   {"command", "setup-agents"},
                                   {"dryRun", dryRun},
                                   {"removed", anyRemoved},
                                   {"commandPath", spec.commandPath},
                                   {"localArgs", spec.localArgs()},
                                   {"autoApproveScoped", spec.autoApproveScoped},
                                   {"usePermissionGrants", spec.useGrants},
                                   {"enableWorkspaceMemory", spec.enableMemory},
                                   {"replacedDesktopCommander", spec.replaceDesktopCommander},
                                   {"remoteConfigured", remoteConfigured},
                                   {"clients", clients}},
                              context.out);
    return 0;
}

}  // namespace kestrane::AgentIntegrationCommands
