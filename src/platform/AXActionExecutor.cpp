#include "platform/AXActionExecutor.h"

#include <chrono>

#include "core/DriverError.h"

namespace kestrane::platform {

double SteadyClock::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool AXActionExecutor::focusPreserved(int32_t beforePid, int32_t targetPid) {
    if (beforePid == 0 || beforePid == targetPid) return true;
    const int32_t afterPid = workspace_.frontmostPid();
    return afterPid != 0 && afterPid == beforePid;
}

ActionExecutionResult AXActionExecutor::performClick(const ElementRef& element,
                                                     const ElementLocator& locator) {
    const double start = clock_.seconds();
    const int32_t beforePid = workspace_.frontmostPid();
    std::string actionType = "AXPress";
    if (const int pressCode = accessibility_.performAction(element, "AXPress");
        pressCode != AXResult::success) {
        actionType = "AXConfirm";
        if (const int confirmCode = accessibility_.performAction(element, "AXConfirm");
            confirmCode != AXResult::success) {
            throw DriverError::unsupportedInputMode(
                "click", "Element '" + locator.refId + "' (role: " + locator.role +
                             ") does not support native AXPress (AXError " + std::to_string(pressCode) +
                             ") or AXConfirm (AXError " + std::to_string(confirmCode) +
                             "). Coordinate-based pointer events are eliminated by safety policy.");
        }
    }
    const bool preserved = focusPreserved(beforePid, locator.targetPid);
    const double end = clock_.seconds();
    return ActionExecutionResult{
        .outcome = ActionOutcomeStatus::confirmed,
        .action = "click",
        .targetRefId = locator.refId,
        .message = "Clicked element '" + locator.refId + "' via native " + actionType + " action.",
        .isRetryable = false,
        .sideEffectState = "confirmed",
        .durationMs = (end - start) * 1000,
        .metadata = {{"actionType", actionType},
                     {"role", locator.role},
                     {"interactionMode", std::string(toString(interactionMode))},
                     {"focusPreserved", preserved ? "true" : "false"}},
    };
}

ActionExecutionResult AXActionExecutor::performSetValue(const ElementRef& element,
                                                        const ElementLocator& locator,
                                                        const std::string& value) {
    const double start = clock_.seconds();
    const int32_t beforePid = workspace_.frontmostPid();
    const int code = accessibility_.setAttribute(element, "AXValue", value);
    const double end = clock_.seconds();
    if (code != AXResult::success) {
        throw DriverError::actionExecutionFailed(
            "set-value", "Failed to set accessibility value attribute on '" + locator.refId +
                             "' (AXError: " + std::to_string(code) + ").");
    }
    const bool preserved = focusPreserved(beforePid, locator.targetPid);
    return ActionExecutionResult{
        .outcome = ActionOutcomeStatus::confirmed,
        .action = "set-value",
        .targetRefId = locator.refId,
        .message = "Successfully set value on element '" + locator.refId + "'.",
        .isRetryable = false,
        .sideEffectState = "confirmed",
        .durationMs = (end - start) * 1000,
        .metadata = {{"refId", locator.refId},
                     {"role", locator.role},
                     {"interactionMode", std::string(toString(interactionMode))},
                     {"focusPreserved", preserved ? "true" : "false"}},
    };
}

ActionExecutionResult AXActionExecutor::performFocus(const ElementRef&, const ElementLocator&) {
    throw DriverError::unsupportedOperation("focus", std::string(keyboardUnavailableReason));
}

ActionExecutionResult AXActionExecutor::performType(const ElementRef&, const ElementLocator&,
                                                    const std::string&, const TypeOptions&) {
    throw DriverError::unsupportedOperation("type", std::string(keyboardUnavailableReason));
}

ActionExecutionResult AXActionExecutor::performPress(const KeyCombo&, const ResolvedApp&,
                                                     const std::optional<WindowInfo>&) {
    throw DriverError::unsupportedOperation("press", std::string(keyboardUnavailableReason));
}

}  // namespace kestrane::platform
