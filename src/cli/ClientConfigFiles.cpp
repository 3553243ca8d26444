#include "cli/ClientConfigFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/Files.h"
#include "support/Json.h"
#include "support/Text.h"

namespace kestrane::ClientConfigFiles {

namespace {
// Enough for any burst of runs in one second; the loop stops by itself.
constexpr int kMaxBackupSuffix = 10000;
}  // namespace

Backup writeBackup(const std::string& backupDir, std::string_view stem, int64_t seconds,
                   std::string_view content) {
    const auto failed = [](std::string_view call, const std::string& path, int error) {
        return Backup{std::nullopt, std::string(call) + " " + path + ": " + std::strerror(error)};
    };
    if (const int error = makeClientFolders(backupDir, 0700); error != 0) return failed("mkdir", backupDir, error);
    // Run as root in a user's home, the copy is the folder owner's, as the
    // file it copies is.
    std::optional<struct stat> folder;
    if (::geteuid() == 0) folder = lstatPath(backupDir);
    const std::string base = std::string(stem) + "-" + std::to_string(seconds);
    for (int n = 0; n <= kMaxBackupSuffix; ++n) {
        const std::string name = n == 0 ? base + ".bak" : base + "-" + std::to_string(n) + ".bak";
        const std::string path = joinPath(backupDir, name);
        OpenResult opened = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!opened.fd) {
            if (opened.error == EEXIST) continue;
            return failed("open", path, opened.error);
        }
        TemporaryPath partial(path);
        if (folder && S_ISDIR(folder->st_mode) && (folder->st_uid != 0 || folder->st_gid != 0) &&
            ::fchown(opened.fd.get(), folder->st_uid, folder->st_gid) != 0) {
            return failed("fchown", path, errno);
        }
        if (const int error = writeAll(opened.fd.get(), content); error != 0) return failed("write", path, error);
        if (::fsync(opened.fd.get()) != 0) return failed("fsync", path, errno);
        if (::close(opened.fd.release()) != 0) return failed("close", path, errno);
        partial.dismiss();
        return Backup{path, {}};
    }
    return Backup{std::nullopt, "every backup name in " + backupDir + " for this second is taken"};
}

ReadSnapshot readSnapshot(const std::string& path) {
    OpenResult opened = openFile(path, O_RDONLY | O_NONBLOCK);
    if (!opened.fd) {
        if (opened.error == ENOENT) return {};
        throwSystemError("open", path, opened.error);
    }
    const std::optional<struct stat> st = fstatFd(opened.fd.get());
    if (!st) throwSystemError("fstat", path, errno);
    if (!S_ISREG(st->st_mode)) throwSystemError("open", path, S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    ReadSnapshot snapshot;
    // Stamped before the read: a change during the read moves the time on.
    snapshot.stamp = fileStampOf(*st);
    if (const int error = readAll(opened.fd.get(), snapshot.content); error != 0) throwSystemError("read", path, error);
    return snapshot;
}

bool sameFileState(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedSeconds == b.modifiedSeconds && a.modifiedNanoseconds == b.modifiedNanoseconds;
}

namespace {

// Who a client file written by this process must belong to: the owner and
// group of the file it replaces, else of the folder it is made in. Only root
// gives a file away; for anyone else nullopt (the file is its writer's).
std::optional<std::pair<uid_t, gid_t>> ownerToKeep(const std::string& target, const ReadSnapshot& read) {
    if (::geteuid() != 0) return std::nullopt;
    if (read.stamp) return std::pair(read.stamp->owner, read.stamp->group);
    const std::optional<struct stat> folder = lstatPath(parentPath(target));
    if (!folder || !S_ISDIR(folder->st_mode)) return std::nullopt;
    return std::pair(folder->st_uid, folder->st_gid);
}

}  // namespace

int makeClientFolders(const std::string& folder, mode_t mode) {
    // The folders that are missing, from the deepest up, and the nearest
    // one that is there.
    std::vector<std::string> missing;
    std::string existing = folder;
    std::optional<struct stat> found;
    while (!(found = lstatPath(existing)) && errno == ENOENT) {
        missing.push_back(existing);
        const std::string parent = parentPath(existing);
        if (parent.empty() || parent == existing) break;
        existing = parent;
    }
    if (const int error = makeDirectories(folder, mode); error != 0) return error;
    if (::geteuid() != 0 || !found || !S_ISDIR(found->st_mode) || (found->st_uid == 0 && found->st_gid == 0)) {
        return 0;
    }
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        // Through a descriptor of the very folder: a link swapped in is not followed.
        OpenResult opened = openFile(*made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!opened.fd) return opened.error;
        const std::optional<struct stat> st = fstatFd(opened.fd.get());
        if (!st || st->st_uid != 0) continue;  // not the one this call made
        if (::fchown(opened.fd.get(), found->st_uid, found->st_gid) != 0) return errno;
    }
    return 0;
}

MergeResult mergeAndReplace(const std::string& target, const MergePlan& plan) {
    // A file of another user's: this user could write a merged copy in its
    // place, but the copy would be this user's and the owner's client could
    // no longer read it.
    if (const uid_t self = ::geteuid(); self != 0) {
        if (const std::optional<struct stat> st = lstatPath(target); st && S_ISREG(st->st_mode) && st->st_uid != self) {
            const ForeignFolder file{target, st->st_uid, static_cast<mode_t>(st->st_mode & 07777)};
            if (plan.refuseForeignOwner) plan.refuseForeignOwner(file);
            throw std::runtime_error(foreignFolderProblem(target, file, self));
        }
    }
    MergeResult result;
    std::optional<std::string> backedUp;  // the bytes of the last copy made
    for (int attempt = 0; attempt < kMergeAttempts; ++attempt) {
        result.read = plan.read(target);
        const std::string text = plan.merge(result.read.content);
        if (result.read.stamp && text == result.read.content) {
            result.outcome = MergeResult::Outcome::unchanged;
            return result;
        }
        if (result.read.content.empty()) {
            result.backupPath.reset();
            result.backupNote = result.read.stamp ? "the file was empty" : "there was no file";
        } else if (!plan.backupDir) {
            result.backupNote = "no backups were asked for";
        } else if (backedUp != result.read.content) {
            const Backup backup = writeBackup(*plan.backupDir, plan.backupStem, plan.backupSeconds,
                                              result.read.content);
            result.backupPath = backup.path;
            result.backupNote = backup.problem;
            if (backup.path) backedUp = result.read.content;
        }
        TemporaryWriteOptions options;
        options.mode = plan.mode(result.read);
        options.beforeRename = [&] {
            if (plan.beforeReplace) plan.beforeReplace();
            const std::optional<FileStamp> now = lstatStamp(target);
            if (!result.read.stamp) return !now && errno == ENOENT;
            return now && sameFileState(*now, *result.read.stamp);
        };
        const std::optional<std::pair<uid_t, gid_t>> owner = ownerToKeep(target, result.read);
        const TemporaryWrite write = replaceThroughTemporary(
            parentPath(target), target,
            [&](int fd, const std::string&) {
                if (const int error = writeAll(fd, text); error != 0) return error;
                if (owner && ::fchown(fd, owner->first, owner->second) != 0) return errno;
                return 0;
            },
            options);
        if (write.ok()) {
            result.outcome = MergeResult::Outcome::written;
            // Make the rename itself durable; a failure here loses nothing written.
            OpenResult dir = openFile(parentPath(target), O_RDONLY | O_DIRECTORY);
            if (dir.fd) (void)::fsync(dir.fd.get());
            return result;
        }
        switch (write.failure) {
            case TemporaryWriteFailure::create:
                throwSystemError("open", write.temporary, write.error);
            case TemporaryWriteFailure::write:
                throwSystemError("write", write.temporary, write.error);
            case TemporaryWriteFailure::rename:
                if (write.error != ECANCELED) throwSystemError("rename", target, write.error);
                break;  // changed meanwhile: read and merge again
            case TemporaryWriteFailure::none:
                break;
        }
    }
    result.outcome = MergeResult::Outcome::keptChanging;
    return result;
}

std::optional<size_t> firstNonUtf8Line(std::string_view text) {
    size_t line = 1;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (!Text::isValidUtf8(text.substr(start, end - start))) return line;
        start = end + 1;
        ++line;
    }
    return std::nullopt;
}

std::string jsonProblem(std::string_view text, std::string_view parserMessage) {
    std::string reason(parserMessage);
    // "[json.exception.parse_error.101] parse error at line 2, column 3: <reason>"
    if (Text::startsWith(reason, "[json.exception.")) {
        if (const size_t close = reason.find("] "); close != std::string::npos) reason.erase(0, close + 2);
    }
    if (Text::startsWith(reason, "parse error")) {
        if (const size_t colon = reason.find(": "); colon != std::string::npos) reason.erase(0, colon + 2);
    }
    constexpr std::string_view kLastRead = "; last read: '";
    if (const size_t lastRead = reason.find(kLastRead); lastRead != std::string::npos) {
        const size_t expected = reason.rfind("'; expected ");
        reason.erase(lastRead, expected != std::string::npos && expected >= lastRead + kLastRead.size()
                                   ? expected + 1 - lastRead
                                   : std::string::npos);
    }
    std::optional<size_t> line = jsonErrorLine(parserMessage);
    if (!line) line = firstNonUtf8Line(text);
    if (line) reason += " (line " + std::to_string(*line) + ")";
    return reason;
}

std::string writeTarget(const std::string& path) {
    const std::optional<struct stat> link = lstatPath(path);
    if (!link || !S_ISLNK(link->st_mode)) return path;
    return realPathOf(path).value_or(path);
}

std::optional<size_t> jsonErrorLine(std::string_view parserMessage) {
    constexpr std::string_view kMarker = "at line ";
    const size_t at = parserMessage.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    size_t line = 0;
    size_t i = at + kMarker.size();
    bool any = false;
    for (; i < parserMessage.size() && parserMessage[i] >= '0' && parserMessage[i] <= '9' && line < 100000000; ++i) {
        line = line * 10 + static_cast<size_t>(parserMessage[i] - '0');
        any = true;
    }
    if (!any || line == 0) return std::nullopt;
    return line;
}

std::string jsonFileText(const Json& document) {
    return writeJson(document, JsonStyle::pretty) + "\n";
}

}  // namespace kestrane::ClientConfigFiles
