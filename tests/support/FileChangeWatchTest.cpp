#include "support/FileChangeWatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "TestSupport/TempDir.h"

namespace kestrane {
namespace {

void write(const std::string& path, std::string_view data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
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

}  // namespace
}  // namespace kestrane
