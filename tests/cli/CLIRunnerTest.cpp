// The runner's frame and the desktop command dispatch, over a mocked service:
// global options, output forms, exit codes and the error report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "CLITestSupport.h"
#include "TestSupport/MockDesktopService.h"
#include "cli/CLIRunner.h"
#include "core/ApprovalError.h"
#include "core/CommanderError.h"
#include "core/DriverError.h"
#include "core/KestraneIdentity.h"
#include "core/ReferenceStoreError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"

namespace kestrane {
namespace {

using clitest::Captured;
using clitest::TempDir;
using kestrane::testing::MockDesktopService;
using ::testing::_;
using ::testing::Eq;
using ::testing::Field;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Throw;
using Args = std::vector<std::string>;
using OptText = std::optional<std::string>;
using StringMap = DesktopServiceProtocol::StringMap;

ApprovalTicket pendingTicket(std::string id, std::string action) {
    ApprovalTicket t;
    t.ticketId = std::move(id);
    t.action = std::move(action);
    t.targetDigest = "td";
    t.argumentsDigest = "ad";
    t.refId = "@s1:e3";
    t.locator.refId = "@s1:e3";
    t.locator.role = "AXButton";
    t.createdAt = 1700000000;
    t.expiresAt = 1700000900.5;
    return t;
}

ActionExecutionResult confirmed(std::string action) {
    ActionExecutionResult r;
    r.outcome = ActionOutcomeStatus::confirmed;
    r.action = std::move(action);
    r.message = "done";
    return r;
}

DriverPermissionStatus permission(bool granted) {
    DriverPermissionStatus s;
    s.state = granted ? DriverPermissionStatus::State::granted : DriverPermissionStatus::State::denied;
    s.isGranted = granted;
    s.canPrompt = true;
    s.platform = "linux";
    s.osVersion = "6.1";
    s.architecture = "x86_64";
    return s;
}

class CLIRunnerTest : public ::testing::Test {
  protected:
    CLIRunnerTest() {
        env.set("TMPDIR", dir.path());
        env.set("HOME", dir.path() + "/home");
    }

    // Runs `kestrane <args>`; with the mocked service unless told otherwise.
    int32_t run(const Args& args, bool withService = true,
                std::shared_ptr<PlatformAccessibilityDriver> driver = nullptr) {
        Args full = {"kestrane"};
        full.insert(full.end(), args.begin(), args.end());
        CLIRunner runner(std::move(driver), withService ? service : nullptr, out.outWriter(), out.errWriter(),
                         CLIRunnerHost{.environment = &env, .clock = &clock, .uid = ::getuid()});
        return runner.execute(CommandLine(full));
    }

    void expectErrorObject(std::string_view code, std::string_view errorCode, int32_t exitCode) {
        const Json doc = out.document();
        EXPECT_EQ(doc.size(), 7u);
        EXPECT_EQ(doc.value("ok", true), false);
        EXPECT_EQ(doc.value("code", ""), code);
        EXPECT_EQ(doc.value("error_code", ""), errorCode);
        EXPECT_EQ(doc.value("message", "m"), doc.value("error", "e"));
        EXPECT_EQ(doc.value("exit_code", -1), exitCode);
        EXPECT_EQ(doc.value("exitCode", -1), exitCode);
    }

    TempDir dir;
    MapEnvironment env;
    ManualClock clock;
    Captured out;
    std::shared_ptr<StrictMock<MockDesktopService>> service =
        std::make_shared<StrictMock<MockDesktopService>>();
};

// ----- Usage, version, launch line -----

TEST_F(CLIRunnerTest, NoCommandPrintsUsageAndExitsTwo) {
    for (const Args& args : {Args{}, Args{"--mock"}, Args{"--session", "s1", "-k"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        out.clear();
        EXPECT_EQ(run(args), 2);
        ASSERT_EQ(out.out.size(), 1u);
        EXPECT_EQ(out.out[0], CLIRunner::usageText());
        EXPECT_TRUE(out.err.empty());
    }
    out.clear();
    EXPECT_EQ(run({"help"}), 0);
    EXPECT_EQ(out.out, Args{CLIRunner::usageText()});
}

TEST_F(CLIRunnerTest, UsageTextMakesNoFalseTypingClaim) {
    const std::string usage = CLIRunner::usageText();
    EXPECT_EQ(usage.rfind("orvanto-kestrane 1.3.0\nOrvanto Kestrane — free local Linux", 0), 0u);
    EXPECT_EQ(usage.find("Typing is on"), std::string::npos);
    EXPECT_EQ(usage.find("already does this"), std::string::npos);
    EXPECT_NE(
        usage.find("mcp starts with no account and no broker file. Typing needs --interaction-mode handover "
                   "or isolated.\n"),
        std::string::npos);
    EXPECT_NE(usage.find("Handshake: orvanto-kestrane 1.3.0\n"), std::string::npos);
    EXPECT_NE(usage.find("Page: " + std::string(KestraneIdentity::page) + "\n"), std::string::npos);
    EXPECT_NE(
        usage.find("--version, -v                             Print version and handshake (orvanto-kestrane "
                   "1.3.0)\n"),
        std::string::npos);
    EXPECT_EQ(usage.back(), ')');  // the writer adds the one final line feed
    EXPECT_NE(usage.find("  5: Approval required (action paused pending human approval)"), std::string::npos);
}

TEST_F(CLIRunnerTest, VersionPrintsTheSortedPrettyEnvelope) {
    EXPECT_EQ(run({"version"}, false), 0);
    ASSERT_EQ(out.out.size(), 1u);
    const std::string page = writeJsonString(KestraneIdentity::page);
    EXPECT_EQ(out.out[0],
              "{\n  \"command\" : \"version\",\n  \"data\" : {\n"
              "    \"app_id\" : \"com.orvanto.kestrane\",\n    \"command\" : \"kestrane\",\n"
              "    \"handshake\" : \"orvanto-kestrane 1.3.0\",\n    \"name\" : \"Orvanto Kestrane\",\n"
              "    \"package\" : \"orvanto-kestrane\",\n    \"page\" : " +
                  page + ",\n    \"version\" : \"1.3.0\"\n  },\n  \"ok\" : true\n}");
    EXPECT_TRUE(out.err.empty());
}

TEST_F(CLIRunnerTest, McpOnlyReportsTheLaunchLine) {
    struct Case {
        Args args;
        std::string_view mode;
    };
    const Case cases[] = {
        {{"--mcp", "status"}, "background"},
        {{"mcp", "--help"}, "background"},
        {{"mcp", "-k"}, "isolated"},
        {{"--mcp", "--interaction-mode", "handover"}, "handover"},
        {{"--interaction-mode=Background", "-k", "mcp"}, "background"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        out.clear();
        EXPECT_EQ(run(c.args), 0);
        EXPECT_TRUE(out.out.empty());
        EXPECT_EQ(out.err, Args{"[INFO] Launching MCP stdio server mode (interactionMode=" +
                                std::string(c.mode) + "). Handshake: orvanto-kestrane 1.3.0"});
    }
}

// ----- Global options -----

TEST_F(CLIRunnerTest, GlobalOptionFailuresStopAtOnce) {
    struct Case {
        Args args;
        std::string_view message;
        bool diagnostic = false;
    };
    const Case cases[] = {
        {{"status", "--interaction-mode"},
         "Unsupported or missing --interaction-mode (expected background, handover, or isolated)"},
        {{"--interaction-mode", "bogus", "status"},
         "Unsupported or missing --interaction-mode (expected background, handover, or isolated)"},
        {{"--interaction-mode=BoGus", "status"}, "Unsupported --interaction-mode 'bogus'"},
        {{"status", "--allow-app"}, "Missing value for option '--allow-app'"},
        {{"--mcp", "--session"}, "Missing value for option '--session'", true},
        {{"status", "-s"}, "Missing value for option '--session'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        out.clear();
        EXPECT_EQ(run(c.args), 2);
        expectErrorObject("INVALID_ARGUMENTS", "INVALID_ARGUMENTS", 2);
        EXPECT_EQ(out.document().value("message", ""), c.message);
        EXPECT_EQ(out.err, c.diagnostic ? Args{"[ERROR] " + std::string(c.message)} : Args{});
    }
}

TEST_F(CLIRunnerTest, ParseErrorsPrintTheLineAndTheObject) {
    EXPECT_EQ(run({"click"}), 2);
    EXPECT_EQ(out.err, Args{"[ERROR] Missing required argument: <refId>"});
    expectErrorObject("INVALID_ARGUMENTS", "INVALID_ARGUMENTS", 2);
    EXPECT_EQ(out.document().value("message", ""), "Missing required argument: <refId>");

    out.clear();
    EXPECT_EQ(run({"--profile", "commander", "status"}), 2);  // not a runner option
    EXPECT_EQ(out.document().value("message", ""),
              "Unknown command: '--profile'. Run with --help for usage.");
}

TEST_F(CLIRunnerTest, SessionAndFormatOptionsReachTheCommand) {
    SnapshotResult snap;
    snap.snapshotId = "s1";
    EXPECT_CALL(*service, snapshot("Notes", _, OptText("s2"))).WillOnce(Return(snap));
    EXPECT_EQ(run({"-s", "s2", "snapshot", "--app", "Notes"}), 0);
    // --session-id names the command's session when no global one was given.
    EXPECT_CALL(*service, snapshot("Notes", _, OptText("sid"))).WillOnce(Return(snap));
    EXPECT_EQ(run({"snapshot", "--app", "Notes", "--session-id", "sid"}), 0);
    // An empty session is passed on as it is.
    EXPECT_CALL(*service, getSessionControlStatus("")).WillOnce(Return(SessionLockRecord{}));
    EXPECT_EQ(run({"--session=", "session-status"}), 0);
    // A global option's value is the next word whatever it is, "-x" too.
    EXPECT_CALL(*service, getSessionControlStatus("-x")).WillOnce(Return(SessionLockRecord{}));
    EXPECT_EQ(run({"--session", "-x", "session-status"}), 0);
    // --format and its word are skipped; output stays JSON.
    EXPECT_CALL(*service, cleanupExpiredState()).WillOnce(Return(CleanupSummary{2, 1}));
    out.clear();
    EXPECT_EQ(run({"--format", "text", "cleanup"}), 0);
    EXPECT_EQ(out.document()["data"], (Json{{"purgedTickets", 2}, {"sweptSessions", 1}}));
}

TEST_F(CLIRunnerTest, WithoutDriverOrMockTheCommandFails) {
    EXPECT_EQ(run({"status"}, false), 1);
    EXPECT_EQ(out.err, Args{"[ERROR] No accessibility driver available on this platform."});
    expectErrorObject("INTERNAL_ERROR", "INTERNAL_ERROR", 1);
    EXPECT_EQ(out.document().value("message", ""), "No accessibility driver available.");
}

TEST_F(CLIRunnerTest, AServiceOverrideBuildsNothing) {
    EXPECT_CALL(*service, status(false)).WillOnce(Return(permission(true)));
    EXPECT_EQ(run({"--mock", "status"}), 0);
    EXPECT_EQ(out.err, Args{"[INFO] Accessibility permission: granted"});
}

// ----- Reading commands -----

TEST_F(CLIRunnerTest, PermissionCommandsExitFourWithoutTrust) {
    EXPECT_CALL(*service, status(false)).WillOnce(Return(permission(false)));
    EXPECT_EQ(run({"status"}), 4);
    EXPECT_EQ(out.err, Args{"[INFO] Accessibility permission: denied"});
    EXPECT_EQ(out.document(), (Json{{"ok", true},
                                    {"command", "status"},
                                    {"data",
                                     {{"accessibility", "denied"},
                                      {"platform", "linux"},
                                      {"osVersion", "6.1"},
                                      {"architecture", "x86_64"},
                                      {"isTrusted", false}}}}));

    out.clear();
    EXPECT_CALL(*service, status(false)).WillOnce(Return(permission(true)));
    EXPECT_EQ(run({"doctor"}), 0);
    EXPECT_EQ(out.err, Args{"[INFO] Accessibility trust: granted"});
    EXPECT_EQ(out.document()["data"]["binaryPath"], CLIRunner::currentBinaryPath());

    out.clear();
    EXPECT_CALL(*service, permissions(true)).WillOnce(Return(permission(false)));
    EXPECT_EQ(run({"permissions", "--prompt"}), 4);
    EXPECT_EQ(out.document()["data"]["guidance"], "Accessibility permission denied");
    EXPECT_TRUE(out.err.empty());
}

TEST_F(CLIRunnerTest, ListsAreWrappedInTheirKey) {
    EXPECT_CALL(*service, listApplications())
        .WillOnce(Return(std::vector<AppInfo>{{7, "MockEditor", {}, true, false}}));
    EXPECT_EQ(run({"list-apps"}), 0);
    EXPECT_EQ(out.document()["data"]["apps"][0]["name"], "MockEditor");
    out.clear();
    EXPECT_CALL(*service, listWindows()).WillOnce(Return(std::vector<WindowInfo>{}));
    EXPECT_EQ(run({"list-windows"}), 0);
    EXPECT_EQ(out.document()["data"], (Json{{"windows", Json::array()}}));
}

TEST_F(CLIRunnerTest, SnapshotDepthIsClamped) {
    struct Case {
        Args args;
        int64_t depth;
    };
    const Case cases[] = {
        {{"snapshot", "--app", "N"}, 12},
        {{"snapshot", "--app", "N", "-d", "0"}, 1},
        {{"snapshot", "--app", "N", "-d", "-9"}, 1},
        {{"snapshot", "--app", "N", "--depth", "99"}, 50},
        {{"snapshot", "--app", "N", "--max-depth", "7"}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_CALL(*service, snapshot("N",
                                       ::testing::AllOf(Field(&SnapshotOptions::maxDepth, c.depth),
                                                      Field(&SnapshotOptions::maxElementCount, 1000),
                                                      Field(&SnapshotOptions::maxStringLength, 256),
                                                      Field(&SnapshotOptions::includeBounds, true)),
                                       OptText("default")))
            .WillOnce(Return(SnapshotResult{}));
        EXPECT_EQ(run(c.args), 0);
    }
    EXPECT_CALL(*service, snapshot("N",
                                   ::testing::AllOf(Field(&SnapshotOptions::skeleton, true),
                                                  Field(&SnapshotOptions::targetWindowId, OptText("w-2"))),
                                   _))
        .WillOnce(Return(SnapshotResult{}));
    EXPECT_EQ(run({"snapshot", "N", "--skeleton", "-w", "w-2"}), 0);
}

TEST_F(CLIRunnerTest, DiffOfAFirstSnapshotIsSynthesized) {
    SnapshotResult first;
    first.snapshotId = "s1";
    first.elementCount = 9;
    EXPECT_CALL(*service, snapshot("Mock Editor", SnapshotOptions::defaults(), OptText("default")))
        .WillOnce(Return(first));
    EXPECT_EQ(run({"diff", "--app", "Mock Editor"}), 0);
    const Json data = out.document()["data"];
    EXPECT_EQ(data["base_snapshot_id"], "");
    EXPECT_EQ(data["target_snapshot_id"], "s1");
    EXPECT_EQ(data["summary"],
              "First snapshot captured for 'Mock Editor' (9 elements). No prior snapshot to diff against.");

    SnapshotResult second = first;
    second.diff = SnapshotDiffResult{};
    second.diff->baseSnapshotId = "s1";
    second.diff->summary = "1 modified";
    EXPECT_CALL(*service, snapshot("Mock Editor", _, _)).WillOnce(Return(second));
    out.clear();
    EXPECT_EQ(run({"diff", "Mock Editor"}), 0);
    EXPECT_EQ(out.document()["data"]["summary"], "1 modified");
}

TEST_F(CLIRunnerTest, FindUsesTheTextForTitleOrDescription) {
    EXPECT_CALL(*service, snapshot("Mail", SnapshotOptions::defaults(), OptText("s9")))
        .WillOnce(Return(SnapshotResult{}));
    ElementQueryCriteria want;
    want.textContains = "Send";
    want.maxResults = 3;
    EXPECT_CALL(*service, queryElements(_, want)).WillOnce(Return(std::vector<ElementQueryResult>{}));
    EXPECT_EQ(run({"find", "--app", "Mail", "--text", "Send", "--limit", "3", "--session", "s9"}), 0);
    EXPECT_EQ(out.document()["data"], Json::array());
}

TEST_F(CLIRunnerTest, FindNeverPassesANegativeLimit) {
    struct LimitCase {
        std::string_view text;
        std::optional<int64_t> want;
    };
    constexpr LimitCase kCases[] = {
        {.text = "-5", .want = 0},
        {.text = "-9223372036854775808", .want = 0},
        {.text = "0", .want = 0},
        {.text = "9223372036854775807", .want = INT64_MAX},
        {.text = "1e999", .want = std::nullopt},
    };
    for (const LimitCase& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_CALL(*service, snapshot("Mail", _, _)).WillOnce(Return(SnapshotResult{}));
        EXPECT_CALL(*service, queryElements(_, Field(&ElementQueryCriteria::maxResults, c.want)))
            .WillOnce(Return(std::vector<ElementQueryResult>{}));
        out.clear();
        EXPECT_EQ(run({"find", "--app", "Mail", "--limit", std::string(c.text)}), 0);
        ::testing::Mock::VerifyAndClearExpectations(service.get());
    }
}

TEST_F(CLIRunnerTest, SessionCommands) {
    EXPECT_CALL(*service, initiateTakeover("default", "operator", OptText()))
        .WillOnce(Return(SessionLockRecord{}));
    EXPECT_EQ(run({"takeover"}), 0);
    EXPECT_CALL(*service, initiateTakeover("s2", "ann", OptText("why")))
        .WillOnce(Return(SessionLockRecord{}));
    EXPECT_EQ(run({"takeover", "-s", "s2", "--by", "ann", "--reason", "why"}), 0);
    EXPECT_CALL(*service, releaseTakeover("default", OptText("c1"))).WillOnce(Return(SessionLockRecord{}));
    EXPECT_EQ(run({"release-takeover", "-c", "c1"}), 0);
    StateVerificationResult notDone;
    notDone.outcome = StateVerificationOutcome::notCompleted;
    EXPECT_CALL(*service,
                verifyState("@s1:e1", OptText("AXButton"), OptText(), OptText(), OptText("default")))
        .WillOnce(Return(notDone));
    out.clear();
    EXPECT_EQ(run({"verify", "@s1:e1", "--expected-role", "AXButton"}), 0);
    EXPECT_EQ(out.document()["command"], "verify");
}

// ----- Error report -----

TEST_F(CLIRunnerTest, ErrorReportStatesTheRealExitCode) {
    struct Case {
        std::string_view name;
        std::function<void()> raise;
        std::string_view diagnostic;
        std::string_view code;
        std::string_view errorCode;
        int32_t exit;
    };
    const Case cases[] = {
        {"commander", [] { throw CommanderError::fsOutsideAllowRoot(); },
         "[ERROR] CommanderError ERR_FS_OUTSIDE_ALLOW_ROOT", "ERR_FS_OUTSIDE_ALLOW_ROOT",
         "ERR_FS_OUTSIDE_ALLOW_ROOT", 77},
        {"commander 69", [] { throw CommanderError::profileToolDisabled("fs_read"); },
         "[ERROR] CommanderError ERR_PROFILE_TOOL_DISABLED", "ERR_PROFILE_TOOL_DISABLED",
         "ERR_PROFILE_TOOL_DISABLED", 69},
        {"remote", [] { throw RemoteError::selfTargetForbidden(); },
         "[ERROR] RemoteError ERR_SELF_TARGET_FORBIDDEN", "ERR_SELF_TARGET_FORBIDDEN",
         "ERR_SELF_TARGET_FORBIDDEN", 77},
        {"app not found", [] { throw ServiceError::applicationNotFound("Nope"); },
         "[ERROR] ServiceError APP_NOT_FOUND", "NOT_FOUND", "APP_NOT_FOUND", 3},
        {"driver", [] { throw DriverError::windowNotFound("w-9"); }, "[ERROR] DriverError WINDOW_NOT_FOUND",
         "WINDOW_NOT_FOUND", "WINDOW_NOT_FOUND", 3},
        {"approval", [] { throw ApprovalError::ticketNotFound("t"); },
         "[ERROR] ApprovalError TICKET_NOT_FOUND", "TICKET_NOT_FOUND", "TICKET_NOT_FOUND", 3},
        {"reference store", [] { throw ReferenceStoreError::invalidSessionId("../x", "bad"); },
         "[ERROR] ReferenceStoreError INVALID_SESSION_ID", "INVALID_SESSION_ID", "INVALID_SESSION_ID", 2},
        {"other", [] { throw std::runtime_error("boom"); }, "[ERROR] Execution error INTERNAL_ERROR",
         "INTERNAL_ERROR", "INTERNAL_ERROR", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        EXPECT_CALL(*service, listWindows()).WillOnce(::testing::Invoke([&c]() -> std::vector<WindowInfo> {
            c.raise();
            return {};
        }));
        EXPECT_EQ(run({"list-windows"}), c.exit);
        EXPECT_EQ(out.err, Args{std::string(c.diagnostic)});
        expectErrorObject(c.code, c.errorCode, c.exit);
    }
    EXPECT_EQ(out.document().value("message", ""), "boom Next: retry the command.");
}

TEST_F(CLIRunnerTest, AuditVerifyReadsTheLogOfTheRuntimeDirectory) {
    EXPECT_EQ(run({"audit-verify"}, true), 0);
    EXPECT_EQ(out.document()["data"], (Json{{"isValid", true}, {"eventCount", 0}}));

    // A log line that is not an event breaks the chain.
    const std::string logPath =
        dir.path() + "/" + KestraneIdentity::storageDirectoryName(::getuid()) + "/audit.jsonl";
    std::ofstream(logPath) << "not json\n";
    out.clear();
    EXPECT_EQ(run({"audit-verify"}), 1);
    ASSERT_EQ(out.err.size(), 1u);
    EXPECT_EQ(out.err[0].rfind("[ERROR] AUDIT_INTEGRITY_FAILED: ", 0), 0u);
    expectErrorObject("AUDIT_INTEGRITY_FAILED", "AUDIT_INTEGRITY_FAILED", 1);
}

// ----- Actions and tickets -----

TEST_F(CLIRunnerTest, AnActionWithoutTicketPrintsTheApprovalObject) {
    EXPECT_CALL(*service,
                performElementAction(Eq(DesktopActionRequest{
                                         .action = DesktopAction::click, .refId = "@s1:e3", .headed = true}),
                                     OptText("default")))
        .WillOnce(Return(ServiceActionResult::approvalRequired(pendingTicket("T-1", "click"))));
    EXPECT_EQ(run({"click", "@s1:e3", "--headed"}), 5);
    EXPECT_EQ(out.err, Args{"[WARN] Action 'click' requires human approval. Ticket created: T-1"});
    const Json doc = out.document();
    EXPECT_EQ(doc, (Json{{"ok", false},
                         {"status", "approval_required"},
                         {"ticketId", "T-1"},
                         {"ticket_id", "T-1"},
                         {"action", "click"},
                         {"targetDigest", "td"},
                         {"target_digest", "td"},
                         {"argumentsDigest", "ad"},
                         {"arguments_digest", "ad"},
                         {"refId", "@s1:e3"},
                         {"ref_id", "@s1:e3"},
                         {"role", "AXButton"},
                         {"expiresAt", 1700000900.5},
                         {"expires_at", 1700000900.5},
                         {"instructions", KestraneIdentity::approveInstruction("T-1")}}));
}

TEST_F(CLIRunnerTest, EachActionNamesItsTicketWarning) {
    EXPECT_CALL(
        *service,
        performElementAction(
            Eq(DesktopActionRequest{.action = DesktopAction::setValue, .refId = "@s1:e4", .value = "a b"}),
            OptText("default")))
        .WillOnce(Return(ServiceActionResult::approvalRequired(pendingTicket("T-2", "set-value"))));
    EXPECT_EQ(run({"set-value", "@s1:e4", "a", "b"}), 5);
    EXPECT_EQ(out.err, Args{"[WARN] Action 'set-value' requires human approval. Ticket created: T-2"});
    out.clear();
    EXPECT_CALL(*service, press("cmd+c", OptText("Safari"), OptText(), OptText()))
        .WillOnce(Return(ServiceActionResult::approvalRequired(pendingTicket("T-3", "press"))));
    EXPECT_EQ(run({"press", "cmd+c", "--app", "Safari"}), 5);
    EXPECT_EQ(out.err, Args{"[WARN] Action 'press' requires human approval. Ticket: T-3"});
    out.clear();
    EXPECT_CALL(*service, performElementAction(
                              Eq(DesktopActionRequest{.action = DesktopAction::focus, .refId = "@s1:e5"}),
                              OptText("default")))
        .WillOnce(Return(ServiceActionResult::executed(confirmed("focus"))));
    EXPECT_EQ(run({"focus", "@s1:e5"}), 0);
    EXPECT_EQ(out.document()["command"], "focus");
    EXPECT_EQ(out.document()["data"]["outcome"], "confirmed");
}

TEST_F(CLIRunnerTest, TicketedActionsPassTheirExpectedArguments) {
    struct Case {
        Args args;
        std::string action;
        OptText refId;
        StringMap expected;
        OptText session;
    };
    const Case cases[] = {
        {{"click", "@s1:e3", "-t", "T"},
         "click",
         "@s1:e3",
         {{"refId", "@s1:e3"}, {"headed", "false"}},
         "default"},
        {{"type", "@s1:e3", "hi", "--clear", "-t", "T", "-s", "s7"},
         "type",
         "@s1:e3",
         {{"refId", "@s1:e3"}, {"text", "hi"}, {"clearExisting", "true"}},
         "s7"},
        {{"set-value", "@s1:e3", "--value", "v", "-t", "T"},
         "set-value",
         "@s1:e3",
         {{"refId", "@s1:e3"}, {"value", "v"}},
         "default"},
        {{"focus", "@s1:e3", "--approval-ticket=T", "--session-id", "x"},
         "focus",
         "@s1:e3",
         {{"refId", "@s1:e3"}},
         "x"},
        {{"press", "cmd+c", "--app", "Safari", "-t", "T"},
         "press",
         std::nullopt,
         {{"combo", "cmd+c"}, {"app", "Safari"}, {"windowId", ""}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        out.clear();
        EXPECT_CALL(*service,
                    executeTicket("T", OptText(c.action), c.refId, std::optional<StringMap>(c.expected),
                                  c.session, OptText(), OptText()))
            .WillOnce(Return(confirmed(c.action)));
        EXPECT_EQ(run(c.args), 0);
        EXPECT_EQ(out.document()["command"], c.action);
        EXPECT_TRUE(out.err.empty());
    }
}

TEST_F(CLIRunnerTest, DestructiveShortcutsAreBlockedBeforeAnyTicket) {
    for (const Args& args : {Args{"press", "Cmd+Q", "--app", "Safari"},
                             Args{"press", "cmd+w", "--app", "Safari", "-t", "T-approved"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        out.clear();
        EXPECT_EQ(run(args), 1);  // the strict mock fails on any service call
        EXPECT_EQ(out.err, Args{"[ERROR] DESTRUCTIVE_SHORTCUT_BLOCKED"});
        expectErrorObject("DESTRUCTIVE_SHORTCUT_BLOCKED", "DESTRUCTIVE_SHORTCUT_BLOCKED", 1);
        EXPECT_EQ(out.document().value("message", ""),
                  "Shortcut '" + args[1] +
                      "' stays blocked. Next: choose a shortcut that does not quit, close, or force-quit, "
                      "then retry.");
    }
    out.clear();
    EXPECT_EQ(run({"press", "cmd+", "--app", "Safari"}), 2);
    EXPECT_EQ(out.document().value("error_code", ""), "INVALID_KEY_COMBO");
}

TEST_F(CLIRunnerTest, TypeOnAnotherServiceUsesItsOwnTyping) {
    EXPECT_CALL(*service, performElementAction(Eq(DesktopActionRequest{.action = DesktopAction::type,
                                                                       .refId = "@s1:e2",
                                                                       .text = "hello world",
                                                                       .clearExisting = true,
                                                                       .typingIntervalMs = 15,
                                                                       .pressReturnAfter = false}),
                                               OptText("default")))
        .WillOnce(Return(ServiceActionResult::executed(confirmed("type"))));
    EXPECT_EQ(run({"type", "@s1:e2", "hello", "world", "--clear"}), 0);
}

TEST_F(CLIRunnerTest, ApproveRejectAndTicket) {
    ApprovalTicket approved = pendingTicket("T-1", "click");
    approved.status = TicketStatus::approved;
    EXPECT_CALL(*service, approveTicket("T-1", OptText("cli_operator"))).WillOnce(Return(approved));
    EXPECT_EQ(run({"approve", "T-1"}), 0);
    EXPECT_EQ(out.document()["data"], (Json{{"ticketId", "T-1"}, {"status", "approved"}}));

    out.clear();
    ApprovalTicket rejected = pendingTicket("T-2", "click");
    rejected.status = TicketStatus::rejected;
    EXPECT_CALL(*service, rejectTicket("T-2", OptText("bob"), OptText())).WillOnce(Return(rejected));
    EXPECT_EQ(run({"reject", "T-2", "--by", "bob"}), 0);
    EXPECT_EQ(out.document()["data"], (Json{{"ticketId", "T-2"}, {"status", "rejected"}, {"reason", ""}}));

    out.clear();
    EXPECT_CALL(*service, approveTicket("T-3", _))
        .WillOnce(Throw(ServiceError::ticketNotApproved("T-3", "consumed")));
    EXPECT_EQ(run({"approve", "T-3"}), 5);
    EXPECT_EQ(out.document().value("error_code", ""), "TICKET_NOT_APPROVED");

    out.clear();
    EXPECT_CALL(*service, getTicket("nope")).WillOnce(Return(std::nullopt));
    EXPECT_EQ(run({"ticket", "nope"}), 3);
    EXPECT_TRUE(out.err.empty());
    expectErrorObject("TICKET_NOT_FOUND", "TICKET_NOT_FOUND", 3);
    EXPECT_EQ(out.document().value("message", ""), "Approval ticket 'nope' not found.");
}

TEST_F(CLIRunnerTest, TicketShowsTheRedactedView) {
    ApprovalTicket ticket = pendingTicket("T-9", "type");
    ticket.metadata = {{"text", "secret words"}};
    EXPECT_CALL(*service, getTicket("T-9")).WillOnce(Return(ticket));
    EXPECT_EQ(run({"ticket", "T-9"}), 0);
    ASSERT_EQ(out.out.size(), 1u);
    EXPECT_EQ(out.out[0].find("secret words"), std::string::npos);
    const Json data = out.document()["data"];
    EXPECT_EQ(data.value("ticket_id", ""), "T-9");
    EXPECT_EQ(data.value("status", ""), "pending");
    EXPECT_EQ(data.value("role", ""), "AXButton");
    EXPECT_EQ(data.value("instructions", ""), KestraneIdentity::approveInstruction("T-9"));
}

TEST_F(CLIRunnerTest, DiagnosticsLoseColourUnderNoColor) {
    env.set("NO_COLOR", "1");
    EXPECT_CALL(*service, performElementAction(_, _))
        .WillOnce(Return(ServiceActionResult::approvalRequired(pendingTicket("\x1B[31mT\x1B[0m", "click"))));
    EXPECT_EQ(run({"click", "@s1:e3"}), 5);
    EXPECT_EQ(out.err, Args{"[WARN] Action 'click' requires human approval. Ticket created: T"});
    // JSON is never altered.
    EXPECT_EQ(out.document().value("ticketId", ""), "\x1B[31mT\x1B[0m");
}

}  // namespace
}  // namespace kestrane
