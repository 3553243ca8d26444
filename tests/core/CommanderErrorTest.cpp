#include <gtest/gtest.h>

#include "core/CommanderError.h"
#include "core/JsonDecoding.h"

namespace kestrane {
namespace {

struct FactoryCase {
    CommanderError error;
    std::string_view code;
    int64_t http;
    int64_t rpc;
    int32_t exit;
    std::string_view reason;
};

TEST(CommanderErrorTest, EachConstructorFillsItsRowOfTheTable) {
    const FactoryCase cases[] = {
        {CommanderError::invalidAllowRoot(), "ERR_INVALID_ALLOW_ROOT", 400, -32000, 78,
         "Commander profile requires >=1 canonical --allow-root directory excluding system and unscoped home "
         "roots."},
        {CommanderError::profileToolDisabled("fs_write"), "ERR_PROFILE_TOOL_DISABLED", 403, -32601, 69,
         "Tool 'fs_write' is not enabled in the active capability profile."},
        {CommanderError::screenshotSensitiveWindow(), "ERR_SCREENSHOT_SENSITIVE_WINDOW", 403, -32011, 77,
         "Capture refused: target or active input context involves a protected credential window."},
        {CommanderError::screenRecordingDenied(), "ERR_SCREEN_RECORDING_DENIED", 403, -32012, 77,
         "macOS Screen Recording permission is not granted for Orvanto Kestrane."},
        {CommanderError::fsOutsideAllowRoot(), "ERR_FS_OUTSIDE_ALLOW_ROOT", 403, -32020, 77,
         "Resolved path escapes configured --allow-root jail or traverses a forbidden symlink."},
        {CommanderError::fsSpecialOrHardlinkDenied(), "ERR_FS_SPECIAL_OR_HARDLINK_DENIED", 403, -32021, 77,
         "Refusing operation on special file node or multi-linked file outside jail proof."},
        {CommanderError::fsSecretDenylist(), "ERR_FS_SECRET_DENYLIST", 403, -32022, 77,
         "Operation refused: path matches mandatory credential and secret-file denylist."},
        {CommanderError::procCommandDenylist(), "ERR_PROC_COMMAND_DENYLIST", 403, -32023, 77,
         "Execution refused: executable or subcommand matches mandatory privilege/credential denylist."},
        {CommanderError::approvalRequired(), "ERR_APPROVAL_REQUIRED", 403, -32030, 5,
         "Human approval ticket required for mutating or sensitive operation."},
        {CommanderError::fsSha256Mismatch(), "ERR_FS_SHA256_MISMATCH", 409, -32040, 65,
         "File content SHA-256 changed since read; refresh file before fs_edit."},
        {CommanderError::clipboardConcealedData(), "ERR_CLIPBOARD_CONCEALED_DATA", 403, -32041, 77,
         "Clipboard read refused: pasteboard contains concealed or transient credential data."},
        {CommanderError::procLimitExceeded(), "ERR_PROC_LIMIT_EXCEEDED", 429, -32042, 75,
         "Maximum concurrent managed process limit (8) reached."},
        {CommanderError::resourceCapExceeded(""), "ERR_RESOURCE_CAP_EXCEEDED", 413, -32043, 65, ""},
        {CommanderError::platformUnsupported("screenshot"), "ERR_PLATFORM_UNSUPPORTED", 501, -32050, 69,
         "Capability 'screenshot' is not yet implemented on this host operating system."},
    };
    ASSERT_EQ(std::size(cases), std::size(kAllCommanderErrorCodes));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.error.code, kAllCommanderErrorCodes[i]);
        EXPECT_EQ(toString(c.error.code), c.code);
        EXPECT_EQ(c.error.httpStatus, c.http);
        EXPECT_EQ(c.error.jsonRpcCode, c.rpc);
        EXPECT_EQ(c.error.cliExitCode, c.exit);
        EXPECT_EQ(c.error.reason, c.reason);
        // The description shown to a person is the reason alone.
        EXPECT_EQ(c.error.errorDescription(), c.reason);
        EXPECT_STREQ(c.error.what(), std::string(c.reason).c_str());
        // Every error survives its JSON form.
        EXPECT_EQ(commanderErrorFromJson(parseJson(writeJson(toJson(c.error)))), c.error);
    }
}

TEST(CommanderErrorTest, AGivenReasonReplacesTheDefaultEntirely) {
    CommanderError error = CommanderError::invalidAllowRoot("x");
    EXPECT_EQ(error.reason, "x");
    EXPECT_EQ(error.httpStatus, 400);
    EXPECT_EQ(error.jsonRpcCode, -32000);
    EXPECT_EQ(error.cliExitCode, 78);
    EXPECT_EQ(CommanderError::procLimitExceeded("limit (3) reached").reason, "limit (3) reached");
    EXPECT_EQ(CommanderError::fsSecretDenylist("").reason, "");
}

TEST(CommanderErrorTest, CodesAreReadOnlyFromTheirExactText) {
    for (CommanderErrorCode code : kAllCommanderErrorCodes) {
        EXPECT_EQ(commanderErrorCodeFromString(toString(code)), code);
    }
    EXPECT_FALSE(commanderErrorCodeFromString("err_fs_secret_denylist"));
    EXPECT_FALSE(commanderErrorCodeFromString("ERR_FS_SECRET_DENYLIST "));
    EXPECT_FALSE(commanderErrorCodeFromString(""));
}

TEST(CommanderErrorTest, EqualityComparesEveryField) {
    CommanderError a = CommanderError::fsSecretDenylist();
    CommanderError b = a;
    EXPECT_EQ(a, b);
    b.jsonRpcCode = -32099;
    EXPECT_NE(a, b);
}

TEST(CommanderErrorTest, ReadingRefusesMissingKeysWrongTypesAndUnknownCodes) {
    const Json good = toJson(CommanderError::approvalRequired());
    struct BadCase {
        std::string_view name;
        Json json;
        JsonDecodeError::Kind kind;
    };
    auto without = [&](std::string_view key) {
        Json j = good;
        j.erase(std::string(key));
        return j;
    };
    auto with = [&](std::string_view key, Json value) {
        Json j = good;
        j[std::string(key)] = std::move(value);
        return j;
    };
    const BadCase cases[] = {
        {"no code", without("code"), JsonDecodeError::Kind::keyNotFound},
        {"no reason", without("reason"), JsonDecodeError::Kind::keyNotFound},
        {"no cliExitCode", without("cliExitCode"), JsonDecodeError::Kind::keyNotFound},
        {"lower-case code", with("code", "err_approval_required"), JsonDecodeError::Kind::dataCorrupted},
        {"status as text", with("httpStatus", "403"), JsonDecodeError::Kind::typeMismatch},
        {"exit beyond int32", with("cliExitCode", 4294967296LL), JsonDecodeError::Kind::dataCorrupted},
        {"reason null", with("reason", nullptr), JsonDecodeError::Kind::valueNotFound},
        {"not an object", Json::array(), JsonDecodeError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)commanderErrorFromJson(c.json);
            ADD_FAILURE() << "read succeeded";
        } catch (const JsonDecodeError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

}  // namespace
}  // namespace kestrane
