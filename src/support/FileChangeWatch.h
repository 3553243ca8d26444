#pragma once
// Tells a store whether files it read earlier may have changed since, without
// a system call per file: one watch (Linux inotify) over a few directories,
// and per subject (a directory and the names in it a store reads) a change
// count that moves with every change the kernel reports for the subject.
//
// What moves a subject's count: an entry of its directory whose name the
// subject matches is created, written, truncated, re-permissioned, linked,
// renamed into place or away, or removed (within the same timestamp tick too:
// the kernel reports the write itself, not a time); the directory's own
// attributes change; the kernel's event queue overflows (every subject moves).
// A store keeps, with what it read, the count it took before the read, and
// trusts what it kept only while the count is the same.
//
// What the watch cannot vouch for: a subject whose directory was moved,
// removed or replaced, or whose watch the kernel dropped; changeCount then
// answers nullopt for good and the store checks its files itself, as without a
// watch. A subject's own watch sees nothing when a folder above its directory
// is moved aside or swapped for a copy: the path then names another tree
// while the watched one is still intact. guardFolders watches those folders
// too; once one of them goes, no subject is vouched for any more.
//
// Cost: changeCount makes one ioctl (the size of the pending event queue),
// and reads and sorts the queue only when something is pending. Within a Pass
// the first changeCount of the thread makes that call and the later ones
// reuse it: a request opens a pass, so each request looks once.
//
// Threads: any; subjects are added before the watch is shared (watch() is not
// meant to race with changeCount). Not copyable.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

class FileChangeWatch {
  public:
    // The names of one directory a store reads.
    class Subject {
      public:
        [[nodiscard]] dev_t device() const { return device_; }
        [[nodiscard]] ino_t inode() const { return inode_; }

      private:
        friend class FileChangeWatch;
        int watchDescriptor_ = -1;
        dev_t device_ = 0;
        ino_t inode_ = 0;
        std::function<bool(std::string_view)> names_;
        std::atomic<uint64_t> count_{0};
        std::atomic<bool> lost_{false};
    };

    // nullptr when the system offers no watch (no inotify, or the user's
    // limit of watches is reached): stores then check their files themselves.
    [[nodiscard]] static std::shared_ptr<FileChangeWatch> create();
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    // Watches the entries of `directory` whose names `names` accepts, and the
    // directory itself. nullptr when it cannot be watched (missing, not a
    // directory, a symbolic link, changed while the watch was set up).
    [[nodiscard]] std::shared_ptr<const Subject> watch(const std::string& directory,
                                                       std::function<bool(std::string_view)> names);

    // Watches `directory` and the folders above it that could be moved
    // (renamed, removed or swapped for a copy) by anyone but root: the
    // `directory` and the one directly above it always, and every higher
    // folder short of "/" whose parent a user other than root owns or may
    // write (in a sticky parent: whose parent or own owner is not root). A
    // folder only root can move is skipped, not an end: a root-made folder
    // inside a user's own is still guarded, and so is the user's folder above
    // it. When `uid` (the server's own user) is root, every folder but "/" is
    // guarded. When any of them is moved or removed afterwards (or the event
    // queue overflows, which may have hidden that), changeCount answers
    // nullopt for every subject, for good: the stores then compare what each
    // path names at every operation. Folders it cannot watch (a symbolic link
    // or a ".." on the way, a folder changed while the watch was set up, one
    // the user may not read, the user's watch limit) leave the same state at
    // once. `directory` must be absolute. Returns whether the watch still
    // vouches.
    bool guardFolders(const std::string& directory, uid_t uid);

    // The subject's change count, moved already by every change made before
    // this call began; nullopt when the watch can no longer vouch for it.
    [[nodiscard]] std::optional<uint64_t> changeCount(const Subject& subject);

    // While a pass is open on a thread, that thread's changeCount calls look
    // at the queue once (at the first call) rather than every time. Passes
    // of one thread may nest; the outermost one counts.
    class Pass {
      public:
        explicit Pass(FileChangeWatch* watch);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

      private:
        FileChangeWatch* previousWatch_ = nullptr;
        bool previousLooked_ = false;
        bool active_ = false;
    };

  private:
    explicit FileChangeWatch(int descriptor);
    // Reads what the kernel queued and moves the counts it concerns.
    void look();
    void readPending();

    const int descriptor_;
    std::mutex mutex_;             // guards subjects_ changes and the reading of the queue
    std::atomic<int> reading_{0};  // threads between seeing pending events and moving the counts
    std::vector<std::shared_ptr<Subject>> subjects_;
    std::vector<int> guardedFolders_;   // watch descriptors of guardFolders (guarded by mutex_)
    std::atomic<bool> foldersMoved_{false};
};

}  // namespace kestrane
