#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "core/JsonDecoding.h"
#include "core/ServiceError.h"
#include "core/WorkflowStateMachine.h"

namespace kestrane {
namespace {

using P = WorkflowPhase;

TEST(WorkflowPhaseTest, TransitionTableMatchesEveryPair) {
    const std::set<std::pair<P, P>> legal = {
        {P::requested, P::validated},      {P::requested, P::failed},
        {P::requested, P::cancelled},      {P::validated, P::sessionReady},
        {P::validated, P::failed},         {P::validated, P::cancelled},
        {P::sessionReady, P::executing},   {P::sessionReady, P::blocked},
        {P::sessionReady, P::cancelled},   {P::executing, P::awaitingApproval},
        {P::executing, P::verifying},      {P::executing, P::failed},
        {P::executing, P::cancelled},      {P::awaitingApproval, P::executing},
        {P::awaitingApproval, P::blocked}, {P::awaitingApproval, P::cancelled},
        {P::verifying, P::executing},      {P::verifying, P::completed},
        {P::verifying, P::blocked},        {P::verifying, P::failed},
    };
    for (P from : kAllWorkflowPhases) {
        for (P to : kAllWorkflowPhases) {
            SCOPED_TRACE(std::string(toString(from)) + " -> " + std::string(toString(to)));
            EXPECT_EQ(canTransition(from, to), legal.count({from, to}) == 1);
        }
    }
}

TEST(WorkflowPhaseTest, TheDeliberateGapsStayGaps) {
    EXPECT_FALSE(canTransition(P::sessionReady, P::failed));
    EXPECT_FALSE(canTransition(P::awaitingApproval, P::failed));
    EXPECT_FALSE(canTransition(P::verifying, P::cancelled));
    EXPECT_TRUE(canTransition(P::executing, P::cancelled));
    for (P from : kAllWorkflowPhases) {
        if (from != P::verifying) {
            EXPECT_FALSE(canTransition(from, P::completed)) << toString(from);
        }
    }
}

TEST(WorkflowPhaseTest, TerminalPhasesAndRawValues) {
    struct Case {
        P phase;
        std::string_view raw;
        bool terminal;
    };
    constexpr Case cases[] = {
        {P::requested, "REQUESTED", false},
        {P::validated, "VALIDATED", false},
        {P::sessionReady, "SESSION_READY", false},
        {P::executing, "EXECUTING", false},
        {P::awaitingApproval, "AWAITING_APPROVAL", false},
        {P::verifying, "VERIFYING", false},
        {P::completed, "COMPLETED", true},
        {P::blocked, "BLOCKED", true},
        {P::failed, "FAILED", true},
        {P::cancelled, "CANCELLED", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(toString(c.phase), c.raw);
        EXPECT_EQ(workflowPhaseFromString(c.raw), c.phase);
        EXPECT_EQ(isTerminal(c.phase), c.terminal);
    }
    EXPECT_FALSE(workflowPhaseFromString("requested"));
    EXPECT_FALSE(workflowPhaseFromString("REQUESTED "));
    EXPECT_FALSE(workflowPhaseFromString(""));
}

WorkflowCheckpoint checkpointAt(P phase) {
    return WorkflowCheckpoint("cp-1", "run-1", phase, 4, StateVerificationOutcome::confirmed,
                              {"typed", "clicked"}, "tk-1", 2, 5, 100.0);
}

TEST(WorkflowCheckpointTest, LegalMoveChangesOnlyPhaseAndTimeFromTheClock) {
    ManualClock clock(1718000000.25);
    WorkflowCheckpoint cp = checkpointAt(P::executing);
    WorkflowCheckpoint before = cp;
    cp.transition(P::verifying, clock);
    EXPECT_EQ(cp.phase, P::verifying);
    EXPECT_EQ(cp.updatedAt, 1718000000.25);
    WorkflowCheckpoint expected = before;
    expected.phase = P::verifying;
    expected.updatedAt = 1718000000.25;
    EXPECT_EQ(cp, expected);  // step, retries, side effects, ticket and outcome untouched

    clock.advance(2);
    cp.transition(P::executing, clock);
    EXPECT_EQ(cp.updatedAt, 1718000002.25);
}

TEST(WorkflowCheckpointTest, IllegalMovesFailAndLeaveTheCheckpointAlone) {
    struct Case {
        P from;
        P to;
    };
    constexpr Case cases[] = {
        {P::verifying, P::cancelled}, {P::executing, P::executing},     {P::cancelled, P::cancelled},
        {P::completed, P::executing}, {P::blocked, P::failed},          {P::failed, P::requested},
        {P::sessionReady, P::failed}, {P::awaitingApproval, P::failed},
    };
    ManualClock clock(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.from)) + " -> " + std::string(toString(c.to)));
        WorkflowCheckpoint cp = checkpointAt(c.from);
        const WorkflowCheckpoint before = cp;
        try {
            cp.transition(c.to, clock);
            ADD_FAILURE() << "moved";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e, ServiceError::invalidStatusTransition("cp-1", std::string(toString(c.from)),
                                                               std::string(toString(c.to))));
            EXPECT_EQ(e.exitCode(), 2);
        }
        EXPECT_EQ(cp, before);
        EXPECT_EQ(cp.updatedAt, 100.0);
    }
}

TEST(WorkflowCheckpointTest, JsonFormOmitsAbsentOptionalsAndReadsBackEqual) {
    WorkflowCheckpoint full = checkpointAt(P::awaitingApproval);
    full.updatedAt = 1718000000.5;
    EXPECT_EQ(workflowCheckpointFromJson(parseJson(writeJson(toJson(full)))), full);
    EXPECT_EQ(toJson(full)["last_verified_outcome"], "confirmed");
    EXPECT_EQ(toJson(full)["phase"], "AWAITING_APPROVAL");

    WorkflowCheckpoint bare("cp-2", "run-2", P::requested, 0, std::nullopt, {}, std::nullopt, 0, 3, 0.0);
    EXPECT_EQ(writeJson(toJson(bare)),
              R"({"checkpoint_id":"cp-2","completed_side_effects":[],"max_budget":3,"phase":"REQUESTED",)"
              R"("retry_count":0,"run_id":"run-2","step_index":0,"updated_at":0.0})");
    EXPECT_EQ(workflowCheckpointFromJson(parseJson(writeJson(toJson(bare)))), bare);

    Json withNulls = toJson(bare);
    withNulls["last_verified_outcome"] = nullptr;
    withNulls["pending_ticket_id"] = nullptr;
    withNulls["unknown"] = 1;
    EXPECT_EQ(workflowCheckpointFromJson(withNulls), bare);
}

TEST(WorkflowCheckpointTest, ReadingRefusesBadPhasesOutcomesAndMissingKeys) {
    const Json good = toJson(checkpointAt(P::executing));
    struct Case {
        std::string_view name;
        std::string_view key;
        Json value;
        bool remove;
    };
    const Case cases[] = {
        {"lower-case phase", "phase", "requested", false},
        {"unknown outcome", "last_verified_outcome", "CONFIRMED", false},
        {"no step index", "step_index", nullptr, true},
        {"no side effects", "completed_side_effects", nullptr, true},
        {"time as text", "updated_at", "now", false},
        {"id null", "checkpoint_id", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = good;
        if (c.remove) {
            json.erase(std::string(c.key));
        } else {
            json[std::string(c.key)] = c.value;
        }
        EXPECT_THROW((void)workflowCheckpointFromJson(json), JsonDecodeError);
    }
}

}  // namespace
}  // namespace kestrane
