#pragma once
// Small file primitives shared by the stores of the per-user runtime directory
// (reference sessions, session locks, handover consent). Each store words its
// own errors; these helpers only report what failed.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Files.h"

namespace kestrane::RuntimeFiles {

// An exclusive flock held on a companion lock file; released when destroyed
// (closing the descriptor drops the lock). Move-only.
class HeldLock {
  public:
    HeldLock() = default;
    explicit HeldLock(UniqueFd fd) : fd_(std::move(fd)) {}
    HeldLock(HeldLock&&) noexcept = default;
    HeldLock& operator=(HeldLock&&) noexcept = default;
    ~HeldLock();

    [[nodiscard]] bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;
};

enum class LockFailure { none, open, symbolicLink, notRegular, foreignOwner, flock };

struct LockAttempt {
    LockFailure failure = LockFailure::none;
    int error = 0;        // errno for open and flock
    uid_t actualUid = 0;  // for foreignOwner
    HeldLock lock;
    [[nodiscard]] bool ok() const { return failure == LockFailure::none; }
};

// Opens `path` read-write (created 0600, never through a symbolic link),
// requires a regular file owned by `expectedUid`, then blocks on LOCK_EX
// (retrying EINTR). The caller has already checked the directory.
[[nodiscard]] LockAttempt lockExclusive(const std::string& path, uid_t expectedUid);

// "Lock file '<path>' is a symbolic link." and the like.
[[nodiscard]] std::string describe(const LockAttempt& attempt, std::string_view path);

// A directory-check failure in words: "<what> '<path>' is a symbolic link.",
// "… is owned by UID 65534, expected 0.", "Unable to inspect <what> '<path>'
// (errno 13).", "Unable to create <what> '<path>' (errno 13)."
[[nodiscard]] std::string describe(const DirectoryCheck& check, std::string_view what, std::string_view path);

enum class ReadFailure { none, missing, symbolicLink, notRegular, foreignOwner, io };

struct OwnedFileRead {
    ReadFailure failure = ReadFailure::none;
    int error = 0;
    uid_t actualUid = 0;
    std::string content;
    [[nodiscard]] bool ok() const { return failure == ReadFailure::none; }
};

// Reads a whole file that must be a regular file owned by `expectedUid`: opened
// without following a final symbolic link and without blocking on a FIFO, the
// checks made on the opened descriptor.
[[nodiscard]] OwnedFileRead readOwnedRegularFile(const std::string& path, uid_t expectedUid);

// "<what> '<path>' is a symbolic link." and the like; "" for none/missing.
[[nodiscard]] std::string describe(const OwnedFileRead& read, std::string_view what, std::string_view path);

// For the stores that report ServiceError (session locks, handover consent).
// The directory check: a directory that could not be created throws
// SystemError("mkdir", path, errno); any other failure ServiceError
// insecureStorage worded by describe(check, what, path).
void requireSecureDirectory(const std::string& path, uid_t expectedUid, std::string_view what);
// lockExclusive: open and flock failures throw SystemError("open"/"flock",
// path, errno); a link, a non-regular file or a foreign owner ServiceError
// insecureStorage worded by describe(attempt, path). Blocks for the flock.
[[nodiscard]] HeldLock lockExclusiveOrThrow(const std::string& path, uid_t expectedUid);

// The names in a directory (without "." and ".."); nullopt when it cannot be listed.
[[nodiscard]] std::optional<std::vector<std::string>> listDirectory(const std::string& path);

// unlink that counts a file already gone as removed.
[[nodiscard]] bool removeEntry(const std::string& path);

}  // namespace kestrane::RuntimeFiles
