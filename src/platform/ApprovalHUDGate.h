#pragma once
// The rule that decides whether an activation of the approval window's
// Approve button counts: only a physical pointer click, with the pointer
// brought there by a person, that arrives at least 0.6 seconds after the panel
// appeared. Pure; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kestrane::platform {

struct ApprovalInputDecision {
    bool accepted = false;
    std::optional<std::string> rejectionReason;

    friend bool operator==(const ApprovalInputDecision&, const ApprovalInputDecision&) = default;
};

struct ApprovalHUDGate {
    static constexpr double minimumArmingDelaySeconds = 0.6;
    static constexpr std::string_view keyboardTriggerRejectionReason =
        "Keyboard triggers (Return/Space) are disabled on the approval HUD.";
    static constexpr std::string_view syntheticSourceRejectionReason =
        "Synthetic non-HID pointer events are rejected by the approval HUD.";
    static constexpr std::string_view armingDelayRejectionReason =
        "Approval HUD button is still within the 600ms arming delay.";
    static constexpr std::string_view softwareMotionRejectionReason =
        "Move the pointer onto Approve yourself and click again.";

    // In this order: a keyboard trigger is refused; then an input that is not
    // from a physical pointer; then a click whose pointer software moved onto
    // the button; then the input is accepted only when both times are finite
    // and eventTimestamp - presentedAt is at least the arming delay. Both
    // times are monotonic seconds of the same clock.
    [[nodiscard]] static ApprovalInputDecision shouldAcceptApprovalInput(double presentedAt,
                                                                         double eventTimestamp,
                                                                         bool isKeyboardTrigger,
                                                                         bool isPhysicalHIDSource,
                                                                         bool pointerMovedBySoftware = false);
};

}  // namespace kestrane::platform
