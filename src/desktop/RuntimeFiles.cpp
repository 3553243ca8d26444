#include "desktop/RuntimeFiles.h"

#include "core/ReadingThreadHandOver.h"
#include "core/ServiceError.h"
#include "support/StoredRecord.h"
#include "support/Text.h"

namespace kestrane::RuntimeFiles {
namespace {

std::string quoted(std::string_view path) {
    return "'" + std::string(path) + "'";
}

}  // namespace

std::string describe(const FileLockAttempt& attempt, std::string_view path) {
    const std::string subject = "Lock file " + quoted(path);
    switch (attempt.failure) {
        case FileLockFailure::none:
            return {};
        case FileLockFailure::open:
            return "Unable to open lock file " + quoted(path) + " (errno " + std::to_string(attempt.error) +
                   ").";
        case FileLockFailure::symbolicLink:
            return subject + " is a symbolic link.";
        case FileLockFailure::notRegular:
            return subject + " is not a regular file.";
        case FileLockFailure::foreignOwner:
            return subject + " is owned by UID " + std::to_string(attempt.actualUid) + ", not this user.";
        case FileLockFailure::flock:
            return "Failed acquiring exclusive flock on " + quoted(path) + " (errno " +
                   std::to_string(attempt.error) + ").";
    }
    return {};
}

std::string describe(const DirectoryCheck& check, std::string_view what, std::string_view path) {
    const std::string subject = std::string(what) + " " + quoted(path);
    switch (check.failure) {
        case DirectoryCheckFailure::none:
            return {};
        case DirectoryCheckFailure::createFailed:
            return "Unable to create " + subject + " (errno " + std::to_string(check.error) + ").";
        case DirectoryCheckFailure::statFailed:
        case DirectoryCheckFailure::modeChangeFailed:
            return "Unable to inspect " + subject + " (errno " + std::to_string(check.error) + ").";
        case DirectoryCheckFailure::symbolicLink:
            return subject + " is a symbolic link.";
        case DirectoryCheckFailure::notDirectory:
            return subject + " is not a directory.";
        case DirectoryCheckFailure::foreignOwner:
            return subject + " is owned by UID " + std::to_string(check.actualUid) + ", not this user.";
        case DirectoryCheckFailure::unsafeParent:
            return subject + " lies where other users can swap it: " + describeUnsafeParent(check) + ". " +
                   unsafeParentNextStep(check);
    }
    return {};
}

std::string describe(const OwnedFileRead& read, std::string_view what, std::string_view path) {
    const std::string subject = std::string(what) + " " + quoted(path);
    switch (read.failure) {
        case OwnedReadFailure::none:
        case OwnedReadFailure::missing:
            return {};
        case OwnedReadFailure::symbolicLink:
            return subject + " is a symbolic link.";
        case OwnedReadFailure::notRegular:
            return subject + " is not a regular file.";
        case OwnedReadFailure::foreignOwner:
            return subject + " is owned by UID " + std::to_string(read.actualUid) + ", not this user.";
        case OwnedReadFailure::io:
            return "Unable to read " + subject + " (errno " + std::to_string(read.error) + ").";
        case OwnedReadFailure::tooLarge:
            return "Unable to read " + subject + " (it is larger than this store reads).";
    }
    return {};
}

void requireSecureDirectory(const std::string& path, uid_t expectedUid, std::string_view what) {
    const DirectoryCheck check = secureRuntimeDirectory(path, expectedUid);
    if (check.ok()) return;
    if (check.failure == DirectoryCheckFailure::createFailed) {
        if (isStorageWriteError(check.error)) {
            throw ServiceError::storageIOError(
                storageWriteFailure(Text::toLower(what), path, parentPath(path), check.error));
        }
        throwSystemError("mkdir", path, check.error);
    }
    throw ServiceError::insecureStorage(describe(check, what, path));
}

HeldLock lockExclusiveOrThrow(const std::string& path, uid_t expectedUid, LockWait wait) {
    FileLockAttempt attempt = lockFileExclusive(path, expectedUid, wait);
    if (wait == LockWait::tryOnce) handOverIfLockWouldWait(attempt);
    switch (attempt.failure) {
        case FileLockFailure::none:
            return std::move(attempt.lock);
        case FileLockFailure::open:
            // A lock file another user's run left, or one that cannot be made
            // on a full or read-only disk.
            if (std::optional<std::string> reason = unopenableLockFileFailure("lock file", path, attempt.error)) {
                throw ServiceError::storageIOError(std::move(*reason));
            }
            if (isStorageWriteError(attempt.error)) {
                throw ServiceError::storageIOError(
                    storageWriteFailure("lock file", path, parentPath(path), attempt.error));
            }
            throwSystemError("open", path, attempt.error);
        case FileLockFailure::flock:
            throwSystemError("flock", path, attempt.error);
        case FileLockFailure::symbolicLink:
        case FileLockFailure::notRegular:
        case FileLockFailure::foreignOwner:
            break;
    }
    throw ServiceError::insecureStorage(describe(attempt, path));
}

}  // namespace kestrane::RuntimeFiles
