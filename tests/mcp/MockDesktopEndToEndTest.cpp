// The engine over the real desktop service, the mock desktop, real stores and
// the real audit log, all in a per-test directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "EngineTestSupport.h"
#include "desktop/DesktopStack.h"
#include "governance/ApprovalStore.h"
#include "governance/AuditEmitter.h"
#include "mcp/MCPServerEngine.h"
#include "mcp/ToolRegistry.h"
#include "mock/MockAccessibilityDriver.h"
#include "support/Files.h"

namespace kestrane {
namespace {

using testing::answerOf;
using testing::TempDir;
using testing::toolIsError;
using testing::toolPayload;

// The ref id of the first node (depth-first) whose identifier is `identifier`.
std::optional<std::string> refOf(const Json& node, std::string_view identifier) {
    if (node.value("identifier", "") == identifier) return node["ref_id"].get<std::string>();
    for (const Json& child : node.value("children", Json::array())) {
        if (auto found = refOf(child, identifier)) return found;
    }
    return std::nullopt;
}

class MockDesktopEndToEndTest : public ::testing::Test {
  protected:
    TempDir dir;
    ManualClock clock{1'750'000'000.0};
    MapEnvironment environment;
    UniqueFd log{::open((dir / "stderr.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600)};
    std::shared_ptr<ApprovalStore> approvals;
    std::shared_ptr<AuditEmitter> audit;
    std::shared_ptr<DesktopService> service;
    std::unique_ptr<MCPServerEngine> engine;
    int64_t nextId = 1;
    int64_t maxLocatorsPerSession = 500;

    void SetUp() override {
        environment.set("TMPDIR", dir.path());
        const DesktopStack stack = buildDesktopStack(
            {.driver = std::make_shared<MockAccessibilityDriver>(clock),
             .stores = {.approvalDirectory = dir / "approvals",
                        .sessionDirectory = dir / "runtime",
                        .referenceCapacity = maxLocatorsPerSession},
             .host = {.environment = &environment, .clock = &clock, .uid = ::getuid()}});
        approvals = stack.approvalStore;
        service = stack.service;
        audit = std::make_shared<AuditEmitter>((dir / "audit/audit.jsonl"), ::getuid(), clock, environment);

        MCPServerEngineOptions options;
        options.service = service;
        options.auditEmitter = audit;
        options.errorFd = log.get();
        options.environment = &environment;
        options.clock = &clock;
        engine = std::make_unique<MCPServerEngine>(std::move(options));
        Json init = request("initialize", R"({"protocolVersion":"2025-06-18"})");
        ASSERT_EQ(init["result"]["protocolVersion"], "2025-06-18");
        ASSERT_FALSE(engine->processMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    }

    Json request(std::string_view method, std::string_view params) {
        std::string message = R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId++) + R"(,"method":")" +
                              std::string(method) + R"(","params":)" + std::string(params) + "}";
        return answerOf(engine->processMessage(message));
    }
    Json callTool(std::string_view name, const Json& arguments) {
        return request("tools/call", writeJson(Json{{"name", std::string(name)}, {"arguments", arguments}}));
    }

    // The event type and outcome of every line of the audit log.
    [[nodiscard]] std::vector<std::string> auditTrail() const {
        std::vector<std::string> trail;
        std::string text = readFileNoFollow((dir / "audit/audit.jsonl"));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            Json line = parseJson(text.substr(start, end - start));
            trail.push_back(line["eventType"].get<std::string>() + " " + line["toolName"].get<std::string>() +
                            " " + line["outcome"].get<std::string>());
            start = end + 1;
        }
        return trail;
    }
};

TEST_F(MockDesktopEndToEndTest, SnapshotClickApproveRetryOnce) {
    Json snapshot = callTool("desktop_snapshot", {{"app", "MockEditor"}});
    ASSERT_FALSE(toolIsError(snapshot));
    ASSERT_EQ(snapshot["result"]["content"].size(), 1u);
    Json snap = toolPayload(snapshot);
    EXPECT_EQ(snap["command"], "snapshot");
    std::optional<std::string> save = refOf(snap["data"]["tree"], "btn_save");
    ASSERT_TRUE(save.has_value());
    EXPECT_TRUE(save->starts_with("@s1:")) << *save;

    Json click = callTool("desktop_click", {{"ref", *save}});
    EXPECT_FALSE(toolIsError(click));
    Json pending = toolPayload(click);
    EXPECT_EQ(pending["status"], "approval_required");
    const std::string ticketId = pending["ticket_id"];
    ASSERT_FALSE(ticketId.empty());
    EXPECT_EQ(pending["ticketId"], ticketId);

    // The engine cannot approve; a person approves through the store.
    Json selfApprove = callTool("desktop_approve_ticket", {{"ticket_id", ticketId}});
    EXPECT_EQ(toolPayload(selfApprove)["error_code"], "UNSUPPORTED_OPERATION");
    (void)approvals->approveTicket(ticketId, std::optional<std::string>("person"));

    Json retry = callTool("desktop_click", {{"ref", *save}, {"approval_ticket", ticketId}});
    ASSERT_FALSE(toolIsError(retry)) << writeJson(retry);
    Json ran = toolPayload(retry);
    EXPECT_EQ(ran["ok"], true);
    EXPECT_EQ(ran["command"], "click");
    EXPECT_EQ(ran["data"]["action"], "click");

    Json again = callTool("desktop_click", {{"ref", *save}, {"approval_ticket", ticketId}});
    EXPECT_TRUE(toolIsError(again));
    Json refused = toolPayload(again);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error_code"], "TICKET_ALREADY_CONSUMED") << refused["message"];

    EXPECT_EQ(auditTrail(), (std::vector<std::string>{
                                "tool.requested desktop_snapshot requested",
                                "tool.completed desktop_snapshot completed",
                                "tool.requested desktop_click requested",
                                "tool.completed desktop_click completed",
                                "tool.requested desktop_approve_ticket requested",
                                "tool.failed desktop_approve_ticket failed",
                                "tool.requested desktop_click requested",
                                "tool.completed desktop_click completed",
                                "tool.requested desktop_click requested",
                                "tool.failed desktop_click failed",
                            }));
    AuditVerification verification = audit->verifyAuditLogIntegrity();
    EXPECT_TRUE(verification.isValid) << verification.error.value_or("");
    EXPECT_EQ(verification.eventCount, 10);
}

// A megabyte tool name, reference and argument key each add a bounded line to
// the real log, and the chain still verifies (a name cut inside a UTF-8
// sequence would be rewritten by the writer and break its own hash).
TEST_F(MockDesktopEndToEndTest, MegabyteNamesAddBoundedAuditLinesAndTheChainHolds) {
    std::string text(1023, 'x');
    while (text.size() < 1024 * 1024) text += "\u00E9";  // byte 1024 is inside an "é"
    EXPECT_TRUE(toolIsError(callTool(text, Json::object())));
    EXPECT_TRUE(toolIsError(callTool("desktop_click", {{"ref", text}, {text, "v"}})));
    const std::string log = readFileNoFollow((dir / "audit/audit.jsonl"));
    EXPECT_LT(log.size(), 4u * 4096) << "four records of a few kilobytes";
    AuditVerification verification = audit->verifyAuditLogIntegrity();
    EXPECT_TRUE(verification.isValid) << verification.error.value_or("");
    EXPECT_EQ(verification.eventCount, 4);
}

TEST_F(MockDesktopEndToEndTest, SnapshotLimitsAcceptOnlyWholeNumbers) {
    auto count = [&](const Json& arguments) {
        Json answer = callTool("desktop_snapshot", arguments);
        EXPECT_FALSE(toolIsError(answer)) << writeJson(answer);
        return toolPayload(answer)["data"]["element_count"].get<int64_t>();
    };
    const int64_t full = count({{"app", "MockEditor"}});
    ASSERT_GT(full, 2);
    EXPECT_EQ(count({{"app", "MockEditor"}, {"max_elements", 2}}), 2);
    EXPECT_EQ(count({{"app", "MockEditor"}, {"max_elements", "2"}}), full);
    EXPECT_EQ(count({{"app", "MockEditor"}, {"max_elements", 2.0}}), 2);
    EXPECT_EQ(count({{"app", "MockEditor"}, {"max_elements", 2.5}}), full);
    // Integral values beyond 64 bits count as absent; they never wrap into a
    // tiny or negative limit.
    EXPECT_EQ(count({{"app", "MockEditor"}, {"max_elements", Json(18446744073709551615ULL)}}), full);
    EXPECT_EQ(
        request(
            "tools/call",
            R"({"name":"desktop_snapshot","arguments":{"app":"MockEditor","max_elements":1e20,"max_depth":99999999999999999999}})")
            ["result"]["isError"],
        false);
    EXPECT_LT(count({{"app", "MockEditor"}, {"max_depth", 1}}), full);
}

// Every catalogue tool, each of its arguments replaced in turn by a value of
// the wrong type, an extreme number or a hostile text: each call is answered
// under its own id with one tool result, a refusal carries a stable code (never
// an internal error, which would mean an exception escaped an argument
// reader), and the engine and its audit chain keep working afterwards.
// Hundreds of captures in one session: a small locator cap keeps each store
// write short.
class HostileArgumentsTest : public MockDesktopEndToEndTest {
  protected:
    HostileArgumentsTest() { maxLocatorsPerSession = 20; }
};

TEST_F(HostileArgumentsTest, EveryToolAnswersWithAStableResult) {
    // A fresh capture for each tool, so that each sweep starts from a live
    // reference; the clock moves past the lifetime of the previous ones.
    auto baseArguments = [&] {
        clock.advance(1000);
        Json snap = toolPayload(callTool("desktop_snapshot", {{"app", "MockEditor"}}));
        const std::string field = refOf(snap["data"]["tree"], "text_editor").value_or("@s1:e1");
        return Json{{"app", "MockEditor"}, {"ref", field},     {"text", "hi"},
                    {"value", "v"},        {"combo", "cmd+c"}, {"action", "release"},
                    {"ticket_id", "T1"}};
    };
    const Json hostile[] = {
        Json(nullptr),
        Json(-1),
        Json(1e308),
        Json(18446744073709551615ULL),
        Json(""),
        Json("../../etc/passwd"),
        Json("@s999:e1"),
        Json(std::string("a\0b", 3)),
        Json(std::string(16 * 1024, 'x')),
        Json::array({1, "a"}),
        Json::object({{"ref", "@s1:e1"}}),
    };

    for (const MCPTool& tool : ToolRegistry::allTools()) {
        const Json base = baseArguments();
        for (const auto& [key, property] : tool.inputSchema.properties) {
            for (const Json& value : hostile) {
                Json arguments = base;
                arguments[key] = value;
                const int64_t id = nextId;
                Json answer = callTool(tool.name, arguments);
                SCOPED_TRACE(tool.name + " " + key + "=" + writeJson(value).substr(0, 40));
                ASSERT_EQ(answer["id"], id) << writeJson(answer).substr(0, 300);
                ASSERT_TRUE(answer.contains("result")) << writeJson(answer).substr(0, 300);
                Json payload = toolPayload(answer);
                ASSERT_TRUE(payload.is_object());
                if (!toolIsError(answer)) continue;
                EXPECT_EQ(payload["ok"], false);
                const std::string code = payload.value("error_code", "");
                EXPECT_FALSE(code.empty());
                EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string::npos) << code;
                EXPECT_NE(code, "INTERNAL_ERROR") << payload["message"];
            }
        }
    }

    Json status = callTool("desktop_status", Json::object());
    EXPECT_FALSE(toolIsError(status)) << writeJson(status);
    AuditVerification verification = audit->verifyAuditLogIntegrity();
    EXPECT_TRUE(verification.isValid) << verification.error.value_or("");
}

TEST_F(MockDesktopEndToEndTest, RejectAndGetTicketNeverShowASecureFieldsValue) {
    Json snap = toolPayload(callTool("desktop_snapshot", {{"app", "MockEditor"}}));
    std::optional<std::string> field = refOf(snap["data"]["tree"], "field_password");
    ASSERT_TRUE(field.has_value());
    Json pending = toolPayload(callTool("desktop_set_value", {{"ref", *field}, {"value", "hunter2-secret"}}));
    ASSERT_EQ(pending["status"], "approval_required");
    EXPECT_EQ(pending["action"], "set-value");
    const std::string ticketId = pending["ticket_id"];
    // The store keeps the value for the retry...
    ASSERT_EQ(approvals->getTicket(ticketId)->metadata.at("value"), "hunter2-secret");

    Json got = callTool("desktop_get_ticket", {{"ticket_id", ticketId}});
    Json rejected = callTool("desktop_reject_ticket", {{"ticket_id", ticketId}, {"reason", "not now"}});
    ASSERT_FALSE(toolIsError(rejected)) << writeJson(rejected);
    Json data = toolPayload(rejected)["data"];
    EXPECT_EQ(data["status"], "rejected");
    EXPECT_EQ(data["rejectionReason"], "not now");
    EXPECT_TRUE(data["metadata"].is_object());
    EXPECT_FALSE(data["metadata"].contains("value"));
    // ...but no answer carries it, only its length.
    EXPECT_EQ(toolPayload(got)["data"]["target"],
              "set AXTextField 'Password' (id 'field_password') (secure field) in MockEditor (pid 1001) to a value "
              "of 14 characters");
    for (const Json& answer : {got, rejected}) {
        EXPECT_EQ(writeJson(answer).find("hunter2"), std::string::npos) << writeJson(answer);
    }
    // Nor does the audit log.
    EXPECT_EQ(readFileNoFollow((dir / "audit/audit.jsonl")).find("hunter2"), std::string::npos);
}

TEST_F(MockDesktopEndToEndTest, TakeoverFromTheEnginePausesActionsUntilItsOwnRelease) {
    Json snap = toolPayload(callTool("desktop_snapshot", {{"app", "MockEditor"}}));
    std::string save = *refOf(snap["data"]["tree"], "btn_save");
    Json taken =
        toolPayload(callTool("desktop_human_takeover", {{"action", "initiate"}, {"reason", "checking"}}));
    EXPECT_EQ(taken["data"]["control_state"], "human_takeover");
    EXPECT_EQ(toolPayload(callTool("desktop_click", {{"ref", save}}))["error_code"], "HUMAN_TAKEOVER_ACTIVE");
    Json released = toolPayload(callTool("desktop_human_takeover", {{"action", "release"}}));
    EXPECT_EQ(released["data"]["control_state"], "available");
    EXPECT_EQ(toolPayload(callTool("desktop_click", {{"ref", save}}))["status"], "approval_required");

    // A person's takeover (written by the command line) stays.
    (void)service->sessionLockManager()->initiateTakeover("default", "ana", std::string("by hand"));
    Json refused = toolPayload(callTool("desktop_human_takeover", {{"action", "release"}}));
    EXPECT_EQ(refused["error_code"], "HUMAN_TAKEOVER_ACTIVE");
    EXPECT_EQ(service->getSessionControlStatus("default").lockedBy, "ana");
}

}  // namespace
}  // namespace kestrane
