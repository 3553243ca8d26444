#include "platform/AXActionExecutor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "core/DriverError.h"
#include "core/ServiceError.h"
#include "desktop/HandoverConsentStore.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane::platform {

namespace {

constexpr std::string_view kBackgroundFocusReason =
    "Active interaction mode is 'background', which never shifts focus or steals the active window.";
constexpr std::string_view kBackgroundInputReason =
    "Active interaction mode is 'background', which guarantees zero focus changes and zero keyboard "
    "injection.";
constexpr std::string_view kKeyboardDisabledReason = "This launch does not have typing enabled.";
constexpr std::string_view kGrantLostReason = "Handover grant was revoked or expired during execution.";
constexpr std::string_view kHumanKeystrokeReason =
    "Physical human keystroke or mouse click occurred during handover; aborted immediately.";
constexpr std::string_view kDelivery = "xtest";

constexpr uint32_t kReturnKeysym = 0xff0d;

std::string modeText(DesktopInteractionMode mode) {
    return std::string(toString(mode));
}

std::string formatWholeMilliseconds(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", seconds * 1000);
    return buffer;
}

}  // namespace

double SteadyClock::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ThreadSleeper::sleep(double seconds) {
    if (!(seconds > 0)) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ----- Key map -----

std::optional<uint32_t> AXActionExecutor::mapKeyToVirtualKeyCode(std::string_view key) {
    const std::string name = Text::toLower(key);
    if (name.size() == 1) {
        const char c = name[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<uint32_t>(c);
    }
    struct Named {
        std::string_view name;
        uint32_t keysym;
    };
    // "enter" is the main Return key, not the keypad's; the Mac's "delete" is
    // the key left of nothing but backspace.
    static constexpr Named kNamed[] = {
        {"return", 0xff0d}, {"enter", 0xff0d}, {"tab", 0xff09},    {"space", 0x0020},
        {"delete", 0xff08}, {"backspace", 0xff08}, {"escape", 0xff1b}, {"esc", 0xff1b},
        {"left", 0xff51},   {"right", 0xff53},  {"down", 0xff54},   {"up", 0xff52},
    };
    for (const Named& named : kNamed) {
        if (named.name == name) return named.keysym;
    }
    return std::nullopt;
}

bool AXActionExecutor::isBlockedShortcut(const KeyCombo& combo) {
    if (combo.isDestructive()) return true;
    const std::string key = Text::toLower(combo.key);
    const KeyModifier m = combo.modifiers;
    const bool command = m.contains(KeyModifier::command);
    const bool control = m.contains(KeyModifier::control);
    const bool option = m.contains(KeyModifier::option);
    if (command && (key == "q" || key == "w")) return true;
    if (command && option && (key == "esc" || key == "escape")) return true;
    if (control && command && key == "q") return true;
    if (control && option && (key == "delete" || key == "backspace")) return true;
    // Command is Control here, and ctrl+q / ctrl+w quit and close on Linux.
    if (control && (key == "q" || key == "w")) return true;
    return false;
}

uint32_t AXActionExecutor::eventFlags(KeyModifier modifiers) {
    uint32_t flags = 0;
    if (modifiers.contains(KeyModifier::command)) flags |= InputModifier::control;
    if (modifiers.contains(KeyModifier::shift)) flags |= InputModifier::shift;
    if (modifiers.contains(KeyModifier::option)) flags |= InputModifier::alt;
    if (modifiers.contains(KeyModifier::control)) flags |= InputModifier::control;
    return flags;
}

uint32_t AXActionExecutor::typingIntervalMicroseconds(double typingIntervalMs) {
    // Clamped in floating point first: converting a negative, huge or NaN
    // double to an integer is undefined.
    constexpr double kMaxMs = 4'294'967.295;
    double ms = typingIntervalMs;
    if (std::isnan(ms)) ms = 15;
    if (ms < 0) ms = 0;
    if (ms > kMaxMs) ms = kMaxMs;
    const double microseconds = std::floor(ms * 1000);
    return microseconds >= 4'294'967'295.0 ? 4'294'967'295u : static_cast<uint32_t>(microseconds);
}

// ----- Human input -----

double AXActionExecutor::effectiveHumanQuietWindowSeconds() const {
    if (const std::optional<std::string> text = environment_.get(idleOverrideVariable)) {
        if (const std::optional<double> ms = parseDouble(*text); ms && *ms >= 0) return *ms / 1000;
    }
    return humanQuietWindowSeconds;
}

double AXActionExecutor::minimumIdle(std::initializer_list<PhysicalEvent> types) {
    double smallest = std::numeric_limits<double>::max();
    for (const PhysicalEvent type : types) {
        const std::optional<double> idle = input_.secondsSinceLastPhysicalEvent(type);
        if (idle && *idle >= 0 && *idle < smallest) smallest = *idle;
    }
    return smallest;
}

double AXActionExecutor::minimumPhysicalHIDIdleSeconds() {
    return minimumIdle({PhysicalEvent::keyDown, PhysicalEvent::leftMouseDown, PhysicalEvent::rightMouseDown,
                        PhysicalEvent::otherMouseDown, PhysicalEvent::mouseMoved, PhysicalEvent::scrollWheel});
}

double AXActionExecutor::minimumPhysicalKeyOrClickIdleSeconds() {
    return minimumIdle({PhysicalEvent::keyDown, PhysicalEvent::leftMouseDown, PhysicalEvent::rightMouseDown,
                        PhysicalEvent::otherMouseDown});
}

// ----- Workspace helpers -----

std::optional<std::string> AXActionExecutor::applicationName(int32_t pid) {
    const std::optional<RunningAppFacts> facts = workspace_.application(pid);
    return facts ? facts->localizedName : std::nullopt;
}

std::optional<RunningAppFacts> AXActionExecutor::frontmostApplication() {
    const int32_t pid = workspace_.frontmostPid();
    if (pid == 0) return std::nullopt;
    return workspace_.application(pid);
}

bool AXActionExecutor::focusPreserved(int32_t beforePid, int32_t targetPid) {
    if (beforePid == 0 || beforePid == targetPid) return true;
    const int32_t afterPid = workspace_.frontmostPid();
    return afterPid != 0 && afterPid == beforePid;
}

// ----- Guards -----

void AXActionExecutor::assertHandoverPreconditions(const std::string& action, int32_t targetPid,
                                                   const std::optional<std::string>& targetBundleId,
                                                   std::optional<std::string> targetAppName,
                                                   const std::optional<std::string>& targetWindowId) {
    if (!handoverConsentStore) {
        const std::string app =
            targetAppName ? *targetAppName
                          : (targetBundleId ? *targetBundleId : "PID " + std::to_string(targetPid));
        throw DriverError::handoverConsentRequired(action, app, "Handover consent store is not configured.");
    }
    if (!targetAppName) targetAppName = applicationName(targetPid);
    try {
        (void)handoverConsentStore->requireMatchingActiveGrant(activeSessionId, targetPid, targetBundleId,
                                                               targetAppName, targetWindowId, action);
    } catch (const ServiceError& error) {
        if (error.kind() == ServiceError::Case::handoverInterrupted) {
            throw DriverError::handoverInterrupted(error.textOr("action"), error.textOr("reason"));
        }
        if (error.kind() == ServiceError::Case::handoverConsentRequired) {
            throw DriverError::handoverConsentRequired(error.textOr("action"), error.textOr("app"),
                                                       error.textOr("reason"));
        }
        throw;
    }
    const double window = effectiveHumanQuietWindowSeconds();
    if (window > 0) {
        // A watch younger than the window cannot tell quiet from unseen: wait
        // out the rest of the window once, then judge what it saw.
        if (const double watched = input_.secondsWatched(); watched < window) {
            sleeper_.sleep(window - std::max(0.0, watched));
        }
        const double idle = minimumPhysicalHIDIdleSeconds();
        if (idle < window) {
            throw DriverError::userInputActive(action, "Physical human input detected " +
                                                           formatWholeMilliseconds(idle) +
                                                           "ms ago (quiet threshold " +
                                                           formatWholeMilliseconds(window) + "ms).");
        }
    }
}

std::string AXActionExecutor::focusMovedReason() {
    const std::optional<RunningAppFacts> now = frontmostApplication();
    const std::string name = now && now->localizedName ? *now->localizedName : "another application";
    return "Foreground focus moved to '" + name + "'; aborted immediately without re-activating target window.";
}

void AXActionExecutor::assertTargetStillFrontmostAndActive(const std::string& action, int32_t targetPid) {
    const std::optional<RunningAppFacts> front = frontmostApplication();
    if (front && front->processIdentifier == targetPid && front->isActive) return;
    // The name is read once more: the application in front now.
    throw DriverError::handoverInterrupted(action, focusMovedReason());
}

void AXActionExecutor::assertHandoverUninterrupted(const std::string& action, int32_t targetPid,
                                                   const std::optional<std::string>& targetBundleId,
                                                   const std::optional<std::string>& targetWindowId,
                                                   double turnStart) {
    if (handoverConsentStore) {
        const std::optional<std::string> name = applicationName(targetPid);
        try {
            (void)handoverConsentStore->requireMatchingActiveGrant(activeSessionId, targetPid, targetBundleId,
                                                                   name, targetWindowId, action);
        } catch (const std::exception&) {
            throw DriverError::handoverInterrupted(action, std::string(kGrantLostReason));
        }
    }
    assertTargetStillFrontmostAndActive(action, targetPid);
    if (effectiveHumanQuietWindowSeconds() > 0) {
        const double elapsed = std::max(0.0, clock_.seconds() - turnStart);
        if (minimumPhysicalKeyOrClickIdleSeconds() < elapsed) {
            throw DriverError::handoverInterrupted(action, std::string(kHumanKeystrokeReason));
        }
    }
}

void AXActionExecutor::activateTargetOnceAndVerifyFrontmost(
    const std::string& action, int32_t targetPid, const std::optional<std::string>& targetWindowTitle,
    bool isHandover) {
    if (const std::optional<RunningAppFacts> target = workspace_.application(targetPid);
        target && !target->isActive) {
        (void)workspace_.activate(targetPid, isHandover ? activationOptionsHandover : activationOptionsForce);
        sleeper_.sleep(activationSettleSeconds);
    }
    const std::optional<RunningAppFacts> front = frontmostApplication();
    if (!front) throw DriverError::targetVerificationFailed("No frontmost application detected on system.");
    if (front->processIdentifier == targetPid && front->isActive) {
        if (!targetWindowTitle || targetWindowTitle->empty()) return;
        const AttributeRead focused =
            accessibility_.copyAttribute(accessibility_.applicationElement(targetPid), "AXFocusedWindow");
        const ElementRef* window =
            focused.value ? std::get_if<ElementRef>(&*focused.value) : nullptr;
        if (!window || !*window) {
            throw DriverError::targetVerificationFailed(
                "Target window verification failed: target application has no focused window.");
        }
        const AttributeRead title = accessibility_.copyAttribute(*window, "AXTitle");
        const std::string* text = title.value ? std::get_if<std::string>(&*title.value) : nullptr;
        if (text && *text != *targetWindowTitle) {
            throw DriverError::targetVerificationFailed("Target window title mismatch: expected '" +
                                                        *targetWindowTitle + "' but active window is '" +
                                                        *text + "'.");
        }
        return;
    }
    const std::string name =
        front->localizedName ? *front->localizedName : "PID " + std::to_string(front->processIdentifier);
    const std::string pidText = std::to_string(targetPid);
    const std::string frontPid = std::to_string(front->processIdentifier);
    if (isHandover) {
        throw DriverError::handoverInterrupted(action, "Target PID " + pidText +
                                                           " is not frontmost (active app is '" + name +
                                                           "' PID " + frontPid +
                                                           "). Refusing to force focus steal.");
    }
    throw DriverError::targetVerificationFailed("Target PID " + pidText +
                                                " is not the frontmost active application (active "
                                                "application is '" +
                                                name + "' PID " + frontPid + ").");
}

// ----- Click and set value -----

void AXActionExecutor::refuseClick(const ElementRef& element, const ElementLocator& locator, int code) {
    const std::string subject = "Element '" + locator.refId + "' (role: " + locator.role + ")";
    if (code != AXResult::actionUnsupported) {
        // The element offers the action, and performing it failed.
        const std::string cause = code == AXResult::timedOut ? "the application did not answer in time"
                                  : code == AXResult::invalidElement ? "the element no longer exists"
                                                                     : "the application refused it";
        throw DriverError::actionExecutionFailed(
            "click", subject + " did not complete its press action: " + cause + ".");
    }
    std::string reason = subject + " offers no press or toggle action over the accessibility bus";
    const auto names = accessibility_.actionNames(element);
    if (const auto* list = std::get_if<std::vector<std::string>>(&names); list && !list->empty()) {
        reason += "; its actions are:";
        for (size_t i = 0; i < list->size(); ++i) reason += (i == 0 ? " " : ", ") + (*list)[i];
        reason += ".";
    } else {
        reason += ".";
    }
    if (const AttributeRead enabled = accessibility_.copyAttribute(element, "AXEnabled");
        enabled.value && std::holds_alternative<bool>(*enabled.value) && !std::get<bool>(*enabled.value)) {
        reason += " It is disabled.";
    }
    throw DriverError::unsupportedInputMode("click", reason + " No pointer event is sent in its place.");
}

void AXActionExecutor::assertShowing(const ElementRef& element, const ElementLocator& locator,
                                     const std::string& action) {
    const AttributeRead showing = accessibility_.copyAttribute(element, "AXShowing");
    if (!showing.value || !std::holds_alternative<bool>(*showing.value) || std::get<bool>(*showing.value)) {
        return;
    }
    throw DriverError::elementNotActionable(
        locator.refId, action,
        "it is not showing on screen (hidden, or inside a closed menu or popover), so nothing was sent to "
        "it. Next: open the part of the window that holds it, take a new snapshot and act on the new "
        "reference.");
}

void AXActionExecutor::assertTookFocus(const ElementRef& element, const ElementLocator& locator,
                                       const std::string& action) {
    for (int look = 0;; ++look) {
        const AttributeRead focused = accessibility_.copyAttribute(element, "AXFocused");
        if (!focused.value || !std::holds_alternative<bool>(*focused.value) || std::get<bool>(*focused.value)) {
            return;
        }
        if (look == 1) break;
        sleeper_.sleep(focusSettleSeconds);
    }
    throw DriverError::elementNotActionable(
        locator.refId, action,
        "it did not take the keyboard focus when asked (the application answered, but the focus stayed on "
        "another control), so no key was sent. Next: click into it (or move the focus to it with 'press "
        "tab'), take a new snapshot, check that it is focused, and try again.");
}

ActionExecutionResult AXActionExecutor::performElementAction(const ElementRef& element,
                                                             const ElementActionRequest& request) {
    const ElementLocator& locator = request.locator;
    switch (request.action) {
        case DesktopAction::click:
            return performClick(element, locator);
        case DesktopAction::setValue:
            return performSetValue(element, locator, request.text);
        case DesktopAction::focus:
            return performFocus(element, locator);
        case DesktopAction::type:
            return performType(element, locator, request.text, request.typing);
        case DesktopAction::press:
            break;
    }
    const std::string action(toString(request.action));
    throw DriverError::unsupportedOperation(action, "Action '" + action + "' has no element.");
}

ActionExecutionResult AXActionExecutor::performClick(const ElementRef& element,
                                                     const ElementLocator& locator) {
    assertShowing(element, locator, "click");
    const double start = clock_.seconds();
    const int32_t beforePid = workspace_.frontmostPid();
    std::string actionType = "AXPress";
    if (const int pressCode = accessibility_.performAction(element, "AXPress");
        pressCode != AXResult::success) {
        actionType = "AXConfirm";
        if (const int confirmCode = accessibility_.performAction(element, "AXConfirm");
            confirmCode != AXResult::success) {
            refuseClick(element, locator, pressCode != AXResult::actionUnsupported ? pressCode : confirmCode);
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
                     {"interactionMode", modeText(interactionMode)},
                     {"focusPreserved", preserved ? "true" : "false"}},
    };
}

ActionExecutionResult AXActionExecutor::performSetValue(const ElementRef& element,
                                                        const ElementLocator& locator,
                                                        const std::string& value) {
    assertShowing(element, locator, "set-value");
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
                     {"interactionMode", modeText(interactionMode)},
                     {"focusPreserved", preserved ? "true" : "false"}},
    };
}

// ----- Focus -----

ActionExecutionResult AXActionExecutor::performFocus(const ElementRef& element,
                                                     const ElementLocator& locator) {
    if (interactionMode == DesktopInteractionMode::background) {
        throw DriverError::sharedInputRequiresHandover("focus", std::string(kBackgroundFocusReason));
    }
    assertShowing(element, locator, "focus");
    if (interactionMode == DesktopInteractionMode::handover) {
        assertHandoverPreconditions("focus", locator.targetPid, locator.bundleId, std::nullopt,
                                    locator.windowId);
    }
    const double start = clock_.seconds();
    const int code = accessibility_.setAttribute(element, "AXFocused", true);
    const double end = clock_.seconds();
    if (code != AXResult::success) {
        throw DriverError::actionExecutionFailed("focus", "Failed to set focus attribute on '" +
                                                              locator.refId + "' (AXError: " +
                                                              std::to_string(code) + ").");
    }
    assertTookFocus(element, locator, "focus");
    return ActionExecutionResult{
        .outcome = ActionOutcomeStatus::confirmed,
        .action = "focus",
        .targetRefId = locator.refId,
        .message = "Element '" + locator.refId + "' focused successfully.",
        .isRetryable = false,
        .sideEffectState = "confirmed",
        .durationMs = (end - start) * 1000,
        .metadata = {{"refId", locator.refId},
                     {"role", locator.role},
                     {"interactionMode", modeText(interactionMode)}},
    };
}

// ----- Type -----

void AXActionExecutor::throwTypingFocusLost(int32_t targetPid) {
    if (interactionMode == DesktopInteractionMode::handover) {
        throw DriverError::handoverInterrupted("type", focusMovedReason());
    }
    throw DriverError::targetVerificationFailed("Target PID " + std::to_string(targetPid) +
                                                " lost foreground focus during typing.");
}

void AXActionExecutor::checkBeforeCharacter(const ElementLocator& locator, double turnStart) {
    const int32_t pid = locator.targetPid;
    if (interactionMode == DesktopInteractionMode::handover) {
        assertHandoverUninterrupted("type", pid, locator.bundleId, locator.windowId, turnStart);
        return;
    }
    // Isolated: frontmost is enough, active or not.
    if (workspace_.frontmostPid() != pid) throwTypingFocusLost(pid);
}

ActionExecutionResult AXActionExecutor::performType(const ElementRef& element, const ElementLocator& locator,
                                                    const std::string& text, const TypeOptions& options) {
    if (interactionMode == DesktopInteractionMode::background) {
        throw DriverError::sharedInputRequiresHandover("type", std::string(kBackgroundInputReason));
    }
    if (!allowPhysicalKeyboard) {
        throw DriverError::pilotKeyboardDisabled("type", std::string(kKeyboardDisabledReason));
    }
    assertShowing(element, locator, "type");
    const bool handover = interactionMode == DesktopInteractionMode::handover;
    const int32_t pid = locator.targetPid;
    if (handover) {
        assertHandoverPreconditions("type", pid, locator.bundleId, std::nullopt, locator.windowId);
    }
    activateTargetOnceAndVerifyFrontmost("type", pid, std::nullopt, handover);
    const double turnStart = clock_.seconds();

    (void)accessibility_.setAttribute(element, "AXFocused", true);
    // A toolkit that selects the whole text on focus would let the first key
    // replace it.
    (void)accessibility_.moveCaretToEnd(element);
    sleeper_.sleep(focusSettleSeconds);
    assertTookFocus(element, locator, "type");

    if (options.clearExisting) {
        if (handover) assertHandoverUninterrupted("type", pid, locator.bundleId, locator.windowId, turnStart);
        if (const int code = accessibility_.setAttribute(element, "AXValue", std::string());
            code != AXResult::success) {
            throw DriverError::actionExecutionFailed("type", "Failed to clear existing text on '" +
                                                                 locator.refId + "' (AXError: " +
                                                                 std::to_string(code) + ").");
        }
    }

    const double pause = typingIntervalMicroseconds(options.typingIntervalMs) / 1e6;
    struct TypingBracket {
        InputBackend& input;
        TypingBracket(InputBackend& backend, std::u32string_view upcoming) : input(backend) {
            input.beginTyping(upcoming);
        }
        ~TypingBracket() { input.endTyping(); }
        TypingBracket(const TypingBracket&) = delete;
        TypingBracket& operator=(const TypingBracket&) = delete;
    };
    const TypingBracket bracket(input_, Text::toScalars(text));
    for (const std::string& cluster : Text::graphemeClusters(text)) {
        checkBeforeCharacter(locator, turnStart);
        bool delivered = true;
        for (const char32_t codePoint : Text::toScalars(cluster)) {
            const InputPost result = input_.postCodePoint(pid, codePoint);
            if (result == InputPost::notFocused) throwTypingFocusLost(pid);
            if (result == InputPost::failed) {
                delivered = false;  // the rest of this character is skipped, without a pause
                break;
            }
        }
        if (delivered) sleeper_.sleep(pause);
    }
    if (options.pressReturnAfter) {
        checkBeforeCharacter(locator, turnStart);
        const InputPost result = input_.postKey(pid, kReturnKeysym, 0);
        if (result == InputPost::notFocused) throwTypingFocusLost(pid);
    }

    return ActionExecutionResult{
        .outcome = ActionOutcomeStatus::acknowledged,
        .action = "type",
        .targetRefId = locator.refId,
        .message = "Dispatched typed text to element '" + locator.refId + "' via PID-targeted input.",
        .isRetryable = false,
        .sideEffectState = "acknowledged",
        .durationMs = 0,
        .metadata = {{"interactionMode", modeText(interactionMode)}, {"delivery", std::string(kDelivery)}},
    };
}

// ----- Press -----

ActionExecutionResult AXActionExecutor::performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                                     const std::optional<WindowInfo>& targetWindow) {
    if (interactionMode == DesktopInteractionMode::background) {
        throw DriverError::sharedInputRequiresHandover("press", std::string(kBackgroundInputReason));
    }
    if (!allowPhysicalKeyboard) {
        throw DriverError::pilotKeyboardDisabled("press", std::string(kKeyboardDisabledReason));
    }
    if (combo.isDestructive() || isBlockedShortcut(combo)) {
        throw DriverError::destructiveShortcutBlocked(combo.rawString);
    }
    const bool handover = interactionMode == DesktopInteractionMode::handover;
    const std::optional<std::string> windowId =
        targetWindow ? std::optional<std::string>(targetWindow->id) : std::nullopt;
    if (handover) {
        assertHandoverPreconditions("press", targetApp.pid, targetApp.bundleId, targetApp.name, windowId);
    }
    activateTargetOnceAndVerifyFrontmost(
        "press", targetApp.pid, targetWindow ? std::optional<std::string>(targetWindow->title) : std::nullopt,
        handover);
    const double turnStart = clock_.seconds();
    if (handover) assertHandoverUninterrupted("press", targetApp.pid, targetApp.bundleId, windowId, turnStart);

    const std::optional<uint32_t> keysym = mapKeyToVirtualKeyCode(combo.key);
    if (!keysym) {
        throw DriverError::invalidKeyCombo(combo.rawString, "Unrecognized virtual key: '" + combo.key + "'");
    }
    switch (input_.postKey(targetApp.pid, *keysym, eventFlags(combo.modifiers))) {
        case InputPost::posted:
            break;
        case InputPost::notFocused:
            throw DriverError::actionExecutionFailed(
                "press", "Keyboard focus is not in the target application; nothing was posted.");
        case InputPost::failed:
            throw DriverError::actionExecutionFailed("press", "Failed to create CGEvent keyboard events.");
    }
    return ActionExecutionResult{
        .outcome = ActionOutcomeStatus::acknowledged,
        .action = "press",
        .targetRefId = std::nullopt,
        .message = "Dispatched key combination '" + combo.rawString + "' to target application '" +
                   targetApp.name + "' (PID " + std::to_string(targetApp.pid) + ").",
        .isRetryable = false,
        .sideEffectState = "acknowledged",
        .durationMs = 0,
        .metadata = {{"interactionMode", modeText(interactionMode)}, {"delivery", std::string(kDelivery)}},
    };
}

}  // namespace kestrane::platform
