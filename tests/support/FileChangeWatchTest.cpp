#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"
#include "support/FileChangeWatch.h"

namespace kestrane {
namespace {

void write(const std::string& path, std::string_view data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// `folder` moved aside ("<folder>.aside") and a copy of it made in its place.
bool moveAsideForACopy(const std::string& folder) {
    if (::rename(folder.c_str(), (folder + ".aside").c_str()) != 0) return false;
    std::filesystem::copy(folder + ".aside", folder, std::filesystem::copy_options::recursive);
    return true;
}

// `folder` exchanged in one rename (renameat2) with a copy of it, which ends
// at "<folder>.copy".
bool exchangeWithCopy(const std::string& folder) {
    std::filesystem::copy(folder, folder + ".copy", std::filesystem::copy_options::recursive);
    return ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, (folder + ".copy").c_str(), RENAME_EXCHANGE) == 0;
}

class FileChangeWatchTest : public ::testing::Test {
  public:
    void SetUp() override {
        watch_ = FileChangeWatch::create();
        if (!watch_) GTEST_SKIP() << "this system offers no inotify watch";
        write(path("secret.key"), "0123456789");
        write(path("other.json"), "{}");
    }
    [[nodiscard]] std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
    [[nodiscard]] std::shared_ptr<const FileChangeWatch::Subject> watchSecret() {
        return watch_->watch(dir_, [](std::string_view name) { return name == "secret.key"; });
    }

    testing::TempDir tmp_{"watch"};
    std::string dir_ = tmp_.path();
    std::shared_ptr<FileChangeWatch> watch_;
};

TEST_F(FileChangeWatchTest, EveryKindOfChangeToAWatchedNameMovesTheCountAtTheNextLook) {
    struct Case {
        const char* name;
        std::function<void(const FileChangeWatchTest&)> change;
        bool moves;
    };
    const Case cases[] = {
        {"written in place, same size", [](const auto& t) { write(t.path("secret.key"), "9876543210", O_WRONLY); },
         true},
        {"truncated", [](const auto& t) { ASSERT_EQ(::truncate(t.path("secret.key").c_str(), 3), 0); }, true},
        {"re-permissioned", [](const auto& t) { ASSERT_EQ(::chmod(t.path("secret.key").c_str(), 0644), 0); }, true},
        {"replaced by rename",
         [](const auto& t) {
             write(t.path("secret.key.tmp-1"), "abcdefghij");
             ASSERT_EQ(::rename(t.path("secret.key.tmp-1").c_str(), t.path("secret.key").c_str()), 0);
         },
         true},
        {"removed", [](const auto& t) { ASSERT_EQ(::unlink(t.path("secret.key").c_str()), 0); }, true},
        {"made again as a link",
         [](const auto& t) { ASSERT_EQ(::symlink("/etc/hostname", t.path("secret.key").c_str()), 0); }, true},
        {"the directory re-permissioned", [](const auto& t) { ASSERT_EQ(::chmod(t.dir_.c_str(), 0755), 0); }, true},
        {"another name written", [](const auto& t) { write(t.path("other.json"), "[]"); }, false},
        {"a temporary written and removed",
         [](const auto& t) {
             write(t.path("secret.key.tmp-2"), "x");
             ASSERT_EQ(::unlink(t.path("secret.key.tmp-2").c_str()), 0);
         },
         false},
    };
    const std::shared_ptr<const FileChangeWatch::Subject> subject = watchSecret();
    ASSERT_TRUE(subject);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<uint64_t> before = watch_->changeCount(*subject);
        ASSERT_TRUE(before);
        c.change(*this);
        const std::optional<uint64_t> after = watch_->changeCount(*subject);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after != *before, c.moves);
    }
}

TEST_F(FileChangeWatchTest, ADirectoryMovedOrRemovedIsNoLongerVouchedFor) {
    struct Case {
        const char* name;
        std::function<void(const std::string& directory)> change;
    };
    const Case cases[] = {
        {"moved away", [](const std::string& d) { ASSERT_EQ(::rename(d.c_str(), (d + ".old").c_str()), 0); }},
        {"removed", [](const std::string& d) { ASSERT_EQ(::rmdir(d.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string directory = path(std::string("sub-") + c.name[0]);
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        const auto subject = watch_->watch(directory, [](std::string_view) { return true; });
        ASSERT_TRUE(subject);
        EXPECT_TRUE(watch_->changeCount(*subject));
        c.change(directory);
        EXPECT_FALSE(watch_->changeCount(*subject));
        // A new directory at the same path does not bring it back.
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        EXPECT_FALSE(watch_->changeCount(*subject));
    }
    // What cannot be watched gets no subject.
    EXPECT_FALSE(watch_->watch(path("missing"), [](std::string_view) { return true; }));
    EXPECT_FALSE(watch_->watch(path("other.json"), [](std::string_view) { return true; }));
    ASSERT_EQ(::symlink(dir_.c_str(), path("link").c_str()), 0);
    EXPECT_FALSE(watch_->watch(path("link"), [](std::string_view) { return true; }));
}

TEST_F(FileChangeWatchTest, WithinAPassTheThreadLooksOnceAndTheNextPassSeesTheChange) {
    const std::shared_ptr<const FileChangeWatch::Subject> subject = watchSecret();
    ASSERT_TRUE(subject);
    std::optional<uint64_t> first;
    {
        const FileChangeWatch::Pass pass(watch_.get());
        first = watch_->changeCount(*subject);
        write(path("secret.key"), "changed!!!");
        // The pass looked already: the same count within it.
        EXPECT_EQ(watch_->changeCount(*subject), first);
        const FileChangeWatch::Pass nested(watch_.get());
        EXPECT_EQ(watch_->changeCount(*subject), first);
    }
    const FileChangeWatch::Pass next(watch_.get());
    EXPECT_NE(watch_->changeCount(*subject), first);
}

TEST_F(FileChangeWatchTest, AFolderAboveMovedAsideOrSwappedForACopyEndsEveryCount) {
    // top/tmpdir/runtime/remote: `remote` holds the watched names; the
    // folders above it are guarded.
    namespace fs = std::filesystem;
    const auto swapWithCopy = [](const std::string& folder) { ASSERT_TRUE(exchangeWithCopy(folder)); };
    const auto moveAsideAndCopyBack = [](const std::string& folder) { ASSERT_TRUE(moveAsideForACopy(folder)); };
    struct Case {
        const char* name;
        std::function<void(const std::string& top)> change;
        bool ends;
    };
    const Case cases[] = {
        {"the runtime folder moved aside, a copy in its place",
         [&](const std::string& top) { moveAsideAndCopyBack(top + "/tmpdir/runtime"); }, true},
        {"the runtime folder exchanged with a copy in one rename",
         [&](const std::string& top) { swapWithCopy(top + "/tmpdir/runtime"); }, true},
        {"the folder above it moved aside, a copy in its place",
         [&](const std::string& top) { moveAsideAndCopyBack(top + "/tmpdir"); }, true},
        {"the folder above it exchanged with a copy",
         [&](const std::string& top) { swapWithCopy(top + "/tmpdir"); }, true},
        {"the folder two above moved aside, a copy in its place",
         [&](const std::string& top) { moveAsideAndCopyBack(top); }, true},
        {"the runtime folder removed and made again",
         [&](const std::string& top) {
             fs::remove_all(top + "/tmpdir/runtime");
             fs::create_directories(top + "/tmpdir/runtime/remote");
         },
         true},
        {"a sibling of the runtime folder moved",
         [](const std::string& top) {
             ASSERT_EQ(::rename((top + "/tmpdir/other").c_str(), (top + "/tmpdir/other2").c_str()), 0);
         },
         false},
        {"a file written beside the runtime folder",
         [](const std::string& top) { write(top + "/tmpdir/note", "x"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp{"guard"};
        const std::string top = tmp.path() + "/top";
        const std::string remote = top + "/tmpdir/runtime/remote";
        fs::create_directories(remote);
        fs::create_directories(top + "/tmpdir/other");
        write(remote + "/secret.key", "0123456789");
        const std::shared_ptr<FileChangeWatch> watch = FileChangeWatch::create();
        ASSERT_TRUE(watch);
        const auto subject = watch->watch(remote, [](std::string_view name) { return name == "secret.key"; });
        ASSERT_TRUE(subject);
        ASSERT_TRUE(watch->guardFolders(remote, ::getuid()));
        const std::optional<uint64_t> before = watch->changeCount(*subject);
        ASSERT_TRUE(before);
        c.change(top);
        EXPECT_EQ(!watch->changeCount(*subject).has_value(), c.ends);
        // A subject added afterwards is not vouched for either.
        const auto later = watch->watch(remote, [](std::string_view) { return true; });
        if (c.ends && later) {
            EXPECT_FALSE(watch->changeCount(*later));
        }
        fs::remove_all(tmp.path() + "/top.aside");
        fs::remove_all(tmp.path() + "/top.copy");
    }
}

TEST(FileChangeWatchAsUserTest, AUsersFolderAboveARootMadeOneIsGuardedToo) {
    // As an ordinary user (uid 65534) whose TMPDIR lies below folders root
    // made inside the user's own: home (user) / base (user) / R (root) /
    // S (root) / t (user) / runtime / remote. The user cannot move S or t,
    // but can move R (base is the user's) and base (home is the user's):
    // after either is moved aside or exchanged for a copy, nothing is
    // vouched for. The watch and the moves run in a child as that user.
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root: folders of two owners are made, and the watch and the moves run as uid 65534";
    }
    namespace fs = std::filesystem;
    constexpr uid_t kUser = 65534;
    struct Case {
        const char* name;
        std::function<bool(const std::string& home)> change;
        bool ends;
    };
    const Case cases[] = {
        {"the root-made folder in the user's own moved aside, a copy in its place",
         [&](const std::string& home) { return moveAsideForACopy(home + "/base/R"); }, true},
        {"the root-made folder in the user's own exchanged with a copy",
         [&](const std::string& home) { return exchangeWithCopy(home + "/base/R"); }, true},
        {"the user's folder above it moved aside, a copy in its place",
         [&](const std::string& home) { return moveAsideForACopy(home + "/base"); }, true},
        {"the user's folder above it exchanged with a copy",
         [&](const std::string& home) { return exchangeWithCopy(home + "/base"); }, true},
        {"a sibling folder of the user's moved",
         [](const std::string& home) {
             return ::rename((home + "/base/other").c_str(), (home + "/base/other2").c_str()) == 0;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp{"guard-user"};
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        const std::string home = tmp.path() + "/home";
        const std::string remote = home + "/base/R/S/t/runtime/remote";
        fs::create_directories(remote);
        fs::create_directories(home + "/base/other");
        for (const std::string mine : {"", "/base", "/base/other", "/base/R/S/t", "/base/R/S/t/runtime",
                                       "/base/R/S/t/runtime/remote"}) {
            ASSERT_EQ(::chown((home + mine).c_str(), kUser, kUser), 0) << mine;
        }
        for (const std::string rootMade : {"/base/R", "/base/R/S"}) {
            ASSERT_EQ(::chmod((home + rootMade).c_str(), 0755), 0);
        }
        ASSERT_EQ(::chmod((home + "/base/R/S/t/runtime").c_str(), 0700), 0);
        write(remote + "/secret.key", "0123456789");
        ASSERT_EQ(::chown((remote + "/secret.key").c_str(), kUser, kUser), 0);

        const int code = testing::runInChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0) {
                return 77;
            }
            const std::shared_ptr<FileChangeWatch> watch = FileChangeWatch::create();
            if (!watch) return 78;
            const auto subject = watch->watch(remote, [](std::string_view name) { return name == "secret.key"; });
            if (!subject) return 2;
            if (!watch->guardFolders(remote, kUser)) return 3;
            if (!watch->changeCount(*subject)) return 4;
            if (!c.change(home)) return 5;
            return watch->changeCount(*subject).has_value() == !c.ends ? 0 : 6;
        });
        if (code == 77) GTEST_SKIP() << "uid 65534 cannot be taken here (setresuid refused)";
        if (code == 78) GTEST_SKIP() << "this system offers no inotify watch";
        EXPECT_EQ(code, 0) << "2: no subject, 3: not guarded, 4: not vouched before, 5: the user's move failed, "
                              "6: the move was not seen (or a harmless one was), 99: threw";
    }
}

TEST_F(FileChangeWatchTest, FoldersThatCannotBeGuardedLeaveNothingVouchedFor) {
    namespace fs = std::filesystem;
    fs::create_directories(path("real/runtime/remote"));
    ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
    struct Case {
        const char* name;
        std::string directory;
    };
    const Case cases[] = {
        {"a symbolic link above", path("link/runtime/remote")},
        {"a dot-dot on the way", path("real/runtime/../runtime/remote")},
        {"a relative path", "real/runtime/remote"},
        {"a missing folder", path("real/runtime/missing")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<FileChangeWatch> watch = FileChangeWatch::create();
        ASSERT_TRUE(watch);
        const auto subject = watch->watch(path("real/runtime/remote"), [](std::string_view) { return true; });
        ASSERT_TRUE(subject);
        EXPECT_FALSE(watch->guardFolders(c.directory, ::getuid()));
        EXPECT_FALSE(watch->changeCount(*subject));
    }
}

}  // namespace
}  // namespace kestrane
