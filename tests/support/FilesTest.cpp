#include "support/Files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "TestSupport/TempDir.h"
#include "TestSupport/Umask.h"

namespace kestrane {
namespace {

class FilesTest : public ::testing::Test {
protected:
    std::string path(std::string_view name) const { return joinPath(dir_, name); }

    std::set<std::string> entries(const std::string& directory) const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.insert(entry.path().filename().string());
        return names;
    }

    static void writeFile(const std::string& p, std::string_view data, mode_t mode = 0600) {
        OpenResult f = openFile(p, O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_TRUE(f.fd) << p;
        ASSERT_EQ(writeAll(f.fd.get(), data), 0);
    }

    static mode_t modeOf(const std::string& p) {
        const auto st = lstatPath(p);
        return st ? (st->st_mode & 07777) : 0;
    }

    testing::TempDir tmp_{"files"};
    std::string dir_ = tmp_.path();
};

// Restores the umask a test changed.
using testing::UmaskScope;

std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return data;
}

TEST_F(FilesTest, WriteAllAndReadAllMoveEveryByteThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // Far more than a pipe holds: the writer sees short writes, the reader
    // partial reads.
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    int writeError = -1;
    size_t written = 0;
    std::thread writer([&] {
        writeError = writeAll(writeEnd.get(), data, &written);
        writeEnd.reset();
    });
    std::string got = "stale";
    const int readError = readAll(readEnd.get(), got);
    writer.join();
    EXPECT_EQ(writeError, 0);
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(readError, 0);
    EXPECT_EQ(got, data);
}

TEST_F(FilesTest, WriteAllReportsTheRealFailure) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    readEnd.reset();
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
    size_t written = 99;
    EXPECT_EQ(writeAll(writeEnd.get(), "data", &written), EPIPE);
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(written, 0u);

    EXPECT_EQ(writeAll(-1, "x"), EBADF);
    EXPECT_EQ(writeAll(-1, ""), 0);  // nothing to write is not a failure
    std::string out;
    EXPECT_EQ(readAll(-1, out), EBADF);
}

TEST_F(FilesTest, PreadAllReadsFromTheStartWithoutMovingTheOffset) {
    const std::string file = path("data");
    const std::string data = pattern(200000);
    writeFile(file, data);
    OpenResult f = openFile(file, O_RDONLY);
    ASSERT_TRUE(f.fd);
    ASSERT_EQ(::lseek(f.fd.get(), 1000, SEEK_SET), 1000);
    std::string got;
    EXPECT_EQ(preadAll(f.fd.get(), got), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(::lseek(f.fd.get(), 0, SEEK_CUR), 1000);
    EXPECT_EQ(readAll(f.fd.get(), got), 0);
    EXPECT_EQ(got, data.substr(1000));
}

// Exactly the range asked for, or EIO when the file ends before it.
TEST_F(FilesTest, PreadExactlyReadsExactlyTheRangeOrReportsAShortFile) {
    const std::string file = path("range");
    const std::string data = pattern(1000);
    writeFile(file, data);
    OpenResult f = openFile(file, O_RDONLY);
    ASSERT_TRUE(f.fd);
    struct Case {
        off_t offset;
        size_t size;
        int error;
    };
    const Case cases[] = {
        {.offset = 0, .size = 1000, .error = 0},  {.offset = 990, .size = 10, .error = 0},
        {.offset = 500, .size = 0, .error = 0},   {.offset = 990, .size = 11, .error = EIO},
        {.offset = 1000, .size = 1, .error = EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        std::string got = "left over";
        EXPECT_EQ(preadExactly(f.fd.get(), c.offset, c.size, got), c.error);
        if (c.error == 0) {
            EXPECT_EQ(got, data.substr(static_cast<size_t>(c.offset), c.size));
        }
    }
    std::string got;
    EXPECT_EQ(preadExactly(-1, 0, 1, got), EBADF);
}

TEST_F(FilesTest, OpenFileAddsCloseOnExecAndReportsErrno) {
    writeFile(path("f"), "x");
    OpenResult f = openFile(path("f"), O_RDONLY);
    ASSERT_TRUE(f.fd);
    EXPECT_EQ(f.error, 0);
    EXPECT_NE(::fcntl(f.fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    OpenResult missing = openFile(path("missing"), O_RDONLY);
    EXPECT_FALSE(missing.fd);
    EXPECT_EQ(missing.error, ENOENT);

    ASSERT_EQ(::symlink(path("f").c_str(), path("link").c_str()), 0);
    OpenResult viaLink = openFile(path("link"), O_RDONLY | O_NOFOLLOW);
    EXPECT_FALSE(viaLink.fd);
    EXPECT_EQ(viaLink.error, ELOOP);
}

TEST_F(FilesTest, UniqueFdOwnsItsDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    moved = std::move(b);  // closes fds[0]
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(moved.get(), fds[1]);
    const int raw = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // release did not close
    ::close(raw);
}

TEST_F(FilesTest, FlockGuardHoldsTheLockUntilDestroyed) {
    writeFile(path("lock"), "");
    OpenResult first = openFile(path("lock"), O_RDWR);
    OpenResult second = openFile(path("lock"), O_RDWR);
    ASSERT_TRUE(first.fd && second.fd);
    {
        FlockGuard guard(first.fd.get(), "lock");
        EXPECT_EQ(::flock(second.fd.get(), LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    EXPECT_EQ(::flock(second.fd.get(), LOCK_EX | LOCK_NB), 0);
    unlock(second.fd.get());
    EXPECT_EQ(lockExclusive(first.fd.get()), 0);
    EXPECT_EQ(::flock(second.fd.get(), LOCK_EX | LOCK_NB), -1);
}

TEST_F(FilesTest, FlockGuardNamesTheFailure) {
    try {
        FlockGuard guard(-1, "the-label");
        FAIL() << "no exception";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.call(), "flock");
        EXPECT_EQ(e.path(), "the-label");
        EXPECT_EQ(e.error(), EBADF);
        EXPECT_EQ(std::string(e.what()), "flock the-label: Bad file descriptor");
    }
}

TEST_F(FilesTest, AtomicReplaceWritesANewFileAndLeavesNoTemporary) {
    const std::string file = path("state.json");
    atomicReplace(file, "first");
    EXPECT_EQ(readFileNoFollow(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(entries(dir_), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicReplaceSwapsTheFileRatherThanRewritingIt) {
    const std::string file = path("state.json");
    writeFile(file, "old contents that are longer");
    // A hard link keeps the old inode: a rename leaves it untouched, an
    // in-place rewrite would change it.
    ASSERT_EQ(::link(file.c_str(), path("old").c_str()), 0);
    const std::string data = pattern(300000);
    atomicReplace(file, data);
    EXPECT_EQ(readFileNoFollow(file), data);
    EXPECT_EQ(readFileNoFollow(path("old")), "old contents that are longer");
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"old", "state.json"}));
}

TEST_F(FilesTest, AtomicReplaceSetsTheModeWhateverTheUmask) {
    UmaskScope mask(077);
    const std::string file = path("shared");
    atomicReplace(file, "x", 0644);
    EXPECT_EQ(modeOf(file), 0644u);
    atomicReplace(file, "y", 0600);
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(FilesTest, AtomicReplaceReplacesALinkNotItsTarget) {
    const std::string target = path("target");
    writeFile(target, "target");
    ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
    atomicReplace(path("link"), "new");
    EXPECT_EQ(readFileNoFollow(target), "target");
    EXPECT_EQ(readFileNoFollow(path("link")), "new");
}

TEST_F(FilesTest, AtomicReplaceFailuresNameTheCallAndCleanUp) {
    try {
        atomicReplace(path("missing/file"), "x");
        FAIL() << "no exception";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.call(), "open");
        EXPECT_EQ(e.error(), ENOENT);
    }
    // The target is a non-empty directory: the rename fails after the
    // temporary was written, and the temporary must go.
    ASSERT_EQ(::mkdir(path("taken").c_str(), 0700), 0);
    writeFile(path("taken/inside"), "");
    try {
        atomicReplace(path("taken"), "x");
        FAIL() << "no exception";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.call(), "rename");
        EXPECT_EQ(e.path(), path("taken"));
        EXPECT_EQ(e.error(), EISDIR);
    }
    EXPECT_EQ(entries(dir_), std::set<std::string>{"taken"});
}

TEST_F(FilesTest, AtomicReplaceWorksWithABareName) {
    const std::string saved = currentDirectory();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    atomicReplace("bare", "data");
    ASSERT_EQ(::chdir(saved.c_str()), 0);
    EXPECT_EQ(readFileNoFollow(path("bare")), "data");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"bare"});
}

TEST_F(FilesTest, ReadFileNoFollowRefusesWhatIsNotARegularFile) {
    writeFile(path("file"), "contents");
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(readFileNoFollow(path("file")), "contents");
    struct Case {
        std::string name;
        int error;
    };
    const Case cases[] = {
        {.name = "link", .error = ELOOP},
        {.name = "dir", .error = EISDIR},
        {.name = "fifo", .error = EINVAL},  // must not block waiting for a writer
        {.name = "missing", .error = ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)readFileNoFollow(path(c.name));
            ADD_FAILURE() << "no exception";
        } catch (const SystemError& e) {
            EXPECT_EQ(e.error(), c.error);
            EXPECT_EQ(e.path(), path(c.name));
        }
    }
}

TEST_F(FilesTest, ReadFileIfPresentFollowsLinksAndRefusesWhatIsNotARegularFile) {
    writeFile(path("file"), "contents");
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path("dir").c_str(), path("dirlink").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(readFileIfPresent(path("file")), "contents");
    EXPECT_EQ(readFileIfPresent(path("link")), "contents");
    EXPECT_EQ(readFileIfPresent(path("missing")), std::nullopt);
    EXPECT_EQ(readFileIfPresent(path("dangling")), std::nullopt);
    struct Case {
        std::string name;
        int error;
    };
    const Case cases[] = {
        {.name = "dir", .error = EISDIR},
        {.name = "dirlink", .error = EISDIR},
        {.name = "fifo", .error = EINVAL},  // must not block waiting for a writer
        {.name = "file/below", .error = ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)readFileIfPresent(path(c.name));
            ADD_FAILURE() << "no exception";
        } catch (const SystemError& e) {
            EXPECT_EQ(e.error(), c.error);
            EXPECT_EQ(e.path(), path(c.name));
        }
    }
}

TEST_F(FilesTest, ReplaceThroughTemporaryReportsTheFailedStepAndCleansUp) {
    UmaskScope mask(0);
    const std::string file = path("state.json");
    TemporaryWrite written = replaceThroughTemporary(dir_, file, "first");
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(lastComponent(written.temporary).rfind(".state.json.tmp.", 0), 0u) << written.temporary;
    EXPECT_EQ(readFileNoFollow(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(entries(dir_), std::set<std::string>{"state.json"});

    // No directory for the temporary.
    written = replaceThroughTemporary(path("missing"), path("missing/state.json"), "x");
    EXPECT_EQ(written.failure, TemporaryWriteFailure::create);
    EXPECT_EQ(written.error, ENOENT);

    // A non-empty directory in the way: the rename fails after the write.
    ASSERT_EQ(::mkdir(path("taken").c_str(), 0700), 0);
    writeFile(path("taken/inside"), "");
    written = replaceThroughTemporary(dir_, path("taken"), "x");
    EXPECT_EQ(written.failure, TemporaryWriteFailure::rename);
    EXPECT_EQ(written.error, EISDIR);
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"state.json", "taken"}));

    // The last check before the rename abandons the write: the file keeps its
    // bytes and the complete temporary is gone.
    TemporaryWriteOptions checked;
    bool sawCompleteTemporary = false;
    checked.beforeRename = [&] {
        for (const std::string& name : entries(dir_)) {
            if (name.rfind(".state.json.tmp.", 0) == 0) sawCompleteTemporary = readFileNoFollow(path(name)) == "second";
        }
        return false;
    };
    written = replaceThroughTemporary(dir_, file, "second", checked);
    EXPECT_TRUE(sawCompleteTemporary);
    EXPECT_EQ(written.failure, TemporaryWriteFailure::rename);
    EXPECT_EQ(written.error, ECANCELED);
    EXPECT_EQ(readFileNoFollow(file), "first");
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"state.json", "taken"}));
}

TEST_F(FilesTest, ReplaceThroughTemporaryNamesTheTemporaryByItsPatternAndSetsItsMode) {
    struct Case {
        std::string_view label;
        TemporaryWriteOptions options;
        std::string_view namePrefix;  // of the temporary, before its UUID
        mode_t umask;
        mode_t want;
    };
    const Case cases[] = {
        {.label = "hidden (default)", .options = {}, .namePrefix = ".state.json.tmp.", .umask = 0, .want = 0600},
        {.label = "trailing",
         .options = {.name = kTrailingTemporaryName},
         .namePrefix = "state.json.tmp.",
         .umask = 077,
         .want = 0600},
        {.label = "own infix, executable, no fsync",
         .options = {.name = {.prefix = ".", .infix = ".part-"}, .mode = 0755, .sync = false},
         .namePrefix = ".state.json.part-",
         .umask = 077,
         .want = 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UmaskScope mask(c.umask);
        const std::string file = path("state.json");
        std::string seen;  // the temporary's name while it is being written
        const TemporaryWrite written = replaceThroughTemporary(
            dir_, file,
            [&](int fd, const std::string& temporary) {
                seen = lastComponent(temporary);
                return writeAll(fd, c.label);
            },
            c.options);
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(lastComponent(written.temporary), seen);
        ASSERT_EQ(seen.rfind(c.namePrefix, 0), 0u) << seen;
        // The rest is one upper-case UUID, so each write has a name of its own.
        const std::string uuid = seen.substr(c.namePrefix.size());
        EXPECT_EQ(uuid.size(), 36u) << seen;
        EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << seen;
        // The stores' sweeps of stale temporaries know both ".tmp." names.
        if (c.options.name.infix == ".tmp.") {
            EXPECT_TRUE(isTemporaryOf(seen, "state.json")) << seen;
        }
        EXPECT_EQ(readFileNoFollow(file), c.label);
        EXPECT_EQ(modeOf(file), c.want);
        EXPECT_EQ(entries(dir_), std::set<std::string>{"state.json"});
    }
}

TEST_F(FilesTest, ReplaceThroughTemporaryLeavesTheDestinationWhenTheFillFails) {
    writeFile(path("state.json"), "kept");
    struct Failing : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // A fill that reports an errno, and one that throws: neither reaches the destination.
    TemporaryWrite written =
        replaceThroughTemporary(dir_, path("state.json"), [](int, const std::string&) { return ENOSPC; }, {});
    EXPECT_EQ(written.failure, TemporaryWriteFailure::write);
    EXPECT_EQ(written.error, ENOSPC);
    EXPECT_THROW((void)replaceThroughTemporary(
                     dir_, path("state.json"),
                     [](int fd, const std::string&) -> int {
                         (void)writeAll(fd, "partial");
                         throw Failing("source unreadable");
                     },
                     {.name = kTrailingTemporaryName}),
                 Failing);
    EXPECT_EQ(readFileNoFollow(path("state.json")), "kept");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, ReadCheckedFileChecksBeforeAndAfterOpening) {
    writeFile(path("file"), "contents");
    writeFile(path("loose"), "contents", 0644);
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const auto privateRegular = [](const struct stat& st) {
        return S_ISREG(st.st_mode) && (st.st_mode & 0077) == 0;
    };
    // A FIFO that the check lets through must still open without blocking
    // (with no writer it reads as empty); a link accepted by the check still
    // fails the open, which never follows it.
    const auto anythingButLinks = [](const struct stat& st) { return !S_ISLNK(st.st_mode); };
    struct Case {
        std::string name;
        std::function<bool(const struct stat&)> acceptable;
        CheckedReadFailure failure;
        std::string content = {};
    };
    const Case cases[] = {
        {.name = "file",
         .acceptable = privateRegular,
         .failure = CheckedReadFailure::none,
         .content = "contents"},
        {.name = "missing", .acceptable = privateRegular, .failure = CheckedReadFailure::missing},
        {.name = "loose", .acceptable = privateRegular, .failure = CheckedReadFailure::rejected},
        {.name = "link", .acceptable = privateRegular, .failure = CheckedReadFailure::rejected},
        {.name = "link",
         .acceptable = [](const struct stat&) { return true; },
         .failure = CheckedReadFailure::open},
        {.name = "fifo", .acceptable = privateRegular, .failure = CheckedReadFailure::rejected},
        {.name = "fifo", .acceptable = anythingButLinks, .failure = CheckedReadFailure::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckedRead read = readCheckedFile(path(c.name), c.acceptable, 1024);
        EXPECT_EQ(read.failure, c.failure);
        EXPECT_EQ(read.content, c.content);
    }
}

TEST_F(FilesTest, BoundedReadsRefuseAFileAboveTheBoundBeforeReadingIt) {
    writeFile(path("exact"), "12345678");
    // A sparse 4 GiB file: were it read, the test would take its size in memory.
    {
        const int fd = ::open(path("giant").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
        ::close(fd);
    }
    struct Case {
        std::string name;
        size_t bound;
        int error;
        std::string content;
    };
    const Case cases[] = {
        {"exact", 8, 0, "12345678"},
        {"exact", 7, EFBIG, ""},
        {"giant", size_t{1} << 20, EFBIG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.bound));
        const int fd = ::open(path(c.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string out = "stale";
        EXPECT_EQ(readAllBounded(fd, out, c.bound), c.error);
        EXPECT_EQ(out, c.content);
        out = "stale";
        EXPECT_EQ(preadAllBounded(fd, out, c.bound), c.error);
        EXPECT_EQ(out, c.content);
        ::close(fd);

        const bool fits = c.error == 0;
        const CheckedRead checked = readCheckedFile(
            path(c.name), [](const struct stat&) { return true; }, c.bound);
        EXPECT_EQ(checked.failure, fits ? CheckedReadFailure::none : CheckedReadFailure::tooLarge);
        const OwnedFileRead owned = readOwnedRegularFile(path(c.name), ::getuid(), c.bound);
        EXPECT_EQ(owned.failure, fits ? OwnedReadFailure::none : OwnedReadFailure::tooLarge);
        EXPECT_EQ(owned.content, c.content);
    }
    // A pipe has no size to check first: the bound holds while it is read.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(writeAll(pipeFds[1], std::string(100, 'x')), 0);
    ::close(pipeFds[1]);
    std::string out;
    EXPECT_EQ(readAllBounded(pipeFds[0], out, 99), EFBIG);
    EXPECT_TRUE(out.empty());
    ::close(pipeFds[0]);
}

TEST_F(FilesTest, AnInjectedWriteFaultFailsItsStepAndKeepsTheOldFile) {
    writeFile(path("state.json"), "kept");
    struct Case {
        std::string_view step;
        int error;
        TemporaryWriteFailure failure;
    };
    constexpr Case cases[] = {
        {"create", EROFS, TemporaryWriteFailure::create},
        {"write", ENOSPC, TemporaryWriteFailure::write},
        {"rename", EDQUOT, TemporaryWriteFailure::rename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        setFileWriteFaultForTesting([&c](std::string_view step) { return step == c.step ? c.error : 0; });
        const TemporaryWrite written = replaceThroughTemporary(dir_, path("state.json"), "new", {});
        setFileWriteFaultForTesting(nullptr);
        EXPECT_EQ(written.failure, c.failure);
        EXPECT_EQ(written.error, c.error);
        EXPECT_EQ(readFileNoFollow(path("state.json")), "kept");
        EXPECT_EQ(entries(dir_), std::set<std::string>{"state.json"});
    }
}

struct PathCase {
    std::string_view path;
    std::string_view parent;
    std::string_view last;
};

TEST(PathTest, SplitsPaths) {
    const PathCase cases[] = {
        {.path = "a/b/c", .parent = "a/b", .last = "c"},
        {.path = "a/b/", .parent = "a", .last = "b"},
        {.path = "a//b", .parent = "a", .last = "b"},
        {.path = "/x", .parent = "/", .last = "x"},
        {.path = "/x/", .parent = "/", .last = "x"},
        {.path = "/", .parent = "/", .last = "/"},
        {.path = "//", .parent = "/", .last = "/"},
        {.path = "name", .parent = "", .last = "name"},
        {.path = "", .parent = "", .last = ""},
        {.path = "/tmp/orvanto-kestrane-0", .parent = "/tmp", .last = "orvanto-kestrane-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parentPath(c.path), c.parent);
        EXPECT_EQ(lastComponent(c.path), c.last);
    }
}

TEST(PathTest, JoinsWithExactlyOneSlash) {
    struct Case {
        std::string_view base, component, want;
    };
    const Case cases[] = {
        {.base = "/tmp", .component = "x", .want = "/tmp/x"},
        {.base = "/tmp/", .component = "x", .want = "/tmp/x"},
        {.base = "/tmp//", .component = "/x", .want = "/tmp/x"},
        {.base = "/", .component = "x", .want = "/x"},
        {.base = "a", .component = "b/c", .want = "a/b/c"},
        {.base = "", .component = "x", .want = "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.component));
        EXPECT_EQ(joinPath(c.base, c.component), c.want);
    }
}

TEST(PathTest, MakesPathsAbsolute) {
    EXPECT_EQ(absolutePath("/already/absolute"), "/already/absolute");
    EXPECT_EQ(absolutePath("rel/x"), currentDirectory() + "/rel/x");
    EXPECT_EQ(absolutePath(""), currentDirectory());
    EXPECT_EQ(currentDirectory().front(), '/');
}

TEST_F(FilesTest, MakeDirectoriesCreatesEveryMissingLevelWithTheMode) {
    UmaskScope mask(077);
    EXPECT_EQ(makeDirectories(path("a/b/c"), 0750), 0);
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(modeOf(path(p)), 0750u);
    }
    // Existing levels are left as they are; trailing and doubled slashes are fine.
    EXPECT_EQ(makeDirectories(path("a//b/c/d/"), 0700), 0);
    EXPECT_EQ(modeOf(path("a/b")), 0750u);
    EXPECT_EQ(modeOf(path("a/b/c/d")), 0700u);

    writeFile(path("file"), "");
    EXPECT_EQ(makeDirectories(path("file/sub"), 0700), ENOTDIR);
    EXPECT_EQ(makeDirectories(path("file"), 0700), ENOTDIR);
    EXPECT_EQ(makeDirectories("", 0700), ENOENT);
}

TEST_F(FilesTest, SecureRuntimeDirectoryCreatesAMissingDirectory) {
    UmaskScope mask(022);
    const std::string runtime = path("parent/orvanto-kestrane-test");
    const DirectoryCheck check = secureRuntimeDirectory(runtime, ::getuid());
    EXPECT_TRUE(check.ok());
    EXPECT_EQ(check.mode, 0700u);
    EXPECT_EQ(modeOf(runtime), 0700u);
    EXPECT_EQ(modeOf(path("parent")), 0700u);
    // A second check of the same directory passes unchanged.
    EXPECT_TRUE(secureRuntimeDirectory(runtime).ok());
}

TEST_F(FilesTest, SecureRuntimeDirectoryTightensItsOwnDirectory) {
    // 0300 and 0000 cannot be opened for reading by a normal owner.
    for (const mode_t found : {0755, 0777, 0710, 0300, 0000, 01777}) {
        SCOPED_TRACE(found);
        const std::string runtime = path("rt-" + std::to_string(found));
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(runtime.c_str(), found), 0);
        const DirectoryCheck check = secureRuntimeDirectory(runtime);
        EXPECT_TRUE(check.ok());
        EXPECT_EQ(check.error, 0);
        EXPECT_EQ(check.mode, found);
        EXPECT_EQ(modeOf(runtime), 0700u);
    }
}

TEST_F(FilesTest, SecureRuntimeDirectoryRefusesLinksAndFiles) {
    const std::string real = path("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(real.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    writeFile(path("file"), "");
    struct Case {
        std::string name;
        DirectoryCheckFailure failure;
        int error;
    };
    const Case cases[] = {
        {.name = "link", .failure = DirectoryCheckFailure::symbolicLink, .error = 0},
        {.name = "dangling", .failure = DirectoryCheckFailure::symbolicLink, .error = 0},
        {.name = "file", .failure = DirectoryCheckFailure::notDirectory, .error = 0},
        {.name = "file/below", .failure = DirectoryCheckFailure::statFailed, .error = ENOTDIR},
        {.name = std::string(300, 'n'), .failure = DirectoryCheckFailure::statFailed, .error = ENAMETOOLONG},
        // The parent is a dangling link: the directory cannot be made.
        {.name = "dangling/below", .failure = DirectoryCheckFailure::createFailed, .error = ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        const DirectoryCheck check = secureRuntimeDirectory(path(c.name), ::getuid());
        EXPECT_EQ(check.failure, c.failure);
        EXPECT_EQ(check.error, c.error);
        EXPECT_FALSE(check.ok());
    }
    EXPECT_EQ(modeOf(real), 0755u);  // the link's target was not touched
}

TEST_F(FilesTest, SecureRuntimeDirectoryRefusesAnotherOwner) {
    const std::string runtime = path("rt");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
    // Expecting a different uid is the same test as a directory planted by
    // someone else, and runs without privileges.
    const DirectoryCheck check = secureRuntimeDirectory(runtime, ::getuid() + 1);
    EXPECT_EQ(check.failure, DirectoryCheckFailure::foreignOwner);
    EXPECT_EQ(check.actualUid, ::getuid());
    EXPECT_EQ(modeOf(runtime), 0755u);  // never changed when not ours
}

TEST_F(FilesTest, SecureRuntimeDirectoryRefusesADirectoryChownedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to uid 65534 needs root";
    const std::string runtime = path("rt");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    const DirectoryCheck check = secureRuntimeDirectory(runtime);
    EXPECT_EQ(check.failure, DirectoryCheckFailure::foreignOwner);
    EXPECT_EQ(check.actualUid, 65534u);
    EXPECT_EQ(check.mode, 0777u);
    EXPECT_EQ(modeOf(runtime), 0777u);
}

TEST_F(FilesTest, LockFileIsCreatedPrivatelyAndExcludesAnotherProcess) {
    const std::string lock = path(".store.lock");
    FileLockAttempt first = lockFileExclusive(lock, ::getuid());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(modeOf(lock), 0600u);

    // Another open file description of the same lock file is refused while
    // the first is held, and granted once it is released.
    const auto triesInChild = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
            ::_exit(::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(triesInChild(), 1);
    first.lock = HeldFileLock();
    EXPECT_EQ(triesInChild(), 0);

    // The descriptor form opens the name relative to a directory descriptor.
    OpenResult directory = openFile(dir_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(directory.fd);
    FileLockAttempt again = lockFileExclusiveAt(directory.fd.get(), ".store.lock", ::getuid());
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(triesInChild(), 1);
}

TEST_F(FilesTest, LockFileRefusesWhatIsNotOurRegularFile) {
    writeFile(path("target"), "keep");
    ASSERT_EQ(::symlink(path("target").c_str(), path("link.lock").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo.lock").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir.lock").c_str(), 0700), 0);
    struct LockCase {
        std::string name;
        uid_t expectedUid;
        FileLockFailure want;
    };
    const LockCase cases[] = {
        {"link.lock", ::getuid(), FileLockFailure::symbolicLink},
        {"fifo.lock", ::getuid(), FileLockFailure::notRegular},
        {"dir.lock", ::getuid(), FileLockFailure::open},  // EISDIR
        {"own.lock", ::getuid() + 1, FileLockFailure::foreignOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileLockAttempt attempt = lockFileExclusive(path(c.name), c.expectedUid);
        EXPECT_EQ(attempt.failure, c.want);
        EXPECT_FALSE(attempt.lock.held());
    }
    EXPECT_EQ(modeOf(path("own.lock")), 0600u);  // created, but not ours to lock
    std::string content;
    OpenResult target = openFile(path("target"), O_RDONLY);
    ASSERT_EQ(readAll(target.fd.get(), content), 0);
    EXPECT_EQ(content, "keep");
}

TEST_F(FilesTest, ListsAndRemovesEntries) {
    writeFile(path("a"), "");
    writeFile(path("b"), "");
    auto names = listDirectory(dir_);
    ASSERT_TRUE(names);
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(listDirectory(path("a")), std::nullopt);
    EXPECT_TRUE(removeEntry(path("a")));
    EXPECT_TRUE(removeEntry(path("a")));  // already gone counts as removed
    EXPECT_FALSE(removeEntry(dir_));      // a directory is not unlinked
}

TEST_F(FilesTest, RuntimeDirectoryIsRefusedUnderADirectoryOthersCanSwapItIn) {
    struct ParentCase {
        std::string_view name;
        mode_t mode;
        std::string_view reason;  // empty: accepted
    };
    constexpr ParentCase kCases[] = {
        {"world", 0777, "is writable by others and not sticky"},
        {"worldwx", 0703, "is writable by others and not sticky"},
        {"group", 0775, "is writable by its group and not sticky"},
        {"sticky", 01777, ""},
        {"groupsticky", 01770, ""},
        {"plain", 0755, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string parent = path(c.name);
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        // Two levels below, so the walk has to look above the direct parent.
        const std::string runtime = joinPath(parent, "deeper/orvanto-kestrane-0");
        const DirectoryCheck check = secureRuntimeDirectory(runtime, ::getuid());
        if (c.reason.empty()) {
            EXPECT_TRUE(check.ok());
            EXPECT_EQ(modeOf(runtime), 0700u);
            continue;
        }
        EXPECT_EQ(check.failure, DirectoryCheckFailure::unsafeParent);
        EXPECT_EQ(check.parent, parent);
        EXPECT_EQ(describeUnsafeParent(check), "Directory '" + parent + "' " + std::string(c.reason));
        EXPECT_TRUE(entries(parent).empty());  // nothing was created
        // The private check alone does not look above the directory.
        EXPECT_TRUE(securePrivateDirectory(joinPath(parent, "mine"), ::getuid()).ok());
    }
}

TEST_F(FilesTest, RuntimeDirectoryIsRefusedUnderAnotherUsersDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    const std::string parent = path("theirs");
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);  // sticky, but its owner can still swap entries
    ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    const DirectoryCheck check = secureRuntimeDirectory(joinPath(parent, "orvanto-kestrane-0"), ::getuid());
    EXPECT_EQ(check.failure, DirectoryCheckFailure::unsafeParent);
    EXPECT_EQ(describeUnsafeParent(check), "Directory '" + parent + "' is owned by UID 65534, neither this user nor root");
    EXPECT_TRUE(entries(parent).empty());
}

TEST_F(FilesTest, AFolderAnotherUserLeftIsFoundAboveWhatItBlocksAndNamedWithItsStep) {
    // home (the user's) / .orvanto / kestrane, the two made by the case's
    // owners: which folder the text names, for the user and for root.
    if (::geteuid() != 0) GTEST_SKIP() << "giving folders to another user (uid 65534) needs root";
    constexpr uid_t kUser = 65534;
    const std::string home = path("home of it's");
    const std::string orvanto = home + "/.orvanto";
    const std::string config = orvanto + "/kestrane";
    struct Case {
        const char* name;
        uid_t orvantoOwner;
        mode_t orvantoMode;
        uid_t configOwner;
        uid_t runner;
        std::optional<std::string> want;  // the folder named
        uid_t homeOwner = kUser;
        bool configMissing = false;
    };
    const Case cases[] = {
        {"both made by root, the upper one closed", 0, 0700, 0, kUser, orvanto},
        {"both made by root, the upper one open", 0, 0755, 0, kUser, orvanto},
        {"only the config folder made by root", kUser, 0700, 0, kUser, config},
        {"all the user's", kUser, 0700, kUser, kUser, std::nullopt},
        {"root in the user's home", kUser, 0700, kUser, 0, config},
        // No folder of the user's own on the way (a home of root's, as
        // uid 65534's /nonexistent): nothing above the path is blamed.
        {"no own folder on the way, the config folder missing", 0, 0755, 0, kUser, std::nullopt, 0, true},
        {"no own folder on the way, the config folder root's", 0, 0755, 0, kUser, config, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home);
        ASSERT_EQ(makeDirectories(config, 0700), 0);
        ASSERT_EQ(::chown(home.c_str(), c.homeOwner, c.homeOwner), 0);
        ASSERT_EQ(::chown(orvanto.c_str(), c.orvantoOwner, c.orvantoOwner), 0);
        ASSERT_EQ(::chmod(orvanto.c_str(), c.orvantoMode), 0);
        ASSERT_EQ(::chown(config.c_str(), c.configOwner, c.configOwner), 0);
        if (c.configMissing) {
            ASSERT_EQ(::rmdir(config.c_str()), 0);
        }
        const std::optional<ForeignFolder> found = foreignFolderOf(config + "/", c.runner);
        ASSERT_EQ(found.has_value(), c.want.has_value());
        if (!found) continue;
        EXPECT_EQ(found->path, *c.want);
        EXPECT_EQ(found->owner, c.want == orvanto ? c.orvantoOwner : c.configOwner);
    }

    // The text, with the folder quoted for a shell.
    const ForeignFolder folder{orvanto, 0, 0700};
    const std::string name = accountNameOf(kUser).value_or("65534");
    const std::string quoted = "'" + path("home of it'\\''s") + "/.orvanto'";
    EXPECT_EQ(foreignFolderProblem(config, folder, kUser),
              "'" + path("home of it'\\''s") + "/.orvanto/kestrane' lies in " + quoted + ", which is owned by " +
                  accountNameOf(0).value_or("UID 0") + " (UID 0) with mode 0700, not by this user, " + name +
                  " (UID 65534), as a command run with sudo leaves it. Next: sudo chown -R " + name + ": " + quoted +
                  ", then retry.");
    // Root in another user's folder is told to run as that user instead.
    EXPECT_EQ(foreignFolderProblem(config, ForeignFolder{config, kUser, 0700}, 0),
              "'" + path("home of it'\\''s") + "/.orvanto/kestrane' is owned by " + name +
                  " (UID 65534) with mode 0700, not by this user, root (UID 0). Next: run this command as " + name +
                  " (UID 65534) rather than as root (sudo -E keeps that user's HOME), then retry.");
}

TEST(SystemErrorTest, NamesCallPathAndError) {
    const SystemError e("rename", "/tmp/x", ENOENT);
    EXPECT_EQ(std::string(e.what()), "rename /tmp/x: No such file or directory");
    EXPECT_THROW(throwSystemError("open", "/p", EACCES), SystemError);
}

TEST(StripTrailingSlashesTest, RemovesSlashesWhileLongerThanOneCharacter) {
    struct StripCase {
        std::string_view input;
        std::string_view want;
    };
    constexpr StripCase cases[] = {
        {"/", "/"},       {"//", "/"}, {"///", "/"}, {"name/", "name"}, {"rel//", "rel"},
        {"/a/b", "/a/b"}, {"", ""},    {"a", "a"},   {"/a//", "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(stripTrailingSlashes(c.input), c.want);
    }
}

}  // namespace
}  // namespace kestrane
