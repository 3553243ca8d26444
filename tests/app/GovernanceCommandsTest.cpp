#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/GovernanceCommands.h"
#include "app/RemoteCommands.h"
#include "core/ServiceError.h"

namespace kestrane {
namespace {

using testing::argv;
using testing::OperatorFixture;

// Runs a governance command line through the router, as the program does, in
// a private configuration directory.
class GovernanceCommandsTest : public ::testing::Test {
  protected:
    GovernanceCommandsTest() { fixture.environment.set("KESTRANE_CONFIG_DIR", configDir); }

    int32_t run(std::initializer_list<std::string> words) {
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        const std::optional<int32_t> status =
            RemoteCommands::maybeExecute(CommandLine(argv(words)), nullptr, true, context);
        if (!status) ADD_FAILURE() << "the router declined the command";
        return status.value_or(-1);
    }
    Json out() const { return OperatorFixture::document(fixture.out); }
    Json err() const { return OperatorFixture::document(fixture.err); }

    OperatorFixture fixture;
    std::string configDir = fixture.dir / "config";
};

TEST(GovernanceParseTest, ValuedFlagsTakeTheNextWordWhateverItLooksLike) {
    const auto parsed = GovernanceCommands::parseArguments(
        "permissions",
        CommandLine(argv({"stray", "--mock", "permissions", "grant", "--arg-prefix", "-C", "--arg-prefix",
                          "--all", "extra", "--scope", "clipboard", "--scope", "workspace_root", "--all"})));
    EXPECT_EQ(parsed.action, "grant");
    EXPECT_EQ(parsed.values("--arg-prefix"), (std::vector<std::string>{"-C", "--all"}));
    EXPECT_EQ(parsed.first("--scope"), "clipboard");
    EXPECT_EQ(parsed.values("--scope").size(), 2u);
    EXPECT_EQ(parsed.flags, (std::set<std::string, std::less<>>{"--mock", "--all"}));
    EXPECT_EQ(parsed.first("--id"), std::nullopt);

    EXPECT_FALSE(GovernanceCommands::parseArguments("memory", {"kestrane"}).action.has_value());
    // Without the subcommand word, positional words count from the program path on.
    EXPECT_EQ(GovernanceCommands::parseArguments("memory", CommandLine(argv({"rm", "x"}))).action, "rm");
}

TEST(GovernanceParseTest, AValuedFlagInLastPlaceIsAMissingArgument) {
    try {
        (void)GovernanceCommands::parseArguments("permissions",
                                                 CommandLine(argv({"permissions", "grant", "--scope"})));
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "MISSING_ARGUMENT");
        EXPECT_EQ(
            e.errorDescription(),
            "MISSING_ARGUMENT: Missing required argument '--scope'. Usage: Missing value for '--scope'. "
            "Next: pass that argument and retry.");
    }
}

TEST_F(GovernanceCommandsTest, AGrantIsListedRevokedAndShownWithAllOnly) {
    ASSERT_EQ(run({"permissions", "grant", "--scope", "clipboard"}), 0) << fixture.err.str();
    const Json issued = out();
    const std::string id = issued["grantId"];
    EXPECT_EQ(id.rfind("grt_", 0), 0u);
    EXPECT_EQ(issued["command"], "permissions.grant");
    EXPECT_EQ(issued["target"], "*");
    EXPECT_EQ(issued["scope"], "clipboard");
    EXPECT_EQ(issued["allowedArgPrefix"], Json::array());
    EXPECT_EQ(issued["expiresAt"], 1'750'000'000.0 + 86400);
    EXPECT_EQ(issued["recordHmacSha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(std::filesystem::exists(configDir + "/grants.json"));

    fixture.clock.advance(5);
    ASSERT_EQ(run({"permissions", "list"}), 0);
    EXPECT_EQ(out(), (Json{{"ok", true},
                           {"command", "permissions.list"},
                           {"count", 1},
                           {"grants",
                            {{{"grantId", id},
                              {"scope", "clipboard"},
                              {"target", "*"},
                              {"allowedArgPrefix", Json::array()},
                              {"issuedBy", "human_cli"},
                              {"createdAt", 1'750'000'000.0},
                              {"expiresAt", 1'750'086'400.0},
                              {"revokedAt", nullptr},
                              {"active", true}}}}}));

    ASSERT_EQ(run({"permissions", "revoke", "--id", id}), 0);
    EXPECT_EQ(out(),
              (Json{{"ok", true}, {"command", "permissions.revoke"}, {"grantId", id}, {"revoked", true}}));
    ASSERT_EQ(run({"permissions", "list"}), 0);
    EXPECT_EQ(out()["count"], 0);
    ASSERT_EQ(run({"permissions", "--all"}), 0);
    const Json revoked = out()["grants"][0];
    EXPECT_EQ(revoked["revokedAt"], 1'750'000'005.0);
    EXPECT_EQ(revoked["active"], false);

    ASSERT_EQ(run({"permissions", "revoke", "--id", "grt_nothing"}), 0);
    EXPECT_EQ(out()["revoked"], false);
    ASSERT_EQ(run({"permissions", "revoke-all"}), 0);
    EXPECT_EQ(out(), (Json{{"ok", true}, {"command", "permissions.revoke-all"}, {"revokedCount", 0}}));
}

TEST_F(GovernanceCommandsTest, GrantOptionsReachTheLedgerInOrder) {
    const std::string project = fixture.dir / "home/project";
    std::filesystem::create_directories(project);
    ASSERT_EQ(
        run({"permissions", "grant", "--scope", "command_prefix", "--target", "/usr/bin/git", "--arg-prefix",
             "-C", "--arg-prefix", "status", "--ttl", "120.5", "--config-dir", "~/cfg"}),
        0)
        << fixture.err.str();
    EXPECT_EQ(out()["allowedArgPrefix"], (Json{"-C", "status"}));
    EXPECT_EQ(out()["expiresAt"], 1'750'000'120.5);
    EXPECT_TRUE(std::filesystem::exists(fixture.dir / "home/cfg/grants.json"));
    EXPECT_FALSE(std::filesystem::exists(configDir));
}

TEST_F(GovernanceCommandsTest, RefusalsPrintOneErrorAndNothingOnStandardOutput) {
    struct Case {
        std::vector<std::string> words;
        std::string code;
        int32_t status;
        std::string message = {};
    };
    const Case cases[] = {
        {{"permissions", "grant", "--scope"}, "MISSING_ARGUMENT", 2},
        {{"permissions", "grant", "--scope", "Clipboard"},
         "INVALID_PARAMETER",
         2,
         "INVALID_PARAMETER: Invalid value for parameter '--scope': Expected workspace_root, scoped_writes, "
         "command_prefix, clipboard, display_screenshot, or app_visibility. Next: correct it and retry."},
        {{"permissions", "grant", "--target", "x"}, "INVALID_PARAMETER", 2},
        {{"permissions", "grant", "--scope", "clipboard", "--ttl", "abc"},
         "INVALID_PARAMETER",
         2,
         "INVALID_PARAMETER: Invalid value for parameter '--ttl': Expected numeric seconds for --ttl. Next: "
         "correct it and retry."},
        {{"permissions", "grant", "--scope", "clipboard", "--ttl", "nan"}, "INVALID_PARAMETER", 2},
        {{"permissions", "grant", "--scope", "clipboard", "--ttl", "inf"}, "INVALID_PARAMETER", 2},
        {{"permissions", "grant", "--scope", "clipboard", "--ttl", "1e999"}, "INVALID_PARAMETER", 2},
        {{"permissions", "grant", "--scope", "clipboard", "--ttl", "10"}, "ERR_INVALID_GRANT_SCOPE", 78},
        {{"permissions", "revoke", "--id", " \t"},
         "MISSING_ARGUMENT",
         2,
         "MISSING_ARGUMENT: Missing required argument '--id'. Usage: kestrane permissions revoke --id "
         "<grantId> "
         "Next: pass that argument and retry."},
        {{"permissions", "revoke"}, "MISSING_ARGUMENT", 2},
        {{"permissions", "list", "--all", "--scope", "x", "frobnicate"}, "", 0},
        // An unknown action alone would be the desktop permission check; --all keeps it here.
        {{"permissions", "revoke-everything", "--all"},
         "INVALID_PARAMETER",
         2,
         "INVALID_PARAMETER: Invalid value for parameter 'revoke-everything': Expected list, grant, revoke, "
         "or "
         "revoke-all. Next: correct it and retry."},
        {{"memory", "set", "--key", "k"},
         "MISSING_ARGUMENT",
         2,
         "MISSING_ARGUMENT: Missing required argument '--key/--value'. Usage: kestrane memory set --key "
         "<name> "
         "--value <note> Next: pass that argument and retry."},
        {{"memory", "delete", "--key", " "}, "MISSING_ARGUMENT", 2},
        {{"memory", "set", "--key", "build", "--value", "ghp_abcdefghijklmnop"},
         "ERR_MEMORY_SECRET_REJECTED",
         78},
        {{"memory", "forget"},
         "INVALID_PARAMETER",
         2,
         "INVALID_PARAMETER: Invalid value for parameter 'forget': Expected list, set, or delete. Next: "
         "correct "
         "it and retry."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        std::vector<std::string> arguments{"kestrane"};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, true, context), c.status);
        if (c.status == 0) continue;
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(err()["error_code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(err()["message"], c.message);
        }
    }
}

// A folder grant becomes an allow-root of every --use-grants server, so the
// path jail's refusals are the grant's refusals, and nothing is stored.
TEST_F(GovernanceCommandsTest, FolderGrantsAreCheckedAsAllowRoots) {
    const std::string work = fixture.dir / "work";
    std::filesystem::create_directories(work + "/app");
    std::filesystem::create_directory_symlink(work + "/app", work + "/link");
    struct Case {
        std::string scope;
        std::string target;
        std::string reason;  // empty: issued
    };
    const Case cases[] = {
        {"workspace_root", "/etc", "Allow-root /etc is a system folder: grant a project folder inside your home instead."},
        {"scoped_writes", "/etc/ssh",
         "Allow-root /etc/ssh is a system folder: grant a project folder inside your home instead."},
        {"workspace_root", work + "/link", "Allow-root cannot be a symbolic link."},
        {"scoped_writes", work + "/missing", "Allow-root does not exist or cannot be inspected."},
        {"workspace_root", work + "/app", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const int32_t status = run({"permissions", "grant", "--scope", c.scope, "--target", c.target});
        if (c.reason.empty()) {
            EXPECT_EQ(status, 0) << fixture.err.str();
            EXPECT_EQ(out()["target"], work + "/app");
            continue;
        }
        EXPECT_EQ(status, 78);
        EXPECT_EQ(err()["error_code"], "ERR_INVALID_ALLOW_ROOT");
        EXPECT_NE(err()["message"].get<std::string>().find(c.reason), std::string::npos) << err()["message"];
        EXPECT_EQ(fixture.out.str(), "");
    }
    ASSERT_EQ(run({"permissions", "list"}), 0);
    EXPECT_EQ(out()["count"], 1);
}

TEST_F(GovernanceCommandsTest, TheStoreIsOpenedBeforeTheActionIsExamined) {
    const std::string notADirectory = fixture.dir / "plain-file";
    testing::writeFile(notADirectory, "x");
    EXPECT_EQ(run({"permissions", "frobnicate", "--config-dir", notADirectory}), 78);
    EXPECT_EQ(err()["error_code"], "ERR_GRANT_SIGNATURE_INVALID");
    EXPECT_EQ(run({"memory", "frobnicate", "--config-dir", notADirectory}), 1);
    EXPECT_EQ(err()["error_code"], "INTERNAL_ERROR");
}

TEST_F(GovernanceCommandsTest, HelpOpensNoStore) {
    EXPECT_EQ(GovernanceCommands::execute("memory", CommandLine(argv({"memory", "set", "--key", "-h"})),
                                          fixture.context()),
              0);
    EXPECT_EQ(fixture.out.str(), GovernanceCommands::helpText("memory") + "\n");
    EXPECT_FALSE(std::filesystem::exists(configDir));
}

TEST_F(GovernanceCommandsTest, NotesAreSetListedByScopeAndDeleted) {
    const std::string project = fixture.dir / "home/project";
    std::filesystem::create_directories(project);
    ASSERT_EQ(run({"memory", "set", "--key", "k", "--value", "v", "--tag", "a", "--tag", "b"}), 0)
        << fixture.err.str();
    EXPECT_EQ(out(), (Json{{"ok", true},
                           {"command", "memory.set"},
                           {"entry",
                            {{"key", "k"},
                             {"value", "v"},
                             {"tags", {"a", "b"}},
                             {"workspaceScope", "global"},
                             {"authoritative", false},
                             {"updatedBy", "human_cli"},
                             {"updatedAt", 1'750'000'000.0}}}}));
    ASSERT_EQ(run({"memory", "upsert", "--key", "build", "--value", "make", "--workspace", "~/project"}), 0);
    EXPECT_EQ(out()["entry"]["workspaceScope"], std::filesystem::canonical(project).string());

    ASSERT_EQ(run({"memory"}), 0);
    EXPECT_EQ(out()["count"], 2);
    EXPECT_EQ(out()["authoritative"], false);
    EXPECT_EQ(out()["entries"][0]["key"], "build");  // every scope, sorted by key
    ASSERT_EQ(run({"memory", "list", "--workspace", "global"}), 0);
    EXPECT_EQ(out()["count"], 1);
    ASSERT_EQ(run({"memory", "list", "--tag", "B"}), 0);
    EXPECT_EQ(out()["entries"][0]["key"], "k");

    ASSERT_EQ(run({"memory", "rm", "--key", "nope"}), 0);
    EXPECT_EQ(out(), (Json{{"ok", true},
                           {"command", "memory.delete"},
                           {"key", "nope"},
                           {"workspace", "global"},
                           {"deleted", false}}));
    ASSERT_EQ(run({"memory", "delete", "--key", " k "}), 0);
    EXPECT_EQ(out()["key"], " k ");
    EXPECT_EQ(out()["deleted"], true);
    ASSERT_EQ(run({"memory", "list", "--workspace", "global"}), 0);
    EXPECT_EQ(out()["count"], 0);
}

}  // namespace
}  // namespace kestrane
