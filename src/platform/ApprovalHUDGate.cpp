#include "platform/ApprovalHUDGate.h"

#include <cmath>

namespace kestrane::platform {

ApprovalInputDecision ApprovalHUDGate::shouldAcceptApprovalInput(double presentedAt, double eventTimestamp,
                                                                 bool isKeyboardTrigger,
                                                                 bool isPhysicalHIDSource,
                                                                 bool pointerMovedBySoftware) {
    if (isKeyboardTrigger) return {false, std::string(keyboardTriggerRejectionReason)};
    if (!isPhysicalHIDSource) return {false, std::string(syntheticSourceRejectionReason)};
    if (pointerMovedBySoftware) return {false, std::string(softwareMotionRejectionReason)};
    if (std::isfinite(presentedAt) && std::isfinite(eventTimestamp) &&
        eventTimestamp - presentedAt >= minimumArmingDelaySeconds) {
        return {true, std::nullopt};
    }
    return {false, std::string(armingDelayRejectionReason)};
}

}  // namespace kestrane::platform
