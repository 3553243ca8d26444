#include "support/Files.h"

#include "support/Random.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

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

std::string_view stripTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

SystemError::SystemError(std::string call, std::string path, int error)
    : std::runtime_error(call + " " + path + ": " + errorText(error)),
      call_(std::move(call)),
      path_(std::move(path)),
      error_(error) {}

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

void unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

int writeAll(int fd, std::string_view data, size_t* written) {
    size_t done = 0;
    int error = 0;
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

int readAll(int fd, std::string& out) {
    out.clear();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
}

int preadAll(int fd, std::string& out) {
    out.clear();
    std::vector<char> buffer(64 * 1024);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer.data(), static_cast<size_t>(n));
        offset += n;
    }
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
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempPath.c_str());
        throwSystemError("rename", path, error);
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    OpenResult dir = openFile(directory.empty() ? std::string(".") : directory, O_RDONLY | O_DIRECTORY);
    if (dir.fd) (void)::fsync(dir.fd.get());
}

std::string readFileNoFollow(const std::string& path) {
    // O_NONBLOCK so that a FIFO planted at the path cannot block the open.
    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) throwSystemError("open", path, opened.error);
    const std::optional<struct stat> st = fstatFd(opened.fd.get());
    if (!st) throwSystemError("fstat", path, errno);
    if (!S_ISREG(st->st_mode)) throwSystemError("open", path, S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    std::string out;
    if (const int error = readAll(opened.fd.get(), out); error != 0) throwSystemError("read", path, error);
    return out;
}

TemporaryPath::~TemporaryPath() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
}

TemporaryWrite replaceThroughTemporary(const std::string& directory, const std::string& destination,
                                       std::string_view data) {
    TemporaryWrite result;
    result.temporary =
        joinPath(directory, "." + lastComponent(destination) + ".tmp." + uuidV4(UuidCase::upper));
    OpenResult opened = openFile(result.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened.fd) {
        result.failure = TemporaryWriteFailure::create;
        result.error = opened.error;
        return result;
    }
    TemporaryPath cleanup(result.temporary);
    (void)::fchmod(opened.fd.get(), 0600);
    if (const int error = writeAll(opened.fd.get(), data); error != 0) {
        result.failure = TemporaryWriteFailure::write;
        result.error = error;
        return result;
    }
    (void)::fsync(opened.fd.get());
    opened.fd.reset();
    if (::rename(result.temporary.c_str(), destination.c_str()) != 0) {
        result.failure = TemporaryWriteFailure::rename;
        result.error = errno;
        return result;
    }
    cleanup.dismiss();
    return result;
}

CheckedRead readCheckedFile(const std::string& path,
                            const std::function<bool(const struct stat&)>& acceptable) {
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
    if (const int error = readAll(opened.fd.get(), result.content); error != 0) {
        result.content.clear();
        return fail(CheckedReadFailure::read, error);
    }
    return result;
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
    path = stripTrailingSlashes(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return "/";
    return std::string(parent);
}

std::string lastComponent(std::string_view path) {
    path = stripTrailingSlashes(path);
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

DirectoryCheck secureRuntimeDirectory(const std::string& path, uid_t expectedUid) {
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
            check.failure = DirectoryCheckFailure::statFailed;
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
        check.failure = DirectoryCheckFailure::statFailed;
        check.error = errno;
    }
    return check;
}

DirectoryCheck secureRuntimeDirectory(const std::string& path) { return secureRuntimeDirectory(path, ::getuid()); }

}  // namespace kestrane
