#pragma once
// The per-turn gate of a brokered server: kill switch, policy flag, call
// budget and allowlist, in that order; it counts the calls it lets through.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/MCPToolFilter.h"
#include "governance/BrokerContext.h"
#include "governance/KillSwitchController.h"

namespace kestrane {

// The gate's own tool-name form: trimmed (white space and line breaks), cut
// after the first "/" (or else after the first "__"), dashes turned into
// underscores, and "desktop_" put in front when missing. Distinct from the
// MCP engine's canonical tool names.
[[nodiscard]] std::string canonicalGateToolName(std::string_view name);

class GateDenialReason {
  public:
    enum class Case { killSwitchEngaged, notAllowlisted, budgetExhausted };

    [[nodiscard]] static GateDenialReason killSwitchEngaged(std::string reason);
    [[nodiscard]] static GateDenialReason notAllowlisted(std::string toolName);
    [[nodiscard]] static GateDenialReason budgetExhausted(int64_t callsMade, int64_t budget);

    [[nodiscard]] Case reasonCase() const { return case_; }
    [[nodiscard]] const std::string& text() const { return text_; }  // the reason or the tool name
    [[nodiscard]] int64_t callsMade() const { return callsMade_; }
    [[nodiscard]] int64_t budget() const { return budget_; }

    // "KILL_SWITCH_ENGAGED", "TOOL_NOT_ALLOWLISTED" or "CALL_BUDGET_EXHAUSTED".
    [[nodiscard]] std::string_view errorCode() const;
    [[nodiscard]] std::string message() const;

    friend bool operator==(const GateDenialReason&, const GateDenialReason&) = default;

  private:
    GateDenialReason(Case c, std::string text, int64_t callsMade, int64_t budget)
        : case_(c), text_(std::move(text)), callsMade_(callsMade), budget_(budget) {}
    Case case_;
    std::string text_;
    int64_t callsMade_;
    int64_t budget_;
};

struct GateDecision {
    enum class Case { allowed, denied };
    Case decision = Case::denied;
    std::string canonicalName;               // allowed
    std::optional<GateDenialReason> reason;  // denied

    [[nodiscard]] static GateDecision allowed(std::string canonicalName) {
        return {Case::allowed, std::move(canonicalName), std::nullopt};
    }
    [[nodiscard]] static GateDecision denied(GateDenialReason reason) {
        return {Case::denied, {}, std::move(reason)};
    }
    [[nodiscard]] bool isAllowed() const { return decision == Case::allowed; }

    friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

// Thread-safe; every operation holds the gate's lock for its whole duration,
// so an evaluation's check-then-count is atomic. While holding it the gate
// calls the policy provider and the kill-switch controller (which takes its
// own lock): lock order gate, then controller. Neither may call back here.
class BrokerAllowlistGate final : public MCPToolFilter {
  public:
    using PolicyProvider = std::function<EffectivePolicy()>;

    // A null controller is replaced by a new KillSwitchController with the
    // process defaults.
    explicit BrokerAllowlistGate(EffectivePolicy policy,
                                 std::shared_ptr<KillSwitchController> killSwitchController = nullptr,
                                 PolicyProvider policyProvider = {});

    BrokerAllowlistGate(const BrokerAllowlistGate&) = delete;
    BrokerAllowlistGate& operator=(const BrokerAllowlistGate&) = delete;

    // Kill switch, policy flag, budget, allowlist; an allowed call is counted.
    [[nodiscard]] GateDecision evaluateToolCall(std::string_view requestedName);
    // The same question without counting.
    [[nodiscard]] bool isToolAllowed(std::string_view toolName) const override;

    void updatePolicy(EffectivePolicy policy);
    void resetCallCount();
    [[nodiscard]] int64_t currentCallsMade() const;
    [[nodiscard]] const std::shared_ptr<KillSwitchController>& killSwitchController() const {
        return killSwitchController_;
    }

  private:
    [[nodiscard]] EffectivePolicy currentPolicyLocked() const;

    mutable std::mutex mutex_;
    EffectivePolicy policy_;
    std::shared_ptr<KillSwitchController> killSwitchController_;
    int64_t callsMade_ = 0;
    PolicyProvider policyProvider_;
};

}  // namespace kestrane
