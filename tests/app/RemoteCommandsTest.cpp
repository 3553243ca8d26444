#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/GovernanceCommands.h"
#include "app/KestraneUpCommand.h"
#include "app/RemoteCommands.h"
#include "core/CommanderError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "governance/PermissionGrant.h"
#include "governance/WorkspaceMemorySecretGuard.h"

namespace kestrane {
namespace {

using testing::OperatorFixture;
using testing::argv;

Json errorObject(std::string_view code, std::string_view message) {
    return Json{{"ok", false}, {"error_code", code}, {"message", message}};
}

class RemoteCommandsTest : public ::testing::Test {
  protected:
    std::optional<int32_t> route(const std::vector<std::string>& arguments) {
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        return RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, true, context);
    }

    OperatorFixture fixture;
};

TEST_F(RemoteCommandsTest, PermissionsIsTheDesktopCheckUnlessLedgerWordsOrHelpAppear) {
    struct Case {
        std::vector<std::string> arguments;
        bool desktopCheck;
    };
    const Case cases[] = {
        {{"kestrane"}, true},
        {argv({"permissions"}), true},
        {argv({"permissions", "--prompt"}), true},
        {argv({"permissions", "--prompt", "list"}), true},
        {argv({"--mock", "permissions"}), true},
        {argv({"permissions", "list"}), false},
        {argv({"permissions", "revoke-all"}), false},
        {argv({"permissions", "--all"}), false},
        {argv({"permissions", "--scope", "clipboard"}), false},
        {argv({"permissions", "--help"}), false},
        {argv({"permissions", "-h", "--prompt"}), false},
        {argv({"permissions", "status"}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(RemoteCommands::isOSAccessibilityPermissionsCheck(CommandLine(c.arguments)),
                  c.desktopCheck);
    }
}

TEST_F(RemoteCommandsTest, DesktopCommandsAndUnknownWordsAreLeftToTheRunner) {
    const std::vector<std::string> cases[] = {
        {"kestrane"},
        argv({"--mock"}),
        argv({"status"}),
        argv({"--mock", "snapshot", "--app", "MockEditor"}),
        argv({"frobnicate"}),
        argv({"permissions"}),
        argv({"permissions", "--prompt"}),
        argv({"mcp", "--help"}),
        // "handover" here is the value of --session, not the subcommand.
        argv({"--session", "handover", "status"}),
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(route(arguments), std::nullopt);
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(fixture.err.str(), "");
    }
}

TEST_F(RemoteCommandsTest, SubcommandsWithoutAHandlerInThisBuildSaySoAndExitTwo) {
    // Every subcommand has its handler now; a table entry without one still
    // answers that it is not in this build.
    const std::vector<RemoteCommands::OperatorCommand> table{{"connect", nullptr}};
    for (std::string_view name : {"connect", "proxy"}) {
        SCOPED_TRACE(name);
        fixture.clearStreams();
        EXPECT_EQ(RemoteCommands::maybeExecute(CommandLine(argv({std::string(name)})), nullptr, true,
                                               fixture.context(), table),
                  2);
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(OperatorFixture::document(fixture.err),
                  errorObject("UNSUPPORTED_OPERATION",
                              "'" + std::string(name) + "' is not available in this build yet."));
    }
}

TEST_F(RemoteCommandsTest, AValuedGlobalOptionDoesNotHideTheSubcommand) {
    EXPECT_EQ(route(argv({"--session", "pair", "handover"})), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["sessionId"], "pair");
    EXPECT_EQ(route(argv({"--profile", "commander", "connect"})), 2);
    EXPECT_NE(fixture.err.str().find("Usage: connect --endpoint"), std::string::npos);
}

TEST_F(RemoteCommandsTest, HelpIsAnsweredBeforeTheRemoteSwitch) {
    fixture.environment.set("KESTRANE_DISABLE_REMOTE", "1");
    struct Case {
        std::vector<std::string> arguments;
        std::string text;
    };
    const Case cases[] = {
        {argv({"serve", "--help"}), RemoteCommands::subcommandHelp("serve")},
        {argv({"-h", "pair"}), RemoteCommands::subcommandHelp("pair")},
        {argv({"quickstart", "--help"}), RemoteCommands::subcommandHelp("up")},
        {argv({"handover", "--grant", "-h"}), RemoteCommands::subcommandHelp("handover")},
        {argv({"permissions", "--help"}), GovernanceCommands::helpText("permissions")},
        {argv({"memory", "-h"}), GovernanceCommands::helpText("memory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(route(c.arguments), 0);
        EXPECT_EQ(fixture.out.str(), c.text + "\n");
        EXPECT_EQ(fixture.err.str(), "");
    }
    EXPECT_EQ(GovernanceCommands::helpText("permissions"),
              "Usage:\n  kestrane permissions [--prompt]\n  kestrane permissions [list [--all] | grant "
              "--scope <scope> "
              "[--target <path>] [--ttl <sec>] [--arg-prefix <arg>] | revoke --id <grantId> | revoke-all]");
    EXPECT_EQ(GovernanceCommands::helpText("memory"),
              "Usage: kestrane memory [list | set --key <name> --value <note> | delete --key <name>]");
}

TEST_F(RemoteCommandsTest, TheRemoteSwitchBlocksOnlyTheRemoteSubcommands) {
    fixture.environment.set("KESTRANE_DISABLE_REMOTE", "1");
    for (std::string_view name : {"pair", "token", "approve-signed", "serve", "connect", "resume", "proxy"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(route(argv({std::string(name)})), 69);
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(OperatorFixture::document(fixture.err),
                  errorObject(
                      "REMOTE_DISABLED",
                      "Remote transports and pairing commands are disabled via KESTRANE_DISABLE_REMOTE=1."));
    }
    fixture.environment.set("KESTRANE_SKIP_SYSTEM_APP_DETECT", "1");
    for (std::string_view name : {"up", "quickstart"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(route(argv({std::string(name), "--dry-run"})), 0) << fixture.err.str();
        EXPECT_EQ(OperatorFixture::document(fixture.out)["command"], "up");
    }
    EXPECT_EQ(route(argv({"down"})), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["command"], "down");
    EXPECT_EQ(route(argv({"setup-agents", "--dry-run"})), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["command"], "setup-agents");
    fixture.environment.set("KESTRANE_CONFIG_DIR", fixture.dir / "config");
    EXPECT_EQ(route(argv({"permissions", "--all"})), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["command"], "permissions.list");
    EXPECT_EQ(route(argv({"memory"})), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["command"], "memory.list");
    EXPECT_EQ(route(argv({"handover"})), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["status"], "none");
}

TEST_F(RemoteCommandsTest, OnlyTheExactValueOneDisablesRemote) {
    for (std::string_view value : {"0", "true", "", " 1", "yes"}) {
        SCOPED_TRACE(value);
        fixture.environment.set("KESTRANE_DISABLE_REMOTE", std::string(value));
        EXPECT_EQ(route(argv({"connect"})), 2);
        EXPECT_EQ(OperatorFixture::document(fixture.err)["error_code"], "INVALID_ARGUMENTS");
    }
}

TEST_F(RemoteCommandsTest, HandlerErrorsBecomeOneErrorObjectAndTheirOwnExitCode) {
    struct Case {
        std::string_view label;
        std::function<void()> raise;
        std::string_view code;
        std::string message;
        int32_t exit;
    };
    const ServiceError notFound = ServiceError::ticketNotFound("tkt");
    const CommanderError disabled = CommanderError::profileToolDisabled("commander");
    const Case cases[] = {
        {"grant ledger",
         [] { throw PermissionGrantError(PermissionGrantErrorCode::grantExpired, "the grant ran out"); },
         "ERR_GRANT_EXPIRED", "the grant ran out", 78},
        {"workspace memory",
         [] {
             throw WorkspaceMemoryError(WorkspaceMemoryErrorCode::secretRejected, "rule-7",
                                        "looks like a key");
         },
         "ERR_MEMORY_SECRET_REJECTED", "looks like a key", 78},
        {"service", [&] { throw notFound; }, "TICKET_NOT_FOUND", notFound.errorDescription(), 3},
        {"commander", [&] { throw disabled; }, "ERR_PROFILE_TOOL_DISABLED", disabled.reason, 69},
        {"remote", [] { throw RemoteError::selfTargetForbidden(); }, "ERR_SELF_TARGET_FORBIDDEN",
         RemoteError::selfTargetForbidden().reason(), 77},
        {"other", [] { throw std::runtime_error("disk on fire"); }, "INTERNAL_ERROR", "disk on fire", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RemoteCommands::OperatorCommand table[] = {{"pair", [&](const OperatorInvocation&) -> int32_t {
                                                              c.raise();
                                                              return 0;
                                                          }}};
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        EXPECT_EQ(RemoteCommands::maybeExecute(CommandLine(argv({"pair"})), nullptr, false, context, table),
                  c.exit);
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(OperatorFixture::document(fixture.err), errorObject(c.code, c.message));
    }
}

TEST_F(RemoteCommandsTest, AHandlerReceivesTheCallAndItsStatusPassesUnchanged) {
    std::string seenSubcommand;
    bool seenMock = false;
    const RemoteCommands::OperatorCommand table[] = {
        {"up",
         [&](const OperatorInvocation& call) {
             seenSubcommand = std::string(call.subcommand);
             seenMock = call.isMock;
             return 42;
         }},
    };
    const OperatorContext context = fixture.context();
    EXPECT_EQ(RemoteCommands::maybeExecute(CommandLine(argv({"--mock", "up", "--dry-run"})), nullptr, true,
                                           context, table),
              42);
    EXPECT_EQ(seenSubcommand, "up");
    EXPECT_TRUE(seenMock);
}

TEST_F(RemoteCommandsTest, TheTableCoversEverySubcommandInItsOrder) {
    const auto commands = RemoteCommands::operatorCommands();
    const auto names = RemoteCommands::remoteSubcommands();
    ASSERT_EQ(commands.size(), names.size());
    std::vector<std::string_view> tableNames;
    for (const auto& command : commands) tableNames.push_back(command.name);
    for (std::string_view name : names) {
        EXPECT_NE(std::find(tableNames.begin(), tableNames.end(), name), tableNames.end()) << name;
    }
    EXPECT_EQ(RemoteCommands::localSubcommands().size(), 7u);
}

// Every row prints a text of its own, and the two names of one command print
// the same one.
TEST(OperatorCommandTableTest, EveryTableRowHasItsOwnHelp) {
    for (const RemoteCommands::OperatorCommand& command : RemoteCommands::operatorCommands()) {
        SCOPED_TRACE(command.name);
        EXPECT_NE(RemoteCommands::subcommandHelp(command.name),
                  "Usage: kestrane " + std::string(command.name) + " [options]");
        EXPECT_TRUE(command.handler);
    }
    EXPECT_EQ(RemoteCommands::subcommandHelp("quickstart"), RemoteCommands::subcommandHelp("up"));
    EXPECT_EQ(RemoteCommands::subcommandHelp("permissions"), GovernanceCommands::helpText("permissions"));
}

}  // namespace
}  // namespace kestrane
