#pragma once
// Makes every operator-signed approval usable once: remembers each accepted
// nonce until its lifetime ends and refuses it again within that time.
//
// The table is bounded (the oldest entry is evicted for space), survives the
// clock stepping backwards, and can be shared between the processes of one
// user through a JSON file: one compact object, lower-case nonce to expiresAt
// (seconds since 1970), with the lock file ".used-nonces.lock" beside it.
//
// Threads: the mutex is held for the whole of checkAndRecord, file work
// included. With a file, an exclusive flock is taken inside the mutex and held
// across merge, insert and save, so two processes never both accept one nonce.
// Blocks while another process holds that lock.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/Environment.h"

namespace kestrane {

class NonceReplayCache {
  public:
    // The largest persisted file merged: an entry is a 64-hex-digit nonce and
    // its expiry (under 100 bytes); a larger file merges nothing, unread.
    static constexpr size_t maxPersistedFileBytes = 16 * 1024 * 1024;
    // maxEntries below 1 becomes 1; a negative or NaN ttl becomes 0. Touches
    // no file. `expectedUid` owns the file's directory and the merged file.
    NonceReplayCache(int64_t maxEntries, double ttlSeconds, std::optional<std::string> persistenceFile,
                     uid_t expectedUid);

    NonceReplayCache(const NonceReplayCache&) = delete;
    NonceReplayCache& operator=(const NonceReplayCache&) = delete;

    // Validates the nonce, refuses a replay, records it until now +
    // ttlSeconds. Throws RemoteError signatureVerifyFailed with the texts of
    // the checks ("Nonce must be at least 32 hexadecimal characters (128
    // bits).", "Invalid timestamp on signed approval nonce check.", "Replay
    // detected: approval nonce has already been used.") and of the file work
    // (lock, persist, commit); ApprovalError for an unsafe directory. A
    // refused nonce leaves the file byte for byte unchanged. When the save
    // fails after an insert, the nonce stays recorded in memory and the call
    // fails.
    void checkAndRecord(std::string_view nonceHex, double now);

    // Takes back a nonce recorded by checkAndRecord whose approval then did
    // not happen, so only a completed approval spends it: removed from memory
    // and, with a file, from the file under the same lock. An invalid or
    // unknown nonce changes nothing. Throws as checkAndRecord's file work.
    void forget(std::string_view nonceHex);

    // Removes the temporaries of saves of `file` older than `maxAgeSeconds`.
    static size_t sweepStaleTemporaries(const std::string& file, double maxAgeSeconds, double now, uid_t uid);

    // 32 to 128 ASCII hexadecimal digits.
    [[nodiscard]] static bool isValidNonceHex(std::string_view text);

    // "remote/used-nonces.json" in the per-user runtime directory of `uid`.
    [[nodiscard]] static std::string defaultStorageFileURL(uid_t uid, const Environment& environment);

    // Live entries after merging the file (when there is one; failures
    // ignored) and purging at `now`; a non-finite time skips both.
    [[nodiscard]] size_t activeCount(double now);

    // Items in the insertion queue, consumed ones included (tests of the
    // batch compaction).
    [[nodiscard]] size_t queueLength();

  private:
    struct Entry {
        double expiresAt;
        uint64_t sequence;
    };
    struct QueueItem {
        std::string nonce;
        uint64_t sequence;
    };

    void validateAndInsertLocked(const std::string& nonce, double now);
    void purgeExpiredLocked(double now);
    void evictOldestLocked();
    void compactQueueIfNeededLocked();
    [[nodiscard]] bool isLiveLocked(const QueueItem& item) const;
    void loadPersistedLocked(double now);
    void savePersistedLocked() const;
    template <class F>
    void withPersistentLock(F&& body);

    size_t maxEntries_;
    double ttlSeconds_;
    std::optional<std::string> persistenceFile_;
    uid_t expectedUid_;
    bool swept_ = false;  // the file's stale temporaries, once per cache
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entriesByNonce_;
    std::vector<QueueItem> insertionQueue_;
    size_t headIndex_ = 0;
    uint64_t nextSequence_ = 0;
    double maxObservedNow_ = -std::numeric_limits<double>::infinity();
    bool sawNonMonotonicClock_ = false;
};

}  // namespace kestrane
