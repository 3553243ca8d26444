#pragma once
// The in-memory desktop that `--mock` shows: three applications, one window
// each, with short accessibility trees. The model is plain data shared by
// reference (the mock driver changes fields in place and holds every lock);
// the conversions build the shared desktop records the service layer reads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DesktopModel.h"
#include "core/ElementLocator.h"
#include "core/ElementTree.h"

namespace kestrane {

struct MockElementNode;
using MockElementRef = std::shared_ptr<MockElementNode>;

// One element of a window's tree. Shared by reference: a child's position in
// `children` is the index used in locator paths.
struct MockElementNode final {
    std::string id = {};  // reported as the node's identifier and the locator's identifier
    std::string role = {};
    std::optional<std::string> subrole = {};
    std::optional<std::string> title = {};
    std::optional<std::string> value = {};
    std::optional<std::string> desc = {};
    WindowBounds bounds = {};
    bool isEnabled = true;
    bool isFocused = false;
    bool isSecure = false;  // its value is never reported
    std::vector<std::string> actions = {};
    std::vector<MockElementRef> children = {};
    // Run by the driver with its world lock held: they must not call the driver.
    std::function<void()> onClick = {};
    std::function<void(const std::string&)> onSetValue = {};

    // A shared node holding `fields` (built with designated initializers).
    [[nodiscard]] static MockElementRef make(MockElementNode fields);

    // djb2TitleHash(title), absent when the title is absent.
    [[nodiscard]] std::optional<std::string> computeTitleHash() const;
    // True for a secure element and for the "AXSecureTextField" subrole.
    [[nodiscard]] bool isMasked() const;
    // This element alone (no children): the value masked as
    // "[PROTECTED_SECURE_FIELD]" when isMasked(), the identifier is `id`, the
    // bounds only when asked for.
    [[nodiscard]] UIElementNode toUINode(const std::string& refId, bool includeBounds) const;
};

struct MockWindow final {
    std::string id = {};
    std::string title = {};
    WindowBounds bounds = {};
    bool isFocused = false;
    MockElementRef rootElement = {};

    [[nodiscard]] static std::shared_ptr<MockWindow> make(MockWindow fields);

    // isAccessible is always true; the application name and pid are the arguments.
    [[nodiscard]] WindowInfo toWindowInfo(const std::string& appName, int32_t pid) const;
};

using MockWindowRef = std::shared_ptr<MockWindow>;

struct MockApp final {
    int32_t pid = 0;
    std::string name = {};
    std::optional<std::string> bundleId = {};
    double processStartTime = 0;  // identity of the process instance behind the pid
    bool isActive = false;
    bool isHidden = false;
    std::vector<MockWindowRef> windows = {};  // the first is the main window for snapshots

    [[nodiscard]] static std::shared_ptr<MockApp> make(MockApp fields);

    [[nodiscard]] AppInfo toAppInfo() const;
    [[nodiscard]] ResolvedApp toResolvedApp() const;
};

using MockAppRef = std::shared_ptr<MockApp>;

// One successful driver action, as the mock driver logs it.
struct RecordedAction {
    std::string action = {};                  // "click", "set-value", "focus", "type", "press"
    std::optional<std::string> refId = {};    // absent for "press"
    std::optional<std::string> payload = {};  // value set, text typed or the combination's key

    friend bool operator==(const RecordedAction&, const RecordedAction&) = default;
};

namespace MockDefaultWorld {

// The host name inside MockTerminal's prompt label.
inline constexpr std::string_view terminalHostName = "kestrane-mock";

// A new world on every call: MockEditor, MockTerminal, MockSettings, with no
// object shared with any earlier world.
[[nodiscard]] std::vector<MockAppRef> buildApps();

}  // namespace MockDefaultWorld

}  // namespace kestrane
