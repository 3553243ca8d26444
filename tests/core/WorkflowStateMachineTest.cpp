#include "core/WorkflowStateMachine.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace kestrane {
namespace {

using P = WorkflowPhase;

TEST(WorkflowPhaseTest, TransitionTableMatchesEveryPair) {
    const std::set<std::pair<P, P>> legal = {
        {P::requested, P::validated},       {P::requested, P::failed},        {P::requested, P::cancelled},
        {P::validated, P::sessionReady},    {P::validated, P::failed},        {P::validated, P::cancelled},
        {P::sessionReady, P::executing},    {P::sessionReady, P::blocked},    {P::sessionReady, P::cancelled},
        {P::executing, P::awaitingApproval}, {P::executing, P::verifying},    {P::executing, P::failed},
        {P::executing, P::cancelled},       {P::awaitingApproval, P::executing}, {P::awaitingApproval, P::blocked},
        {P::awaitingApproval, P::cancelled}, {P::verifying, P::executing},    {P::verifying, P::completed},
        {P::verifying, P::blocked},         {P::verifying, P::failed},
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
        {P::requested, "REQUESTED", false},   {P::validated, "VALIDATED", false},
        {P::sessionReady, "SESSION_READY", false}, {P::executing, "EXECUTING", false},
        {P::awaitingApproval, "AWAITING_APPROVAL", false}, {P::verifying, "VERIFYING", false},
        {P::completed, "COMPLETED", true},    {P::blocked, "BLOCKED", true},
        {P::failed, "FAILED", true},          {P::cancelled, "CANCELLED", true},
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

}  // namespace
}  // namespace kestrane
