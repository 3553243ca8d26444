#pragma once
// The append-only, hash-chained audit log "audit.jsonl", shared by every
// process of one user and serialized by an exclusive flock.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "governance/AuditEvent.h"
#include "governance/BrokerContext.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Time.h"

namespace kestrane {

class AuditError : public Error {
  public:
    enum class Case {
        lockAcquisitionFailed,
        storagePermissionDenied,
        fileOwnershipMismatch,
        serializationFailed,
        logVerificationFailed,
        auditWriteFailed,
    };

    [[nodiscard]] static AuditError lockAcquisitionFailed(int32_t error);
    [[nodiscard]] static AuditError storagePermissionDenied(std::string text);
    // `path`: the file whose owner is wrong, when it is the log itself (kept
    // in text(); the message does not show it).
    [[nodiscard]] static AuditError fileOwnershipMismatch(uint32_t expectedUid, uint32_t actualUid,
                                                          std::string path = {});
    [[nodiscard]] static AuditError serializationFailed(std::string text);
    [[nodiscard]] static AuditError logVerificationFailed(uint64_t line, std::string reason);
    [[nodiscard]] static AuditError auditWriteFailed(std::string text);

    [[nodiscard]] Case errorCase() const { return case_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] int64_t number() const { return number_; }  // errno, or the line
    [[nodiscard]] uint32_t expectedUid() const { return expectedUid_; }
    [[nodiscard]] uint32_t actualUid() const { return actualUid_; }
    [[nodiscard]] const std::string& errorDescription() const { return description_; }
    [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }
    // No boundary shows this family as itself: it is reported as an internal
    // error with what(). The code names the case; the exit status is 1.
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::audit; }
    [[nodiscard]] std::string_view codeText() const override;
    [[nodiscard]] std::string messageText() const override { return description_; }
    [[nodiscard]] int32_t exitCode() const override { return 1; }
    // The texts are built by the emitter's callers, some of them with the
    // step that mends the case ("Next: …", an unsafe parent folder's); such a
    // text is shown with no generic step after it.
    [[nodiscard]] bool hasOwnStep() const noexcept override {
        return description_.find("Next: ") != std::string::npos;
    }

    friend bool operator==(const AuditError& a, const AuditError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.number_ == b.number_ &&
               a.expectedUid_ == b.expectedUid_ && a.actualUid_ == b.actualUid_;
    }

  private:
    AuditError(Case c, std::string text, int64_t number, uint32_t expectedUid, uint32_t actualUid);
    Case case_;
    std::string text_;
    int64_t number_;
    uint32_t expectedUid_;
    uint32_t actualUid_;
    std::string description_;
};

// What a caller records about one tool call; the emitter adds identity,
// sequence, time and hashes.
struct AuditRecord {
    AuditEventType eventType = AuditEventType::toolRequested;
    std::string toolName;
    std::string action;
    std::optional<BrokerContext> context;
    std::optional<std::string> refId;
    std::optional<std::string> targetDigest;
    std::optional<AuditScrubbing::Arguments> arguments;
    std::string outcome;
    std::optional<std::string> errorCode;
    std::optional<double> executionTimeMs;
    std::optional<std::map<std::string, std::string>> sanitizedSummary;
};

struct AuditVerification {
    bool isValid = true;
    int64_t eventCount = 0;
    std::optional<std::string> error;

    friend bool operator==(const AuditVerification&, const AuditVerification&) = default;
};

class AuditEmitterProtocol {
  public:
    virtual ~AuditEmitterProtocol() = default;
    // Appends one event and returns it. Throws AuditError.
    virtual AuditEvent emit(const AuditRecord& record) = 0;
    // Checks the whole chain. Damage is reported in the result (an unfinished
    // last line as such); a log refused by the append's checks throws the
    // append's AuditError, a log that cannot be read SystemError.
    [[nodiscard]] virtual AuditVerification verifyAuditLogIntegrity() = 0;
};

class AuditEmitter final : public AuditEmitterProtocol {
  public:
    // `auditFilePath` absent: "audit.jsonl" in the runtime storage directory
    // of the real user id (TMPDIR read from `environment`); that directory gets
    // the shared runtime-directory check (created 0700, not a link, owned by
    // `expectedUid`, mode set to 0700). An explicit path's directory gets the
    // lighter check of ensureDirectorySecurity. `clock` must outlive the
    // emitter. Throws AuditError.
    AuditEmitter(std::optional<std::string> auditFilePath, uint32_t expectedUid,
                 const Clock& clock = SystemClock::instance(),
                 const Environment& environment = ProcessEnvironment::instance());

    AuditEmitter(const AuditEmitter&) = delete;
    AuditEmitter& operator=(const AuditEmitter&) = delete;

    // Under the in-process lock and an exclusive flock on the log: finds the
    // previous event, builds the next one and appends it as one line, then
    // fsyncs. Calls that arrive while the log is being written wait, and the
    // first of them to run appends every waiting call's event, in arrival
    // order, with one write and one fsync; each call returns once the fsync
    // covering its own event is done. The previous event is the one this emitter appended last when,
    // under the flock, the log is still the same file (device and inode), of
    // the size that append left, and its last line reads back byte for byte
    // as written; otherwise the log's tail is read and parsed. A last line without line feed that is not an event (an append
    // cut off by a crash) is first set aside (see tornSuffix) and the chain
    // continues before it; a damaged line that ends with a line feed is
    // refused. Blocks while another process holds the flock. Throws
    // AuditError; on every failure the log is left as it was.
    AuditEvent emit(const AuditRecord& record) override;
    // Reads the log once, front to back, in chunks of a fixed size, holding
    // one line at a time: its memory does not grow with the log. Takes no
    // flock; an append under way may be read as an unfinished last line.
    [[nodiscard]] AuditVerification verifyAuditLogIntegrity() override;

    // How verification reads: `chunkBytes` per read, and lines of at most
    // `maxLineBytes` held whole. A longer line is never held: it is checked
    // for UTF-8 and blankness piece by piece, and a non-blank one is not an
    // event (no line the program writes comes near the default bound: the
    // longest request a front end accepts is 8 MiB). For tests that cross
    // chunk and line bounds with small logs.
    struct VerificationLimits {
        size_t chunkBytes = 256 * 1024;
        size_t maxLineBytes = 32 * 1024 * 1024;
    };
    void setVerificationLimits(VerificationLimits limits) { verificationLimits_ = limits; }

    [[nodiscard]] const std::string& auditFilePath() const { return auditFilePath_; }
    // Called under the flock once the bytes of a group of `count` events,
    // the first numbered `firstSequence`, are written and before they are
    // flushed; for tests that stop the process at that point.
    using AppendedHook = std::function<void(uint64_t firstSequence, size_t count)>;
    void setAppendedHook(AppendedHook hook) { appendedHook_ = std::move(hook); }
    // Called under the flock once such a group is flushed, before any of its
    // calls is woken; for tests that check no call returns before that.
    void setFlushedHook(AppendedHook hook) { flushedHook_ = std::move(hook); }
    // Events queued for the next write (not the one under way).
    [[nodiscard]] size_t queuedEvents() {
        std::lock_guard guard(queueLock_);
        return queue_.size();
    }
    // An unfinished last line (no line feed, not an event) is moved to the
    // log's name + this suffix by the next append.
    static constexpr std::string_view tornSuffix = ".torn";
    [[nodiscard]] uint32_t expectedUid() const { return expectedUid_; }

    // Creates a missing directory (with parents, 0700); refuses a symbolic
    // link and a foreign owner. Changes nothing on an existing directory.
    // Throws AuditError.
    static void ensureDirectorySecurity(const std::string& directory, uint32_t expectedUid);

  private:
    // One call's event on its way into the log.
    struct PendingEvent {
        const AuditRecord* record = nullptr;
        std::optional<std::string> argumentsDigest;
        std::optional<std::map<std::string, std::string>> summary;
        AuditEvent event;  // as written
        std::exception_ptr error;
        std::condition_variable wake;  // while first in the queue
    };
    // Under internalLock_: appends the events of `batch` in order; every
    // entry ends with its event or its error.
    void appendBatch(const std::vector<PendingEvent*>& batch);
    void appendBatchLocked(const std::vector<PendingEvent*>& batch);
    [[nodiscard]] AuditEvent buildEvent(PendingEvent& entry, uint64_t sequenceNumber,
                                        const std::string& previousEventHash) const;
    void secureDirectory() const;
    // The log's directory, held open between appends: reused while the path
    // still names it (same device and inode, not a link, a directory of the
    // expected owner, mode 0700 in the default location); otherwise opened
    // again after the full secureDirectory check. Throws AuditError.
    [[nodiscard]] int securedDirectory();
    // The log, held open between appends: reused while its name in
    // `directoryFd` still names it (same device and inode, not a link, a
    // regular file of the expected owner); otherwise opened again with
    // openCheckedLog. Throws AuditError.
    [[nodiscard]] int checkedLog(int directoryFd);
    // The log's directory opened without following a link, checked with
    // fstat (a directory owned by the expected uid). Throws AuditError.
    [[nodiscard]] UniqueFd openDirectory() const;
    // The log opened relative to `directoryFd` without following a link,
    // then refused unless a regular file owned by the expected uid. An
    // invalid descriptor for a missing log when `missingIsNone`.
    [[nodiscard]] UniqueFd openCheckedLog(int directoryFd, int flags, bool missingIsNone) const;
    // Under the flock: appends bytes [lineStart, size) of the log and a line
    // feed to the ".torn" file beside it, fsyncs it, then cuts the log back
    // to lineStart. Throws auditWriteFailed; the log is cut only after the
    // copy is safe.
    void setAsideUnfinishedLine(int directoryFd, int logFd, off_t lineStart, off_t size) const;

    // What this emitter's last append left at the end of the log.
    struct ChainHead {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;       // the log's size after the append
        off_t lineStart = 0;  // where the appended line begins
        std::string line;     // its bytes, line feed included
        uint64_t sequenceNumber = 0;
        std::string eventHash;
    };

    std::string auditFilePath_;
    std::string directoryPath_;  // of auditFilePath_
    std::string logName_;        // its last component
    bool defaultLocation_;
    uint32_t expectedUid_;
    const Clock& clock_;
    std::mutex queueLock_;
    std::vector<PendingEvent*> queue_;  // guarded by queueLock_
    bool writing_ = false;              // guarded by queueLock_
    uint64_t nextGroup_ = 0;            // guarded by queueLock_: the queue's group
    uint64_t writtenGroups_ = 0;        // guarded by queueLock_: groups 0 … this - 1 are done
    std::condition_variable groupWritten_[2];
    AppendedHook appendedHook_;
    AppendedHook flushedHook_;
    std::mutex internalLock_;
    // Guarded by internalLock_.
    std::optional<ChainHead> head_;
    UniqueFd directory_;
    std::pair<dev_t, ino_t> directoryIdentity_{};
    UniqueFd log_;
    std::pair<dev_t, ino_t> logIdentity_{};
    mode_t logMode_ = 0;  // as checkedLog last saw it
    std::string scratch_;  // the read-back of the remembered line
    VerificationLimits verificationLimits_;
};

}  // namespace kestrane
