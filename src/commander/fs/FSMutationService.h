#pragma once
// The two mutating file tools: write a whole file, and replace exact text in
// an existing UTF-8 file. Each stays inside the allow-roots, refuses secret
// files, is bounded to 4 MiB, and needs an approved single-use ticket bound to
// the path and the new content's digest, unless the profile auto-approves
// scoped writes or an active scoped-write grant covers the target.
//
// A target is replaced through a temporary file ".kestrane-tmp-<UUID>" made
// O_EXCL|O_NOFOLLOW in the same directory, set to mode 0600, written, flushed
// and renamed over the target, all relative to the parent directory's
// descriptor that the jail verified: no path text is re-resolved after the
// jail's walk. The temporary never outlives the call, and when any step fails
// before the rename the target is unchanged. A flush that fails (other than
// EINVAL, a file system that has no flush) fails the call.
//
// Two edits of one file exclude each other with a non-blocking flock on the
// target; the loser fails at once. Other programs take no lock and often save
// by rename, so just before its rename a write or an edit looks at the name
// once more: an edit, and a write that replaces a file, go ahead only when the
// name still holds the very file they read (device, inode, size and change
// time); a write of a new file renames without replacing anything. Otherwise
// the call fails with ERR_FS_SHA256_MISMATCH ("Another program changed the
// target file ...; nothing was written.") and the other program's file stays.
//
// A write's ticket binds what it replaces ("replaces"): "nothing" for a new
// file; "sha256:" and the digest of the file's content when it is at most
// 4 MiB and readable; else "file:" and its device, inode, size and change time.
// The ticket's metadata keeps the same text under "replaces", so a retry
// whose only difference is the file there now is told so: a file that
// appears, changes or goes after the approval is refused with
// ERR_FS_SHA256_MISMATCH ("The target file changed since this ticket was
// approved ...; nothing was written. Next: ..."), the ticket left approved,
// and needs a new ticket.
//
// Errors: CommanderError (ERR_RESOURCE_CAP_EXCEEDED, ERR_FS_SECRET_DENYLIST,
// ERR_FS_SHA256_MISMATCH, ERR_FS_SPECIAL_OR_HARDLINK_DENIED,
// ERR_FS_OUTSIDE_ALLOW_ROOT and the jail's), ServiceError invalidParameter and
// storageIOError, and the ticket gate's and the grant ledger's errors.
//
// Threads: no mutable state of its own; the store and ledger serialize theirs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "commander/fs/FSReadAndSearchService.h"
#include "commander/fs/FSRecords.h"
#include "commander/fs/PathJail.h"
#include "core/ApprovalStoreProtocol.h"
#include "governance/PermissionGrantLedger.h"
#include "support/Time.h"

namespace kestrane {

class FSMutationService {
  public:
    static constexpr size_t kMaxWriteBytes = 4194304;
    // The monotonic seconds an edit may spend before it asks for a ticket.
    static constexpr double kMaxEditWallSeconds = 5.0;
    // The age after which a temporary file left in a folder is taken as a
    // killed write's.
    static constexpr double kStaleTemporarySeconds = 600.0;

    // `jail`, `approvalStore` and `clock` must outlive the service; `ledger`
    // may be null (no grants in use).
    FSMutationService(const PathJail& jail, ApprovalStoreProtocol& approvalStore, bool autoApproveScopedWrites,
                      std::shared_ptr<PermissionGrantLedger> ledger, const Clock& clock = SystemClock::instance(),
                      FSServiceHooks hooks = {});

    // Creates or replaces the file; missing parent directories are created
    // (mode 0700) once the write may go ahead, never for a call that ends
    // with a pending ticket. "created" is decided before the approval step,
    // and the file is then created or replaced as the ticket said, or not at all.
    [[nodiscard]] FSMutationResult<FSWriteSummary> writeFile(std::string_view path, std::string_view content,
                                                             const std::string& sessionId,
                                                             const std::optional<std::string>& approvalTicketId);
    // Replaces `oldText` (literal, non-overlapping, left to right) once, or
    // every occurrence with replaceAll; the file's current digest must equal
    // `expectedSha256` (trimmed, case-insensitive).
    [[nodiscard]] FSMutationResult<FSEditSummary> editFile(std::string_view path, std::string_view oldText,
                                                           std::string_view newText, std::string_view expectedSha256,
                                                           bool replaceAll, const std::string& sessionId,
                                                           const std::optional<std::string>& approvalTicketId);

    // The device, inode, size and change time of the file a call read; any
    // write to it, and any other file put in its place, changes one of them.
    struct ReadTarget {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec changed {};
    };

    struct TextEdit {
        std::string updated;
        int64_t replacements = 0;
    };
    // Throws ServiceError invalidParameter "old_text" when there is no match,
    // or a second one without replaceAll; with replaceAll,
    // ERR_RESOURCE_CAP_EXCEEDED as soon as the result passes 4 MiB. Linear in
    // the text; `outOfTime`, looked at every few hundred replacements, ends it
    // with ERR_RESOURCE_CAP_EXCEEDED "fs_edit exceeded its 5-second time budget.".
    [[nodiscard]] static TextEdit applyTextEdit(std::string_view text, std::string_view oldText,
                                                std::string_view newText, bool replaceAll,
                                                const std::function<bool()>& outOfTime = {});

  private:
    // Nullopt: the operation may run; else the pending ticket, whose
    // metadata carries `targetText` for the person.
    [[nodiscard]] std::optional<ApprovalTicket> approve(const std::string& action, const std::string& targetKey,
                                                        const std::map<std::string, std::string>& arguments,
                                                        const std::string& targetText, const std::string& sessionId,
                                                        const std::optional<std::string>& approvalTicketId,
                                                        std::map<std::string, std::string> metadata = {});
    // After the gate refused a write's ticket for its arguments: throws the
    // changed-target refusal when the approved ticket differs only in what
    // the write replaces; returns otherwise (the gate's refusal stands).
    void refuseIfChangedSinceApproval(const std::string& ticketId,
                                      const std::map<std::string, std::string>& arguments);
    // Before a temporary is made in a folder: the temporaries there that a
    // killed write left (this user's, singly linked regular files, last
    // changed more than 10 minutes ago) are removed.
    void removeStaleTemporaries(int parentFd) const;
    // Replaces `name` with `data` when `replaced` is given and the name still
    // holds that file, or creates it when `replaced` is absent and the name is
    // still free; `tool` names the call in the refusal.
    void replaceThroughTemporary(int parentFd, const std::string& name, std::string_view data,
                                 const std::optional<ReadTarget>& replaced, std::string_view tool) const;

    const PathJail& jail_;
    ApprovalStoreProtocol& approvalStore_;
    bool autoApproveScopedWrites_;
    std::shared_ptr<PermissionGrantLedger> ledger_;
    const Clock& clock_;
    FSServiceHooks hooks_;
};

}  // namespace kestrane
