// The road of one tools/call: canonical name, tool filter, audit records
// around the dispatch, error mapping and the shape of the answer.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>

#include "EngineTestSupport.h"
#include "FakeDesktopService.h"
#include "core/ApprovalError.h"
#include "core/CommanderError.h"
#include "core/DigestEngine.h"
#include "core/DriverError.h"
#include "core/ReferenceStoreError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "governance/BrokerAllowlistGate.h"
#include "governance/KillSwitchController.h"
#include "governance/PermissionGrant.h"
#include "governance/WorkspaceMemorySecretGuard.h"
#include "mcp/MCPServerEngine.h"
#include "support/Files.h"

namespace kestrane {
namespace {

using testing::answerOf;
using testing::FakeDesktopService;
using testing::TempDir;
using testing::toolIsError;
using testing::toolPayload;

// Records what the engine asks to be written; can refuse chosen event types.
class RecordingAuditEmitter final : public AuditEmitterProtocol {
  public:
    std::set<AuditEventType> failing;
    std::string failure = "disk full";

    AuditEvent emit(const AuditRecord& record) override {
        std::lock_guard lock(mutex_);
        if (failing.contains(record.eventType)) throw AuditError::auditWriteFailed(failure);
        records_.push_back(record);
        AuditEvent event;
        event.eventType = record.eventType;
        return event;
    }
    [[nodiscard]] AuditVerification verifyAuditLogIntegrity() override { return {}; }

    [[nodiscard]] std::vector<AuditRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    [[nodiscard]] std::vector<std::string> outcomes() const {
        std::vector<std::string> out;
        for (const AuditRecord& r : records())
            out.push_back(std::string(toString(r.eventType)) + "/" + r.outcome);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<AuditRecord> records_;
};

class Pack final : public MCPExtensionToolPack {
  public:
    Json answer = Json{{"ok", true}};
    [[nodiscard]] std::vector<MCPTool> tools() const override { return {}; }
    [[nodiscard]] bool handlesTool(const std::string& name) const override {
        return name == "fs_read" || name == "Custom_Tool";
    }
    Json dispatchTool(const std::string&, const Json&) override { return answer; }
};

class ToolCallPipelineTest : public ::testing::Test {
  protected:
    TempDir dir;
    ManualClock clock{1'700'000'000.0};
    MapEnvironment environment;
    std::shared_ptr<FakeDesktopService> service = std::make_shared<FakeDesktopService>();
    std::shared_ptr<RecordingAuditEmitter> audit = std::make_shared<RecordingAuditEmitter>();
    UniqueFd log{::open((dir / "stderr.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600)};

    void SetUp() override {
        // The default kill file lives in the runtime directory under TMPDIR.
        environment.set("TMPDIR", dir.path());
    }

    [[nodiscard]] MCPServerEngineOptions options() {
        MCPServerEngineOptions o;
        o.service = service;
        o.auditEmitter = audit;
        o.errorFd = log.get();
        o.environment = &environment;
        o.clock = &clock;
        return o;
    }
    [[nodiscard]] std::unique_ptr<MCPServerEngine> engine(MCPServerEngineOptions o) {
        auto e = std::make_unique<MCPServerEngine>(std::move(o));
        (void)e->processMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        return e;
    }
    [[nodiscard]] std::unique_ptr<MCPServerEngine> engine() { return engine(options()); }

    static Json call(MCPServerEngine& e, std::string_view params) {
        return answerOf(e.processMessage(R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":)" +
                                         std::string(params) + "}"));
    }
    [[nodiscard]] std::shared_ptr<KillSwitchController> killSwitch() const {
        return std::make_shared<KillSwitchController>((dir / "kill_switch"),
                                                      KillSwitchController::ContextChecker{}, environment);
    }
};

BrokerContext brokerContext(EffectivePolicy policy) {
    return BrokerContext::make("tenant", "space-1", "11111111-2222-4333-8444-555555555555",
                               "21111111-2222-4333-8444-555555555555", "31111111-2222-4333-8444-555555555555",
                               "agent", "41111111-2222-4333-8444-555555555555", "7", std::move(policy));
}

TEST_F(ToolCallPipelineTest, NameMustBeATextAndNothingIsAudited) {
    auto e = engine();
    for (std::string_view params : {R"({})", R"({"name":7})", R"({"name":null,"arguments":{}})"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(
            writeJson(call(*e, params)),
            R"({"error":{"code":-32602,"message":"Invalid params: Missing required 'name' field in tools\/call"},"id":11,"jsonrpc":"2.0"})");
    }
    // params that are not an object count as an empty one.
    EXPECT_EQ(call(*e, "[1]")["error"]["code"], -32602);
    EXPECT_TRUE(audit->records().empty());
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(ToolCallPipelineTest, CanonicalNames) {
    auto o = options();
    o.extensionPack = std::make_shared<Pack>();
    auto e = engine(std::move(o));
    struct Case {
        std::string_view name;
        std::string_view want;
    };
    constexpr Case cases[] = {
        {"click", "desktop_click"},
        {"list-apps", "desktop_list_apps"},
        {"desktop-click", "desktop_click"},
        {"desktop_click", "desktop_click"},
        {"desktop_list-apps", "desktop_list_apps"},
        {"fs-read", "fs_read"},
        {"kestrane-memory-list", "kestrane_memory_list"},
        {"desktop-screenshot", "desktop_screenshot"},
        {"Grants-Write", "grants_write"},
        {"KESTRANE_GRANT-Create", "kestrane_grant_create"},
        {"Kestrane-Permission_X", "kestrane_permission_x"},
        {"Custom-Tool", "Custom_Tool"},  // the pack's own spelling is kept
        {"Desktop_Click", "desktop_Desktop_Click"},
        {"", "desktop_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e->canonicalizeToolName(c.name), c.want);
    }
}

TEST_F(ToolCallPipelineTest, SuccessIsAuditedAroundTheDispatchAndAnsweredAsSortedText) {
    service->beforeEach = [this](const std::string&) { clock.advance(0.25); };
    auto e = engine();
    Json answer = call(
        *e,
        R"({"name":"desktop-click","arguments":{"ref":5,"refId":"@s1:e2","target_digest":"d1","text":"secret"}})");
    EXPECT_FALSE(toolIsError(answer));
    const std::string text = answer["result"]["content"][0]["text"];
    EXPECT_EQ(text, writeJson(toolPayload(answer)));  // compact, sorted
    EXPECT_EQ(toolPayload(answer)["command"], "click");
    EXPECT_EQ(service->lastCall()["op"], "click");

    std::vector<AuditRecord> records = audit->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].eventType, AuditEventType::toolRequested);
    EXPECT_EQ(records[0].outcome, "requested");
    EXPECT_FALSE(records[0].executionTimeMs.has_value());
    EXPECT_EQ(records[1].eventType, AuditEventType::toolCompleted);
    EXPECT_EQ(records[1].outcome, "completed");
    EXPECT_DOUBLE_EQ(*records[1].executionTimeMs, 250.0);
    EXPECT_FALSE(records[1].sanitizedSummary.has_value());
    for (const AuditRecord& r : records) {
        EXPECT_EQ(r.toolName, "desktop_click");
        EXPECT_EQ(r.action, "click");
        EXPECT_EQ(r.refId, "@s1:e2");
        EXPECT_EQ(r.targetDigest, "d1");
        ASSERT_TRUE(r.arguments.has_value());
        EXPECT_EQ(r.arguments->size(), 4u);
        EXPECT_FALSE(r.context.has_value());
    }
}

TEST_F(ToolCallPipelineTest, CallerChosenNamesReachTheAuditRecordsBounded) {
    const std::string name = std::string(2000, 'n');
    const std::string ref = std::string(1023, 'r') + "\u00E9";  // the "é" straddles the cut
    const std::string digest = std::string(1025, 'd');
    const std::string exactKey = std::string(AuditScrubbing::kMaxFieldBytes, 'k');
    const std::string longKey = std::string(5000, 'a');
    auto e = engine();
    (void)call(*e, writeJson(Json{{"name", name}, {"arguments", Json::object()}}));
    const std::vector<AuditRecord> unknown = audit->records();
    ASSERT_FALSE(unknown.empty());
    for (const AuditRecord& r : unknown) {
        EXPECT_EQ(r.toolName, AuditScrubbing::boundedField("desktop_" + name));
        EXPECT_EQ(r.toolName.size(), 1024u + 3 + 64);
        EXPECT_EQ(r.action, AuditScrubbing::boundedField(name));
    }

    (void)call(*e, writeJson(Json{{"name", "desktop_click"},
                                  {"arguments",
                                   {{"ref", ref}, {"targetDigest", digest}, {exactKey, 1}, {longKey, "v"}}}}));
    EXPECT_EQ(service->lastCall()["refId"], ref) << "the tool itself gets the whole text";
    const std::vector<AuditRecord> all = audit->records();
    ASSERT_GT(all.size(), unknown.size());
    for (size_t i = unknown.size(); i < all.size(); ++i) {
        const AuditRecord& r = all[i];
        EXPECT_EQ(r.toolName, "desktop_click");
        EXPECT_EQ(r.refId, std::string(1023, 'r') + "\u2026" + DigestEngine::sha256(ref));
        EXPECT_EQ(r.targetDigest, AuditScrubbing::boundedField(digest));
        ASSERT_TRUE(r.arguments.has_value());
        EXPECT_TRUE(r.arguments->contains(exactKey));
        EXPECT_TRUE(r.arguments->contains(AuditScrubbing::boundedField(longKey)));
        EXPECT_FALSE(r.arguments->contains(longKey));
    }
}

TEST_F(ToolCallPipelineTest, ApprovalRequiredIsANormalResult) {
    ApprovalTicket ticket;
    ticket.ticketId = "T1";
    ticket.action = "click";
    service->pendingTicket = ticket;
    auto e = engine();
    Json answer = call(*e, R"({"name":"click","arguments":{"ref":"@s1:e2"}})");
    EXPECT_FALSE(toolIsError(answer));
    EXPECT_EQ(toolPayload(answer)["status"], "approval_required");
    EXPECT_EQ(toolPayload(answer)["ok"], false);
    EXPECT_EQ(audit->outcomes(),
              (std::vector<std::string>{"tool.requested/requested", "tool.completed/completed"}));
}

TEST_F(ToolCallPipelineTest, ArgumentsThatAreNotAnObjectAreEmpty) {
    auto e = engine();
    Json answer = call(*e, R"({"name":"snapshot","arguments":["app","MockEditor"]})");
    EXPECT_TRUE(toolIsError(answer));
    EXPECT_EQ(toolPayload(answer)["error_code"], "MISSING_ARGUMENT");
    EXPECT_TRUE(audit->records()[0].arguments->empty());
}

TEST_F(ToolCallPipelineTest, SnapshotSummaryHoldsOnlyCountDepthAndApp) {
    service->snapshotResult.snapshotId = "s1";
    service->snapshotResult.appName = "MockEditor";
    service->snapshotResult.elementCount = 12;
    service->snapshotResult.tree.title = "Secret document title";
    auto e = engine();
    Json answer = call(*e, R"({"name":"desktop_snapshot","arguments":{"app":"MockEditor"}})");
    EXPECT_FALSE(toolIsError(answer));
    AuditRecord completed = audit->records().back();
    EXPECT_EQ(completed.sanitizedSummary,
              (std::map<std::string, std::string>{{"element_count", "12"}, {"app", "MockEditor"}}));

    struct Case {
        std::string_view payload;
        std::optional<std::map<std::string, std::string>> want;
    };
    const Case cases[] = {
        {R"({"data":{"elementCount":3,"element_count":9,"maxDepth":2,"app":"A","title":"x"}})",
         std::map<std::string, std::string>{{"element_count", "3"}, {"max_depth", "2"}, {"app", "A"}}},
        {R"({"data":{"elementCount":"3","element_count":9,"max_depth":4.5}})",
         std::map<std::string, std::string>{{"element_count", "9"}}},
        {R"({"data":{"app":7}})", std::nullopt},
        {R"({"data":[1]})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(MCPServerEngine::extractSanitizedSummary("desktop_snapshot", parseJson(c.payload)), c.want);
    }
    EXPECT_EQ(MCPServerEngine::extractSanitizedSummary("desktop_find_elements",
                                                       parseJson(R"({"data":{"app":"A"}})")),
              std::nullopt);
}

TEST_F(ToolCallPipelineTest, ErrorFamiliesMapToOneCodeAndMessage) {
    struct Case {
        std::string_view family;
        std::function<void()> raise;
        std::string code;
        std::string message;
        bool uncertain = false;
    };
    const ServiceError notFound = ServiceError::ticketNotFound("T9");
    const ServiceError fromApproval = ServiceError::from(ApprovalError::ticketNotFound("T9"));
    const ServiceError fromDriver = ServiceError::from(DriverError::windowNotFound("w1"));
    const ServiceError fromStore = ServiceError::from(ReferenceStoreError::sessionNotFound("s1"));
    const std::vector<Case> cases = {
        {"grant",
         [] { throw PermissionGrantError(PermissionGrantErrorCode::mcpMutationForbidden, "no grants"); },
         "ERR_GRANT_MCP_MUTATION_FORBIDDEN", "no grants"},
        {"memory",
         [] {
             throw WorkspaceMemoryError(WorkspaceMemoryErrorCode::secretRejected, "rule-1",
                                        "looks like a key");
         },
         "ERR_MEMORY_SECRET_REJECTED", "looks like a key"},
        {"commander", [] { throw CommanderError::profileToolDisabled("fs_read"); },
         "ERR_PROFILE_TOOL_DISABLED", "Tool 'fs_read' is not enabled in the active capability profile."},
        {"remote", [] { throw RemoteError::selfTargetForbidden(); }, "ERR_SELF_TARGET_FORBIDDEN",
         "Targeting com.orvanto.kestrane or its approval HUD is forbidden."},
        {"service", [&] { throw notFound; }, "TICKET_NOT_FOUND", notFound.errorDescription()},
        {"approval", [] { throw ApprovalError::ticketNotFound("T9"); }, std::string(fromApproval.code()),
         fromApproval.errorDescription()},
        {"reference store", [] { throw ReferenceStoreError::sessionNotFound("s1"); },
         std::string(fromStore.code()), fromStore.errorDescription()},
        {"driver", [] { throw DriverError::windowNotFound("w1"); }, std::string(fromDriver.code()),
         fromDriver.errorDescription()},
        {"audit uncertain", [] { throw ServiceError::auditRecordingFailed("log gone", true); },
         "AUDIT_RECORDING_FAILED", ServiceError::auditRecordingFailed("log gone", true).errorDescription(),
         true},
        {"audit certain", [] { throw ServiceError::auditRecordingFailed("log gone", false); },
         "AUDIT_RECORDING_FAILED", ServiceError::auditRecordingFailed("log gone", false).errorDescription()},
        {"other", [] { throw std::runtime_error("socket closed"); }, "INTERNAL_ERROR", "socket closed"},
        {"not an exception", [] { throw 42; }, "INTERNAL_ERROR",
         "The tool failed with an error that has no description."},
    };
    auto e = engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        service->beforeEach = [&](const std::string&) { c.raise(); };
        size_t before = audit->records().size();
        Json answer = call(*e, R"({"name":"desktop_status"})");
        EXPECT_TRUE(toolIsError(answer));
        Json object = toolPayload(answer);
        Json want = MCPServerEngine::errorObject(c.code, c.message, c.uncertain);
        EXPECT_EQ(object, want);
        EXPECT_EQ(object["error"]["code"], c.code);
        EXPECT_EQ(object.contains("uncertain_outcome"), c.uncertain);
        EXPECT_EQ(object["error"].contains("retryable"), c.uncertain);
        std::vector<AuditRecord> records = audit->records();
        ASSERT_EQ(records.size(), before + 2);
        EXPECT_EQ(records.back().eventType, AuditEventType::toolFailed);
        EXPECT_EQ(records.back().outcome, "failed");
        EXPECT_EQ(records.back().errorCode, c.code);
        EXPECT_TRUE(records.back().executionTimeMs.has_value());
    }
}

TEST_F(ToolCallPipelineTest, ErrorObjectShape) {
    EXPECT_EQ(
        writeJson(MCPServerEngine::errorObject("X_CODE", "went wrong")),
        R"({"error":{"code":"X_CODE","message":"went wrong"},"error_code":"X_CODE","message":"went wrong","ok":false})");
    EXPECT_EQ(
        writeJson(MCPServerEngine::errorObject("X", "m", true)),
        R"({"error":{"code":"X","message":"m","retryable":false,"uncertain_outcome":true},"error_code":"X","message":"m","ok":false,"retryable":false,"uncertain_outcome":true})");
}

TEST_F(ToolCallPipelineTest, NothingRunsWhenTheRequestedRecordCannotBeWritten) {
    audit->failing = {AuditEventType::toolRequested, AuditEventType::toolCompleted,
                      AuditEventType::toolFailed};
    auto e = engine();
    for (std::string_view params :
         {R"({"name":"click","arguments":{"ref":"@s1:e1"}})", R"({"name":"status"})"}) {
        SCOPED_TRACE(params);
        Json answer = call(*e, params);
        EXPECT_TRUE(toolIsError(answer));
        Json object = toolPayload(answer);
        EXPECT_EQ(object["error_code"], "AUDIT_RECORDING_FAILED");
        const std::string message = object["message"];
        EXPECT_TRUE(message.starts_with("Audit logging is unavailable: ")) << message;
        EXPECT_NE(message.find("disk full"), std::string::npos) << message;
        EXPECT_TRUE(
            message.ends_with(" Next: fix the audit directory so this user can write it, then start again. "
                              "The action was not run."))
            << message;
        EXPECT_FALSE(object.contains("uncertain_outcome"));
    }
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(ToolCallPipelineTest, ActionThatRanWithoutItsCompletedRecordIsAnUncertainOutcome) {
    audit->failing = {AuditEventType::toolCompleted};
    auto e = engine();
    Json answer = call(*e, R"({"name":"click","arguments":{"ref":"@s1:e1"}})");
    EXPECT_TRUE(toolIsError(answer));
    EXPECT_EQ(service->lastCall()["op"], "click");
    Json object = toolPayload(answer);
    EXPECT_EQ(object,
              MCPServerEngine::errorObject(
                  "AUDIT_RECORDING_FAILED",
                  "The desktop action ran, but the audit record could not be written. Check the screen "
                  "before retrying. Next: fix audit-file permissions for this user. Do not retry until you "
                  "know whether the action already happened.",
                  true));
    EXPECT_EQ(audit->outcomes(), (std::vector<std::string>{"tool.requested/requested"}));
}

TEST_F(ToolCallPipelineTest, AnAuditFailureThatNamesItsStepKeepsItInsteadOfThePermissionAdvice) {
    // What the audit log answers when the disk is full.
    audit->failure =
        "Incomplete write to audit file: errno 28 (No space left on device). Next: free disk space "
        "on the file system that holds '/logs', then retry";
    for (const AuditEventType failing : {AuditEventType::toolRequested, AuditEventType::toolCompleted}) {
        SCOPED_TRACE(toString(failing));
        audit->failing = {failing};
        auto e = engine();
        const std::string message =
            toolPayload(call(*e, R"({"name":"click","arguments":{"ref":"@s1:e1"}})"))["message"];
        EXPECT_NE(message.find("Next: free disk space on the file system that holds '/logs'"),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find("permission"), std::string::npos) << message;
        EXPECT_EQ(message.find("Next: fix"), std::string::npos) << message;
    }
}

TEST_F(ToolCallPipelineTest, FailedRecordThatCannotBeWrittenKeepsTheMappedError) {
    audit->failing = {AuditEventType::toolFailed};
    auto e = engine();
    Json answer = call(*e, R"({"name":"nonexistent"})");
    EXPECT_EQ(toolPayload(answer)["error_code"], "UNSUPPORTED_OPERATION");
    EXPECT_EQ(audit->outcomes(), (std::vector<std::string>{"tool.requested/requested"}));
}

TEST_F(ToolCallPipelineTest, GrantNamesAreRefusedByTheGuardInAnySpelling) {
    auto o = options();
    o.extensionPack = std::make_shared<Pack>();
    auto e = engine(std::move(o));
    Json answer = call(*e, R"({"name":"Kestrane-Grant-Issue"})");
    EXPECT_EQ(toolPayload(answer)["error_code"], "ERR_GRANT_MCP_MUTATION_FORBIDDEN");
    EXPECT_EQ(audit->records().back().toolName, "kestrane_grant_issue");
}

TEST_F(ToolCallPipelineTest, PackPayloadThatCannotBeSerializedIsAnInternalError) {
    auto pack = std::make_shared<Pack>();
    pack->answer = Json{{"value", std::numeric_limits<double>::quiet_NaN()}};
    auto o = options();
    o.extensionPack = pack;
    auto e = engine(std::move(o));
    EXPECT_EQ(
        writeJson(call(*e, R"({"name":"fs_read"})")),
        R"({"error":{"code":-32603,"message":"Internal error: Failed to serialize tool payload"},"id":11,"jsonrpc":"2.0"})");
}

TEST_F(ToolCallPipelineTest, GateCountsCallsAndDeniesWithOneRecord) {
    auto gate = std::make_shared<BrokerAllowlistGate>(
        EffectivePolicy(false, 2, {"desktop_status", "desktop_list_apps"}), killSwitch());
    auto o = options();
    o.toolFilter = gate;
    auto e = engine(std::move(o));
    EXPECT_FALSE(toolIsError(call(*e, R"({"name":"status"})")));
    EXPECT_FALSE(toolIsError(call(*e, R"({"name":"list-apps"})")));
    size_t before = audit->records().size();
    Json third = call(*e, R"({"name":"status"})");
    EXPECT_TRUE(toolIsError(third));
    Json object = toolPayload(third);
    EXPECT_EQ(object["error_code"], "CALL_BUDGET_EXHAUSTED");
    EXPECT_EQ(object["message"], GateDenialReason::budgetExhausted(2, 2).message());
    std::vector<AuditRecord> records = audit->records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().eventType, AuditEventType::toolFailed);
    EXPECT_EQ(records.back().outcome, "denied");
    EXPECT_EQ(records.back().errorCode, "CALL_BUDGET_EXHAUSTED");
    EXPECT_EQ(records.back().executionTimeMs, 0.0);
    EXPECT_EQ(gate->currentCallsMade(), 2);
    EXPECT_EQ(service->operations(), (std::vector<std::string>{"status", "listApplications"}));
}

TEST_F(ToolCallPipelineTest, GateRefusesUnlistedToolsAndTheKillSwitch) {
    auto gate =
        std::make_shared<BrokerAllowlistGate>(EffectivePolicy(false, 10, {"desktop_status"}), killSwitch());
    auto o = options();
    o.toolFilter = gate;
    auto e = engine(std::move(o));
    Json unlisted = toolPayload(call(*e, R"({"name":"click","arguments":{"ref":"@s1:e1"}})"));
    EXPECT_EQ(unlisted["error_code"], "TOOL_NOT_ALLOWLISTED");
    EXPECT_EQ(unlisted["message"], GateDenialReason::notAllowlisted("desktop_click").message());

    gate->killSwitchController()->engage("maintenance");
    Json killed = toolPayload(call(*e, R"({"name":"status"})"));
    EXPECT_EQ(killed["error_code"], "KILL_SWITCH_ENGAGED");
    EXPECT_NE(killed["message"].get<std::string>().find("maintenance"), std::string::npos);
    EXPECT_EQ(audit->outcomes(), (std::vector<std::string>{"tool.failed/denied", "tool.failed/denied"}));
    EXPECT_TRUE(service->calls().empty());
    // Listing does not count against the budget.
    (void)answerOf(e->processMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    EXPECT_EQ(gate->currentCallsMade(), 0);
}

TEST_F(ToolCallPipelineTest, OtherFiltersNameTheToolAsTheClientSpelledIt) {
    auto o = options();
    o.toolFilter = std::make_shared<EffectivePolicy>(false, 10, std::vector<std::string>{"desktop_status"});
    auto e = engine(std::move(o));
    Json object = toolPayload(call(*e, R"({"name":"list-apps"})"));
    EXPECT_EQ(object["error_code"], "TOOL_NOT_ALLOWLISTED");
    EXPECT_EQ(
        object["message"],
        "Tool 'list-apps' is not in the broker allowlist. Next: add it to the file named by "
        "ORVANTO_MCP_BROKER_CONTEXT, or unset that variable and start again. Orvanto Kestrane starts without "
        "a broker file.");
    EXPECT_EQ(audit->records().back().toolName, "desktop_list_apps");
    EXPECT_FALSE(toolIsError(call(*e, R"({"name":"status"})")));
}

TEST_F(ToolCallPipelineTest, BrokerContextAloneBringsItsOwnGate) {
    auto o = options();
    o.brokerContext = brokerContext(EffectivePolicy(false, 1, {"desktop_status"}));
    auto e = engine(std::move(o));
    ASSERT_NE(dynamic_cast<BrokerAllowlistGate*>(e->toolFilter().get()), nullptr);
    EXPECT_FALSE(toolIsError(call(*e, R"({"name":"status"})")));
    EXPECT_EQ(toolPayload(call(*e, R"({"name":"status"})"))["error_code"], "CALL_BUDGET_EXHAUSTED");
    for (const AuditRecord& r : audit->records()) {
        ASSERT_TRUE(r.context.has_value());
        EXPECT_EQ(r.context->spaceId, "space-1");
    }
    // A given filter is kept even with a broker context.
    auto given = std::make_shared<EffectivePolicy>();
    auto o2 = options();
    o2.toolFilter = given;
    o2.brokerContext = brokerContext(EffectivePolicy());
    EXPECT_EQ(engine(std::move(o2))->toolFilter(), given);
}

TEST_F(ToolCallPipelineTest, WithoutAnAuditEmitterNothingIsWrittenAndCallsRun) {
    auto o = options();
    o.auditEmitter = nullptr;
    auto e = engine(std::move(o));
    EXPECT_FALSE(toolIsError(call(*e, R"({"name":"status"})")));
    EXPECT_TRUE(toolIsError(call(*e, R"({"name":"approve_ticket","arguments":{"ticket_id":"T"}})")));
    EXPECT_TRUE(audit->records().empty());
}

}  // namespace
}  // namespace kestrane
