#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
        {EROFS, "Next: make '/data' writable for this user, then retry."},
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

}  // namespace
}  // namespace kestrane
