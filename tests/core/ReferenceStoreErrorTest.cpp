#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/JsonDecoding.h"
#include "core/ReferenceStoreError.h"
#include "support/Json.h"

namespace kestrane {
namespace {

struct Case {
    ReferenceStoreError error;
    std::string_view description;
};

std::vector<Case> cases() {
    return {
        {ReferenceStoreError::invalidSessionId("a/b", "contains '/'"),
         "Invalid session ID 'a/b': contains '/'"},
        {ReferenceStoreError::insecureDirectoryOwner(501, 0),
         "Insecure storage directory: expected UID 501, got 0."},
        {ReferenceStoreError::insecureDirectoryOwner(4294967295u, 65534),
         "Insecure storage directory: expected UID 4294967295, got 65534."},
        {ReferenceStoreError::insecureDirectoryPermissions(0755),
         "Insecure storage directory permissions: 0o0755 (expected 0700)."},
        {ReferenceStoreError::insecureDirectoryPermissions(0),
         "Insecure storage directory permissions: 0o0000 (expected 0700)."},
        {ReferenceStoreError::insecureDirectoryPermissions(0xFFFF),
         "Insecure storage directory permissions: 0o177777 (expected 0700)."},
        {ReferenceStoreError::insecureDirectoryType("symbolic link"),
         "Insecure storage directory: symbolic link"},
        {ReferenceStoreError::insecureFileOwner(1000, 0), "Insecure session file: expected UID 1000, got 0."},
        {ReferenceStoreError::insecureFilePermissions(0644),
         "Insecure session file permissions: 0o0644 (expected 0600)."},
        {ReferenceStoreError::insecureFilePermissions(04600),
         "Insecure session file permissions: 0o4600 (expected 0600)."},
        {ReferenceStoreError::insecureFileType("not a regular file"),
         "Insecure session file: not a regular file"},
        {ReferenceStoreError::sessionExpired("s1", 900),
         "Session 's1' expired at 900.0. Sessions last 15 minutes. Capture a fresh snapshot, then retry."},
        {ReferenceStoreError::sessionNotFound("s1"),
         "Session 's1' not found. Capture a snapshot in that session, then retry."},
        {ReferenceStoreError::locatorExpired("e1", 1718000000.5),
         "Locator 'e1' expired at 1718000000.5. Locators last 15 minutes, the same window as approval "
         "tickets. Capture a fresh snapshot, then retry."},
        {ReferenceStoreError::locatorNotFound("e1", std::string("s1")),
         "Locator 'e1' not found in session 's1'. Capture a fresh snapshot, then retry."},
        {ReferenceStoreError::locatorNotFound("e1", std::nullopt),
         "Locator 'e1' not found in session 'default'. Capture a fresh snapshot, then retry."},
        {ReferenceStoreError::capacityExceeded(5000, 5001),
         "Session locator capacity exceeded: max 5000, requested 5001."},
        {ReferenceStoreError::storageIOError("disk full"), "Storage I/O error: disk full"},
        {ReferenceStoreError::serializationError("bad JSON"), "Session serialization failed: bad JSON"},
    };
}

TEST(ReferenceStoreErrorTest, Descriptions) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.description));
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), std::string(c.description).c_str());
    }
}

TEST(ReferenceStoreErrorTest, JsonRoundTripsEveryCase) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.description));
        Json j = toJson(c.error);
        ASSERT_EQ(j.size(), 1u);
        ASSERT_TRUE(j.contains(std::string(c.error.caseName())));
        EXPECT_EQ(referenceStoreErrorFromJson(parseJson(writeJson(j))), c.error);
    }
    EXPECT_EQ(writeJson(toJson(ReferenceStoreError::invalidSessionId("x", "r"))),
              R"({"invalidSessionId":{"_0":"x","reason":"r"}})");
    EXPECT_EQ(writeJson(toJson(ReferenceStoreError::locatorNotFound("e", std::nullopt))),
              R"({"locatorNotFound":{"refId":"e"}})");
}

TEST(ReferenceStoreErrorTest, JsonReadingRules) {
    struct Failure {
        std::string_view json;
        JsonDecodeError::Kind kind;
    };
    const Failure failures[] = {
        {"{}", JsonDecodeError::Kind::typeMismatch},
        {R"({"sessionNotFound":{"sessionId":"a"},"storageIOError":{"reason":"b"}})",
         JsonDecodeError::Kind::typeMismatch},
        {R"({"insecureFilePermissions":{"mode":65536}})", JsonDecodeError::Kind::dataCorrupted},
        {R"({"insecureFileOwner":{"expectedUid":-1,"actualUid":0}})", JsonDecodeError::Kind::dataCorrupted},
        {R"({"insecureFileOwner":{"expectedUid":1}})", JsonDecodeError::Kind::keyNotFound},
        {R"({"invalidSessionId":{"sessionId":"x","reason":"r"}})", JsonDecodeError::Kind::keyNotFound},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(std::string(f.json));
        try {
            (void)referenceStoreErrorFromJson(parseJson(f.json));
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodeError& e) {
            EXPECT_EQ(e.kind(), f.kind);
        }
    }
    EXPECT_EQ(referenceStoreErrorFromJson(parseJson(R"({"sessionNotFound":{"sessionId":"a"},"other":{}})")),
              ReferenceStoreError::sessionNotFound("a"));
}

TEST(ReferenceStoreErrorTest, EqualityByCaseAndPayload) {
    EXPECT_NE(ReferenceStoreError::insecureFileOwner(1, 2),
              ReferenceStoreError::insecureDirectoryOwner(1, 2));
    EXPECT_NE(ReferenceStoreError::locatorNotFound("e", std::nullopt),
              ReferenceStoreError::locatorNotFound("e", std::string()));
    EXPECT_EQ(ReferenceStoreError::sessionExpired("s", 1.5), ReferenceStoreError::sessionExpired("s", 1.5));
}

}  // namespace
}  // namespace kestrane
