// The local Permissions Dashboard side of `up` and `down`: finding server.py,
// starting it, probing it over loopback HTTP and recognising its process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/CurlLibrary.h"
#include "app/KestraneUpCommand.h"
#include "cli/CLIRunner.h"
#include "core/KestraneIdentity.h"
#include "core/POSIXFileLock.h"
#include "core/ServiceError.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"

extern char** environ;

namespace kestrane::KestraneUpCommand {

namespace {

constexpr std::string_view kServerFile = "server.py";
constexpr int kStartAttempts = 40;
constexpr auto kStartPollInterval = std::chrono::milliseconds(100);
constexpr size_t kMaxProbeBody = 64 * 1024;
constexpr long kProbeConnectMs = 400;
constexpr long kProbeIdleMs = 400;
constexpr long kProbeTotalMs = 600;

// Relative to the program's folder, in the order they are tried.
constexpr std::string_view kServerCandidates[] = {
    "../share/kestrane-web/server.py",
    "../kestrane-web/server.py",
    "../../share/kestrane-web/server.py",
    "../../../../orvanto-kestrane-web-v1.3/server.py",
    "../../../../orvanto-kestrane-web/server.py",
    "../../../orvanto-kestrane-web-v1.3/server.py",
    "../../../orvanto-kestrane-web/server.py",
};

std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool isReadableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

std::string standardized(const std::string& path) {
    return stripTrailingSlashes(std::filesystem::path(path).lexically_normal().string());
}

// Why an entry (the file or one folder above it) lets another user change
// what runs; empty when it does not.
std::string unsafeEntryReason(const std::string& path, const struct stat& st, uid_t uid, gid_t primaryGid) {
    if (st.st_uid != 0 && st.st_uid != uid) {
        return "'" + path + "' is owned by UID " + std::to_string(st.st_uid) + ", neither this user nor root";
    }
    // In a root-owned sticky folder (/tmp) only an entry's owner may rename
    // or remove it, so the entries we checked stay ours.
    const bool rootStickyDirectory = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (rootStickyDirectory) return {};
    if ((st.st_mode & S_IWOTH) != 0) return "'" + path + "' is writable by others";
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != primaryGid) {
        return "'" + path + "' is writable by group " + std::to_string(st.st_gid);
    }
    return {};
}

// The dashboard's environment: this process's own, with HOME,
// KESTRANE_CONFIG_DIR and KESTRANE_LOCAL_DAEMON replaced.
std::vector<std::string> childEnvironment(const std::string& homePath, const std::string& configDir) {
    const std::pair<std::string_view, std::string> replaced[] = {
        {"HOME", homePath}, {"KESTRANE_CONFIG_DIR", configDir}, {"KESTRANE_LOCAL_DAEMON", "1"}};
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const auto& [key, value] : replaced) overridden = overridden || name == key;
        if (!overridden) entries.emplace_back(text);
    }
    for (const auto& [key, value] : replaced) entries.push_back(std::string(key) + "=" + value);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Starts python3 on server.py with standard input the null device and both
// output streams on `logFd`; default signal dispositions, an empty signal
// mask and a session of its own. Throws SystemError when the launch fails.
pid_t spawnDashboard(const std::string& serverPy, uint16_t port, int logFd, const std::string& homePath,
                     const std::string& configDir) {
    const bool directPython = ::access("/usr/bin/python3", X_OK) == 0;
    std::vector<std::string> args;
    if (directPython) {
        args = {"/usr/bin/python3"};
    } else {
        args = {"/usr/bin/env", "python3"};
    }
    args.insert(args.end(), {serverPy, "--host", "127.0.0.1", "--port", std::to_string(port), "--local-daemon"});
    std::vector<std::string> env = childEnvironment(homePath, configDir);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, args.front().c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throwSystemError("posix_spawn", args.front(), error);
    return pid;
}

// Whether our child `pid` has ended (and reaps it when it has).
bool childEnded(pid_t pid) {
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result == pid || (result < 0 && errno == ECHILD);
}

// Ends a child that did not come up: SIGTERM, about a second of grace, then
// SIGKILL; reaped either way.
void endChild(pid_t pid) {
    if (childEnded(pid)) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 20; ++i) {
        if (childEnded(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A dashboard that cannot start for a reason other than its port: what
// happened, then "Next: …" (the run's context goes before that step).
ServiceError dashboardFailure(const std::string& what, const std::string& next) {
    return ServiceError::internalError(what + " Next: " + next);
}

constexpr std::string_view kHeadless = "or pass --no-dashboard for headless CLI setup.";

// Whether 127.0.0.1:`port` is taken (or may not be bound by this user): the
// one failure the "--port" text is for. Bound the way the dashboard binds it
// (SO_REUSEADDR), so a connection of a dashboard that just ended does not count.
bool portUnavailable(uint16_t port) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return false;
    return errno == EADDRINUSE || errno == EACCES;
}

ServiceError startFailure(uint16_t port) {
    return ServiceError::invalidParameter(
        "--port", "Failed starting local Permissions Dashboard on 127.0.0.1:" + std::to_string(port) +
                      " (port may already be in use or network bind is restricted; pass --port <alt> or "
                      "--no-dashboard).");
}

}  // namespace

std::optional<int32_t> readRecordedDashboardPid(const std::string& configDir) {
    try {
        const std::optional<std::string> text =
            readFileIfPresent(joinPath(configDir, "dashboard.pid"), maxPidFileBytes);
        if (!text || !Text::isValidUtf8(*text)) return std::nullopt;
        return parseDashboardPid(*text);
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

namespace {

struct ProbeState {
    std::string body;
    bool overflow = false;
    curl_off_t lastBytes = -1;
    std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<ProbeState*>(user);
    const size_t bytes = size * count;
    if (state->body.size() + bytes > kMaxProbeBody) {
        state->overflow = true;
        return 0;  // aborts the transfer
    }
    state->body.append(data, bytes);
    return bytes;
}

// Ends a transfer once nothing has moved for kProbeIdleMs after the connection.
int watchIdle(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* state = static_cast<ProbeState*>(user);
    const auto now = std::chrono::steady_clock::now();
    const curl_off_t moved = downloaded + uploaded;
    if (moved != state->lastBytes) {
        state->lastBytes = moved;
        state->lastProgress = now;
        return 0;
    }
    return now - state->lastProgress > std::chrono::milliseconds(kProbeIdleMs) ? 1 : 0;
}

}  // namespace

std::optional<int32_t> parseDashboardPid(std::string_view text) {
    const std::optional<int64_t> value = parseInt64(Text::trimWhitespaceAndNewlines(text));
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*value);
}

std::optional<std::string> whyChangeableByOthers(const std::string& path, uid_t uid, gid_t primaryGid) {
    const std::optional<std::string> real = realPath(path);
    if (!real) return "'" + path + "' cannot be resolved";
    struct stat st {};
    if (::lstat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "'" + *real + "' is not a regular file";
    if (std::string reason = unsafeEntryReason(*real, st, uid, primaryGid); !reason.empty()) return reason;
    for (std::string folder = parentPath(*real); !folder.empty(); folder = parentPath(folder)) {
        if (::lstat(folder.c_str(), &st) != 0) return "'" + folder + "' cannot be inspected";
        if (std::string reason = unsafeEntryReason(folder, st, uid, primaryGid); !reason.empty()) return reason;
        if (folder == "/") break;
    }
    return std::nullopt;
}

std::optional<std::string> locateDashboardServerPyFrom(std::string_view programPath, uid_t uid, gid_t primaryGid) {
    const std::string folder = parentPath(programPath);
    if (folder.empty()) return std::nullopt;
    for (std::string_view candidate : kServerCandidates) {
        const std::string path = standardized(joinPath(folder, candidate));
        if (!isReadableFile(path)) continue;
        if (whyChangeableByOthers(path, uid, primaryGid)) continue;
        if (std::optional<std::string> real = realPath(path)) return real;
    }
    return std::nullopt;
}

std::optional<std::string> locateDashboardServerPy(const OperatorContext& context) {
    const gid_t primaryGid = ::getgid();
    if (const std::optional<std::string> root = context.environment.get("KESTRANE_WEB_ROOT");
        root && !Text::trimWhitespaceAndNewlines(*root).empty()) {
        const std::string path = joinPath(KestraneIdentity::expandUserPath(*root, context.environment), kServerFile);
        if (isReadableFile(path)) {
            if (whyChangeableByOthers(path, context.uid, primaryGid)) {
                throw ServiceError::invalidParameter(
                    "KESTRANE_WEB_ROOT", "Refusing to run " + realPath(path).value_or(path) +
                                             ": it, or a folder above it, can be changed by another user.");
            }
            return realPath(path);
        }
    }
    const std::string program = resolveExecutableCommandPath(CommandLine({}), "/", context.environment);
    return locateDashboardServerPyFrom(program, context.uid, primaryGid);
}

bool isLiveDashboardAnswer(long status, std::string_view body, const std::string& expectedConfigDir) {
    if (status != 200) return false;
    Json document;
    try {
        document = parseJson(body);
    } catch (const JsonParseError&) {
        return false;
    }
    if (!document.is_object()) return false;
    const auto ok = document.find("ok");
    const auto mode = document.find("mode");
    if (ok == document.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
    if (mode == document.end() || !mode->is_string() || mode->get<std::string>() != "live") return false;
    const auto configDir = document.find("config_dir");
    if (configDir == document.end() || !configDir->is_string()) return true;
    return POSIXFileLock::canonicalizePathPreservingMissingLeaf(configDir->get<std::string>()) ==
           POSIXFileLock::canonicalizePathPreservingMissingLeaf(expectedConfigDir);
}

bool probeLocalDashboardLive(uint16_t port, const std::string& expectedConfigDir) {
    const CurlApi* api = curlApi();
    if (api == nullptr) return false;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(api->easyInit(), api->easyCleanup);
    if (!curl) return false;
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    const std::string url = "http://" + authority + "/api/local/state";
    const std::string hostHeader = "Host: " + authority;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(api->slistAppend(nullptr, hostHeader.c_str()),
                                                                api->slistFreeAll);
    if (!headers) return false;
    ProbeState state;
    CURL* handle = curl.get();
    const auto setopt = api->easySetopt;
    setopt(handle, CURLOPT_URL, url.c_str());
    setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    setopt(handle, CURLOPT_HTTPGET, 1L);
    setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    setopt(handle, CURLOPT_NOPROXY, "*");
    setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(handle, CURLOPT_NOSIGNAL, 1L);
    setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kProbeConnectMs);
    setopt(handle, CURLOPT_TIMEOUT_MS, kProbeTotalMs);
    setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
    setopt(handle, CURLOPT_WRITEDATA, &state);
    setopt(handle, CURLOPT_XFERINFOFUNCTION, watchIdle);
    setopt(handle, CURLOPT_XFERINFODATA, &state);
    setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (api->easyPerform(handle) != CURLE_OK || state.overflow) return false;
    long status = 0;
    api->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return isLiveDashboardAnswer(status, state.body, expectedConfigDir);
}

namespace {

// /proc/<pid>/<name>; nullopt for no such process or an unreadable file.
std::optional<std::string> processFile(pid_t pid, std::string_view name) {
    if (pid <= 0) return std::nullopt;
    try {
        return readFileIfPresent("/proc/" + std::to_string(pid) + "/" + std::string(name));
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

}  // namespace

bool isKestraneDashboardProcess(pid_t pid) {
    std::optional<std::string> raw = processFile(pid, "cmdline");
    if (!raw) return false;
    std::string commandLine = std::move(*raw);
    while (!commandLine.empty() && commandLine.back() == '\0') commandLine.pop_back();
    for (char& c : commandLine) {
        if (c == '\0') c = ' ';
    }
    return commandLine.find("server.py") != std::string::npos &&
           commandLine.find("--local-daemon") != std::string::npos;
}

bool servesConfigurationDirectory(pid_t pid, const std::string& configDir) {
    const std::optional<std::string> raw = processFile(pid, "environ");
    if (!raw) return false;
    const std::string& environment = *raw;
    constexpr std::string_view kName = "KESTRANE_CONFIG_DIR=";
    size_t start = 0;
    while (start < environment.size()) {
        size_t end = environment.find('\0', start);
        if (end == std::string::npos) end = environment.size();
        const std::string_view entry = std::string_view(environment).substr(start, end - start);
        if (Text::startsWith(entry, kName)) {
            const std::string named(entry.substr(kName.size()));
            return POSIXFileLock::canonicalizePathPreservingMissingLeaf(named) ==
                   POSIXFileLock::canonicalizePathPreservingMissingLeaf(configDir);
        }
        start = end + 1;
    }
    return false;
}

void requireProbeLibrary(const CurlApi* api, std::string_view failure) {
    if (api != nullptr) return;
    throw ServiceError::unsupportedOperation(
        "dashboard", "the Permissions Dashboard's liveness probe needs libcurl, which cannot be loaded (" +
                         std::string(failure) +
                         "). Next: install libcurl (Debian: libcurl4) and retry, or pass --no-dashboard.");
}

std::optional<std::string> lastLogLine(const std::string& path, uint64_t from) {
    constexpr uint64_t kTail = 4096;
    constexpr size_t kMaxLine = 300;
    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!opened.fd) return std::nullopt;
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size <= from) return std::nullopt;
    const uint64_t start = std::max(from, size > kTail ? size - kTail : 0);
    std::string tail(static_cast<size_t>(size - start), '\0');
    const ssize_t got = ::pread(opened.fd.get(), tail.data(), tail.size(), static_cast<off_t>(start));
    if (got <= 0) return std::nullopt;
    tail.resize(static_cast<size_t>(got));
    size_t end = tail.size();
    while (end > 0) {
        const size_t lineStart = tail.rfind('\n', end - 1);
        const size_t first = lineStart == std::string::npos ? 0 : lineStart + 1;
        std::string line = Text::trimWhitespaceAndNewlines(std::string_view(tail).substr(first, end - first));
        if (!line.empty()) {
            if (line.size() > kMaxLine) line.resize(kMaxLine);
            // A cut through a character, or bytes that are not text, end it there.
            while (!line.empty() && !Text::isValidUtf8(line)) line.pop_back();
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (lineStart == std::string::npos) break;
        end = lineStart;
    }
    return std::nullopt;
}

DashboardLaunch ensureLocalDashboardListening(uint16_t port, const std::string& configDir,
                                              const std::string& homePath, const OperatorContext& context) {
    // Without the probe no dashboard can ever be seen to answer.
    requireProbeLibrary(curlApi(), curlLoadFailure());
    if (probeLocalDashboardLive(port, configDir)) {
        return DashboardLaunch{readRecordedDashboardPid(configDir).value_or(0), true};
    }
    const std::optional<std::string> serverPy = locateDashboardServerPy(context);
    if (!serverPy) {
        throw dashboardFailure(
            "The local Permissions Dashboard cannot start: its files (server.py) were not found "
            "alongside this binary.",
            "set KESTRANE_WEB_ROOT to the folder that holds server.py, " + std::string(kHeadless));
    }
    // Another program on the port: the one case for another --port.
    if (portUnavailable(port)) throw startFailure(port);
    POSIXFileLock::ensureSecureDirectory(configDir);

    const std::string logPath = joinPath(configDir, "dashboard.log");
    OpenResult log = openFile(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (!log.fd) throwSystemError("open", logPath, log.error);
    (void)::fchmod(log.fd.get(), 0600);
    struct stat logStat {};
    const uint64_t logStart = ::fstat(log.fd.get(), &logStat) == 0 ? static_cast<uint64_t>(logStat.st_size) : 0;
    const pid_t pid = spawnDashboard(*serverPy, port, log.fd.get(), homePath, configDir);
    log.fd.reset();

    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (childEnded(pid)) {
            // The child's own words say why (no python3, a missing module, a
            // port in use); without any, the log's path at least.
            const std::optional<std::string> line = lastLogLine(logPath, logStart);
            const std::string what = "The local Permissions Dashboard exited before answering on 127.0.0.1:" +
                                     std::to_string(port) +
                                     (line ? "; the last line of " + logPath + " reads: " + *line
                                           : "; it wrote nothing to " + logPath) +
                                     ".";
            // Taken between the check above and the dashboard's own bind.
            if (line && line->find("Address already in use") != std::string::npos) {
                throw ServiceError::invalidParameter("--port",
                                                     what + " Pass --port <alt> or --no-dashboard.");
            }
            throw dashboardFailure(what, "fix what it names (the dashboard runs server.py with python3), " +
                                             std::string(kHeadless));
        }
        if (probeLocalDashboardLive(port, configDir)) {
            try {
                atomicReplace(joinPath(configDir, "dashboard.pid"), std::to_string(pid) + "\n", 0600);
            } catch (const SystemError&) {
                // The dashboard runs; `down` then finds no record, which it reports.
            }
            return DashboardLaunch{pid, false};
        }
        std::this_thread::sleep_for(kStartPollInterval);
    }
    endChild(pid);
    throw dashboardFailure(
        "The local Permissions Dashboard did not answer on 127.0.0.1:" + std::to_string(port) + " within " +
            std::to_string(kStartAttempts * kStartPollInterval.count() / 1000) +
            " seconds of starting, so it was stopped (python3 may be slow to start, or unusable here).",
        "see " + logPath + " for what it wrote, then run the command again, " + std::string(kHeadless));
}

}  // namespace kestrane::KestraneUpCommand
