#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "TestSupport/TempDir.h"
#include "core/POSIXFileLock.h"
#include "support/Files.h"

namespace kestrane {
namespace {

namespace Lock = POSIXFileLock;

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

using testing::modeOf;

void makeDirectory(const std::string& path, mode_t mode = 0700) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

void makeFile(const std::string& path, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// Whether any descriptor of this process refers to `path`.
bool processHasOpen(const std::string& path) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
    }
    ::closedir(dir);
    return found;
}

// Tries the lock without waiting on a descriptor of our own: true when it
// could be taken (and releases it again).
bool lockIsFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    EXPECT_TRUE(free || errno == EWOULDBLOCK);
    ::close(fd);
    return free;
}

// Whether the kernel lists someone waiting for an flock on the file with this
// inode: /proc/locks marks blocked requests with "->".
bool someoneWaitsForLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string suffix = ":" + std::to_string(inode);
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            if (word.size() > suffix.size() &&
                word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                std::count(word.begin(), word.end(), ':') == 2) {
                return true;
            }
        }
    }
    return false;
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

class POSIXFileLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Compared against canonical results, so resolve /tmp itself.
        dir_ = realPath(tmp_.path());
        ASSERT_FALSE(dir_.empty());
    }
    [[nodiscard]] std::string at(std::string_view name) const { return dir_ + "/" + std::string(name); }

    testing::TempDir tmp_{"core"};
    std::string dir_;
};

template <typename F>
std::string lockErrorOf(F&& f) {
    try {
        f();
    } catch (const Lock::LockError& error) {
        EXPECT_EQ(error.reason(), error.what());
        return error.reason();
    }
    return "<no LockError>";
}

TEST_F(POSIXFileLockTest, SecureDirectoryCreatesMissingParentsPrivately) {
    const std::string target = at("a/b/c");
    Lock::ensureSecureDirectory(target + "/");
    for (const std::string& path : {at("a"), at("a/b"), target}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(modeOf(path), 0700u);
    }
    // Idempotent on the directory it made.
    Lock::ensureSecureDirectory(target);
}

TEST_F(POSIXFileLockTest, SecureDirectoryTightensAnExistingDirectory) {
    makeDirectory(at("open"), 0755);
    Lock::ensureSecureDirectory(at("open"));
    EXPECT_EQ(modeOf(at("open")), 0700u);
}

TEST_F(POSIXFileLockTest, SecureDirectoryRefusesLinksFilesAndUninspectablePaths) {
    makeDirectory(at("good"));
    makeLink(at("good"), at("link"));
    makeFile(at("file"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    struct RefusalCase {
        std::string path;
        std::string_view want;
    };
    const RefusalCase cases[] = {
        {at("link"), "Config directory failed symlink or UID check."},
        // A trailing slash must not make the check look through the link.
        {at("link") + "/", "Config directory failed symlink or UID check."},
        {at("file"), "Config directory failed symlink or UID check."},
        {at("fifo"), "Config directory failed symlink or UID check."},
        {at("file/sub"), "Unable to inspect config directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lockErrorOf([&] { Lock::ensureSecureDirectory(c.path); }), c.want);
    }
    EXPECT_EQ(modeOf(at("good")), 0700u);
}

TEST_F(POSIXFileLockTest, SecureDirectoryRefusesAForeignOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    makeDirectory(at("theirs"), 0755);
    ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
    // Root in another user's folder (sudo -E with that user's HOME) is told
    // whose it is and to run as that user.
    const std::optional<std::string> name = accountNameOf(65534);
    const std::string owner = name ? *name + " (UID 65534)" : std::string("UID 65534");
    EXPECT_EQ(lockErrorOf([&] { Lock::ensureSecureDirectory(at("theirs")); }),
              "Config directory failed symlink or UID check. '" + at("theirs") + "' is owned by " + owner +
                  " with mode 0755, not by this user, root (UID 0). Next: run this command as " + owner +
                  " rather than as root (sudo -E keeps that user's HOME), then retry.");
    EXPECT_EQ(modeOf(at("theirs")), 0755u);
}

TEST_F(POSIXFileLockTest, SecureDirectoryPassesCreationFailuresOnAsSystemErrors) {
    // A dangling link in the middle: nothing can be created beneath it.
    makeLink(at("nowhere/deeper"), at("dangling"));
    EXPECT_THROW(Lock::ensureSecureDirectory(at("dangling/sub")), SystemError);
}

TEST_F(POSIXFileLockTest, LockFileIsCreatedPrivatelyAndKept) {
    const std::string lock = at("state/ledger.lock");
    bool ran = false;
    Lock::withExclusiveLock(lock, [&] {
        ran = true;
        EXPECT_FALSE(lockIsFree(lock));
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(modeOf(at("state")), 0700u);
    EXPECT_EQ(modeOf(lock), 0600u);
    EXPECT_TRUE(lockIsFree(lock));
    EXPECT_FALSE(processHasOpen(lock));

    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    const int value = Lock::withExclusiveLockResult(lock, [] { return 42; });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(modeOf(lock), 0600u);
    const std::string text = Lock::withExclusiveLockResult(lock + "/", [] { return std::string("moved"); });
    EXPECT_EQ(text, "moved");
}

TEST_F(POSIXFileLockTest, ABodyThatThrowsReleasesTheLockAndTheDescriptor) {
    struct BodyFailure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const std::string lock = at("x.lock");
    try {
        Lock::withExclusiveLock(lock, [] { throw BodyFailure("body failed"); });
        ADD_FAILURE() << "no exception";
    } catch (const BodyFailure& error) {
        EXPECT_STREQ(error.what(), "body failed");
    }
    EXPECT_TRUE(lockIsFree(lock));
    EXPECT_FALSE(processHasOpen(lock));
    int calls = 0;
    Lock::withExclusiveLock(lock, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST_F(POSIXFileLockTest, LockFileThatIsNotAPlainFileOfOursIsRefused) {
    makeFile(at("real"));
    makeLink(at("real"), at("linked.lock"));
    makeDirectory(at("dir.lock"));
    ASSERT_EQ(::mkfifo(at("fifo.lock").c_str(), 0600), 0);
    makeDirectory(at("good"));
    makeLink(at("good"), at("linkdir"));
    struct RefusalCase {
        std::string path;
        std::string want;
    };
    const RefusalCase cases[] = {
        {at("linked.lock"), "Unable to open lock file 'linked.lock' (errno " + std::to_string(ELOOP) + ")."},
        {at("dir.lock"), "Unable to open lock file 'dir.lock' (errno " + std::to_string(EISDIR) + ")."},
        {at("fifo.lock"), "Lock file 'fifo.lock' failed regular-file or UID check."},
        {at("linkdir/x.lock"), "Config directory failed symlink or UID check."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool ran = false;
        EXPECT_EQ(lockErrorOf([&] { Lock::withExclusiveLock(c.path, [&] { ran = true; }); }), c.want);
        EXPECT_FALSE(ran);
        EXPECT_FALSE(processHasOpen(c.path));
    }
    EXPECT_EQ(modeOf(at("real")), 0600u);
}

TEST_F(POSIXFileLockTest, LockFileOwnedBySomeoneElseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    makeFile(at("theirs.lock"));
    ASSERT_EQ(::chown(at("theirs.lock").c_str(), 65534, 65534), 0);
    bool ran = false;
    EXPECT_EQ(lockErrorOf([&] { Lock::withExclusiveLock(at("theirs.lock"), [&] { ran = true; }); }),
              "Lock file 'theirs.lock' failed regular-file or UID check.");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(processHasOpen(at("theirs.lock")));
}

// The second holder below always starts while the first holds the lock; the
// first leaves only once the kernel lists the second as waiting, so the second
// must neither enter early nor be let in before the first has left.
TEST_F(POSIXFileLockTest, ASecondDescriptorInTheSameProcessWaitsForTheHolder) {
    if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "/proc/locks is needed to see a blocked waiter";
    const std::string lock = at("shared.lock");
    std::atomic<bool> firstLeft{false};
    std::atomic<bool> secondEntered{false};
    std::atomic<bool> secondSawFirstLeft{false};
    std::atomic<bool> secondFinished{false};
    std::thread second;

    Lock::withExclusiveLock(lock, [&] {
        second = std::thread([&] {
            try {
                Lock::withExclusiveLock(lock, [&] {
                    secondSawFirstLeft = firstLeft.load();
                    secondEntered = true;
                });
            } catch (...) {
            }
            secondFinished = true;
        });
        const ino_t inode = inodeOf(lock);
        while (!someoneWaitsForLock(inode) && !secondFinished) sched_yield();
        EXPECT_FALSE(secondEntered.load());
        firstLeft = true;
    });
    second.join();
    EXPECT_TRUE(secondEntered.load());
    EXPECT_TRUE(secondSawFirstLeft.load());
}

TEST_F(POSIXFileLockTest, ASecondProcessWaitsForTheHolder) {
    if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "/proc/locks is needed to see a blocked waiter";
    const std::string lock = at("shared.lock");
    int entered[2];
    ASSERT_EQ(::pipe2(entered, O_CLOEXEC), 0);
    pid_t child = -1;
    int childStatus = 0;
    bool reaped = false;

    Lock::withExclusiveLock(lock, [&] {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = 1;
            try {
                Lock::withExclusiveLock(lock, [&] {
                    if (::write(entered[1], "E", 1) == 1) code = 0;
                });
            } catch (...) {
            }
            ::_exit(code);
        }
        ::close(entered[1]);
        ASSERT_EQ(::fcntl(entered[0], F_SETFL, O_NONBLOCK), 0);
        const ino_t inode = inodeOf(lock);
        char byte = 0;
        bool enteredEarly = false;
        while (!someoneWaitsForLock(inode)) {
            if (::read(entered[0], &byte, 1) == 1) {
                enteredEarly = true;
                break;
            }
            if (::waitpid(child, &childStatus, WNOHANG) == child) {
                reaped = true;
                break;
            }
            sched_yield();
        }
        EXPECT_FALSE(enteredEarly) << "the child took the lock while it was held";
        EXPECT_EQ(::read(entered[0], &byte, 1), -1);
    });
    ASSERT_GT(child, 0);

    ASSERT_EQ(::fcntl(entered[0], F_SETFL, 0), 0);
    char byte = 0;
    EXPECT_EQ(::read(entered[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'E');
    ::close(entered[0]);
    if (!reaped) {
        ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
}

TEST_F(POSIXFileLockTest, CanonicalPathResolvesExistingPartsAndKeepsTheMissingTail) {
    makeDirectory(at("real"));
    makeDirectory(at("real/inner"));
    makeLink(at("real"), at("link"));
    makeLink("real/inner", at("relative"));
    makeFile(at("real/file"));
    struct CanonicalCase {
        std::string input;
        std::string want;
    };
    const CanonicalCase cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {at("real"), at("real")},
        {at("link"), at("real")},
        {at("link/inner/"), at("real/inner")},
        {at("link/missing/leaf"), at("real/missing/leaf")},
        {at("relative/new"), at("real/inner/new")},
        {at("./link//./x/../y/"), at("real/y")},
        // Lexical: ".." undoes the written component, not the link's target.
        {at("link/inner/../z"), at("real/z")},
        {at("real/file/below"), at("real/file/below")},
        {at("missing/a/b"), at("missing/a/b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Lock::canonicalizePathPreservingMissingLeaf(c.input), c.want);
    }
}

TEST_F(POSIXFileLockTest, CanonicalPathOfARelativeTextIsUnderTheCurrentDirectory) {
    const std::string cwd = realPath(".");
    const std::string name =
        "kestrane-missing-" + std::to_string(::getpid()) + "-" + dir_.substr(dir_.size() - 6);
    EXPECT_EQ(Lock::canonicalizePathPreservingMissingLeaf(name + "/leaf"), cwd + "/" + name + "/leaf");
    EXPECT_EQ(Lock::canonicalizePathPreservingMissingLeaf(""), cwd);
    EXPECT_EQ(Lock::canonicalizePathPreservingMissingLeaf("."), cwd);
}

TEST_F(POSIXFileLockTest, CanonicalPathFollowsDanglingLinksAndSurvivesLoops) {
    makeDirectory(at("real"));
    makeLink(at("gone/deeper"), at("dangling"));
    makeLink("../away", at("real/up"));
    makeLink(at("dangling"), at("chain"));
    makeLink(at("real"), at("good"));
    makeLink("good/up", at("via"));
    makeLink(at("self"), at("self"));
    makeLink(at("pong"), at("ping"));
    makeLink(at("ping"), at("pong"));
    struct CanonicalCase {
        std::string input;
        std::string want;
    };
    const CanonicalCase cases[] = {
        {at("dangling"), at("gone/deeper")},   {at("dangling/leaf"), at("gone/deeper/leaf")},
        {at("real/up/leaf"), at("away/leaf")}, {at("chain/x"), at("gone/deeper/x")},
        {at("via/x"), at("away/x")},           {at("dangling/../kept"), at("kept")},
        {at("self/x"), at("self/x")},          {at("ping/x"), at("ping/x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Lock::canonicalizePathPreservingMissingLeaf(c.input), c.want);
    }
}

}  // namespace
}  // namespace kestrane
