#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport/TempDir.h"
#include "core/ApprovalError.h"
#include "core/DigestEngine.h"
#include "core/ServiceError.h"
#include "governance/ApprovalStore.h"
#include "governance/CommanderTicketGate.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using Gate = CommanderTicketGate;
using StringMap = Gate::StringMap;

using testing::readFile;

class CommanderTicketGateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_.emplace(ApprovalStore::Location::explicitDirectory(root_ + "/approvals"), 900, clock_,
                       ::getuid());
    }

  public:
    ApprovalStore& store() { return *store_; }

    Gate::GateDecision gate(const std::string& action, const std::string& path, const StringMap& arguments,
                            const std::string& session, const std::optional<std::string>& ticketId) {
        return Gate::evaluateOrCreateTicket(store(), action, path, "FSFile", arguments, {{"tool", action}},
                                            session, ticketId, clock_);
    }

    // A pending ticket for fs_write of /w/a.txt in session s1.
    ApprovalTicket pending(const StringMap& arguments = {{"content", "hi"}}) {
        auto decision = gate("fs_write", "/w/a.txt", arguments, "s1", std::nullopt);
        EXPECT_EQ(decision.kind(), Gate::GateDecision::Kind::pendingTicket);
        return decision.ticket();
    }

    std::string ticketFile(const std::string& id) { return store().ticketFilePath(id); }

    void editStored(const std::string& id, const std::function<void(Json&)>& edit) {
        Json json = parseJson(readFile(ticketFile(id)));
        edit(json);
        testing::overwriteFile(ticketFile(id), writeJson(json));
    }

    testing::TempDir tmp_{"gate"};
    std::string root_ = tmp_.path();
    ManualClock clock_{1'718'000'000.0};
    std::optional<ApprovalStore> store_;
};

// Runs `body`, which must throw a ServiceError, and returns it.
ServiceError serviceErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ServiceError& error) {
        return error;
    }
    ADD_FAILURE() << "no ServiceError was thrown";
    return ServiceError::internalError("<nothing thrown>");
}

TEST_F(CommanderTicketGateTest, ChecksRunInOrderAndEveryRefusalLeavesTheTicketUntouched) {
    const StringMap args = {{"content", "hi"}};
    const std::string path = "/w/a.txt";
    const std::string digestOfPath =
        computeTargetDigest(Gate::syntheticLocator("fs_write", "FSFile", path, clock_));
    const std::string digestOfOther =
        computeTargetDigest(Gate::syntheticLocator("fs_write", "FSFile", "/w/b.txt", clock_));

    struct Case {
        std::string_view name;
        std::function<void(CommanderTicketGateTest&, const std::string& id)> prepare = {};  // may be empty
        std::string action = "fs_write";
        std::string path = "/w/a.txt";
        StringMap arguments = {{"content", "hi"}};
        std::string session = "s1";
        bool useRealId = true;
        std::function<ServiceError(const std::string& id)> want = {};
    };
    const std::vector<Case> cases = {
        {.name = "missing ticket",
         .useRealId = false,
         .want = [](const std::string&) { return ServiceError::ticketNotFound("no-such-ticket"); }},
        // The action is compared before any digest, even when the target differs too.
        {.name = "wrong action",
         .action = "fs_edit",
         .path = "/w/b.txt",
         .want =
             [](const std::string& id) { return ServiceError::actionMismatch(id, "fs_edit", "fs_write"); }},
        {.name = "wrong session",
         .session = "s2",
         .want = [](const std::string& id) { return ServiceError::sessionScopeMismatch(id, "s1", "s2"); }},
        {.name = "another file",
         .path = "/w/b.txt",
         .want =
             [&](const std::string& id) {
                 return ServiceError::tamperedTargetDigest(id, digestOfPath, digestOfOther);
             }},
        {.name = "stored target digest empty",
         .prepare = [](CommanderTicketGateTest& t,
                       const std::string& id) { t.editStored(id, [](Json& j) { j["targetDigest"] = ""; }); },
         .want =
             [&](const std::string& id) { return ServiceError::tamperedTargetDigest(id, "", digestOfPath); }},
        {.name = "changed arguments",
         .arguments = {{"content", "bye"}},
         .want =
             [&](const std::string& id) {
                 return ServiceError::tamperedArgumentsDigest(id, Gate::argumentsDigest(args),
                                                              Gate::argumentsDigest({{"content", "bye"}}));
             }},
        {.name = "stored arguments digest missing",
         .prepare =
             [](CommanderTicketGateTest& t, const std::string& id) {
                 t.editStored(id, [](Json& j) { j.erase("argumentsDigest"); });
             },
         .want =
             [&](const std::string& id) {
                 return ServiceError::tamperedArgumentsDigest(id, "", Gate::argumentsDigest(args));
             }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApprovalTicket ticket = pending(args);
        store().approveTicket(ticket.ticketId);
        if (c.prepare) c.prepare(*this, ticket.ticketId);
        const std::string before = readFile(ticketFile(ticket.ticketId));

        const std::string id = c.useRealId ? ticket.ticketId : "no-such-ticket";
        ServiceError error =
            serviceErrorOf([&] { (void)gate(c.action, c.path, c.arguments, c.session, "  " + id + "\n"); });
        EXPECT_EQ(error, c.want(id)) << error.errorDescription();
        EXPECT_EQ(readFile(ticketFile(ticket.ticketId)), before) << "the ticket was touched";
    }
}

TEST_F(CommanderTicketGateTest, ATicketForNoArgumentsAuthorisesNoArgumentsOnly) {
    ApprovalTicket ticket = pending({});
    EXPECT_EQ(ticket.argumentsDigest, Gate::argumentsDigest({}));
    EXPECT_NE(ticket.argumentsDigest, "");
    store().approveTicket(ticket.ticketId);
    const std::string before = readFile(ticketFile(ticket.ticketId));

    ServiceError error = serviceErrorOf([&] {
        (void)gate("fs_write", "/w/a.txt", {{"content", "x"}}, "s1", ticket.ticketId);
    });
    EXPECT_EQ(error, ServiceError::tamperedArgumentsDigest(ticket.ticketId, Gate::argumentsDigest({}),
                                                           Gate::argumentsDigest({{"content", "x"}})));
    EXPECT_EQ(readFile(ticketFile(ticket.ticketId)), before);

    auto decision = gate("fs_write", "/w/a.txt", {}, "s1", ticket.ticketId);
    EXPECT_EQ(decision.kind(), Gate::GateDecision::Kind::consumed);
}

// Argument maps that the "k=v&k=v" join of desktop tickets reads as one: a
// value that carries "&", "=" or a following key, an empty value against an
// absent key, a key that carries the join itself. Every map binds its own
// digest, and a ticket for one never passes for the other.
TEST_F(CommanderTicketGateTest, MapsThatJoinAlikeBindApart) {
    struct Case {
        std::string_view name;
        StringMap shown;
        StringMap sent;
    };
    const std::vector<Case> cases = {
        {"a value that carries the next key",
         {{"argv", "x&cwd=/w/d"}, {"cwd", "/w/e"}},
         {{"argv", "x"}, {"cwd", "/w/d&cwd=/w/e"}}},
        {"a value that carries a whole entry", {{"a", "1&b=2"}}, {{"a", "1"}, {"b", "2"}}},
        {"a key that carries the join", {{"a=b&c", "d"}}, {{"a", "b&c=d"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(computeArgumentsDigest(c.shown), computeArgumentsDigest(c.sent)) << "a real collision";
        EXPECT_NE(Gate::canonicalArguments(c.shown), Gate::canonicalArguments(c.sent));
        EXPECT_NE(Gate::argumentsDigest(c.shown), Gate::argumentsDigest(c.sent));

        ApprovalTicket ticket = pending(c.shown);
        store().approveTicket(ticket.ticketId);
        ServiceError error = serviceErrorOf([&] { (void)gate("fs_write", "/w/a.txt", c.sent, "s1", ticket.ticketId); });
        EXPECT_EQ(error.code(), std::string_view("TAMPERED_ARGUMENTS_DIGEST")) << error.errorDescription();
        EXPECT_EQ(store().getTicket(ticket.ticketId)->status, TicketStatus::approved);
    }
    EXPECT_EQ(Gate::canonicalArguments({{"argv", "2:-l4:/tmp"}, {"pty", "false"}}), "4:argv10:2:-l4:/tmp3:pty5:false");
}

TEST(CommanderTicketGateListTest, ListsThatAJoinReadsAlikeEncodeApart) {
    using List = std::vector<std::string>;
    const std::pair<List, List> pairs[] = {
        {{"a\x1f" "b"}, {"a", "b"}},
        {{}, {""}},
        {{"", ""}, {""}},
        {{"1:a"}, {"1", "a"}},
        {{"2:ab"}, {"ab"}},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_NE(Gate::encodeList(a), Gate::encodeList(b)) << Gate::encodeList(a);
    }
    EXPECT_EQ(Gate::encodeList({}), "");
    EXPECT_EQ(Gate::encodeList({"", "-l"}), "0:2:-l");
}

TEST_F(CommanderTicketGateTest, ConsumesOnceThenTheStoreRefuses) {
    ApprovalTicket ticket = pending();
    store().approveTicket(ticket.ticketId);

    auto decision = gate("fs_write", "/w/a.txt", {{"content", "hi"}}, "s1", " " + ticket.ticketId + " ");
    ASSERT_EQ(decision.kind(), Gate::GateDecision::Kind::consumed);
    EXPECT_EQ(decision.ticket().ticketId, ticket.ticketId);
    EXPECT_EQ(decision.ticket().status, TicketStatus::consumed);
    EXPECT_EQ(decision, Gate::GateDecision::consumed(*store().getTicket(ticket.ticketId)));

    // The second use passes the gate's own checks and is refused by the store.
    ServiceError again = serviceErrorOf([&] {
        (void)gate("fs_write", "/w/a.txt", {{"content", "hi"}}, "s1", ticket.ticketId);
    });
    EXPECT_EQ(again, ServiceError::ticketAlreadyConsumed(ticket.ticketId, clock_.now()));
}

TEST_F(CommanderTicketGateTest, StoreRefusalsAreConverted) {
    struct Case {
        std::string_view name;
        std::function<void(ApprovalStore&, ManualClock&, const std::string& id)> prepare;
        std::function<ServiceError(const ApprovalTicket&)> want;
    };
    const std::vector<Case> cases = {
        {"not approved", [](ApprovalStore&, ManualClock&, const std::string&) {},
         [](const ApprovalTicket& t) { return ServiceError::ticketNotApproved(t.ticketId, "pending"); }},
        {"expired",
         [](ApprovalStore& s, ManualClock& clock, const std::string& id) {
             s.approveTicket(id);
             clock.advance(900.5);
         },
         [](const ApprovalTicket& t) { return ServiceError::ticketExpired(t.ticketId, t.expiresAt); }},
        {"rejected",
         [](ApprovalStore& s, ManualClock&, const std::string& id) {
             s.rejectTicket(id, "ops", "no thanks");
         },
         [](const ApprovalTicket& t) { return ServiceError::ticketRejected(t.ticketId, "no thanks"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApprovalTicket ticket = pending();
        c.prepare(store(), clock_, ticket.ticketId);
        ServiceError error = serviceErrorOf([&] {
            (void)gate("fs_write", "/w/a.txt", {{"content", "hi"}}, "s1", ticket.ticketId);
        });
        EXPECT_EQ(error, c.want(ticket)) << error.errorDescription();
    }
}

TEST_F(CommanderTicketGateTest, BlankIdsCreateNewTicketsThatDifferOnlyInTime) {
    auto first = gate("fs_write", "/w/a.txt", {{"content", "hi"}}, "s1", "  \t\n");
    clock_.advance(3);
    auto second = gate("fs_write", "/w/a.txt", {{"content", "hi"}}, "s1", std::nullopt);
    ASSERT_EQ(first.kind(), Gate::GateDecision::Kind::pendingTicket);
    ASSERT_EQ(second.kind(), Gate::GateDecision::Kind::pendingTicket);
    EXPECT_NE(first.ticket().ticketId, second.ticket().ticketId);
    EXPECT_EQ(store().listTickets().size(), 2u);

    const ApprovalTicket& a = first.ticket();
    EXPECT_EQ(a.action, "fs_write");
    EXPECT_EQ(a.sessionId, "s1");
    EXPECT_FALSE(a.callerId.has_value());
    EXPECT_FALSE(a.spaceId.has_value());
    EXPECT_EQ(a.metadata.at("tool"), "fs_write");
    EXPECT_EQ(a.targetDigest, second.ticket().targetDigest);
    EXPECT_EQ(a.argumentsDigest, second.ticket().argumentsDigest);

    ElementLocator la = a.locator;
    ElementLocator lb = second.ticket().locator;
    EXPECT_NE(la.createdAt, lb.createdAt);
    la.createdAt = lb.createdAt;
    la.expiresAt = lb.expiresAt;
    EXPECT_EQ(la, lb);
}

TEST_F(CommanderTicketGateTest, SyntheticLocatorDescribesTheTarget) {
    ElementLocator locator = Gate::syntheticLocator("proc_start", "Process", "/usr/bin/make", clock_);
    EXPECT_EQ(locator.refId, "@commander:proc_start");
    EXPECT_EQ(locator.targetPid, 0);
    EXPECT_EQ(locator.bundleId, "com.orvanto.commander");
    EXPECT_EQ(locator.processStartTime, 0);
    EXPECT_FALSE(locator.windowId.has_value());
    EXPECT_EQ(locator.rootKind, ElementRootKind::application);
    EXPECT_TRUE(locator.pathIndices.empty());
    EXPECT_EQ(locator.role, "Process");
    EXPECT_FALSE(locator.subrole.has_value());
    EXPECT_EQ(locator.identifier, "/usr/bin/make");
    // SHA-256 of the key, not the title hash used for interface elements.
    EXPECT_EQ(locator.titleHash, DigestEngine::sha256(std::string_view("/usr/bin/make")));
    EXPECT_FALSE(locator.isSecure);
    EXPECT_EQ(locator.createdAt, 1'718'000'000.0);
    EXPECT_EQ(locator.expiresAt, 1'718'000'900.0);
    // The action is not part of the target.
    EXPECT_EQ(computeTargetDigest(locator),
              computeTargetDigest(Gate::syntheticLocator("proc_kill", "Process", "/usr/bin/make", clock_)));
}

TEST(CommanderTicketGatePayloadTest, NineMembersNamingTheTicket) {
    ApprovalTicket ticket;
    ticket.ticketId = "T-1";
    ticket.action = "fs_write";
    ticket.targetDigest = "td";
    ticket.argumentsDigest = "ad";
    ticket.expiresAt = 1718000900.5;
    Json payload = CommanderTicketGate::approvalRequiredPayload(ticket);
    EXPECT_EQ(payload, (Json{{"ok", false},
                             {"status", "approval_required"},
                             {"error_code", "ERR_APPROVAL_REQUIRED"},
                             {"ticket_id", "T-1"},
                             {"action", "fs_write"},
                             {"target_digest", "td"},
                             {"arguments_digest", "ad"},
                             {"expires_at", 1718000900.5},
                             {"message", "Approval ticket 'T-1' is required before running 'fs_write'."}}));
}

class FakeStore : public ApprovalStoreProtocol {
  public:
    using ApprovalStoreProtocol::createTicket;
    MOCK_METHOD(ApprovalTicket, createTicket,
                (const std::string&, const ElementLocator&, const StringMap&, const StringMap&,
                 const std::string&, const std::optional<std::string>&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(std::optional<ApprovalTicket>, getTicket, (const std::string&), (override));
    MOCK_METHOD(ApprovalTicket, approveTicket, (const std::string&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(ApprovalTicket, rejectTicket,
                (const std::string&, const std::optional<std::string>&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(ApprovalTicket, consumeTicket, (const std::string&), (override));
    MOCK_METHOD(ApprovalTicket, invalidateTicket, (const std::string&, const std::string&), (override));
    MOCK_METHOD(std::vector<ApprovalTicket>, listTickets, (const std::optional<TicketStatus>&), (override));
    MOCK_METHOD(int64_t, purgeExpiredTickets, (), (override));
};

TEST(CommanderTicketGateErrorsTest, OnlyConsumptionApprovalErrorsAreConverted) {
    using ::testing::_;
    using ::testing::Return;
    using ::testing::Throw;
    ManualClock clock;
    const ElementLocator locator = CommanderTicketGate::syntheticLocator("fs_write", "FSFile", "/w/a", clock);
    ApprovalTicket matching;
    matching.ticketId = "t1";
    matching.action = "fs_write";
    matching.sessionId = "s1";
    matching.targetDigest = computeTargetDigest(locator);
    matching.argumentsDigest = CommanderTicketGate::argumentsDigest({});
    auto run = [&](FakeStore& store, std::optional<std::string> id) {
        (void)CommanderTicketGate::evaluateOrCreateTicket(store, "fs_write", "/w/a", "FSFile", {}, {}, "s1",
                                                          id, clock);
    };

    {
        FakeStore store;
        EXPECT_CALL(store, getTicket("t1"))
            .WillOnce(Throw(ApprovalError::serializationError("t1", "bad file")));
        EXPECT_THROW(run(store, "t1"), ApprovalError);
    }
    {
        FakeStore store;
        EXPECT_CALL(
            store, createTicket(_, _, _, _, "s1", std::optional<std::string>(), std::optional<std::string>()))
            .WillOnce(Throw(ApprovalError::ticketAlreadyExists("x")));
        EXPECT_THROW(run(store, std::nullopt), ApprovalError);
    }
    {
        FakeStore store;
        EXPECT_CALL(store, getTicket("t1")).WillOnce(Return(matching));
        EXPECT_CALL(store, consumeTicket("t1")).WillOnce(Throw(std::runtime_error("disk gone")));
        EXPECT_THROW(run(store, "t1"), std::runtime_error);
    }
    {
        FakeStore store;
        EXPECT_CALL(store, getTicket("t1")).WillOnce(Return(matching));
        EXPECT_CALL(store, consumeTicket("t1"))
            .WillOnce(Throw(ApprovalError::lockAcquisitionFailed("t1", 11)));
        try {
            run(store, "t1");
            ADD_FAILURE() << "no error";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e, ServiceError::lockAcquisitionFailed("t1", 11));
        }
    }
    {
        // A refused check never reaches the store's consumption.
        FakeStore store;
        ApprovalTicket other = matching;
        other.action = "fs_edit";
        EXPECT_CALL(store, getTicket("t1")).WillOnce(Return(other));
        EXPECT_CALL(store, consumeTicket(_)).Times(0);
        EXPECT_THROW(run(store, "t1"), ServiceError);
    }
}

}  // namespace
}  // namespace kestrane
