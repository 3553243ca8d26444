#pragma once
// The file-backed approval tickets: one JSON file per ticket in a per-user
// directory shared by every process of the user. The files are the truth;
// nothing is cached.
//
// Files: "ticket-<id>.json", mode 0600, compact JSON with sorted keys and no
// trailing line break. A new ticket is written to "<final>.tmp.<UUID>" and
// renamed into place; updates rewrite the file in place while holding flock on
// it, so one ticket's read-decide-write is serialized across threads and
// processes. Ticket files are opened without following links and re-checked
// (regular file, owned by the expected uid) on the opened descriptor.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ApprovalError.h"
#include "core/ApprovalStoreProtocol.h"
#include "support/Environment.h"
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
    // Counts only the files actually removed.
    int64_t purgeExpiredTickets() override;

  private:
    void secureBaseDirectory() const;
    // Opens, checks and locks a ticket for update; runs `transition` under the
    // lock. The lock is released and the file closed on every path.
    ApprovalTicket updateTicket(
        const std::string& ticketId,
        const std::function<ApprovalTicket(ApprovalTicket ticket, int fd)>& transition);
    [[nodiscard]] ApprovalTicket readTicket(int fd, const std::string& ticketId) const;
    static void writeTicket(const ApprovalTicket& ticket, int fd);
    // The tickets of the directory that are regular files owned by the
    // expected uid and decode; with the name of each file.
    struct ListedTicket {
        std::string fileName;
        ApprovalTicket ticket;
    };
    [[nodiscard]] std::vector<ListedTicket> scanDirectory(int directoryFd) const;

    std::string baseDirectory_;
    std::optional<std::string> runtimeDirectory_;
    double defaultTTL_;
    const Clock& clock_;
    uid_t expectedUid_;

    std::mutex observerLock_;
    CreationHandler onTicketCreated_;
};

}  // namespace kestrane
