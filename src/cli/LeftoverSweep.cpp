#include "cli/LeftoverSweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/KestraneIdentity.h"
#include "support/Files.h"
#include "support/ProcessFacts.h"

namespace kestrane::LeftoverSweep {

namespace {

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

}  // namespace

void sweep(const Environment& environment, uid_t uid, double now) {
    const std::string runtime = KestraneIdentity::storageDirectoryURL(uid, environment);
    if (isOwnDirectory(runtime, uid)) {
        // The temporaries of the runtime folder's own stores (reference
        // sessions and their snapshot counters, session locks, handover
        // consent), whatever form their name took: a writer that died
        // before its rename left them, and a live write takes moments.
        (void)sweepStaleTemporaries(runtime, isWriteTemporaryName, temporaryLifetime, now, uid);
    }
    const std::string remote = joinPath(runtime, "remote");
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
    (void)Proc::sweepDeadScratchFolders(base, uid);
}

}  // namespace kestrane::LeftoverSweep
