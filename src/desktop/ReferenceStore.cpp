#include "desktop/ReferenceStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "core/JsonDecoding.h"
#include "core/KestraneIdentity.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {
namespace {

constexpr std::string_view kSessionPrefix = "session-";
constexpr std::string_view kLockFilePrefix = "session-lock-";
constexpr std::string_view kSessionSuffix = ".json";
constexpr std::string_view kCounterSuffix = ".counter";
constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr size_t kUuidLength = 36;

std::string errnoText(int error) {
    return std::to_string(error);
}

// One or more ASCII digits and nothing else, within int64.
std::optional<int64_t> parseDecimalInt64(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return parseInt64(text);
}

double modificationTime(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration and records

ReferenceStoreConfiguration::ReferenceStoreConfiguration(std::string baseDirectory,
                                                         int64_t maxLocatorsPerSession, double defaultTTL)
    : baseDirectory(std::move(baseDirectory)),
      maxLocatorsPerSession(std::clamp<int64_t>(maxLocatorsPerSession, 1, maxCapacity)),
      defaultTTL(std::isnan(defaultTTL) || defaultTTL < 0 ? 0 : defaultTTL) {}

std::string ReferenceStoreConfiguration::defaultStorageDirectory(const Environment& env) {
    return KestraneIdentity::storageDirectoryURL(::getuid(), env);
}

ReferenceStoreConfiguration ReferenceStoreConfiguration::defaults(const Environment& env) {
    return ReferenceStoreConfiguration(defaultStorageDirectory(env), defaultCapacity, 900);
}

bool SessionRecord::referenceBelongsToSnapshot(std::string_view refId, std::string_view snapshotId) {
    if (!refId.empty() && refId.front() == '@') refId.remove_prefix(1);
    return !snapshotId.empty() && refId.size() > snapshotId.size() && refId.substr(0, snapshotId.size()) == snapshotId &&
           refId[snapshotId.size()] == ':';
}

Json toJson(const SessionRecord& record) {
    Json locators = Json::object();
    for (const auto& [refId, locator] : record.locators) locators[refId] = toJson(locator);
    Json json = Json::object();
    if (record.appPid) json["appPid"] = *record.appPid;
    if (record.bundleId) json["bundleId"] = *record.bundleId;
    json["createdAt"] = record.createdAt;
    json["expiresAt"] = record.expiresAt;
    json["locators"] = std::move(locators);
    json["sessionId"] = record.sessionId;
    json["updatedAt"] = record.updatedAt;
    if (record.userSnapshotId) json["userSnapshotId"] = *record.userSnapshotId;
    return json;
}

SessionRecord sessionRecordFromJson(const Json& json, const Clock& clock) {
    using namespace jsonread;
    requireObject(json, "SessionRecord");
    SessionRecord record;
    record.sessionId = readString(json, "sessionId");
    record.createdAt = readDouble(json, "createdAt");
    record.updatedAt = readDouble(json, "updatedAt");
    record.expiresAt = readDouble(json, "expiresAt");
    record.appPid = readOptionalInt32(json, "appPid");
    record.bundleId = readOptionalString(json, "bundleId");
    record.userSnapshotId = readOptionalString(json, "userSnapshotId");
    const Json& locators = requiredMember(json, "locators");
    if (!locators.is_object()) {
        throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, "locators",
                              "Expected an object for key 'locators'.");
    }
    for (const auto& [refId, value] : locators.items()) {
        try {
            record.locators.emplace(refId, elementLocatorFromJson(value, clock));
        } catch (const std::invalid_argument& error) {
            throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, "locators",
                                  "Locator '" + refId + "': " + error.what());
        }
    }
    return record;
}

namespace {

// Equal and encoded alike: operator== compares doubles numerically, so 0.0
// and -0.0 are equal but written differently.
bool encodesAlike(const ElementLocator& a, const ElementLocator& b) {
    const auto sameBits = [](double x, double y) { return std::memcmp(&x, &y, sizeof(double)) == 0; };
    return a == b && sameBits(a.processStartTime, b.processStartTime) && sameBits(a.createdAt, b.createdAt) &&
           sameBits(a.expiresAt, b.expiresAt);
}

// One member of "locators": the key, ":", the locator.
std::string encodeEntry(const std::string& refId, const ElementLocator& locator) {
    std::string text = writeJsonString(refId);
    text += ':';
    text += writeJson(toJson(locator));
    return text;
}

}  // namespace

std::string SessionRecordEncoder::encode(const SessionRecord& record) {
    // The keys of toJson(SessionRecord) in byte order; every scalar goes
    // through writeJson so numbers and strings read exactly as it writes them.
    std::string out;
    out.reserve(lastSize_ + lastSize_ / 8 + 1024);
    out += '{';
    if (record.appPid) out += "\"appPid\":" + writeJson(Json(*record.appPid)) + ",";
    if (record.bundleId) out += "\"bundleId\":" + writeJsonString(*record.bundleId) + ",";
    out += "\"createdAt\":" + writeJson(Json(record.createdAt));
    out += ",\"expiresAt\":" + writeJson(Json(record.expiresAt));
    out += ",\"locators\":{";
    // Both maps are in reference id order: one pass drops the encodings of
    // locators that are gone, keeps those of unchanged ones and encodes the
    // rest. Every entry stays a locator and its own encoding, also when a
    // write throws half-way.
    auto cached = locators_.begin();
    bool first = true;
    for (const auto& [refId, locator] : record.locators) {
        while (cached != locators_.end() && cached->first < refId) cached = locators_.erase(cached);
        if (cached == locators_.end() || cached->first != refId) {
            cached = locators_.emplace_hint(cached, refId, Encoded{locator, encodeEntry(refId, locator)});
        } else if (!encodesAlike(cached->second.locator, locator)) {
            cached->second = Encoded{locator, encodeEntry(refId, locator)};
        }
        if (!first) out += ',';
        first = false;
        out += cached->second.text;
        ++cached;
    }
    locators_.erase(cached, locators_.end());
    out += "},\"sessionId\":" + writeJsonString(record.sessionId);
    out += ",\"updatedAt\":" + writeJson(Json(record.updatedAt));
    if (record.userSnapshotId) out += ",\"userSnapshotId\":" + writeJsonString(*record.userSnapshotId);
    out += '}';
    lastSize_ = out.size();
    return out;
}

// ---------------------------------------------------------------------------
// Names

ReferenceStore::ReferenceStore(ReferenceStoreConfiguration configuration, const Clock& clock,
                               uid_t expectedUid)
    : configuration_(std::move(configuration)), clock_(clock), expectedUid_(expectedUid) {}

std::optional<std::string> ReferenceStore::sessionIdRuleViolation(std::string_view sessionId, size_t maxLength) {
    if (sessionId.empty()) return "Session ID cannot be empty.";
    if (Text::graphemeCount(sessionId) > maxLength) {
        return "Session ID exceeds maximum length of " + std::to_string(maxLength) + " characters.";
    }
    for (const char32_t scalar : Text::toScalars(sessionId)) {
        if (!Text::isLetterMarkOrNumber(scalar) && scalar != U'-' && scalar != U'_') {
            return "Session ID contains illegal characters (only alphanumeric, '-' and '_' allowed).";
        }
    }
    // "session-lock-<x>.json" is the lock file of session <x>.
    if (Text::startsWith(sessionId, "lock-")) return "Session ID may not begin with 'lock-' (reserved).";
    return std::nullopt;
}

void ReferenceStore::validateSessionId(std::string_view sessionId) {
    if (std::optional<std::string> reason = sessionIdRuleViolation(sessionId)) {
        throw ReferenceStoreError::invalidSessionId(std::string(sessionId), std::move(*reason));
    }
}

std::optional<std::string> ReferenceStore::extractSessionId(std::string_view refId) {
    if (!refId.empty() && refId.front() == '@') refId.remove_prefix(1);
    const size_t colon = refId.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string hint(refId.substr(0, colon));
    if (sessionIdRuleViolation(hint)) return std::nullopt;
    return hint;
}

std::string ReferenceStore::sessionFileURL(std::string_view sessionId) const {
    return joinPath(configuration_.baseDirectory,
                    std::string(kSessionPrefix) + std::string(sessionId) + std::string(kSessionSuffix));
}

std::optional<std::string> ReferenceStore::sessionIdFromFileName(std::string_view name) {
    if (!Text::startsWith(name, kSessionPrefix) || Text::startsWith(name, kLockFilePrefix))
        return std::nullopt;
    if (!Text::endsWith(name, kSessionSuffix) ||
        name.size() < kSessionPrefix.size() + kSessionSuffix.size()) {
        return std::nullopt;
    }
    return std::string(
        name.substr(kSessionPrefix.size(), name.size() - kSessionPrefix.size() - kSessionSuffix.size()));
}

std::string ReferenceStore::snapshotCounterURL(std::string_view sessionId) const {
    return joinPath(configuration_.baseDirectory,
                    std::string(kSessionPrefix) + std::string(sessionId) + std::string(kCounterSuffix));
}

bool ReferenceStore::isSessionTemporaryFileName(std::string_view name) {
    if (!Text::startsWith(name, kSessionPrefix) || Text::startsWith(name, kLockFilePrefix)) return false;
    const size_t infix = name.rfind(kTemporaryInfix);
    if (infix == std::string_view::npos || name.size() - infix - kTemporaryInfix.size() != kUuidLength) {
        return false;
    }
    const std::string_view target = name.substr(0, infix);
    for (const std::string_view suffix : {kSessionSuffix, kCounterSuffix}) {
        if (Text::endsWith(target, suffix) && target.size() >= kSessionPrefix.size() + suffix.size()) {
            return true;
        }
    }
    return false;
}

std::optional<int64_t> ReferenceStore::snapshotNumberOfReference(std::string_view refId) {
    if (!refId.empty() && refId.front() == '@') refId.remove_prefix(1);
    if (refId.empty() || refId.front() != 's') return std::nullopt;
    refId.remove_prefix(1);
    const size_t colon = refId.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return parseDecimalInt64(refId.substr(0, colon));
}

// ---------------------------------------------------------------------------
// Files

std::optional<ReferenceStoreError> ReferenceStore::directoryCheckError(const std::string& path,
                                                                        const DirectoryCheck& check,
                                                                        uid_t expectedUid) {
    switch (check.failure) {
        case DirectoryCheckFailure::none:
            return std::nullopt;
        case DirectoryCheckFailure::createFailed:
            return ReferenceStoreError::storageIOError("Failed to create storage directory '" + path +
                                                       "': errno " + errnoText(check.error));
        case DirectoryCheckFailure::statFailed:
            if (check.created) {
                return ReferenceStoreError::storageIOError("Failed to stat newly created directory: " + path);
            }
            [[fallthrough]];
        case DirectoryCheckFailure::modeChangeFailed:
            // The check found the directory (its mode is known) but could not set 0700.
            if (check.mode != 0) return ReferenceStoreError::insecureDirectoryPermissions(check.mode & 0777);
            return ReferenceStoreError::storageIOError("Failed to stat storage directory: " + path + " (errno " +
                                                       errnoText(check.error) + ")");
        case DirectoryCheckFailure::symbolicLink:
            return ReferenceStoreError::insecureDirectoryType("Storage directory path is a symbolic link: " + path);
        case DirectoryCheckFailure::notDirectory:
            return ReferenceStoreError::insecureDirectoryType("Storage path is not a directory: " + path);
        case DirectoryCheckFailure::foreignOwner:
            return ReferenceStoreError::insecureDirectoryOwner(expectedUid, check.actualUid);
        case DirectoryCheckFailure::unsafeParent:
            return ReferenceStoreError::insecureDirectoryType("Storage directory lies where other users can swap it: " +
                                                              describeUnsafeParent(check) + ". " +
                                                              unsafeParentNextStep(check));
    }
    return std::nullopt;
}

void ReferenceStore::ensureStorageDirectoryExists() const {
    const std::string& path = configuration_.baseDirectory;
    if (auto error = directoryCheckError(path, secureRuntimeDirectory(path, expectedUid_), expectedUid_)) {
        throw std::move(*error);
    }
}

RuntimeFiles::HeldLock ReferenceStore::lockSessions() const {
    const std::string path = joinPath(configuration_.baseDirectory, lockFileName);
    FileLockAttempt attempt = lockFileExclusive(path, expectedUid_);
    switch (attempt.failure) {
        case FileLockFailure::none:
            break;
        case FileLockFailure::open:
            throw ReferenceStoreError::storageIOError("Failed to open lock file '" + path + "': errno " +
                                                      errnoText(attempt.error));
        case FileLockFailure::symbolicLink:
            throw ReferenceStoreError::insecureFileType("Lock file is a symbolic link: " + path);
        case FileLockFailure::notRegular:
            throw ReferenceStoreError::insecureFileType("Lock path is not a regular file: " + path);
        case FileLockFailure::foreignOwner:
            throw ReferenceStoreError::insecureFileOwner(expectedUid_, attempt.actualUid);
        case FileLockFailure::flock:
            throw ReferenceStoreError::storageIOError("Failed to lock '" + path + "': errno " +
                                                      errnoText(attempt.error));
    }
    return std::move(attempt.lock);
}

UniqueFd ReferenceStore::openOwnFile(const std::string& path, std::string_view label, off_t* size) const {
    const std::string name(label);
    const auto checkStatus = [&](const struct stat& st) {
        if (S_ISLNK(st.st_mode))
            throw ReferenceStoreError::insecureFileType(name + " file is a symbolic link: " + path);
        if (!S_ISREG(st.st_mode)) {
            throw ReferenceStoreError::insecureFileType(name + " path is not a regular file: " + path);
        }
        if (st.st_uid != expectedUid_) throw ReferenceStoreError::insecureFileOwner(expectedUid_, st.st_uid);
    };

    const std::optional<struct stat> linkStatus = lstatPath(path);
    if (!linkStatus) return {};
    checkStatus(*linkStatus);

    // Re-check on the opened descriptor: the path may have been swapped since.
    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) {
        if (opened.error == ENOENT) return {};
        if (opened.error == ELOOP)
            throw ReferenceStoreError::insecureFileType(name + " file is a symbolic link: " + path);
        throw ReferenceStoreError::storageIOError(std::strerror(opened.error));
    }
    const std::optional<struct stat> fileStatus = fstatFd(opened.fd.get());
    if (!fileStatus) throw ReferenceStoreError::storageIOError(std::strerror(errno));
    checkStatus(*fileStatus);
    if ((fileStatus->st_mode & 077) != 0 && ::fchmod(opened.fd.get(), 0600) != 0) {
        throw ReferenceStoreError::insecureFilePermissions(fileStatus->st_mode & 0777);
    }
    if (size != nullptr) *size = fileStatus->st_size;
    return std::move(opened.fd);
}

std::optional<std::string> ReferenceStore::readOwnFile(const std::string& path, std::string_view label) const {
    const UniqueFd fd = openOwnFile(path, label, nullptr);
    if (!fd) return std::nullopt;
    std::string content;
    if (const int error = readAll(fd.get(), content); error != 0) {
        throw ReferenceStoreError::storageIOError(std::strerror(error));
    }
    return content;
}

namespace {

// Whether the file open as `fd` (positioned at its start) holds exactly
// `bytes`; read through a fixed buffer, so nothing of the file's size is
// allocated (a file of a few hundred KiB takes a handful of reads). Read, not
// mapped: another process may shorten the file meanwhile. 0 or errno in `error`.
bool holdsExactly(int fd, std::string_view bytes, int& error) {
    char buffer[64 * 1024];
    size_t matched = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (n == 0) return matched == bytes.size();
        const auto got = static_cast<size_t>(n);
        if (got > bytes.size() - matched || std::memcmp(buffer, bytes.data() + matched, got) != 0) return false;
        matched += got;
    }
}

}  // namespace

SessionRecord& ReferenceStore::sessionRecordAt(const std::string& path, const std::string& sessionId,
                                               SessionRecord& parsed) const {
    off_t size = 0;
    const UniqueFd fd = openOwnFile(path, "Session", &size);
    if (!fd) throw ReferenceStoreError::sessionNotFound(sessionId);
    const auto cached = sessionFiles_.find(path);
    if (cached != sessionFiles_.end() && cached->second.bytes &&
        static_cast<size_t>(size) == cached->second.bytes->size()) {
        int error = 0;
        // The bytes this store wrote: the record it wrote.
        if (holdsExactly(fd.get(), *cached->second.bytes, error)) return cached->second.record;
        if (error != 0) throw ReferenceStoreError::storageIOError(std::strerror(error));
    }
    std::string content;
    if (const int error = preadAll(fd.get(), content); error != 0) {
        throw ReferenceStoreError::storageIOError(std::strerror(error));
    }
    try {
        parsed = sessionRecordFromJson(parseJson(content), clock_);
        return parsed;
    } catch (const std::exception& error) {
        (void)removeEntry(path);
        throw ReferenceStoreError::serializationError("Corrupted session record at " + path + ": " +
                                                      error.what());
    }
}

SessionRecord ReferenceStore::readSessionRecord(const std::string& path, const std::string& sessionId) const {
    SessionRecord parsed;
    const SessionRecord& record = sessionRecordAt(path, sessionId, parsed);
    if (&record == &parsed) return parsed;
    return record;
}

const SessionRecord& ReferenceStore::writeSessionRecordAtomic(SessionRecord record,
                                                              const std::string& path) const {
    SessionFileCache& cache = sessionFiles_[path];
    cache.bytes.reset();
    std::string data;
    try {
        data = cache.encoder.encode(record);
    } catch (const std::exception& error) {
        throw ReferenceStoreError::serializationError(error.what());
    }
    writeFileAtomic(data, path, "session file");
    cache.record = std::move(record);
    cache.bytes = std::move(data);
    return cache.record;
}

void ReferenceStore::writeFileAtomic(const std::string& data, const std::string& path,
                                     std::string_view noun) const {
    // The temporary is made by this process, so another owner means the store
    // runs under another uid than it checks for: refused before anything is written.
    const auto fill = [&](int fd, const std::string&) {
        if (const std::optional<struct stat> created = fstatFd(fd); created && created->st_uid != expectedUid_) {
            throw ReferenceStoreError::insecureFileOwner(expectedUid_, created->st_uid);
        }
        return writeAll(fd, data);
    };
    const TemporaryWrite written =
        replaceThroughTemporary(parentPath(path), path, fill, {.name = kTrailingTemporaryName});
    switch (written.failure) {
        case TemporaryWriteFailure::none:
            return;
        case TemporaryWriteFailure::create:
            throw ReferenceStoreError::storageIOError("Failed to create temp " + std::string(noun) + " '" +
                                                      written.temporary + "': errno " + errnoText(written.error));
        case TemporaryWriteFailure::write:
            throw ReferenceStoreError::storageIOError("Failed to write complete data to '" + written.temporary +
                                                      "': errno " + errnoText(written.error));
        case TemporaryWriteFailure::rename:
            throw ReferenceStoreError::storageIOError("Failed to atomically replace " + std::string(noun) +
                                                      ": errno " + errnoText(written.error));
    }
}

const SessionRecord& ReferenceStore::liveSessionAt(std::string_view sessionId, SessionRecord& parsed) const {
    validateSessionId(sessionId);
    ensureStorageDirectoryExists();
    const std::string id(sessionId);
    const std::string path = sessionFileURL(sessionId);
    const SessionRecord& record = sessionRecordAt(path, id, parsed);
    if (record.expiresAt < clock_.now()) {
        const double expiredAt = record.expiresAt;
        (void)removeEntry(path);
        throw ReferenceStoreError::sessionExpired(id, expiredAt);
    }
    return record;
}

SessionRecord ReferenceStore::loadSessionUnlocked(std::string_view sessionId) const {
    SessionRecord parsed;
    const SessionRecord& record = liveSessionAt(sessionId, parsed);
    if (&record == &parsed) return parsed;
    return record;
}

std::vector<std::string> ReferenceStore::listActiveSessionsUnlocked() const {
    ensureStorageDirectoryExists();
    const std::vector<std::string> names =
        listDirectory(configuration_.baseDirectory).value_or(std::vector<std::string>{});
    const double now = clock_.now();
    std::vector<std::string> ids;
    for (const std::string& name : names) {
        const std::optional<std::string> id = sessionIdFromFileName(name);
        if (!id) continue;
        try {
            const SessionRecord record = readSessionRecord(joinPath(configuration_.baseDirectory, name), *id);
            if (!(record.expiresAt < now)) ids.push_back(*id);
        } catch (const ReferenceStoreError&) {
            continue;
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

ElementLocator ReferenceStore::checkLocator(const ElementLocator& locator, std::string_view refId) const {
    if (locator.expiresAt < clock_.now()) {
        throw ReferenceStoreError::locatorExpired(std::string(refId), locator.expiresAt);
    }
    return locator;
}

// ---------------------------------------------------------------------------
// Operations

SessionRecord ReferenceStore::save(const std::vector<ElementLocator>& locators, std::string_view sessionId,
                                   std::optional<int32_t> appPid, std::optional<std::string> bundleId,
                                   std::optional<std::string> userSnapshotId) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    return saveUnlocked(locators, sessionId, appPid, std::move(bundleId), std::move(userSnapshotId));
}

void ReferenceStore::saveLocators(const std::vector<ElementLocator>& locators, std::string_view sessionId,
                                  std::optional<int32_t> appPid, std::optional<std::string> bundleId,
                                  std::optional<std::string> userSnapshotId) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    (void)saveUnlocked(locators, sessionId, appPid, std::move(bundleId), std::move(userSnapshotId));
}

const SessionRecord& ReferenceStore::saveUnlocked(const std::vector<ElementLocator>& locators,
                                                  std::string_view sessionId, std::optional<int32_t> appPid,
                                                  std::optional<std::string> bundleId,
                                                  std::optional<std::string> userSnapshotId) {
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    const double now = clock_.now();
    const std::string id(sessionId);
    const std::string path = sessionFileURL(sessionId);

    // The existing record is read in place (the cached one, or parsed into
    // `parsed`) and its locators are moved out: either way it is replaced by
    // the write below. The cache stops vouching for the file first.
    SessionRecord parsed;
    SessionRecord* existing = nullptr;
    try {
        existing = &sessionRecordAt(path, id, parsed);
    } catch (const std::exception&) {
        existing = nullptr;
    }
    if (existing != nullptr && existing->isExpired(now)) existing = nullptr;
    if (const auto cached = sessionFiles_.find(path); cached != sessionFiles_.end())
        cached->second.bytes.reset();

    std::map<std::string, ElementLocator> merged;
    if (existing != nullptr) merged = std::move(existing->locators);
    for (const ElementLocator& locator : locators) merged.insert_or_assign(locator.refId, locator);
    std::erase_if(merged, [now](const auto& entry) { return entry.second.expiresAt < now; });

    if (!userSnapshotId && existing != nullptr) userSnapshotId = existing->userSnapshotId;
    const auto capacity = static_cast<size_t>(configuration_.maxLocatorsPerSession);
    if (merged.size() > capacity) {
        // Oldest first; equal ages in reference id order. The user's snapshot
        // is not a candidate: a reference the user was just handed stays.
        std::vector<std::map<std::string, ElementLocator>::iterator> byAge;
        byAge.reserve(merged.size());
        for (auto entry = merged.begin(); entry != merged.end(); ++entry) {
            if (userSnapshotId && SessionRecord::referenceBelongsToSnapshot(entry->first, *userSnapshotId)) continue;
            byAge.push_back(entry);
        }
        std::stable_sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) {
            return a->second.createdAt < b->second.createdAt;
        });
        byAge.resize(std::min(byAge.size(), merged.size() - capacity));
        for (const auto& entry : byAge) merged.erase(entry);
    }

    SessionRecord record;
    record.sessionId = id;
    record.createdAt = existing ? existing->createdAt : now;
    record.updatedAt = now;
    record.expiresAt = now + configuration_.defaultTTL;
    record.appPid = appPid ? appPid : (existing ? existing->appPid : std::nullopt);
    record.bundleId = bundleId ? std::move(bundleId) : (existing ? existing->bundleId : std::nullopt);
    record.locators = std::move(merged);
    record.userSnapshotId = std::move(userSnapshotId);
    return writeSessionRecordAtomic(std::move(record), path);
}

int64_t ReferenceStore::reserveSnapshotNumber(std::string_view sessionId) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    const std::string counterPath = snapshotCounterURL(sessionId);

    int64_t highest = 0;
    if (const std::optional<std::string> text = readOwnFile(counterPath, "Snapshot counter")) {
        std::string_view digits(*text);
        if (Text::endsWith(digits, "\n")) digits.remove_suffix(1);
        const std::optional<int64_t> stored = parseDecimalInt64(digits);
        if (!stored) {
            throw ReferenceStoreError::serializationError("Corrupted snapshot counter at " + counterPath +
                                                          ": not a decimal number");
        }
        highest = *stored;
    }
    // A session file written before the counter existed, or beside a counter
    // that was removed, still bounds the numbers from below.
    try {
        SessionRecord parsed;
        const SessionRecord& record = sessionRecordAt(sessionFileURL(sessionId), std::string(sessionId), parsed);
        for (const auto& [refId, locator] : record.locators) {
            if (const std::optional<int64_t> number = snapshotNumberOfReference(refId)) {
                highest = std::max(highest, *number);
            }
        }
    } catch (const ReferenceStoreError&) {
        // No readable session file: the counter alone decides.
    }
    if (highest == std::numeric_limits<int64_t>::max()) {
        throw ReferenceStoreError::serializationError("Snapshot counter at " + counterPath +
                                                      " has reached the largest snapshot number");
    }
    const int64_t next = highest + 1;
    writeFileAtomic(std::to_string(next) + "\n", counterPath, "snapshot counter file");
    return next;
}

std::optional<ElementLocator> ReferenceStore::getLocator(std::string_view refId,
                                                         std::optional<std::string_view> sessionId) {
    const std::lock_guard guard(mutex_);
    const std::string ref(refId);

    if (sessionId) {
        validateSessionId(*sessionId);
        ensureStorageDirectoryExists();
        const RuntimeFiles::HeldLock fileLock = lockSessions();
        // The one locator is copied, not the session.
        SessionRecord parsed;
        const SessionRecord& record = liveSessionAt(*sessionId, parsed);
        const auto found = record.locators.find(ref);
        if (found == record.locators.end()) return std::nullopt;
        return checkLocator(found->second, refId);
    }

    // Without a session every failure along the way only means "not found here".
    RuntimeFiles::HeldLock fileLock;
    try {
        ensureStorageDirectoryExists();
        fileLock = lockSessions();
    } catch (const ReferenceStoreError&) {
        return std::nullopt;
    }

    std::set<std::string> tried;
    const auto lookIn = [&](const std::string& candidate) -> std::optional<ElementLocator> {
        if (!tried.insert(candidate).second) return std::nullopt;
        try {
            SessionRecord parsed;
            const SessionRecord& record = liveSessionAt(candidate, parsed);
            const auto found = record.locators.find(ref);
            if (found != record.locators.end()) return found->second;
        } catch (const ReferenceStoreError&) {
        }
        return std::nullopt;
    };

    if (const std::optional<std::string> hint = extractSessionId(refId)) {
        if (auto locator = lookIn(*hint)) return checkLocator(*locator, refId);
    }
    if (auto locator = lookIn("default")) return checkLocator(*locator, refId);
    std::vector<std::string> live;
    try {
        live = listActiveSessionsUnlocked();
    } catch (const ReferenceStoreError&) {
        live.clear();
    }
    for (const std::string& candidate : live) {
        if (auto locator = lookIn(candidate)) return checkLocator(*locator, refId);
    }
    return std::nullopt;
}

void ReferenceStore::extendLocatorLifetime(std::string_view refId, std::string_view sessionId, double until) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    SessionRecord record = loadSessionUnlocked(sessionId);
    const auto found = record.locators.find(std::string(refId));
    if (found == record.locators.end()) {
        throw ReferenceStoreError::locatorNotFound(std::string(refId), std::string(sessionId));
    }
    // "The later of": a NaN `until` leaves the expiry as it was.
    const double locatorExpiry = until > found->second.expiresAt ? until : found->second.expiresAt;
    found->second = found->second.withExpiresAt(locatorExpiry);
    if (locatorExpiry > record.expiresAt) record.expiresAt = locatorExpiry;
    record.updatedAt = clock_.now();
    (void)writeSessionRecordAtomic(std::move(record), sessionFileURL(sessionId));
}

SessionRecord ReferenceStore::loadSession(std::string_view sessionId) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    return loadSessionUnlocked(sessionId);
}

void ReferenceStore::deleteSession(std::string_view sessionId) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    const std::string path = sessionFileURL(sessionId);
    sessionFiles_.erase(path);
    if (!lstatPath(path)) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwSystemError("unlink", path, errno);
}

std::vector<std::string> ReferenceStore::listActiveSessions() {
    const std::lock_guard guard(mutex_);
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    return listActiveSessionsUnlocked();
}

int64_t ReferenceStore::sweepExpiredSessions() {
    const std::lock_guard guard(mutex_);
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    const double now = clock_.now();
    const double lifetime = configuration_.defaultTTL;
    const std::vector<std::string> names =
        listDirectory(configuration_.baseDirectory).value_or(std::vector<std::string>{});

    const auto olderThanLifetime = [&](const std::string& path) {
        const std::optional<struct stat> st = lstatPath(path);
        return st && now - modificationTime(*st) > lifetime;
    };

    int64_t removed = 0;
    for (const std::string& name : names) {
        const std::string path = joinPath(configuration_.baseDirectory, name);
        if (isSessionTemporaryFileName(name)) {
            // Left behind by a writer that died between create and rename.
            if (olderThanLifetime(path)) (void)removeEntry(path);
            continue;
        }
        const std::optional<std::string> id = sessionIdFromFileName(name);
        if (!id) continue;

        std::optional<SessionRecord> record;
        try {
            record = readSessionRecord(path, *id);
        } catch (const ReferenceStoreError&) {
            // A file that did not decode was removed by the read and is not
            // counted; anything else unreadable goes once it is old enough.
            if (olderThanLifetime(path) && removeEntry(path)) ++removed;
            continue;
        }
        const bool anyLive =
            std::any_of(record->locators.begin(), record->locators.end(),
                        [now](const auto& entry) { return !(entry.second.expiresAt < now); });
        if ((record->isExpired(now) || !anyLive) && removeEntry(path)) ++removed;
    }
    return removed;
}

void ReferenceStore::clearAllSessions() {
    const std::lock_guard guard(mutex_);
    const std::string& base = configuration_.baseDirectory;
    sessionFiles_.clear();
    if (!lstatPath(base)) return;
    const std::optional<std::vector<std::string>> names = listDirectory(base);
    if (!names) return;
    for (const std::string& name : *names) {
        if (sessionIdFromFileName(name) || isSessionTemporaryFileName(name)) {
            (void)removeEntry(joinPath(base, name));
        }
    }
}

}  // namespace kestrane
