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
#include "support/ContentHash.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/StoredRecord.h"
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

// A damaged snapshot counter blocks its session's snapshots until it goes;
// `cleanup` removes it, and the text says what starting over costs.
constexpr std::string_view kDamagedCounterNextStep =
    "Next: run kestrane cleanup, which removes a damaged counter, or move the file aside; the session's "
    "snapshot "
    "numbers then start again above the ones its session file still holds, so an element reference from "
    "before "
    "may come to name another element.";
// A session file this large is not one of ours; the sweep leaves it until it is old.
constexpr std::string_view kOversizedSessionNextStep =
    "Next: move the file aside; that session's element references are then gone, so take a new snapshot.";

// A session whose counter or session file holds the largest number: which
// of the two does (`counterPath`, `sessionPath`; "" for neither), and the
// step that clears it. Retrying and `cleanup` leave both as they are; only
// moving the file that holds the number aside frees the session.
std::string largestSnapshotNumberReached(std::string_view sessionId, const std::string& counterPath,
                                         const std::string& sessionPath) {
    std::string text = "Session '" + std::string(sessionId) + "' has reached the largest snapshot number (" +
                       std::to_string(std::numeric_limits<int64_t>::max()) + "), held by ";
    if (!counterPath.empty()) text += "its snapshot counter '" + counterPath + "'";
    if (!counterPath.empty() && !sessionPath.empty()) text += " and ";
    if (!sessionPath.empty()) text += "a reference in its session file '" + sessionPath + "'";
    text += ". Next: move ";
    if (!counterPath.empty()) text += "'" + counterPath + "'";
    if (!counterPath.empty() && !sessionPath.empty()) text += " and ";
    if (!sessionPath.empty()) text += "'" + sessionPath + "'";
    text += sessionPath.empty() ? " aside; the session's snapshot numbers then start again above the ones its "
                                  "session file still holds, so an element reference from before may come to "
                                  "name another element."
                                : " aside; the session's element references are then gone, so take a new "
                                  "snapshot.";
    return text;
}

// "<what> (<the system's text>, errno <n>). Next: …", the step fitting the
// errno for a file in `directory` (free disk space, make it writable).
std::string failedStorageCall(const std::string& what, int error, const std::string& directory) {
    return what + " (" + errnoDescription(error) + ", errno " + errnoText(error) + "). " +
           storageWriteNextStep(error, directory);
}

// One or more ASCII digits and nothing else, within int64.
std::optional<int64_t> parseDecimalInt64(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return parseInt64(text);
}

// A snapshot counter's number: its decimal digits, one final line feed allowed.
std::optional<int64_t> counterValue(std::string_view text) {
    if (Text::endsWith(text, "\n")) text.remove_suffix(1);
    return parseDecimalInt64(text);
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

// One member of "locators": the key, ":", the locator.
std::string encodeEntry(const std::string& refId, const ElementLocator& locator) {
    std::string text = writeJsonString(refId);
    text += ':';
    text += writeJson(toJson(locator));
    return text;
}

// The bytes of a session file before the members of "locators", and after
// them: the keys of toJson(SessionRecord) in byte order, every scalar through
// writeJson so numbers and strings read exactly as it writes them.
std::string fieldsBeforeLocators(const SessionRecord& fields) {
    std::string out = "{";
    if (fields.appPid) out += "\"appPid\":" + writeJson(Json(*fields.appPid)) + ",";
    if (fields.bundleId) out += "\"bundleId\":" + writeJsonString(*fields.bundleId) + ",";
    out += "\"createdAt\":" + writeJson(Json(fields.createdAt));
    out += ",\"expiresAt\":" + writeJson(Json(fields.expiresAt));
    out += ",\"locators\":{";
    return out;
}

std::string fieldsAfterLocators(const SessionRecord& fields) {
    std::string out = "},\"sessionId\":" + writeJsonString(fields.sessionId);
    out += ",\"updatedAt\":" + writeJson(Json(fields.updatedAt));
    if (fields.userSnapshotId) out += ",\"userSnapshotId\":" + writeJsonString(*fields.userSnapshotId);
    out += '}';
    return out;
}

// Reads byte ranges of a file, in increasing order, through one buffer.
class RangeReader {
  public:
    explicit RangeReader(int fd) : fd_(fd) {}

    // Appends the bytes [offset, offset + length) to `out`; 0, or the errno
    // of a failed read (EIO when the file ends before them).
    int append(uint64_t offset, size_t length, std::string& out) {
        while (length > 0) {
            if (offset < start_ || offset >= start_ + size_) {
                if (const int error = fill(offset); error != 0) return error;
            }
            const size_t n = std::min<uint64_t>(length, start_ + size_ - offset);
            out.append(buffer_ + (offset - start_), n);
            offset += n;
            length -= n;
        }
        return 0;
    }

  private:
    int fill(uint64_t offset) {
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer_, sizeof(buffer_), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return EIO;
            start_ = offset;
            size_ = static_cast<size_t>(n);
            return 0;
        }
    }

    int fd_;
    uint64_t start_ = 0;
    size_t size_ = 0;
    char buffer_[64 * 1024];
};

// The hash of a file's bytes from where `fd` stands, read through a fixed
// buffer, so nothing of the file's size is allocated. Read, not mapped:
// another process may shorten the file meanwhile. 0 or errno in `error`.
uint64_t hashOfFile(int fd, int& error) {
    ContentHash hash;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) return hash.value();
        hash.add(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

// Gathers writes to a descriptor into writes of up to 64 KiB.
class ChunkedWriter {
  public:
    explicit ChunkedWriter(int fd) : fd_(fd) { chunk_.reserve(kChunk); }

    // False once a write failed.
    bool put(std::string_view bytes) {
        if (chunk_.size() + bytes.size() > kChunk) flush();
        if (error_ != 0) return false;
        if (bytes.size() >= kChunk) {
            error_ = writeAll(fd_, bytes);
        } else {
            chunk_ += bytes;
        }
        return error_ == 0;
    }
    // 0, or the errno of the write that failed.
    int finish() {
        flush();
        return error_;
    }

  private:
    static constexpr size_t kChunk = 64 * 1024;

    void flush() {
        if (error_ == 0 && !chunk_.empty()) error_ = writeAll(fd_, chunk_);
        chunk_.clear();
    }

    int fd_;
    int error_ = 0;
    std::string chunk_;
};

// The member read at a locator's recorded place must be that locator's own:
// its quoted key and the colon. Another process may have rewritten the file
// between the check of its bytes and this read; then the bytes there belong
// to another element (or to none), and acting on them would act on the
// wrong one.
void requireMemberOf(const std::string& refId, std::string_view member) {
    const std::string key = writeJsonString(refId);
    if (member.size() <= key.size() || member.substr(0, key.size()) != key || member[key.size()] != ':') {
        throw ReferenceStoreError::serializationError(
            "Locator '" + refId +
            "' is not where its session file had it: the file changed while it was read. Next: retry; if it "
            "keeps failing, capture a fresh snapshot.");
    }
}

// The locator in one member of "locators": its value follows the quoted key
// and the colon.
ElementLocator decodeMember(const std::string& refId, std::string_view member, const Clock& clock) {
    requireMemberOf(refId, member);
    try {
        return elementLocatorFromJson(parseJson(member.substr(writeJsonString(refId).size() + 1)), clock);
    } catch (const std::exception& error) {
        throw ReferenceStoreError::serializationError("Locator '" + refId +
                                                      "': " + withoutJsonLibraryPrefix(error.what()));
    }
}

}  // namespace

ReferenceStore::StoredSession ReferenceStore::storedFrom(SessionRecord record) {
    StoredSession session;
    std::map<std::string, ElementLocator> locators = std::move(record.locators);
    session.fields = std::move(record);
    session.fields.locators.clear();
    for (auto& [refId, locator] : locators) {
        StoredLocator stored;
        stored.createdAt = locator.createdAt;
        stored.expiresAt = locator.expiresAt;
        stored.decoded = std::make_unique<const ElementLocator>(std::move(locator));
        session.locators.emplace_hint(session.locators.end(), refId, std::move(stored));
    }
    return session;
}

template <typename Put>
void ReferenceStore::writeSessionBytes(StoredSession& session, int file, Put&& put) {
    uint64_t position = 0;
    const auto emit = [&](std::string_view bytes) {
        position += bytes.size();
        return put(bytes);
    };
    if (!emit(fieldsBeforeLocators(session.fields))) return;
    RangeReader source(file);
    std::string member;
    bool first = true;
    for (auto& [refId, stored] : session.locators) {
        if (!first && !emit(",")) return;
        first = false;
        member.clear();
        if (stored.decoded) {
            member = encodeEntry(refId, *stored.decoded);
        } else if (const int error = source.append(stored.offset, stored.length, member); error != 0) {
            throw ReferenceStoreError::storageIOError(std::strerror(error));
        } else {
            // Copied as it lies: it must still be this locator's member.
            requireMemberOf(refId, member);
        }
        stored.offset = position;
        stored.length = static_cast<uint32_t>(member.size());
        if (!emit(member)) return;
    }
    (void)emit(fieldsAfterLocators(session.fields));
}

std::string ReferenceStore::encodeSessionFile(const SessionRecord& record) {
    StoredSession session = storedFrom(record);
    std::string out;
    writeSessionBytes(session, -1, [&out](std::string_view bytes) {
        out += bytes;
        return true;
    });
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

bool ReferenceStore::isSnapshotCounterFileName(std::string_view name) {
    return Text::startsWith(name, kSessionPrefix) && !Text::startsWith(name, kLockFilePrefix) &&
           Text::endsWith(name, kCounterSuffix) &&
           name.size() > kSessionPrefix.size() + kCounterSuffix.size() &&
           name.find(kTemporaryInfix) == std::string_view::npos;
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
            // A lock file another user's run left is the cause itself;
            // otherwise a read-only or full disk refuses it, and the step
            // says what to do about that.
            if (std::optional<std::string> reason =
                    unopenableLockFileFailure("reference session lock file", path, attempt.error)) {
                throw ReferenceStoreError::storageIOError(std::move(*reason));
            }
            throw ReferenceStoreError::storageIOError(failedStorageCall(
                "Failed to open lock file '" + path + "'", attempt.error, configuration_.baseDirectory));
        case FileLockFailure::symbolicLink:
            throw ReferenceStoreError::insecureFileType("Lock file is a symbolic link: " + path);
        case FileLockFailure::notRegular:
            throw ReferenceStoreError::insecureFileType("Lock path is not a regular file: " + path);
        case FileLockFailure::foreignOwner:
            throw ReferenceStoreError::insecureFileOwner(expectedUid_, attempt.actualUid);
        case FileLockFailure::flock:
            throw ReferenceStoreError::storageIOError("Failed to lock '" + path + "' (" +
                                                      errnoDescription(attempt.error) + ", errno " +
                                                      errnoText(attempt.error) + ").");
    }
    return std::move(attempt.lock);
}

UniqueFd ReferenceStore::openOwnFile(const std::string& path, std::string_view label, struct stat* status) const {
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
    if (status != nullptr) *status = *fileStatus;
    return std::move(opened.fd);
}

std::optional<std::string> ReferenceStore::readOwnFile(const std::string& path, std::string_view label,
                                                       size_t maxBytes, std::string_view nextStep) const {
    const UniqueFd fd = openOwnFile(path, label, nullptr);
    if (!fd) return std::nullopt;
    std::string content;
    if (const int error = readAllBounded(fd.get(), content, maxBytes); error != 0) {
        if (error == EFBIG) {
            throw ReferenceStoreError::serializationError(
                storedRecordTooLarge(std::string(label) + " file", path, maxBytes, nextStep));
        }
        throw ReferenceStoreError::storageIOError(std::strerror(error));
    }
    return content;
}

ReferenceStore::SessionRead ReferenceStore::storedSessionAt(const std::string& path,
                                                           const std::string& sessionId,
                                                           StoredSession& parsed) const {
    struct stat status {};
    UniqueFd fd = openOwnFile(path, "Session", &status);
    if (!fd) throw ReferenceStoreError::sessionNotFound(sessionId);
    if (const auto cached = sessionFiles_.find(path);
        cached != sessionFiles_.end() && static_cast<uint64_t>(status.st_size) == cached->second.size) {
        // The bytes this store wrote: the session it wrote.
        int error = 0;
        if (hashOfFile(fd.get(), error) == cached->second.hash && error == 0) {
            if (cachedFileHook_) cachedFileHook_(path);
            return {cached->second.session, std::move(fd)};
        }
        if (error != 0) throw ReferenceStoreError::storageIOError(std::strerror(error));
    }
    std::string content;
    if (const int error = preadAllBounded(fd.get(), content, maxSessionFileBytes); error != 0) {
        // Left in place: a file this large is not a write of ours in
        // progress, and the refusal names it.
        if (error == EFBIG) {
            throw ReferenceStoreError::serializationError(
                storedRecordTooLarge("Session file", path, maxSessionFileBytes, kOversizedSessionNextStep));
        }
        throw ReferenceStoreError::storageIOError(std::strerror(error));
    }
    try {
        parsed = storedFrom(sessionRecordFromJson(parseJson(content), clock_));
        return {parsed, std::move(fd)};
    } catch (const std::exception& error) {
        (void)removeEntry(path);
        throw ReferenceStoreError::serializationError("Corrupted session record at " + path + ": " +
                                                      withoutJsonLibraryPrefix(error.what()));
    }
}

ReferenceStore::StoredSession ReferenceStore::takeStoredSession(const std::string& path,
                                                                StoredSession& session) const {
    StoredSession taken = std::move(session);
    sessionFiles_.erase(path);
    return taken;
}

void ReferenceStore::writeStoredSession(StoredSession session, int file, const std::string& path) const {
    sessionFiles_.erase(path);
    ContentHash hash;
    uint64_t size = 0;
    try {
        writeFileAtomic(path, "session file", [&](int fd) {
            ChunkedWriter out(fd);
            writeSessionBytes(session, file, [&](std::string_view bytes) {
                hash.add(bytes);
                size += bytes.size();
                return out.put(bytes);
            });
            return out.finish();
        });
    } catch (const JsonWriteError& error) {
        throw ReferenceStoreError::serializationError(error.what());
    }
    // Every locator lies in the new file now.
    for (auto& entry : session.locators) entry.second.decoded.reset();
    sessionFiles_.insert_or_assign(path, SessionFileCache{std::move(session), size, hash.value()});
}

void ReferenceStore::writeFileAtomic(const std::string& path, std::string_view noun,
                                     const std::function<int(int)>& write) const {
    // The temporary is made by this process, so another owner means the store
    // runs under another uid than it checks for: refused before anything is written.
    const auto fill = [&](int fd, const std::string&) {
        if (const std::optional<struct stat> created = fstatFd(fd); created && created->st_uid != expectedUid_) {
            throw ReferenceStoreError::insecureFileOwner(expectedUid_, created->st_uid);
        }
        return write(fd);
    };
    const TemporaryWrite written =
        replaceThroughTemporary(parentPath(path), path, fill, {.name = kTrailingTemporaryName});
    switch (written.failure) {
        case TemporaryWriteFailure::none:
            return;
        case TemporaryWriteFailure::create:
            throw ReferenceStoreError::storageIOError(failedStorageCall(
                "Failed to create temp " + std::string(noun) + " '" + written.temporary + "'", written.error,
                parentPath(path)));
        case TemporaryWriteFailure::write:
            throw ReferenceStoreError::storageIOError(
                failedStorageCall("Failed to write complete data to '" + written.temporary + "'",
                                  written.error, parentPath(path)));
        case TemporaryWriteFailure::rename:
            throw ReferenceStoreError::storageIOError(failedStorageCall(
                "Failed to atomically replace " + std::string(noun), written.error, parentPath(path)));
    }
}

ReferenceStore::SessionRead ReferenceStore::liveSessionAt(std::string_view sessionId,
                                                         StoredSession& parsed) const {
    validateSessionId(sessionId);
    ensureStorageDirectoryExists();
    const std::string id(sessionId);
    const std::string path = sessionFileURL(sessionId);
    SessionRead read = storedSessionAt(path, id, parsed);
    if (read.session.fields.expiresAt < clock_.now()) {
        const double expiredAt = read.session.fields.expiresAt;
        (void)removeEntry(path);
        sessionFiles_.erase(path);
        throw ReferenceStoreError::sessionExpired(id, expiredAt);
    }
    return read;
}

ElementLocator ReferenceStore::locatorOf(int file, const std::string& refId, const StoredLocator& stored) const {
    if (stored.decoded) return *stored.decoded;
    std::string member;
    if (const int error = preadExactly(file, static_cast<off_t>(stored.offset), stored.length, member); error != 0) {
        throw ReferenceStoreError::storageIOError(std::strerror(error));
    }
    return decodeMember(refId, member, clock_);
}

SessionRecord ReferenceStore::recordOf(const SessionRead& read) const {
    SessionRecord record = read.session.fields;
    RangeReader source(read.file.get());
    std::string member;
    for (const auto& [refId, stored] : read.session.locators) {
        ElementLocator locator;
        if (stored.decoded) {
            locator = *stored.decoded;
        } else {
            member.clear();
            if (const int error = source.append(stored.offset, stored.length, member); error != 0) {
                throw ReferenceStoreError::storageIOError(std::strerror(error));
            }
            locator = decodeMember(refId, member, clock_);
        }
        record.locators.emplace_hint(record.locators.end(), refId, std::move(locator));
    }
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
            StoredSession parsed;
            const SessionRead read = storedSessionAt(joinPath(configuration_.baseDirectory, name), *id, parsed);
            if (!(read.session.fields.expiresAt < now)) ids.push_back(*id);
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
    saveUnlocked(locators, sessionId, appPid, std::move(bundleId), std::move(userSnapshotId));
    // The record as written, read back under the same locks.
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    StoredSession parsed;
    return recordOf(storedSessionAt(sessionFileURL(sessionId), std::string(sessionId), parsed));
}

void ReferenceStore::saveLocators(const std::vector<ElementLocator>& locators, std::string_view sessionId,
                                  std::optional<int32_t> appPid, std::optional<std::string> bundleId,
                                  std::optional<std::string> userSnapshotId) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    saveUnlocked(locators, sessionId, appPid, std::move(bundleId), std::move(userSnapshotId));
}

void ReferenceStore::saveUnlocked(const std::vector<ElementLocator>& locators, std::string_view sessionId,
                                  std::optional<int32_t> appPid, std::optional<std::string> bundleId,
                                  std::optional<std::string> userSnapshotId) {
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    const double now = clock_.now();
    const std::string id(sessionId);
    const std::string path = sessionFileURL(sessionId);

    // The existing session is taken whole (the cached one, or the file
    // parsed): either way the write below replaces it. Locators it keeps are
    // copied from its file as they stand.
    std::optional<StoredSession> existing;
    UniqueFd file;
    try {
        StoredSession parsed;
        SessionRead read = storedSessionAt(path, id, parsed);
        file = std::move(read.file);
        existing = takeStoredSession(path, read.session);
    } catch (const std::exception&) {
        existing.reset();
    }
    if (existing && existing->fields.isExpired(now)) existing.reset();

    StoredSession next;
    if (existing) next.locators = std::move(existing->locators);
    for (const ElementLocator& locator : locators) {
        StoredLocator stored;
        stored.createdAt = locator.createdAt;
        stored.expiresAt = locator.expiresAt;
        stored.decoded = std::make_unique<const ElementLocator>(locator);
        next.locators.insert_or_assign(locator.refId, std::move(stored));
    }
    std::erase_if(next.locators, [now](const auto& entry) { return entry.second.expiresAt < now; });

    if (!userSnapshotId && existing) userSnapshotId = existing->fields.userSnapshotId;
    const auto capacity = static_cast<size_t>(configuration_.maxLocatorsPerSession);
    if (next.locators.size() > capacity) {
        // Oldest first; equal ages in reference id order. The user's snapshot
        // is not a candidate: a reference the user was just handed stays.
        std::vector<decltype(next.locators)::iterator> byAge;
        byAge.reserve(next.locators.size());
        for (auto entry = next.locators.begin(); entry != next.locators.end(); ++entry) {
            if (userSnapshotId && SessionRecord::referenceBelongsToSnapshot(entry->first, *userSnapshotId)) continue;
            byAge.push_back(entry);
        }
        std::stable_sort(byAge.begin(), byAge.end(),
                         [](const auto& a, const auto& b) { return a->second.createdAt < b->second.createdAt; });
        byAge.resize(std::min(byAge.size(), next.locators.size() - capacity));
        for (const auto& entry : byAge) next.locators.erase(entry);
    }

    SessionRecord& fields = next.fields;
    fields.sessionId = id;
    fields.createdAt = existing ? existing->fields.createdAt : now;
    fields.updatedAt = now;
    fields.expiresAt = now + configuration_.defaultTTL;
    fields.appPid = appPid ? appPid : (existing ? existing->fields.appPid : std::nullopt);
    fields.bundleId = bundleId ? std::move(bundleId) : (existing ? existing->fields.bundleId : std::nullopt);
    fields.userSnapshotId = std::move(userSnapshotId);
    writeStoredSession(std::move(next), file.get(), path);
}

int64_t ReferenceStore::reserveSnapshotNumber(std::string_view sessionId) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    const std::string counterPath = snapshotCounterURL(sessionId);

    int64_t counted = 0;
    if (const std::optional<std::string> text =
            readOwnFile(counterPath, "Snapshot counter", maxCounterFileBytes, kDamagedCounterNextStep)) {
        const std::optional<int64_t> stored = counterValue(*text);
        if (!stored) {
            throw ReferenceStoreError::serializationError(storedRecordFailure(
                "Snapshot counter", counterPath, "it is not a decimal number", kDamagedCounterNextStep));
        }
        counted = *stored;
    }
    // A session file written before the counter existed, or beside a counter
    // that was removed, still bounds the numbers from below.
    int64_t referenced = 0;
    const std::string sessionPath = sessionFileURL(sessionId);
    try {
        StoredSession parsed;
        const SessionRead read = storedSessionAt(sessionPath, std::string(sessionId), parsed);
        for (const auto& [refId, stored] : read.session.locators) {
            if (const std::optional<int64_t> number = snapshotNumberOfReference(refId)) {
                referenced = std::max(referenced, *number);
            }
        }
    } catch (const ReferenceStoreError&) {
        // No readable session file: the counter alone decides.
    }
    const int64_t highest = std::max(counted, referenced);
    if (highest == std::numeric_limits<int64_t>::max()) {
        throw ReferenceStoreError::serializationError(
            largestSnapshotNumberReached(sessionId, counted == highest ? counterPath : std::string(),
                                         referenced == highest ? sessionPath : std::string()));
    }
    const int64_t next = highest + 1;
    const std::string text = std::to_string(next) + "\n";
    writeFileAtomic(counterPath, "snapshot counter file", [&text](int fd) { return writeAll(fd, text); });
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
        // The one locator is decoded, not the session.
        StoredSession parsed;
        const SessionRead read = liveSessionAt(*sessionId, parsed);
        const auto found = read.session.locators.find(ref);
        if (found == read.session.locators.end()) return std::nullopt;
        return checkLocator(locatorOf(read.file.get(), ref, found->second), refId);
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
            StoredSession parsed;
            const SessionRead read = liveSessionAt(candidate, parsed);
            const auto found = read.session.locators.find(ref);
            if (found != read.session.locators.end()) return locatorOf(read.file.get(), ref, found->second);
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
    const std::string path = sessionFileURL(sessionId);
    StoredSession parsed;
    SessionRead live = liveSessionAt(sessionId, parsed);
    const auto found = live.session.locators.find(refId);
    if (found == live.session.locators.end()) {
        throw ReferenceStoreError::locatorNotFound(std::string(refId), std::string(sessionId));
    }
    ElementLocator locator = locatorOf(live.file.get(), found->first, found->second);
    // "The later of": a NaN `until` leaves the expiry as it was.
    const double locatorExpiry = until > locator.expiresAt ? until : locator.expiresAt;
    locator = locator.withExpiresAt(locatorExpiry);

    StoredSession session = takeStoredSession(path, live.session);
    StoredLocator& stored = session.locators.at(std::string(refId));
    stored.createdAt = locator.createdAt;
    stored.expiresAt = locator.expiresAt;
    stored.decoded = std::make_unique<const ElementLocator>(std::move(locator));
    if (locatorExpiry > session.fields.expiresAt) session.fields.expiresAt = locatorExpiry;
    session.fields.updatedAt = clock_.now();
    writeStoredSession(std::move(session), live.file.get(), path);
}

SessionRecord ReferenceStore::loadSession(std::string_view sessionId) {
    validateSessionId(sessionId);
    const std::lock_guard guard(mutex_);
    ensureStorageDirectoryExists();
    const RuntimeFiles::HeldLock fileLock = lockSessions();
    StoredSession parsed;
    return recordOf(liveSessionAt(sessionId, parsed));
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
        if (isSnapshotCounterFileName(name)) {
            // A damaged counter blocks its session's snapshots for good: the
            // sweep clears it (its text says what that costs). A sound one
            // outlives its session file.
            bool damaged = false;
            try {
                const std::optional<std::string> text =
                    readOwnFile(path, "Snapshot counter", maxCounterFileBytes, kDamagedCounterNextStep);
                damaged = text && !counterValue(*text);
            } catch (const ReferenceStoreError& error) {
                damaged = error.kind == ReferenceStoreError::Kind::serializationError;
            }
            if (damaged) (void)removeEntry(path);
            continue;
        }
        const std::optional<std::string> id = sessionIdFromFileName(name);
        if (!id) continue;

        StoredSession parsed;
        const StoredSession* session = nullptr;
        try {
            session = &storedSessionAt(path, *id, parsed).session;
        } catch (const ReferenceStoreError&) {
            // A file that did not decode was removed by the read and is not
            // counted; anything else unreadable goes once it is old enough.
            if (olderThanLifetime(path) && removeEntry(path)) ++removed;
            continue;
        }
        const bool anyLive =
            std::any_of(session->locators.begin(), session->locators.end(),
                        [now](const auto& entry) { return !(entry.second.expiresAt < now); });
        if ((session->fields.isExpired(now) || !anyLive) && removeEntry(path)) {
            sessionFiles_.erase(path);  // and with it the file it held open
            ++removed;
        }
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
