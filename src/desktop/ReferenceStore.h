#pragma once
// Element references that outlive their snapshot: per session, the locator
// behind every reference id, kept in one JSON file per session
// ("session-<id>.json") in the per-user runtime directory, so every process
// of the user can resolve a reference until it expires.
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

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ElementLocator.h"
#include "core/ReferenceStoreError.h"
#include "desktop/RuntimeFiles.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {

struct ReferenceStoreConfiguration {
    std::string baseDirectory;
    int64_t maxLocatorsPerSession = 500;
    double defaultTTL = 900;

    // Capacity clamped to 1...1000; a negative or NaN lifetime becomes 0.
    ReferenceStoreConfiguration(std::string baseDirectory, int64_t maxLocatorsPerSession = 500,
                                double defaultTTL = 900);

    // The runtime storage directory of the real user, 500 locators, 900 seconds.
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

    // Strictly after expiresAt.
    [[nodiscard]] bool isExpired(double now) const { return now > expiresAt; }

    friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Compact, keys sorted at every level; absent appPid/bundleId omitted.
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
    // The reason validateSessionId would give, or nullopt for a valid id.
    [[nodiscard]] static std::optional<std::string> sessionIdRuleViolation(std::string_view sessionId);
    // The session a reference id hints at ("@s1:e2" -> "s1"), when valid.
    [[nodiscard]] static std::optional<std::string> extractSessionId(std::string_view refId);

    // Merges the locators into the session (a later duplicate wins), drops
    // expired ones, evicts the oldest beyond capacity, and renews the session's
    // expiry to now + defaultTTL. An unreadable or expired existing record
    // counts as none.
    SessionRecord save(const std::vector<ElementLocator>& locators, std::string_view sessionId,
                       std::optional<int32_t> appPid = std::nullopt,
                       std::optional<std::string> bundleId = std::nullopt);

    // With a session: that session only (load errors pass). Without: the hinted
    // session, then "default", then every live session in id order, ignoring
    // load failures. The first session holding the reference decides; an
    // expired locator there is locatorExpired.
    [[nodiscard]] std::optional<ElementLocator> getLocator(
        std::string_view refId, std::optional<std::string_view> sessionId = std::nullopt);

    // Raises the locator's expiry (and the session's) to at least `until`.
    void extendLocatorLifetime(std::string_view refId, std::string_view sessionId, double until);

    [[nodiscard]] SessionRecord loadSession(std::string_view sessionId);
    void deleteSession(std::string_view sessionId);
    [[nodiscard]] std::vector<std::string> listActiveSessions();
    // Removes expired sessions, sessions without a live locator, unreadable
    // session files and leftover temporary files older than defaultTTL by
    // modification time. Returns how many session files are gone.
    int64_t sweepExpiredSessions();
    // Removes every session file and leftover temporary file; ignores failures.
    void clearAllSessions();

    [[nodiscard]] std::string sessionFileURL(std::string_view sessionId) const;

    // "session-<id>.json" and not a lock file ("session-lock-…"): the id, else nullopt.
    [[nodiscard]] static std::optional<std::string> sessionIdFromFileName(std::string_view name);
    [[nodiscard]] static bool isSessionTemporaryFileName(std::string_view name);
    static constexpr std::string_view lockFileName = ".reference-sessions.lock";

    // The error the storage directory check maps to (nullopt when it passed):
    // each failure of secureRuntimeDirectory with this store's own text.
    [[nodiscard]] static std::optional<ReferenceStoreError> directoryCheckError(const std::string& path,
                                                                              const DirectoryCheck& check,
                                                                              uid_t expectedUid);

  private:
    void ensureStorageDirectoryExists() const;
    [[nodiscard]] RuntimeFiles::HeldLock lockSessions() const;
    [[nodiscard]] SessionRecord readSessionRecord(const std::string& path,
                                                  const std::string& sessionId) const;
    void writeSessionRecordAtomic(const SessionRecord& record, const std::string& path) const;
    [[nodiscard]] SessionRecord loadSessionUnlocked(std::string_view sessionId) const;
    [[nodiscard]] std::vector<std::string> listActiveSessionsUnlocked() const;
    [[nodiscard]] ElementLocator checkLocator(const ElementLocator& locator, std::string_view refId) const;

    ReferenceStoreConfiguration configuration_;
    const Clock& clock_;
    uid_t expectedUid_;
    mutable std::mutex mutex_;
};

}  // namespace kestrane
