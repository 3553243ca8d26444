#pragma once
// The texts and ServiceError mapping shared by the stores of the per-user
// runtime directory that report ServiceError (session locks, handover
// consent, reference sessions). The file work itself is support/Files.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/Files.h"

namespace kestrane::RuntimeFiles {

using HeldLock = HeldFileLock;

// "Lock file '<path>' is a symbolic link." and the like.
[[nodiscard]] std::string describe(const FileLockAttempt& attempt, std::string_view path);

// A directory-check failure in words: "<what> '<path>' is a symbolic link.",
// "… is owned by UID 65534, not this user.", "Unable to inspect <what>
// '<path>' (errno 13).", "Unable to create <what> '<path>' (errno 13)."
[[nodiscard]] std::string describe(const DirectoryCheck& check, std::string_view what, std::string_view path);

// "<what> '<path>' is a symbolic link." and the like; "" for none/missing.
[[nodiscard]] std::string describe(const OwnedFileRead& read, std::string_view what, std::string_view path);

// The directory check: a directory that could not be created throws
// SystemError("mkdir", path, errno); any other failure ServiceError
// insecureStorage worded by describe(check, what, path).
void requireSecureDirectory(const std::string& path, uid_t expectedUid, std::string_view what);
// lockFileExclusive: a lock file that cannot be opened on a full or
// read-only disk throws ServiceError storageIOError; other open and flock
// failures throw SystemError("open"/"flock", path, errno); a link, a non-regular file or a foreign owner
// ServiceError insecureStorage worded by describe(attempt, path). Blocks for the flock, unless
// `wait` is LockWait::tryOnce: a lock another holder has then throws HandOverToPool
// (core/ReadingThreadHandOver.h).
[[nodiscard]] HeldLock lockExclusiveOrThrow(const std::string& path, uid_t expectedUid,
                                            LockWait wait = LockWait::block);

}  // namespace kestrane::RuntimeFiles
