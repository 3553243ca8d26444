#include <gtest/gtest.h>

#include <string>

#include "TestSupport/TempDir.h"
#include "core/ElementLocator.h"
#include "desktop/SessionLockManager.h"
#include "governance/ApprovalStore.h"
#include "remote/http/MCPExecutionOutcomeInspector.h"
#include "remote/http/StreamableHTTPRouter.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using Router = StreamableHTTPRouter;

TEST(RPCBodyInspectionTest, BodiesThatAreNotMessagesInspectAsEmpty) {
    for (const std::string_view body : {"", "not json", "\"text\"", "42", "[1]", "[{\"method\":\"initialize\"}, 2]",
                                        "[]", "{\"method\": \"tools/call\""}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(Router::inspectRPCBodyDetailed(body), RPCBodyInspection{});
    }
}

TEST(RPCBodyInspectionTest, ReadsEveryMessageOfABatch) {
    const RPCBodyInspection batch = Router::inspectRPCBodyDetailed(R"([
        {"jsonrpc":"2.0","id":"a","method":"initialize"},
        {"jsonrpc":"2.0","id":2,"method":"tools/call"},
        {"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"snapshot","arguments":[]}},
        {"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Click","arguments":{"approvalTicket":"t1"}}},
        {"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"fs-write","arguments":{"approval_ticket":"t2"}}},
        {"jsonrpc":"2.0","id":6,"method":7}
    ])");
    EXPECT_EQ(batch.requestId, JSONRPCId::string("a"));
    EXPECT_TRUE(batch.isInitialize);
    EXPECT_TRUE(batch.hasToolCall);
    EXPECT_TRUE(batch.hasMutatingToolCall);
    EXPECT_EQ(batch.primaryMutatingToolName, "desktop_click");
    EXPECT_EQ(batch.approvalTicketId, "t1");
    EXPECT_EQ(batch.toolCallNames, (std::vector<std::string>{"snapshot", "Click", "fs-write"}));

    // A ticket that is not text is no ticket; a read-only call carries none.
    EXPECT_EQ(Router::inspectRPCBodyDetailed(
                  R"({"id":1,"method":"tools/call","params":{"name":"click","arguments":{"approval_ticket":5}}})")
                  .approvalTicketId,
              std::nullopt);
    EXPECT_EQ(Router::inspectRPCBodyDetailed(
                  R"({"id":1,"method":"tools/call","params":{"name":"snapshot","arguments":{"approval_ticket":"t"}}})")
                  .approvalTicketId,
              std::nullopt);
}

TEST(RPCBodyInspectionTest, RequestIdsFollowTheEngine) {
    struct Case {
        std::string_view body;
        std::optional<JSONRPCId> want;
    };
    const Case cases[] = {
        {R"({"id":true,"method":"ping"})", JSONRPCId::number(1)},
        {R"({"id":false,"method":"ping"})", JSONRPCId::number(0)},
        {R"({"id":7.9,"method":"ping"})", JSONRPCId::number(7)},
        {R"({"id":1e300,"method":"ping"})", JSONRPCId::null()},
        {R"({"id":{"a":1},"method":"ping"})", JSONRPCId::null()},
        {R"({"id":null,"method":"ping"})", JSONRPCId::null()},
        {R"({"method":"notifications/initialized"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Router::inspectRPCBodyDetailed(c.body).requestId, c.want);
    }
}

TEST(RPCBodyInspectionTest, CanonicalNamesAndMutatingTools) {
    struct Case {
        std::string_view name;
        std::string_view canonical;
        bool mutating;
        std::string_view scope = {};
    };
    const Case cases[] = {
        {"click", "desktop_click", true},
        {"desktop-type", "desktop_type", true},
        {"  FS_Write\n", "fs_write", true},
        {"proc_kill", "proc_kill", false},
        {"proc_stdin", "proc_stdin", true},
        {"clipboard_write", "desktop_clipboard_write", true},
        {"snapshot", "desktop_snapshot", false},
        {"kestrane_memory_list", "kestrane_memory_list", false},
        {"kestrane_grants_list", "kestrane_grants_list", false},
        {"grants_write", "grants_write", false},
        {"screenshot", "desktop_screenshot", true, "Display"},
        {"screenshot", "desktop_screenshot", false, "window"},
        {"desktop_screenshot", "desktop_screenshot", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Router::canonicalizeToolName(c.name), c.canonical);
        const Json arguments = c.scope.empty() ? Json::object() : Json{{"scope", c.scope}};
        EXPECT_EQ(Router::isMutatingToolCall(c.name, arguments), c.mutating);
    }
    // A scope that is not text counts as the default window.
    EXPECT_FALSE(Router::isMutatingToolCall("screenshot", Json{{"scope", 1}}));
}

TEST(RPCBodyInspectionTest, CommanderLockScopesStayValidLockIds) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(Router::commanderLockScope("op_local_app_broker", uuid),
              "commander-op_local_app_broker-" + uuid);
    EXPECT_EQ(Router::commanderLockScope("../é x", uuid), "commander-_____x-" + uuid);
    const std::string longest = Router::commanderLockScope(std::string(500, 'o'), uuid);
    EXPECT_EQ(longest.size(), SessionLockManager::maxSessionIdLength);
    EXPECT_TRUE(longest.ends_with("-" + uuid));
    EXPECT_FALSE(SessionLockManager::lockSessionIdRuleViolation(longest));
}

class OutcomeTest : public ::testing::Test {
  protected:
    std::string answerWithText(const std::string& text, bool isError = false) {
        return writeJson(Json{{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"result", {{"isError", isError}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
    }
    std::string ticketWithStatus(bool approve, bool consume) {
        const ApprovalTicket ticket = store->createTicket(
            "click",
            ElementLocator::make("r1", 4242, std::string("com.example.editor"), 5.0, std::string("w-1"), std::nullopt,
                                 {0, 3}, "AXButton", std::nullopt, std::string("save"), std::string("h1"), false,
                                 clock.now(), clock.now() + 900),
            {}, {}, "default", std::nullopt, std::nullopt);
        if (approve) (void)store->approveTicket(ticket.ticketId, std::string("me"));
        if (consume) (void)store->consumeTicket(ticket.ticketId);
        return ticket.ticketId;
    }

    testing::TempDir dir{"outcome"};
    ManualClock clock;
    std::shared_ptr<ApprovalStore> store = std::make_shared<ApprovalStore>(
        ApprovalStore::Location::explicitDirectory(dir / "approvals"), 900, clock, ::getuid());
};

TEST_F(OutcomeTest, CompletedOnlyOnAnOkResultOrAConsumedTicket) {
    using MCPExecutionOutcomeInspector::classifyOutcome;
    const auto completed = InterruptedActionOutcome::completed;
    const auto unknown = InterruptedActionOutcome::unknown;
    const std::string okAnswer = answerWithText(R"({"ok":true})");

    EXPECT_EQ(classifyOutcome(okAnswer, std::nullopt, nullptr), completed);
    EXPECT_EQ(classifyOutcome(answerWithText(R"({"ok":false})"), std::nullopt, nullptr), unknown);
    EXPECT_EQ(classifyOutcome(answerWithText(R"({"ok":"true"})"), std::nullopt, nullptr), unknown);
    EXPECT_EQ(classifyOutcome(answerWithText("not json"), std::nullopt, nullptr), unknown);
    EXPECT_EQ(classifyOutcome(answerWithText(R"({"ok":true})", true), std::nullopt, store.get()), unknown);
    EXPECT_EQ(classifyOutcome(std::string("{"), std::nullopt, store.get()), unknown);
    EXPECT_EQ(classifyOutcome(std::nullopt, std::nullopt, store.get()), unknown);

    // An error answer is judged by its ticket alone.
    const std::string errorAnswer = answerWithText(R"({"ok":true})", true);
    EXPECT_EQ(classifyOutcome(errorAnswer, ticketWithStatus(false, false), store.get()), unknown);
    EXPECT_EQ(classifyOutcome(errorAnswer, ticketWithStatus(true, false), store.get()), unknown);
    const std::string consumed = ticketWithStatus(true, true);
    EXPECT_EQ(classifyOutcome(errorAnswer, consumed, store.get()), completed);
    EXPECT_EQ(classifyOutcome(errorAnswer, consumed, nullptr), unknown);
    EXPECT_EQ(classifyOutcome(errorAnswer, std::string("../bad id"), store.get()), unknown);
}

}  // namespace
}  // namespace kestrane
