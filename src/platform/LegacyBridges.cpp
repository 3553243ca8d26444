#include "platform/LegacyBridges.h"

#include <exception>

#include "core/KeyCombo.h"
#include "platform/AXActionExecutor.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane::platform {

namespace {

constexpr std::string_view kTypingOffForText =
    "Typing is off on this launch. Next: start kestrane mcp with --interaction-mode handover or isolated, or "
    "pass --enable-keyboard. set-value writes the accessibility value without keystrokes.";

std::string describe(const std::exception& error) {
    return error.what();
}

}  // namespace

std::string ActionError::description() const {
    switch (kind_) {
        case Kind::elementNotFound:
            return "Element with reference ID '" + payload_ +
                   "' not found. UI may have shifted; capture a fresh snapshot.";
        case Kind::actionFailed:
            return "Action execution failed: " + payload_;
        case Kind::invalidKeyCombo:
            return "Unrecognized key combo: '" + payload_ + "'";
        case Kind::notSupported:
            return "Requested operation is not supported by this element.";
    }
    return {};
}

AccessibilityBridge::AccessibilityBridge(const LegacyBridgeParts& parts)
    : parts_(parts),
      reader_(parts.accessibility, parts.clock),
      resolver_(parts.workspace, parts.accessibility) {}

std::optional<AXValue> AccessibilityBridge::getAttribute(const ElementRef& element,
                                                         std::string_view attribute) {
    ReadSession session(parts_.accessibility);
    return session.copyAttribute(element, attribute).value;
}

std::optional<AXPoint> AccessibilityBridge::getPosition(const ElementRef& element) {
    ReadSession session(parts_.accessibility);
    return session.position(element);
}

std::optional<AXSize> AccessibilityBridge::getSize(const ElementRef& element) {
    ReadSession session(parts_.accessibility);
    return session.size(element);
}

std::vector<std::string> AccessibilityBridge::getActions(const ElementRef& element) {
    ReadSession session(parts_.accessibility);
    return session.actionNames(element);
}

std::optional<SnapshotResult> AccessibilityBridge::captureSnapshot(const RunningAppFacts& app,
                                                                   int64_t maxDepth, bool skeleton) {
    const int32_t pid = app.processIdentifier;
    ResolvedApp resolved{pid,
                         app.localizedName.value_or("Unknown"),
                         app.bundleIdentifier,
                         resolver_.getProcessStartTime(pid),
                         app.isActive,
                         app.isHidden};
    const SnapshotOptions options = SnapshotOptions::make(skeleton, maxDepth, 1000, 256, true, std::nullopt);
    const std::string snapshotId = "s" + Text::asciiLower(uuidV4().substr(0, 8));
    CaptureResult capture;
    try {
        capture = reader_.captureSnapshot(resolved, options, snapshotId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    parts_.driver.registry().registerSnapshot(snapshotId, std::move(capture.elementMap));
    LastCapture last{.app = std::move(resolved), .snapshotId = snapshotId, .locators = {}};
    for (ElementLocator& locator : capture.locators) {
        std::string refId = locator.refId;
        last.locators.emplace(std::move(refId), std::move(locator));
    }
    {
        std::lock_guard guard(lock_);
        last_ = std::move(last);
    }
    return std::move(capture.snapshot);
}

std::optional<AccessibilityBridge::LastCapture> AccessibilityBridge::lastCapture() const {
    std::lock_guard guard(lock_);
    return last_;
}

std::variant<ElementRef, ActionError> ActionBridge::resolve(const std::string& refId) const {
    ElementRef element = parts_.driver.registry().resolve(refId);
    if (!element) return ActionError::elementNotFound(refId);
    return element;
}

std::variant<ElementLocator, ActionError> ActionBridge::locatorOf(const std::string& refId) const {
    if (auto resolved = resolve(refId); std::holds_alternative<ActionError>(resolved))
        return std::get<ActionError>(resolved);
    const std::optional<AccessibilityBridge::LastCapture> last = captures_.lastCapture();
    if (!last) return ActionError::elementNotFound(refId);
    // A short reference ("e5") names an element of the last capture.
    const bool isShort = refId.find(':') == std::string::npos && !refId.starts_with("@");
    const std::string full = isShort ? "@" + last->snapshotId + ":" + refId : refId;
    const auto found = last->locators.find(full);
    // Only elements of the bridge's own capture can be checked before a
    // keyboard operation; anything else is not found.
    if (found == last->locators.end()) return ActionError::elementNotFound(refId);
    return found->second;
}

ActionBridgeResult ActionBridge::click(const std::string& refId) {
    auto resolved = resolve(refId);
    if (auto* error = std::get_if<ActionError>(&resolved)) return *error;
    const ElementRef& element = std::get<ElementRef>(resolved);
    if (parts_.accessibility.performAction(element, "AXPress") == AXResult::success)
        return "Clicked element " + refId + " via AXPress action.";
    if (parts_.accessibility.performAction(element, "AXConfirm") == AXResult::success)
        return "Clicked element " + refId + " via AXConfirm action.";
    return ActionError::actionFailed(
        "Element does not support native AXPress or AXConfirm action. Coordinate-based pointer clicks are "
        "eliminated by security policy.");
}

ActionBridgeResult ActionBridge::setValue(const std::string& refId, const std::string& value) {
    auto resolved = resolve(refId);
    if (auto* error = std::get_if<ActionError>(&resolved)) return *error;
    const int result =
        parts_.accessibility.setAttribute(std::get<ElementRef>(resolved), "AXValue", AXValue(value));
    if (result == AXResult::success) return "Set value of element " + refId + ".";
    return ActionError::actionFailed("Failed to set value attribute (AXError: " + std::to_string(result) +
                                     ").");
}

ActionBridgeResult ActionBridge::focus(const std::string& refId) {
    auto located = locatorOf(refId);
    if (auto* error = std::get_if<ActionError>(&located)) return *error;
    try {
        (void)parts_.driver.performElementAction(
            ElementActionRequest::focus(std::get<ElementLocator>(located)));
    } catch (const std::exception& e) {
        return ActionError::actionFailed(describe(e));
    }
    return "Focused element " + refId + ".";
}

ActionBridgeResult ActionBridge::type(const std::string& refId, const std::string& text) {
    // The switch comes before the reference is looked at.
    if (!parts_.driver.allowPhysicalKeyboard())
        return ActionError::actionFailed(std::string(kTypingOffForText));
    auto located = locatorOf(refId);
    if (auto* error = std::get_if<ActionError>(&located)) return *error;
    try {
        (void)parts_.driver.performElementAction(
            ElementActionRequest::type(std::get<ElementLocator>(located), text, TypeOptions::defaults()));
    } catch (const std::exception& e) {
        return ActionError::actionFailed(describe(e));
    }
    return "Typed text into element " + refId + ".";
}

ActionBridgeResult ActionBridge::press(const std::string& combination) {
    if (!parts_.driver.allowPhysicalKeyboard())
        return ActionError::actionFailed(std::string(typingOffMessage));
    KeyCombo combo;
    try {
        combo = KeyCombo::parse(combination);
    } catch (const std::exception&) {
        return ActionError::invalidKeyCombo(combination);
    }
    if (combo.isDestructive() || AXActionExecutor::isBlockedShortcut(combo))
        return ActionError::actionFailed("Destructive shortcut blocked by security policy: '" + combination +
                                         "'");
    if (!AXActionExecutor::mapKeyToVirtualKeyCode(combo.key))
        return ActionError::invalidKeyCombo("Unknown key: '" + combo.key + "'");
    const std::optional<AccessibilityBridge::LastCapture> last = captures_.lastCapture();
    if (!last) return ActionError::actionFailed("No target application: capture a snapshot first.");
    try {
        (void)parts_.driver.performPress(combo, last->app, std::nullopt);
    } catch (const std::exception& e) {
        return ActionError::actionFailed(describe(e));
    }
    return "Pressed key combo: " + combination + ".";
}

bool ProcessBridge::checkAccessibilityPermission(bool promptIfNeeded) {
    return parts_.driver.checkPermissions(promptIfNeeded).isGranted;
}

std::optional<RunningAppFacts> ProcessBridge::findApp(std::string_view text) {
    std::vector<RunningAppFacts> running = resolver_.liveRunningApplications();
    std::erase_if(running, [](const RunningAppFacts& app) { return app.isTerminated; });
    try {
        return AppResolver::resolve(AppQuery::fromString(text), running);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kestrane::platform
