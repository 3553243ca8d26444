#include "desktop/SessionLockManager.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>

#include "core/KestraneIdentity.h"
#include "core/ReadingThreadHandOver.h"
#include "core/ServiceError.h"
#include "desktop/ReferenceStore.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Random.h"
#include "support/StoredRecord.h"
#include "support/Text.h"

namespace kestrane {

Json toLockFileJson(const SessionLockRecord& record) {
    return toJson(record);
}

SessionLockRecord sessionLockRecordFromLockFileJson(const Json& json) {
    return sessionLockRecordFromJson(json);
}

namespace {

// The process id, asked of the kernel once per process: a renewal compares it
// on every remote request. A forked child starts with the cache cleared (the
// handler runs in the child before fork returns there), so it never answers
// with its parent's id.
std::atomic<int32_t> cachedProcessId{0};

int32_t currentProcessId() {
    static const bool registered = [] {
        (void)::pthread_atfork(nullptr, nullptr, [] { cachedProcessId.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    int32_t pid = cachedProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int32_t>(::getpid());
        cachedProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace

SessionLockManager::SessionLockManager(std::string baseDirectory, double defaultTTL,
                                       std::string serverInstanceId, PidProvider pidProvider,
                                       ProcessAliveChecker processAliveChecker, const Clock& clock,
                                       uid_t expectedUid)
    : baseDirectory_(std::move(baseDirectory)),
      defaultTTL_(defaultTTL),
      serverInstanceId_(std::move(serverInstanceId)),
      pidProvider_(pidProvider ? std::move(pidProvider)
                               : PidProvider(&currentProcessId)),
      processAliveChecker_(processAliveChecker ? std::move(processAliveChecker)
                                               : ProcessAliveChecker(&defaultIsProcessAlive)),
      clock_(clock),
      expectedUid_(expectedUid) {}

std::string SessionLockManager::defaultBaseDirectory(const Environment& env) {
    return KestraneIdentity::storageDirectoryURL(::getuid(), env);
}

const std::string& SessionLockManager::processServerInstanceId() {
    static const std::string id = uuidV4(UuidCase::lower);
    return id;
}

bool SessionLockManager::defaultIsProcessAlive(int32_t pid) {
    if (pid <= 0) return false;
    if (pid == currentProcessId()) return true;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;  // exists, but belongs to another user
}

std::string SessionLockManager::lockFilePath(std::string_view sessionId) const {
    return joinPath(baseDirectory_, "session-lock-" + std::string(sessionId) + ".json");
}

// ---------------------------------------------------------------------------
// Files

std::optional<std::string> SessionLockManager::lockSessionIdRuleViolation(std::string_view sessionId) {
    // Ids become file names: the reference store's rule keeps them inside the
    // directory and clear of its own names.
    return ReferenceStore::sessionIdRuleViolation(sessionId, maxSessionIdLength);
}

void SessionLockManager::validate(std::string_view sessionId) const {
    if (std::optional<std::string> reason = lockSessionIdRuleViolation(sessionId)) {
        throw ServiceError::invalidSessionId(std::string(sessionId), std::move(*reason));
    }
}

bool SessionLockManager::directoryMissing() const {
    return !lstatPath(baseDirectory_) && errno == ENOENT;
}

void SessionLockManager::checkDirectory() {
    keptDirectory_.reset();
    RuntimeFiles::requireSecureDirectory(baseDirectory_, expectedUid_, "Session lock directory");
    keptDirectory_ = lstatStamp(baseDirectory_);
    if (!swept_) {
        swept_ = true;
        (void)sweepStaleTemporaries(baseDirectory_, defaultTTL_, clock_.now(), expectedUid_);
    }
}

size_t SessionLockManager::removeLeftoverTemporaries() const {
    if (directoryMissing()) return 0;
    // Every write of a lock file holds this lock: with it held, none is in
    // progress and any temporary is a leftover.
    const RuntimeFiles::HeldLock fileLock = lockFiles();
    return sweepStaleTemporaries(baseDirectory_, 0, clock_.now(), expectedUid_);
}

size_t SessionLockManager::sweepStaleTemporaries(const std::string& directory, double maxAgeSeconds, double now,
                                                 uid_t uid) {
    return kestrane::sweepStaleTemporaries(
        directory,
        [](std::string_view name) {
            return Text::startsWith(name, "session-lock-") && name.find(".json.tmp-") != std::string_view::npos;
        },
        maxAgeSeconds, now, uid);
}

RuntimeFiles::HeldLock SessionLockManager::lockFiles(LockWait wait) const {
    return RuntimeFiles::lockExclusiveOrThrow(joinPath(baseDirectory_, companionLockFileName), expectedUid_,
                                              wait);
}

namespace {

// `cleanup` leaves lock files alone; the file alone holds the lock.
constexpr std::string_view kDamagedLockNextStep =
    "Next: move the file aside; that releases the session's lock and any takeover it records.";

}  // namespace

SessionLockManager::FileRead SessionLockManager::readLockFile(std::string_view sessionId) const {
    const std::string path = lockFilePath(sessionId);
    OwnedFileRead read = readOwnedRegularFile(path, expectedUid_, maxLockFileBytes);
    FileRead result;
    switch (read.failure) {
        case OwnedReadFailure::missing:
            return result;
        case OwnedReadFailure::tooLarge:
            result.outcome = FileRead::Outcome::unreadable;
            result.error = std::make_exception_ptr(ServiceError::serializationError(
                storedRecordTooLarge("Session lock file", path, maxLockFileBytes, kDamagedLockNextStep)));
            return result;
        case OwnedReadFailure::symbolicLink:
        case OwnedReadFailure::notRegular:
        case OwnedReadFailure::foreignOwner:
            throw ServiceError::insecureStorage(RuntimeFiles::describe(read, "Session lock file", path));
        case OwnedReadFailure::io:
            result.outcome = FileRead::Outcome::unreadable;
            result.error = std::make_exception_ptr(SystemError("read", path, read.error));
            return result;
        case OwnedReadFailure::none:
            break;
    }
    try {
        result.record = decodeStoredRecord(
            read.content, [](const Json& json) { return sessionLockRecordFromJson(json); },
            [&](const std::string& why) {
                throw ServiceError::serializationError(
                    storedRecordFailure("Session lock file", path, why, kDamagedLockNextStep));
            });
        result.outcome = FileRead::Outcome::found;
    } catch (const std::exception&) {
        result.outcome = FileRead::Outcome::unreadable;
        result.error = std::current_exception();
    }
    return result;
}

void SessionLockManager::writeUnlocked(const SessionLockRecord& record) {
    kept_.erase(record.sessionId);
    const std::string path = lockFilePath(record.sessionId);
    try {
        atomicReplace(path, writeJson(toJson(record), JsonStyle::compact), 0600);
    } catch (const SystemError& error) {
        // A full or read-only disk: the file from before is still in place.
        throw ServiceError::storageIOError(
            storageWriteFailure("session lock file", path, baseDirectory_, error.error()));
    }
    (void)::chmod(path.c_str(), 0600);
}

void SessionLockManager::useChangeWatch(const std::shared_ptr<FileChangeWatch>& watch) {
    const std::lock_guard guard(mutex_);
    watch_.reset();
    watched_.reset();
    if (!watch) return;
    watched_ = watch->watch(baseDirectory_, [](std::string_view name) {
        return Text::startsWith(name, "session-lock-") && name.ends_with(".json");
    });
    if (watched_) watch_ = watch;
}

std::optional<uint64_t> SessionLockManager::changeCountLocked() {
    if (!watched_) return std::nullopt;
    if (keptDirectory_ && (keptDirectory_->device != watched_->device() || keptDirectory_->inode != watched_->inode())) {
        return std::nullopt;
    }
    return watch_->changeCount(*watched_);
}

void SessionLockManager::keepUnlocked(std::string_view sessionId, const std::optional<SessionLockRecord>& record,
                                      const std::optional<FileStamp>& before,
                                      std::optional<uint64_t> changeCount) {
    const std::optional<FileStamp> stamp = lstatStamp(lockFilePath(sessionId));
    // The file must have shown the same before and after it was read.
    if (!record || !stamp || (before && !(*before == *stamp))) {
        kept_.erase(std::string(sessionId));
        return;
    }
    kept_.insert_or_assign(std::string(sessionId), KeptRecord{*stamp, *record, changeCount});
}

bool SessionLockManager::renewalNeedsNoWrite(const SessionLockRecord& previous, std::string_view agentId,
                                             double lifetime, double now) const {
    return previous.controlState == SessionControlState::agentLocked && previous.lockedBy &&
           *previous.lockedBy == agentId && previous.serverInstanceId &&
           *previous.serverInstanceId == serverInstanceId_ && previous.expiresAt && lifetime >= 60 &&
           std::fabs(now + lifetime - *previous.expiresAt) <= 10 && previous.ownerPID == pidProvider_();
}

bool SessionLockManager::isStaleAgentLock(const SessionLockRecord& record) const {
    if (record.controlState != SessionControlState::agentLocked) return false;
    if (record.expiresAt && clock_.now() > *record.expiresAt) return true;
    if (!record.ownerPID) return !(record.serverInstanceId && *record.serverInstanceId == serverInstanceId_);
    if (!processAliveChecker_(*record.ownerPID)) return true;
    if (*record.ownerPID != pidProvider_()) return false;
    // Our pid: an earlier process that had it, or another manager of ours.
    return record.serverInstanceId && *record.serverInstanceId != serverInstanceId_;
}

SessionLockRecord SessionLockManager::availableRecord(std::string_view sessionId,
                                                      std::optional<std::string> checkpoint) const {
    SessionLockRecord record;
    record.sessionId = std::string(sessionId);
    record.controlState = SessionControlState::available;
    record.lastVerifiedCheckpoint = std::move(checkpoint);
    return record;
}

// ---------------------------------------------------------------------------
// Operations

SessionLockRecord SessionLockManager::getStatus(std::string_view sessionId) {
    validate(sessionId);
    const std::lock_guard guard(mutex_);
    // On a fresh machine nothing exists yet: that is "available", and asking
    // must not create anything.
    if (directoryMissing()) return availableRecord(sessionId, std::nullopt);
    checkDirectory();

    FileRead read = readLockFile(sessionId);
    if (read.outcome == FileRead::Outcome::missing) return availableRecord(sessionId, std::nullopt);
    if (read.outcome == FileRead::Outcome::unreadable) std::rethrow_exception(read.error);
    if (!isStaleAgentLock(*read.record)) return *read.record;

    SessionLockRecord available = availableRecord(sessionId, read.record->lastVerifiedCheckpoint);
    try {
        const RuntimeFiles::HeldLock fileLock = lockFiles();
        // Another process may have changed the file since the first read.
        FileRead current = readLockFile(sessionId);
        if (current.outcome == FileRead::Outcome::found) {
            if (!isStaleAgentLock(*current.record)) return *current.record;
            available.lastVerifiedCheckpoint = current.record->lastVerifiedCheckpoint;
        }
        writeUnlocked(available);
    } catch (const std::exception&) {
        // The stale lock is not in force either way; the rewrite is only tidying.
    }
    return available;
}

SessionLockRecord SessionLockManager::acquireLock(std::string_view sessionId, std::string_view agentId,
                                                  std::optional<double> ttl) {
    SessionLockRecord record;
    acquire(sessionId, agentId, ttl, &record);
    return record;
}

void SessionLockManager::holdLock(std::string_view sessionId, std::string_view agentId, std::optional<double> ttl) {
    acquire(sessionId, agentId, ttl, nullptr);
}

void SessionLockManager::acquire(std::string_view sessionId, std::string_view agentId, std::optional<double> ttl,
                                 SessionLockRecord* out) {
    // On the reading thread nothing here waits: not for the mutex (another
    // thread may hold it while it waits for the flock), not for the flock.
    std::unique_lock guard = lockOrHandOver(mutex_);
    // Only an id that passed the rule is ever kept: a kept one needs no
    // second look at it.
    if (!kept_.contains(sessionId)) {
        guard.unlock();
        validate(sessionId);
        guard = lockOrHandOver(mutex_);
    }
    const double lifetime = ttl.value_or(defaultTTL_);
    // A renewal that writes nothing (below) is answered from the record kept
    // from the last read or write under the flock, while lstat shows the
    // directory and the file as they were then: the full read would find the
    // same bytes. Any change (a takeover, another agent, a release, a swapped
    // directory) goes the full way.
    // With a watch that vouches for the directory, its change count stands
    // in for the two lstat calls.
    std::optional<uint64_t> changeCount = changeCountLocked();
    if (const auto kept = kept_.find(sessionId); kept != kept_.end() && keptDirectory_) {
        bool unchanged = false;
        if (changeCount) {
            unchanged = kept->second.changeCount == changeCount;
        } else {
            const std::optional<FileStamp> directory = lstatStamp(baseDirectory_);
            unchanged = directory && directory->sameEntry(*keptDirectory_) &&
                        lstatStamp(lockFilePath(sessionId)) == kept->second.stamp;
        }
        if (unchanged && renewalNeedsNoWrite(kept->second.record, agentId, lifetime, clock_.now())) {
            if (out) *out = kept->second.record;
            return;
        }
    }
    checkDirectory();
    // The count was taken before the full check and the read: it vouches
    // only for the directory the check passed.
    if (changeCount && changeCountLocked() != changeCount) changeCount.reset();
    const RuntimeFiles::HeldLock fileLock = lockFiles(lockWaitOnThisThread());

    const std::optional<FileStamp> before = lstatStamp(lockFilePath(sessionId));
    const FileRead read = readLockFile(sessionId);
    keepUnlocked(sessionId, read.record, before, changeCount);
    const std::optional<SessionLockRecord>& previous = read.record;
    if (previous) {
        switch (previous->controlState) {
            case SessionControlState::agentLocked:
                if (!isStaleAgentLock(*previous) &&
                    previous->lockedBy != std::optional<std::string>(agentId)) {
                    throw ServiceError::actionExecutionFailed(
                        "session-lock", "Session '" + std::string(sessionId) + "' is locked by '" +
                                            previous->lockedBy.value_or("unknown") +
                                            "'. Wait for that lock to expire, or retry as that same caller.");
                }
                break;
            case SessionControlState::humanTakeover:
                throw ServiceError::humanTakeoverActive(
                    std::string(sessionId), previous->takeoverReason.value_or("Operator in manual control."));
            case SessionControlState::available:
            case SessionControlState::suspended:
                break;
        }
    }

    const double now = clock_.now();
    // A renewal of our own live lock that would move its expiry by 10 s or
    // less is not written: every remote request renews, and each rewrite costs
    // two fsyncs under the flock. The record was still read (or is known
    // unchanged), so a person's takeover is seen; with a lifetime of at least
    // 60 s the lock keeps 50 s or more ahead of now and cannot lapse between
    // requests.
    if (previous && renewalNeedsNoWrite(*previous, agentId, lifetime, now)) {
        if (out) *out = *previous;
        return;
    }
    SessionLockRecord record;
    record.sessionId = std::string(sessionId);
    record.controlState = SessionControlState::agentLocked;
    record.lockedBy = std::string(agentId);
    record.lockedAt = now;
    record.expiresAt = now + lifetime;
    record.ownerPID = pidProvider_();
    record.serverInstanceId = serverInstanceId_;
    if (previous) record.lastVerifiedCheckpoint = previous->lastVerifiedCheckpoint;
    writeUnlocked(record);
    // Its own write moves the count: the next renewal reads once more.
    keepUnlocked(sessionId, record, std::nullopt, changeCount);
    if (out) *out = std::move(record);
}

SessionLockRecord SessionLockManager::releaseLock(std::string_view sessionId, std::string_view agentId) {
    validate(sessionId);
    const std::lock_guard guard(mutex_);
    if (directoryMissing()) return availableRecord(sessionId, std::nullopt);
    checkDirectory();
    const RuntimeFiles::HeldLock fileLock = lockFiles();

    const FileRead read = readLockFile(sessionId);
    if (read.outcome != FileRead::Outcome::found) return availableRecord(sessionId, std::nullopt);
    const SessionLockRecord& current = *read.record;
    const bool heldByCaller = current.lockedBy && *current.lockedBy == agentId;
    if (current.controlState == SessionControlState::agentLocked &&
        (heldByCaller || isStaleAgentLock(current))) {
        SessionLockRecord available = availableRecord(sessionId, current.lastVerifiedCheckpoint);
        writeUnlocked(available);
        return available;
    }
    return current;
}

bool SessionLockManager::removeLockFileIfFree(std::string_view sessionId) {
    validate(sessionId);
    const std::lock_guard guard(mutex_);
    if (directoryMissing()) return false;
    checkDirectory();
    const RuntimeFiles::HeldLock fileLock = lockFiles();

    // Read under the flock: an agent of another process that took the lock a
    // moment ago keeps its file.
    const FileRead read = readLockFile(sessionId);
    if (read.outcome != FileRead::Outcome::found) return false;
    const SessionLockRecord& current = *read.record;
    const bool free = current.controlState == SessionControlState::available || isStaleAgentLock(current);
    if (!free || current.lastVerifiedCheckpoint) return false;
    kept_.erase(std::string(sessionId));
    return ::unlink(lockFilePath(sessionId).c_str()) == 0;
}

SessionLockRecord SessionLockManager::initiateTakeover(std::string_view sessionId,
                                                       std::string_view operatorId,
                                                       std::optional<std::string> reason) {
    validate(sessionId);
    const std::lock_guard guard(mutex_);
    checkDirectory();
    const RuntimeFiles::HeldLock fileLock = lockFiles();

    const double now = clock_.now();
    SessionLockRecord record;
    record.sessionId = std::string(sessionId);
    record.controlState = SessionControlState::humanTakeover;
    record.lockedBy = std::string(operatorId);
    record.lockedAt = now;
    record.ownerPID = pidProvider_();
    record.serverInstanceId = serverInstanceId_;
    record.takeoverReason =
        reason ? std::move(reason) : std::optional<std::string>("Human operator initiated manual control.");
    record.takeoverAt = now;
    writeUnlocked(record);
    return record;
}

SessionLockRecord SessionLockManager::releaseTakeover(std::string_view sessionId,
                                                      std::optional<std::string> checkpoint) {
    validate(sessionId);
    const std::lock_guard guard(mutex_);
    checkDirectory();
    const RuntimeFiles::HeldLock fileLock = lockFiles();

    SessionLockRecord record = availableRecord(sessionId, std::move(checkpoint));
    writeUnlocked(record);
    return record;
}

}  // namespace kestrane
