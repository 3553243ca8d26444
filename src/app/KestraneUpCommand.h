#pragma once
// The workspace commands `up` (also `quickstart`) and `down`, and their
// helpers.
//
// `up` writes the local MCP entry into the AI clients' files, starts (or
// reuses) the local Permissions Dashboard — `server.py` run by python3 on
// 127.0.0.1 — then seals a time-limited grant on one workspace folder in the
// grant ledger and prints one JSON summary. `down` stops that dashboard.
//
// Files in the configuration directory: "dashboard.pid" (the dashboard's
// process id and a line feed, 0600, replaced atomically), "dashboard.log"
// (its standard output and error, appended, 0600) and the folder "backups"
// (the client files' backup copies).
//
// Single-threaded. The dashboard process outlives the command; nothing
// supervises it after it answers.

#include <sys/types.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/OperatorContext.h"

namespace kestrane {
struct CurlApi;
}
#include "cli/AgentClient.h"

namespace kestrane::KestraneUpCommand {

// `kestrane up` / `kestrane quickstart` with its command line. Options it
// does not know are ignored. Prints the summary on context.out and returns 0;
// throws ServiceError (a port outside 1024...65535, an unknown client, a
// client file, the dashboard's failures), the path jail's CommanderError, the
// ledger's PermissionGrantError and the file system's SystemError.
// The grants are checked with the ledger first and sealed last, once the
// client files and the dashboard are in place: a run that fails leaves no
// live grant (a write grant whose sealing fails takes the workspace grant
// back with it). Client files written before a failure stay, and the error
// names them and the clients not reached.
int32_t runUp(const CommandLine& options, const OperatorContext& context);

// `kestrane down`: signals the dashboard recorded in "dashboard.pid" (only
// when that process is the dashboard), removes the record when it named a
// process, prints {"command": "down", "configDir", "dashboardPid", "ok",
// "stopped"} and returns 0. Blocks at most about a second waiting for the
// process to end.
int32_t runDown(const CommandLine& options, const OperatorContext& context);

struct DashboardLaunch {
    pid_t pid = 0;                // 0 when a reused dashboard left no usable record
    bool reusedExisting = false;  // a live dashboard for this directory answered already
};

// Reuses the dashboard live on 127.0.0.1:`port` for `configDir`, or starts
// one and waits (about four seconds at most) until it answers, then records
// its id in "dashboard.pid". Throws ServiceError invalidParameter ("--port")
// only when the port is taken (or may not be bound); internalError, its text
// ending in its own "Next: …", when server.py is not found or the dashboard
// does not come up (the child is then ended; a child that ended by itself is
// quoted from the last line it wrote to dashboard.log); invalidParameter
// "--no-dashboard" when the probe's HTTP library cannot be loaded,
// "KESTRANE_WEB_ROOT" when the named server.py is not safe to run, and
// SystemError when the directory, the log or the launch fails.
DashboardLaunch ensureLocalDashboardListening(uint16_t port, const std::string& configDir,
                                              const std::string& homePath, const OperatorContext& context);

// The real path of the dashboard's server.py: KESTRANE_WEB_ROOT + "/server.py"
// when that is readable, else the first readable and safe candidate relative
// to the running program's folder (see locateDashboardServerPyFrom). Throws
// ServiceError invalidParameter ("KESTRANE_WEB_ROOT") when the file the
// variable names is readable but another user could change it.
[[nodiscard]] std::optional<std::string> locateDashboardServerPy(const OperatorContext& context);

// The same walk from a given program path (the running program's, in
// production): "../share/kestrane-web/server.py", "../kestrane-web/server.py",
// "../../share/kestrane-web/server.py", then four folders further up, each
// relative to the program's folder and standardized. A candidate is taken
// when it is readable and passes whyChangeableByOthers; others are skipped.
[[nodiscard]] std::optional<std::string> locateDashboardServerPyFrom(std::string_view programPath, uid_t uid,
                                                                     gid_t primaryGid);

// Why someone other than `uid` (or root) could change the file at `path` or
// the folders above it; nullopt when nobody can. The path's real path is
// checked: it must be a regular file, and it and every directory above it up
// to "/" must be owned by `uid` or root, not writable by others (a root-owned
// sticky directory such as /tmp is fine) and not writable by a group other
// than `primaryGid`.
[[nodiscard]] std::optional<std::string> whyChangeableByOthers(const std::string& path, uid_t uid,
                                                               gid_t primaryGid);

// GET /api/local/state on 127.0.0.1:`port` with the Host header
// "127.0.0.1:<port>", never through a proxy, no redirects, 0.4 s to connect
// and between bytes, 0.6 s in all, at most 64 KiB of body. Blocks that long
// at most; any failure is false.
[[nodiscard]] bool probeLocalDashboardLive(uint16_t port, const std::string& expectedConfigDir);

// Whether one HTTP answer is a live dashboard for `expectedConfigDir`: status
// 200, a JSON object with "ok" true and "mode" "live", and a text
// "config_dir", when present, naming the same directory once both are
// canonical. A missing or non-text "config_dir" is accepted.
[[nodiscard]] bool isLiveDashboardAnswer(long status, std::string_view body, const std::string& expectedConfigDir);

// Whether the process's command line (/proc/<pid>/cmdline, arguments joined
// by spaces) holds both "server.py" and "--local-daemon". Unreadable: false.
[[nodiscard]] bool isKestraneDashboardProcess(pid_t pid);
// Whether the process was started for `configDir`: its environment
// (/proc/<pid>/environ) holds KESTRANE_CONFIG_DIR naming the same folder
// (canonical forms compared). Unreadable or absent: false.
[[nodiscard]] bool servesConfigurationDirectory(pid_t pid, const std::string& configDir);

// Throws ServiceError invalidParameter ("--no-dashboard") naming the library
// when the probe's HTTP library is not loaded (`api` null), with the loader's
// `failure` text; returns otherwise.
void requireProbeLibrary(const CurlApi* api, std::string_view failure);

// The last non-blank line of `path` written at or after byte `from`, cut to
// 300 bytes; nullopt when there is none or the file cannot be read.
[[nodiscard]] std::optional<std::string> lastLogLine(const std::string& path, uint64_t from);

// A pid file holds a number and a line feed; a larger file is no record.
inline constexpr size_t maxPidFileBytes = 4 * 1024;

// The dashboard's process id recorded in "dashboard.pid" of `configDir`
// (parseDashboardPid of its text); nullopt when there is none, it cannot be
// read, or it is larger than maxPidFileBytes (not read then).
[[nodiscard]] std::optional<int32_t> readRecordedDashboardPid(const std::string& configDir);

// The process id recorded in `text` (trimmed; an optional sign; 32 bits);
// nullopt for anything else.
[[nodiscard]] std::optional<int32_t> parseDashboardPid(std::string_view text);

// The program path written into the client entries: "--command-path"
// (trimmed, "~" expanded); else home + "/.local/bin/orvanto-kestrane" when
// executable; else the running executable; else the program path when it
// holds a "/" and is executable (each of these three in canonical form); else
// home + "/.local/bin/orvanto-kestrane" as it is.
[[nodiscard]] std::string resolveExecutableCommandPath(const CommandLine& options,
                                                       const std::string& homePath,
                                                       const Environment& environment);

// "--all-clients" or a "--client" value exactly "all": all six; else the
// "--client" names (alias rule, duplicates dropped; an unknown name throws
// ServiceError invalidParameter "--client" "Unsupported client '<name>'.");
// else the clients installed under `homePath`.
[[nodiscard]] std::vector<AgentIntegrationCommands::AgentClient> resolveClientsForUp(
    const CommandLine& options, const std::string& homePath, bool allowSystemApps);

}  // namespace kestrane::KestraneUpCommand
