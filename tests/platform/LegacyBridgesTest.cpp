// The legacy bridges over scripted back ends and a native driver over the
// same fakes: the capture they register, their error texts, and the keyboard
// operations that go through the driver's guards to the captured
// application only.

#include <gtest/gtest.h>

#include <regex>

#include "FakeBackends.h"
#include "platform/LegacyBridges.h"

namespace kestrane::platform {
namespace {

using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeInput;
using testing::FakeMonotonicClock;
using testing::FakeRef;
using testing::FakeSleeper;
using testing::FakeWorkspace;

constexpr int32_t kSelf = 777;
constexpr int32_t kPid = 4321;
constexpr int32_t kOther = 5555;

struct Bridges {
    FakeAccessibility accessibility;
    FakeWorkspace workspace;
    ManualClock clock{1'700'000'100};
    FakeMonotonicClock monotonic;
    FakeInput input;
    FakeSleeper sleeper;
    MapEnvironment environment;
    NativeAccessibilityDriver driver{
        NativeDriverParts{accessibility, workspace, input, clock, monotonic, sleeper, environment, kSelf}};
    LegacyBridgeParts parts{accessibility, workspace, clock, driver};
    AccessibilityBridge accessibilityBridge{parts};
    ActionBridge actions{parts, accessibilityBridge};
    ProcessBridge processes{parts};

    FakeRef application = FakeElement::make("app", "AXApplication");
    FakeRef window =
        application->add(FakeElement::make("window", "AXWindow", {{"AXTitle", std::string("Main")}}));
    FakeRef button = window->add(FakeElement::make("button", "AXButton", {{"AXTitle", std::string("OK")}}));
    FakeRef notes = window->add(FakeElement::make(
        "notes", "AXTextField", {{"AXTitle", std::string("Notes")}, {"AXValue", std::string()}}));

    Bridges() {
        window->windowNumber = 42;
        button->actions = {"AXPress"};
        accessibility.applications[kPid] = application;
        accessibility.applications[kOther] = FakeElement::make("other", "AXApplication");
        workspace.addApp(kPid, "Editor", true, 1'700'000'000.5);
        workspace.addApp(kOther, "Other", true, 1'700'000'000.5);
    }
    RunningAppFacts facts(int32_t pid = kPid) { return *workspace.application(pid); }
    SnapshotResult capture(int64_t depth = 12) {
        std::optional<SnapshotResult> snapshot = accessibilityBridge.captureSnapshot(facts(), depth, false);
        EXPECT_TRUE(snapshot.has_value());
        return snapshot.value_or(SnapshotResult{});
    }
    // "@<id>:e<n>" of the last capture.
    std::string ref(int n) {
        return "@" + accessibilityBridge.lastCapture()->snapshotId + ":e" + std::to_string(n);
    }
};

std::string message(const ActionBridgeResult& result) {
    if (const auto* error = std::get_if<ActionError>(&result)) return "error: " + error->description();
    return std::get<std::string>(result);
}

TEST(LegacyBridgesTest, ActionErrorTexts) {
    const std::pair<ActionError, std::string> cases[] = {
        {ActionError::elementNotFound("@s1:e9"),
         "Element with reference ID '@s1:e9' not found. UI may have shifted; capture a fresh snapshot."},
        {ActionError::actionFailed("boom"), "Action execution failed: boom"},
        {ActionError::invalidKeyCombo("Unknown key: 'hyper'"),
         "Unrecognized key combo: 'Unknown key: 'hyper''"},
        {ActionError::notSupported(), "Requested operation is not supported by this element."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

TEST(LegacyBridgesTest, ACaptureHasItsOwnIdReplacesTheRegistryAndResolvesShortReferences) {
    Bridges b;
    const SnapshotCapture driverCapture = b.driver.captureSnapshot(
        b.driver.resolveApplication(AppQuery::byPid(kPid)), SnapshotOptions::defaults());
    const std::string driverRef = driverCapture.locators[2].refId;

    const SnapshotResult snapshot = b.capture();
    EXPECT_TRUE(std::regex_match(snapshot.snapshotId, std::regex("s[0-9a-f]{8}"))) << snapshot.snapshotId;
    EXPECT_EQ(snapshot.appName, "Editor");
    EXPECT_EQ(b.driver.registry().resolve(b.ref(3)), b.button);
    EXPECT_EQ(b.driver.registry().resolve(driverRef), nullptr) << "the capture replaced the registry";
    EXPECT_EQ(message(b.actions.click(driverRef)),
              "error: Element with reference ID '" + driverRef +
                  "' not found. UI may have shifted; capture a fresh snapshot.");
    EXPECT_EQ(message(b.actions.click("e3")), "Clicked element e3 via AXPress action.");
    EXPECT_NE(b.capture().snapshotId, snapshot.snapshotId);

    // Depths below 1 are 1: only the application and its window.
    for (const int64_t depth : {int64_t{0}, int64_t{-3}, int64_t{1}}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(b.capture(depth).elementCount, b.capture(1).elementCount);
        EXPECT_LT(b.capture(depth).elementCount, b.capture(100).elementCount);
    }

    // An application without a name is "Unknown".
    b.workspace.processes[kPid].localizedName.reset();
    EXPECT_EQ(b.accessibilityBridge.captureSnapshot(b.facts(), 12, false)->appName, "Unknown");
}

TEST(LegacyBridgesTest, ClickAndSetValueUseAccessibilityActionsOnly) {
    Bridges b;
    b.capture();
    b.button->actions = {"AXConfirm"};
    b.button->actionResults["AXPress"] = AXResult::actionUnsupported;
    EXPECT_EQ(message(b.actions.click(b.ref(3))), "Clicked element " + b.ref(3) + " via AXConfirm action.");
    b.button->actionResults["AXConfirm"] = AXResult::actionUnsupported;
    EXPECT_EQ(message(b.actions.click(b.ref(3))),
              "error: Action execution failed: Element does not support native AXPress or AXConfirm action. "
              "Coordinate-based pointer clicks are eliminated by security policy.");

    EXPECT_EQ(message(b.actions.setValue(b.ref(4), "hello")), "Set value of element " + b.ref(4) + ".");
    EXPECT_EQ(std::get<std::string>(b.notes->written.back().second), "hello");
    b.notes->setResult = AXResult::attributeUnsupported;
    EXPECT_EQ(message(b.actions.setValue(b.ref(4), "x")),
              "error: Action execution failed: Failed to set value attribute (AXError: -25205).");
    EXPECT_TRUE(b.input.keys.empty() && b.input.typed.empty());
}

TEST(LegacyBridgesTest, TypingIsRefusedWhileTheKeyboardIsOffOrTheModeIsBackground) {
    Bridges b;
    b.capture();
    // With the keyboard off the reference is not even looked at.
    EXPECT_EQ(message(b.actions.type("@nothing:e1", "hi")),
              "error: Action execution failed: Typing is off on this launch. Next: start kestrane mcp with "
              "--interaction-mode handover or isolated, or pass --enable-keyboard. set-value writes the "
              "accessibility value without keystrokes.");
    b.driver.setAllowPhysicalKeyboard(true);
    b.driver.setInteractionMode(DesktopInteractionMode::background);
    const ActionBridgeResult refused = b.actions.type(b.ref(4), "hi");
    ASSERT_TRUE(std::holds_alternative<ActionError>(refused));
    EXPECT_EQ(std::get<ActionError>(refused).kind(), ActionError::Kind::actionFailed);
    EXPECT_NE(message(refused).find("background"), std::string::npos) << message(refused);
    EXPECT_TRUE(b.input.typed.empty()) << "nothing was posted";
    EXPECT_EQ(b.accessibility.count("set notes.AXFocused"), 0u) << "the focus did not move";

    b.driver.setInteractionMode(DesktopInteractionMode::isolated);
    EXPECT_EQ(message(b.actions.type(b.ref(4), "hi")), "Typed text into element " + b.ref(4) + ".");
    EXPECT_EQ(b.input.typed, U"hi");
    EXPECT_EQ(message(b.actions.focus("e4")), "Focused element e4.");

    // Only an element of the bridge's own capture can be checked first.
    b.driver.registry().registerLiveElement("@elsewhere:e1", b.notes);
    EXPECT_EQ(
        message(b.actions.type("@elsewhere:e1", "x")),
        "error: Element with reference ID '@elsewhere:e1' not found. UI may have shifted; capture a fresh "
        "snapshot.");
    // A changed element is refused by the driver's verification.
    b.notes->attributes["AXRole"] = std::string("AXButton");
    EXPECT_EQ(message(b.actions.focus(b.ref(4))),
              "error: Action execution failed: " +
                  std::string(DriverError::targetVerificationFailed(
                                  "Element role mutated: expected 'AXTextField', got 'AXButton'.")
                                  .what()));
    EXPECT_EQ(b.input.typed, U"hi");
}

TEST(LegacyBridgesTest, KeyPressesAreCheckedInOrderAndReachOnlyTheCapturedApplication) {
    Bridges b;
    struct PressCase {
        const char* combo;
        bool keyboard;
        std::string want;
    };
    const PressCase beforeCapture[] = {
        {"cmd+q", false,
         "error: Action execution failed: Typing is off on this launch. Next: start kestrane mcp with "
         "--interaction-mode handover or isolated, or pass --enable-keyboard."},
        {"cmd+", true, "error: Unrecognized key combo: 'cmd+'"},
        {"Cmd+Q", true,
         "error: Action execution failed: Destructive shortcut blocked by security policy: 'Cmd+Q'"},
        {"ctrl+cmd+q", true,
         "error: Action execution failed: Destructive shortcut blocked by security policy: 'ctrl+cmd+q'"},
        {"cmd+hyper", true, "error: Unrecognized key combo: 'Unknown key: 'hyper''"},
        {"cmd+s", true, "error: Action execution failed: No target application: capture a snapshot first."},
    };
    for (const PressCase& c : beforeCapture) {
        SCOPED_TRACE(c.combo);
        b.driver.setAllowPhysicalKeyboard(c.keyboard);
        EXPECT_EQ(message(b.actions.press(c.combo)), c.want);
    }
    EXPECT_TRUE(b.input.keys.empty());

    b.driver.setAllowPhysicalKeyboard(true);
    b.driver.setInteractionMode(DesktopInteractionMode::isolated);
    b.capture();
    b.workspace.bringToFront(kOther);
    EXPECT_EQ(message(b.actions.press("cmd+s")), "Pressed key combo: cmd+s.");
    ASSERT_EQ(b.input.keys.size(), 1u);
    EXPECT_EQ(b.input.keys[0].pid, kPid) << "the key went to the captured application";

    // The keyboard focus is elsewhere: nothing is posted.
    b.input.focused = false;
    const ActionBridgeResult refused = b.actions.press("cmd+s");
    EXPECT_TRUE(std::holds_alternative<ActionError>(refused)) << message(refused);
    EXPECT_EQ(b.input.keys.size(), 1u);
}

TEST(LegacyBridgesTest, ProcessBridgeFindsOneApplicationOrNothing) {
    Bridges b;
    EXPECT_EQ(b.processes.findApp("Editor")->processIdentifier, kPid);
    EXPECT_EQ(b.processes.findApp(std::to_string(kOther))->processIdentifier, kOther);
    EXPECT_EQ(b.processes.findApp("Nobody"), std::nullopt);
    b.workspace.addApp(6666, "Editor", true, 1'700'000'000.5);
    b.accessibility.applications[6666] = FakeElement::make("twin", "AXApplication");
    EXPECT_EQ(b.processes.findApp("Editor"), std::nullopt) << "an ambiguous name is not a choice";
    EXPECT_EQ(b.processes.listApps().size(), 3u);

    EXPECT_TRUE(b.processes.checkAccessibilityPermission(false));
    b.accessibility.available = false;
    EXPECT_FALSE(b.processes.checkAccessibilityPermission(true));
}

}  // namespace
}  // namespace kestrane::platform
