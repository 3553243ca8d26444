#pragma once
// Three small facades beside the native driver, the older and simpler
// programming surface of the platform layer: attribute reads and a one-call
// snapshot (AccessibilityBridge), element actions and key presses by
// reference (ActionBridge, reporting ActionError values instead of
// throwing), and the application lists (ProcessBridge). Nothing in the
// program calls them; the desktop service reaches the platform only through
// the driver.
//
// They are objects over the native driver and its registry, never process
// singletons. Focus, typing and key presses go through the driver's guarded
// operations (self-target, interaction mode, hand-over, human input,
// verification) on the locators of the bridge's own last capture, and a key
// press goes to that capture's application only. Click and set-value use the
// accessibility actions alone, which move neither the pointer nor the focus.
//
// Calls run on the caller's thread and block while the application answers.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/DesktopModel.h"
#include "core/DriverInputs.h"
#include "core/ElementLocator.h"
#include "core/ElementTree.h"
#include "platform/AXElementReader.h"
#include "platform/AccessibilityBackend.h"
#include "platform/AppResolver.h"
#include "platform/NativeAccessibilityDriver.h"
#include "support/Time.h"

namespace kestrane::platform {

class ActionError {
  public:
    enum class Kind { elementNotFound, actionFailed, invalidKeyCombo, notSupported };

    static ActionError elementNotFound(std::string refId) {
        return {Kind::elementNotFound, std::move(refId)};
    }
    static ActionError actionFailed(std::string message) { return {Kind::actionFailed, std::move(message)}; }
    static ActionError invalidKeyCombo(std::string text) { return {Kind::invalidKeyCombo, std::move(text)}; }
    static ActionError notSupported() { return {Kind::notSupported, {}}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The reference id, message or combination text the case carries.
    [[nodiscard]] const std::string& payload() const { return payload_; }
    [[nodiscard]] std::string description() const;

    friend bool operator==(const ActionError&, const ActionError&) = default;

  private:
    ActionError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

// A success message, or the error.
using ActionBridgeResult = std::variant<std::string, ActionError>;

// What the bridges stand on; every reference outlives them.
struct LegacyBridgeParts {
    AccessibilityBackend& accessibility;
    WorkspaceBackend& workspace;
    const Clock& clock;
    NativeAccessibilityDriver& driver;  // its registry, keyboard switch and guarded operations
};

class AccessibilityBridge {
  public:
    explicit AccessibilityBridge(const LegacyBridgeParts& parts);

    // Absent on any error.
    [[nodiscard]] std::optional<AXValue> getAttribute(const ElementRef& element, std::string_view attribute);
    [[nodiscard]] std::optional<AXPoint> getPosition(const ElementRef& element);
    [[nodiscard]] std::optional<AXSize> getSize(const ElementRef& element);
    [[nodiscard]] std::vector<std::string> getActions(const ElementRef& element);

    // Captures the application under the snapshot id "s" + 8 lower-case
    // hexadecimal digits (maxDepth clamped to 1..50, 1000 elements,
    // 256-character strings, bounds, every window), replaces the driver's
    // registry with the capture's elements and keeps its locators and
    // application for ActionBridge. Absent when the capture fails.
    [[nodiscard]] std::optional<SnapshotResult> captureSnapshot(const RunningAppFacts& app, int64_t maxDepth,
                                                                bool skeleton);

    struct LastCapture {
        ResolvedApp app;
        std::string snapshotId;
        std::map<std::string, ElementLocator> locators;  // by full reference id
    };
    [[nodiscard]] std::optional<LastCapture> lastCapture() const;

  private:
    LegacyBridgeParts parts_;
    AXElementReader reader_;
    AppResolver resolver_;
    mutable std::mutex lock_;
    std::optional<LastCapture> last_;
};

class ActionBridge {
  public:
    // `captures` outlives the bridge: its last capture names the elements and
    // the application the keyboard operations may reach.
    ActionBridge(const LegacyBridgeParts& parts, const AccessibilityBridge& captures)
        : parts_(parts), captures_(captures) {}

    ActionBridgeResult click(const std::string& refId);
    ActionBridgeResult setValue(const std::string& refId, const std::string& value);
    ActionBridgeResult focus(const std::string& refId);
    ActionBridgeResult type(const std::string& refId, const std::string& text);
    ActionBridgeResult press(const std::string& combination);

    static constexpr std::string_view typingOffMessage =
        "Typing is off on this launch. Next: start kestrane mcp with --interaction-mode handover or "
        "isolated, or "
        "pass --enable-keyboard.";

  private:
    // The live element of a reference, or elementNotFound.
    std::variant<ElementRef, ActionError> resolve(const std::string& refId) const;
    // The locator of the last capture for a reference the registry resolves.
    std::variant<ElementLocator, ActionError> locatorOf(const std::string& refId) const;

    LegacyBridgeParts parts_;
    const AccessibilityBridge& captures_;
};

class ProcessBridge {
  public:
    explicit ProcessBridge(const LegacyBridgeParts& parts)
        : parts_(parts), resolver_(parts.workspace, parts.accessibility) {}

    // Whether accessibility control is trusted (the driver's answer).
    [[nodiscard]] bool checkAccessibilityPermission(bool promptIfNeeded);
    [[nodiscard]] std::vector<AppInfo> listApps() { return resolver_.listApplications(); }
    [[nodiscard]] std::vector<WindowInfo> listWindows() { return resolver_.listWindows(); }
    // The live application a name, pid or bundle id names; absent when none
    // or more than one does.
    [[nodiscard]] std::optional<RunningAppFacts> findApp(std::string_view text);

  private:
    LegacyBridgeParts parts_;
    AppResolver resolver_;
};

}  // namespace kestrane::platform
