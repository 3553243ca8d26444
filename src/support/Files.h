#pragma once
// POSIX file helpers: RAII descriptors and locks, full read/write loops, atomic
// replacement, path pieces and the runtime-directory check.

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrane {

// A failed system call: `call` names it ("open", "rename", …), `path` what it
// was applied to, `error` the errno. what() is "<call> <path>: <strerror>".
// Stores that have their own texts catch it (or use the errno-returning forms)
// and word their own messages.
class SystemError : public std::runtime_error {
public:
    SystemError(std::string call, std::string path, int error);
    [[nodiscard]] const std::string& call() const { return call_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] int error() const { return error_; }

private:
    std::string call_;
    std::string path_;
    int error_;
};

// strerror's text for an errno, thread-safe ("No space left on device").
[[nodiscard]] std::string errnoDescription(int error);

[[noreturn]] void throwSystemError(std::string call, std::string path, int error);

// Owns one file descriptor. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retrying EINTR. On failure the descriptor is
// invalid and `error` holds errno.
struct OpenResult {
    UniqueFd fd;
    int error = 0;
};
[[nodiscard]] OpenResult openFile(const std::string& path, int flags, mode_t mode = 0600);
// openat(2) relative to `directoryFd`, the same way.
[[nodiscard]] OpenResult openFileAt(int directoryFd, const std::string& name, int flags, mode_t mode = 0600);

// Holds flock(LOCK_EX) on a descriptor it does not own; releases on destruction.
class FlockGuard {
public:
    // Blocks; retries EINTR. Throws SystemError("flock", label, errno) otherwise.
    FlockGuard(int fd, std::string_view label);
    FlockGuard(FlockGuard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FlockGuard(const FlockGuard&) = delete;
    FlockGuard& operator=(const FlockGuard&) = delete;
    FlockGuard& operator=(FlockGuard&&) = delete;
    ~FlockGuard();

private:
    int fd_;
};

// flock(LOCK_EX) retrying EINTR; 0 on success, else errno.
[[nodiscard]] int lockExclusive(int fd);
// The same without waiting: EWOULDBLOCK when another holder has the lock.
[[nodiscard]] int tryLockExclusive(int fd);
void unlock(int fd);

// An exclusive flock held on a lock file; released when destroyed (closing
// the descriptor drops the lock too). Move-only.
class HeldFileLock {
  public:
    HeldFileLock() = default;
    explicit HeldFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    HeldFileLock(HeldFileLock&&) noexcept = default;
    HeldFileLock& operator=(HeldFileLock&& other) noexcept;
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;
    ~HeldFileLock();

    [[nodiscard]] bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;
};

enum class FileLockFailure { none, open, symbolicLink, notRegular, foreignOwner, flock };

struct FileLockAttempt {
    FileLockFailure failure = FileLockFailure::none;
    int error = 0;        // errno for open and flock
    uid_t actualUid = 0;  // for foreignOwner
    HeldFileLock lock;
    [[nodiscard]] bool ok() const { return failure == FileLockFailure::none; }
};

// The one way a store takes its cross-process lock: opens the lock file
// read-write (created 0600, never through a symbolic link, never blocking on a
// FIFO), requires a regular file owned by `expectedUid` on the opened
// descriptor, sets its mode to 0600, then blocks on LOCK_EX (retrying EINTR).
// The lock file is never removed or replaced, so the lock survives renames of
// the files it guards. The caller has already checked the directory; the
// `directoryFd` form opens the name relative to that checked descriptor.
// With LockWait::tryOnce a lock another holder has is not waited for: the
// attempt fails at once with `flock` and EWOULDBLOCK.
enum class LockWait { block, tryOnce };
[[nodiscard]] FileLockAttempt lockFileExclusive(const std::string& path, uid_t expectedUid,
                                                LockWait wait = LockWait::block);
[[nodiscard]] FileLockAttempt lockFileExclusiveAt(int directoryFd, const std::string& name, uid_t expectedUid);
// Whether `attempt` failed only because another holder has the lock (tryOnce).
[[nodiscard]] inline bool lockWouldWait(const FileLockAttempt& attempt) {
    return attempt.failure == FileLockFailure::flock && attempt.error == EWOULDBLOCK;
}

// Writes every byte, retrying EINTR and short counts. A write that returns 0 is
// an error (EIO). Returns 0 or the errno of the real failure; `written` tells
// how many bytes went out before it.
[[nodiscard]] int writeAll(int fd, std::string_view data, size_t* written = nullptr);
// Reads to end of file, retrying EINTR. Returns 0 or errno.
[[nodiscard]] int readAll(int fd, std::string& out);
// pread-based read of the whole file from offset 0 (does not move the offset).
[[nodiscard]] int preadAll(int fd, std::string& out);
// The bounded forms every store reads its records with: a file whose size
// (by fstat, before anything is read) is above `maxBytes`, or that grows past
// it while it is read, gives EFBIG with `out` cleared, so a planted or damaged
// giant file costs neither its size in memory nor the time to read it.
[[nodiscard]] int readAllBounded(int fd, std::string& out, size_t maxBytes);
[[nodiscard]] int preadAllBounded(int fd, std::string& out, size_t maxBytes);
// pread of exactly [offset, offset + size) into `out`, retrying EINTR. Returns
// 0, errno, or EIO when the file ends first.
[[nodiscard]] int preadExactly(int fd, off_t offset, size_t size, std::string& out);

// A test seam for the write side of the file system: while a fault is set,
// writeAll, the creating opens of openFile/openFileAt (O_CREAT), and the
// rename of replaceThroughTemporary and atomicReplace ask it first, by step
// ("write", "create", "rename"); a nonzero answer is taken as that step's
// errno, as a full (ENOSPC) or read-only (EROFS) file system would answer.
// Process-wide: set it only while no other thread writes files.
using FileWriteFault = std::function<int(std::string_view step)>;
void setFileWriteFaultForTesting(FileWriteFault fault);

// fstat of a descriptor; nullopt with errno set on failure.
[[nodiscard]] std::optional<struct stat> fstatFd(int fd);
[[nodiscard]] std::optional<struct stat> lstatPath(const std::string& path);

// What a stat shows of a file, for a store that answers from what it read
// last while the file is unchanged: device, inode, type and mode, owner and group, size,
// and modification and change times to the nanosecond. A file replaced
// through rename has another inode; one edited in place has new times (Linux
// stamps a change after a stat of the file with a finer time, so a rewrite
// at the same size right after a read is seen too).
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    off_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
    // The same entry with the same type, mode and owner; size and times
    // aside (a directory's change with every entry made or removed in it).
    [[nodiscard]] bool sameEntry(const FileStamp& other) const {
        return device == other.device && inode == other.inode && mode == other.mode && owner == other.owner;
    }
};
[[nodiscard]] FileStamp fileStampOf(const struct stat& st);
// lstat of `path` as a stamp; nullopt with errno set when lstat fails.
[[nodiscard]] std::optional<FileStamp> lstatStamp(const std::string& path);

// Replaces `path` with `data`: a temporary file in the same directory (mode
// `mode`, O_EXCL|O_NOFOLLOW), full write, fsync, rename over `path`. The
// temporary is removed on failure. Throws SystemError naming the failed call.
void atomicReplace(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads a whole regular file without following a final symbolic link. Throws
// SystemError on failure (ELOOP for a link).
[[nodiscard]] std::string readFileNoFollow(const std::string& path);
// Reads a whole regular file, following symbolic links (a user's linked
// configuration file is normal); nullopt when nothing is at the path (ENOENT,
// a dangling link included). Opens with O_NONBLOCK so a FIFO cannot hang the
// read; anything but a regular file is refused (EISDIR for a directory, else
// EINVAL). Throws SystemError naming the failed call and the path.
[[nodiscard]] std::optional<std::string> readFileIfPresent(const std::string& path);
// The same, for a file that is never larger than `maxBytes`: a larger one
// throws SystemError("read", path, EFBIG) without being read.
[[nodiscard]] std::optional<std::string> readFileIfPresent(const std::string& path, size_t maxBytes);

// Unlinks a path when the scope ends unless dismissed: the temporary of a
// write that has not been committed. Not copyable.
class TemporaryPath {
public:
    explicit TemporaryPath(std::string path) : path_(std::move(path)) {}
    TemporaryPath(const TemporaryPath&) = delete;
    TemporaryPath& operator=(const TemporaryPath&) = delete;
    ~TemporaryPath();
    // The path is kept (it was renamed or linked into place).
    void dismiss() { path_.clear(); }

private:
    std::string path_;
};

// How a temporary's name is made from its destination's last component:
// `prefix` + name + `infix` + an upper-case UUID. Stores keep the names they
// have always used, so that their sweeps of stale temporaries still match.
struct TemporaryNamePattern {
    std::string_view prefix;
    std::string_view infix;
};
inline constexpr TemporaryNamePattern kHiddenTemporaryName{".", ".tmp."};  // ".<name>.tmp.<UUID>"
inline constexpr TemporaryNamePattern kTrailingTemporaryName{"", ".tmp."};  // "<name>.tmp.<UUID>"

struct TemporaryWriteOptions {
    TemporaryNamePattern name = kHiddenTemporaryName;
    mode_t mode = 0600;  // the temporary's mode, and so the destination's
    bool sync = true;    // fsync the temporary before the rename (best effort)
    // Runs once the temporary is complete, right before the rename: false
    // abandons the write (the temporary is removed, the destination is left
    // as it is), reported as a rename failure with ECANCELED. A writer that
    // merged into the destination's old bytes checks here that nobody
    // replaced them meanwhile.
    std::function<bool()> beforeRename = {};
};

// Writes the whole content to the open temporary (`fd`, at path `temporary`); 0 or the errno of a failed
// write. It may throw: the temporary is removed and the exception passes on.
using TemporaryFill = std::function<int(int fd, const std::string& temporary)>;

// Whole-file replacement for stores that word their own errors: the data goes
// to a temporary in `directory` named by `options.name` (created
// O_EXCL|O_NOFOLLOW; its mode set to `options.mode` when the umask narrowed
// it), is written in full and, with `options.sync`, fsync'ed; the temporary is
// then renamed over `destination`. When the temporary's mode could not be set
// the destination's is set after the rename (best effort). Without `sync` a
// failed close counts as a failed write. Reports the step that failed; no
// temporary is left behind on any path.
enum class TemporaryWriteFailure { none, create, write, rename };
struct TemporaryWrite {
    TemporaryWriteFailure failure = TemporaryWriteFailure::none;
    int error = 0;          // errno of the failed step
    std::string temporary;  // the temporary's path
    [[nodiscard]] bool ok() const { return failure == TemporaryWriteFailure::none; }
};
[[nodiscard]] TemporaryWrite replaceThroughTemporary(const std::string& directory, const std::string& destination,
                                                     std::string_view data, const TemporaryWriteOptions& options = {});
[[nodiscard]] TemporaryWrite replaceThroughTemporary(const std::string& directory, const std::string& destination,
                                                     const TemporaryFill& fill, const TemporaryWriteOptions& options);

// Whole-file read for stores that word their own errors: lstat of `path` must
// pass `acceptable`, then the file is opened without following a final
// symbolic link or blocking on a FIFO, and its fstat must pass `acceptable`
// again (the entry may have been swapped between the two). Reports the step
// that failed: `missing` when lstat finds nothing (ENOENT), `rejected` when
// either check refuses the file.
// `tooLarge` when the file holds more than `maxBytes` (the store's bound on
// one record; nothing is read then).
enum class CheckedReadFailure { none, missing, stat, rejected, open, fstat, read, tooLarge };
struct CheckedRead {
    CheckedReadFailure failure = CheckedReadFailure::none;
    int error = 0;  // errno for stat, open, fstat and read
    std::string content;
    [[nodiscard]] bool ok() const { return failure == CheckedReadFailure::none; }
};
[[nodiscard]] CheckedRead readCheckedFile(const std::string& path,
                                          const std::function<bool(const struct stat&)>& acceptable,
                                          size_t maxBytes);

// Whole-file read of a file that must be a regular file owned by
// `expectedUid`: opened without following a final symbolic link and without
// blocking on a FIFO, the checks made on the opened descriptor; `tooLarge`
// when it holds more than `maxBytes` (nothing is read then).
enum class OwnedReadFailure { none, missing, symbolicLink, notRegular, foreignOwner, io, tooLarge };
struct OwnedFileRead {
    OwnedReadFailure failure = OwnedReadFailure::none;
    int error = 0;
    uid_t actualUid = 0;
    std::string content;
    [[nodiscard]] bool ok() const { return failure == OwnedReadFailure::none; }
};
[[nodiscard]] OwnedFileRead readOwnedRegularFile(const std::string& path, uid_t expectedUid, size_t maxBytes);

// The names in a directory (without "." and ".."); nullopt when it cannot be
// listed. The descriptor form lists an open directory and leaves it open.
[[nodiscard]] std::optional<std::vector<std::string>> listDirectory(const std::string& path);
[[nodiscard]] std::optional<std::vector<std::string>> listDirectoryFd(int directoryFd);

// Removes from `directory` the temporaries of writes that died before their
// rename: regular files owned by `uid` whose names `isTemporary` accepts and
// that were last changed more than `maxAgeSeconds` before `now` (a live write
// takes moments). Links, other types and other owners stay; a directory that
// cannot be opened (or is a link) is left alone. Returns how many went.
size_t sweepStaleTemporaries(const std::string& directory, const std::function<bool(std::string_view)>& isTemporary,
                             double maxAgeSeconds, double now, uid_t uid);
// Whether `name` is a temporary of a whole-file write of `fileName`:
// "<fileName>.tmp-…", "<fileName>.tmp.…" or ".<fileName>.tmp.…".
[[nodiscard]] bool isTemporaryOf(std::string_view name, std::string_view fileName);

// unlink that counts a file already gone as removed.
[[nodiscard]] bool removeEntry(const std::string& path);

// Path pieces (plain text, "/" separated; no normalisation beyond what is said).
// Removes trailing "/" while longer than one character: the one trim rule for paths.
[[nodiscard]] std::string stripTrailingSlashes(std::string_view path);
[[nodiscard]] std::string joinPath(std::string_view base, std::string_view component);  // exactly one "/"
[[nodiscard]] std::string parentPath(std::string_view path);     // "" for a bare name, "/" for "/x"
[[nodiscard]] std::string lastComponent(std::string_view path);  // after trailing slashes are ignored
[[nodiscard]] std::string currentDirectory();
// Makes a relative path absolute against the current directory.
[[nodiscard]] std::string absolutePath(std::string_view path);
// realpath(3) with trailing slashes stripped; nullopt when it fails (missing,
// unreadable, a loop).
[[nodiscard]] std::optional<std::string> realPathOf(const std::string& path);
// A regular file (links followed) that this process may execute.
[[nodiscard]] bool isExecutableFile(const std::string& path);

// mkdir -p with `mode` for every directory created. Returns 0 or errno.
[[nodiscard]] int makeDirectories(const std::string& path, mode_t mode = 0700);

// The check a store runs before it trusts a private per-user directory:
// missing -> created (with parents) mode 0700; then lstat: not a symbolic
// link, a directory, owned by `expectedUid`; when all pass its mode is set to
// 0700 through a descriptor re-checked to be the same directory. Stores map
// each failure to their own error text; `modeChangeFailed` is reported apart
// so that a store whose rules ignore a failed mode change can do so.
enum class DirectoryCheckFailure {
    none,
    createFailed,
    statFailed,
    symbolicLink,
    notDirectory,
    foreignOwner,
    modeChangeFailed,
    unsafeParent,  // secureRuntimeDirectory only: see there
};
struct DirectoryCheck {
    DirectoryCheckFailure failure = DirectoryCheckFailure::none;
    int error = 0;           // errno for createFailed / statFailed / modeChangeFailed
    uid_t actualUid = 0;     // for foreignOwner
    mode_t mode = 0;         // the mode found (before it was set to 0700)
    bool created = false;    // the directory did not exist and was made by this check
    std::string parent;      // unsafeParent: the directory refused
    std::string reason;      // unsafeParent: why, e.g. "is writable by others and not sticky"
    [[nodiscard]] bool ok() const { return failure == DirectoryCheckFailure::none; }
};
[[nodiscard]] DirectoryCheck securePrivateDirectory(const std::string& path, uid_t expectedUid);

// The per-user runtime directory lives in a directory other users may share
// ("/tmp" or TMPDIR), where another user could swap it between a check and a
// use. Every directory above it must therefore be one that only root or
// `expectedUid` can change entries of: owned by root or by `expectedUid`, and
// not writable by group or others unless it has the sticky bit (in a sticky
// directory only an entry's owner may rename or remove it). The first one
// that is not is refused as `unsafeParent`, naming it and the reason, before
// anything is created; then securePrivateDirectory.
[[nodiscard]] DirectoryCheck secureRuntimeDirectory(const std::string& path, uid_t expectedUid);
[[nodiscard]] DirectoryCheck secureRuntimeDirectory(const std::string& path);  // real uid

// "Directory '<parent>' <reason>" (no full stop) for an unsafeParent check.
[[nodiscard]] std::string describeUnsafeParent(const DirectoryCheck& check);
// The step that makes an unsafe parent safe: "Next: …", naming the directory
// and the mode or owner to give it, or a TMPDIR of this user's own.
[[nodiscard]] std::string unsafeParentNextStep(const DirectoryCheck& check);

// A folder at or above `path` that another user owns and that keeps `uid`
// from using `path`: what one command run as root (sudo -E, with this user's
// HOME) leaves in the user's home. For an ordinary `uid`, the highest such
// folder below the nearest folder of `uid`'s own (so that one chown -R
// covers everything root made there); when no folder on the way is `uid`'s,
// `path` itself when another user owns it (never a system folder above it).
// For root, the nearest folder that is not root's. nullopt when every
// existing folder on the way is `uid`'s, or none is and `path` is missing. Symbolic
// links are not followed; a folder lstat cannot see is passed by.
struct ForeignFolder {
    std::string path;
    uid_t owner = 0;
    mode_t mode = 0;
};
[[nodiscard]] std::optional<ForeignFolder> foreignFolderOf(const std::string& path, uid_t uid);
// The account name of `uid` (getpwuid_r), nullopt when it has none.
[[nodiscard]] std::optional<std::string> accountNameOf(uid_t uid);
// `text` in single quotes for a POSIX shell: a ' inside becomes '\''.
[[nodiscard]] std::string shellQuoted(std::string_view text);
// What keeps `uid` from `path`, and the step, as one text that ends with a
// full stop: "'<path>' lies in '<folder>', which is owned by root (UID 0)
// with mode 0700, not by this user, alice (UID 1000), as a command run with
// sudo leaves it. Next: sudo chown -R alice: '<folder>', then retry." (the
// first part "'<path>' is owned by …" when the folder is `path` itself). For
// root the step is to run the command as the folder's owner instead.
[[nodiscard]] std::string foreignFolderProblem(const std::string& path, const ForeignFolder& folder, uid_t uid);
// `text`, then a space and foreignFolderProblem when a folder of another
// owner keeps `uid` from `path`; `text` alone otherwise.
[[nodiscard]] std::string withForeignFolder(std::string text, const std::string& path, uid_t uid);
// For a directory that could not be made (`error` EACCES or EPERM) because a
// folder of another owner is in the way: "Unable to create <what> '<path>'
// (<strerror>, errno <n>). " and foreignFolderProblem. nullopt otherwise.
[[nodiscard]] std::optional<std::string> foreignFolderCreateFailure(std::string_view what, const std::string& path,
                                                                    int error, uid_t uid);

}  // namespace kestrane
