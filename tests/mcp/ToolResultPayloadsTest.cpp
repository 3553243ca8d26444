#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/DesktopCommandRunner.h"
#include "mcp/ToolResultPayloads.h"
#include "support/Json.h"

namespace kestrane {
namespace {

namespace payloads = ToolResultPayloads;

ApprovalTicket sampleTicket() {
    ApprovalTicket ticket;
    ticket.ticketId = "0F9A7C2E-1111-4222-8333-444455556666";
    ticket.action = "set-value";
    ticket.targetDigest = "target-digest";
    ticket.argumentsDigest = "arguments-digest";
    ticket.refId = "@s1:e2";
    ticket.locator.refId = "@s1:e2";
    ticket.locator.role = "AXTextField";
    ticket.status = TicketStatus::pending;
    ticket.createdAt = 1'700'000'000.5;
    ticket.expiresAt = 1'700'000'900.5;
    ticket.sessionId = "default";
    ticket.callerId = "caller";
    ticket.metadata = {
        {"refId", "@s1:e2"}, {"value", "hunter2"}, {"text", "typed secret"}, {"app", "MockEditor"}};
    return ticket;
}

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(ToolResultPayloadsTest, ApprovalRequiredMapShowsTheTicketUnderBothKeyStyles) {
    Json map = payloads::approvalRequired(sampleTicket());
    EXPECT_EQ(keysOf(map),
              (std::vector<std::string>{"action", "expiresAt", "expires_at", "instructions", "message", "ok",
                                        "refId", "ref_id", "status", "targetDigest", "target_digest",
                                        "ticketId", "ticket_id"}));
    EXPECT_EQ(map["ok"], false);
    EXPECT_EQ(map["status"], "approval_required");
    EXPECT_EQ(map["ticketId"], map["ticket_id"]);
    EXPECT_EQ(map["refId"], "@s1:e2");
    EXPECT_EQ(map["ref_id"], "@s1:e2");
    EXPECT_EQ(map["target_digest"], "target-digest");
    EXPECT_EQ(map["expires_at"].get<double>(), 1'700'000'900.5);
    EXPECT_EQ(map["action"], "set-value");
    EXPECT_EQ(map["message"], "Action 'set-value' requires approval before execution.");
    EXPECT_EQ(
        map["instructions"],
        "A person runs 'kestrane approve 0F9A7C2E-1111-4222-8333-444455556666' in a terminal, then retries "
        "the same action with approval_ticket.");
    // Nothing of the arguments, the locator or the scope.
    std::string text = writeJson(map);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("arguments-digest"), std::string::npos);
    EXPECT_EQ(text.find("caller"), std::string::npos);
}

TEST(ToolResultPayloadsTest, ActionResultIsTheEnvelopeOrTheApprovalMap) {
    ActionExecutionResult executed;
    executed.outcome = ActionOutcomeStatus::confirmed;
    executed.action = "set-value";
    Json ran = payloads::actionResult("set_value", ServiceActionResult::executed(executed));
    EXPECT_EQ(ran["ok"], true);
    EXPECT_EQ(ran["command"], "set_value");
    EXPECT_EQ(ran["data"]["outcome"], "confirmed");
    EXPECT_EQ(ran["data"]["action"], "set-value");

    Json pending = payloads::actionResult("set_value", ServiceActionResult::approvalRequired(sampleTicket()));
    EXPECT_FALSE(pending.contains("command"));
    EXPECT_FALSE(pending.contains("data"));
    EXPECT_EQ(pending["status"], "approval_required");
}

TEST(ToolResultPayloadsTest, FirstCaptureDiffNamesTheAppAsGiven) {
    SnapshotResult snapshot;
    snapshot.snapshotId = "s7";
    snapshot.elementCount = 42;
    Json map = payloads::toJSONObject(diffOrFirstCapture("TextEdit", snapshot));
    EXPECT_EQ(map["summary"],
              "First snapshot captured for 'TextEdit' (42 elements). No prior snapshot to diff against.");
    EXPECT_EQ(map["base_snapshot_id"], "");
    EXPECT_EQ(map["target_snapshot_id"], "s7");
    for (std::string_view key : {"added_elements", "removed_ref_ids", "modified_elements"}) {
        EXPECT_EQ(map[std::string(key)], Json::array()) << key;
    }
    // The same keys as a real diff.
    EXPECT_EQ(keysOf(map), keysOf(payloads::toJSONObject(SnapshotDiffResult{})));
}

TEST(ToolResultPayloadsTest, RedactedTicketLeavesOutTextValuesMetadataAndLocator) {
    ApprovalTicket ticket = sampleTicket();
    ticket.status = TicketStatus::approved;
    Json json = payloads::toJSONObject(payloads::redactTicket(ticket));
    EXPECT_EQ(json["status"], "approved");
    EXPECT_EQ(json["role"], "AXTextField");
    EXPECT_EQ(json["arguments_digest"], "arguments-digest");
    EXPECT_EQ(json["created_at"].get<double>(), 1'700'000'000.5);
    EXPECT_EQ(
        json["instructions"],
        "A person runs 'kestrane approve 0F9A7C2E-1111-4222-8333-444455556666' in a terminal, then retries "
        "the same action with approval_ticket.");
    std::string text = writeJson(json);
    for (std::string_view secret : {"hunter2", "typed secret", "MockEditor", "locator", "metadata"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST(ToolResultPayloadsTest, RejectedTicketKeepsItsShapeWithoutTypedTextOrValues) {
    ApprovalTicket ticket = sampleTicket();
    Json full = payloads::toJSONObject(ticket);
    Json redacted = payloads::toJSONObject(payloads::withoutTypedValues(ticket));
    EXPECT_EQ(keysOf(redacted), keysOf(full));
    EXPECT_EQ(redacted["metadata"], (Json{{"refId", "@s1:e2"}, {"app", "MockEditor"}}));
    EXPECT_EQ(redacted["locator"], full["locator"]);
    std::string text = writeJson(redacted);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("typed secret"), std::string::npos);
}

TEST(ToolResultPayloadsTest, SessionLockRecordUsesSnakeCaseKeys) {
    SessionLockRecord record;
    record.sessionId = "default";
    record.controlState = SessionControlState::humanTakeover;
    record.lockedBy = "human_operator";
    record.takeoverAt = 1'700'000'000.0;
    record.serverInstanceId = "abc";
    record.ownerPID = 12;
    Json json = payloads::toJSONObject(record);
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"control_state", "locked_by", "owner_pid",
                                                      "server_instance_id", "session_id", "takeover_at"}));
    EXPECT_EQ(json["control_state"], "human_takeover");
}

TEST(ToolResultPayloadsTest, SnapshotWithoutDiffHasNoDiffKey) {
    SnapshotResult snapshot;
    snapshot.snapshotId = "s1";
    snapshot.appName = "MockEditor";
    snapshot.tree.refId = "@s1:e0";
    snapshot.tree.role = "AXApplication";
    Json json = payloads::toJSONObject(snapshot);
    EXPECT_FALSE(json.contains("diff"));
    EXPECT_EQ(json["app"], "MockEditor");
    snapshot.diff = SnapshotDiffResult{};
    EXPECT_TRUE(payloads::toJSONObject(snapshot).contains("diff"));
}

TEST(ToolResultPayloadsTest, NumbersJsonCannotHoldFailTheConversion) {
    ActionExecutionResult result;
    result.durationMs = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)payloads::toJSONObject(result), JsonWriteError);

    std::vector<ElementQueryResult> matches(2);
    matches[1].matchScore = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)payloads::toJSONObject(matches), JsonWriteError);

    EXPECT_EQ(payloads::toJSONObject(std::vector<AppInfo>{}), Json::array());
}

}  // namespace
}  // namespace kestrane
