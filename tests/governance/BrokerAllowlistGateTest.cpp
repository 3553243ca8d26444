#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "GovernanceTestFiles.h"
#include "governance/BrokerAllowlistGate.h"
#include "support/Environment.h"

namespace kestrane {
namespace {

using testing::TempDir;

class BrokerAllowlistGateTest : public ::testing::Test {
  protected:
    std::shared_ptr<KillSwitchController> controller() {
        return std::make_shared<KillSwitchController>(killPath(), KillSwitchController::ContextChecker{},
                                                      env_);
    }
    std::string killPath() const { return dir_ / "kill"; }
    static EffectivePolicy policy(int64_t budget, std::vector<std::string> allowlist, bool flag = false) {
        return EffectivePolicy(flag, budget, std::move(allowlist));
    }

    TempDir dir_;
    MapEnvironment env_;
};

TEST(CanonicalGateToolNameTest, Forms) {
    struct Case {
        std::string_view name;
        std::string_view canonical;
    };
    constexpr Case kCases[] = {
        {"  server/click-element \n", "desktop_click_element"},
        {"kestrane__desktop_type", "desktop_type"},
        {"desktop-click", "desktop_click"},
        {"a__b/c", "desktop_c"},  // the "/" wins over "__"
        {"fs_read", "desktop_fs_read"},
        {"desktop_click", "desktop_click"},
        {"x/y/z", "desktop_y/z"},  // only the first "/" cuts
        {"", "desktop_"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalGateToolName(c.name), c.canonical);
    }
}

TEST_F(BrokerAllowlistGateTest, AllowsAndCountsThenExhaustsTheBudget) {
    BrokerAllowlistGate gate(policy(1, {"click"}), controller());
    EXPECT_EQ(gate.evaluateToolCall("click"), GateDecision::allowed("desktop_click"));
    EXPECT_EQ(gate.currentCallsMade(), 1);

    const GateDecision second = gate.evaluateToolCall("click");
    ASSERT_FALSE(second.isAllowed());
    EXPECT_EQ(*second.reason, GateDenialReason::budgetExhausted(1, 1));
    EXPECT_EQ(second.reason->errorCode(), "CALL_BUDGET_EXHAUSTED");
    EXPECT_EQ(
        second.reason->message(),
        "The broker call budget for this turn is used up (1/1). Next: start a new turn, or raise the budget "
        "in the broker file, then retry.");
    // Reported before the allowlist is looked at.
    EXPECT_EQ(*gate.evaluateToolCall("not_listed").reason, GateDenialReason::budgetExhausted(1, 1));
    EXPECT_FALSE(gate.isToolAllowed("click"));
    EXPECT_EQ(gate.currentCallsMade(), 1);

    gate.resetCallCount();
    EXPECT_TRUE(gate.isToolAllowed("click"));
}

TEST_F(BrokerAllowlistGateTest, NotAllowlistedNamesTheToolAsRequestedAndCostsNothing) {
    BrokerAllowlistGate gate(policy(2, {"desktop_click"}), controller());
    const GateDecision decision = gate.evaluateToolCall("  srv/type ");
    ASSERT_FALSE(decision.isAllowed());
    EXPECT_EQ(*decision.reason, GateDenialReason::notAllowlisted("  srv/type "));
    EXPECT_EQ(decision.reason->errorCode(), "TOOL_NOT_ALLOWLISTED");
    EXPECT_EQ(
        decision.reason->message(),
        "Tool '  srv/type ' is not in the broker allowlist. Next: add it to the file named by "
        "ORVANTO_MCP_BROKER_CONTEXT, or unset that variable and start again. Orvanto Kestrane starts without "
        "a broker file.");
    EXPECT_EQ(gate.currentCallsMade(), 0);
    EXPECT_TRUE(gate.evaluateToolCall("srv/click").isAllowed());
    EXPECT_TRUE(gate.evaluateToolCall("click").isAllowed());
    EXPECT_FALSE(gate.evaluateToolCall("click").isAllowed());
}

TEST_F(BrokerAllowlistGateTest, KillFileBeatsEverything) {
    // Budget used up, policy flag set, and one name not on the list: the kill
    // file is still the reason given.
    BrokerAllowlistGate gate(policy(1, {"click"}), controller());
    ASSERT_TRUE(gate.evaluateToolCall("click").isAllowed());
    gate.updatePolicy(policy(1, {"click"}, /*flag=*/true));
    testing::writeFile(killPath(), "");
    for (std::string_view name : {"click", "unknown"}) {
        SCOPED_TRACE(name);
        const GateDecision decision = gate.evaluateToolCall(name);
        ASSERT_FALSE(decision.isAllowed());
        const std::string reason = "Kill switch engaged via file: " + killPath();
        EXPECT_EQ(*decision.reason, GateDenialReason::killSwitchEngaged(reason));
        EXPECT_EQ(decision.reason->errorCode(), "KILL_SWITCH_ENGAGED");
        EXPECT_EQ(decision.reason->message(),
                  "The kill switch is on (" + reason +
                      "). Desktop actions are stopped. Next: remove the kill switch file or clear "
                      "kill_switch_engaged in the broker file, then retry.");
    }
    EXPECT_FALSE(gate.isToolAllowed("click"));
    EXPECT_EQ(gate.currentCallsMade(), 1);
}

TEST_F(BrokerAllowlistGateTest, PolicyFlagComesBeforeBudgetAndAllowlist) {
    BrokerAllowlistGate gate(policy(5, {"click"}, /*flag=*/true), controller());
    EXPECT_EQ(*gate.evaluateToolCall("click").reason,
              GateDenialReason::killSwitchEngaged("policy flag kill_switch_engaged=true"));
    EXPECT_FALSE(gate.isToolAllowed("click"));

    gate.updatePolicy(policy(5, {"click"}));
    EXPECT_TRUE(gate.evaluateToolCall("click").isAllowed());
}

TEST_F(BrokerAllowlistGateTest, InMemoryEngagementWithoutReasonText) {
    auto switchController = controller();
    BrokerAllowlistGate gate(policy(5, {"click"}), switchController);
    switchController->engage();
    EXPECT_EQ(gate.evaluateToolCall("click").reason->text(), "In-memory kill switch engaged.");
    EXPECT_EQ(gate.killSwitchController(), switchController);
}

TEST_F(BrokerAllowlistGateTest, ProviderSuppliesThePolicyOfEveryEvaluation) {
    int calls = 0;
    int64_t budget = 1;
    BrokerAllowlistGate gate(policy(100, {}), controller(), [&] {
        ++calls;
        return policy(budget, {"click"});
    });
    EXPECT_TRUE(gate.evaluateToolCall("click").isAllowed());
    EXPECT_FALSE(gate.evaluateToolCall("click").isAllowed());
    budget = 3;
    EXPECT_TRUE(gate.isToolAllowed("click"));
    EXPECT_TRUE(gate.evaluateToolCall("click").isAllowed());
    EXPECT_EQ(calls, 4);
    gate.updatePolicy(policy(100, {"type"}));  // the stored policy is not consulted
    EXPECT_FALSE(gate.isToolAllowed("type"));
}

TEST_F(BrokerAllowlistGateTest, RacingThreadsAllowExactlyTheBudget) {
    constexpr int64_t kBudget = 37;
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 20;
    BrokerAllowlistGate gate(policy(kBudget, {"click"}), controller());
    std::atomic<int64_t> allowed{0};
    std::atomic<int64_t> exhausted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kCallsPerThread; ++i) {
                const GateDecision decision = gate.evaluateToolCall("click");
                if (decision.isAllowed()) {
                    ++allowed;
                } else if (decision.reason->reasonCase() == GateDenialReason::Case::budgetExhausted) {
                    EXPECT_EQ(decision.reason->callsMade(), kBudget);
                    ++exhausted;
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(allowed.load(), kBudget);
    EXPECT_EQ(exhausted.load(), kThreads * kCallsPerThread - kBudget);
    EXPECT_EQ(gate.currentCallsMade(), kBudget);
}

TEST_F(BrokerAllowlistGateTest, WorksAsTheEngineToolFilter) {
    BrokerAllowlistGate gate(policy(1, {"set-value"}), controller());
    const MCPToolFilter& filter = gate;
    EXPECT_TRUE(filter.isToolAllowed("desktop_set_value"));
    EXPECT_TRUE(filter.isToolAllowed("set-value"));
    EXPECT_FALSE(filter.isToolAllowed("click"));
    EXPECT_EQ(gate.currentCallsMade(), 0);
}

}  // namespace
}  // namespace kestrane
