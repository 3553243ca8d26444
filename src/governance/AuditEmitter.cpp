#include "governance/AuditEmitter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/KestraneIdentity.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Random.h"
#include "support/StoredRecord.h"
#include "support/Text.h"

namespace kestrane {

namespace {

// The step that lets the log be written again after a write the disk
// refused, without the final full stop (the error's description adds it):
// free space on a full disk, write access on a read-only or refused one.
std::string diskNextStep(int error, const std::string& logPath) {
    std::string step = storageWriteNextStep(error, parentPath(logPath));
    if (!step.empty() && step.back() == '.') step.pop_back();
    return step;
}

}  // namespace

// ===========================================================================
// Errors

std::string_view AuditError::codeText() const {
    switch (case_) {
        case Case::lockAcquisitionFailed: return "AUDIT_LOCK_ACQUISITION_FAILED";
        case Case::storagePermissionDenied: return "AUDIT_STORAGE_PERMISSION_DENIED";
        case Case::fileOwnershipMismatch: return "AUDIT_FILE_OWNERSHIP_MISMATCH";
        case Case::serializationFailed: return "AUDIT_SERIALIZATION_FAILED";
        case Case::logVerificationFailed: return "AUDIT_LOG_VERIFICATION_FAILED";
        case Case::auditWriteFailed: return "AUDIT_WRITE_FAILED";
    }
    return "AUDIT_WRITE_FAILED";
}

AuditError::AuditError(Case c, std::string text, int64_t number, uint32_t expectedUid, uint32_t actualUid)
    : case_(c), text_(std::move(text)), number_(number), expectedUid_(expectedUid), actualUid_(actualUid) {
    switch (case_) {
        case Case::lockAcquisitionFailed:
            description_ =
                "Failed to acquire POSIX lock on audit file (errno: " + std::to_string(number_) + ").";
            break;
        case Case::storagePermissionDenied:
            description_ = "Storage permission denied for audit path: " + text_ + ".";
            break;
        case Case::fileOwnershipMismatch:
            description_ = "Audit file ownership mismatch: expected UID " + std::to_string(expectedUid_) +
                           ", got " + std::to_string(actualUid_) + ".";
            break;
        case Case::serializationFailed:
            description_ = "Audit event serialization failed: " + text_ + ".";
            break;
        case Case::logVerificationFailed:
            description_ = "Audit log integrity check failed at line " +
                           std::to_string(static_cast<uint64_t>(number_)) + ": " + text_ + ".";
            break;
        case Case::auditWriteFailed:
            description_ = "Audit stream write failed: " + text_ + ".";
            break;
    }
}

AuditError AuditError::lockAcquisitionFailed(int32_t error) {
    return AuditError(Case::lockAcquisitionFailed, {}, error, 0, 0);
}
AuditError AuditError::storagePermissionDenied(std::string text) {
    return AuditError(Case::storagePermissionDenied, std::move(text), 0, 0, 0);
}
AuditError AuditError::fileOwnershipMismatch(uint32_t expectedUid, uint32_t actualUid, std::string path) {
    return AuditError(Case::fileOwnershipMismatch, std::move(path), 0, expectedUid, actualUid);
}
AuditError AuditError::serializationFailed(std::string text) {
    return AuditError(Case::serializationFailed, std::move(text), 0, 0, 0);
}
AuditError AuditError::logVerificationFailed(uint64_t line, std::string reason) {
    return AuditError(Case::logVerificationFailed, std::move(reason), static_cast<int64_t>(line), 0, 0);
}
AuditError AuditError::auditWriteFailed(std::string text) {
    return AuditError(Case::auditWriteFailed, std::move(text), 0, 0, 0);
}

// ===========================================================================
// Directory checks

namespace {

std::string directoryOf(const std::string& filePath) {
    std::string parent = parentPath(filePath);
    return parent.empty() ? std::string(".") : parent;
}

}  // namespace

void AuditEmitter::ensureDirectorySecurity(const std::string& directory, uint32_t expectedUid) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        if (int error = makeDirectories(directory, 0700); error != 0) {
            throw AuditError::storagePermissionDenied(std::string("Directory creation failed: ") +
                                                      std::strerror(error));
        }
    }
    if (::lstat(directory.c_str(), &st) != 0) {
        throw AuditError::storagePermissionDenied("Directory stat failed: " + directory);
    }
    if (S_ISLNK(st.st_mode))
        throw AuditError::storagePermissionDenied("Directory is a symbolic link: " + directory);
    if (st.st_uid != expectedUid) throw AuditError::fileOwnershipMismatch(expectedUid, st.st_uid);
}

void AuditEmitter::secureDirectory() const {
    const std::string directory = directoryOf(auditFilePath_);
    if (!defaultLocation_) {
        ensureDirectorySecurity(directory, expectedUid_);
        return;
    }
    // The default location lives under a shared temporary directory: it gets
    // the shared runtime-directory check, which also sets its mode to 0700.
    const DirectoryCheck check = secureRuntimeDirectory(directory, expectedUid_);
    switch (check.failure) {
        case DirectoryCheckFailure::none:
            return;
        case DirectoryCheckFailure::createFailed:
            throw AuditError::storagePermissionDenied(std::string("Directory creation failed: ") +
                                                      std::strerror(check.error));
        case DirectoryCheckFailure::statFailed:
        case DirectoryCheckFailure::modeChangeFailed:
            throw AuditError::storagePermissionDenied("Directory stat failed: " + directory);
        case DirectoryCheckFailure::symbolicLink:
            throw AuditError::storagePermissionDenied("Directory is a symbolic link: " + directory);
        case DirectoryCheckFailure::notDirectory:
            throw AuditError::storagePermissionDenied("Path is not a directory: " + directory);
        case DirectoryCheckFailure::foreignOwner:
            throw AuditError::fileOwnershipMismatch(expectedUid_, check.actualUid);
        case DirectoryCheckFailure::unsafeParent: {
            // The error's own text ends with the period.
            std::string next = unsafeParentNextStep(check);
            if (next.ends_with('.')) next.pop_back();
            throw AuditError::storagePermissionDenied("Unsafe parent of the audit directory: " +
                                                      describeUnsafeParent(check) + ". " + next);
        }
    }
}

UniqueFd AuditEmitter::openDirectory() const {
    const std::string directory = directoryOf(auditFilePath_);
    OpenResult opened = openFile(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened.fd) {
        if (opened.error == ELOOP)
            throw AuditError::storagePermissionDenied("Directory is a symbolic link: " + directory);
        if (opened.error == ENOTDIR)
            throw AuditError::storagePermissionDenied("Path is not a directory: " + directory);
        throw AuditError::storagePermissionDenied("Directory stat failed: " + directory);
    }
    const std::optional<struct stat> st = fstatFd(opened.fd.get());
    if (!st) throw AuditError::storagePermissionDenied("Directory stat failed: " + directory);
    if (!S_ISDIR(st->st_mode)) throw AuditError::storagePermissionDenied("Path is not a directory: " + directory);
    if (st->st_uid != expectedUid_) throw AuditError::fileOwnershipMismatch(expectedUid_, st->st_uid);
    return std::move(opened.fd);
}

namespace {

std::pair<dev_t, ino_t> identityOf(int fd) {
    const std::optional<struct stat> st = fstatFd(fd);
    return st ? std::pair(st->st_dev, st->st_ino) : std::pair(dev_t{0}, ino_t{0});
}

}  // namespace

int AuditEmitter::securedDirectory() {
    if (directory_) {
        struct stat named {};
        if (::lstat(directoryPath_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && named.st_uid == expectedUid_ &&
            (!defaultLocation_ || (named.st_mode & 07777) == 0700) &&
            std::pair(named.st_dev, named.st_ino) == directoryIdentity_) {
            return directory_.get();
        }
    }
    log_.reset();
    directory_.reset();
    secureDirectory();
    directory_ = openDirectory();
    directoryIdentity_ = identityOf(directory_.get());
    return directory_.get();
}

int AuditEmitter::checkedLog(int directoryFd) {
    if (log_) {
        struct stat named {};
        if (::fstatat(directoryFd, logName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
            named.st_uid == expectedUid_ && std::pair(named.st_dev, named.st_ino) == logIdentity_) {
            logMode_ = named.st_mode;
            return log_.get();
        }
    }
    log_.reset();
    log_ = openCheckedLog(directoryFd, O_RDWR | O_APPEND | O_CREAT, false);
    const std::optional<struct stat> st = fstatFd(log_.get());
    logIdentity_ = st ? std::pair(st->st_dev, st->st_ino) : std::pair(dev_t{0}, ino_t{0});
    logMode_ = st ? st->st_mode : 0;
    return log_.get();
}

UniqueFd AuditEmitter::openCheckedLog(int directoryFd, int flags, bool missingIsNone) const {
    const std::string& path = auditFilePath_;
    OpenResult opened = openFileAt(directoryFd, lastComponent(path), flags | O_NOFOLLOW, 0600);
    if (!opened.fd) {
        if (missingIsNone && opened.error == ENOENT) return {};
        if (opened.error == ELOOP) {
            throw AuditError::storagePermissionDenied("Audit file at '" + path + "' is a symbolic link");
        }
        if (opened.error == ENOSPC || opened.error == EDQUOT) {
            // A full disk that has no room for the log itself: not a permission problem.
            throw AuditError::auditWriteFailed("Failed to create audit file at '" + path +
                                               "' (errno: " + std::to_string(opened.error) + "). " +
                                               diskNextStep(opened.error, path));
        }
        std::string reason =
            "Failed to open audit file at '" + path + "' (errno: " + std::to_string(opened.error) + ")";
        if (opened.error == EROFS) reason += ". " + diskNextStep(opened.error, path);
        throw AuditError::storagePermissionDenied(std::move(reason));
    }
    // Type and owner are checked on the opened descriptor before anything
    // else touches it.
    auto st = fstatFd(opened.fd.get());
    if (!st) throw AuditError::storagePermissionDenied("Failed to stat audit file at '" + path + "'");
    if (!S_ISREG(st->st_mode)) {
        throw AuditError::storagePermissionDenied("Audit target is not a regular file at '" + path + "'");
    }
    if (st->st_uid != expectedUid_) throw AuditError::fileOwnershipMismatch(expectedUid_, st->st_uid, path);
    return std::move(opened.fd);
}

AuditEmitter::AuditEmitter(std::optional<std::string> auditFilePath, uint32_t expectedUid, const Clock& clock,
                           const Environment& environment)
    : defaultLocation_(!auditFilePath.has_value()), expectedUid_(expectedUid), clock_(clock) {
    auditFilePath_ = auditFilePath ? std::move(*auditFilePath)
                                   : joinPath(KestraneIdentity::storageDirectoryURL(::getuid(), environment),
                                              "audit.jsonl");
    directoryPath_ = directoryOf(auditFilePath_);
    logName_ = lastComponent(auditFilePath_);
    secureDirectory();
}

// ===========================================================================
// Finding the previous event

namespace {

bool isBlankLine(std::string_view line) {
    return Text::trimSpacesAndTabs(line).empty();
}

std::optional<AuditEvent> decodeLine(std::string_view line) {
    try {
        return auditEventFromJson(parseJson(line));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the file ends with exactly `line` at `offset`: one pread that asks
// for a byte more than the line. A read of a regular file comes back short
// only at the end of the file, so exactly the line's length read means the
// file ends there; any other count (more, fewer, an error) answers false and
// the caller reads the tail the slow way.
bool endsWithLine(int fd, off_t offset, const std::string& line, std::string& buffer) {
    buffer.resize(line.size() + 1);
    ssize_t n;
    do {
        n = ::pread(fd, buffer.data(), buffer.size(), offset);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size()) && std::memcmp(buffer.data(), line.data(), line.size()) == 0;
}

struct SyncedWrite {
    int error = 0;
    bool flushFailed = false;  // every byte written, the flush to the disk failed
};

// Appends all of `data` to an O_APPEND file, calls `appended` (when set), then
// makes the file durable with fsync. On failure the file may hold part or all
// of `data`.
SyncedWrite appendSynced(int fd, std::string_view data, const std::function<void()>& appended) {
    SyncedWrite result;
    result.error = writeAll(fd, data);
    if (result.error != 0) return result;
    if (appended) appended();
    if (::fsync(fd) != 0) {
        result.error = errno;
        result.flushFailed = true;
    }
    return result;
}

struct LogTail {
    enum class State { noEvent, event, damaged, ioError };
    State state = State::noEvent;
    AuditEvent last;
    bool endsWithLineFeed = true;
    off_t lastLineStart = 0;  // where the last non-blank line begins
    int error = 0;
};

constexpr size_t kTailWindow = 4096;

// The last non-blank line of the log, read backwards from the end in windows
// that double until that line is whole: a line longer than the window, or a
// window that starts inside a character, only costs another read. Blank
// lines (spaces and tabs only) are skipped, as the verifier skips them.
LogTail readLastEvent(int fd, off_t size) {
    LogTail tail;
    if (size <= 0) return tail;
    size_t window = kTailWindow;
    std::string buffer;
    for (;;) {
        const off_t start = static_cast<off_t>(window) < size ? size - static_cast<off_t>(window) : 0;
        // A file that shrank under the lock reads as EIO.
        if (int error = preadExactly(fd, start, static_cast<size_t>(size - start), buffer); error != 0) {
            tail.state = LogTail::State::ioError;
            tail.error = error;
            return tail;
        }
        tail.endsWithLineFeed = buffer.back() == '\n';

        size_t end = buffer.size();
        bool needMore = false;
        for (;;) {
            const size_t newline = end == 0 ? std::string::npos : buffer.rfind('\n', end - 1);
            const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
            const std::string_view line(buffer.data() + lineStart, end - lineStart);
            const bool firstPiece = newline == std::string::npos;
            if (!isBlankLine(line)) {
                if (firstPiece && start > 0) {
                    needMore = true;  // this line may begin before the window
                    break;
                }
                tail.lastLineStart = start + static_cast<off_t>(lineStart);
                if (auto event = decodeLine(line)) {
                    tail.state = LogTail::State::event;
                    tail.last = std::move(*event);
                } else {
                    tail.state = LogTail::State::damaged;
                }
                return tail;
            }
            if (firstPiece) {
                if (start > 0) {
                    needMore = true;
                    break;
                }
                return tail;  // only blank lines: the chain starts afresh
            }
            end = newline;
        }
        if (needMore) window *= 2;
    }
}

// Releases the flock when the append is done (the descriptor is closed after).
class FileUnlock {
  public:
    explicit FileUnlock(int fd) : fd_(fd) {}
    FileUnlock(const FileUnlock&) = delete;
    FileUnlock& operator=(const FileUnlock&) = delete;
    ~FileUnlock() { unlock(fd_); }

  private:
    int fd_;
};

}  // namespace

// ===========================================================================
// Emitting

void AuditEmitter::setAsideUnfinishedLine(int directoryFd, int logFd, off_t lineStart, off_t size) const {
    const std::string& path = auditFilePath_;
    const auto fail = [&](int error) {
        return AuditError::auditWriteFailed("Failed to set aside the unfinished last line of audit file at '" +
                                            path + "' (errno: " + std::to_string(error) + ")");
    };
    std::string bytes;
    if (int error = preadExactly(logFd, lineStart, static_cast<size_t>(size - lineStart), bytes); error != 0) {
        throw fail(error);
    }
    // Appended, with a line feed of its own, so that pieces set aside by
    // earlier recoveries are kept and stay apart.
    bytes += '\n';
    OpenResult torn = openFileAt(directoryFd, lastComponent(path) + std::string(tornSuffix),
                                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!torn.fd) throw fail(torn.error);
    auto st = fstatFd(torn.fd.get());
    if (!st) throw fail(errno);
    if (!S_ISREG(st->st_mode) || st->st_uid != expectedUid_) throw fail(EPERM);
    if (int error = writeAll(torn.fd.get(), bytes); error != 0) throw fail(error);
    if (::fsync(torn.fd.get()) != 0) throw fail(errno);
    // Only once the copy is safe is the log cut back.
    if (::ftruncate(logFd, lineStart) != 0) throw fail(errno);
    if (::fsync(logFd) != 0) throw fail(errno);
}

AuditEvent AuditEmitter::emit(const AuditRecord& record) {
    // The scrubbing and the digest need nothing of the log: done before the
    // wait, on the caller's own thread.
    PendingEvent pending;
    pending.record = &record;
    const std::map<std::string, std::string> scrubbed =
        record.arguments ? AuditScrubbing::scrubArgumentsToSafeStrings(*record.arguments)
                         : std::map<std::string, std::string>{};
    pending.argumentsDigest = AuditScrubbing::argumentsDigest(scrubbed);
    pending.summary = AuditScrubbing::sanitizedSummary(record.sanitizedSummary, scrubbed);

    // Group commit: a call that finds the log being written queues its event;
    // when that write is done, one waiting call takes every queued event and
    // writes them together, in the order they came, with a single flush.
    // Every call returns once the flush covering its own event is done.
    // The queue is written as group `nextGroup_`; a call's event is covered
    // once `writtenGroups_` passes its group. The calls of a group wait on one
    // of two shared conditions (by the group's parity, so that the calls
    // already queued for the next group sleep on) and are woken together, by
    // one broadcast after the lock is released; only the first call in the
    // queue waits on its own condition, to lead the next group.
    std::unique_lock queued(queueLock_);
    const uint64_t group = nextGroup_;
    queue_.push_back(&pending);
    while (writtenGroups_ <= group) {
        if (writing_) {
            if (!queue_.empty() && queue_.front() == &pending) {
                pending.wake.wait(queued);
            } else {
                groupWritten_[group % 2].wait(queued);
            }
            continue;
        }
        // Nothing is being written, so this call's event is still queued:
        // it leads, and its group is the queue's.
        writing_ = true;
        ++nextGroup_;
        std::vector<PendingEvent*> batch;
        batch.swap(queue_);
        queued.unlock();
        {
            std::lock_guard guard(internalLock_);
            appendBatch(batch);
        }
        queued.lock();
        writing_ = false;
        writtenGroups_ = group + 1;
        // The next group's first call is still queued, so it cannot have
        // returned: its own condition is signalled under the lock.
        if (!queue_.empty()) queue_.front()->wake.notify_one();
        queued.unlock();
        // The woken calls find the lock free.
        groupWritten_[group % 2].notify_all();
        break;
    }
    if (queued.owns_lock()) queued.unlock();
    if (pending.error) std::rethrow_exception(pending.error);
    return std::move(pending.event);
}

void AuditEmitter::appendBatch(const std::vector<PendingEvent*>& batch) {
    try {
        appendBatchLocked(batch);
    } catch (...) {
        // A failure of the log itself fails every call of the batch that has
        // no outcome of its own yet.
        const std::exception_ptr error = std::current_exception();
        for (PendingEvent* entry : batch) {
            if (!entry->error) entry->error = error;
        }
    }
}

void AuditEmitter::appendBatchLocked(const std::vector<PendingEvent*>& batch) {
    // Taken out for this append; put back only when it succeeds.
    const std::optional<ChainHead> remembered = std::move(head_);
    head_.reset();

    const std::string& path = auditFilePath_;
    // Created and opened relative to the directory just checked, so a
    // directory swapped in by path since then is never written.
    const int directoryFd = securedDirectory();
    const int fd = checkedLog(directoryFd);

    if (int error = lockExclusive(fd); error != 0) throw AuditError::lockAcquisitionFailed(error);
    FileUnlock unlockOnExit(fd);

    // The mode as checkedLog saw it just now; repaired under the lock.
    if ((logMode_ & 07777) != 0600) (void)::fchmod(fd, 0600);

    off_t sizeBefore = 0;
    LogTail tail;
    if (remembered && std::pair(remembered->device, remembered->inode) == logIdentity_ &&
        endsWithLine(fd, remembered->lineStart, remembered->line, scratch_)) {
        // Nobody else wrote since our last append: the file still ends with
        // the line we wrote, byte for byte. One small read confirms it instead
        // of the backward scan and the parse.
        sizeBefore = remembered->size;
        tail.state = LogTail::State::event;
        tail.last.sequenceNumber = remembered->sequenceNumber;
        tail.last.eventHash = remembered->eventHash;
        tail.lastLineStart = remembered->lineStart;
    } else {
        // The size as of now, under the lock: another process may have
        // appended since.
        auto locked = fstatFd(fd);
        if (!locked) throw AuditError::storagePermissionDenied("Failed to stat audit file at '" + path + "'");
        sizeBefore = locked->st_size;
        tail = readLastEvent(fd, sizeBefore);
    }
    if (tail.state == LogTail::State::damaged && !tail.endsWithLineFeed) {
        // An append cut off before its line feed (its call never got an
        // answer): set its bytes aside, cut the log back to the line feed
        // before it and continue the chain from the event before it.
        setAsideUnfinishedLine(directoryFd, fd, tail.lastLineStart, sizeBefore);
        sizeBefore = tail.lastLineStart;
        tail = readLastEvent(fd, sizeBefore);
    }
    if (tail.state == LogTail::State::ioError) {
        throw AuditError::auditWriteFailed("Failed to read the last event of audit file at '" + path +
                                           "' (errno: " + std::to_string(tail.error) + ")");
    }
    if (tail.state == LogTail::State::damaged) {
        // The step is the error's own (hasOwnStep): no caller adds a generic one.
        throw AuditError::auditWriteFailed(
            "The last line of the audit log at '" + path +
            "' is not a readable audit event (audit-verify shows where the damage is). Next: move the damaged log "
            "aside, for example mv " + shellQuoted(path) + " " + shellQuoted(path + ".damaged") +
            ", then retry; the next call starts a new chain");
    }

    uint64_t nextSequence = 0;
    std::string previousHash = AuditEvent::genesisHash;
    if (tail.state == LogTail::State::event) {
        nextSequence = tail.last.sequenceNumber + 1;
        previousHash = tail.last.eventHash;
    }

    // A log that ends without a line feed (its last line intact) gets one
    // first, in the same write, so the first new event starts a line of its own.
    std::string data;
    if (!tail.endsWithLineFeed) data += '\n';
    std::optional<ChainHead> head;
    std::vector<PendingEvent*> inWrite;
    inWrite.reserve(batch.size());
    for (PendingEvent* entry : batch) {
        AuditEvent event = buildEvent(*entry, nextSequence, previousHash);
        std::string line;
        try {
            line = encodeAuditEvent(event);
        } catch (const std::exception&) {
            // This call alone fails; the chain goes on without its event.
            entry->error = std::make_exception_ptr(AuditError::serializationFailed("Failed to encode audit event"));
            continue;
        }
        line += '\n';
        head = ChainHead{.device = logIdentity_.first,
                         .inode = logIdentity_.second,
                         .size = 0,
                         .lineStart = sizeBefore + static_cast<off_t>(data.size()),
                         .line = line,
                         .sequenceNumber = event.sequenceNumber,
                         .eventHash = event.eventHash};
        data += line;
        ++nextSequence;
        previousHash = event.eventHash;
        entry->event = std::move(event);
        inWrite.push_back(entry);
    }
    if (inWrite.empty()) return;
    head->size = sizeBefore + static_cast<off_t>(data.size());

    std::function<void()> appended;
    if (appendedHook_) {
        appended = [&] { appendedHook_(inWrite.front()->event.sequenceNumber, inWrite.size()); };
    }
    const SyncedWrite outcome = appendSynced(fd, data, appended);
    if (outcome.error != 0) {
        // Still under the lock: take back whatever part of the lines went in,
        // so the log stays a chain that later appends can continue.
        (void)::ftruncate(fd, sizeBefore);
        throw AuditError::auditWriteFailed((outcome.flushFailed ? "Failed to flush audit file: errno "
                                                                : "Incomplete write to audit file: errno ") +
                                           std::to_string(outcome.error) + " (" +
                                           errnoDescription(outcome.error) + "). " +
                                           diskNextStep(outcome.error, auditFilePath_));
    }
    head_ = std::move(head);
    if (flushedHook_) flushedHook_(inWrite.front()->event.sequenceNumber, inWrite.size());
}

AuditEvent AuditEmitter::buildEvent(PendingEvent& entry, uint64_t sequenceNumber,
                                    const std::string& previousEventHash) const {
    const AuditRecord& record = *entry.record;
    AuditEvent event;
    event.sequenceNumber = sequenceNumber;
    event.previousEventHash = previousEventHash;
    event.timestamp = clock_.now();
    event.timestampIso = iso8601(event.timestamp);
    event.eventId = uuidV4(UuidCase::upper);
    event.eventType = record.eventType;

    if (record.context) {
        const BrokerContext& context = *record.context;
        event.tenantId = context.tenantId;
        event.spaceId = context.spaceId;
        event.conversationId = context.conversationId;
        event.turnId = context.turnId;
        event.runId = context.runId;
        event.agentId = context.agentId;
        event.correlationId = context.correlationId;
        event.fencingToken = context.fencingToken;
    } else {
        event.tenantId = "system_operator";
        event.spaceId = "operator_space";
        event.conversationId = "operator_session";
        event.turnId = "0";
        event.runId = "0";
        event.agentId = "operator";
        event.correlationId = event.eventId;
    }

    event.toolName = record.toolName;
    event.action = record.action;
    event.refId = record.refId;
    event.targetDigest = record.targetDigest;
    event.argumentsDigest = entry.argumentsDigest;
    event.outcome = record.outcome;
    event.errorCode = record.errorCode;
    event.executionTimeMs = record.executionTimeMs;
    event.sanitizedSummary = entry.summary;
    event.eventHash = event.computedHash();
    return event;
}

// ===========================================================================
// Verifying

namespace {

constexpr bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The chain check over a log fed to it in pieces: bytes of the current line,
// then the end of that line. Lines up to `maxLineBytes` are held whole and
// judged as the whole-file reading judged them; the answer is the same
// whatever the pieces (the first failing line, unless a byte before the
// log's last line feed is not UTF-8, which decides first).
class ChainCheck {
  public:
    ChainCheck(size_t maxLineBytes, std::string tornName)
        : maxLineBytes_(maxLineBytes), tornName_(std::move(tornName)) {}

    // More bytes of the current line (no line feed among them).
    void append(std::string_view bytes) {
        if (!oversized_) {
            if (line_.size() + bytes.size() <= maxLineBytes_) {
                line_.append(bytes);
                return;
            }
            oversized_ = true;
            carry_ = std::move(line_);
            line_ = std::string();  // its capacity goes too
        }
        carry_.append(bytes);
        // Everything but a last sequence that may still be unfinished: a cut
        // before a byte that starts a character splits no character, so the
        // pieces are valid, or blank, exactly when the whole is.
        size_t cut = carry_.size();
        for (size_t back = 1; back <= 3 && back <= carry_.size(); ++back) {
            if (!isContinuationByte(carry_[carry_.size() - back])) {
                cut = carry_.size() - back;
                break;
            }
        }
        judgePiece(std::string_view(carry_).substr(0, cut));
        carry_.erase(0, cut);
    }

    // The current line ends: at a line feed (`terminated`) or at the end of
    // the log. False once the answer can no longer change.
    bool endLine(bool terminated) {
        if (oversized_) {
            judgePiece(carry_);
            if (terminated && pieceInvalid_) notUtf8_ = true;
            // Not blank: too long to be an event.
            if (!failure_ && pieceNotBlank_) failure_ = undecodable(terminated);
        } else {
            if (terminated && !Text::isValidUtf8(line_)) notUtf8_ = true;
            if (!failure_ && !notUtf8_ && !isBlankLine(line_)) judgeLine(terminated);
        }
        line_.clear();
        carry_.clear();
        oversized_ = pieceInvalid_ = pieceNotBlank_ = false;
        return !notUtf8_;
    }

    [[nodiscard]] AuditVerification result() const {
        if (notUtf8_) return {false, 0, "Audit log file is not valid UTF-8."};
        if (failure_) return *failure_;
        return {true, index_, std::nullopt};
    }

  private:
    void judgePiece(std::string_view piece) {
        if (piece.empty()) return;
        if (!pieceInvalid_ && !Text::isValidUtf8(piece)) pieceInvalid_ = true;
        if (!pieceNotBlank_ && !isBlankLine(piece)) pieceNotBlank_ = true;
    }

    [[nodiscard]] AuditVerification undecodable(bool terminated) const {
        const std::string i = std::to_string(index_);
        if (!terminated) {
            return {false, index_,
                    "Unfinished last line at line " + i +
                        ": an append was cut off before its line feed; the next append moves it to " + tornName_ +
                        " and continues the chain"};
        }
        return {false, index_, "Malformed JSON at line " + i};
    }

    void judgeLine(bool terminated) {
        const std::string i = std::to_string(index_);
        auto event = decodeLine(line_);
        if (!event) {
            failure_ = undecodable(terminated);
            return;
        }
        if (event->sequenceNumber != static_cast<uint64_t>(index_)) {
            failure_ = {false, index_,
                        "Sequence gap at line " + i + ": expected " + i + ", got " +
                            std::to_string(event->sequenceNumber)};
            return;
        }
        if (event->previousEventHash != expectedPrevious_) {
            failure_ = {false, index_,
                        "Hash chain broken at line " + i + ": expected " + expectedPrevious_ + ", got " +
                            event->previousEventHash};
            return;
        }
        const std::string computed = event->computedHash();
        if (event->eventHash != computed) {
            failure_ = {false, index_,
                        "Tampered eventHash at line " + i + ": expected " + computed + ", got " + event->eventHash};
            return;
        }
        expectedPrevious_ = event->eventHash;
        ++index_;
    }

    size_t maxLineBytes_;
    std::string tornName_;
    std::string line_;  // the current line, while it fits
    // A line past maxLineBytes_: its unjudged last bytes, and what its judged
    // pieces showed.
    bool oversized_ = false;
    std::string carry_;
    bool pieceInvalid_ = false;
    bool pieceNotBlank_ = false;

    bool notUtf8_ = false;
    std::optional<AuditVerification> failure_;
    int64_t index_ = 0;
    std::string expectedPrevious_ = AuditEvent::genesisHash;
};

}  // namespace

AuditVerification AuditEmitter::verifyAuditLogIntegrity() {
    std::lock_guard guard(internalLock_);
    const std::string& path = auditFilePath_;

    // The same directory, type and owner checks as an append, with the same
    // texts; a missing directory or log is an empty, valid log. O_NONBLOCK:
    // a FIFO planted at the path must not hang the check.
    if (!lstatPath(directoryOf(path)) && (errno == ENOENT || errno == ENOTDIR)) return {};
    const UniqueFd directoryFd = openDirectory();
    const UniqueFd log = openCheckedLog(directoryFd.get(), O_RDONLY | O_NONBLOCK, true);
    if (!log) return {};

    // An unterminated last piece is judged as a line of its own: cut off in
    // the middle of a character it is still an unfinished line.
    ChainCheck check(std::max<size_t>(verificationLimits_.maxLineBytes, 1),
                     lastComponent(path) + std::string(tornSuffix));
    std::string chunk(std::max<size_t>(verificationLimits_.chunkBytes, 1), '\0');
    for (;;) {
        const ssize_t n = ::read(log.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystemError("read", path, errno);
        }
        if (n == 0) break;
        std::string_view rest(chunk.data(), static_cast<size_t>(n));
        bool decided = false;
        for (size_t lineFeed; !decided && (lineFeed = rest.find('\n')) != std::string_view::npos;) {
            check.append(rest.substr(0, lineFeed));
            decided = !check.endLine(true);
            rest.remove_prefix(lineFeed + 1);
        }
        if (decided) return check.result();
        check.append(rest);
    }
    check.endLine(false);
    return check.result();
}

}  // namespace kestrane
