#include "platform/AXActionExecutor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "core/DriverError.h"
#include "core/ServiceError.h"
#include "desktop/HandoverConsentStore.h"
#include "platform/AXElementReader.h"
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

constexpr uint32_t kBackSpaceKeysym = 0xff08;
constexpr uint32_t kSelectAllKeysym = 'a';  // with Control
constexpr size_t kReadBackPreviewCharacters = 80;

constexpr std::string_view kUnconfirmedNext =
    "unconfirmed: the application may have acted (a dialog may have opened), but it did not answer in "
    "time. Next: take a fresh snapshot before anything else.";

// Whether the value read back is the value that was sent, both as a
// snapshot shows them: the same text, or for a number the same number in the
// snapshot's form ("50" for a slider set to "50.0").
bool readsBackAs(const AXValue& read, const std::string& sent) {
    const std::optional<std::string> text = AXElementReader::valueText(read);
    if (!text) return false;
    if (*text == sent) return true;
    if (std::holds_alternative<AXNumber>(read)) {
        if (const std::optional<double> number = parseDouble(sent); number && std::isfinite(*number)) {
            return AXElementReader::valueText(AXNumber{*number, std::floor(*number) == *number}) == text;
        }
    }
    return false;
}

std::string preview(const std::string& text) {
    if (Text::graphemeCount(text) <= kReadBackPreviewCharacters) return text;
    return Text::graphemePrefix(text, kReadBackPreviewCharacters) + "…";
}

constexpr std::string_view kDisabledReason =
    "it is disabled (the application greys it out and takes no input there), so nothing was sent to it. "
    "Next: take a fresh snapshot once whatever enables it has happened (is_enabled true), then act on "
    "the new reference.";
constexpr std::string_view kReadOnlyReason =
    "it is read-only (the application does not mark its text editable), so nothing was written to it. "
    "Next: take a fresh snapshot and pick the editable field; this text can be read but not changed (an "
    "application that takes keys there still gets them typed without --clear).";
constexpr std::string_view kMarkedReadOnlyReason =
    "it is read-only (the application marks it read-only), so nothing was sent to it. Next: take a fresh "
    "snapshot and pick another field; this one can be read but not changed.";
// The most elements between an element and its window that are looked at;
// a snapshot walks 50 levels at most.
constexpr int kMaxContainers = 64;
constexpr std::string_view kReadOnlyNumberReason =
    "it is read-only (the application marks its value read-only), so nothing was written to it. Next: take a "
    "fresh snapshot and pick another field; this value can be read but not changed.";
// The most reads of a value after a write or after keys (readValueUntilSettled).
constexpr int kSettleLooks = 6;
// The most reads of a focus or a number after it was asked for
// (readBackUntil); the settle time bounds them first.
constexpr int kReadBackLooks = 40;

// A number as a snapshot shows it: "10", "0.5".
std::string numberText(double value) {
    return AXElementReader::valueText(AXNumber{value, std::isfinite(value) && std::floor(value) == value})
        .value_or("");
}

bool sameNumber(double a, double b) {
    return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

// Whether `shown` is `value` as a number field shows it: the number, with no
// leading zero before another digit ("0000" is a time edit at midnight).
bool showsAsNumber(const std::string& shown, double value) {
    const std::string text = Text::trimWhitespaceAndNewlines(shown);
    const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() > digits + 1 && text[digits] == '0' && text[digits + 1] >= '0' && text[digits + 1] <= '9')
        return false;
    const std::optional<double> number = parseDouble(text);
    return number && sameNumber(*number, value);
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
    throw DriverError::unsupportedInputMode("click", reason + " No pointer event is sent in its place.");
}

void AXActionExecutor::assertShowing(const ElementRef& element, const ElementLocator& locator,
                                     const std::string& action, const ShownRule& shown) {
    ReadSession session(accessibility_);
    if (shown.shows(session, element)) return;
    throw DriverError::elementNotActionable(
        locator.refId, action,
        "it is not showing on screen (hidden, or inside a closed menu or popover), so nothing was sent to "
        "it. Next: open the part of the window that holds it, take a new snapshot and act on the new "
        "reference.");
}

void AXActionExecutor::assertTookFocus(const ElementRef& element, const ElementLocator& locator,
                                       const std::string& action) {
    // An element that cannot tell passes.
    const auto tookOrCannotTell = [](const AttributeRead& read) {
        return !read.value || !std::holds_alternative<bool>(*read.value) || std::get<bool>(*read.value);
    };
    if (tookOrCannotTell(readBackUntil(element, "AXFocused", tookOrCannotTell))) return;
    throw DriverError::elementNotActionable(
        locator.refId, action,
        "it did not take the keyboard focus when asked (the application answered, but the focus stayed on "
        "another control), so no key was sent. Next: click into it (or move the focus to it with 'press "
        "tab'), take a new snapshot, check that it is focused, and try again.");
}

ActionExecutionResult AXActionExecutor::performElementAction(const ElementRef& element,
                                                             const ElementActionRequest& request,
                                                             const ShownRule& shown) {
    const ElementLocator& locator = request.locator;
    switch (request.action) {
        case DesktopAction::click:
            return performClick(element, locator, shown);
        case DesktopAction::setValue:
            return performSetValue(element, locator, request.text, shown);
        case DesktopAction::focus:
            return performFocus(element, locator, shown);
        case DesktopAction::type:
            return performType(element, locator, request.text, request.typing, shown);
        case DesktopAction::press:
            break;
    }
    const std::string action(toString(request.action));
    throw DriverError::unsupportedOperation(action, "Action '" + action + "' has no element.");
}

ActionExecutionResult AXActionExecutor::unconfirmed(const std::string& action, const ElementLocator& locator,
                                                    double start, const std::string& what) {
    const double end = clock_.seconds();
    return ActionExecutionResult{
        .outcome = ActionOutcomeStatus::attempted,
        .action = action,
        .targetRefId = locator.refId,
        .message = what + " " + std::string(kUnconfirmedNext),
        .isRetryable = false,
        .sideEffectState = "unknown",
        .durationMs = (end - start) * 1000,
        .metadata = {{"refId", locator.refId},
                     {"role", locator.role},
                     {"interactionMode", modeText(interactionMode)}},
    };
}

std::optional<bool> AXActionExecutor::readFlag(const ElementRef& element, std::string_view attribute) {
    const AttributeRead read = accessibility_.copyAttribute(element, attribute);
    if (!read.value || !std::holds_alternative<bool>(*read.value)) return std::nullopt;
    return std::get<bool>(*read.value);
}

std::optional<std::string> AXActionExecutor::readText(const ElementRef& element, std::string_view attribute) {
    const AttributeRead read = accessibility_.copyAttribute(element, attribute);
    if (!read.value || !std::holds_alternative<std::string>(*read.value)) return std::nullopt;
    return std::get<std::string>(*read.value);
}

bool AXActionExecutor::isSecureNow(const ElementRef& element, const ElementLocator& locator) {
    return locator.isSecure || (locator.role == "AXTextField" && readFlag(element, "AXMasked") == true);
}

std::string AXActionExecutor::secureFieldCause(const ElementRef& element) {
    const std::optional<std::string> role = readText(element, "AXRole");
    const std::optional<std::string> subrole = readText(element, "AXSubrole");
    if (role == "AXSecureTextField" || subrole == "AXSecureTextField") {
        return "the application marks it a password field";
    }
    if (const std::optional<std::string_view> keyword = AXElementReader::credentialKeyword(
            readText(element, "AXIdentifier"), readText(element, "AXDescription"), readText(element, "AXTitle"),
            readText(element, "AXRoleDescription"))) {
        return "its name, description or identifier holds the credential word '" + std::string(*keyword) +
               "' (inside a longer word too, as in 'spinner')";
    }
    return "the application shows its text masked";
}

void AXActionExecutor::assertEditable(const ElementRef& element, const ElementLocator& locator,
                                      const std::string& action) {
    if (readFlag(element, "AXEditable") != false) return;
    // Not editable: the refusal names the cause that holds.
    if (isMarkedReadOnly(element)) {
        throw DriverError::elementNotActionable(locator.refId, action, std::string(kMarkedReadOnlyReason));
    }
    if (isSecureNow(element, locator)) {
        throw DriverError::elementNotActionable(
            locator.refId, action,
            "it counts as a secure field: " + secureFieldCause(element) +
                ". A secure field's value is never read, so no number can be set there and checked, and its "
                "text is not marked editable, so nothing was sent to it. Next: to enter a value, focus it and "
                "type it without --clear (typed keys need no read-back).");
    }
    if (locator.role == "AXSpinButton") {
        const std::string shown = AXElementReader::valueText(
                                      accessibility_.copyAttribute(element, "AXValue").value.value_or(std::string()))
                                      .value_or("");
        // A spin box whose range holds one number, shown as that number (Qt
        // does not mark a spin box's text editable, and answers a spin box
        // of 0 to 0 as it answers its date and time edits).
        const std::optional<double> low = readNumber(element, "AXMinValue");
        const std::optional<double> high = readNumber(element, "AXMaxValue");
        if (low && high && *low == *high && showsAsNumber(shown, *low)) {
            const std::string only = numberText(*low);
            throw DriverError::elementNotActionable(
                locator.refId, action,
                "its range is " + only + " to " + numberText(*high) + ": it holds " + only +
                    " and takes no other number, so nothing was sent to it. Next: take a fresh snapshot "
                    "once the application has widened its range, then set the number on the new reference.");
        }
        // Qt's date and time edits: the value is no number, and a text
        // written there is shown without being taken.
        throw DriverError::elementNotActionable(
            locator.refId, action,
            "it shows '" + preview(shown) +
                "', which is no number: the application keeps its value (a date or a time) apart from that "
                "text and shows a written text without taking it, so a write there could not be checked; "
                "nothing was sent to it. Next: focus it and press up or down to step the part under the caret "
                "(left or right moves the caret to another part), then take a fresh snapshot to read what it "
                "shows.");
    }
    throw DriverError::elementNotActionable(locator.refId, action, std::string(kReadOnlyReason));
}

ElementRef AXActionExecutor::disabledContainer(const ElementRef& element) {
    std::vector<ElementRef> between;  // from the parent up
    ElementRef current = element;
    for (int step = 0; step < kMaxContainers; ++step) {
        const AttributeRead read = accessibility_.copyAttribute(current, "AXParent");
        const ElementRef* parent = read.value ? std::get_if<ElementRef>(&*read.value) : nullptr;
        if (!parent || !*parent) return nullptr;  // no window above it
        const std::optional<std::string> role = readText(*parent, "AXRole");
        if (role == "AXApplication") return nullptr;
        if (role != "AXWindow") {
            between.push_back(*parent);
            current = *parent;
            continue;
        }
        // Only a window that tells its state tells its containers' state
        // apart from a toolkit that marks none. A disabled window greys what
        // it holds as a disabled container does (GTK 4 marks only the
        // window).
        const std::optional<bool> windowEnabled = readFlag(*parent, "AXEnabled");
        if (!windowEnabled) return nullptr;
        if (!*windowEnabled) between.insert(between.begin(), *parent);
        // An element that carries its toolkit's enabled mark stands on its
        // own state, unless the container greys marked elements too
        // (Firefox's aria-disabled group).
        std::optional<bool> marked;
        for (const ElementRef& container : between) {
            if (container != *parent && readFlag(container, "AXEnabled") != false) continue;
            if (readFlag(container, "AXGreysMarked") == true) return container;
            if (!marked) marked = readFlag(element, "AXMarksEnabled") == true;
            if (!*marked) return container;
        }
        return nullptr;
    }
    return nullptr;
}

void AXActionExecutor::assertEnabled(const ElementRef& element, const ElementLocator& locator,
                                     const std::string& action) {
    if (readFlag(element, "AXEnabled") == false) {
        throw DriverError::elementNotActionable(locator.refId, action, std::string(kDisabledReason));
    }
    const ElementRef container = disabledContainer(element);
    if (!container) return;
    // GTK 4 greys the children of a disabled container without marking
    // them: their own state says enabled, and the application takes no
    // input there all the same.
    std::string what = readText(container, "AXRole").value_or("AXUnknown");
    if (const std::optional<std::string> title = readText(container, "AXTitle"); title && !title->empty()) {
        what += " '" + preview(*title) + "'";
    }
    throw DriverError::elementNotActionable(
        locator.refId, action,
        "it is disabled: it sits inside a disabled " + what +
            " (the application greys that out with all it holds and takes no input there), so nothing was sent "
            "to it. Next: take a fresh snapshot once whatever enables it has happened (is_enabled true), then "
            "act on the new reference.");
}

std::optional<double> AXActionExecutor::readNumber(const ElementRef& element, std::string_view attribute) {
    const AttributeRead read = accessibility_.copyAttribute(element, attribute);
    if (!read.value) return std::nullopt;
    if (const auto* number = std::get_if<AXNumber>(&*read.value)) return number->value;
    return std::nullopt;
}

bool AXActionExecutor::isMarkedReadOnly(const ElementRef& element) {
    const AttributeRead readOnly = accessibility_.copyAttribute(element, "AXReadOnly");
    return readOnly.value && std::holds_alternative<bool>(*readOnly.value) && std::get<bool>(*readOnly.value);
}

std::string AXActionExecutor::rangeText(const ElementRef& element) {
    const std::optional<double> low = readNumber(element, "AXMinValue");
    const std::optional<double> high = readNumber(element, "AXMaxValue");
    if (!low || !high || !(*low < *high)) return {};
    return " (it takes " + numberText(*low) + " to " + numberText(*high) + ")";
}

std::optional<double> AXActionExecutor::assertCanTakeValue(const ElementRef& element,
                                                           const ElementLocator& locator,
                                                           const std::string& value) {
    // A number field takes its number through its value, whatever its text
    // says about editing (Qt does not mark a spin box editable); a secure
    // field's value is never read.
    const std::optional<double> held =
        isSecureNow(element, locator) ? std::nullopt : readNumber(element, "AXNumericValue");
    if (!held) {
        assertEditable(element, locator, "set-value");
        return std::nullopt;
    }
    if (isMarkedReadOnly(element)) {
        throw DriverError::elementNotActionable(locator.refId, "set-value",
                                                std::string(kReadOnlyNumberReason));
    }
    const std::optional<double> number = parseDouble(Text::trimWhitespaceAndNewlines(value));
    if (!number || !std::isfinite(*number)) {
        throw DriverError::elementNotActionable(locator.refId, "set-value",
                                                "it holds a number (now " + numberText(*held) + ")" +
                                                    rangeText(element) + " and takes only a number, so '" +
                                                    preview(value) +
                                                    "' was not written. Next: set-value with a number.");
    }
    return *number;
}

void AXActionExecutor::assertOffersClick(const ElementRef& element, const ElementLocator& locator) {
    // The action performClick would choose: a press (a toggle counts as
    // one), else a confirm, else a menu-bar item's show-menu. Firefox
    // answers an empty list until it has filled its cache of actions, so a
    // list without one is read again over the settle time.
    const auto chooses = [](const std::variant<std::vector<std::string>, int>& names) {
        const auto* list = std::get_if<std::vector<std::string>>(&names);
        if (!list) return true;  // cannot tell: the click itself answers
        const auto offers = [&](std::string_view name) {
            return std::find(list->begin(), list->end(), name) != list->end();
        };
        return offers("AXPress") || offers("AXConfirm") ||
               (list->size() == 1 && list->front() == "AXShowMenu");
    };
    if (lookUntilAnswered([&] { return chooses(accessibility_.actionNames(element)); })) return;
    refuseClick(element, locator, AXResult::actionUnsupported);
}

void AXActionExecutor::assertCanTake(const ElementRef& element, const ElementActionRequest& request) {
    const ElementLocator& locator = request.locator;
    const std::string action(toString(request.action));
    assertEnabled(element, locator, action);
    if (request.action == DesktopAction::click) assertOffersClick(element, locator);
    if (request.action == DesktopAction::setValue) (void)assertCanTakeValue(element, locator, request.text);
    if (request.action == DesktopAction::type) {
        if (request.typing.clearExisting)
            assertCanClear(element, locator);
        else
            assertTakesKeys(element, locator);
    }
}

void AXActionExecutor::assertTakesKeys(const ElementRef& element, const ElementLocator& locator) {
    // Only a field marked read-only is refused: a text not marked editable
    // may take keys that drive the application (a calculator's display).
    if (isMarkedReadOnly(element)) {
        throw DriverError::elementNotActionable(locator.refId, "type", std::string(kMarkedReadOnlyReason));
    }
}

void AXActionExecutor::assertCanClear(const ElementRef& element, const ElementLocator& locator) {
    // A number field holds its value apart from the text it shows: emptying
    // the text leaves the value, and the clearing could never be read back.
    // It is told before its text's editability: Qt does not mark a spin box's
    // text editable, yet the spin box takes its number through set-value.
    if (const std::optional<double> held =
            isSecureNow(element, locator) ? std::nullopt : readNumber(element, "AXNumericValue")) {
        if (isMarkedReadOnly(element)) {
            throw DriverError::elementNotActionable(locator.refId, "type",
                                                    std::string(kReadOnlyNumberReason));
        }
        const std::string reason =
            "it holds a number (now " + numberText(*held) + ")" + rangeText(element) +
            ", which typing with --clear cannot empty, so nothing was sent to it. Next: "
            "set-value with the number, which writes the value itself.";
        throw DriverError::elementNotActionable(locator.refId, "type", reason);
    }
    assertEditable(element, locator, "type");
}

AttributeRead AXActionExecutor::readValueUntil(const ElementRef& element,
                                               const std::function<bool(const AttributeRead&)>& wanted) {
    // Some toolkits apply a write after answering it: one more look after a
    // settle before the answer counts.
    AttributeRead read = accessibility_.copyAttribute(element, "AXValue");
    if (wanted(read) || read.error == AXResult::timedOut || read.error == AXResult::invalidElement)
        return read;
    sleeper_.sleep(focusSettleSeconds);
    return accessibility_.copyAttribute(element, "AXValue");
}

AttributeRead AXActionExecutor::readBackUntil(const ElementRef& element, std::string_view attribute,
                                              const std::function<bool(const AttributeRead&)>& answered) {
    // Some applications (Firefox) apply a focus change or a number after
    // answering it: read again, a settle pause apart, until the application
    // has answered or the settle time has passed.
    AttributeRead read;
    (void)lookUntilAnswered([&] {
        read = accessibility_.copyAttribute(element, attribute);
        return answered(read) || read.error == AXResult::timedOut || read.error == AXResult::invalidElement;
    });
    return read;
}

bool AXActionExecutor::lookUntilAnswered(const std::function<bool()>& look) {
    const double start = clock_.seconds();
    for (int looks = 1;; ++looks) {
        if (look()) return true;
        if (looks >= kReadBackLooks || clock_.seconds() - start >= readBackSettleSeconds) return false;
        sleeper_.sleep(focusSettleSeconds);
    }
}

AttributeRead AXActionExecutor::readValueUntilSettled(
    const ElementRef& element, std::string_view attribute,
    const std::function<bool(const AttributeRead&)>& wanted) {
    // Keys and writes may be applied after their answer: read again until the
    // value is the wanted one or stops changing, a bounded number of times.
    AttributeRead read = accessibility_.copyAttribute(element, attribute);
    for (int look = 1; look < kSettleLooks; ++look) {
        if (wanted(read) || read.error == AXResult::timedOut || read.error == AXResult::invalidElement) break;
        sleeper_.sleep(focusSettleSeconds);
        AttributeRead again = accessibility_.copyAttribute(element, attribute);
        const bool same = again.error == read.error &&
                          (again.value && read.value ? AXElementReader::valueText(*again.value) ==
                                                           AXElementReader::valueText(*read.value)
                                                     : !again.value && !read.value);
        read = std::move(again);
        if (same && look >= 2) break;
    }
    return read;
}

ActionExecutionResult AXActionExecutor::performClick(const ElementRef& element, const ElementLocator& locator,
                                                     const ShownRule& shown) {
    assertShowing(element, locator, "click", shown);
    // Some toolkits answer a disabled control's action with success and do
    // nothing: the click would read as done.
    assertEnabled(element, locator, "click");
    const double start = clock_.seconds();
    const int32_t beforePid = workspace_.frontmostPid();
    const std::string clicked = "Clicked element '" + locator.refId + "':";
    std::string actionType = "AXPress";
    if (const int pressCode = accessibility_.performAction(element, "AXPress");
        pressCode != AXResult::success) {
        // An application that opens a modal dialog from inside the action
        // call answers only once the dialog closes: the press may well have
        // happened, and a second action would press again behind the dialog.
        if (pressCode == AXResult::timedOut) return unconfirmed("click", locator, start, clicked);
        actionType = "AXConfirm";
        int code = accessibility_.performAction(element, "AXConfirm");
        if (code == AXResult::actionUnsupported && pressCode == AXResult::actionUnsupported &&
            offersOnlyShowMenu(element)) {
            // A menu-bar item of some toolkits opens its menu only this way.
            actionType = "AXShowMenu";
            code = accessibility_.performAction(element, "AXShowMenu");
        }
        if (code == AXResult::timedOut) return unconfirmed("click", locator, start, clicked);
        if (code != AXResult::success) {
            refuseClick(element, locator, pressCode != AXResult::actionUnsupported ? pressCode : code);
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

bool AXActionExecutor::offersOnlyShowMenu(const ElementRef& element) {
    const auto names = accessibility_.actionNames(element);
    const auto* list = std::get_if<std::vector<std::string>>(&names);
    return list && list->size() == 1 && list->front() == "AXShowMenu";
}

ActionExecutionResult AXActionExecutor::performSetValue(const ElementRef& element,
                                                        const ElementLocator& locator,
                                                        const std::string& value, const ShownRule& shown) {
    assertShowing(element, locator, "set-value", shown);
    assertEnabled(element, locator, "set-value");
    if (const std::optional<double> number = assertCanTakeValue(element, locator, value)) {
        return setNumber(element, locator, *number);
    }
    // What the field held before, to tell a write the application changed
    // from one it dropped; a secure field's value is never read.
    const bool secure = isSecureNow(element, locator);
    std::optional<std::string> before;
    if (!secure) {
        const AttributeRead read = accessibility_.copyAttribute(element, "AXValue");
        if (read.value)
            before = AXElementReader::valueText(*read.value);
        else if (read.error == AXResult::noValue)
            before = std::string();
    }
    const double start = clock_.seconds();
    const int32_t beforePid = workspace_.frontmostPid();
    const int code = accessibility_.setAttribute(element, "AXValue", value);
    const std::string written = "Set value on element '" + locator.refId + "':";
    if (code == AXResult::timedOut) return unconfirmed("set-value", locator, start, written);
    if (code != AXResult::success) {
        throw DriverError::actionExecutionFailed(
            "set-value", "Failed to set accessibility value attribute on '" + locator.refId +
                             "' (AXError: " + std::to_string(code) + ").");
    }
    // The write's own answer proves nothing: toolkits answer success for a
    // read-only text and for a field that drops the change. Only the value
    // read back from the application confirms it.
    const auto matches = [&](const AttributeRead& read) {
        if (!read.value) return value.empty() && read.error == AXResult::noValue;
        return readsBackAs(*read.value, value);
    };
    ActionExecutionResult result{
        .outcome = ActionOutcomeStatus::confirmed,
        .action = "set-value",
        .targetRefId = locator.refId,
        .message = "Successfully set value on element '" + locator.refId + "'.",
        .isRetryable = false,
        .sideEffectState = "confirmed",
        .durationMs = 0,
        .metadata = {{"refId", locator.refId},
                     {"role", locator.role},
                     {"interactionMode", modeText(interactionMode)}},
    };
    if (secure) {
        // A secure field's value is never read: the write stays unconfirmed.
        result.outcome = ActionOutcomeStatus::acknowledged;
        result.sideEffectState = "acknowledged";
        result.message = "Set value on secure element '" + locator.refId +
                         "'; a secure field's value is never read back, so the change is not confirmed.";
    } else {
        const AttributeRead read = readValueUntil(element, matches);
        if (read.error == AXResult::timedOut) return unconfirmed("set-value", locator, start, written);
        if (!matches(read)) {
            const std::optional<std::string> now =
                read.value
                    ? AXElementReader::valueText(*read.value)
                    : (read.error == AXResult::noValue ? std::optional<std::string>("") : std::nullopt);
            if (!now) {
                result.outcome = ActionOutcomeStatus::attempted;
                result.sideEffectState = "unknown";
                result.message =
                    written +
                    " the application accepted the write, but the value cannot be read "
                    "back (AXError " +
                    std::to_string(read.error) +
                    "), so the change is not confirmed. Next: take a fresh snapshot before anything "
                    "else.";
            } else if (before && *now != *before) {
                // Neither what was sent nor what was there: the application
                // made its own change of it (cut to a length, clamped).
                result.outcome = ActionOutcomeStatus::attempted;
                result.sideEffectState = "unknown";
                result.message =
                    written + " the application changed it to '" + preview(*now) + "' (it was '" +
                    preview(*before) +
                    "'), not to the value sent. Next: take a fresh snapshot to see what it holds "
                    "before anything else.";
            } else {
                throw DriverError::elementNotActionable(
                    locator.refId, "set-value",
                    "the application answered the write, but the value reads back as '" + preview(*now) +
                        "', not the value sent, so the change did not happen as asked. Next: take a fresh "
                        "snapshot to see what it holds; a field that refuses a written value may take it "
                        "typed (focus it, then type), a read-only one takes none.");
            }
        }
    }
    result.durationMs = (clock_.seconds() - start) * 1000;
    result.metadata["focusPreserved"] = focusPreserved(beforePid, locator.targetPid) ? "true" : "false";
    return result;
}

ActionExecutionResult AXActionExecutor::setNumber(const ElementRef& element, const ElementLocator& locator,
                                                  double number) {
    const std::optional<double> before = readNumber(element, "AXNumericValue");
    const std::string sent = numberText(number);
    const double start = clock_.seconds();
    const int32_t beforePid = workspace_.frontmostPid();
    const std::string written = "Set value on element '" + locator.refId + "':";
    // The number itself, not its text: a spin button's text may change while
    // its value stays, and only the value is what the application holds.
    const int code =
        accessibility_.setAttribute(element, "AXValue", AXNumber{number, std::floor(number) == number});
    if (code == AXResult::timedOut) return unconfirmed("set-value", locator, start, written);
    const auto holds = [&](const AttributeRead& read) {
        const auto* held = read.value ? std::get_if<AXNumber>(&*read.value) : nullptr;
        return held && sameNumber(held->value, number);
    };
    // A number other than the one held before is the application's own
    // answer (clamped, rounded): it comes at once.
    const auto answered = [&](const AttributeRead& read) {
        const auto* now = read.value ? std::get_if<AXNumber>(&*read.value) : nullptr;
        return holds(read) || (now && before && !sameNumber(now->value, *before));
    };
    const AttributeRead read = code == AXResult::success
                                   ? readBackUntil(element, "AXNumericValue", answered)
                                   : accessibility_.copyAttribute(element, "AXNumericValue");
    if (read.error == AXResult::timedOut) return unconfirmed("set-value", locator, start, written);
    const auto* held = read.value ? std::get_if<AXNumber>(&*read.value) : nullptr;
    if (code != AXResult::success && !held) {
        throw DriverError::actionExecutionFailed(
            "set-value", "Failed to set accessibility value attribute on '" + locator.refId +
                             "' (AXError: " + std::to_string(code) + ").");
    }
    const auto answer = [&](ActionOutcomeStatus outcome, std::string message, std::string sideEffect) {
        return ActionExecutionResult{
            .outcome = outcome,
            .action = "set-value",
            .targetRefId = locator.refId,
            .message = std::move(message),
            .isRetryable = false,
            .sideEffectState = std::move(sideEffect),
            .durationMs = (clock_.seconds() - start) * 1000,
            .metadata = {{"refId", locator.refId},
                         {"role", locator.role},
                         {"interactionMode", modeText(interactionMode)},
                         {"focusPreserved", focusPreserved(beforePid, locator.targetPid) ? "true" : "false"}},
        };
    };
    if (!held) {
        return answer(ActionOutcomeStatus::attempted,
                      written + " the application accepted the number " + sent +
                          ", but its value cannot be read back (AXError " + std::to_string(read.error) +
                          "), so the change is not confirmed. Next: take a fresh snapshot before anything else.",
                      "unknown");
    }
    if (sameNumber(held->value, number)) {
        return answer(ActionOutcomeStatus::confirmed,
                      "Successfully set value on element '" + locator.refId + "'; the application holds " + sent +
                          ".",
                      "confirmed");
    }
    // Clamped to its range, rounded to its steps, or refused: the error names
    // what the application holds now.
    const std::string now = numberText(held->value);
    std::string what = "the application holds " + now + ", not the " + sent + " sent";
    if (before && !sameNumber(*before, held->value)) {
        what += ": it changed it to '" + now + "' (it was '" + numberText(*before) + "')";
    } else if (code != AXResult::success) {
        what += ": it refused the number (AXError " + std::to_string(code) + ")";
    } else {
        what += ": it kept its value";
    }
    throw DriverError::elementNotActionable(locator.refId, "set-value",
                                            what + rangeText(element) +
                                                ", so the change did not happen as asked. Next: take a fresh "
                                                "snapshot to see what it holds, and set "
                                                "a number it takes.");
}

// ----- Focus -----

ActionExecutionResult AXActionExecutor::performFocus(const ElementRef& element, const ElementLocator& locator,
                                                     const ShownRule& shown) {
    if (interactionMode == DesktopInteractionMode::background) {
        throw DriverError::sharedInputRequiresHandover("focus", std::string(kBackgroundFocusReason));
    }
    assertShowing(element, locator, "focus", shown);
    assertEnabled(element, locator, "focus");
    if (interactionMode == DesktopInteractionMode::handover) {
        assertHandoverPreconditions("focus", locator.targetPid, locator.bundleId, std::nullopt,
                                    locator.windowId);
    }
    const double start = clock_.seconds();
    const int code = accessibility_.setAttribute(element, "AXFocused", true);
    const double end = clock_.seconds();
    const auto confirmed = [&](std::string message) {
        return ActionExecutionResult{
            .outcome = ActionOutcomeStatus::confirmed,
            .action = "focus",
            .targetRefId = locator.refId,
            .message = std::move(message),
            .isRetryable = false,
            .sideEffectState = "confirmed",
            .durationMs = (end - start) * 1000,
            .metadata = {{"refId", locator.refId},
                         {"role", locator.role},
                         {"interactionMode", modeText(interactionMode)}},
        };
    };
    if (code == AXResult::timedOut) {
        return unconfirmed("focus", locator, start, "Focused element '" + locator.refId + "':");
    }
    if (code == AXResult::failure || code == AXResult::actionUnsupported ||
        code == AXResult::attributeUnsupported) {
        // GTK 4 turns every focus request over the bus down, also for the
        // element that holds the focus already: that one is where it was asked.
        if (readFlag(element, "AXFocused") == true) {
            return confirmed("Element '" + locator.refId + "' holds the keyboard focus; it already held it.");
        }
        // The toolkit turns focus requests over the accessibility bus down
        // (GTK 4 does, every time): asking again changes nothing.
        throw DriverError::elementNotActionable(
            locator.refId, "focus",
            "the application refused the focus request (its toolkit does not move the focus when asked over "
            "the accessibility bus), so the focus stayed where it was. Next: to write a value, use "
            "set-value, "
            "which needs no focus; to type, click into the field or move the focus to it with 'press tab'.");
    }
    if (code != AXResult::success) {
        throw DriverError::actionExecutionFailed("focus", "Failed to set focus attribute on '" +
                                                              locator.refId + "' (AXError: " +
                                                              std::to_string(code) + ").");
    }
    assertTookFocus(element, locator, "focus");
    return confirmed("Element '" + locator.refId + "' focused successfully.");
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

std::optional<ActionExecutionResult> AXActionExecutor::clearBeforeTyping(const ElementRef& element,
                                                                         const ElementLocator& locator,
                                                                         double turnStart) {
    // Empty: no text, or no value at all. Absent: the value cannot be read.
    const auto isEmpty = [](const AttributeRead& read) -> std::optional<bool> {
        if (!read.value) {
            if (read.error == AXResult::noValue) return true;
            return std::nullopt;
        }
        const std::optional<std::string> text = AXElementReader::valueText(*read.value);
        return text && text->empty();
    };
    const auto text = [](const AttributeRead& read) {
        return read.value ? AXElementReader::valueText(*read.value).value_or("") : std::string();
    };
    const int code = accessibility_.setAttribute(element, "AXValue", std::string());
    AttributeRead read = readValueUntil(element, [&](const AttributeRead& r) { return isEmpty(r) == true; });
    const std::optional<bool> empty = isEmpty(read);
    // A write that answered success on a value that cannot be read back is
    // taken at its word: nothing better can be known.
    if (empty == true || (!empty && code == AXResult::success)) return std::nullopt;
    const AttributeRead before = read;

    // The field ignored the write (or refused it): select all and delete, as
    // a person would, under the same checks as every typed key.
    const int32_t pid = locator.targetPid;
    for (const auto& [keysym, modifiers] :
         {std::pair{kSelectAllKeysym, InputModifier::control}, std::pair{kBackSpaceKeysym, uint32_t{0}}}) {
        checkBeforeCharacter(locator, turnStart);
        if (input_.postKey(pid, keysym, modifiers) == InputPost::notFocused) throwTypingFocusLost(pid);
    }
    // The keys may land after their answer: read until the field settles.
    read =
        readValueUntilSettled(element, "AXValue", [&](const AttributeRead& r) { return isEmpty(r) == true; });
    if (isEmpty(read) == true) return std::nullopt;

    // The keys went out and the field is not empty: they may have changed
    // it all the same (deleted a selection, one character), so nothing is
    // typed and the answer says what it holds now.
    std::string holds;
    if (!read.value) {
        holds = "its text cannot be read back (AXError " + std::to_string(read.error) + ")";
    } else if (isSecureNow(element, locator)) {
        holds = "it now holds " + std::to_string(Text::graphemeCount(text(read))) + " characters (it held " +
                std::to_string(Text::graphemeCount(text(before))) + ")";
    } else if (before.value && text(read) != text(before)) {
        holds = "its text now reads '" + preview(text(read)) + "' (it was '" + preview(text(before)) + "')";
    } else {
        holds = "its text still reads '" + preview(text(read)) + "'";
    }
    return ActionExecutionResult{
        .outcome = ActionOutcomeStatus::attempted,
        .action = "type",
        .targetRefId = locator.refId,
        .message =
            "Typed nothing into element '" + locator.refId +
            "': it kept its text when written empty, so select-all and BackSpace keys were sent to empty "
            "it; " +
            holds +
            ", so the text was not typed. Next: take a fresh snapshot to see what it holds before "
            "anything else; a field that keeps its text takes typing without --clear.",
        .isRetryable = false,
        .sideEffectState = "unknown",
        .durationMs = 0,
        .metadata = {{"interactionMode", modeText(interactionMode)}, {"delivery", std::string(kDelivery)}},
    };
}

ActionExecutionResult AXActionExecutor::performType(const ElementRef& element, const ElementLocator& locator,
                                                    const std::string& text, const TypeOptions& options,
                                                    const ShownRule& shown) {
    if (interactionMode == DesktopInteractionMode::background) {
        throw DriverError::sharedInputRequiresHandover("type", std::string(kBackgroundInputReason));
    }
    if (!allowPhysicalKeyboard) {
        throw DriverError::pilotKeyboardDisabled("type", std::string(kKeyboardDisabledReason));
    }
    assertShowing(element, locator, "type", shown);
    assertEnabled(element, locator, "type");
    // The select-all and delete keys of the clearing fallback would change a
    // field that takes no text written (a calculator's display).
    if (options.clearExisting)
        assertCanClear(element, locator);
    else
        assertTakesKeys(element, locator);
    // Keys sent to a text the application does not mark editable may drive
    // it all the same; the answer says they were not read back.
    const bool notMarkedEditable = readFlag(element, "AXEditable") == false;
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
        if (std::optional<ActionExecutionResult> kept = clearBeforeTyping(element, locator, turnStart)) {
            return std::move(*kept);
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
        .message = "Dispatched typed text to element '" + locator.refId + "' via PID-targeted input" +
                   (notMarkedEditable ? ": the keys went to the application; the field is not marked editable, "
                                        "so the text was not read back."
                                      : "."),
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
