// The questions both front ends put to the service through the runner: each
// kind makes exactly its service calls, with the session and options the
// front end resolved, and answers in the alternative its kind names. A strict
// mock fails any other call (a find that took the caller's snapshot options, a
// status that prompts, a lost session).

#include "desktop/DesktopCommandRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport/MockDesktopService.h"

namespace kestrane {
namespace {

using ::testing::Return;
using ::testing::StrictMock;
using Service = StrictMock<testing::MockDesktopService>;

SnapshotResult snapshotOf(std::string id, int64_t elements) {
    SnapshotResult snapshot;
    snapshot.snapshotId = std::move(id);
    snapshot.appName = "Notes";
    snapshot.elementCount = elements;
    return snapshot;
}

TEST(DesktopCommandRunnerTest, StatusAsksWithoutPrompting) {
    Service service;
    DriverPermissionStatus status;
    status.platform = "linux";
    EXPECT_CALL(service, status(false)).WillOnce(Return(status));
    const DesktopQueryOutcome outcome = runDesktopQuery(service, {DesktopQuery::Status{}});
    EXPECT_EQ(outcome.as<DriverPermissionStatus>().platform, "linux");
}

TEST(DesktopCommandRunnerTest, SnapshotPassesTheFrontEndsOptionsAndSession) {
    Service service;
    const SnapshotOptions options = SnapshotOptions::make(true, 3, 40, 256, true, std::string("w-2"));
    EXPECT_CALL(service, snapshot("Notes", options, std::optional<std::string>("s-9")))
        .WillOnce(Return(snapshotOf("s9", 40)));
    const DesktopQueryOutcome outcome = runDesktopQuery(
        service, {DesktopQuery::Snapshot{.app = "Notes", .options = options, .sessionId = "s-9"}});
    EXPECT_EQ(outcome.as<SnapshotResult>(), snapshotOf("s9", 40));
}

TEST(DesktopCommandRunnerTest, DiffTakesAFreshDefaultSnapshotAndDescribesAFirstCapture) {
    SnapshotDiffResult earlier;
    earlier.baseSnapshotId = "s1";
    earlier.targetSnapshotId = "s2";
    earlier.summary = "1 change";
    SnapshotResult withDiff = snapshotOf("s2", 7);
    withDiff.diff = earlier;

    struct Case {
        const char* name;
        SnapshotResult captured;
        std::string wantSummary;
    };
    const Case cases[] = {
        {"a later capture answers its own diff", withDiff, "1 change"},
        {"a first capture says there is nothing to diff", snapshotOf("s1", 12),
         "First snapshot captured for 'Notes' (12 elements). No prior snapshot to diff against."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        EXPECT_CALL(service, snapshot("Notes", SnapshotOptions::defaults(), std::optional<std::string>("s-1")))
            .WillOnce(Return(c.captured));
        const DesktopQueryOutcome outcome =
            runDesktopQuery(service, {DesktopQuery::Diff{.app = "Notes", .sessionId = "s-1"}});
        const auto& diff = outcome.as<SnapshotDiffResult>();
        EXPECT_EQ(diff.summary, c.wantSummary);
        EXPECT_EQ(diff.targetSnapshotId, c.captured.snapshotId);
    }
}

TEST(DesktopCommandRunnerTest, FindSearchesTheFreshDefaultSnapshotWithTheCallersCriteria) {
    Service service;
    ElementQueryCriteria criteria = findCriteria("AXButton", "Save", std::nullopt, "save-id");
    criteria.maxResults = 3;
    const SnapshotResult fresh = snapshotOf("s4", 20);
    ElementQueryResult hit;
    hit.refId = "@s4:e2";
    hit.role = "AXButton";
    {
        ::testing::InSequence order;
        EXPECT_CALL(service, snapshot("Notes", SnapshotOptions::defaults(), std::optional<std::string>()))
            .WillOnce(Return(fresh));
        EXPECT_CALL(service, queryElements(fresh, criteria)).WillOnce(Return(std::vector{hit}));
    }
    const DesktopQueryOutcome outcome =
        runDesktopQuery(service, {DesktopQuery::Find{.app = "Notes", .criteria = criteria}});
    EXPECT_EQ(outcome.as<std::vector<ElementQueryResult>>(), std::vector{hit});
}

TEST(DesktopCommandRunnerTest, VerifySessionStatusAndTicketAskTheServiceOnce) {
    Service service;
    StateVerificationResult verified;
    verified.targetRefId = "@s1:e3";
    verified.message = "ok";
    EXPECT_CALL(service, verifyState("@s1:e3", std::optional<std::string>("AXTextField"), std::optional<std::string>(),
                                     std::optional<std::string>("Title"), std::optional<std::string>("s-1")))
        .WillOnce(Return(verified));
    EXPECT_EQ(runDesktopQuery(service, {DesktopQuery::Verify{.refId = "@s1:e3",
                                                             .expectedRole = "AXTextField",
                                                             .expectedDesc = "Title",
                                                             .sessionId = "s-1"}})
                  .as<StateVerificationResult>(),
              verified);

    SessionLockRecord lock;
    lock.sessionId = "s-1";
    lock.controlState = SessionControlState::humanTakeover;
    EXPECT_CALL(service, getSessionControlStatus("s-1")).WillOnce(Return(lock));
    const DesktopQueryOutcome status = runDesktopQuery(service, {DesktopQuery::SessionStatus{.sessionId = "s-1"}});
    EXPECT_EQ(status.as<SessionLockRecord>().controlState, SessionControlState::humanTakeover);

    ApprovalTicket ticket;
    ticket.ticketId = "T-1";
    EXPECT_CALL(service, getTicket("T-1")).WillOnce(Return(ticket));
    EXPECT_CALL(service, getTicket("T-2")).WillOnce(Return(std::nullopt));
    const DesktopQueryOutcome found = runDesktopQuery(service, {DesktopQuery::Ticket{.ticketId = "T-1"}});
    ASSERT_TRUE(found.as<std::optional<ApprovalTicket>>().has_value());
    EXPECT_EQ(found.as<std::optional<ApprovalTicket>>()->ticketId, "T-1");
    const DesktopQueryOutcome missing = runDesktopQuery(service, {DesktopQuery::Ticket{.ticketId = "T-2"}});
    EXPECT_FALSE(missing.as<std::optional<ApprovalTicket>>().has_value());
}

}  // namespace
}  // namespace kestrane
