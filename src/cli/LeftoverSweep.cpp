#include "cli/LeftoverSweep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "core/KestraneIdentity.h"
#include "support/Files.h"
#include "support/Text.h"

namespace kestrane::LeftoverSweep {

namespace {

constexpr std::string_view kScratchPrefix = "orvanto-proc-scratch-";
// The kernel never hands out a pid above this (PID_MAX_LIMIT).
constexpr long kLargestPid = 4'194'304;

bool isWriteTemporaryName(std::string_view name) {
    return name.find(".tmp.") != std::string_view::npos || name.find(".tmp-") != std::string_view::npos;
}

// A directory (not a link) of `uid`'s.
bool isOwnDirectory(const std::string& path, uid_t uid) {
    const std::optional<struct stat> st = lstatPath(path);
    return st && S_ISDIR(st->st_mode) && st->st_uid == uid;
}

// The lock at `path` (created 0600 when missing, never through a link, a
// regular file of `uid`'s) when it is free now; an invalid descriptor when
// someone holds it or it cannot be used. Held until the descriptor closes.
UniqueFd holdLockIfFree(const std::string& path, uid_t uid) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return {};
    const std::optional<struct stat> st = fstatFd(fd.get());
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != uid) return {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
    return fd;
}

bool isDeadProcess(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void sweepDeadScratchFolders(const std::string& base, uid_t uid) {
    const UniqueFd directory = openFile(base, O_RDONLY | O_DIRECTORY).fd;
    if (!directory) return;
    for (const std::string& name : listDirectoryFd(directory.get()).value_or(std::vector<std::string>{})) {
        const std::optional<pid_t> owner = scratchFolderOwner(name);
        if (!owner || !isDeadProcess(*owner)) continue;
        struct stat st {};
        if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
        std::error_code ignored;
        // remove_all removes links inside, never what they name.
        std::filesystem::remove_all(joinPath(base, name), ignored);
    }
}

}  // namespace

std::optional<pid_t> scratchFolderOwner(std::string_view name) {
    if (!Text::startsWith(name, kScratchPrefix)) return std::nullopt;
    name.remove_prefix(kScratchPrefix.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || name[0] == '0') return std::nullopt;
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc() || end != name.data() + dash || pid < 1 || pid > kLargestPid) return std::nullopt;
    return static_cast<pid_t>(pid);
}

void sweep(const Environment& environment, uid_t uid, double now) {
    const std::string remote = joinPath(KestraneIdentity::storageDirectoryURL(uid, environment), "remote");
    if (isOwnDirectory(remote, uid)) {
        // Every write in "remote" holds one of these two locks: with both
        // held none is in progress, and every temporary there is a leftover.
        const FileLockAttempt identity =
            lockFileExclusive(joinPath(remote, std::string(KestraneIdentity::remoteIdentityLockFileName)), uid);
        const FileLockAttempt nonces =
            lockFileExclusive(joinPath(remote, std::string(KestraneIdentity::usedNoncesLockFileName)), uid);
        const double age = identity.ok() && nonces.ok() ? 0 : temporaryLifetime;
        (void)sweepStaleTemporaries(remote, isWriteTemporaryName, age, now, uid);
    }
    const std::string config = KestraneIdentity::persistentConfigDirectoryURL(environment);
    if (isOwnDirectory(config, uid)) {
        // A running broker holds its lock for life; without one, nothing
        // writes its record.
        const UniqueFd broker =
            holdLockIfFree(joinPath(config, std::string(KestraneIdentity::localAppBrokerLockFileName)), uid);
        (void)sweepStaleTemporaries(
            config, [](std::string_view name) { return isTemporaryOf(name, "local-app-broker.json"); },
            broker ? 0 : temporaryLifetime, now, uid);
        (void)sweepStaleTemporaries(config, isWriteTemporaryName, temporaryLifetime, now, uid);
    }
    std::string base = environment.get("TMPDIR").value_or("");
    if (base.empty()) base = "/tmp";
    sweepDeadScratchFolders(base, uid);
}

}  // namespace kestrane::LeftoverSweep
