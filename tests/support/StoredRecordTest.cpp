#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TestSupport/TempDir.h"
#include "support/StoredRecord.h"

namespace kestrane {
namespace {

// The reason a damaged record is refused with, as the store sees it.
std::string refusalOf(std::string_view bytes) {
    std::optional<std::string> reason;
    try {
        (void)decodeStoredRecord(
            bytes, [](const Json& json) { return json.at("name").get<std::string>(); },
            [&](const std::string& why) {
                reason = why;
                throw std::runtime_error("refused");
            });
    } catch (const std::runtime_error&) {
    }
    return reason.value_or("(accepted)");
}

TEST(StoredRecordTest, DamagedRecordsAreRefusedWithTheirPositionAndWithoutTheLibrarysPrefix) {
    struct Case {
        std::string_view bytes;
        std::string_view why;
    };
    constexpr Case cases[] = {
        {"", "it is empty"},
        {"{\"name\":\n  tru}",
         "parse error at line 2, column 6: syntax error while parsing value - invalid literal; last read: "
         "'\"name\":<U+000A>  tru}'"},
        {"{\"other\":1}", "key 'name' not found"},
        {"{\"name\":1}", "type must be string, but is number"},
        {"{\"name\":\"\xff\"}", "JSON text is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(refusalOf(c.bytes), c.why);
    }
    EXPECT_EQ(refusalOf("{\"name\":\"kept\"}"), "(accepted)");
}

TEST(StoredRecordTest, AFailedWriteNamesTheStepThatFitsItsCause) {
    struct Case {
        int error;
        std::string_view next;
    };
    constexpr Case cases[] = {
        {ENOSPC, "Next: free disk space on the file system that holds '/data', then retry."},
        {EDQUOT, "Next: free disk space on the file system that holds '/data', then retry."},
        {EROFS, "Next: mount the file system that holds '/data' read-write (it is read-only now), then retry."},
        {EACCES, "Next: make '/data' writable for this user, then retry."},
        {EIO, "Next: check the disk that holds '/data', then retry."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(storageWriteNextStep(c.error, "/data"), c.next);
    }
    EXPECT_EQ(
        storageWriteFailure("ledger", "/data/l.json", "/data", ENOSPC),
        "Unable to write ledger '/data/l.json' (No space left on device, errno 28). Next: free disk space on "
        "the file system that holds '/data', then retry.");
    EXPECT_EQ(
        storedRecordTooLarge("Ledger", "/data/l.json", 4096, "Next: move the file aside."),
        "Ledger '/data/l.json' cannot be read (it is larger than 4096 bytes). Next: move the file aside.");
}

// Only a lock file that is there and refuses this user's open gets the
// step that removes it; a missing one, a folder or a disk that refuses, is
// left to the store's own text (nullopt).
TEST(StoredRecordTest, ALockFileThatRefusesThisUserIsNamedWithItsOwnerModeAndStep) {
    testing::TempDir dir("stored-record");
    const std::string lock = dir.path() + "/.x.lock";
    const std::string folder = dir.path() + "/sub";
    ASSERT_EQ(makeDirectories(folder, 0700), 0);
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(lock.c_str(), 0640), 0);

    for (const int error : {EACCES, EPERM}) {
        SCOPED_TRACE(error);
        EXPECT_EQ(unopenableLockFileFailure("x lock file", lock, error),
                  "Unable to open x lock file '" + lock + "' (" + errnoDescription(error) + ", errno " +
                      std::to_string(error) + "): it is owned by UID " + std::to_string(::getuid()) +
                      " with mode 0640, which this user (UID " + std::to_string(::getuid()) +
                      ") cannot open. Next: make sure no kestrane process of this user or of root is running, "
                      "then remove '" +
                      lock + "' and retry; a lock file holds no data, so removing it loses nothing.");
    }
    EXPECT_EQ(unopenableLockFileFailure("x lock file", lock, EROFS), std::nullopt);
    EXPECT_EQ(unopenableLockFileFailure("x lock file", dir.path() + "/missing.lock", EACCES), std::nullopt);
    EXPECT_EQ(unopenableLockFileFailure("x lock file", folder, EACCES), std::nullopt);
}

}  // namespace
}  // namespace kestrane
