#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/HandoverCommand.h"
#include "app/RemoteCommands.h"
#include "core/KestraneIdentity.h"
#include "desktop/HandoverConsentStore.h"
#include "desktop/SessionLockManager.h"

namespace kestrane {
namespace {

using testing::OperatorFixture;

std::vector<std::string> handover(std::initializer_list<std::string> words) {
    std::vector<std::string> arguments{"kestrane", "handover"};
    arguments.insert(arguments.end(), words);
    return arguments;
}

class HandoverCommandTest : public ::testing::Test {
  protected:
    // Runs through the router, as the program does, so thrown errors are reported.
    int32_t run(const std::vector<std::string>& arguments) {
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        return RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, false, context).value_or(-1);
    }
    Json output() const { return OperatorFixture::document(fixture.out); }

    std::string runtimeDirectory() const {
        return KestraneIdentity::storageDirectoryURL(::getuid(), fixture.environment);
    }
    HandoverConsentStore store() const {
        return HandoverConsentStore(runtimeDirectory(), fixture.clock, ::getuid());
    }

    OperatorFixture fixture;
};

TEST(HandoverLifetimeTest, OnlyAFiniteNumberReplacesTheDefault) {
    struct Case {
        std::optional<std::string> value;
        double seconds;
    };
    const Case cases[] = {
        {std::nullopt, 120}, {"30", 30},        {"2.5", 2.5},   {"1e2", 100}, {"5000", 5000}, {"0", 0},
        {"abc", 120},        {"", 120},         {"12s", 120},   {" 30", 120}, {"nan", 120},   {"NaN", 120},
        {"inf", 120},        {"infinity", 120}, {"1e999", 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        EXPECT_EQ(RemoteCommands::handoverLifetime(c.value), c.seconds);
    }
}

TEST_F(HandoverCommandTest, WithoutAGrantTheReportSaysNone) {
    EXPECT_EQ(run(handover({})), 0);
    EXPECT_EQ(output(), (Json{{"ok", true},
                              {"command", "handover"},
                              {"active", false},
                              {"sessionId", "default"},
                              {"status", "none"}}));
    EXPECT_EQ(run(handover({"-s", "work"})), 0);
    EXPECT_EQ(output()["sessionId"], "work");
    EXPECT_EQ(fixture.err.str(), "");
}

TEST_F(HandoverCommandTest, AGrantIsPrintedStoredAndReported) {
    EXPECT_EQ(run(handover({"--grant", "--app", "MockEditor", "--window", "w-7", "--ttl", "60", "--operator",
                            "ana", "--session", "work"})),
              0);
    const Json granted = output();
    EXPECT_EQ(granted["action"], "grant");
    EXPECT_EQ(granted["sessionId"], "work");
    EXPECT_EQ(granted["allowedApp"], "MockEditor");
    EXPECT_EQ(granted["allowedWindowId"], "w-7");
    EXPECT_EQ(granted["expiresAt"], fixture.clock.now() + 60);
    EXPECT_EQ(granted["status"], "active");
    EXPECT_EQ(granted.size(), 9u);

    const std::optional<HandoverGrant> stored = store().currentGrant("work");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->grantId, granted["grantId"]);
    EXPECT_EQ(stored->grantedBy, "ana");

    EXPECT_EQ(run(handover({"--session", "work"})), 0);
    EXPECT_EQ(output(), (Json{{"ok", true},
                              {"command", "handover"},
                              {"active", true},
                              {"grantId", granted["grantId"]},
                              {"sessionId", "work"},
                              {"allowedApp", "MockEditor"},
                              {"allowedWindowId", "w-7"},
                              {"expiresAt", fixture.clock.now() + 60},
                              {"status", "active"},
                              {"interruptionReason", ""}}));
}

TEST_F(HandoverCommandTest, TheLifetimeFallsBackAndIsClamped) {
    struct Case {
        std::string ttl;
        double seconds;
    };
    const Case cases[] = {{"nan", 120}, {"inf", 120}, {"soon", 120}, {"5000", 900}, {"0.25", 1}, {"45", 45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ttl);
        EXPECT_EQ(run(handover({"--grant", "--app", "X", "--ttl", c.ttl})), 0);
        EXPECT_EQ(output()["expiresAt"], fixture.clock.now() + c.seconds);
    }
    // A value that begins with "-" is no value at all.
    EXPECT_EQ(run(handover({"--grant", "--app", "X", "--ttl", "-5"})), 0);
    EXPECT_EQ(output()["expiresAt"], fixture.clock.now() + 120);
}

TEST_F(HandoverCommandTest, AGrantWithoutAnAppIsAUsageErrorThatWritesNothing) {
    for (const auto& arguments : {handover({"--grant"}), handover({"--grant", "--app"}),
                                  handover({"--grant", "--app", "--window", "w-1"})}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments), 2);
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(OperatorFixture::document(fixture.err),
                  (Json{{"ok", false},
                        {"error_code", "MISSING_ARGUMENT"},
                        {"message",
                         "Usage: kestrane handover --grant --app <name|bundleId|pid> [--window <windowId>] "
                         "[--ttl <seconds>] [--session <id>]"}}));
        EXPECT_FALSE(store().currentGrant("default").has_value());
    }
}

TEST_F(HandoverCommandTest, ABlankAppIsRefusedByTheStoreAndReportedByTheRouter) {
    EXPECT_EQ(run(handover({"--grant", "--app", "   "})), 2);
    EXPECT_EQ(fixture.out.str(), "");
    const Json error = OperatorFixture::document(fixture.err);
    EXPECT_EQ(error["error_code"], "INVALID_PARAMETER");
    EXPECT_NE(error["message"].get<std::string>().find(
                  "Handover grant requires a non-empty target app identifier."),
              std::string::npos);
}

TEST_F(HandoverCommandTest, TheReportFallsBackToTheDefaultSessionsGrant) {
    ASSERT_EQ(run(handover({"--grant", "--app", "MockEditor"})), 0);
    EXPECT_EQ(run(handover({"--session", "other"})), 0);
    EXPECT_EQ(output()["sessionId"], "default");
    EXPECT_EQ(output()["active"], true);
}

TEST_F(HandoverCommandTest, AnActiveGrantPastItsExpiryIsReportedExpired) {
    ASSERT_EQ(run(handover({"--grant", "--app", "MockEditor", "--ttl", "30"})), 0);
    fixture.clock.advance(30);
    EXPECT_EQ(run(handover({})), 0);
    EXPECT_EQ(output()["active"], true) << "expiry is strictly after expiresAt";
    fixture.clock.advance(0.5);
    EXPECT_EQ(run(handover({})), 0);
    EXPECT_EQ(output()["active"], false);
    EXPECT_EQ(output()["status"], "expired");
}

TEST_F(HandoverCommandTest, EachRevocationFormRevokesTheRightSession) {
    struct Case {
        std::vector<std::string> arguments;
        std::string session;
        std::string reason;
    };
    const std::string defaultReason = "Revoked by operator via kestrane handover.";
    const Case cases[] = {
        {handover({"--revoke-grant"}), "default", defaultReason},
        {handover({"--revoke-handover", "-s", "work"}), "work", defaultReason},
        {handover({"--revoke"}), "default", defaultReason},
        {handover({"--session", "work", "--revoke", "--reason", "done for today"}), "work", "done for today"},
        {handover({"--revoke", "work"}), "work", defaultReason},
        // --revoke-grant wins over a session named after --revoke.
        {handover({"--revoke", "work", "--revoke-grant"}), "default", defaultReason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        store().grant("default", "MockEditor", std::nullopt, 60, "test");
        store().grant("work", "MockTerminal", std::nullopt, 60, "test");
        EXPECT_EQ(run(c.arguments), 0);
        EXPECT_EQ(output(), (Json{{"ok", true},
                                  {"command", "handover"},
                                  {"action", "revoke"},
                                  {"sessionId", c.session},
                                  {"revoked", true}}));
        const std::optional<HandoverGrant> revoked = store().currentGrant(c.session);
        ASSERT_TRUE(revoked.has_value());
        EXPECT_EQ(revoked->sessionId, c.session);
        EXPECT_EQ(revoked->status, "revoked");
        EXPECT_EQ(revoked->interruptionReason, c.reason);
        const std::string other = c.session == "work" ? "default" : "work";
        EXPECT_EQ(store().currentGrant(other)->status, "active");
    }
}

TEST_F(HandoverCommandTest, RevokingWithoutAGrantSucceedsWithRevokedFalse) {
    EXPECT_EQ(run(handover({"--revoke-grant"})), 0);
    EXPECT_EQ(output()["revoked"], false);
}

TEST_F(HandoverCommandTest, AGrantEndsAHumanTakeoverOfTheSession) {
    SessionLockManager locks(runtimeDirectory(), 900, "test-instance", {}, {}, fixture.clock, ::getuid());
    locks.initiateTakeover("work", "person", std::string("checking"));
    locks.initiateTakeover("other", "person", std::string("checking"));
    ASSERT_EQ(locks.getStatus("work").controlState, SessionControlState::humanTakeover);

    EXPECT_EQ(run(handover({"--grant", "--app", "MockEditor", "--session", "work"})), 0);
    const SessionLockRecord work = locks.getStatus("work");
    EXPECT_EQ(work.controlState, SessionControlState::available);
    EXPECT_EQ(work.lastVerifiedCheckpoint, "handover_regranted");
    EXPECT_EQ(locks.getStatus("other").controlState, SessionControlState::humanTakeover);
}

TEST_F(HandoverCommandTest, AGrantStandsWhenTheSessionStateCannotBeRead) {
    // A lock file that is not a lock record: reading the session state fails.
    SessionLockManager locks(runtimeDirectory(), 900, "test-instance", {}, {}, fixture.clock, ::getuid());
    locks.initiateTakeover("work", "person");
    testing::overwriteFile(locks.lockFilePath("work"), "not json");
    EXPECT_EQ(run(handover({"--grant", "--app", "MockEditor", "--session", "work"})), 0);
    EXPECT_EQ(output()["status"], "active");
    EXPECT_EQ(store().currentGrant("work")->status, "active");
}

}  // namespace
}  // namespace kestrane
