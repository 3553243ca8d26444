#include "support/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "support/Random.h"

namespace kestrane {
namespace {

std::string errorText(int error) {
    char buffer[256];
    // GNU strerror_r returns the text (possibly not in buffer); XSI returns an int.
    const auto result = strerror_r(error, buffer, sizeof buffer);
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(result)>, char*>) {
        return result;
    } else {
        return result == 0 ? std::string(buffer) : "Unknown error " + std::to_string(error);
    }
}

std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

FileWriteFault& writeFault() {
    static FileWriteFault fault;
    return fault;
}

// The injected errno of a write-side step; 0 when no fault is set.
int injectedFault(std::string_view step) {
    const FileWriteFault& fault = writeFault();
    return fault ? fault(step) : 0;
}

}  // namespace

void setFileWriteFaultForTesting(FileWriteFault fault) {
    writeFault() = std::move(fault);
}

std::string stripTrailingSlashes(std::string_view path) {
    return std::string(withoutTrailingSlashes(path));
}

SystemError::SystemError(std::string call, std::string path, int error)
    : std::runtime_error(call + " " + path + ": " + errorText(error)),
      call_(std::move(call)),
      path_(std::move(path)),
      error_(error) {}

std::string errnoDescription(int error) {
    return errorText(error);
}

void throwSystemError(std::string call, std::string path, int error) {
    throw SystemError(std::move(call), std::move(path), error);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        // Linux closes the descriptor even when close reports EINTR: never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

OpenResult openFile(const std::string& path, int flags, mode_t mode) {
    OpenResult result;
    if ((flags & O_CREAT) != 0) {
        if (const int error = injectedFault("create"); error != 0) {
            result.error = error;
            return result;
        }
    }
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            result.fd.reset(fd);
            return result;
        }
        if (errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
}

OpenResult openFileAt(int directoryFd, const std::string& name, int flags, mode_t mode) {
    OpenResult result;
    if ((flags & O_CREAT) != 0) {
        if (const int error = injectedFault("create"); error != 0) {
            result.error = error;
            return result;
        }
    }
    for (;;) {
        const int fd = ::openat(directoryFd, name.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            result.fd.reset(fd);
            return result;
        }
        if (errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
}

FlockGuard::FlockGuard(int fd, std::string_view label) : fd_(fd) {
    if (const int error = lockExclusive(fd); error != 0) {
        fd_ = -1;
        throwSystemError("flock", std::string(label), error);
    }
}

FlockGuard::~FlockGuard() {
    if (fd_ >= 0) unlock(fd_);
}

int lockExclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int tryLockExclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    return 0;
}

void unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

HeldFileLock& HeldFileLock::operator=(HeldFileLock&& other) noexcept {
    if (this != &other) {
        if (fd_.valid()) unlock(fd_.get());
        fd_ = std::move(other.fd_);
    }
    return *this;
}

HeldFileLock::~HeldFileLock() {
    if (fd_.valid()) unlock(fd_.get());
}

namespace {

// The check every store makes on a descriptor it opened: our own regular file.
struct OwnedFileCheck {
    enum class Result { ok, fstatFailed, notRegular, foreignOwner };
    Result result = Result::ok;
    int error = 0;        // errno of a failed fstat
    uid_t actualUid = 0;  // for foreignOwner
};

OwnedFileCheck checkOwnedRegularFile(int fd, uid_t expectedUid) {
    OwnedFileCheck check;
    const std::optional<struct stat> st = fstatFd(fd);
    if (!st) {
        check.result = OwnedFileCheck::Result::fstatFailed;
        check.error = errno;
    } else if (!S_ISREG(st->st_mode)) {
        check.result = OwnedFileCheck::Result::notRegular;
    } else if (st->st_uid != expectedUid) {
        check.result = OwnedFileCheck::Result::foreignOwner;
        check.actualUid = st->st_uid;
    }
    return check;
}

FileLockAttempt lockOpened(OpenResult opened, uid_t expectedUid, LockWait wait = LockWait::block) {
    FileLockAttempt attempt;
    if (!opened.fd) {
        attempt.failure = opened.error == ELOOP ? FileLockFailure::symbolicLink : FileLockFailure::open;
        attempt.error = opened.error;
        return attempt;
    }
    const OwnedFileCheck check = checkOwnedRegularFile(opened.fd.get(), expectedUid);
    switch (check.result) {
        case OwnedFileCheck::Result::ok:
            break;
        case OwnedFileCheck::Result::fstatFailed:
            attempt.failure = FileLockFailure::open;
            attempt.error = check.error;
            return attempt;
        case OwnedFileCheck::Result::notRegular:
            attempt.failure = FileLockFailure::notRegular;
            return attempt;
        case OwnedFileCheck::Result::foreignOwner:
            attempt.failure = FileLockFailure::foreignOwner;
            attempt.actualUid = check.actualUid;
            return attempt;
    }
    // Only our own regular file is ever chmodded; the umask may have narrowed
    // or an earlier version widened the mode.
    (void)::fchmod(opened.fd.get(), 0600);
    const int error = wait == LockWait::block ? lockExclusive(opened.fd.get()) : tryLockExclusive(opened.fd.get());
    if (error != 0) {
        attempt.failure = FileLockFailure::flock;
        attempt.error = error;
        return attempt;
    }
    attempt.lock = HeldFileLock(std::move(opened.fd));
    return attempt;
}

constexpr int kLockFileFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;

}  // namespace

FileLockAttempt lockFileExclusive(const std::string& path, uid_t expectedUid, LockWait wait) {
    return lockOpened(openFile(path, kLockFileFlags, 0600), expectedUid, wait);
}

FileLockAttempt lockFileExclusiveAt(int directoryFd, const std::string& name, uid_t expectedUid) {
    return lockOpened(openFileAt(directoryFd, name, kLockFileFlags, 0600), expectedUid);
}

int writeAll(int fd, std::string_view data, size_t* written) {
    size_t done = 0;
    int error = injectedFault("write");
    if (error != 0) {
        if (written != nullptr) *written = 0;
        return error;
    }
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) {
            error = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (written != nullptr) *written = done;
    return error;
}

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// A read buffer left as it is: only the bytes a read brings in are used, so
// zero-filling 64 KiB for every file read would be wasted work.
std::unique_ptr<char[]> readBuffer() { return std::make_unique_for_overwrite<char[]>(kReadChunk); }

}  // namespace

int readAll(int fd, std::string& out) {
    out.clear();
    const std::unique_ptr<char[]> buffer = readBuffer();
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kReadChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer.get(), static_cast<size_t>(n));
    }
}

int preadExactly(int fd, off_t offset, size_t size, std::string& out) {
    out.assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int preadAll(int fd, std::string& out) {
    out.clear();
    const std::unique_ptr<char[]> buffer = readBuffer();
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.get(), kReadChunk, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer.get(), static_cast<size_t>(n));
        offset += n;
    }
}

namespace {

// Reads through `readAt(buffer, size, offset)` until end of file; EFBIG
// (and nothing kept) once more than `maxBytes` arrive or fstat shows more.
template <typename ReadAt>
int readBounded(int fd, std::string& out, size_t maxBytes, ReadAt readAt) {
    out.clear();
    if (const std::optional<struct stat> st = fstatFd(fd);
        st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) > maxBytes) {
        return EFBIG;
    }
    const std::unique_ptr<char[]> buffer = readBuffer();
    off_t offset = 0;
    for (;;) {
        const ssize_t n = readAt(buffer.get(), kReadChunk, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return errno;
        }
        if (n == 0) return 0;
        if (static_cast<size_t>(n) > maxBytes - out.size()) {
            out.clear();
            out.shrink_to_fit();
            return EFBIG;
        }
        out.append(buffer.get(), static_cast<size_t>(n));
        offset += n;
    }
}

}  // namespace

int readAllBounded(int fd, std::string& out, size_t maxBytes) {
    return readBounded(fd, out, maxBytes,
                       [fd](char* buffer, size_t size, off_t) { return ::read(fd, buffer, size); });
}

int preadAllBounded(int fd, std::string& out, size_t maxBytes) {
    return readBounded(fd, out, maxBytes, [fd](char* buffer, size_t size, off_t offset) {
        return ::pread(fd, buffer, size, offset);
    });
}

std::optional<struct stat> fstatFd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return st;
}

std::optional<struct stat> lstatPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

FileStamp fileStampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.mode = st.st_mode;
    stamp.owner = st.st_uid;
    stamp.group = st.st_gid;
    stamp.size = st.st_size;
    stamp.modifiedSeconds = st.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = st.st_mtim.tv_nsec;
    stamp.changedSeconds = st.st_ctim.tv_sec;
    stamp.changedNanoseconds = st.st_ctim.tv_nsec;
    return stamp;
}

std::optional<FileStamp> lstatStamp(const std::string& path) {
    const std::optional<struct stat> st = lstatPath(path);
    if (!st) return std::nullopt;
    return fileStampOf(*st);
}

void atomicReplace(const std::string& path, std::string_view data, mode_t mode) {
    const std::string directory = parentPath(path);
    const std::string name = lastComponent(path);
    const std::string tempName = name + ".tmp-" + hexLower(secureRandomBytes(8));
    const std::string tempPath = directory.empty() ? tempName : joinPath(directory, tempName);

    OpenResult opened = openFile(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!opened.fd) throwSystemError("open", tempPath, opened.error);

    const auto fail = [&](const char* call, int error) {
        opened.fd.reset();
        ::unlink(tempPath.c_str());
        throwSystemError(call, tempPath, error);
    };
    // The umask may have narrowed the mode given to open.
    if (::fchmod(opened.fd.get(), mode) != 0) fail("fchmod", errno);
    if (const int error = writeAll(opened.fd.get(), data); error != 0) fail("write", error);
    if (::fsync(opened.fd.get()) != 0) fail("fsync", errno);
    if (::close(opened.fd.release()) != 0) fail("close", errno);
    if (const int injected = injectedFault("rename");
        injected != 0 || ::rename(tempPath.c_str(), path.c_str()) != 0) {
        const int error = injected != 0 ? injected : errno;
        ::unlink(tempPath.c_str());
        throwSystemError("rename", path, error);
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    OpenResult dir = openFile(directory.empty() ? std::string(".") : directory, O_RDONLY | O_DIRECTORY);
    if (dir.fd) (void)::fsync(dir.fd.get());
}

namespace {
// The whole regular file behind an opened descriptor; at most `maxBytes`
// (SIZE_MAX: no bound).
std::string readOpenedRegularFile(const std::string& path, OpenResult& opened,
                                  size_t maxBytes = std::numeric_limits<size_t>::max()) {
    const std::optional<struct stat> st = fstatFd(opened.fd.get());
    if (!st) throwSystemError("fstat", path, errno);
    if (!S_ISREG(st->st_mode)) throwSystemError("open", path, S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    std::string out;
    const int error = maxBytes == std::numeric_limits<size_t>::max()
                          ? readAll(opened.fd.get(), out)
                          : readAllBounded(opened.fd.get(), out, maxBytes);
    if (error != 0) throwSystemError("read", path, error);
    return out;
}
}  // namespace

std::string readFileNoFollow(const std::string& path) {
    // O_NONBLOCK so that a FIFO planted at the path cannot block the open.
    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) throwSystemError("open", path, opened.error);
    return readOpenedRegularFile(path, opened);
}

std::optional<std::string> readFileIfPresent(const std::string& path) {
    OpenResult opened = openFile(path, O_RDONLY | O_NONBLOCK);
    if (!opened.fd) {
        if (opened.error == ENOENT) return std::nullopt;
        throwSystemError("open", path, opened.error);
    }
    return readOpenedRegularFile(path, opened);
}

std::optional<std::string> readFileIfPresent(const std::string& path, size_t maxBytes) {
    OpenResult opened = openFile(path, O_RDONLY | O_NONBLOCK);
    if (!opened.fd) {
        if (opened.error == ENOENT) return std::nullopt;
        throwSystemError("open", path, opened.error);
    }
    return readOpenedRegularFile(path, opened, maxBytes);
}

TemporaryPath::~TemporaryPath() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
}

TemporaryWrite replaceThroughTemporary(const std::string& directory, const std::string& destination,
                                       std::string_view data, const TemporaryWriteOptions& options) {
    return replaceThroughTemporary(
        directory, destination, [data](int fd, const std::string&) { return writeAll(fd, data); }, options);
}

TemporaryWrite replaceThroughTemporary(const std::string& directory, const std::string& destination,
                                       const TemporaryFill& fill, const TemporaryWriteOptions& options) {
    TemporaryWrite result;
    const auto fail = [&result](TemporaryWriteFailure failure, int error) {
        result.failure = failure;
        result.error = error;
        return result;
    };
    std::string name(options.name.prefix);
    name += lastComponent(destination);
    name += options.name.infix;
    name += uuidV4(UuidCase::upper);
    result.temporary = joinPath(directory, name);
    OpenResult opened = openFile(result.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened.fd) return fail(TemporaryWriteFailure::create, opened.error);
    TemporaryPath cleanup(result.temporary);
    // The umask may have narrowed the creation mode: set it only when it did.
    const std::optional<struct stat> created = fstatFd(opened.fd.get());
    const bool modeSet = (created && (created->st_mode & 07777) == options.mode) ||
                         ::fchmod(opened.fd.get(), options.mode) == 0;
    if (const int error = fill(opened.fd.get(), result.temporary); error != 0) return fail(TemporaryWriteFailure::write, error);
    if (options.sync) {
        (void)::fsync(opened.fd.get());
        opened.fd.reset();
    } else if (::close(opened.fd.release()) != 0) {
        return fail(TemporaryWriteFailure::write, errno);
    }
    if (options.beforeRename && !options.beforeRename()) return fail(TemporaryWriteFailure::rename, ECANCELED);
    if (const int injected = injectedFault("rename"); injected != 0)
        return fail(TemporaryWriteFailure::rename, injected);
    if (::rename(result.temporary.c_str(), destination.c_str()) != 0) {
        return fail(TemporaryWriteFailure::rename, errno);
    }
    cleanup.dismiss();
    if (!modeSet) (void)::chmod(destination.c_str(), options.mode);
    return result;
}

CheckedRead readCheckedFile(const std::string& path,
                            const std::function<bool(const struct stat&)>& acceptable, size_t maxBytes) {
    CheckedRead result;
    const auto fail = [&result](CheckedReadFailure failure, int error) {
        result.failure = failure;
        result.error = error;
        return result;
    };
    const std::optional<struct stat> st = lstatPath(path);
    if (!st) return fail(errno == ENOENT ? CheckedReadFailure::missing : CheckedReadFailure::stat, errno);
    if (!acceptable(*st)) return fail(CheckedReadFailure::rejected, 0);
    // O_NONBLOCK: a FIFO swapped in after the lstat must not block the open.
    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) return fail(CheckedReadFailure::open, opened.error);
    const std::optional<struct stat> opened_st = fstatFd(opened.fd.get());
    if (!opened_st) return fail(CheckedReadFailure::fstat, errno);
    if (!acceptable(*opened_st)) return fail(CheckedReadFailure::rejected, 0);
    if (const int error = readAllBounded(opened.fd.get(), result.content, maxBytes); error != 0) {
        result.content.clear();
        return fail(error == EFBIG ? CheckedReadFailure::tooLarge : CheckedReadFailure::read, error);
    }
    return result;
}

OwnedFileRead readOwnedRegularFile(const std::string& path, uid_t expectedUid, size_t maxBytes) {
    OwnedFileRead read;
    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) {
        read.error = opened.error;
        read.failure = opened.error == ENOENT  ? OwnedReadFailure::missing
                       : opened.error == ELOOP ? OwnedReadFailure::symbolicLink
                                               : OwnedReadFailure::io;
        return read;
    }
    const OwnedFileCheck check = checkOwnedRegularFile(opened.fd.get(), expectedUid);
    switch (check.result) {
        case OwnedFileCheck::Result::ok:
            break;
        case OwnedFileCheck::Result::fstatFailed:
            read.failure = OwnedReadFailure::io;
            read.error = check.error;
            return read;
        case OwnedFileCheck::Result::notRegular:
            read.failure = OwnedReadFailure::notRegular;
            return read;
        case OwnedFileCheck::Result::foreignOwner:
            read.failure = OwnedReadFailure::foreignOwner;
            read.actualUid = check.actualUid;
            return read;
    }
    if (const int error = readAllBounded(opened.fd.get(), read.content, maxBytes); error != 0) {
        read.failure = error == EFBIG ? OwnedReadFailure::tooLarge : OwnedReadFailure::io;
        read.error = error;
        read.content.clear();
    }
    return read;
}

std::optional<std::vector<std::string>> listDirectoryFd(int directoryFd) {
    // fdopendir takes over the descriptor it is given: hand it a duplicate.
    const int fd = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    // The duplicate shares the offset with `directoryFd`: start at the top.
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return std::nullopt;
    return names;
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
    OpenResult opened = openFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened.fd) return std::nullopt;
    return listDirectoryFd(opened.fd.get());
}

bool removeEntry(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::string> realPathOf(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return stripTrailingSlashes(buffer);
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string joinPath(std::string_view base, std::string_view component) {
    if (base.empty()) return std::string(component);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    std::string out(base);
    out.push_back('/');
    out.append(component);
    return out;
}

std::string parentPath(std::string_view path) {
    path = withoutTrailingSlashes(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return "/";
    return std::string(parent);
}

std::string lastComponent(std::string_view path) {
    path = withoutTrailingSlashes(path);
    if (path == "/") return "/";
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string currentDirectory() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) throwSystemError("getcwd", ".", errno);
        buffer.resize(buffer.size() * 2);
    }
}

std::string absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    const std::string cwd = currentDirectory();
    if (path.empty()) return cwd;
    return joinPath(cwd, path);
}

int makeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return ENOENT;
    // Every prefix that ends at a component boundary, shortest first.
    std::vector<std::string> prefixes;
    for (size_t i = 1; i <= path.size(); ++i) {
        if ((i == path.size() || path[i] == '/') && path[i - 1] != '/') prefixes.push_back(path.substr(0, i));
    }
    for (const std::string& prefix : prefixes) {
        if (::mkdir(prefix.c_str(), mode) == 0) {
            // The umask may have narrowed the mode; set it on the directory just
            // made without following a link planted in its place.
            OpenResult dir = openFile(prefix, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (!dir.fd) return dir.error;
            if (::fchmod(dir.fd.get(), mode) != 0) return errno;
            continue;
        }
        const int error = errno;
        if (error != EEXIST) return error;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

DirectoryCheck securePrivateDirectory(const std::string& path, uid_t expectedUid) {
    DirectoryCheck check;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            check.failure = DirectoryCheckFailure::statFailed;
            check.error = errno;
            return check;
        }
        if (const int error = makeDirectories(path, 0700); error != 0) {
            check.failure = DirectoryCheckFailure::createFailed;
            check.error = error;
            return check;
        }
        check.created = true;
        if (::lstat(path.c_str(), &st) != 0) {
            check.failure = DirectoryCheckFailure::statFailed;
            check.error = errno;
            return check;
        }
    }
    check.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
        check.failure = DirectoryCheckFailure::symbolicLink;
        return check;
    }
    if (!S_ISDIR(st.st_mode)) {
        check.failure = DirectoryCheckFailure::notDirectory;
        return check;
    }
    if (st.st_uid != expectedUid) {
        check.failure = DirectoryCheckFailure::foreignOwner;
        check.actualUid = st.st_uid;
        return check;
    }
    if (check.mode == 0700) return check;

    // Change the mode through a descriptor that is re-checked to be the same
    // directory, so a link or another owner's directory swapped in since the
    // lstat is never changed.
    OpenResult opened = openFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (opened.fd) {
        const std::optional<struct stat> now = fstatFd(opened.fd.get());
        if (!now) {
            check.failure = DirectoryCheckFailure::statFailed;
            check.error = errno;
            return check;
        }
        if (now->st_uid != expectedUid) {
            check.failure = DirectoryCheckFailure::foreignOwner;
            check.actualUid = now->st_uid;
            return check;
        }
        if (::fchmod(opened.fd.get(), 0700) != 0) {
            check.failure = DirectoryCheckFailure::modeChangeFailed;
            check.error = errno;
        }
        return check;
    }
    switch (opened.error) {
        case ELOOP:
            check.failure = DirectoryCheckFailure::symbolicLink;
            return check;
        case ENOTDIR:
            check.failure = DirectoryCheckFailure::notDirectory;
            return check;
        default:
            break;
    }
    // Not readable by its owner (for example mode 0300): change it by path,
    // still without following a final link.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
        check.failure = DirectoryCheckFailure::modeChangeFailed;
        check.error = errno;
    }
    return check;
}

namespace {

// Why `st` (a directory above the runtime directory) lets someone other than
// root or `expectedUid` swap its entries; empty when it does not.
std::string unsafeParentReason(const struct stat& st, uid_t expectedUid) {
    if (st.st_uid != 0 && st.st_uid != expectedUid) {
        return "is owned by UID " + std::to_string(st.st_uid) + ", neither this user nor root";
    }
    if ((st.st_mode & S_ISVTX) == 0) {
        if ((st.st_mode & S_IWOTH) != 0) return "is writable by others and not sticky";
        if ((st.st_mode & S_IWGRP) != 0) return "is writable by its group and not sticky";
    }
    return {};
}

}  // namespace

DirectoryCheck secureRuntimeDirectory(const std::string& path, uid_t expectedUid) {
    // Every directory above the runtime directory, from the root down. The
    // check follows links (the directory a link names is what a later open
    // reaches); a missing one ends the walk, it is created below.
    const std::string absolute = absolutePath(stripTrailingSlashes(path));
    std::vector<std::string> ancestors{"/"};
    for (size_t slash = absolute.find('/', 1); slash != std::string::npos; slash = absolute.find('/', slash + 1)) {
        if (absolute[slash - 1] != '/') ancestors.push_back(absolute.substr(0, slash));
    }
    for (const std::string& ancestor : ancestors) {
        struct stat st {};
        if (::stat(ancestor.c_str(), &st) != 0) break;
        if (std::string reason = unsafeParentReason(st, expectedUid); !reason.empty()) {
            DirectoryCheck check;
            check.failure = DirectoryCheckFailure::unsafeParent;
            check.parent = ancestor;
            check.reason = std::move(reason);
            check.mode = st.st_mode & 07777;
            return check;
        }
    }
    return securePrivateDirectory(path, expectedUid);
}

DirectoryCheck secureRuntimeDirectory(const std::string& path) { return secureRuntimeDirectory(path, ::getuid()); }

std::string describeUnsafeParent(const DirectoryCheck& check) {
    return "Directory '" + check.parent + "' " + check.reason;
}

std::string unsafeParentNextStep(const DirectoryCheck& check) {
    const std::string instead = ", or set TMPDIR to a directory only this user can write, then retry.";
    if (check.reason.find("not sticky") != std::string::npos) {
        return "Next: make '" + check.parent + "' sticky (chmod +t) or writable by its owner only (chmod go-w)" +
               instead;
    }
    return "Next: give '" + check.parent + "' to this user or to root (chown)" + instead;
}

size_t sweepStaleTemporaries(const std::string& directory, const std::function<bool(std::string_view)>& isTemporary,
                             double maxAgeSeconds, double now, uid_t uid) {
    const UniqueFd fd = openFile(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW).fd;
    if (!fd) return 0;
    size_t removed = 0;
    for (const std::string& name : listDirectoryFd(fd.get()).value_or(std::vector<std::string>{})) {
        if (!isTemporary(name)) continue;
        struct stat st {};
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != uid) continue;
        const double changed = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        if (!(now - changed > maxAgeSeconds)) continue;
        if (::unlinkat(fd.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

bool isTemporaryOf(std::string_view name, std::string_view fileName) {
    if (!name.empty() && name.front() == '.') {
        name.remove_prefix(1);
        return name.size() > fileName.size() + 5 && name.substr(0, fileName.size()) == fileName &&
               name.substr(fileName.size(), 5) == ".tmp.";
    }
    if (name.size() <= fileName.size() + 5 || name.substr(0, fileName.size()) != fileName) return false;
    const std::string_view rest = name.substr(fileName.size(), 5);
    return rest == ".tmp." || rest == ".tmp-";
}

std::optional<ForeignFolder> foreignFolderOf(const std::string& path, uid_t uid) {
    std::optional<ForeignFolder> nearest;
    std::optional<ForeignFolder> highest;
    const std::string whole = absolutePath(stripTrailingSlashes(path));
    for (std::string folder = whole;;) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0) {
            if (st.st_uid == uid) return uid == 0 ? nearest : highest;
            if (S_ISDIR(st.st_mode)) {
                ForeignFolder found{folder, st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
                if (!nearest) nearest = found;
                highest = std::move(found);
            }
        }
        if (folder == "/") break;
        const std::string parent = parentPath(folder);
        folder = parent.empty() ? std::string("/") : parent;
    }
    // No folder of the user's own on the way: only the path itself can be
    // what root left; a system folder above it (/, /etc) is no such thing.
    if (nearest && nearest->path != whole) return std::nullopt;
    return nearest;
}

std::optional<std::string> accountNameOf(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(1024);
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return std::nullopt;
    return std::string(found->pw_name);
}

std::string shellQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

namespace {

// "root (UID 0)", "alice (UID 1000)", or "UID 1234" for an id without an account.
std::string describeUser(uid_t uid) {
    const std::optional<std::string> name = accountNameOf(uid);
    return name ? *name + " (UID " + std::to_string(uid) + ")" : "UID " + std::to_string(uid);
}

}  // namespace

std::string foreignFolderProblem(const std::string& path, const ForeignFolder& folder, uid_t uid) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.mode));
    const std::string owner = "owned by " + describeUser(folder.owner) + " with mode " + mode;
    const std::string self = "not by this user, " + describeUser(uid);
    std::string text = stripTrailingSlashes(absolutePath(path)) == folder.path
                           ? shellQuoted(folder.path) + " is " + owner + ", " + self
                           : shellQuoted(absolutePath(path)) + " lies in " + shellQuoted(folder.path) +
                                 ", which is " + owner + ", " + self;
    if (uid == 0) {
        // Root in another user's folder: a run with sudo -E and that user's
        // HOME. Root taking the folder would lock its owner out.
        return text + ". Next: run this command as " + describeUser(folder.owner) +
               " rather than as root (sudo -E keeps that user's HOME), then retry.";
    }
    if (folder.owner == 0) text += ", as a command run with sudo leaves it";
    const std::optional<std::string> name = accountNameOf(uid);
    return text + ". Next: sudo chown -R " + (name ? *name : std::to_string(uid)) + ": " + shellQuoted(folder.path) +
           ", then retry.";
}

std::string withForeignFolder(std::string text, const std::string& path, uid_t uid) {
    if (const std::optional<ForeignFolder> folder = foreignFolderOf(path, uid)) {
        text += " " + foreignFolderProblem(path, *folder, uid);
    }
    return text;
}

std::optional<std::string> foreignFolderCreateFailure(std::string_view what, const std::string& path, int error,
                                                      uid_t uid) {
    if (error != EACCES && error != EPERM) return std::nullopt;
    const std::optional<ForeignFolder> folder = foreignFolderOf(path, uid);
    if (!folder) return std::nullopt;
    return "Unable to create " + std::string(what) + " " + shellQuoted(path) + " (" + errnoDescription(error) +
           ", errno " + std::to_string(error) + "). " + foreignFolderProblem(path, *folder, uid);
}

}  // namespace kestrane
