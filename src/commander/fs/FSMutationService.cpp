#include "commander/fs/FSMutationService.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commander/fs/LiteralSearch.h"
#include "commander/fs/SecretFileDenylist.h"
#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "core/TicketTarget.h"
#include "governance/CommanderTicketGate.h"
#include "support/Files.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::string_view kTemporaryPrefix = ".kestrane-tmp-";
// What a write's ticket binds it to replace, in its arguments and, as it was
// approved, in its metadata.
constexpr std::string_view kReplacesKey = "replaces";

// Whether a file already exists at `name` in the verified parent: nothing
// there is false; a singly linked regular file is true; a link, a special
// file, a directory or a multiply linked file is refused.
bool inspectExistingWriteTarget(int parentFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throw CommanderError::fsOutsideAllowRoot();
    }
    if (S_ISLNK(st.st_mode)) throw CommanderError::fsOutsideAllowRoot("Refusing to write through symbolic link.");
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) return true;
    throw CommanderError::fsSpecialOrHardlinkDenied();
}

// Removes a temporary entry of a directory when the scope ends unless it was
// renamed into place.
class TemporaryEntry {
  public:
    TemporaryEntry(int directoryFd, std::string name) : directoryFd_(directoryFd), name_(std::move(name)) {}
    TemporaryEntry(const TemporaryEntry&) = delete;
    TemporaryEntry& operator=(const TemporaryEntry&) = delete;
    ~TemporaryEntry() {
        if (!name_.empty()) ::unlinkat(directoryFd_, name_.c_str(), 0);
    }
    void dismiss() { name_.clear(); }

  private:
    int directoryFd_;
    std::string name_;
};

// A non-blocking exclusive flock held until the scope ends.
class EditLock {
  public:
    explicit EditLock(int fd) : fd_(fd) {
        int result = 0;
        do {
            result = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) throw CommanderError::fsSha256Mismatch("Target file is locked by a concurrent edit.");
    }
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;
    ~EditLock() { ::flock(fd_, LOCK_UN); }

  private:
    int fd_;
};

// How many replacements an edit makes between two looks at its budget.
constexpr int64_t kBudgetCheckInterval = 256;

CommanderError editOverBudget() {
    return CommanderError::resourceCapExceeded("fs_edit exceeded its 5-second time budget.");
}

std::string errnoText(int error) {
    return std::string(std::strerror(error)) + " (errno: " + std::to_string(error) + ")";
}

CommanderError changedByAnotherProgram(std::string_view tool) {
    return CommanderError::fsSha256Mismatch("Another program changed the target file while " + std::string(tool) +
                                            " ran; nothing was written.");
}

FSMutationService::ReadTarget readTargetOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_ctim};
}

// Whether `name` in the folder still holds the file that was read, unchanged.
bool stillHolds(int parentFd, const std::string& name, const FSMutationService::ReadTarget& target) {
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return st.st_dev == target.device && st.st_ino == target.inode && st.st_size == target.size &&
           st.st_ctim.tv_sec == target.changed.tv_sec && st.st_ctim.tv_nsec == target.changed.tv_nsec;
}

// Puts `temporary` in place under `name` only when nothing is there: 0, or
// the errno (EEXIST when a file appeared). Where the file system cannot rename
// without replacing, a hard link does the same; the temporary name then stays
// for its owner to remove.
int renameWithoutReplacing(int parentFd, const std::string& temporary, const std::string& name) {
    if (::renameat2(parentFd, temporary.c_str(), parentFd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(parentFd, temporary.c_str(), parentFd, name.c_str(), 0) == 0) return 0;
    return errno;
}

struct ReplacedFile {
    FSMutationService::ReadTarget target;
    std::string binding;  // the ticket's "replaces"
};

std::string identityBinding(const struct stat& st) {
    return "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
           ":" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// How a "replaces" binding reads: as what a ticket approved, or as what is
// at the target now.
std::string describeBinding(std::string_view binding, bool approved) {
    const auto rest = [&](size_t prefix) { return std::string(binding.substr(prefix)); };
    if (binding == "nothing") return approved ? "a new file" : "no file is there";
    if (binding.starts_with("sha256:")) {
        return (approved ? "replacing the file with SHA-256 " : "the file there has SHA-256 ") + rest(7);
    }
    if (binding.starts_with("file:")) {
        return (approved ? "replacing the file identified as " : "the file there is identified as ") + rest(5);
    }
    return std::string(binding);
}

// The file a write would replace at `name`: what it is (taken before it is
// read, so a change during the read shows later) and how the ticket binds it.
ReplacedFile describeReplaced(int parentFd, const std::string& name) {
    struct stat st {};
    UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) throw CommanderError::fsOutsideAllowRoot("Refusing to write through symbolic link.");
        if (errno == ENOENT) throw changedByAnotherProgram("fs_write");
        // Not readable here: bound by what it is, since its content cannot be.
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw changedByAnotherProgram("fs_write");
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) throw CommanderError::fsSpecialOrHardlinkDenied();
        return {readTargetOf(st), identityBinding(st)};
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        throw CommanderError::fsSpecialOrHardlinkDenied();
    }
    std::string content;
    const int error = preadAllBounded(fd.get(), content, FSMutationService::kMaxWriteBytes);
    if (error == EFBIG) return {readTargetOf(st), identityBinding(st)};
    if (error != 0) throwSystemError("pread", name, error);
    return {readTargetOf(st), "sha256:" + FSReadAndSearchService::sha256Hex(content)};
}

}  // namespace

FSMutationService::FSMutationService(const PathJail& jail, ApprovalStoreProtocol& approvalStore,
                                     bool autoApproveScopedWrites, std::shared_ptr<PermissionGrantLedger> ledger,
                                     const Clock& clock, FSServiceHooks hooks)
    : jail_(jail),
      approvalStore_(approvalStore),
      autoApproveScopedWrites_(autoApproveScopedWrites),
      ledger_(std::move(ledger)),
      clock_(clock),
      hooks_(std::move(hooks)) {}

std::optional<ApprovalTicket> FSMutationService::approve(const std::string& action,
                                                         const std::string& targetKey,
                                                         const std::map<std::string, std::string>& arguments,
                                                         const std::string& targetText,
                                                         const std::string& sessionId,
                                                         const std::optional<std::string>& approvalTicketId,
                                                         std::map<std::string, std::string> metadata) {
    if (autoApproveScopedWrites_) return std::nullopt;
    if (ledger_ && ledger_->hasActiveScopedWriteGrant(targetKey, clock_.now())) return std::nullopt;
    metadata.insert_or_assign(std::string(TicketTarget::kMetadataKey), targetText);
    const CommanderTicketGate::GateDecision decision =
        CommanderTicketGate::evaluateOrCreateTicket(approvalStore_, action, targetKey, "FSFile", arguments,
                                                    metadata, sessionId, approvalTicketId, clock_);
    if (decision.kind() == CommanderTicketGate::GateDecision::Kind::pendingTicket) return decision.ticket();
    return std::nullopt;
}

void FSMutationService::refuseIfChangedSinceApproval(const std::string& ticketId,
                                                     const std::map<std::string, std::string>& arguments) {
    const std::optional<ApprovalTicket> ticket = approvalStore_.getTicket(ticketId);
    if (!ticket || ticket->status != TicketStatus::approved) return;
    const auto approved = ticket->metadata.find(std::string(kReplacesKey));
    const auto now = arguments.find(std::string(kReplacesKey));
    if (approved == ticket->metadata.end() || now == arguments.end() || approved->second == now->second) {
        return;
    }
    // Only what the write replaces differs when the ticket's own binding
    // gives back its digest: the content and the path are the approved ones.
    std::map<std::string, std::string> asApproved = arguments;
    asApproved.insert_or_assign(std::string(kReplacesKey), approved->second);
    if (CommanderTicketGate::argumentsDigest(asApproved) != ticket->argumentsDigest) return;
    throw CommanderError::fsSha256Mismatch(
        "The target file changed since this ticket was approved (approved: " +
        describeBinding(approved->second, true) + "; now: " + describeBinding(now->second, false) +
        "); nothing was written. Next: call fs_write again without approval_ticket to get a ticket for the "
        "file as it is now, and have a person approve that one.");
}

void FSMutationService::removeStaleTemporaries(int parentFd) const {
    const std::optional<std::vector<std::string>> names = listDirectoryFd(parentFd);
    if (!names) return;
    const double cutoff = clock_.now() - kStaleTemporarySeconds;
    for (const std::string& name : *names) {
        if (name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) != 0) continue;
        struct stat st {};
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) continue;
        const double modified =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        if (modified < cutoff) (void)::unlinkat(parentFd, name.c_str(), 0);
    }
}

void FSMutationService::replaceThroughTemporary(int parentFd, const std::string& name, std::string_view data,
                                                const std::optional<ReadTarget>& replaced,
                                                std::string_view tool) const {
    removeStaleTemporaries(parentFd);
    const std::string temporary = std::string(kTemporaryPrefix) + uuidV4(UuidCase::upper);
    UniqueFd fd(::openat(parentFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw ServiceError::invalidParameter("path", "Unable to create temporary write file.");
    TemporaryEntry entry(parentFd, temporary);
    if (::fchmod(fd.get(), 0600) != 0) {
        throw ServiceError::storageIOError("fchmod of the temporary write file failed: " + errnoText(errno));
    }
    if (const int error = writeAll(fd.get(), data); error != 0) {
        throw ServiceError::storageIOError("write of the temporary write file failed: " + errnoText(error));
    }
    const int flushed = hooks_.flush ? hooks_.flush(fd.get()) : ::fsync(fd.get());
    if (flushed != 0 && errno != EINVAL) {
        throw ServiceError::storageIOError("fsync of the temporary write file failed: " + errnoText(errno));
    }
    fd.reset();
    if (hooks_.beforeReplace) hooks_.beforeReplace();
    if (!replaced) {
        const int error = renameWithoutReplacing(parentFd, temporary, name);
        if (error == EEXIST) throw changedByAnotherProgram(tool);
        if (error != 0) throw ServiceError::invalidParameter("path", "Failed atomic rename onto target file.");
        // After a hard link the temporary name is still there: the entry removes it.
        struct stat st {};
        if (::fstatat(parentFd, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) entry.dismiss();
        return;
    }
    if (!stillHolds(parentFd, name, *replaced)) throw changedByAnotherProgram(tool);
    if (::renameat(parentFd, temporary.c_str(), parentFd, name.c_str()) != 0) {
        throw ServiceError::invalidParameter("path", "Failed atomic rename onto target file.");
    }
    entry.dismiss();
}

FSMutationResult<FSWriteSummary> FSMutationService::writeFile(std::string_view path, std::string_view content,
                                                              const std::string& sessionId,
                                                              const std::optional<std::string>& approvalTicketId) {
    if (content.size() > kMaxWriteBytes) {
        throw CommanderError::resourceCapExceeded("fs_write payload exceeds 4 MiB limit.");
    }
    if (SecretFileDenylist::isDenied(path)) throw CommanderError::fsSecretDenylist();
    // Nothing is made before the ticket: missing parent folders are only
    // planned, and created once the write may go ahead.
    PinnedCreationTarget pinned = jail_.planCreation(path);
    if (hooks_.afterResolve) hooks_.afterResolve();
    const std::string fullTargetPath = pinned.target.fullTargetPath;
    const std::string& name = pinned.target.fileName;
    const bool existed = pinned.parent && inspectExistingWriteTarget(pinned.parent.get(), name);
    std::optional<ReplacedFile> replaced;
    if (existed) replaced = describeReplaced(pinned.parent.get(), name);
    const std::string digest = FSReadAndSearchService::sha256Hex(content);
    const std::string binding = replaced ? replaced->binding : std::string("nothing");
    const std::map<std::string, std::string> arguments{
        {"content_sha256", digest}, {"mode", "0600"}, {std::string(kReplacesKey), binding}};
    std::optional<ApprovalTicket> pending;
    try {
        pending = approve("fs_write", fullTargetPath, arguments,
                          TicketTarget::quoteWord(fullTargetPath) + " (" +
                              TicketTarget::count(content.size(), "byte") +
                              (existed ? ", replaces the file)" : ", new file)"),
                          sessionId, approvalTicketId, {{std::string(kReplacesKey), binding}});
    } catch (const ServiceError& error) {
        if (error.kind() == ServiceError::Case::tamperedArgumentsDigest && approvalTicketId) {
            refuseIfChangedSinceApproval(Text::trimWhitespaceAndNewlines(*approvalTicketId), arguments);
        }
        throw;
    }
    if (pending) return {std::move(*pending)};
    if (!pinned.parent) {
        pinned = jail_.openForCreation(path, true);
        // The folders made now must be the ones the ticket named.
        if (pinned.target.fullTargetPath != fullTargetPath) throw CommanderError::fsOutsideAllowRoot();
    }
    const int parentFd = pinned.parent.get();
    if (inspectExistingWriteTarget(parentFd, name) != existed) throw changedByAnotherProgram("fs_write");
    replaceThroughTemporary(parentFd, name, content,
                            replaced ? std::optional<ReadTarget>(replaced->target) : std::nullopt, "fs_write");
    return {FSWriteSummary{fullTargetPath, static_cast<int64_t>(content.size()), digest, !existed}};
}

FSMutationService::TextEdit FSMutationService::applyTextEdit(std::string_view text, std::string_view oldText,
                                                             std::string_view newText, bool replaceAll,
                                                             const std::function<bool()>& outOfTime) {
    TextEdit edit;
    edit.updated.reserve(text.size());
    size_t position = 0;
    for (;;) {
        if (outOfTime && edit.replacements % kBudgetCheckInterval == 0 && outOfTime()) throw editOverBudget();
        const size_t found = LiteralSearch::find(text, oldText, position);
        if (found == std::string_view::npos) {
            if (edit.replacements == 0) {
                throw ServiceError::invalidParameter("old_text", "old_text not found in target file.");
            }
            edit.updated.append(text.substr(position));
            return edit;
        }
        if (++edit.replacements == 2 && !replaceAll) {
            throw ServiceError::invalidParameter(
                "old_text", "old_text matched multiple locations; set replace_all to true or supply unique context.");
        }
        edit.updated.append(text.substr(position, found - position));
        edit.updated.append(newText);
        // Every replacement counts: a short old text replaced by a long new one
        // everywhere would otherwise grow the result far past what is written.
        if (replaceAll && edit.updated.size() > kMaxWriteBytes) {
            throw CommanderError::resourceCapExceeded("fs_edit payload exceeds 4 MiB limit.");
        }
        position = found + oldText.size();
    }
}

FSMutationResult<FSEditSummary> FSMutationService::editFile(std::string_view path, std::string_view oldText,
                                                            std::string_view newText, std::string_view expectedSha256,
                                                            bool replaceAll, const std::string& sessionId,
                                                            const std::optional<std::string>& approvalTicketId) {
    if (oldText.empty()) throw ServiceError::invalidParameter("old_text", "old_text cannot be empty.");
    const MonotonicClock& budgetClock = hooks_.budgetClock ? *hooks_.budgetClock : SystemMonotonicClock::instance();
    const double deadline = budgetClock.seconds() + kMaxEditWallSeconds;
    const auto outOfTime = [&] { return budgetClock.seconds() >= deadline; };
    if (SecretFileDenylist::isDenied(path)) throw CommanderError::fsSecretDenylist();
    const PinnedExistingPath pinned = jail_.openExisting(path, false);
    const int fd = pinned.leaf.get();
    const std::string& realPath = pinned.path.realPath;
    const EditLock lock(fd);
    if (hooks_.afterResolve) hooks_.afterResolve();

    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        throw CommanderError::fsSpecialOrHardlinkDenied();
    }
    if (st.st_size > static_cast<off_t>(kMaxWriteBytes)) {
        throw CommanderError::resourceCapExceeded("Target file exceeds 4 MiB edit limit.");
    }
    std::string current;
    if (const int error = preadAll(fd, current); error != 0) throwSystemError("pread", realPath, error);
    const std::string oldDigest = FSReadAndSearchService::sha256Hex(current);
    if (Text::toLower(Text::trimWhitespaceAndNewlines(expectedSha256)) != oldDigest) {
        throw CommanderError::fsSha256Mismatch();
    }
    if (!Text::isValidUtf8(current)) throw ServiceError::invalidParameter("path", "Target file is not valid UTF-8 text.");
    TextEdit edit = applyTextEdit(current, oldText, newText, replaceAll, outOfTime);
    if (edit.updated.size() > kMaxWriteBytes) {
        throw CommanderError::resourceCapExceeded("fs_edit payload exceeds 4 MiB limit.");
    }
    const std::string newDigest = FSReadAndSearchService::sha256Hex(edit.updated);
    if (outOfTime()) throw editOverBudget();
    if (std::optional<ApprovalTicket> pending = approve(
            "fs_edit", realPath, {{"expected_sha256", oldDigest}, {"new_sha256", newDigest}},
            TicketTarget::quoteWord(realPath) + " (" + TicketTarget::count(edit.updated.size(), "byte") + " after " +
                TicketTarget::count(static_cast<uint64_t>(edit.replacements), "replacement") + ")",
            sessionId, approvalTicketId)) {
        return {std::move(*pending)};
    }
    replaceThroughTemporary(pinned.parent.get(), pinned.leafName, edit.updated, readTargetOf(st), "fs_edit");
    return {FSEditSummary{realPath, oldDigest, newDigest, static_cast<int64_t>(edit.updated.size()),
                          edit.replacements}};
}

}  // namespace kestrane
