// The six file tools through the pack: argument defaults and adjustments, the
// shape of each answer, and the approval round trip.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FileServiceFixture.h"
#include "commander/tools/CommanderMCPToolPack.h"
#include "core/DigestEngine.h"
#include "governance/ApprovalStore.h"
#include "mock/MockCommanderDriver.h"
#include "support/Json.h"
#include "support/Time.h"

namespace kestrane {
namespace {

using namespace kestrane::testing;
using ::testing::StartsWith;

class CommanderFileToolsTest : public FileServiceFixture {
  protected:
    CommanderFileToolsTest() {
        store = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(dir / "tickets"), 900, clock,
                                                ::getuid());
    }

    CommanderMCPToolPack& pack(bool autoApprove = true) {
        if (!pack_) {
            CommanderProfileConfig config = CommanderProfileConfig::make(
                {root}, autoApprove, false, std::nullopt, 1, "default", false, false, false,
                ProcessSandboxMode::automatic, false, false);
            pack_ = std::make_unique<CommanderMCPToolPack>(std::move(config), std::make_shared<MockCommanderDriver>(),
                                                           store, nullptr, nullptr, nullptr,
                                                           CommanderPackHost{&environment, &clock, ::getuid(), &monotonic});
        }
        return *pack_;
    }

    Json data(const std::string& tool, const Json& args) {
        const Json answer = pack().dispatchTool(tool, args);
        EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
        EXPECT_EQ(answer.value("command", ""), tool);
        return answer.value("data", Json());
    }

    std::string failure(const std::string& tool, const Json& args) {
        return failureOf([&] { (void)pack().dispatchTool(tool, args); });
    }

    ManualClock clock;
    SteppingMonotonicClock monotonic;
    std::shared_ptr<ApprovalStore> store;
    std::unique_ptr<CommanderMCPToolPack> pack_;
};

TEST_F(CommanderFileToolsTest, ReadAdjustsOffsetsAndKeepsTheRecordKeys) {
    writeFile(root + "/f.txt", "0123456789");
    struct Case {
        Json offset;
        std::string want;
    };
    const std::vector<Case> cases = {{-5, "0123456789"}, {2.9, "23456789"}, {"3", "0123456789"}, {nullptr, "0123456789"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset.dump());
        Json args{{"path", "f.txt"}};
        if (!c.offset.is_null()) args["offset"] = c.offset;
        EXPECT_EQ(data("fs_read", args)["content"], c.want);
    }
    EXPECT_EQ(data("fs_read", {{"path", "f.txt"}, {"length", 3}}),
              (Json{{"path", realRoot + "/f.txt"}, {"encoding", "utf-8"}, {"content", "012"}, {"byteLength", 3},
                    {"totalFileSize", 10}, {"truncated", true}, {"sha256", DigestEngine::sha256("0123456789")}}));
    EXPECT_THAT(failure("fs_read", {{"path", 7}}), StartsWith("MISSING_ARGUMENT: Missing required argument 'path'."));
}

TEST_F(CommanderFileToolsTest, ListAndSearchDefaultsAndAnswerShapes) {
    makeDirectory(root + "/empty");
    makeDirectory(root + "/a");
    makeDirectory(root + "/a/b");
    makeDirectory(root + "/a/b/c");
    writeFile(root + "/a/b/c/deep", "x\n");
    EXPECT_EQ(data("fs_list", {{"path", "empty"}}), (Json{{"entries", Json::array()}, {"truncated", false}}));
    // A path that is not a string lists "."; the default depth is 3.
    const Json listed = data("fs_list", {{"path", 12}});
    std::vector<std::string> paths;
    for (const Json& e : listed["entries"]) paths.push_back(e["relativePath"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/c", "empty"}));
    EXPECT_EQ(listed["entries"][0], (Json{{"relativePath", "a"}, {"isDirectory", true}, {"sizeBytes", 0}}));

    EXPECT_THAT(failure("fs_search", Json::object()), StartsWith("MISSING_ARGUMENT: Missing required argument 'pattern'."));
    EXPECT_EQ(data("fs_search", {{"pattern", "x"}, {"is_regex", "yes"}}),
              (Json{{"matches", Json::array({Json{{"relativePath", "a/b/c/deep"}, {"lineNumber", 1}, {"linePreview", "x"}}})},
                    {"files_visited", 1},
                    {"truncated", false}}));
    EXPECT_EQ(data("fs_search", {{"pattern", "^x$"}, {"is_regex", true}, {"path", "a/b"}})["matches"].size(), 1u);
}

TEST_F(CommanderFileToolsTest, WriteDecodesBase64OnlyWhenAskedAndStrictly) {
    struct Case {
        std::string encoding;
        std::string content;
        std::string written;
        std::string error = {};
    };
    const std::vector<Case> cases = {
        {"utf-8", "h\xC3\xA9", "h\xC3\xA9"},
        {"BASE64", "aGk=", "hi"},
        {"base64", "AA==", std::string(1, '\0')},
        {"latin1", "h\xC3\xA9", "h\xC3\xA9"},
        {"base64", "!!!", "", "INVALID_PARAMETER: Invalid value for parameter 'content': Invalid Base64 content payload."},
        {"base64", "aGk", "", "INVALID_PARAMETER"},
        {"base64", "aG k=", "", "INVALID_PARAMETER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding + " " + c.content);
        ::unlink((root + "/out").c_str());
        const Json args{{"path", "out"}, {"content", c.content}, {"encoding", c.encoding}};
        if (!c.error.empty()) {
            EXPECT_THAT(failure("fs_write", args), StartsWith(c.error));
            EXPECT_FALSE(exists(root + "/out"));
            continue;
        }
        const Json written = data("fs_write", args);
        EXPECT_EQ(readFile(root + "/out"), c.written);
        EXPECT_EQ(written, (Json{{"path", realRoot + "/out"}, {"byteCount", c.written.size()},
                                 {"sha256", DigestEngine::sha256(c.written)}, {"created", true}}));
    }
}

TEST_F(CommanderFileToolsTest, EditRequiresTheDigestAndReadsReplaceAllOnlyAsABoolean) {
    writeFile(root + "/f", "a a");
    const std::string digest = DigestEngine::sha256("a a");
    EXPECT_THAT(failure("fs_edit", {{"path", "f"}, {"old_text", "a"}, {"new_text", "b"}}),
                StartsWith("MISSING_ARGUMENT: Missing required argument 'expected_sha256'."));
    EXPECT_THAT(failure("fs_edit", {{"path", "f"}, {"old_text", "a"}, {"new_text", "b"}, {"expected_sha256", digest},
                                    {"replace_all", "true"}}),
                ::testing::HasSubstr("old_text matched multiple locations"));
    const Json edited = data("fs_edit", {{"path", "f"}, {"old_text", "a"}, {"new_text", "b"},
                                         {"expected_sha256", digest}, {"replace_all", true}});
    EXPECT_EQ(edited, (Json{{"path", realRoot + "/f"}, {"oldSha256", digest}, {"newSha256", DigestEngine::sha256("b b")},
                            {"byteCount", 3}, {"replacements", 2}}));
}

TEST_F(CommanderFileToolsTest, AWriteWithoutAutoApprovalAnswersTheApprovalPayload) {
    const Json pending = pack(false).dispatchTool("fs_write", {{"path", "new"}, {"content", "x"}, {"session_id", "s1"}});
    EXPECT_EQ(pending["status"], "approval_required");
    const std::string ticket = pending["ticket_id"];
    (void)store->approveTicket(ticket, "tester");
    EXPECT_THAT(failure("fs_write", {{"path", "new"}, {"content", "x"}, {"approval_ticket", ticket}}),
                StartsWith("SESSION_SCOPE_MISMATCH"));
    const Json done =
        pack().dispatchTool("fs_write", {{"path", "new"}, {"content", "x"}, {"sessionId", "s1"}, {"approvalTicket", ticket}});
    EXPECT_EQ(done["data"]["created"], true);
    EXPECT_EQ(modeOf(root + "/new"), 0600u);
}

}  // namespace
}  // namespace kestrane
