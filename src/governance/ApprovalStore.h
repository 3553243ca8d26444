#pragma once
// The file-backed approval tickets: one JSON file per ticket in a per-user
// directory shared by every process of the user. The files are the truth;
// nothing is cached.
//
// Files: "ticket-<id>.json", mode 0600, compact JSON with sorted keys and no
// trailing line break. Every write, creation and update alike, goes to
// "<final>.tmp.<UUID>" in the same directory, is fsync'ed, renamed over the
// final name and the directory fsync'ed: a reader (who takes no lock) sees the
// old ticket or the new one, never a part, and a crash or a full disk at any
// step leaves the old one. Updates hold flock on ".tickets.lock", a file of
// the directory that is never replaced, for the whole read-decide-write, so
// they are serialized across threads and processes. Creates and renames are
// made relative to a descriptor of the directory checked with fstat. Ticket
// files are opened without following links and re-checked (regular file,
// owned by the expected uid) on the opened descriptor.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ApprovalError.h"
#include "core/ApprovalStoreProtocol.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Time.h"

namespace kestrane {

class ApprovalStore final : public ApprovalStoreProtocol {
  public:
    using CreationHandler = std::function<void(const ApprovalTicket&)>;

    // Where the tickets live.
    struct Location {
        // A directory given by the caller; it gets the ticket-directory checks
        // only (see ensureDirectorySecurity).
        static Location explicitDirectory(std::string baseDirectory);
        // "approvals" in the per-user runtime directory of `uid`, located with
        // `env` (TMPDIR). The runtime directory itself is checked before use:
        // created 0700 when missing, refused when it is a link, not a
        // directory, or owned by another user.
        static Location runtimeDirectory(const Environment& env, uid_t uid);

        std::string baseDirectory;
        std::optional<std::string> runtimeDirectoryPath;  // set for the default location
    };

    // Secures the directory (see ensureDirectorySecurity). `defaultTTL` below 0
    // or NaN is taken as 0. `clock` must outlive the store; `expectedUid` is the
    // owner every directory and ticket file must have (the real uid in
    // production). Throws ApprovalError, or SystemError when the directory
    // cannot be created.
    ApprovalStore(Location location, double defaultTTL, const Clock& clock, uid_t expectedUid);

    ApprovalStore(const ApprovalStore&) = delete;
    ApprovalStore& operator=(const ApprovalStore&) = delete;

    [[nodiscard]] const std::string& baseDirectory() const { return baseDirectory_; }
    [[nodiscard]] double defaultTTL() const { return defaultTTL_; }

    // Installs (or, with an empty function, clears) the handler told of every
    // new ticket. It is called on the creating thread after the ticket file is
    // in place and after the handler lock is released, so it may call the
    // store again.
    void setOnTicketCreated(CreationHandler handler);

    // Creates `directory` (with parents, 0700) when missing, then refuses a
    // symbolic link or non-directory (storagePermissionDenied) and a foreign
    // owner (storageDirectoryOwnershipMismatch), and sets the mode to 0700.
    // Throws SystemError when creation fails.
    static void ensureDirectorySecurity(const std::string& directory, uid_t expectedUid);

    // Refuses an empty id, one of more than 64 grapheme clusters, and one with
    // anything but letters, marks and digits of any script, "-" and "_"; each
    // with serializationError.
    static void validateTicketId(const std::string& ticketId);

    // Validates the id, then base/"ticket-<id>.json".
    [[nodiscard]] std::string ticketFilePath(const std::string& ticketId) const;

    using ApprovalStoreProtocol::approveTicket;
    using ApprovalStoreProtocol::createTicket;
    using ApprovalStoreProtocol::listTickets;
    using ApprovalStoreProtocol::rejectTicket;

    ApprovalTicket createTicket(const std::string& action, const ElementLocator& locator,
                                const StringMap& arguments, const StringMap& metadata,
                                const std::string& sessionId, const std::optional<std::string>& callerId,
                                const std::optional<std::string>& spaceId) override;
    // A pending ticket past its expiry is reported as expired; nothing is
    // written. Read and decode failures pass through as SystemError,
    // JsonParseError or std::invalid_argument.
    [[nodiscard]] std::optional<ApprovalTicket> getTicket(const std::string& ticketId) override;
    ApprovalTicket approveTicket(const std::string& ticketId,
                                 const std::optional<std::string>& approvedBy) override;
    ApprovalTicket rejectTicket(const std::string& ticketId, const std::optional<std::string>& rejectedBy,
                                const std::optional<std::string>& reason) override;
    ApprovalTicket consumeTicket(const std::string& ticketId) override;
    ApprovalTicket invalidateTicket(const std::string& ticketId, const std::string& reason) override;
    // Stored statuses, oldest first; unreadable, foreign-owned and linked
    // entries are skipped.
    [[nodiscard]] std::vector<ApprovalTicket> listTickets(const std::optional<TicketStatus>& status) override;
    // Removes expired tickets and files named as tickets that cannot be read
    // as one; counts only the files actually removed. Also removes, without
    // counting them, write temporaries older than the default lifetime.
    int64_t purgeExpiredTickets() override;

    // The store's lock file in the base directory.
    static constexpr std::string_view lockFileName = ".tickets.lock";
    // The largest ticket file read. A ticket is its locator, its arguments and
    // its metadata, whose target text holds the whole text to type, input or
    // command line the agent sent (a request line is at most 8 MiB) quoted with
    // escapes, which take up to three times the bytes, and then JSON-escaped:
    // under 64 MiB whatever the request. A file above this is damage or
    // planted, and refused before it is read.
    static constexpr size_t maxTicketFileBytes = size_t{64} * 1024 * 1024;

    // Test seam: called before each step of writing a ticket file ("create",
    // "write", "fsync", "rename", "fsync-directory"); a non-zero result makes
    // that step fail with that errno. A hook may also end the process there.
    using FileStepHook = std::function<int(std::string_view step)>;
    void setFileStepHookForTesting(FileStepHook hook) { fileStepHook_ = std::move(hook); }

  private:
    using TicketWriter = std::function<void(const ApprovalTicket&)>;
    using Transition = std::function<ApprovalTicket(ApprovalTicket ticket, const TicketWriter& write)>;
    enum class Commit { creation, update };

    void secureBaseDirectory() const;
    // The base directory, opened without following a link and checked with
    // fstat (a directory owned by the expected uid). Throws ApprovalError.
    [[nodiscard]] UniqueFd openBaseDirectory() const;
    // Checks the ticket file (missing, link, type, owner: the update errors
    // in their order) and returns it opened for reading.
    [[nodiscard]] UniqueFd openTicketForUpdate(int directoryFd, const std::string& fileName,
                                               const std::string& ticketId) const;
    // Blocks for the store's flock. Throws lockAcquisitionFailed.
    [[nodiscard]] HeldFileLock lockStore(int directoryFd, const std::string& ticketId) const;
    // Checks the ticket, takes the store's lock, reads the ticket as it is
    // under the lock and runs `transition`, which writes through `write`.
    // The lock is released on every path.
    ApprovalTicket updateTicket(const std::string& ticketId, const Transition& transition);
    [[nodiscard]] ApprovalTicket readTicket(int fd, const std::string& ticketId) const;
    // The ticket `bytes` hold; serializationError naming `path` when they
    // hold none.
    [[nodiscard]] ApprovalTicket decodeTicket(std::string_view bytes, const std::string& ticketId,
                                              const std::string& path) const;
    void writeTicket(const ApprovalTicket& ticket, int directoryFd, const std::string& fileName) const;
    // Temporary file, full write, fsync, rename over `finalName`, directory
    // fsync; the temporary never outlives a failure. Texts differ between a
    // creation and an update as each operation words them.
    void commitTicketFile(int directoryFd, const std::string& finalName, std::string_view bytes,
                          Commit kind) const;
    [[nodiscard]] int fileStep(std::string_view step) const;

    struct ListedTicket {
        std::string fileName;
        ApprovalTicket ticket;
    };
    // The directory's ticket files that are regular files owned by the
    // expected uid: those that decode, those that do not, and the names of
    // write temporaries.
    struct DirectoryScan {
        std::vector<ListedTicket> tickets;
        std::vector<std::string> undecodable;
        std::vector<std::string> temporaries;
    };
    [[nodiscard]] DirectoryScan scanDirectory(int directoryFd) const;

    std::string baseDirectory_;
    std::optional<std::string> runtimeDirectory_;
    double defaultTTL_;
    const Clock& clock_;
    uid_t expectedUid_;

    std::mutex observerLock_;
    CreationHandler onTicketCreated_;
    FileStepHook fileStepHook_;
};

}  // namespace kestrane
