#include "desktop/RuntimeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/ServiceError.h"

namespace kestrane::RuntimeFiles {
namespace {

std::string quoted(std::string_view path) {
    return "'" + std::string(path) + "'";
}

}  // namespace

HeldLock::~HeldLock() {
    if (fd_.valid()) unlock(fd_.get());
}

LockAttempt lockExclusive(const std::string& path, uid_t expectedUid) {
    LockAttempt attempt;
    OpenResult opened = openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!opened.fd) {
        attempt.failure = opened.error == ELOOP ? LockFailure::symbolicLink : LockFailure::open;
        attempt.error = opened.error;
        return attempt;
    }
    const std::optional<struct stat> st = fstatFd(opened.fd.get());
    if (!st) {
        attempt.failure = LockFailure::open;
        attempt.error = errno;
        return attempt;
    }
    if (!S_ISREG(st->st_mode)) {
        attempt.failure = LockFailure::notRegular;
        return attempt;
    }
    if (st->st_uid != expectedUid) {
        attempt.failure = LockFailure::foreignOwner;
        attempt.actualUid = st->st_uid;
        return attempt;
    }
    if (const int error = kestrane::lockExclusive(opened.fd.get()); error != 0) {
        attempt.failure = LockFailure::flock;
        attempt.error = error;
        return attempt;
    }
    attempt.lock = HeldLock(std::move(opened.fd));
    return attempt;
}

std::string describe(const LockAttempt& attempt, std::string_view path) {
    const std::string subject = "Lock file " + quoted(path);
    switch (attempt.failure) {
        case LockFailure::none:
            return {};
        case LockFailure::open:
            return "Unable to open lock file " + quoted(path) + " (errno " + std::to_string(attempt.error) +
                   ").";
        case LockFailure::symbolicLink:
            return subject + " is a symbolic link.";
        case LockFailure::notRegular:
            return subject + " is not a regular file.";
        case LockFailure::foreignOwner:
            return subject + " is owned by UID " + std::to_string(attempt.actualUid) + ", not this user.";
        case LockFailure::flock:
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
            return "Unable to inspect " + subject + " (errno " + std::to_string(check.error) + ").";
        case DirectoryCheckFailure::symbolicLink:
            return subject + " is a symbolic link.";
        case DirectoryCheckFailure::notDirectory:
            return subject + " is not a directory.";
        case DirectoryCheckFailure::foreignOwner:
            return subject + " is owned by UID " + std::to_string(check.actualUid) + ", not this user.";
    }
    return {};
}

OwnedFileRead readOwnedRegularFile(const std::string& path, uid_t expectedUid) {
    OwnedFileRead read;
    OpenResult opened = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd) {
        read.error = opened.error;
        read.failure = opened.error == ENOENT  ? ReadFailure::missing
                       : opened.error == ELOOP ? ReadFailure::symbolicLink
                                               : ReadFailure::io;
        return read;
    }
    const std::optional<struct stat> st = fstatFd(opened.fd.get());
    if (!st) {
        read.failure = ReadFailure::io;
        read.error = errno;
        return read;
    }
    if (!S_ISREG(st->st_mode)) {
        read.failure = ReadFailure::notRegular;
        return read;
    }
    if (st->st_uid != expectedUid) {
        read.failure = ReadFailure::foreignOwner;
        read.actualUid = st->st_uid;
        return read;
    }
    if (const int error = readAll(opened.fd.get(), read.content); error != 0) {
        read.failure = ReadFailure::io;
        read.error = error;
        read.content.clear();
    }
    return read;
}

std::string describe(const OwnedFileRead& read, std::string_view what, std::string_view path) {
    const std::string subject = std::string(what) + " " + quoted(path);
    switch (read.failure) {
        case ReadFailure::none:
        case ReadFailure::missing:
            return {};
        case ReadFailure::symbolicLink:
            return subject + " is a symbolic link.";
        case ReadFailure::notRegular:
            return subject + " is not a regular file.";
        case ReadFailure::foreignOwner:
            return subject + " is owned by UID " + std::to_string(read.actualUid) + ", not this user.";
        case ReadFailure::io:
            return "Unable to read " + subject + " (errno " + std::to_string(read.error) + ").";
    }
    return {};
}

void requireSecureDirectory(const std::string& path, uid_t expectedUid, std::string_view what) {
    const DirectoryCheck check = secureRuntimeDirectory(path, expectedUid);
    if (check.ok()) return;
    if (check.failure == DirectoryCheckFailure::createFailed) throwSystemError("mkdir", path, check.error);
    throw ServiceError::insecureStorage(describe(check, what, path));
}

HeldLock lockExclusiveOrThrow(const std::string& path, uid_t expectedUid) {
    LockAttempt attempt = lockExclusive(path, expectedUid);
    switch (attempt.failure) {
        case LockFailure::none:
            return std::move(attempt.lock);
        case LockFailure::open:
            throwSystemError("open", path, attempt.error);
        case LockFailure::flock:
            throwSystemError("flock", path, attempt.error);
        case LockFailure::symbolicLink:
        case LockFailure::notRegular:
        case LockFailure::foreignOwner:
            break;
    }
    throw ServiceError::insecureStorage(describe(attempt, path));
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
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

bool removeEntry(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kestrane::RuntimeFiles
