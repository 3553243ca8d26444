#pragma once
// Performs element actions through the accessibility interface only: a click
// is the element's own press (or confirm) action, never a pointer event, and
// a value is written as the element's accessibility value. Holds the driver's
// interaction settings; keyboard input (focus, type, press) is not available
// on this platform yet and is refused with unsupportedOperation.
//
// Holds no lock; every call blocks its caller while the target answers.

#include <memory>
#include <optional>
#include <string>

#include "core/DriverInputs.h"
#include "core/DriverResults.h"
#include "core/ElementLocator.h"
#include "core/InteractionMode.h"
#include "core/KeyCombo.h"
#include "core/PlatformAccessibilityDriver.h"
#include "platform/AccessibilityBackend.h"

namespace kestrane::platform {

class AXActionExecutor {
  public:
    static constexpr std::string_view keyboardUnavailableReason =
        "Focus and keyboard input are not available on Linux yet.";

    // All three outlive the executor.
    AXActionExecutor(AccessibilityBackend& accessibility, WorkspaceBackend& workspace,
                     const MonotonicClock& clock)
        : accessibility_(accessibility), workspace_(workspace), clock_(clock) {}

    bool allowPhysicalKeyboard = false;
    DesktopInteractionMode interactionMode = DesktopInteractionMode::background;
    std::shared_ptr<HandoverConsentStore> handoverConsentStore;
    std::string activeSessionId = "default";

    // "AXPress", else "AXConfirm"; unsupportedInputMode with both result codes
    // when neither works.
    ActionExecutionResult performClick(const ElementRef& element, const ElementLocator& locator);
    // actionExecutionFailed with the result code when the write fails.
    ActionExecutionResult performSetValue(const ElementRef& element, const ElementLocator& locator,
                                          const std::string& value);
    // unsupportedOperation for now.
    ActionExecutionResult performFocus(const ElementRef& element, const ElementLocator& locator);
    ActionExecutionResult performType(const ElementRef& element, const ElementLocator& locator,
                                      const std::string& text, const TypeOptions& options);
    ActionExecutionResult performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                       const std::optional<WindowInfo>& targetWindow);

  private:
    // True when the action left the focus where it was: nothing was in front
    // before, the target was, or the same application still is.
    [[nodiscard]] bool focusPreserved(int32_t beforePid, int32_t targetPid);

    AccessibilityBackend& accessibility_;
    WorkspaceBackend& workspace_;
    const MonotonicClock& clock_;
};

}  // namespace kestrane::platform
