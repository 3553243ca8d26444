#include "support/FileChangeWatch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestrane {

namespace {

// The pass open on this thread, and whether it has looked at the queue yet.
struct OpenPass {
    FileChangeWatch* watch = nullptr;
    bool looked = false;
};
thread_local OpenPass openPass;

constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                             IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// The directory itself went away or was moved: what its path names now is
// not what is watched.
constexpr uint32_t kLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// A guarded folder reports only its own going; added to whatever mask a
// subject of the same folder asked for.
constexpr uint32_t kGuard = IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD | IN_ONLYDIR | IN_DONT_FOLLOW;

// Whether a user other than root may rename, remove or swap the folder `st`
// inside the folder `parent`: one who owns the parent (its owner may write
// it, or make it writable), or anyone its group or other bits let write it
// (an ACL that grants a user write shows in the group bits) unless the
// parent is sticky, where only the owners of the parent or of the entry move
// it.
bool othersThanRootMayMove(const struct stat& st, const struct stat& parent) {
    if (parent.st_uid != 0) return true;
    if ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
    return (parent.st_mode & S_ISVTX) == 0 || st.st_uid != 0;
}

}  // namespace

std::shared_ptr<FileChangeWatch> FileChangeWatch::create() {
    const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) return nullptr;
    return std::shared_ptr<FileChangeWatch>(new FileChangeWatch(descriptor));
}

FileChangeWatch::FileChangeWatch(int descriptor) : descriptor_(descriptor) {}

FileChangeWatch::~FileChangeWatch() {
    ::close(descriptor_);
}

std::shared_ptr<const FileChangeWatch::Subject> FileChangeWatch::watch(
    const std::string& directory, std::function<bool(std::string_view)> names) {
    struct stat before {};
    if (::lstat(directory.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return nullptr;
    const int watchDescriptor =
        ::inotify_add_watch(descriptor_, directory.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watchDescriptor < 0) return nullptr;
    // The watch is on whatever the path named when it was set: it must be the
    // directory looked at before.
    struct stat after {};
    if (::lstat(directory.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        return nullptr;
    }
    auto subject = std::make_shared<Subject>();
    subject->watchDescriptor_ = watchDescriptor;
    subject->device_ = after.st_dev;
    subject->inode_ = after.st_ino;
    subject->names_ = std::move(names);
    std::lock_guard lock(mutex_);
    subjects_.push_back(subject);
    return subject;
}

bool FileChangeWatch::guardFolders(const std::string& directory, uid_t uid) {
    const auto giveUp = [this] {
        foldersMoved_ = true;
        return false;
    };
    if (directory.empty() || directory.front() != '/') return giveUp();
    // The folders from `directory` upwards, each with what lstat showed.
    std::vector<std::pair<std::string, struct stat>> chain;
    for (std::string folder = directory;;) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const size_t slash = folder.rfind('/');
        const std::string_view last = std::string_view(folder).substr(slash + 1);
        if (last == "." || last == "..") return giveUp();
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return giveUp();
        chain.emplace_back(folder, st);
        if (folder == "/") break;
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
    // The folder and the one above it always; every higher one (short of
    // the root, which is never renamed) that anyone but root could move, or
    // the server's own user when that is root. A folder only root can move
    // does not end the walk: one above it may still be movable by a user.
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const auto& [folder, before] = chain[i];
        if (i >= 2 && uid != 0 && !othersThanRootMayMove(before, chain[i + 1].second)) continue;
        const int watchDescriptor = ::inotify_add_watch(descriptor_, folder.c_str(), kGuard);
        if (watchDescriptor < 0) return giveUp();
        guardedFolders_.push_back(watchDescriptor);
        struct stat after {};
        if (::lstat(folder.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
            after.st_ino != before.st_ino) {
            return giveUp();
        }
    }
    return !foldersMoved_.load();
}

std::optional<uint64_t> FileChangeWatch::changeCount(const Subject& subject) {
    if (openPass.watch == this) {
        if (!openPass.looked) {
            look();
            openPass.looked = true;
        }
    } else {
        look();
    }
    if (subject.lost_.load() || foldersMoved_.load()) return std::nullopt;
    return subject.count_.load();
}

void FileChangeWatch::look() {
    int pending = 0;
    if (::ioctl(descriptor_, FIONREAD, &pending) != 0) {
        // The queue cannot be asked: nothing can be vouched for any more.
        std::lock_guard lock(mutex_);
        for (const std::shared_ptr<Subject>& subject : subjects_) subject->lost_ = true;
        return;
    }
    // Another thread may have taken the events of a change made before this
    // call and not yet moved the counts: wait for it (under the lock).
    if (pending == 0 && reading_.load() == 0) return;
    reading_.fetch_add(1);
    {
        std::lock_guard lock(mutex_);
        readPending();
    }
    reading_.fetch_sub(1);
}

void FileChangeWatch::readPending() {
    int pending = 0;
    if (::ioctl(descriptor_, FIONREAD, &pending) != 0 || pending <= 0) return;
    std::vector<char> events(static_cast<size_t>(pending));
    const ssize_t got = ::read(descriptor_, events.data(), events.size());
    if (got <= 0) return;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
        inotify_event event{};
        std::memcpy(&event, events.data() + at, sizeof event);
        const std::string_view name(events.data() + at + sizeof event,
                                    std::min<size_t>(event.len, static_cast<size_t>(got) - at - sizeof event));
        at += sizeof event + event.len;
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            for (const std::shared_ptr<Subject>& subject : subjects_) ++subject->count_;
            // A guarded folder's move may be among the events dropped.
            if (!guardedFolders_.empty()) foldersMoved_ = true;
            continue;
        }
        const std::string_view entry = name.substr(0, name.find('\0'));
        if (entry.empty() && (event.mask & kLost) != 0 &&
            std::find(guardedFolders_.begin(), guardedFolders_.end(), event.wd) != guardedFolders_.end()) {
            foldersMoved_ = true;
        }
        for (const std::shared_ptr<Subject>& subject : subjects_) {
            if (subject->watchDescriptor_ != event.wd) continue;
            if ((event.mask & kLost) != 0) {
                subject->lost_ = true;
            } else if (entry.empty() || subject->names_(entry)) {
                ++subject->count_;
            }
        }
    }
}

FileChangeWatch::Pass::Pass(FileChangeWatch* watch) {
    if (watch == nullptr || openPass.watch != nullptr) return;
    active_ = true;
    previousWatch_ = openPass.watch;
    previousLooked_ = openPass.looked;
    openPass = OpenPass{watch, false};
}

FileChangeWatch::Pass::~Pass() {
    if (active_) openPass = OpenPass{previousWatch_, previousLooked_};
}

}  // namespace kestrane
