#include "app/KestraneUpCommand.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "app/AgentIntegrationCommands.h"
#include "app/CurlLibrary.h"
#include "cli/CLIRunner.h"
#include "cli/RemoteCommandHelpers.h"
#include "commander/fs/PathJail.h"
#include "core/KestraneIdentity.h"
#include "core/POSIXFileLock.h"
#include "core/ServiceError.h"
#include "governance/PermissionGrantLedger.h"
#include "governance/WorkspaceMemoryStore.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane::KestraneUpCommand {

namespace {

using AgentIntegrationCommands::AgentClient;

constexpr double kDefaultTTLSeconds = 86400;
constexpr uint16_t kDefaultPort = 8788;
constexpr std::string_view kInstalledProgram = ".local/bin/orvanto-kestrane";

// An option's value trimmed of white space and line breaks; nullopt when the
// option has no value or nothing is left.
std::optional<std::string> nonBlankValue(std::string_view option, const CommandLine& options) {
    const std::optional<std::string> value = options.value(option);
    if (!value || Text::trimWhitespaceAndNewlines(*value).empty()) return std::nullopt;
    return value;
}

// The executable's canonical path when it is one.
std::optional<std::string> canonicalExecutable(const std::string& path) {
    if (path.empty() || !isExecutableFile(path)) return std::nullopt;
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical.string();
}

// The home directory and the configuration directory of `up` and `down`.
struct Directories {
    std::string home;
    bool homeGiven = false;
    std::string configDir;
};

Directories directoriesFor(const CommandLine& options, const Environment& env) {
    Directories dirs;
    if (const std::optional<std::string> home = nonBlankValue("--home", options)) {
        dirs.home = KestraneIdentity::expandUserPath(*home, env);
        dirs.homeGiven = true;
    } else {
        dirs.home = KestraneIdentity::resolvedHomeDirectoryPath(env);
    }
    if (const std::optional<std::string> configDir = nonBlankValue("--config-dir", options)) {
        dirs.configDir = absolutePath(KestraneIdentity::expandUserPath(*configDir, env));
    } else if (dirs.homeGiven) {
        dirs.configDir = joinPath(dirs.home, ".orvanto/kestrane");
    } else {
        dirs.configDir = KestraneIdentity::persistentConfigDirectoryURL(env);
    }
    return dirs;
}

// "--ttl" as decimal seconds; anything that is not a finite number is the
// default (a NaN or infinite lifetime would make an expiry no JSON can hold).
double lifetimeSeconds(const CommandLine& options) {
    const std::optional<std::string> text = options.value("--ttl");
    const std::optional<double> value = text ? parseDouble(*text) : std::nullopt;
    return value && std::isfinite(*value) ? *value : kDefaultTTLSeconds;
}

uint16_t dashboardPort(const CommandLine& options) {
    const std::optional<std::string> text = options.value("--port");
    const std::optional<int64_t> value = text ? parseInt64(*text) : std::nullopt;
    if (!value) return kDefaultPort;
    if (*value < 1024 || *value > 65535) {
        throw ServiceError::invalidParameter("--port", "Dashboard port must be between 1024 and 65535.");
    }
    return static_cast<uint16_t>(*value);
}

bool isInside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && Text::startsWith(path, folder) && path[folder.size()] == '/';
}

// The workspace folder as granted. A missing folder is reported canonical in
// a dry run; otherwise it is created (0755) when it lies inside the home
// directory. The path jail decides the rest, in a dry run too.
std::string workspaceRoot(const std::string& workspace, const std::string& home, bool dryRun,
                          const OperatorContext& context) {
    const bool missing = !lstatPath(workspace).has_value() && errno == ENOENT;
    if (missing && dryRun) return POSIXFileLock::canonicalizePathPreservingMissingLeaf(workspace);
    if (missing) {
        const std::string canonicalHome = POSIXFileLock::canonicalizePathPreservingMissingLeaf(home);
        const bool insideHome =
            Text::startsWith(workspace, home + "/") ||
            isInside(POSIXFileLock::canonicalizePathPreservingMissingLeaf(workspace), canonicalHome);
        if (insideHome) {
            if (const int error = makeDirectories(workspace, 0755); error != 0) {
                throwSystemError("mkdir", workspace, error);
            }
        }
    }
    const PathJail jail({workspace}, context.environment, context.uid);
    return jail.canonicalRoots().front();
}

// Marks the device identity as existing from now on; any failure is ignored.
void ensureDeviceIdentity(const OperatorContext& context) {
    try {
        DeviceIdentityStore store(DeviceIdentityStore::Location::runtimeDirectory(context.environment, context.uid),
                                  context.clock, context.uid);
        (void)store.loadOrCreateDeviceIdentity();
    } catch (...) {
        // Remote pairing creates it again when it is needed.
    }
}

// Whether `pid` still runs: signal 0 reaches it and it is not a zombie (an
// ended process whose parent has not reaped it yet holds no socket).
bool processRuns(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    try {
        const std::optional<std::string> stat = readFileIfPresent("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return false;
        // "<pid> (<command>) <state> ...": the command may hold ") ".
        const size_t close = stat->rfind(") ");
        return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
    } catch (const SystemError&) {
        return true;
    }
}

}  // namespace

std::string resolveExecutableCommandPath(const CommandLine& options, const std::string& homePath,
                                         const Environment& environment) {
    if (const std::optional<std::string> given = nonBlankValue("--command-path", options)) {
        return KestraneIdentity::expandUserPath(*given, environment);
    }
    const std::string installed = joinPath(homePath, kInstalledProgram);
    if (std::optional<std::string> path = canonicalExecutable(installed)) return *path;
    if (std::optional<std::string> path = canonicalExecutable(CLIRunner::currentBinaryPath())) return *path;
    if (options.programPath().find('/') != std::string::npos) {
        if (std::optional<std::string> path = canonicalExecutable(options.programPath())) return *path;
    }
    return installed;
}

std::vector<AgentClient> resolveClientsForUp(const CommandLine& options, const std::string& homePath,
                                             bool allowSystemApps) {
    using namespace AgentIntegrationCommands;
    const std::vector<std::string> names = options.values("--client");
    if (options.has("--all-clients") || std::find(names.begin(), names.end(), "all") != names.end()) {
        return {kAllAgentClients.begin(), kAllAgentClients.end()};
    }
    std::vector<AgentClient> clients;
    if (!names.empty()) {
        for (const std::string& name : names) {
            const std::optional<AgentClient> client = agentClientFromName(name);
            if (!client) throw ServiceError::invalidParameter("--client", "Unsupported client '" + name + "'.");
            if (std::find(clients.begin(), clients.end(), *client) == clients.end()) clients.push_back(*client);
        }
        return clients;
    }
    for (const AgentClient client : kAllAgentClients) {
        if (isInstalled(client, homePath, allowSystemApps)) clients.push_back(client);
    }
    return clients;
}

namespace {

// " Written and kept: <client> (<path>), ..." or " No client file was written."
std::string writtenClients(const std::vector<AgentIntegrationCommands::ClientWrite>& writes) {
    std::vector<std::string> written;
    for (const AgentIntegrationCommands::ClientWrite& write : writes) {
        if (write.changed) {
            written.push_back(std::string(AgentIntegrationCommands::displayName(write.client)) + " (" + write.path +
                              ")");
        }
    }
    if (writes.empty()) return {};
    if (written.empty()) return " No client file was changed.";
    return " Client files written and kept: " + Text::join(written, ", ") + ".";
}

constexpr std::string_view kNoGrant = " No workspace grant was issued.";

}  // namespace

int32_t runUp(const CommandLine& options, const OperatorContext& context) {
    using namespace AgentIntegrationCommands;
    if (options.has("--stop-dashboard")) return runDown(options, context);
    const Environment& env = context.environment;
    const bool dryRun = options.has("--dry-run");
    const bool noDashboard = options.has("--no-dashboard");

    const Directories dirs = directoriesFor(options, env);
    std::optional<std::string> workspace = options.value("--workspace");
    if (!workspace) workspace = options.value("--allow-root");
    const std::string workspacePath =
        KestraneIdentity::expandUserPath(workspace.value_or(joinPath(dirs.home, "Projects/my-app")), env);
    const std::string root = workspaceRoot(workspacePath, dirs.home, dryRun, context);

    const double ttl = lifetimeSeconds(options);
    const bool allowWrites = options.has("--allow-writes");
    const bool enableMemory = options.has("--enable-memory") && !options.has("--no-memory");
    const uint16_t port = dashboardPort(options);
    const double start = context.clock.now();

    // The clients are resolved before anything is written: a mistyped
    // --client must not leave anything behind.
    SetupSpec spec;
    spec.homeDir = dirs.home;
    spec.commandPath = resolveExecutableCommandPath(options, dirs.home, env);
    const bool allowSystemApps = !dirs.homeGiven && !env.flag("KESTRANE_SKIP_SYSTEM_APP_DETECT");
    spec.clients = resolveClientsForUp(options, dirs.home, allowSystemApps);
    spec.useGrants = true;
    spec.enableMemory = enableMemory;
    spec.backupDir = joinPath(dirs.configDir, "backups");

    Json grantIds = Json::array();
    double grantExpiresAt = start + ttl;
    std::vector<ClientWrite> writes;
    std::string dashboardStatus = "dry_run";
    pid_t dashboardPid = 0;
    if (dryRun) {
        writes = plannedClientWrites(spec);
    } else {
        // Whatever the ledger would refuse is refused now, before any file
        // is written; the grants themselves are sealed last.
        PermissionGrantLedger ledger(dirs.configDir, context.clock, env);
        (void)ledger.checkGrantRequest(PermissionGrantScope::workspaceRoot, root, {}, ttl);
        if (allowWrites) (void)ledger.checkGrantRequest(PermissionGrantScope::scopedWrites, root, {}, ttl);
        (void)ledger.listAllGrants(false, start);  // a ledger that fails verification stops the run here
        if (!noDashboard) requireProbeLibrary(curlApi(), curlLoadFailure());
        // Opening the store creates and secures its directory.
        if (enableMemory) (void)WorkspaceMemoryStore(dirs.configDir, context.clock, env);

        writes = writeClientConfigs(spec, context.clock, kNoGrant);

        if (noDashboard) {
            dashboardStatus = "skipped";
        } else {
            try {
                const DashboardLaunch launch = ensureLocalDashboardListening(port, dirs.configDir, dirs.home, context);
                dashboardStatus = launch.reusedExisting ? "already_running" : "listening";
                dashboardPid = launch.pid;
            } catch (const ServiceError& error) {
                if (error.kind() == ServiceError::Case::internalError) {
                    // What the run left goes before the dashboard's own step.
                    const std::string reason = error.textOr("reason");
                    const size_t next = reason.find(" Next: ");
                    throw ServiceError::internalError(reason.substr(0, next) + writtenClients(writes) +
                                                      std::string(kNoGrant) +
                                                      (next == std::string::npos ? "" : reason.substr(next)));
                }
                if (error.kind() != ServiceError::Case::invalidParameter) throw;
                throw ServiceError::invalidParameter(error.textOr("parameter"), error.textOr("reason") +
                                                                                     writtenClients(writes) +
                                                                                     std::string(kNoGrant));
            } catch (const SystemError& error) {
                throw ServiceError::internalError("The local Permissions Dashboard could not be started: " +
                                                  std::string(error.what()) + "." + writtenClients(writes) +
                                                  std::string(kNoGrant));
            }
        }

        const PermissionGrant workspaceGrant = ledger.issueGrant(PermissionGrantScope::workspaceRoot, root, {}, ttl,
                                                                 PermissionGrantIssuer::humanCLI, context.clock.now());
        grantIds.push_back(workspaceGrant.grantId);
        grantExpiresAt = workspaceGrant.expiresAt;
        if (allowWrites) {
            try {
                grantIds.push_back(ledger
                                       .issueGrant(PermissionGrantScope::scopedWrites, root, {}, ttl,
                                                   PermissionGrantIssuer::humanCLI, context.clock.now())
                                       .grantId);
            } catch (...) {
                // Both grants or neither.
                (void)ledger.revokeGrant(workspaceGrant.grantId, context.clock.now());
                throw;
            }
        }
        ensureDeviceIdentity(context);
    }

    Json clients = Json::array();
    for (const ClientWrite& write : writes) {
        Json entry{{"client", rawValue(write.client)},
                   {"displayName", displayName(write.client)},
                   {"configPath", write.path},
                   {"localServer", kLocalServerKey}};
        if (!dryRun) {
            entry["changed"] = write.changed;
            if (write.backupPath) {
                entry["backupPath"] = *write.backupPath;
            } else {
                entry["backupPath"] = nullptr;
                entry["noBackupReason"] = write.noBackupReason;
            }
        }
        clients.push_back(std::move(entry));
    }

    Json summary{{"ok", true},
                 {"command", "up"},
                 {"version", KestraneIdentity::version},
                 {"dryRun", dryRun},
                 {"commandPath", spec.commandPath},
                 {"workspaceRoot", root},
                 {"configDir", dirs.configDir},
                 {"backupDir", *spec.backupDir},
                 {"usePermissionGrants", true},
                 {"enableWorkspaceMemory", enableMemory},
                 {"grantIds", grantIds},
                 {"grantExpiresAt", grantExpiresAt},
                 {"dashboardUrl", "http://127.0.0.1:" + std::to_string(port) + "/dashboard"},
                 {"dashboardStatus", dashboardStatus},
                 {"clients", clients}};
    if (dashboardPid >= 1) summary["dashboardPid"] = dashboardPid;
    if (spec.clients.empty()) {
        summary["clientHint"] = "No installed desktop AI client folders were detected in " + dirs.home +
                                "; pass --all-clients or --client <name> to pre-create client configs.";
    }
    RemoteCommands::writeJSON(summary, context.out);
    return 0;
}

int32_t runDown(const CommandLine& options, const OperatorContext& context) {
    const Directories dirs = directoriesFor(options, context.environment);
    const std::string pidPath = joinPath(dirs.configDir, "dashboard.pid");
    std::optional<int32_t> pid = readRecordedDashboardPid(dirs.configDir);
    bool stopped = false;
    if (pid && *pid >= 2) {
        // Only the dashboard of this configuration directory: another one
        // (a second --config-dir, a stale record) is left running.
        if (isKestraneDashboardProcess(*pid) && servesConfigurationDirectory(*pid, dirs.configDir) &&
            ::kill(*pid, SIGTERM) == 0) {
            stopped = true;
            for (int poll = 0; poll < 20 && processRuns(*pid); ++poll) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        (void)removeEntry(pidPath);
    } else {
        pid = 0;
    }
    RemoteCommands::writeJSON(Json{{"ok", true},
                                   {"command", "down"},
                                   {"configDir", dirs.configDir},
                                   {"dashboardPid", *pid},
                                   {"stopped", stopped}},
                              context.out);
    return 0;
}

}  // namespace kestrane::KestraneUpCommand
