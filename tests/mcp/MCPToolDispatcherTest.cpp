#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "EngineTestSupport.h"
#include "FakeDesktopService.h"
#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "governance/PermissionGrant.h"
#include "mcp/MCPToolDispatcher.h"
#include "support/Environment.h"

namespace kestrane {
namespace {

using testing::FakeDesktopService;
using testing::TempDir;

class FakePack final : public MCPExtensionToolPack {
  public:
    std::set<std::string> names = {"fs_read", "proc_list"};
    std::vector<std::string> dispatched;

    [[nodiscard]] std::vector<MCPTool> tools() const override { return {}; }
    [[nodiscard]] bool handlesTool(const std::string& name) const override { return names.contains(name); }
    Json dispatchTool(const std::string& toolName, const Json& args) override {
        dispatched.push_back(toolName);
        return Json{{"pack", toolName}, {"args", args}};
    }
};

BrokerContext brokerContext() {
    return BrokerContext::make("tenant", "space-9", "11111111-2222-4333-8444-555555555555",
                               "21111111-2222-4333-8444-555555555555", "31111111-2222-4333-8444-555555555555",
                               "agent", "41111111-2222-4333-8444-555555555555", "7");
}

// The error a call throws, as code and message; fails the test when it does
// not throw one of the families the engine maps.
struct Thrown {
    std::string code;
    std::string message;
};

Thrown thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const ServiceError& e) {
        return {std::string(e.code()), e.errorDescription()};
    } catch (const CommanderError& e) {
        return {std::string(toString(e.code)), e.reason};
    } catch (const PermissionGrantError& e) {
        return {std::string(e.codeText()), e.reason()};
    }
    ADD_FAILURE() << "no error thrown";
    return {};
}

class MCPToolDispatcherTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeDesktopService> service = std::make_shared<FakeDesktopService>();
    std::shared_ptr<FakePack> pack = std::make_shared<FakePack>();
    MapEnvironment environment;

    [[nodiscard]] MCPToolDispatcher make(bool withPack = false, bool withBroker = false) {
        return MCPToolDispatcher(service, withPack ? pack : nullptr,
                                 withBroker ? std::optional<BrokerContext>(brokerContext()) : std::nullopt,
                                 environment);
    }
    Json run(const std::string& tool, std::string_view args, bool withPack = false) {
        MCPToolDispatcher dispatcher = make(withPack);
        return dispatcher.dispatch(tool, parseJson(args));
    }
};

TEST_F(MCPToolDispatcherTest, SnapshotOptionsFromArguments) {
    struct Case {
        std::string_view args;
        int64_t depth;
        int64_t elements;
        Json window = nullptr;
        Json session = nullptr;
        bool skeleton = false;
    };
    const Case cases[] = {
        {.args = R"({"app":"MockEditor"})", .depth = 12, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_elements":5000})", .depth = 12, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_elements":0})", .depth = 12, .elements = 1},
        {.args = R"({"app":"MockEditor","max_elements":"50"})", .depth = 12, .elements = 1000},
        {.args = R"({"app":"MockEditor","maxElements":40})", .depth = 12, .elements = 40},
        {.args = R"({"app":"MockEditor","max_depth":99})", .depth = 50, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":-4})", .depth = 1, .elements = 1000},
        // A whole number is an integer whatever its spelling; a fraction, a
        // text or a value beyond 64 bits counts as absent.
        {.args = R"({"app":"MockEditor","max_depth":1})", .depth = 1, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":1.0})", .depth = 1, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":1e1})", .depth = 10, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":9.2e18})", .depth = 50, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":1e19,"maxDepth":3})", .depth = 3, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":1.5})", .depth = 12, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":"1"})", .depth = 12, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":7.0,"maxDepth":3})", .depth = 7, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":7.5,"maxDepth":3})", .depth = 3, .elements = 1000},
        // Integral but beyond 64 bits: absent, never wrapped.
        {.args =
             R"({"app":"MockEditor","max_depth":18446744073709551615,"max_elements":18446744073709551616})",
         .depth = 12,
         .elements = 1000},
        {.args = R"({"app":"MockEditor","max_elements":-9223372036854775808})", .depth = 12, .elements = 1},
        {.args = R"({"app":"MockEditor","max_elements":1e3})", .depth = 12, .elements = 1000},
        {.args = R"({"app":"MockEditor","max_depth":true})", .depth = 12, .elements = 1000},
        {.args = R"({"app":"MockEditor","skeleton":true,"window":7,"windowId":"w-2","sessionId":"s"})",
         .depth = 12,
         .elements = 1000,
         .window = "w-2",
         .session = "s",
         .skeleton = true},
        {.args = R"({"app":"MockEditor","skeleton":"true","session_id":"a","sessionId":"b"})",
         .depth = 12,
         .elements = 1000,
         .session = "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Json answer = run("desktop_snapshot", c.args);
        EXPECT_EQ(answer["ok"], true);
        EXPECT_EQ(answer["command"], "snapshot");
        Json call = service->lastCall();
        EXPECT_EQ(call["op"], "snapshot");
        EXPECT_EQ(call["app"], "MockEditor");
        EXPECT_EQ(call["maxDepth"], c.depth);
        EXPECT_EQ(call["maxElementCount"], c.elements);
        EXPECT_EQ(call["maxStringLength"], 256);
        EXPECT_EQ(call["includeBounds"], true);
        EXPECT_EQ(call["targetWindowId"], c.window);
        EXPECT_EQ(call["sessionId"], c.session);
        EXPECT_EQ(call["skeleton"], c.skeleton);
    }
}

TEST_F(MCPToolDispatcherTest, FindElementsLimitIsClampedBeforeTheFractionIsDropped) {
    struct Case {
        std::string_view limit;
        int64_t want;
    };
    constexpr Case cases[] = {
        {"0", 1},
        {"500", 200},
        {"7.9", 7},
        {"\"9\"", 25},
        {"true", 1},
        {"false", 1},
        {"null", 25},
        {"0.5", 1},
        {"1e300", 200},
        {"-1e300", 1},
        {"199.99", 199},
        {"18446744073709551615", 200},
        {"-9223372036854775808", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Json answer = run("desktop_find_elements",
                          R"({"app":"MockEditor","text":"Save","value":"v","role":"AXButton","limit":)" +
                              std::string(c.limit) + "}");
        EXPECT_EQ(answer["command"], "find_elements");
        EXPECT_EQ(answer["data"], Json::array());
        Json query = service->lastCall();
        EXPECT_EQ(query["op"], "queryElements");
        EXPECT_EQ(query["maxResults"], c.want);
        // Title or description: the one text is not required of both.
        EXPECT_EQ(query["textContains"], "Save");
        EXPECT_TRUE(query["titleContains"].is_null());
        EXPECT_TRUE(query["descContains"].is_null());
        EXPECT_EQ(query["valueContains"], "v");
        EXPECT_EQ(query["role"], "AXButton");
        EXPECT_TRUE(query["isFocused"].is_null());
        EXPECT_TRUE(query["isEnabled"].is_null());
    }
    Json absent = run("desktop_find_elements", R"({"app":"MockEditor"})");
    EXPECT_EQ(service->lastCall()["maxResults"], 25);
    // The snapshot before the query uses the default options.
    std::vector<Json> calls = service->calls();
    Json snapshot = calls[calls.size() - 2];
    EXPECT_EQ(snapshot["op"], "snapshot");
    EXPECT_EQ(snapshot["maxDepth"], 12);
    EXPECT_EQ(snapshot["maxElementCount"], 1000);
}

TEST_F(MCPToolDispatcherTest, MissingOrMistypedRequiredArguments) {
    struct Case {
        std::string tool;
        std::string_view args;
        std::string_view message;
    };
    const Case cases[] = {
        {"desktop_snapshot", "{}", "Missing required argument 'app'. Usage: Parameter 'app' is required"},
        {"desktop_click", R"({"ref":5})",
         "Missing required argument 'ref'. Usage: Parameter 'ref' is required"},
        {"desktop_type", R"({"ref":"@s1:e1"})",
         "Missing required argument 'ref/text'. Usage: Parameters 'ref' and 'text' are required"},
        {"desktop_set_value", R"({"value":"x"})",
         "Missing required argument 'ref/value'. Usage: Parameters 'ref' and 'value' are required"},
        {"desktop_press", R"({"combo":"cmd+c"})",
         "Missing required argument 'combo/app'. Usage: Parameters 'combo' and 'app' are required"},
        {"desktop_focus", "{}", "Missing required argument 'ref'."},
        {"desktop_reject_ticket", R"({"ticket_id":3})", "Missing required argument 'ticket_id'."},
        {"desktop_get_ticket", "{}", "Usage: Parameter 'ticket_id' is required"},
        {"desktop_diff_snapshots", R"({"app":null})", "Missing required argument 'app'."},
        {"desktop_find_elements", "{}", "Missing required argument 'app'."},
        {"desktop_verify_state", "{}", "Missing required argument 'ref'."},
        {"desktop_human_takeover", "{}", "Usage: 'action' ('initiate' or 'release') is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        Thrown error = thrownBy([&] { (void)run(c.tool, c.args); });
        EXPECT_EQ(error.code, "MISSING_ARGUMENT");
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    }
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(MCPToolDispatcherTest, ActionArgumentsAndAliases) {
    struct Case {
        std::string tool;
        std::string_view args;
        Json want;  // the service call
    };
    const Case cases[] = {
        {"desktop_click",
         R"({"ref":5,"refId":"@s1:e2"})",
         {{"op", "click"}, {"refId", "@s1:e2"}, {"headed", false}, {"sessionId", nullptr}}},
        {"desktop_click",
         R"({"ref":"@s1:e2","headed":true,"sessionId":"s9"})",
         {{"op", "click"}, {"refId", "@s1:e2"}, {"headed", true}, {"sessionId", "s9"}}},
        {"desktop_type",
         R"({"ref":"@s1:e3","text":"hi","clearFirst":1,"clear":true})",
         {{"op", "type"},
          {"refId", "@s1:e3"},
          {"text", "hi"},
          {"clearExisting", true},
          {"typingIntervalMs", 15.0},
          {"pressReturnAfter", false},
          {"sessionId", nullptr}}},
        {"desktop_type",
         R"({"ref":"@s1:e3","text":"","clearFirst":"true"})",
         {{"op", "type"},
          {"refId", "@s1:e3"},
          {"text", ""},
          {"clearExisting", false},
          {"typingIntervalMs", 15.0},
          {"pressReturnAfter", false},
          {"sessionId", nullptr}}},
        {"desktop_set_value",
         R"({"refId":"@s1:e4","value":" spaced ","session_id":"x"})",
         {{"op", "setValue"}, {"refId", "@s1:e4"}, {"value", " spaced "}, {"sessionId", "x"}}},
        {"desktop_press",
         R"({"keys":"cmd+s","app":"MockEditor","windowId":"w1","session_id":"ignored"})",
         {{"op", "press"},
          {"combo", "cmd+s"},
          {"app", "MockEditor"},
          {"windowId", "w1"},
          {"sessionId", nullptr}}},
        {"desktop_focus",
         R"({"ref":"@s1:e5"})",
         {{"op", "focus"}, {"refId", "@s1:e5"}, {"sessionId", nullptr}}},
        {"desktop_verify_state",
         R"({"ref":"@s1:e5","expectedRole":"AXButton","expected_desc":"d"})",
         {{"op", "verifyState"},
          {"refId", "@s1:e5"},
          {"expectedRole", "AXButton"},
          {"expectedValue", nullptr},
          {"expectedDesc", "d"},
          {"sessionId", nullptr}}},
        {"desktop_session_status", "{}", {{"op", "getSessionControlStatus"}, {"sessionId", "default"}}},
        {"desktop_permissions",
         R"({"promptIfNeeded":true})",
         {{"op", "permissions"}, {"promptIfNeeded", true}}},
        {"desktop_permissions",
         R"({"promptIfNeeded":1})",
         {{"op", "permissions"}, {"promptIfNeeded", false}}},
        {"desktop_status", R"({"promptIfNeeded":true})", {{"op", "status"}, {"promptIfNeeded", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.args));
        Json answer = run(c.tool, c.args);
        EXPECT_EQ(answer["ok"], true);
        EXPECT_EQ(service->lastCall(), c.want);
    }
}

TEST_F(MCPToolDispatcherTest, ApprovedTicketRunsTicketExecutionWithTheHashedArguments) {
    struct Case {
        std::string tool;
        std::string_view args;
        std::string command;
        Json want;
    };
    const Case cases[] = {
        {"desktop_click",
         R"({"ref":"@s1:e2","approval_ticket":"T1","session_id":"s"})",
         "click",
         {{"expectedAction", "click"},
          {"expectedRefId", "@s1:e2"},
          {"expectedArguments", {{"refId", "@s1:e2"}, {"headed", "false"}}},
          {"sessionId", "s"}}},
        {"desktop_type",
         R"({"ref":"@s1:e3","text":"hello","clear":true,"approvalTicket":"T1"})",
         "type",
         {{"expectedAction", "type"},
          {"expectedRefId", "@s1:e3"},
          {"expectedArguments", {{"refId", "@s1:e3"}, {"text", "hello"}, {"clearExisting", "true"}}},
          {"sessionId", nullptr}}},
        {"desktop_set_value",
         R"({"ref":"@s1:e4","value":"v","approval_ticket":"T1"})",
         "set_value",
         {{"expectedAction", "set-value"},
          {"expectedRefId", "@s1:e4"},
          {"expectedArguments", {{"refId", "@s1:e4"}, {"value", "v"}}},
          {"sessionId", nullptr}}},
        {"desktop_press",
         R"({"combo":"cmd+s","app":"MockEditor","approval_ticket":"T1","session_id":"s"})",
         "press",
         {{"expectedAction", "press"},
          {"expectedRefId", nullptr},
          {"expectedArguments", {{"combo", "cmd+s"}, {"app", "MockEditor"}, {"windowId", ""}}},
          {"sessionId", nullptr}}},
        {"desktop_focus",
         R"({"ref":"@s1:e5","approval_ticket":"","sessionId":"q"})",
         "focus",
         {{"expectedAction", "focus"},
          {"expectedRefId", "@s1:e5"},
          {"expectedArguments", {{"refId", "@s1:e5"}}},
          {"sessionId", "q"}}},
    };
    for (bool withBroker : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.tool + (withBroker ? " with broker" : ""));
            MCPToolDispatcher dispatcher = make(false, withBroker);
            Json answer = dispatcher.dispatch(c.tool, parseJson(c.args));
            EXPECT_EQ(answer["ok"], true);
            EXPECT_EQ(answer["command"], c.command);
            EXPECT_EQ(answer["data"]["outcome"], "confirmed");
            Json call = service->lastCall();
            EXPECT_EQ(call["op"], "executeTicket");
            for (const auto& [key, value] : c.want.items()) EXPECT_EQ(call[key], value) << key;
            EXPECT_EQ(call["callerId"], withBroker ? Json("11111111-2222-4333-8444-555555555555") : Json());
            EXPECT_EQ(call["spaceId"], withBroker ? Json("space-9") : Json());
        }
    }
}

TEST_F(MCPToolDispatcherTest, PendingTicketAnswersTheApprovalMapNotAnError) {
    ApprovalTicket ticket;
    ticket.ticketId = "T-9";
    ticket.action = "set-value";
    ticket.refId = "@s1:e4";
    ticket.targetDigest = "td";
    service->pendingTicket = ticket;
    Json answer = run("desktop_set_value", R"({"ref":"@s1:e4","value":"v"})");
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["status"], "approval_required");
    EXPECT_EQ(answer["ticket_id"], "T-9");
    EXPECT_EQ(answer["action"], "set-value");
}

TEST_F(MCPToolDispatcherTest, ApproveTicketIsAlwaysRefusedWithoutTouchingTheService) {
    service->tickets["T1"] = ApprovalTicket{};
    Thrown error = thrownBy([&] { (void)run("desktop_approve_ticket", R"({"ticket_id":"T1"})"); });
    EXPECT_EQ(error.code, "UNSUPPORTED_OPERATION");
    EXPECT_EQ(error.message,
              "UNSUPPORTED_OPERATION: Operation 'desktop_approve_ticket' is unsupported: This server cannot "
              "approve "
              "its own tickets. Next: a person runs kestrane approve <ticketId>, then retries with "
              "approval_ticket.");
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(MCPToolDispatcherTest, NamesOutsideTheCatalogue) {
    struct Case {
        std::string name;
        bool withPack;
        std::string_view code;
        std::string_view message;
    };
    const Case cases[] = {
        {"fs_read", false, "ERR_PROFILE_TOOL_DISABLED",
         "Tool 'fs_read' is not enabled in the active capability profile."},
        {"kestrane_memory_upsert", true, "ERR_PROFILE_TOOL_DISABLED", ""},
        {"desktop_unknown", false, "UNSUPPORTED_OPERATION",
         "UNSUPPORTED_OPERATION: Operation 'desktop_unknown' is unsupported: Tool 'desktop_unknown' is not "
         "recognized."},
        {"desktop_Desktop_Click", true, "UNSUPPORTED_OPERATION", ""},
        {"kestrane_grant_create", true, "ERR_GRANT_MCP_MUTATION_FORBIDDEN", ""},
        {"grants_write", false, "ERR_GRANT_MCP_MUTATION_FORBIDDEN", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "kestrane_grant_create") pack->names.insert(c.name);  // the guard runs before the pack
        Thrown error = thrownBy([&] { (void)run(c.name, "{}", c.withPack); });
        EXPECT_EQ(error.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(error.message, c.message);
        }
    }
    EXPECT_TRUE(pack->dispatched.empty());
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(MCPToolDispatcherTest, PackToolsRunUnlessTheCommanderIsDisabledAtCallTime) {
    MCPToolDispatcher dispatcher = make(true);
    struct Case {
        std::optional<std::string> value;
        bool runs;
    };
    const Case cases[] = {{std::nullopt, true}, {"1", false}, {"true", true},
                          {"0", true},          {" 1", true}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value) {
            environment.set("KESTRANE_DISABLE_COMMANDER", *c.value);
        } else {
            environment.unset("KESTRANE_DISABLE_COMMANDER");
        }
        if (c.runs) {
            Json answer = dispatcher.dispatch("proc_list", parseJson(R"({"limit":2})"));
            // Passed through unchanged: no envelope.
            EXPECT_EQ(answer, (Json{{"pack", "proc_list"}, {"args", {{"limit", 2}}}}));
        } else {
            Thrown error = thrownBy([&] { (void)dispatcher.dispatch("proc_list", Json::object()); });
            EXPECT_EQ(error.code, "ERR_PROFILE_TOOL_DISABLED");
        }
    }
}

TEST_F(MCPToolDispatcherTest, ReadResultsAndTheirEnvelopes) {
    service->apps = {
        AppInfo{.pid = 10, .name = "MockEditor", .bundleId = "com.mock.editor", .isActive = true}};
    Json apps = run("desktop_list_apps", "{}");
    EXPECT_EQ(apps["command"], "list_apps");
    ASSERT_TRUE(apps["data"].is_object());
    EXPECT_EQ(apps["data"].size(), 1u);
    EXPECT_EQ(apps["data"]["apps"][0]["bundleId"], "com.mock.editor");

    Json windows = run("desktop_list_windows", "{}");
    EXPECT_EQ(windows["data"], (Json{{"windows", Json::array()}}));

    Json status = run("desktop_status", "{}");
    EXPECT_EQ(status["command"], "status");
    EXPECT_EQ(status["data"]["platform"], "linux");

    service->lockRecord.controlState = SessionControlState::suspended;
    Json session = run("desktop_session_status", R"({"sessionId":"abc"})");
    EXPECT_EQ(session["command"], "session_status");
    EXPECT_EQ(session["data"]["session_id"], "abc");
    EXPECT_EQ(session["data"]["control_state"], "suspended");
}

TEST_F(MCPToolDispatcherTest, DiffAnswersTheFirstCaptureMapThenTheServiceDiff) {
    service->snapshotResult.snapshotId = "s3";
    service->snapshotResult.elementCount = 42;
    Json first = run("desktop_diff_snapshots", R"({"app":"TextEdit"})");
    EXPECT_EQ(first["command"], "diff_snapshots");
    EXPECT_EQ(first["data"]["summary"],
              "First snapshot captured for 'TextEdit' (42 elements). No prior snapshot to diff against.");
    EXPECT_EQ(first["data"]["target_snapshot_id"], "s3");

    SnapshotDiffResult diff;
    diff.baseSnapshotId = "s2";
    diff.targetSnapshotId = "s3";
    diff.removedRefIds = {"@s2:e9"};
    diff.summary = "1 removed";
    service->snapshotResult.diff = diff;
    Json second = run("desktop_diff_snapshots", R"({"app":"TextEdit","session_id":"z"})");
    EXPECT_EQ(second["data"]["base_snapshot_id"], "s2");
    EXPECT_EQ(second["data"]["removed_ref_ids"], Json::array({"@s2:e9"}));
    EXPECT_EQ(service->lastCall()["sessionId"], "z");
}

TEST_F(MCPToolDispatcherTest, TicketToolsNeverShowTypedTextOrValues) {
    ApprovalTicket ticket;
    ticket.ticketId = "T2";
    ticket.action = "type";
    ticket.refId = "@s1:e3";
    ticket.locator.role = "AXTextArea";
    ticket.metadata = {
        {"refId", "@s1:e3"}, {"text", "my password"}, {"value", "secret value"}, {"app", "Mock"}};
    service->tickets["T2"] = ticket;

    Json got = run("desktop_get_ticket", R"({"ticketId":"T2"})");
    EXPECT_EQ(got["command"], "get_ticket");
    EXPECT_EQ(got["data"]["role"], "AXTextArea");
    EXPECT_FALSE(got["data"].contains("metadata"));

    Json rejected = run("desktop_reject_ticket", R"({"ticket_id":"T2","rejected_by":"ops","reason":"no"})");
    EXPECT_EQ(rejected["command"], "reject_ticket");
    EXPECT_EQ(rejected["data"]["status"], "rejected");
    EXPECT_EQ(rejected["data"]["rejectedBy"], "ops");
    EXPECT_EQ(rejected["data"]["metadata"], (Json{{"refId", "@s1:e3"}, {"app", "Mock"}}));
    EXPECT_EQ(service->lastCall(),
              (Json{{"op", "rejectTicket"}, {"ticketId", "T2"}, {"rejectedBy", "ops"}, {"reason", "no"}}));
    for (const Json& answer : {got, rejected}) {
        std::string text = writeJson(answer);
        EXPECT_EQ(text.find("my password"), std::string::npos);
        EXPECT_EQ(text.find("secret value"), std::string::npos);
    }

    Thrown missing = thrownBy([&] { (void)run("desktop_get_ticket", R"({"ticket_id":"nope"})"); });
    EXPECT_EQ(missing.code, "TICKET_NOT_FOUND");
}

TEST_F(MCPToolDispatcherTest, ServiceErrorsPassUnchanged) {
    service->beforeEach = [](const std::string&) { throw ServiceError::elementNotFound("@s1:e77"); };
    Thrown error = thrownBy([&] { (void)run("desktop_click", R"({"ref":"@s1:e77"})"); });
    EXPECT_EQ(error.code, "ELEMENT_NOT_FOUND");
    EXPECT_EQ(error.message, ServiceError::elementNotFound("@s1:e77").errorDescription());
}

// ----- Human takeover -----

TEST_F(MCPToolDispatcherTest, TakeoverActionWordsAndDefaults) {
    struct Case {
        std::string_view args;
        std::string op;
    };
    const Case cases[] = {
        {R"({"action":"TAKEOVER"})", "initiateTakeover"},
        {R"({"action":"Initiate","operator_id":"ana","reason":"lunch"})", "initiateTakeover"},
        {R"({"action":"Release","checkpoint":"cp"})", "releaseTakeover"},
    };
    MCPToolDispatcher dispatcher = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Json answer = dispatcher.dispatch("desktop_human_takeover", parseJson(c.args));
        EXPECT_EQ(answer["command"], "human_takeover");
        EXPECT_EQ(service->lastCall()["op"], c.op);
    }
    Thrown pause = thrownBy([&] { (void)run("desktop_human_takeover", R"({"action":"pause"})"); });
    EXPECT_EQ(pause.code, "INVALID_PARAMETER");
    EXPECT_NE(pause.message.find("Action must be 'initiate' or 'release'"), std::string::npos);

    (void)run("desktop_human_takeover", R"({"action":"initiate","session_id":"s2"})");
    EXPECT_EQ(service->lastCall(), (Json{{"op", "initiateTakeover"},
                                         {"sessionId", "s2"},
                                         {"operatorId", "human_operator"},
                                         {"reason", nullptr}}));
}

class TakeoverTest : public MCPToolDispatcherTest {
  protected:
    TempDir dir;
    ManualClock clock{1'700'000'000.0};
    static constexpr int32_t kPid = 4242;
    // The server's own store and a second process's (a person at the
    // command line), sharing one runtime directory.
    SessionLockManager serverLocks{
        dir.path(), 900,       "server-instance", [] { return kPid; }, [](int32_t) { return true; },
        clock,      ::getuid()};
    SessionLockManager personLocks{
        dir.path(), 900,       "cli-instance", [] { return kPid + 1; }, [](int32_t) { return true; },
        clock,      ::getuid()};

    void SetUp() override { service->locks = &serverLocks; }

    Json takeover(MCPToolDispatcher& dispatcher, std::string_view args) {
        return dispatcher.dispatch("desktop_human_takeover", parseJson(args));
    }
};

TEST_F(TakeoverTest, OwnTakeoverCanBeReleased) {
    MCPToolDispatcher dispatcher = make();
    Json taken = takeover(dispatcher, R"({"action":"initiate","reason":"checking"})");
    EXPECT_EQ(taken["data"]["control_state"], "human_takeover");
    clock.advance(5);
    Json released = takeover(dispatcher, R"({"action":"release","checkpoint":"step 3"})");
    EXPECT_EQ(released["data"]["control_state"], "available");
    EXPECT_EQ(released["data"]["last_verified_checkpoint"], "step 3");
    EXPECT_EQ(serverLocks.getStatus("default").controlState, SessionControlState::available);

    // Released once: a second release of an available session is harmless.
    Json again = takeover(dispatcher, R"({"action":"release"})");
    EXPECT_EQ(again["data"]["control_state"], "available");
}

TEST_F(TakeoverTest, PersonsTakeoverCannotBeReleasedOrReplacedFromAnAgent) {
    SessionLockRecord person = personLocks.initiateTakeover("default", "ana", "manual fix");
    MCPToolDispatcher dispatcher = make();
    for (std::string_view args : {R"({"action":"release"})", R"({"action":"initiate","operator_id":"agent"})",
                                  R"({"action":"takeover"})"}) {
        SCOPED_TRACE(args);
        Thrown error = thrownBy([&] { (void)takeover(dispatcher, args); });
        EXPECT_EQ(error.code, "HUMAN_TAKEOVER_ACTIVE");
        EXPECT_NE(error.message.find("manual fix"), std::string::npos) << error.message;
        EXPECT_EQ(serverLocks.getStatus("default"), person);
    }
    std::vector<std::string> operations = service->operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "releaseTakeover"), 0);
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "initiateTakeover"), 0);
}

TEST_F(TakeoverTest, TakeoverReplacedByAPersonIsNoLongerTheEngines) {
    MCPToolDispatcher dispatcher = make();
    (void)takeover(dispatcher, R"({"action":"initiate"})");
    clock.advance(30);
    SessionLockRecord person = personLocks.initiateTakeover("default", "ana", std::nullopt);
    Thrown error = thrownBy([&] { (void)takeover(dispatcher, R"({"action":"release"})"); });
    EXPECT_EQ(error.code, "HUMAN_TAKEOVER_ACTIVE");
    EXPECT_EQ(serverLocks.getStatus("default"), person);
}

TEST_F(TakeoverTest, HandoverGuardLatchOfTheSameServerHoldsUntilAPersonReleasesIt) {
    MCPToolDispatcher dispatcher = make();
    (void)takeover(dispatcher, R"({"action":"initiate"})");
    (void)takeover(dispatcher, R"({"action":"release"})");
    clock.advance(60);
    // The desktop service latches the session after an interrupted handover,
    // through the same store and so the same server instance.
    SessionLockRecord latch = serverLocks.initiateTakeover("default", "handover_guard",
                                                           "Handover interrupted (outcome unknown): moved");
    Thrown error = thrownBy([&] { (void)takeover(dispatcher, R"({"action":"release"})"); });
    EXPECT_EQ(error.code, "HUMAN_TAKEOVER_ACTIVE");
    EXPECT_EQ(serverLocks.getStatus("default"), latch);
    // A person releases it from the command line.
    (void)personLocks.releaseTakeover("default", std::nullopt);
    EXPECT_EQ(serverLocks.getStatus("default").controlState, SessionControlState::available);
}

TEST_F(TakeoverTest, ReleaseLeavesAnAgentLockAlone) {
    SessionLockRecord agent = serverLocks.acquireLock("default", "remote:key:abc", 120);
    MCPToolDispatcher dispatcher = make();
    Json answer = takeover(dispatcher, R"({"action":"release","checkpoint":"cp"})");
    EXPECT_EQ(answer["data"]["control_state"], "agent_locked");
    EXPECT_EQ(answer["data"]["locked_by"], "remote:key:abc");
    EXPECT_EQ(serverLocks.getStatus("default"), agent);

    // Initiating over an agent lock is what a takeover is for.
    Json taken = takeover(dispatcher, R"({"action":"initiate"})");
    EXPECT_EQ(taken["data"]["control_state"], "human_takeover");
}

TEST_F(TakeoverTest, TakeoversOfOtherSessionsAreTrackedApart) {
    MCPToolDispatcher dispatcher = make();
    (void)takeover(dispatcher, R"({"action":"initiate","session_id":"one"})");
    (void)personLocks.initiateTakeover("two", "ana", std::nullopt);
    Thrown error =
        thrownBy([&] { (void)takeover(dispatcher, R"({"action":"release","session_id":"two"})"); });
    EXPECT_EQ(error.code, "HUMAN_TAKEOVER_ACTIVE");
    Json released = takeover(dispatcher, R"({"action":"release","session_id":"one"})");
    EXPECT_EQ(released["data"]["control_state"], "available");
}

}  // namespace
}  // namespace kestrane
