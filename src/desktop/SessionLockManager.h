#pragma once
// Who controls a desktop session: nobody, one agent (a lock that expires and
// dies with its owner process), or a person (a takeover that lasts until it is
// released). One small JSON file per session, "session-lock-<id>.json", in the
// per-user runtime directory, shared by every process of the user.
//
// Concurrency: every operation holds the manager's mutex. Every read-modify-
// write also holds an exclusive flock on ".session-locks.lock" in the same
// directory and reads the file under it, so a takeover written by one process
// is never overwritten by another process's stale read. getStatus reads
// without the flock and takes it only to rewrite a stale lock. acquireLock's
// renewal that writes nothing is answered without the flock from the record
// it last read or wrote while lstat shows the directory (device, inode, mode,
// owner) and the file (also size and times to the nanosecond) unchanged; the
// directory's full check (its ancestors included) runs on every other path.
// On the thread that reads connections (RemoteReadingThread) acquireLock
// waits neither for the mutex nor for the flock: either held elsewhere
// throws HandOverToPool (core/ReadingThreadHandOver.h) before anything is
// read or written.
//
// Errors: ServiceError invalidSessionId for an id outside the session-id rule;
// ServiceError insecureStorage when the directory, the lock file or the
// companion lock file fails its owner/type/link check; acquireLock's refusals
// (actionExecutionFailed, humanTakeoverActive); otherwise the file system's
// error (SystemError) or the JSON decoder's.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/SessionLockRecord.h"
#include "desktop/RuntimeFiles.h"
#include "support/Environment.h"
#include "support/FileChangeWatch.h"
#include "support/Files.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

// The lock file holds the record's one JSON form (core/SessionLockRecord.h);
// these names forward to toJson / sessionLockRecordFromJson.
[[nodiscard]] Json toLockFileJson(const SessionLockRecord& record);
[[nodiscard]] SessionLockRecord sessionLockRecordFromLockFileJson(const Json& json);

class SessionLockManager {
  public:
    using PidProvider = std::function<int32_t()>;
    using ProcessAliveChecker = std::function<bool(int32_t)>;

    // Touches no file. An empty pidProvider means this process's id (asked
    // of the kernel once, and again in a forked child); an empty alive
    // checker means defaultIsProcessAlive.
    SessionLockManager(std::string baseDirectory, double defaultTTL, std::string serverInstanceId,
                       PidProvider pidProvider, ProcessAliveChecker processAliveChecker, const Clock& clock,
                       uid_t expectedUid);
    SessionLockManager(const SessionLockManager&) = delete;
    SessionLockManager& operator=(const SessionLockManager&) = delete;

    // The runtime storage directory of the real user.
    [[nodiscard]] static std::string defaultBaseDirectory(
        const Environment& env = ProcessEnvironment::instance());
    // Lock session ids follow the reference store's rule with room for 128
    // characters: a remote commander session locks "commander-" + operator
    // key id + "-" + UUID.
    static constexpr size_t maxSessionIdLength = 128;
    // The reason an id is refused, or nullopt for a valid one.
    [[nodiscard]] static std::optional<std::string> lockSessionIdRuleViolation(std::string_view sessionId);
    // A lower-case UUID made once per process.
    [[nodiscard]] static const std::string& processServerInstanceId();
    // pid <= 0: dead; own pid: alive; else kill(pid, 0) succeeds or fails with EPERM.
    [[nodiscard]] static bool defaultIsProcessAlive(int32_t pid);

    [[nodiscard]] const std::string& baseDirectory() const { return baseDirectory_; }
    [[nodiscard]] const std::string& serverInstanceId() const { return serverInstanceId_; }
    [[nodiscard]] std::string lockFilePath(std::string_view sessionId) const;
    static constexpr std::string_view companionLockFileName = ".session-locks.lock";
    // The largest lock file read: a record is ten short fields (well under
    // 4 KiB even with a long checkpoint text); anything larger is damage.
    static constexpr size_t maxLockFileBytes = 64 * 1024;
    // Removes from `directory` the temporaries of lock-file writes older
    // than `maxAgeSeconds` (a write that died before its rename).
    static size_t sweepStaleTemporaries(const std::string& directory, double maxAgeSeconds, double now, uid_t uid);
    // Takes the lock every lock-file write holds, then removes every
    // temporary of such a write from this manager's directory. Throws what
    // taking the lock throws.
    size_t removeLeftoverTemporaries() const;

    // Available (nothing written, no directory made) when there is no file or
    // no directory; a stale agent lock is rewritten as available (a failed
    // rewrite is ignored); anything else as read. A file that cannot be read
    // or decoded is an error.
    [[nodiscard]] SessionLockRecord getStatus(std::string_view sessionId);
    // Takes or renews an agent lock; refused while another agent holds a live
    // lock or a person has taken over. An unreadable file counts as free.
    SessionLockRecord acquireLock(std::string_view sessionId, std::string_view agentId,
                                  std::optional<double> ttl = std::nullopt);
    // acquireLock for a caller that does not need the record: the same
    // checks, writes and refusals, without copying the record out.
    void holdLock(std::string_view sessionId, std::string_view agentId, std::optional<double> ttl = std::nullopt);
    // Releases a lock held by `agentId` or a stale one; otherwise returns the
    // record unchanged. Without a readable file: available, nothing written.
    SessionLockRecord releaseLock(std::string_view sessionId, std::string_view agentId);
    // Deletes the session's lock file when, read under the flock, it is free
    // (available, or an agent lock gone stale) and carries no checkpoint; a
    // live lock, a takeover, a checkpoint or an unreadable file is left as it
    // is. True when the file was removed. For lock sessions made for one user
    // of them (a remote session's own scope), so their files do not pile up.
    bool removeLockFileIfFree(std::string_view sessionId);
    // Writes a human takeover whatever the file held; drops the checkpoint.
    SessionLockRecord initiateTakeover(std::string_view sessionId, std::string_view operatorId,
                                       std::optional<std::string> reason = std::nullopt);
    // Writes available with the given checkpoint whatever the file held.
    SessionLockRecord releaseTakeover(std::string_view sessionId,
                                      std::optional<std::string> checkpoint = std::nullopt);

    // From now on a renewal that writes nothing is answered from the kept
    // record while `watch` (one subject: this directory's lock files) shows
    // no change since it was read, instead of an lstat of the directory and
    // the file; any change, or a watch that can no longer vouch, takes the
    // way without it. Call before the manager is shared.
    void useChangeWatch(const std::shared_ptr<FileChangeWatch>& watch);

  private:
    struct FileRead {
        enum class Outcome { missing, found, unreadable } outcome = Outcome::missing;
        std::optional<SessionLockRecord> record;
        std::exception_ptr error;  // for unreadable
    };

    void validate(std::string_view sessionId) const;
    // acquireLock's body; the resulting record goes to `out` when given.
    void acquire(std::string_view sessionId, std::string_view agentId, std::optional<double> ttl,
                 SessionLockRecord* out);
    [[nodiscard]] bool directoryMissing() const;
    void checkDirectory();
    [[nodiscard]] RuntimeFiles::HeldLock lockFiles(LockWait wait = LockWait::block) const;
    [[nodiscard]] FileRead readLockFile(std::string_view sessionId) const;
    void writeUnlocked(const SessionLockRecord& record);
    [[nodiscard]] bool isStaleAgentLock(const SessionLockRecord& record) const;
    // acquireLock's no-rewrite rule: `previous` is our own live lock whose
    // expiry a renewal of `lifetime` at `now` would move by 10 s or less.
    [[nodiscard]] bool renewalNeedsNoWrite(const SessionLockRecord& previous, std::string_view agentId,
                                           double lifetime, double now) const;
    // Remembers what the session's lock file holds (`record`, nullopt to
    // forget it) with what lstat shows of it now; `before`, when given, is
    // what lstat showed before the read, and must match. Called with the
    // flock held, right after reading or writing the file.
    void keepUnlocked(std::string_view sessionId, const std::optional<SessionLockRecord>& record,
                      const std::optional<FileStamp>& before, std::optional<uint64_t> changeCount);
    // The watch's count for the lock files, when it vouches for the directory
    // checked last (or none was checked yet); nullopt otherwise.
    [[nodiscard]] std::optional<uint64_t> changeCountLocked();
    [[nodiscard]] SessionLockRecord availableRecord(std::string_view sessionId,
                                                    std::optional<std::string> checkpoint) const;

    std::string baseDirectory_;
    double defaultTTL_;
    std::string serverInstanceId_;
    PidProvider pidProvider_;
    ProcessAliveChecker processAliveChecker_;
    const Clock& clock_;
    uid_t expectedUid_;
    mutable std::mutex mutex_;
    // Guarded by mutex_: the directory as its last full check left it, and
    // per session the record last read or written under the flock with what
    // its file showed then. acquireLock answers a renewal that needs no write
    // from these while lstat shows the directory and the file unchanged.
    std::optional<FileStamp> keptDirectory_;
    bool swept_ = false;  // the directory's stale temporaries, once per manager
    struct KeptRecord {
        FileStamp stamp;
        SessionLockRecord record;
        std::optional<uint64_t> changeCount;  // the watch's, taken before the read
    };
    std::map<std::string, KeptRecord, std::less<>> kept_;
    std::shared_ptr<FileChangeWatch> watch_;
    std::shared_ptr<const FileChangeWatch::Subject> watched_;
};

}  // namespace kestrane
