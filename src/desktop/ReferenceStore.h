#pragma once
// Element references that outlive their snapshot: per session, the locator
// behind every reference id, kept in one JSON file per session
// ("session-<id>.json") in the per-user runtime directory, so every process
// of the user can resolve a reference until it expires.
//
// Beside each session file, "session-<id>.counter" holds the highest snapshot
// number handed out in that session (decimal text and a line feed), so every
// process of the user numbers the session's snapshots from one sequence.
//
// The directory is shared with the session lock files ("session-lock-<id>.json")
// and other runtime files. Session ids may not begin with "lock-", and no
// operation here reads, lists, sweeps or removes a file whose name begins
// "session-lock-".
//
// Concurrency: every public operation holds the store's mutex for its whole
// duration. Across processes (and across store objects) every operation that
// reads and then writes or removes session files also holds an exclusive flock
// on ".reference-sessions.lock" in the directory, so concurrent saves of one
// session merge instead of losing each other's locators.
//
// Errors are ReferenceStoreError unless stated; deleteSession passes the file
// system's own error (SystemError).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ElementLocator.h"
#include "core/ReferenceStoreError.h"
#include "desktop/RuntimeFiles.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Time.h"

namespace kestrane {

struct ReferenceStoreConfiguration {
    std::string baseDirectory;
    int64_t maxLocatorsPerSession = defaultCapacity;
    double defaultTTL = 900;

    // Twice the largest snapshot: a full snapshot and a full find or diff
    // capture after it fit side by side.
    static constexpr int64_t defaultCapacity = 2000;
    static constexpr int64_t maxCapacity = 20000;

    // Capacity clamped to 1...maxCapacity; a negative or NaN lifetime becomes 0.
    ReferenceStoreConfiguration(std::string baseDirectory, int64_t maxLocatorsPerSession = defaultCapacity,
                                double defaultTTL = 900);

    // The runtime storage directory of the real user, 2000 locators, 900 seconds.
    [[nodiscard]] static ReferenceStoreConfiguration defaults(
        const Environment& env = ProcessEnvironment::instance());
    [[nodiscard]] static std::string defaultStorageDirectory(
        const Environment& env = ProcessEnvironment::instance());

    friend bool operator==(const ReferenceStoreConfiguration&, const ReferenceStoreConfiguration&) = default;
};

// The content of one session file.
struct SessionRecord {
    std::string sessionId;
    double createdAt = 0;
    double updatedAt = 0;
    double expiresAt = 0;
    std::optional<int32_t> appPid;
    std::optional<std::string> bundleId;
    std::map<std::string, ElementLocator> locators;  // by reference id
    // The newest snapshot the user was handed ("s3"): its references are
    // never evicted to make room. Key omitted when absent (older files).
    std::optional<std::string> userSnapshotId;

    // Whether a reference id belongs to the snapshot `snapshotId` ("@s3:e7"
    // and "s3:e7" belong to "s3").
    [[nodiscard]] static bool referenceBelongsToSnapshot(std::string_view refId, std::string_view snapshotId);

    // Strictly after expiresAt.
    [[nodiscard]] bool isExpired(double now) const { return now > expiresAt; }

    friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Compact, keys sorted at every level; absent appPid/bundleId/userSnapshotId omitted.
[[nodiscard]] Json toJson(const SessionRecord& record);
// Requires sessionId, createdAt, updatedAt, expiresAt and locators; throws
// std::invalid_argument (or a subclass) with the reason.
[[nodiscard]] SessionRecord sessionRecordFromJson(const Json& json, const Clock& clock);

class ReferenceStore {
  public:
    // Touches no file. `expectedUid` is the owner every directory and file must
    // have (the real user id in production).
    ReferenceStore(ReferenceStoreConfiguration configuration, const Clock& clock, uid_t expectedUid);
    ReferenceStore(const ReferenceStore&) = delete;
    ReferenceStore& operator=(const ReferenceStore&) = delete;

    [[nodiscard]] const ReferenceStoreConfiguration& configuration() const { return configuration_; }

    // Empty; more than 64 user-perceived characters; a scalar other than a
    // letter, mark, number, "-" or "_"; or beginning "lock-" (reserved for the
    // lock files): invalidSessionId.
    static void validateSessionId(std::string_view sessionId);
    // The reason validateSessionId would give, or nullopt for a valid id. The
    // session lock manager applies the same rule with a longer limit.
    [[nodiscard]] static std::optional<std::string> sessionIdRuleViolation(std::string_view sessionId,
                                                                           size_t maxLength = 64);
    // The session a reference id hints at ("@s1:e2" -> "s1"), when valid.
    [[nodiscard]] static std::optional<std::string> extractSessionId(std::string_view refId);

    // Merges the locators into the session (a later duplicate wins), drops
    // expired ones, evicts the oldest beyond capacity, and renews the session's
    // expiry to now + defaultTTL. An unreadable or expired existing record
    // counts as none. `userSnapshotId`, when given, becomes the session's
    // user snapshot (else the stored one stays): eviction passes over its
    // references, so the session may hold more than its capacity while that
    // snapshot alone is larger.
    SessionRecord save(const std::vector<ElementLocator>& locators, std::string_view sessionId,
                       std::optional<int32_t> appPid = std::nullopt,
                       std::optional<std::string> bundleId = std::nullopt,
                       std::optional<std::string> userSnapshotId = std::nullopt);
    // What save does, without returning a copy of the record.
    void saveLocators(const std::vector<ElementLocator>& locators, std::string_view sessionId,
                      std::optional<int32_t> appPid = std::nullopt,
                      std::optional<std::string> bundleId = std::nullopt,
                      std::optional<std::string> userSnapshotId = std::nullopt);

    // With a session: that session only (load errors pass). Without: the hinted
    // session, then "default", then every live session in id order, ignoring
    // load failures. The first session holding the reference decides; an
    // expired locator there is locatorExpired.
    [[nodiscard]] std::optional<ElementLocator> getLocator(
        std::string_view refId, std::optional<std::string_view> sessionId = std::nullopt);

    // Reserves the session's next snapshot number: one above the highest the
    // session has used in any process (its counter file, and every "@s<N>:"
    // reference id its session file still holds), written to the counter
    // before it is returned. A number, and so every reference id built from
    // it, is handed out once per session: an earlier reference never comes to
    // name another element. The counter outlives the session file: expiry,
    // sweeping, deleting and clearing leave a sound one. A counter that does
    // not read as a decimal number is serializationError and is left as it
    // is (starting over could hand out used numbers again) until `cleanup`
    // (sweepExpiredSessions) removes it or a person moves it aside, as its
    // text says. A counter or session file that holds the largest int64 is
    // serializationError too; `cleanup` keeps it (it is sound), and the text
    // names the file or files to move aside and what that costs.
    [[nodiscard]] int64_t reserveSnapshotNumber(std::string_view sessionId);
    // The snapshot number of a reference id "@s<N>:e<k>" (the "@" optional);
    // nullopt for any other form or a number beyond int64.
    [[nodiscard]] static std::optional<int64_t> snapshotNumberOfReference(std::string_view refId);

    // Raises the locator's expiry (and the session's) to at least `until`.
    void extendLocatorLifetime(std::string_view refId, std::string_view sessionId, double until);

    [[nodiscard]] SessionRecord loadSession(std::string_view sessionId);
    void deleteSession(std::string_view sessionId);
    [[nodiscard]] std::vector<std::string> listActiveSessions();
    // Removes expired sessions, sessions without a live locator, unreadable
    // session files and leftover temporary files older than defaultTTL by
    // modification time, and snapshot counters that are damaged (not a
    // decimal number, or too large). Returns how many session files are gone.
    int64_t sweepExpiredSessions();
    // Removes every session file and leftover temporary file; ignores failures.
    void clearAllSessions();

    [[nodiscard]] std::string sessionFileURL(std::string_view sessionId) const;
    [[nodiscard]] std::string snapshotCounterURL(std::string_view sessionId) const;

    // The bytes the store writes for a record: exactly writeJson(toJson(record)),
    // built the way the store builds its files (each locator's member encoded
    // on its own). Throws what writeJson throws (JsonWriteError for a NaN or
    // infinity).
    [[nodiscard]] static std::string encodeSessionFile(const SessionRecord& record);

    // "session-<id>.json" and not a lock file ("session-lock-…"): the id, else nullopt.
    [[nodiscard]] static std::optional<std::string> sessionIdFromFileName(std::string_view name);
    // A leftover temporary of a session file or of a snapshot counter.
    [[nodiscard]] static bool isSessionTemporaryFileName(std::string_view name);
    // "session-<id>.counter" (not a temporary of one).
    [[nodiscard]] static bool isSnapshotCounterFileName(std::string_view name);
    static constexpr std::string_view lockFileName = ".reference-sessions.lock";
    // The largest session file read: a full session (maxCapacity locators)
    // is about 7 MB; anything above this bound is damage or a planted file,
    // refused before it is read.
    static constexpr size_t maxSessionFileBytes = 32 * 1024 * 1024;
    // A snapshot counter holds one decimal number.
    static constexpr size_t maxCounterFileBytes = 4 * 1024;

    // The error the storage directory check maps to (nullopt when it passed):
    // each failure of secureRuntimeDirectory with this store's own text.
    [[nodiscard]] static std::optional<ReferenceStoreError> directoryCheckError(const std::string& path,
                                                                              const DirectoryCheck& check,
                                                                              uid_t expectedUid);

    // Called with a session file's path right after its bytes were found to
    // be the ones this store wrote, before any locator is read from it by its
    // recorded place: where a test changes the file in place, as another
    // process could at that moment.
    using CachedFileHook = std::function<void(const std::string& path)>;
    void setCachedFileHookForTesting(CachedFileHook hook) { cachedFileHook_ = std::move(hook); }

  private:
    void ensureStorageDirectoryExists() const;
    [[nodiscard]] RuntimeFiles::HeldLock lockSessions() const;
    // The bytes of one of the store's own files; nullopt when it does not
    // exist. `label` names the file in the errors ("Session", "Snapshot counter").
    // A file above `maxBytes` is refused with serializationError, unread,
    // its text ending in `nextStep`.
    [[nodiscard]] std::optional<std::string> readOwnFile(const std::string& path, std::string_view label,
                                                         size_t maxBytes, std::string_view nextStep) const;
    // One of the store's own files opened for reading after the checks and
    // the mode repair readOwnFile makes; an invalid descriptor when it does
    // not exist. Its status (before any repair) goes to `status` when given.
    [[nodiscard]] UniqueFd openOwnFile(const std::string& path, std::string_view label,
                                       struct stat* status) const;
    // One locator of a session as the store keeps it: where its member of the
    // "locators" object ("\"@s1:e2\":{…}") lies in the session's file, or,
    // for a file another writer wrote and for a locator not written yet, the
    // decoded locator. Its times are kept beside it for expiry and eviction.
    struct StoredLocator {
        uint64_t offset = 0;
        uint32_t length = 0;
        std::unique_ptr<const ElementLocator> decoded;
        double createdAt = 0;
        double expiresAt = 0;
    };
    // A session as the store keeps it: the record's own fields (`locators`
    // left empty) and the locators by reference id.
    struct StoredSession {
        SessionRecord fields;
        std::map<std::string, StoredLocator, std::less<>> locators;
    };
    // A session as an operation read it, with its file open: the file the
    // undecoded locators lie in.
    struct SessionRead {
        StoredSession& session;
        UniqueFd file;
    };
    [[nodiscard]] static StoredSession storedFrom(SessionRecord record);
    // Puts the session's file, in order, through `put` (false stops it):
    // each locator's member copied from `file` (the file the session was read
    // from) or encoded, and its place in the new file noted in the session.
    // Throws what writeJson throws, and storageIOError when `file` cannot be read.
    template <typename Put>
    static void writeSessionBytes(StoredSession& session, int file, Put&& put);

    // The session in the file at `path`, with the file open: the cached
    // session while the file holds the bytes this store wrote (valid until
    // the store next writes that file), else the file parsed into `parsed`.
    // A caller may take from it what the next write of the file replaces.
    [[nodiscard]] SessionRead storedSessionAt(const std::string& path, const std::string& sessionId,
                                              StoredSession& parsed) const;
    // As storedSessionAt gave it, moved out: the cache no longer vouches for the file.
    [[nodiscard]] StoredSession takeStoredSession(const std::string& path, StoredSession& session) const;
    // Temporary file, fsync, rename. `noun` names the file in the errors;
    // `write` writes the content to the temporary and returns 0 or errno.
    void writeFileAtomic(const std::string& path, std::string_view noun,
                         const std::function<int(int)>& write) const;
    // Writes the session (its undecoded locators copied from `file`) through
    // writeFileAtomic and keeps it as the file's cached session. The caller
    // holds the flock and has checked the directory.
    void writeStoredSession(StoredSession session, int file, const std::string& path) const;
    // save under the store's mutex.
    void saveUnlocked(const std::vector<ElementLocator>& locators, std::string_view sessionId,
                      std::optional<int32_t> appPid, std::optional<std::string> bundleId,
                      std::optional<std::string> userSnapshotId);
    // The live session (expired: removed, sessionExpired), as storedSessionAt.
    [[nodiscard]] SessionRead liveSessionAt(std::string_view sessionId, StoredSession& parsed) const;
    [[nodiscard]] SessionRecord recordOf(const SessionRead& read) const;
    [[nodiscard]] ElementLocator locatorOf(int file, const std::string& refId, const StoredLocator& stored) const;
    [[nodiscard]] std::vector<std::string> listActiveSessionsUnlocked() const;
    [[nodiscard]] ElementLocator checkLocator(const ElementLocator& locator, std::string_view refId) const;

    ReferenceStoreConfiguration configuration_;
    const Clock& clock_;
    uid_t expectedUid_;
    mutable std::mutex mutex_;
    // What this store last wrote to each session file (by path), guarded by
    // mutex_: the session, and the size and hash of its bytes, not the bytes.
    // A read that finds a file of that size and hash takes the session
    // without parsing, and a write copies the members of unchanged locators
    // from the file instead of encoding them again. Bytes written by anyone
    // else differ and are parsed as before.
    struct SessionFileCache {
        StoredSession session;
        uint64_t size = 0;
        uint64_t hash = 0;
    };
    mutable std::map<std::string, SessionFileCache, std::less<>> sessionFiles_;
    CachedFileHook cachedFileHook_;
};

}  // namespace kestrane
