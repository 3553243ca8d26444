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
#include "support/StoredRecord.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::string_view kTicketPrefix = "ticket-";
constexpr std::string_view kSymlinkReason = "Ticket file is a symbolic link.";
// `cleanup` removes a ticket file that cannot be read; the ticket is lost
// either way.
constexpr std::string_view kDamagedTicketNextStep =
    "Next: run kestrane cleanup, which removes the damaged ticket file, or move the file aside; the ticket "
    "is "
    "lost either way, so request the action again.";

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
        case DirectoryCheckFailure::unsafeParent:
            throw ApprovalError::unsafeDirectory(
                check.parent, describeUnsafeParent(check) + ", so another user could replace the approval tickets. " +
                                  unsafeParentNextStep(check));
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

// A failed create, write, flush or rename of ticket storage: a refused
// permission is the permission error; anything else (a full disk, a
// read-only file system, an I/O error) is a write failure and never reported
// as a permission problem.
ApprovalError storageFailure(std::string path, std::string reason, int error) {
    if (error == EACCES || error == EPERM) {
        return ApprovalError::storagePermissionDenied(std::move(path), std::move(reason));
    }
    return ApprovalError::storageWriteFailed(std::move(path), std::move(reason), error);
}

// "(<the system's text>, errno <n>)": the cause of a failed call, never the
// number alone.
std::string causeOf(int error) {
    return "(" + errnoDescription(error) + ", errno " + std::to_string(error) + ")";
}

// A ticket file above the store's bound, refused unread.
ApprovalError tooLarge(const std::string& ticketId, const std::string& path) {
    return ApprovalError::serializationError(
        ticketId,
        storedRecordTooLarge("Ticket file", path, ApprovalStore::maxTicketFileBytes, kDamagedTicketNextStep));
}

// Temporaries of a ticket write: "ticket-<id>.json.tmp.<UUID>".
bool isTicketTemporaryName(std::string_view name) {
    return Text::startsWith(name, kTicketPrefix) && name.find(".json.tmp.") != std::string_view::npos;
}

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
    DirectoryCheck check = securePrivateDirectory(directory, expectedUid);
    if (!check.ok()) throwDirectoryFailure(check, directory, expectedUid);
}

void ApprovalStore::secureBaseDirectory() const {
    // The default location lies in the shared temporary directory under a
    // predictable name that another user could create first, or swap later
    // when the directories above it let them; it must be ours, and out of
    // their reach, before anything is created inside it.
    if (runtimeDirectory_) {
        DirectoryCheck check = secureRuntimeDirectory(*runtimeDirectory_, expectedUid_);
        if (!check.ok()) throwDirectoryFailure(check, *runtimeDirectory_, expectedUid_);
    }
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

    const UniqueFd directory = openBaseDirectory();
    commitTicketFile(directory.get(), lastComponent(finalPath), encoded, Commit::creation);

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
    if (int error = readAllBounded(opened.fd.get(), bytes, maxTicketFileBytes); error != 0) {
        if (error == EFBIG) throw tooLarge(ticketId, path);
        throwSystemError("read", path, error);
    }
    ApprovalTicket ticket = decodeTicket(bytes, ticketId, path);
    if (ticket.status == TicketStatus::pending && ticket.isExpired(clock_))
        ticket.status = TicketStatus::expired;
    return ticket;
}

ApprovalTicket ApprovalStore::readTicket(int fd, const std::string& ticketId) const {
    std::string bytes;
    // A read error ends the input; what was read is judged below.
    if (preadAllBounded(fd, bytes, maxTicketFileBytes) == EFBIG)
        throw tooLarge(ticketId, ticketFilePath(ticketId));
    return decodeTicket(bytes, ticketId, ticketFilePath(ticketId));
}

ApprovalTicket ApprovalStore::decodeTicket(std::string_view bytes, const std::string& ticketId,
                                          const std::string& path) const {
    if (bytes.empty()) {
        throw ApprovalError::serializationError(
            ticketId, "Ticket file was empty. " + std::string(kDamagedTicketNextStep));
    }
    return decodeStoredRecord(
        bytes, [&](const Json& json) { return approvalTicketFromJson(json, clock_); },
        [&](const std::string& why) {
            throw ApprovalError::serializationError(
                ticketId, storedRecordFailure("Ticket file", path, why, kDamagedTicketNextStep));
        });
}

UniqueFd ApprovalStore::openBaseDirectory() const {
    OpenResult opened = openFile(baseDirectory_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened.fd) {
        if (opened.error == ELOOP)
            throw ApprovalError::storagePermissionDenied(baseDirectory_, "Directory is a symbolic link.");
        if (opened.error == ENOTDIR)
            throw ApprovalError::storagePermissionDenied(baseDirectory_, "Path is not a directory.");
        throw ApprovalError::storagePermissionDenied(
            baseDirectory_, "Failed to stat base directory (errno: " + errnoText(opened.error) + ").");
    }
    const std::optional<struct stat> st = fstatFd(opened.fd.get());
    if (!st) {
        throw ApprovalError::storagePermissionDenied(
            baseDirectory_, "Failed to stat base directory (errno: " + errnoText(errno) + ").");
    }
    if (!S_ISDIR(st->st_mode))
        throw ApprovalError::storagePermissionDenied(baseDirectory_, "Path is not a directory.");
    if (st->st_uid != expectedUid_)
        throw ApprovalError::storageDirectoryOwnershipMismatch(baseDirectory_, expectedUid_, st->st_uid);
    return std::move(opened.fd);
}

int ApprovalStore::fileStep(std::string_view step) const {
    return fileStepHook_ ? fileStepHook_(step) : 0;
}

void ApprovalStore::commitTicketFile(int directoryFd, const std::string& finalName, std::string_view bytes,
                                     Commit kind) const {
    const std::string finalPath = joinPath(baseDirectory_, finalName);
    const std::string tempName = finalName + ".tmp." + uuidV4(UuidCase::upper);
    const std::string tempPath = joinPath(baseDirectory_, tempName);

    int error = fileStep("create");
    OpenResult opened;
    if (error == 0) {
        opened = openFileAt(directoryFd, tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        error = opened.error;
    }
    if (error != 0) {
        throw storageFailure(tempPath, "Failed to create temp ticket file " + causeOf(error) + ".", error);
    }
    // Until the rename, the temporary is removed on every way out.
    struct Discard {
        int directoryFd;
        const std::string& name;
        bool armed = true;
        ~Discard() {
            if (armed) (void)::unlinkat(directoryFd, name.c_str(), 0);
        }
    } discard{directoryFd, tempName};

    const int fd = opened.fd.get();
    (void)::fchmod(fd, 0600);
    if (kind == Commit::creation) {
        if (auto st = fstatFd(fd); st && st->st_uid != expectedUid_) {
            throw ApprovalError::storageDirectoryOwnershipMismatch(tempPath, expectedUid_, st->st_uid);
        }
    }
    const auto writeFailure = [&](int failed) {
        if (kind == Commit::creation) {
            return storageFailure(
                tempPath, "Failed to write complete data to '" + tempPath + "' " + causeOf(failed), failed);
        }
        // An update names the ticket file it was replacing, never a descriptor.
        return storageFailure(
            finalPath, "Failed to write complete data to '" + finalPath + "' " + causeOf(failed), failed);
    };
    error = fileStep("write");
    if (error == 0) error = writeAll(fd, bytes);
    if (error != 0) throw writeFailure(error);
    error = fileStep("fsync");
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error != 0) throw writeFailure(error);
    opened.fd.reset();

    error = fileStep("rename");
    if (error == 0 && ::renameat(directoryFd, tempName.c_str(), directoryFd, finalName.c_str()) != 0) error = errno;
    if (error != 0) {
        throw storageFailure(finalPath, "Failed to commit ticket file " + causeOf(error) + ".", error);
    }
    discard.armed = false;

    // The rename is durable only once the directory is. A new ticket is in
    // place whatever happens here; an update reports the failure, so that a
    // caller never acts on a change that a crash could still take back.
    error = fileStep("fsync-directory");
    if (error == 0 && ::fsync(directoryFd) != 0) error = errno;
    if (error != 0 && kind == Commit::update) {
        // The directory itself failed: no step names the folder above it.
        if (error == EACCES || error == EPERM) {
            throw ApprovalError::storagePermissionDenied(
                baseDirectory_, "Failed to flush ticket directory " + causeOf(error) + ".");
        }
        throw ApprovalError::storageWriteFailed(baseDirectory_,
                                                "Failed to flush ticket directory " + causeOf(error) + ".");
    }
}

void ApprovalStore::writeTicket(const ApprovalTicket& ticket, int directoryFd, const std::string& fileName) const {
    std::string encoded;
    try {
        encoded = writeJson(toJson(ticket));
    } catch (const JsonWriteError& e) {
        throw ApprovalError::serializationError(ticket.ticketId, e.what());
    }
    commitTicketFile(directoryFd, fileName, encoded, Commit::update);
}

// --- updates ----------------------------------------------------------------

UniqueFd ApprovalStore::openTicketForUpdate(int directoryFd, const std::string& fileName,
                                            const std::string& ticketId) const {
    const std::string path = joinPath(baseDirectory_, fileName);
    // O_NONBLOCK keeps a planted FIFO from blocking the open.
    OpenResult opened = openFileAt(directoryFd, fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) {
        if (opened.error == ENOENT) throw ApprovalError::ticketNotFound(ticketId);
        if (opened.error == ELOOP) {
            if (isDanglingLink(path)) throw ApprovalError::ticketNotFound(ticketId);
            throw symlinkRefusal(path);
        }
        // A disk that refuses the open is the cause, not another process.
        if (isStorageWriteError(opened.error)) {
            throw storageFailure(path,
                                 "Failed to open the ticket file for update " + causeOf(opened.error) + ".",
                                 opened.error);
        }
        throw ApprovalError::lockAcquisitionFailed(ticketId, opened.error);
    }
    auto st = fstatFd(opened.fd.get());
    if (!st) throw ApprovalError::lockAcquisitionFailed(ticketId, errno);
    if (!S_ISREG(st->st_mode)) throw symlinkRefusal(path);
    if (st->st_uid != expectedUid_) {
        throw ApprovalError::storageDirectoryOwnershipMismatch(path, expectedUid_, st->st_uid);
    }
    return std::move(opened.fd);
}

HeldFileLock ApprovalStore::lockStore(int directoryFd, const std::string& ticketId) const {
    FileLockAttempt attempt = lockFileExclusiveAt(directoryFd, std::string(lockFileName), expectedUid_);
    const std::string path = joinPath(baseDirectory_, std::string(lockFileName));
    switch (attempt.failure) {
        case FileLockFailure::none:
            return std::move(attempt.lock);
        case FileLockFailure::open:
            // A lock file another user's run left (root's, after sudo -E):
            // its owner, its mode and the removal that mends it, as the
            // other stores name theirs.
            if (std::optional<std::string> reason =
                    unopenableLockFileFailure("ticket lock file", path, attempt.error)) {
                throw ApprovalError::storageWriteFailed(baseDirectory_, std::move(*reason), attempt.error);
            }
            // A read-only or full disk, or a folder this user cannot write,
            // refuses the lock file: the cause is the disk, not another
            // process holding the ticket.
            if (isStorageWriteError(attempt.error)) {
                throw storageFailure(path,
                                     "Failed to open the ticket lock file " + causeOf(attempt.error) + ".",
                                     attempt.error);
            }
            throw ApprovalError::lockAcquisitionFailed(ticketId, attempt.error);
        case FileLockFailure::flock:
            throw ApprovalError::lockAcquisitionFailed(ticketId, attempt.error);
        case FileLockFailure::symbolicLink:
            throw ApprovalError::storagePermissionDenied(path, "Lock file is a symbolic link.");
        case FileLockFailure::notRegular:
            throw ApprovalError::storagePermissionDenied(path, "Lock file is not a regular file.");
        case FileLockFailure::foreignOwner:
            break;
    }
    throw ApprovalError::storageDirectoryOwnershipMismatch(path, expectedUid_, attempt.actualUid);
}

ApprovalTicket ApprovalStore::updateTicket(const std::string& ticketId, const Transition& transition) {
    const std::string fileName = lastComponent(ticketFilePath(ticketId));
    // No directory holds no ticket.
    if (!lstatPath(baseDirectory_) && errno == ENOENT) throw ApprovalError::ticketNotFound(ticketId);
    const UniqueFd directoryFd = openBaseDirectory();
    // The ticket's own checks come first, in their order; then the store's
    // lock, on a file that no update ever replaces.
    (void)openTicketForUpdate(directoryFd.get(), fileName, ticketId);
    const HeldFileLock held = lockStore(directoryFd.get(), ticketId);
    // Under the lock the ticket is opened again: an update that held the lock
    // before us has renamed a new file over the name.
    ApprovalTicket ticket;
    {
        const UniqueFd fd = openTicketForUpdate(directoryFd.get(), fileName, ticketId);
        ticket = readTicket(fd.get(), ticketId);
    }
    const TicketWriter write = [&](const ApprovalTicket& updated) {
        writeTicket(updated, directoryFd.get(), fileName);
    };
    return transition(std::move(ticket), write);
}

ApprovalTicket ApprovalStore::approveTicket(const std::string& ticketId,
                                            const std::optional<std::string>& approvedBy) {
    return updateTicket(ticketId, [&](ApprovalTicket ticket, const TicketWriter& write) {
        if (ticket.status != TicketStatus::pending) {
            throw ApprovalError::invalidStatusTransition(ticketId, ticket.status, TicketStatus::approved);
        }
        const double now = clock_.now();
        if (now > ticket.expiresAt) {
            ticket.status = TicketStatus::expired;
            write(ticket);
            throw ApprovalError::ticketExpired(ticketId, ticket.expiresAt);
        }
        ticket.metadata["approvedAt"] = formatMessageNumber(now);
        if (approvedBy) ticket.metadata["approvedBy"] = *approvedBy;
        ticket.status = TicketStatus::approved;
        ticket.approvedBy = approvedBy;
        write(ticket);
        return ticket;
    });
}

ApprovalTicket ApprovalStore::rejectTicket(const std::string& ticketId,
                                           const std::optional<std::string>& rejectedBy,
                                           const std::optional<std::string>& reason) {
    return updateTicket(ticketId, [&](ApprovalTicket ticket, const TicketWriter& write) {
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
        write(ticket);
        return ticket;
    });
}

ApprovalTicket ApprovalStore::consumeTicket(const std::string& ticketId) {
    return updateTicket(ticketId, [&](ApprovalTicket ticket, const TicketWriter& write) {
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
            write(ticket);
            throw ApprovalError::ticketExpired(ticketId, ticket.expiresAt);
        }
        const std::string recomputed = ApprovalTicket::computeTargetDigest(ticket.locator);
        if (recomputed != ticket.targetDigest) {
            ticket.metadata["invalidationReason"] = "Tampered target digest";
            ticket.status = TicketStatus::invalidated;
            write(ticket);
            throw ApprovalError::tamperedTargetDigest(ticketId, ticket.targetDigest, recomputed);
        }
        ticket.metadata["consumedAt"] = formatMessageNumber(now);
        ticket.metadata["consumedByPid"] = std::to_string(::getpid());
        ticket.status = TicketStatus::consumed;
        write(ticket);
        return ticket;
    });
}

ApprovalTicket ApprovalStore::invalidateTicket(const std::string& ticketId, const std::string& reason) {
    return updateTicket(ticketId, [&](ApprovalTicket ticket, const TicketWriter& write) {
        ticket.metadata["invalidatedAt"] = formatMessageNumber(clock_.now());
        ticket.metadata["invalidationReason"] = reason;
        ticket.status = TicketStatus::invalidated;
        ticket.rejectionReason = reason;
        write(ticket);
        return ticket;
    });
}

// --- listing and purging ----------------------------------------------------

ApprovalStore::DirectoryScan ApprovalStore::scanDirectory(int directoryFd) const {
    DirectoryScan scan;
    for (const std::string& name : listDirectoryFd(directoryFd).value_or(std::vector<std::string>{})) {
        if (!isTicketFileName(name)) {
            if (isTicketTemporaryName(name)) scan.temporaries.push_back(name);
            continue;
        }
        UniqueFd fd = openFileAt(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK).fd;
        if (!fd) continue;  // links (ELOOP) and anything that cannot be opened
        auto st = fstatFd(fd.get());
        if (!st || !S_ISREG(st->st_mode) || st->st_uid != expectedUid_) continue;
        std::string bytes;
        if (const int error = readAllBounded(fd.get(), bytes, maxTicketFileBytes); error != 0) {
            // A file too large to be a ticket is damage like one that does not decode.
            if (error == EFBIG) scan.undecodable.push_back(name);
            continue;
        }
        try {
            scan.tickets.push_back({name, decodeTicket(bytes, name, joinPath(baseDirectory_, name))});
        } catch (const ApprovalError&) {
            // Our own regular file that is not a ticket: every write is a whole
            // file renamed into place, so this is damage, never a write in progress.
            scan.undecodable.push_back(name);
        }
    }
    return scan;
}

std::vector<ApprovalTicket> ApprovalStore::listTickets(const std::optional<TicketStatus>& status) {
    secureBaseDirectory();
    std::vector<ApprovalTicket> tickets;
    UniqueFd directory = openFile(baseDirectory_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW).fd;
    if (!directory) return tickets;
    for (auto& listed : scanDirectory(directory.get()).tickets) {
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
    const DirectoryScan scan = scanDirectory(directory.get());
    int64_t removed = 0;
    for (const auto& listed : scan.tickets) {
        if (!(now > listed.ticket.expiresAt)) continue;
        if (::unlinkat(directory.get(), listed.fileName.c_str(), 0) == 0) ++removed;
    }
    // Files that cannot be read as a ticket go too: no operation could ever
    // use them, and each would otherwise fail every read of its id.
    for (const std::string& name : scan.undecodable) {
        if (::unlinkat(directory.get(), name.c_str(), 0) == 0) ++removed;
    }
    // Temporaries left by a process that died between creating and renaming
    // one, once older than a ticket's lifetime (a live write takes moments).
    for (const std::string& name : scan.temporaries) {
        struct stat st {};
        if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != expectedUid_) continue;
        const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        if (now - modified > defaultTTL_) (void)::unlinkat(directory.get(), name.c_str(), 0);
    }
    return removed;
}

}  // namespace kestrane
