#include "remote/approval/NonceReplayCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "core/KestraneIdentity.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "governance/ApprovalStore.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/StoredRecord.h"

namespace kestrane {

namespace {

constexpr size_t kCompactThreshold = 512;

[[noreturn]] void fail(std::string_view reason) {
    throw RemoteError::signatureVerifyFailed(std::string(reason));
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

NonceReplayCache::NonceReplayCache(int64_t maxEntries, double ttlSeconds,
                                   std::optional<std::string> persistenceFile, uid_t expectedUid)
    : maxEntries_(maxEntries < 1 ? 1 : static_cast<size_t>(maxEntries)),
      ttlSeconds_(ttlSeconds >= 0 ? ttlSeconds : 0),  // NaN fails the test
      persistenceFile_(std::move(persistenceFile)),
      expectedUid_(expectedUid) {}

bool NonceReplayCache::isValidNonceHex(std::string_view text) {
    if (text.size() < 32 || text.size() > 128) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string NonceReplayCache::defaultStorageFileURL(uid_t uid, const Environment& environment) {
    return joinPath(joinPath(KestraneIdentity::storageDirectoryURL(uid, environment), "remote"),
                    "used-nonces.json");
}

void NonceReplayCache::checkAndRecord(std::string_view nonceHex, double now) {
    if (!isValidNonceHex(nonceHex)) fail("Nonce must be at least 32 hexadecimal characters (128 bits).");
    if (!std::isfinite(now)) fail("Invalid timestamp on signed approval nonce check.");
    const std::string nonce = lowerAscii(nonceHex);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!persistenceFile_) {
        validateAndInsertLocked(nonce, now);
        return;
    }
    withPersistentLock([&] {
        loadPersistedLocked(now);
        validateAndInsertLocked(nonce, now);
        savePersistedLocked();
    });
}

void NonceReplayCache::forget(std::string_view nonceHex) {
    if (!isValidNonceHex(nonceHex)) return;
    const std::string nonce = lowerAscii(nonceHex);
    std::lock_guard<std::mutex> guard(mutex_);
    // Its queue item goes stale and is skipped like any other.
    if (!persistenceFile_) {
        entriesByNonce_.erase(nonce);
        return;
    }
    withPersistentLock([&] {
        // Only entries still live at the latest time seen are merged back.
        loadPersistedLocked(maxObservedNow_);
        if (entriesByNonce_.erase(nonce) > 0) savePersistedLocked();
    });
}

size_t NonceReplayCache::activeCount(double now) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (std::isfinite(now)) {
        if (persistenceFile_) {
            try {
                withPersistentLock([&] { loadPersistedLocked(now); });
            } catch (...) {
                // A cache that cannot be loaded counts what memory holds.
            }
        }
        purgeExpiredLocked(now);
    }
    return entriesByNonce_.size();
}

size_t NonceReplayCache::queueLength() {
    std::lock_guard<std::mutex> guard(mutex_);
    return insertionQueue_.size();
}

bool NonceReplayCache::isLiveLocked(const QueueItem& item) const {
    const auto it = entriesByNonce_.find(item.nonce);
    return it != entriesByNonce_.end() && it->second.sequence == item.sequence;
}

void NonceReplayCache::validateAndInsertLocked(const std::string& nonce, double now) {
    if (now < maxObservedNow_) {
        sawNonMonotonicClock_ = true;
    } else {
        maxObservedNow_ = now;
    }
    purgeExpiredLocked(now);
    if (entriesByNonce_.count(nonce) > 0) fail("Replay detected: approval nonce has already been used.");
    while (entriesByNonce_.size() >= maxEntries_) evictOldestLocked();
    ++nextSequence_;
    entriesByNonce_[nonce] = Entry{now + ttlSeconds_, nextSequence_};
    insertionQueue_.push_back(QueueItem{nonce, nextSequence_});
    compactQueueIfNeededLocked();
}

void NonceReplayCache::purgeExpiredLocked(double now) {
    if (sawNonMonotonicClock_) {
        std::erase_if(entriesByNonce_, [now](const auto& entry) { return !(entry.second.expiresAt > now); });
        if (entriesByNonce_.empty()) {
            insertionQueue_.clear();
            headIndex_ = 0;
            sawNonMonotonicClock_ = false;
            maxObservedNow_ = now;
            return;
        }
    }
    while (headIndex_ < insertionQueue_.size()) {
        const QueueItem& item = insertionQueue_[headIndex_];
        const auto it = entriesByNonce_.find(item.nonce);
        if (it == entriesByNonce_.end() || it->second.sequence != item.sequence) {
            ++headIndex_;  // stale
            continue;
        }
        if (it->second.expiresAt > now) break;
        entriesByNonce_.erase(it);
        ++headIndex_;
    }
    compactQueueIfNeededLocked();
}

void NonceReplayCache::evictOldestLocked() {
    while (headIndex_ < insertionQueue_.size()) {
        const QueueItem& item = insertionQueue_[headIndex_];
        ++headIndex_;
        const auto it = entriesByNonce_.find(item.nonce);
        if (it != entriesByNonce_.end() && it->second.sequence == item.sequence) {
            entriesByNonce_.erase(it);
            return;
        }
    }
    if (entriesByNonce_.empty()) return;
    auto oldest = entriesByNonce_.begin();
    for (auto it = entriesByNonce_.begin(); it != entriesByNonce_.end(); ++it) {
        if (it->second.sequence < oldest->second.sequence) oldest = it;
    }
    entriesByNonce_.erase(oldest);
}

void NonceReplayCache::compactQueueIfNeededLocked() {
    if (headIndex_ >= kCompactThreshold && headIndex_ * 2 >= insertionQueue_.size()) {
        insertionQueue_.erase(insertionQueue_.begin(),
                              insertionQueue_.begin() + static_cast<ptrdiff_t>(headIndex_));
        headIndex_ = 0;
    }
}

template <class F>
void NonceReplayCache::withPersistentLock(F&& body) {
    const std::string directory = parentPath(*persistenceFile_);
    ApprovalStore::ensureDirectorySecurity(directory, expectedUid_);
    const OpenResult lock = openFile(joinPath(directory, std::string(KestraneIdentity::usedNoncesLockFileName)),
                                     O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock.fd) {
        // A lock file another user's run left, or a full or read-only disk,
        // is a storage failure, not a refused signature.
        const std::string lockPath = joinPath(directory, std::string(KestraneIdentity::usedNoncesLockFileName));
        if (std::optional<std::string> reason =
                unopenableLockFileFailure("nonce replay lock file", lockPath, lock.error)) {
            throw ServiceError::storageIOError(std::move(*reason));
        }
        if (isStorageWriteError(lock.error)) {
            throw ServiceError::storageIOError(
                storageWriteFailure("nonce replay lock file", lockPath, directory, lock.error));
        }
        fail("Unable to open nonce replay lock file.");
    }
    (void)::fchmod(lock.fd.get(), 0600);
    if (lockExclusive(lock.fd.get()) != 0) fail("Unable to lock nonce replay cache.");
    struct Unlock {
        int fd;
        ~Unlock() { unlock(fd); }
    } unlockAtEnd{lock.fd.get()};
    body();
}

void NonceReplayCache::loadPersistedLocked(double now) {
    // Opened without following links and checked again on the descriptor;
    // anything unusable merges nothing.
    const uid_t uid = expectedUid_;
    if (!swept_ && std::isfinite(now)) {
        swept_ = true;
        // A save lasts moments; a nonce's lifetime is the longest any
        // temporary can matter.
        (void)sweepStaleTemporaries(*persistenceFile_, std::max(ttlSeconds_, 60.0), now, uid);
    }
    const CheckedRead read = readCheckedFile(
        *persistenceFile_, [uid](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == uid; },
        maxPersistedFileBytes);
    if (!read.ok()) return;
    Json json;
    try {
        json = parseJson(read.content);
    } catch (...) {
        return;
    }
    if (!json.is_object()) return;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!isValidNonceHex(it.key())) continue;
        const std::optional<double> expiresAt = jsonDouble(it.value());
        if (!expiresAt || !(*expiresAt > now)) continue;
        const std::string nonce = lowerAscii(it.key());
        const auto existing = entriesByNonce_.find(nonce);
        if (existing != entriesByNonce_.end() && existing->second.expiresAt >= *expiresAt) continue;
        ++nextSequence_;
        entriesByNonce_[nonce] = Entry{*expiresAt, nextSequence_};
        insertionQueue_.push_back(QueueItem{nonce, nextSequence_});
    }
}

size_t NonceReplayCache::sweepStaleTemporaries(const std::string& file, double maxAgeSeconds, double now, uid_t uid) {
    const std::string name = lastComponent(file);
    return kestrane::sweepStaleTemporaries(
        parentPath(file), [&name](std::string_view entry) { return isTemporaryOf(entry, name); }, maxAgeSeconds, now,
        uid);
}

void NonceReplayCache::savePersistedLocked() const {
    Json table = Json::object();
    for (const auto& [nonce, entry] : entriesByNonce_) table[nonce] = entry.expiresAt;
    const std::string data = writeJson(table, JsonStyle::compact);

    const TemporaryWrite written = replaceThroughTemporary(parentPath(*persistenceFile_), *persistenceFile_, data,
                                                           {.name = kTrailingTemporaryName});
    if (written.ok()) return;
    if (written.failure == TemporaryWriteFailure::write || isStorageWriteError(written.error)) {
        throw ServiceError::storageIOError(storageWriteFailure("nonce replay cache", *persistenceFile_,
                                                               parentPath(*persistenceFile_), written.error));
    }
    if (written.failure == TemporaryWriteFailure::create) fail("Failed to persist nonce replay cache.");
    fail("Failed to commit nonce replay cache.");
}

}  // namespace kestrane
