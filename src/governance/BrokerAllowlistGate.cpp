#include "governance/BrokerAllowlistGate.h"

#include "core/KestraneIdentity.h"
#include "support/Text.h"

namespace kestrane {

std::string canonicalGateToolName(std::string_view name) {
    std::string result = Text::trimWhitespaceAndNewlines(name);
    if (auto slash = result.find('/'); slash != std::string::npos) {
        result.erase(0, slash + 1);
    } else if (auto underscores = result.find("__"); underscores != std::string::npos) {
        result.erase(0, underscores + 2);
    }
    for (char& c : result) {
        if (c == '-') c = '_';
    }
    if (!Text::startsWith(result, "desktop_")) result.insert(0, "desktop_");
    return result;
}

GateDenialReason GateDenialReason::killSwitchEngaged(std::string reason) {
    return GateDenialReason(Case::killSwitchEngaged, std::move(reason), 0, 0);
}
GateDenialReason GateDenialReason::notAllowlisted(std::string toolName) {
    return GateDenialReason(Case::notAllowlisted, std::move(toolName), 0, 0);
}
GateDenialReason GateDenialReason::budgetExhausted(int64_t callsMade, int64_t budget) {
    return GateDenialReason(Case::budgetExhausted, {}, callsMade, budget);
}

std::string_view GateDenialReason::errorCode() const {
    switch (case_) {
        case Case::killSwitchEngaged:
            return "KILL_SWITCH_ENGAGED";
        case Case::notAllowlisted:
            return "TOOL_NOT_ALLOWLISTED";
        case Case::budgetExhausted:
            break;
    }
    return "CALL_BUDGET_EXHAUSTED";
}

std::string GateDenialReason::message() const {
    switch (case_) {
        case Case::killSwitchEngaged:
            return "The kill switch is on (" + text_ +
                   "). Desktop actions are stopped. Next: remove the kill switch file or clear "
                   "kill_switch_engaged "
                   "in the broker file, then retry.";
        case Case::notAllowlisted:
            return "Tool '" + text_ +
                   "' is not in the broker allowlist. Next: add it to the file named by "
                   "ORVANTO_MCP_BROKER_CONTEXT, "
                   "or unset that variable and start again. " +
                   std::string(KestraneIdentity::displayName) + " starts without a broker file.";
        case Case::budgetExhausted:
            break;
    }
    return "The broker call budget for this turn is used up (" + std::to_string(callsMade_) + "/" +
           std::to_string(budget_) +
           "). Next: start a new turn, or raise the budget in the broker file, then retry.";
}

BrokerAllowlistGate::BrokerAllowlistGate(EffectivePolicy policy,
                                         std::shared_ptr<KillSwitchController> killSwitchController,
                                         PolicyProvider policyProvider)
    : policy_(std::move(policy)),
      killSwitchController_(killSwitchController ? std::move(killSwitchController)
                                                 : std::make_shared<KillSwitchController>()),
      policyProvider_(std::move(policyProvider)) {}

EffectivePolicy BrokerAllowlistGate::currentPolicyLocked() const {
    return policyProvider_ ? policyProvider_() : policy_;
}

GateDecision BrokerAllowlistGate::evaluateToolCall(std::string_view requestedName) {
    std::lock_guard lock(mutex_);
    if (killSwitchController_->isEngaged()) {
        return GateDecision::denied(GateDenialReason::killSwitchEngaged(
            killSwitchController_->engagementReason().value_or("kill switch engaged")));
    }
    const EffectivePolicy policy = currentPolicyLocked();
    if (policy.killSwitchEngaged()) {
        return GateDecision::denied(
            GateDenialReason::killSwitchEngaged("policy flag kill_switch_engaged=true"));
    }
    if (callsMade_ >= policy.perTurnCallBudget()) {
        return GateDecision::denied(
            GateDenialReason::budgetExhausted(callsMade_, policy.perTurnCallBudget()));
    }
    std::string canonical = canonicalGateToolName(requestedName);
    // The policy's own flag was handled above; only its allowlist is asked.
    if (policy.isToolAllowed(canonical)) {
        ++callsMade_;
        return GateDecision::allowed(std::move(canonical));
    }
    return GateDecision::denied(GateDenialReason::notAllowlisted(std::string(requestedName)));
}

bool BrokerAllowlistGate::isToolAllowed(std::string_view toolName) const {
    std::lock_guard lock(mutex_);
    if (killSwitchController_->isEngaged()) return false;
    const EffectivePolicy policy = currentPolicyLocked();
    if (policy.killSwitchEngaged()) return false;
    if (callsMade_ >= policy.perTurnCallBudget()) return false;
    return policy.isToolAllowed(canonicalGateToolName(toolName));
}

void BrokerAllowlistGate::updatePolicy(EffectivePolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = std::move(policy);
}

void BrokerAllowlistGate::resetCallCount() {
    std::lock_guard lock(mutex_);
    callsMade_ = 0;
}

int64_t BrokerAllowlistGate::currentCallsMade() const {
    std::lock_guard lock(mutex_);
    return callsMade_;
}

}  // namespace kestrane
