#include "governance/ApprovalStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/KestraneIdentity.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::string_view kTicketPrefix = "ticket-";
constexpr std::string_view kSymlinkReason = "Ticket file is a symbolic link.";

std::string errnoText(int error) {
    return std::to_string(error);
}

ApprovalError symlinkRefusal(const std::string& path) {
    return ApprovalError::storagePermissionDenied(path, std::string(kSymlinkReason));
}

// Maps a failed directory check to the store's errors. A failed creation is
// the platform's own error.
[[noreturn]] void throwDirectoryFailure(const DirectoryCheck& check, const std::string& path,
                                        uid_t expectedUid) {
    switch (check.failure) {
        case DirectoryCheckFailure::createFailed:
            throwSystemError("mkdir", path, check.error);
        case DirectoryCheckFailure::statFailed:
        case DirectoryCheckFailure::modeChangeFailed:
            throw ApprovalError::storagePermissionDenied(
                path, "Failed to stat base directory (errno: " + errnoText(check.error) + ").");
        case DirectoryCheckFailure::symbolicLink:
            throw ApprovalError::storagePermissionDenied(path, "Directory is a symbolic link.");
        case DirectoryCheckFailure::notDirectory:
            throw ApprovalError::storagePermissionDenied(path, "Path is not a directory.");
        case DirectoryCheckFailure::foreignOwner:
        case DirectoryCheckFailure::none:
            break;
    }
    throw ApprovalError::storageDirectoryOwnershipMismatch(path, expectedUid, check.actualUid);
}

// An open of `path` with O_NOFOLLOW failed with ELOOP: a link that leads
// nowhere counts as no ticket at all, any other link is refused.
bool isDanglingLink(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Ticket files by name: "ticket-" prefix and the extension "json", so the
// temporary "….json.tmp.<UUID>" files never match.
bool isTicketFileName(std::string_view name) {
    if (!Text::startsWith(name, kTicketPrefix)) return false;
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot + 1) == "json";
}

// Releases flock on scope exit; the descriptor is closed by its UniqueFd.
class HeldLock {
  public:
    explicit HeldLock(int fd) : fd_(fd) {}
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { unlock(fd_); }

  private:
    int fd_;
};

}  // namespace

// --- construction and directories ------------------------------------------

ApprovalStore::Location ApprovalStore::Location::explicitDirectory(std::string baseDirectory) {
    return Location{std::move(baseDirectory), std::nullopt};
}

ApprovalStore::Location ApprovalStore::Location::runtimeDirectory(const Environment& env, uid_t uid) {
    std::string runtime = KestraneIdentity::storageDirectoryURL(static_cast<uint32_t>(uid), env);
    std::string base = joinPath(runtime, "approvals");
    return Location{std::move(base), std::move(runtime)};
}

ApprovalStore::ApprovalStore(Location location, double defaultTTL, const Clock& clock, uid_t expectedUid)
    : baseDirectory_(std::move(location.baseDirectory)),
      runtimeDirectory_(std::move(location.runtimeDirectoryPath)),
      defaultTTL_(defaultTTL >= 0 ? defaultTTL : 0),  // also maps NaN to 0
      clock_(clock),
      expectedUid_(expectedUid) {
    secureBaseDirectory();
}

void ApprovalStore::setOnTicketCreated(CreationHandler handler) {
    std::lock_guard<std::mutex> guard(observerLock_);
    onTicketCreated_ = std::move(handler);
}

void ApprovalStore::ensureDirectorySecurity(const std::string& directory, uid_t expectedUid) {
    DirectoryCheck check = secureRuntimeDirectory(directory, expectedUid);
    if (!check.ok()) throwDirectoryFailure(check, directory, expectedUid);
}

void ApprovalStore::secureBaseDirectory() const {
    // The default location lies in the shared temporary directory under a
    // predictable name that another user could create first; it must be ours
    // before anything is created inside it.
    if (runtimeDirectory_) ensureDirectorySecurity(*runtimeDirectory_, expectedUid_);
    ensureDirectorySecurity(baseDirectory_, expectedUid_);
}

void ApprovalStore::validateTicketId(const std::string& ticketId) {
    if (ticketId.empty()) throw ApprovalError::serializationError(ticketId, "Ticket ID cannot be empty.");
    if (Text::graphemeCount(ticketId) > 64) {
        throw ApprovalError::serializationError(ticketId,
                                                "Ticket ID exceeds maximum length of 64 characters.");
    }
    for (char32_t c : Text::toScalars(ticketId)) {
        if (c == U'-' || c == U'_' || Text::isLetterMarkOrNumber(c)) continue;
        throw ApprovalError::serializationError(
            ticketId, "Path traversal or illegal characters detected in ticket ID: '" + ticketId + "'.");
    }
}

std::string ApprovalStore::ticketFilePath(const std::string& ticketId) const {
    validateTicketId(ticketId);
    return joinPath(baseDirectory_, std::string(kTicketPrefix) + ticketId + ".json");
}

// --- creation ---------------------------------------------------------------

ApprovalTicket ApprovalStore::createTicket(const std::string& action, const ElementLocator& locator,
                                           const StringMap& arguments, const StringMap& metadata,
                                           const std::string& sessionId,
                                           const std::optional<std::string>& callerId,
                                           const std::optional<std::string>& spaceId) {
    secureBaseDirectory();

    const double now = clock_.now();
    ApprovalTicket ticket;
    ticket.action = action;
    ticket.targetDigest = ApprovalTicket::computeTargetDigest(locator);
    ticket.argumentsDigest = ApprovalTicket::computeArgumentsDigest(arguments);
    ticket.refId = locator.refId;
    ticket.status = TicketStatus::pending;
    ticket.createdAt = now;
    ticket.expiresAt = now + defaultTTL_;
    ticket.sessionId = sessionId;
    ticket.callerId = callerId;
    ticket.spaceId = spaceId;

    ticket.metadata = metadata;
    ticket.metadata["createdAtIso"] = iso8601(now);
    ticket.metadata["createdPid"] = std::to_string(::getpid());
    ticket.metadata["sessionId"] = sessionId;
    if (callerId) ticket.metadata["callerId"] = *callerId;
    if (spaceId) ticket.metadata["spaceId"] = *spaceId;

    // The locator is prolonged to the ticket's expiry, never shortened (a NaN
    // expiry is not "later" and is replaced too).
    ticket.locator =
        locator.withExpiresAt(locator.expiresAt > ticket.expiresAt ? locator.expiresAt : ticket.expiresAt);

    ticket.ticketId = uuidV4(UuidCase::upper);
    const std::string finalPath = ticketFilePath(ticket.ticketId);
    const std::string encoded = writeJson(toJson(ticket));  // JsonWriteError passes through

    const std::string tempPath = finalPath + ".tmp." + uuidV4(UuidCase::upper);
    OpenResult opened = openFile(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened.fd) {
        throw ApprovalError::storagePermissionDenied(
            tempPath, "Failed to create temp ticket file (errno: " + errnoText(opened.error) + ").");
    }
    UniqueFd fd = std::move(opened.fd);
    auto discard = [&] {
        fd.reset();
        ::unlink(tempPath.c_str());
    };

    (void)::fchmod(fd.get(), 0600);
    if (auto st = fstatFd(fd.get()); st && st->st_uid != expectedUid_) {
        discard();
        throw ApprovalError::storageDirectoryOwnershipMismatch(tempPath, expectedUid_, st->st_uid);
    }
    int error = writeAll(fd.get(), encoded);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (error != 0) {
        discard();
        throw ApprovalError::storagePermissionDenied(
            tempPath, "Failed to write complete data to '" + tempPath + "': errno " + errnoText(error));
    }
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        const int renameError = errno;
        discard();
        throw ApprovalError::storagePermissionDenied(
            finalPath, "Failed to commit ticket file (errno: " + errnoText(renameError) + ").");
    }
    // Through the descriptor, not the path, so nothing swapped in after the
    // rename can be changed.
    (void)::fchmod(fd.get(), 0600);
    fd.reset();

    CreationHandler handler;
    {
        std::lock_guard<std::mutex> guard(observerLock_);
        handler = onTicketCreated_;
    }
    if (handler) handler(ticket);
    return ticket;
}

// --- reading ----------------------------------------------------------------

std::optional<ApprovalTicket> ApprovalStore::getTicket(const std::string& ticketId) {
    const std::string path = ticketFilePath(ticketId);
    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) {
        if (opened.error == ENOENT) return std::nullopt;
        if (opened.error == ELOOP) {
            if (isDanglingLink(path)) return std::nullopt;
            throw symlinkRefusal(path);
        }
        throwSystemError("open", path, opened.error);
    }
    auto st = fstatFd(opened.fd.get());
    if (!st) throwSystemError("fstat", path, errno);
    if (!S_ISREG(st->st_mode)) throw symlinkRefusal(path);
    if (st->st_uid != expectedUid_) {
        throw ApprovalError::storageDirectoryOwnershipMismatch(path, expectedUid_, st->st_uid);
    }
    std::string bytes;
    if (int error = readAll(opened.fd.get(), bytes); error != 0) throwSystemError("read", path, error);
    ApprovalTicket ticket = approvalTicketFromJson(parseJson(bytes), clock_);
    if (ticket.status == TicketStatus::pending && ticket.isExpired(clock_))
        ticket.status = TicketStatus::expired;
    return ticket;
}

ApprovalTicket ApprovalStore::readTicket(int fd, const std::string& ticketId) const {
    std::string bytes;
    // A read error ends the input; what was read is judged below.
    (void)preadAll(fd, bytes);
    if (bytes.empty()) throw ApprovalError::serializationError(ticketId, "Ticket file was empty.");
    try {
        return approvalTicketFromJson(parseJson(bytes), clock_);
    } catch (const JsonParseError& e) {
        throw ApprovalError::serializationError(ticketId, e.what());
    } catch (const std::invalid_argument& e) {
        throw ApprovalError::serializationError(ticketId, e.what());
    }
}

void ApprovalStore::writeTicket(const ApprovalTicket& ticket, int fd) {
    std::string encoded;
    try {
        encoded = writeJson(toJson(ticket));
    } catch (const JsonWriteError& e) {
        throw ApprovalError::serializationError(ticket.ticketId, e.what());
    }
    auto fail = [fd](int error) {
        throw ApprovalError::storagePermissionDenied(
            "fd:" + std::to_string(fd), "Failed to write complete data: errno " + errnoText(error));
    };
    // In place: the lock lives on this inode, so the file is never replaced.
    int result;
    do {
        result = ::ftruncate(fd, 0);
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail(errno);
    if (::lseek(fd, 0, SEEK_SET) < 0) fail(errno);
    if (int error = writeAll(fd, encoded); error != 0) fail(error);
    if (::fsync(fd) != 0) fail(errno);
}

// --- updates ----------------------------------------------------------------

ApprovalTicket ApprovalStore::updateTicket(
    const std::string& ticketId,
    const std::function<ApprovalTicket(ApprovalTicket ticket, int fd)>& transition) {
    const std::string path = ticketFilePath(ticketId);
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it changes
    // nothing for regular files or for flock.
    OpenResult opened = openFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) {
        if (opened.error == ENOENT) throw ApprovalError::ticketNotFound(ticketId);
        if (opened.error == ELOOP) {
            if (isDanglingLink(path)) throw ApprovalError::ticketNotFound(ticketId);
            throw symlinkRefusal(path);
        }
        throw ApprovalError::lockAcquisitionFailed(ticketId, opened.error);
    }
    const int fd = opened.fd.get();
    auto st = fstatFd(fd);
    if (!st) throw ApprovalError::lockAcquisitionFailed(ticketId, errno);
    if (!S_ISREG(st->st_mode)) throw symlinkRefusal(path);
    if (st->st_uid != expectedUid_) {
        throw ApprovalError::storageDirectoryOwnershipMismatch(path, expectedUid_, st->st_uid);
    }
    if (int error = lockExclusive(fd); error != 0)
        throw ApprovalError::lockAcquisitionFailed(ticketId, error);
    HeldLock held(fd);
    return transition(readTicket(fd, ticketId), fd);
}

ApprovalTicket ApprovalStore::approveTicket(const std::string& ticketId,
                                            const std::optional<std::string>& approvedBy) {
    return updateTicket(ticketId, [&](ApprovalTicket ticket, int fd) {
        if (ticket.status != TicketStatus::pending) {
            throw ApprovalError::invalidStatusTransition(ticketId, ticket.status, TicketStatus::approved);
        }
        const double now = clock_.now();
        if (now > ticket.expiresAt) {
            ticket.status = TicketStatus::expired;
            writeTicket(ticket, fd);
            throw ApprovalError::ticketExpired(ticketId, ticket.expiresAt);
        }
        ticket.metadata["approvedAt"] = formatMessageNumber(now);
        if (approvedBy) ticket.metadata["approvedBy"] = *approvedBy;
        ticket.status = TicketStatus::approved;
        ticket.approvedBy = approvedBy;
        writeTicket(ticket, fd);
        return ticket;
    });
}

ApprovalTicket ApprovalStore::rejectTicket(const std::string& ticketId,
                                           const std::optional<std::string>& rejectedBy,
                                           const std::optional<std::string>& reason) {
    return updateTicket(ticketId, [&](ApprovalTicket ticket, int fd) {
        if (ticket.status != TicketStatus::pending) {
            throw ApprovalError::invalidStatusTransition(ticketId, ticket.status, TicketStatus::rejected);
        }
        // No expiry test: a person may still refuse a ticket that timed out.
        ticket.metadata["rejectedAt"] = formatMessageNumber(clock_.now());
        if (rejectedBy) ticket.metadata["rejectedBy"] = *rejectedBy;
        if (reason) ticket.metadata["rejectionReason"] = *reason;
        ticket.status = TicketStatus::rejected;
        ticket.rejectedBy = rejectedBy;
        ticket.rejectionReason = reason;
        writeTicket(ticket, fd);
        return ticket;
    });
}

ApprovalTicket ApprovalStore::consumeTicket(const std::string& ticketId) {
    return updateTicket(ticketId, [&](ApprovalTicket ticket, int fd) {
        switch (ticket.status) {
            case TicketStatus::pending:
                throw ApprovalError::ticketNotApproved(ticketId, TicketStatus::pending);
            case TicketStatus::consumed: {
                std::optional<double> consumedAt;
                if (auto it = ticket.metadata.find("consumedAt"); it != ticket.metadata.end()) {
                    consumedAt = parseDouble(it->second);
                }
                throw ApprovalError::ticketAlreadyConsumed(ticketId, consumedAt);
            }
            case TicketStatus::rejected: {
                std::optional<std::string> reason = ticket.rejectionReason;
                if (!reason) {
                    if (auto it = ticket.metadata.find("rejectionReason"); it != ticket.metadata.end()) {
                        reason = it->second;
                    }
                }
                throw ApprovalError::ticketRejected(ticketId, reason);
            }
            case TicketStatus::expired:
                throw ApprovalError::ticketExpired(ticketId, ticket.expiresAt);
            case TicketStatus::invalidated: {
                auto it = ticket.metadata.find("invalidationReason");
                throw ApprovalError::ticketInvalidated(
                    ticketId, it != ticket.metadata.end() ? it->second : std::string("Unverified target"));
            }
            case TicketStatus::approved:
                break;
        }

        const double now = clock_.now();
        if (now > ticket.expiresAt) {
            ticket.status = TicketStatus::expired;
            writeTicket(ticket, fd);
            throw ApprovalError::ticketExpired(ticketId, ticket.expiresAt);
        }
        const std::string recomputed = ApprovalTicket::computeTargetDigest(ticket.locator);
        if (recomputed != ticket.targetDigest) {
            ticket.metadata["invalidationReason"] = "Tampered target digest";
            ticket.status = TicketStatus::invalidated;
            writeTicket(ticket, fd);
            throw ApprovalError::tamperedTargetDigest(ticketId, ticket.targetDigest, recomputed);
        }
        ticket.metadata["consumedAt"] = formatMessageNumber(now);
        ticket.metadata["consumedByPid"] = std::to_string(::getpid());
        ticket.status = TicketStatus::consumed;
        writeTicket(ticket, fd);
        return ticket;
    });
}

ApprovalTicket ApprovalStore::invalidateTicket(const std::string& ticketId, const std::string& reason) {
    return updateTicket(ticketId, [&](ApprovalTicket ticket, int fd) {
        ticket.metadata["invalidatedAt"] = formatMessageNumber(clock_.now());
        ticket.metadata["invalidationReason"] = reason;
        ticket.status = TicketStatus::invalidated;
        ticket.rejectionReason = reason;
        writeTicket(ticket, fd);
        return ticket;
    });
}

// --- listing and purging ----------------------------------------------------

std::vector<ApprovalStore::ListedTicket> ApprovalStore::scanDirectory(int directoryFd) const {
    std::vector<ListedTicket> found;
    for (const std::string& name : listDirectoryFd(directoryFd).value_or(std::vector<std::string>{})) {
        if (!isTicketFileName(name)) continue;
        UniqueFd fd = openFileAt(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK).fd;
        if (!fd) continue;  // links (ELOOP) and anything unreadable
        auto st = fstatFd(fd.get());
        if (!st || !S_ISREG(st->st_mode) || st->st_uid != expectedUid_) continue;
        std::string bytes;
        if (readAll(fd.get(), bytes) != 0) continue;
        try {
            found.push_back({name, approvalTicketFromJson(parseJson(bytes), clock_)});
        } catch (const std::exception&) {
            // Unreadable tickets (including one caught mid-rewrite) are skipped.
        }
    }
    return found;
}

std::vector<ApprovalTicket> ApprovalStore::listTickets(const std::optional<TicketStatus>& status) {
    secureBaseDirectory();
    std::vector<ApprovalTicket> tickets;
    UniqueFd directory = openFile(baseDirectory_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW).fd;
    if (!directory) return tickets;
    for (auto& listed : scanDirectory(directory.get())) {
        if (status && listed.ticket.status != *status) continue;
        tickets.push_back(std::move(listed.ticket));
    }
    std::stable_sort(tickets.begin(), tickets.end(), [](const ApprovalTicket& a, const ApprovalTicket& b) {
        return a.createdAt < b.createdAt;
    });
    return tickets;
}

int64_t ApprovalStore::purgeExpiredTickets() {
    secureBaseDirectory();
    UniqueFd directory = openFile(baseDirectory_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW).fd;
    if (!directory) return 0;
    const double now = clock_.now();
    int64_t removed = 0;
    for (const auto& listed : scanDirectory(directory.get())) {
        if (!(now > listed.ticket.expiresAt)) continue;
        if (::unlinkat(directory.get(), listed.fileName.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace kestrane
