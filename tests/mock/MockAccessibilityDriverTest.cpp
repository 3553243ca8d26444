#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/DriverError.h"
#include "core/KeyCombo.h"
#include "mock/MockAccessibilityDriver.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using Status = VerificationOutcome::Status;

constexpr double kNow = 1'750'000'000.5;

class MockAccessibilityDriverTest : public ::testing::Test {
  protected:
    ManualClock clock{kNow};
    MockAccessibilityDriver driver{clock};

    SnapshotCapture snapshot(int32_t pid, const SnapshotOptions& options = SnapshotOptions::defaults()) {
        return driver.captureSnapshot(driver.resolveApplication(AppQuery::byPid(pid)), options);
    }

    // The locator of the element with `id` in the first snapshot of the editor.
    ElementLocator editorLocator(std::string_view id) {
        const auto capture = snapshot(1001);
        for (const auto& locator : capture.locators) {
            if (locator.identifier == std::string(id)) return locator;
        }
        ADD_FAILURE() << "no locator for " << id;
        return {};
    }

    MockElementRef live(const ElementLocator& locator) { return driver.findSimulatedElement(locator); }
};

template <typename Body>
DriverError expectDriverError(Body&& body) {
    try {
        body();
    } catch (const DriverError& e) {
        return e;
    }
    ADD_FAILURE() << "no DriverError";
    return DriverError::internalError("none");
}

// A node whose children are given in order.
std::vector<std::string> childIdentifiers(const UIElementNode& node) {
    std::vector<std::string> out;
    for (const auto& child : node.children) out.push_back(child.identifier.value_or("?"));
    return out;
}

// Every node of the tree, depth-first, as "refId=identifier".
void flatten(const UIElementNode& node, std::vector<std::string>& out) {
    out.push_back(node.refId + "=" + node.identifier.value_or("?"));
    for (const auto& child : node.children) flatten(child, out);
}

std::vector<std::string> flatten(const UIElementNode& node) {
    std::vector<std::string> out;
    flatten(node, out);
    return out;
}

// ----- Permissions, listing, resolution -----

TEST_F(MockAccessibilityDriverTest, PermissionAnswersFollowTheSimulatedGrant) {
    const std::string denied =
        "UNVERIFIED: Permissions unverified or denied. Next: run without --mock on a Mac, then turn on "
        "accessibility control if macOS asks.";
    struct Case {
        std::string_view name;
        std::function<void(MockAccessibilityDriver&)> setup;
        bool prompt;
        bool granted;
        bool canPrompt;
    };
    const Case cases[] = {
        {"fresh, prompting", {}, true, true, false},
        {"fresh, not prompting", {}, false, true, false},
        {"denied, prompting", [](auto& d) { d.simulatePermission(false); }, true, false, true},
        {"denied, not prompting", [](auto& d) { d.simulatePermission(false); }, false, false, false},
        {"not determined counts as denied",
         [](auto& d) { d.simulatePermissionChange(DriverPermissionStatus::State::notDetermined); }, true,
         false, true},
        {"changed back to granted",
         [](auto& d) {
             d.simulatePermission(false);
             d.simulatePermissionChange(DriverPermissionStatus::State::granted);
         },
         true, true, false},
        {"reset grants again",
         [](auto& d) {
             d.simulatePermission(false);
             d.reset();
         },
         true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockAccessibilityDriver d(clock);
        if (c.setup) c.setup(d);
        const auto status = d.checkPermissions(c.prompt);
        EXPECT_EQ(status, (DriverPermissionStatus{
                              .state = c.granted ? DriverPermissionStatus::State::granted
                                                 : DriverPermissionStatus::State::denied,
                              .isGranted = c.granted,
                              .canPrompt = c.canPrompt,
                              .platform = "mock",
                              .osVersion = "1.0",
                              .architecture = "arm64",
                              .guidance = c.granted ? std::string("Permission granted.") : denied,
                          }));
    }
}

TEST_F(MockAccessibilityDriverTest, ListsApplicationsAndWindowsInWorldOrder) {
    const auto apps = driver.listApplications();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0], (AppInfo{1001, "MockEditor", "com.orvanto.mock.editor", true, false}));
    EXPECT_EQ(apps[1].name, "MockTerminal");
    EXPECT_EQ(apps[2].name, "MockSettings");

    auto extra = MockApp::make({.pid = 77, .name = "Extra"});
    extra->windows = {
        MockWindow::make({.id = "a", .rootElement = MockElementNode::make({.id = "r", .role = "AXWindow"})}),
        MockWindow::make({.id = "b", .rootElement = MockElementNode::make({.id = "r", .role = "AXWindow"})})};
    driver.addApp(extra);
    const auto windows = driver.listWindows();
    std::vector<std::string> ids;
    for (const auto& w : windows) {
        ids.push_back(w.id + "@" + std::to_string(w.pid) + ":" + w.appName);
        EXPECT_TRUE(w.isAccessible);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"win_1@1001:MockEditor", "win-1002-1@1002:MockTerminal",
                                             "win-1003-1@1003:MockSettings", "a@77:Extra", "b@77:Extra"}));
    EXPECT_TRUE(windows[0].isFocused);
    EXPECT_FALSE(windows[1].isFocused);
}

TEST_F(MockAccessibilityDriverTest, ResolvesByPidThenBundleIdThenName) {
    driver.addApp(MockApp::make({.pid = 2001, .name = "MockEditor Pro", .processStartTime = 5}));
    struct Case {
        std::string_view name;
        AppQuery query;
        std::optional<int32_t> pid;                   // the resolved application
        std::optional<DriverError::Kind> error = {};  // or the failure
        std::vector<int32_t> candidates = {};
    };
    const Case cases[] = {
        {"pid", AppQuery::byPid(1003), 1003},
        {"pid wins over the other fields", AppQuery{"MockEditor", 1002, "com.orvanto.mock.settings"}, 1002},
        {"unknown pid", AppQuery::byPid(4242), std::nullopt, DriverError::Kind::applicationNotFound},
        {"bundle id", AppQuery::byBundleId("com.orvanto.mock.terminal"), 1002},
        {"bundle id wins over the name", AppQuery{"MockEditor", std::nullopt, "com.orvanto.mock.settings"},
         1003},
        {"bundle ids compare exactly", AppQuery::byBundleId("COM.ORVANTO.MOCK.EDITOR"), std::nullopt,
         DriverError::Kind::applicationNotFound},
        {"name equality ignores case", AppQuery::byName("mockeditor"), 1001},
        {"equality beats containment", AppQuery::byName("MOCKEDITOR"), 1001},
        {"containment when nothing is equal", AppQuery::byName("settings"), 1003},
        {"containment of several is ambiguous",
         AppQuery::byName("mock"),
         std::nullopt,
         DriverError::Kind::ambiguousApplicationName,
         {1001, 1002, 1003, 2001}},
        {"no field", AppQuery{}, std::nullopt, DriverError::Kind::applicationNotFound},
        {"unknown name", AppQuery::byName("Finder"), std::nullopt, DriverError::Kind::applicationNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pid) {
            EXPECT_EQ(driver.resolveApplication(c.query).pid, *c.pid);
            continue;
        }
        const DriverError e = expectDriverError([&] { (void)driver.resolveApplication(c.query); });
        EXPECT_EQ(e.kind, *c.error);
        EXPECT_EQ(e.query, c.query);
        std::vector<int32_t> pids;
        for (const auto& candidate : e.candidates) pids.push_back(candidate.pid);
        EXPECT_EQ(pids, c.candidates);
    }
}

TEST_F(MockAccessibilityDriverTest, ResolvedAppCarriesTheProcessIdentity) {
    EXPECT_EQ(driver.resolveApplication(AppQuery::byName("MockTerminal")),
              (ResolvedApp{1002, "MockTerminal", "com.orvanto.mock.terminal", 1730000050.0, true, false}));
}

// ----- Snapshots -----

TEST_F(MockAccessibilityDriverTest, FirstEditorSnapshotNumbersElementsDepthFirst) {
    const auto capture = snapshot(1001);
    const auto& snap = capture.snapshot;
    EXPECT_EQ(snap.snapshotId, "s1");
    EXPECT_EQ(snap.appName, "MockEditor");
    EXPECT_EQ(snap.pid, 1001);
    EXPECT_EQ(snap.elementCount, 6);
    EXPECT_EQ(snap.diff, std::nullopt);
    EXPECT_EQ(flatten(snap.tree),
              (std::vector<std::string>{"@s1:e1=editor_window_root", "@s1:e2=toolbar_main", "@s1:e3=btn_save",
                                        "@s1:e4=btn_submit", "@s1:e5=text_editor", "@s1:e6=field_password"}));
    const auto& password = snap.tree.children.at(2);
    EXPECT_EQ(password.value, "[PROTECTED_SECURE_FIELD]");
    EXPECT_EQ(snap.tree.children.at(1).value, "Hello, Orvanto!");
    EXPECT_EQ(snap.tree.bounds, (WindowBounds{0, 0, 1024, 768}));

    ASSERT_EQ(capture.locators.size(), 6u);
    std::vector<std::string> refs;
    for (const auto& l : capture.locators) refs.push_back(l.refId);
    EXPECT_EQ(refs, (std::vector<std::string>{"@s1:e1", "@s1:e2", "@s1:e3", "@s1:e4", "@s1:e5", "@s1:e6"}));

    const ElementLocator& save = capture.locators[2];
    ElementLocator wantSave = ElementLocator::make("@s1:e3", 1001, "com.orvanto.mock.editor", 1730000000.0,
                                                   "win_1", ElementRootKind::window, {0, 0}, "AXButton",
                                                   std::nullopt, "btn_save", "000000017c8c3f34", false, kNow,
                                                   kNow + 900);
    wantSave.label = "Save";  // the title, for the ticket's target text
    EXPECT_EQ(save, wantSave);
    EXPECT_EQ(save.canonicalTargetString(),
              "com.orvanto.mock.editor|win_1|0/0|AXButton||btn_save|000000017c8c3f34");

    const ElementLocator& secret = capture.locators[5];
    EXPECT_TRUE(secret.isSecure);
    EXPECT_EQ(secret.subrole, "AXSecureTextField");
    EXPECT_EQ(secret.pathIndices, (std::vector<int64_t>{2}));
    EXPECT_TRUE(capture.locators[0].pathIndices.empty());

    EXPECT_EQ(driver.activeLocators().size(), 6u);
    EXPECT_EQ(driver.activeLocators().at("@s1:e3"), save);
    EXPECT_EQ(snapshot(1003).snapshot.snapshotId, "s2");
    EXPECT_EQ(driver.activeLocators().size(), 8u);
}

TEST_F(MockAccessibilityDriverTest, SnapshotLimitsAndBounds) {
    struct Case {
        std::string_view name;
        SnapshotOptions options;
        int64_t count;
        std::vector<std::string> nodes;
    };
    const Case cases[] = {
        {"element cap",
         SnapshotOptions::make(false, 12, 3, 256, true, std::nullopt),
         3,
         {"@s1:e1=editor_window_root", "@s1:e2=toolbar_main", "@s1:e3=btn_save"}},
        {"depth 1 skips the buttons",
         SnapshotOptions::make(false, 1, 1000, 256, true, std::nullopt),
         4,
         {"@s1:e1=editor_window_root", "@s1:e2=toolbar_main", "@s1:e3=text_editor", "@s1:e4=field_password"}},
        {"one element",
         SnapshotOptions::make(false, 12, 1, 256, true, std::nullopt),
         1,
         {"@s1:e1=editor_window_root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockAccessibilityDriver d(clock);
        const auto capture = d.captureSnapshot(d.resolveApplication(AppQuery::byPid(1001)), c.options);
        EXPECT_EQ(capture.snapshot.elementCount, c.count);
        EXPECT_EQ(flatten(capture.snapshot.tree), c.nodes);
        EXPECT_EQ(capture.locators.size(), static_cast<size_t>(c.count));
    }

    auto noBounds = SnapshotOptions::defaults();
    noBounds.includeBounds = false;
    const auto capture = snapshot(1001, noBounds);
    std::function<void(const UIElementNode&)> check = [&](const UIElementNode& node) {
        EXPECT_EQ(node.bounds, std::nullopt) << node.refId;
        for (const auto& child : node.children) check(child);
    };
    check(capture.snapshot.tree);
}

TEST_F(MockAccessibilityDriverTest, FailedSnapshotsUseTheirNumber) {
    auto missingWindow = SnapshotOptions::defaults();
    missingWindow.targetWindowId = "win-9";
    const ResolvedApp editor = driver.resolveApplication(AppQuery::byPid(1001));
    EXPECT_EQ(expectDriverError([&] { (void)driver.captureSnapshot(editor, missingWindow); }),
              DriverError::windowNotFound("win-9"));

    // A walk that yields no root: the number is used and no locator is kept.
    auto noElements = SnapshotOptions::defaults();
    noElements.maxElementCount = 0;
    EXPECT_EQ(expectDriverError([&] { (void)driver.captureSnapshot(editor, noElements); }),
              DriverError::internalError("Failed to build mock UI tree."));
    EXPECT_TRUE(driver.activeLocators().empty());

    // An application that is gone fails before numbering.
    ResolvedApp gone = editor;
    gone.pid = 4242;
    EXPECT_EQ(expectDriverError([&] { (void)driver.captureSnapshot(gone, SnapshotOptions::defaults()); }),
              DriverError::applicationNotFound(AppQuery::byPid(4242)));

    auto targeted = SnapshotOptions::defaults();
    targeted.targetWindowId = "win_1";
    EXPECT_EQ(driver.captureSnapshot(editor, targeted).snapshot.snapshotId, "s3");
}

TEST_F(MockAccessibilityDriverTest, ANumberedCaptureCarriesItsNumberAndLeavesTheCountAlone) {
    auto numbered = SnapshotOptions::defaults();
    numbered.snapshotNumber = 41;
    const SnapshotCapture capture = snapshot(1001, numbered);
    EXPECT_EQ(capture.snapshot.snapshotId, "s41");
    EXPECT_EQ(capture.snapshot.tree.refId, "@s41:e1");
    EXPECT_EQ(capture.locators[2].refId, "@s41:e3");
    EXPECT_EQ(capture.locators[2].identifier, "btn_save");

    // A numbered capture that fails has used nothing of the driver's own count.
    numbered.snapshotNumber = 42;
    numbered.targetWindowId = "win-9";
    EXPECT_EQ(expectDriverError([&] { (void)snapshot(1001, numbered); }), DriverError::windowNotFound("win-9"));
    EXPECT_EQ(snapshot(1002).snapshot.snapshotId, "s1");
}

TEST_F(MockAccessibilityDriverTest, RetainsNoMoreLocatorsThanTheReferenceStoreKeeps) {
    // 100 snapshots of six elements: only the newest 500 locators stay.
    for (int i = 0; i < 100; ++i) (void)snapshot(1001);
    std::map<std::string, ElementLocator> kept = driver.activeLocators();
    EXPECT_EQ(kept.size(), MockAccessibilityDriver::kRetainedLocators);
    EXPECT_FALSE(kept.contains("@s17:e4"));
    EXPECT_TRUE(kept.contains("@s17:e5"));
    EXPECT_TRUE(kept.contains("@s100:e6"));

    // A reference captured again is kept once, as its newest capture.
    auto numbered = SnapshotOptions::defaults();
    numbered.snapshotNumber = 100;
    (void)snapshot(1002, numbered);
    kept = driver.activeLocators();
    EXPECT_EQ(kept.size(), MockAccessibilityDriver::kRetainedLocators);
    EXPECT_EQ(kept.at("@s100:e3").identifier, "term_input");
    EXPECT_TRUE(kept.contains("@s17:e5")) << "replacing evicts nothing";

    // Past their lifetime they go at the next capture.
    clock.advance(MockAccessibilityDriver::kLocatorLifetime + 1);
    (void)snapshot(1003);
    kept = driver.activeLocators();
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept.contains("@s101:e1"));
}

TEST_F(MockAccessibilityDriverTest, MissingWindowWithoutTargetNamesDefault) {
    auto windowless = MockApp::make({.pid = 88, .name = "Windowless"});
    driver.addApp(windowless);
    EXPECT_EQ(expectDriverError([&] { (void)snapshot(88); }), DriverError::windowNotFound("default"));
}

TEST_F(MockAccessibilityDriverTest, TargetWindowChoosesAmongSeveral) {
    auto modal = MockWindow::make({.id = "modal",
                                   .title = "Confirm",
                                   .rootElement = MockElementNode::make({.id = "sheet", .role = "AXSheet"})});
    driver.simulateModalOpened(1001, modal);
    EXPECT_EQ(flatten(snapshot(1001).snapshot.tree), (std::vector<std::string>{"@s1:e1=sheet"}));
    auto targeted = SnapshotOptions::defaults();
    targeted.targetWindowId = "win_1";
    const auto capture = snapshot(1001, targeted);
    EXPECT_EQ(capture.snapshot.elementCount, 6);
    EXPECT_EQ(capture.locators.at(0).windowId, "win_1");
}

TEST_F(MockAccessibilityDriverTest, SkeletonPrunesEmptyContainersBelowDepthTwo) {
    using N = MockElementNode;
    auto
        tree =
            N::make(
                {
                    .id = "root",
                    .role = "AXWindow",
                    .title = "Root",
                    .children = {N::make(
                                     {
                                         .id = "outer",  // depth 1: never pruned
                                         .role = "AXGroup",
                                         .children =
                                             {
                                                 N::make({.id = "empty_group", .role = "AXGroup"}),
                                                 N::make({.id = "blank_generic",
                                                          .role = "AXGenericElement",
                                                          .title = ""}),
                                                 N::make({.id = "group_with_action",
                                                          .role = "AXGroup",
                                                          .actions = {"AXPress"}}),
                                                 N::make({.id = "titled_group",
                                                          .role = "AXGroup",
                                                          .title = "Card"}),
                                                 N::make({.id = "plain_text", .role = "AXStaticText"}),
                                                 N::make({.id = "group_with_child",
                                                          .role = "AXGroup",
                                                          .children = {N::make({.id = "leaf",
                                                                                .role = "AXButton",
                                                                                .title = "Go"})}}),
                                                 N::make({.id = "group_of_empties",
                                                          .role = "AXGroup",
                                                          .children = {N::make({.id = "inner_empty",
                                                                                .role = "AXGroup"})}}),
                                             },
                                     }),
                                 N::make(
                                     {.id = "shallow_empty", .role = "AXGroup"})},  // depth 1: never pruned
                });
    driver.addApp(MockApp::make(
        {.pid = 90, .name = "Cards", .windows = {MockWindow::make({.id = "w", .rootElement = tree})}}));

    auto options = SnapshotOptions::defaults();
    options.skeleton = true;
    const auto capture = snapshot(90, options);
    EXPECT_EQ(capture.snapshot.elementCount, 12) << "pruned elements keep their numbers";
    EXPECT_EQ(capture.locators.size(), 12u);
    EXPECT_EQ(flatten(capture.snapshot.tree),
              (std::vector<std::string>{"@s1:e1=root", "@s1:e2=outer", "@s1:e5=group_with_action",
                                        "@s1:e6=titled_group", "@s1:e7=plain_text", "@s1:e8=group_with_child",
                                        "@s1:e9=leaf", "@s1:e12=shallow_empty"}));

    // Without skeleton everything is kept.
    EXPECT_EQ(flatten(snapshot(90).snapshot.tree).size(), 12u);
}

// ----- Verification -----

MockAppRef editorReplacement(double startTime, std::optional<std::string> bundleId) {
    auto app = MockDefaultWorld::buildApps()[0];
    app->processStartTime = startTime;
    app->bundleId = std::move(bundleId);
    return app;
}

TEST_F(MockAccessibilityDriverTest, VerificationStatusesAndReasons) {
    struct Case {
        std::string_view name;
        std::function<void(MockAccessibilityDriver&)> change;
        std::string_view element = "btn_save";
        std::function<void(ElementLocator&)> edit = {};
        Status status = Status::valid;
        std::string reason = {};
    };
    const std::string saveHash = "000000017c8c3f34";
    const Case cases[] = {
        {"unchanged", {}, "btn_save", {}, Status::valid, "Target verified successfully."},
        {"process recycled",
         [](auto& d) {
             d.simulatePidRecycle(1001, editorReplacement(1730009999.0, "com.orvanto.mock.editor"));
         },
         "btn_save",
         {},
         Status::processRecycled,
         "Target PID 1001 was recycled by a different process instance."},
        {"recycled by another bundle with the same start time",
         [](auto& d) { d.simulatePidRecycle(1001, editorReplacement(1730000000.0, "com.example.other")); },
         "btn_save",
         {},
         Status::processRecycled,
         "Target PID 1001 was recycled by a different process instance."},
        {"recycled by an application without a bundle id",
         [](auto& d) { d.simulatePidRecycle(1001, editorReplacement(1730000000.0, std::nullopt)); },
         "btn_save",
         {},
         Status::processRecycled,
         "Target PID 1001 was recycled by a different process instance."},
        {"process exited",
         [](auto& d) { d.simulateProcessExit(1001); },
         "btn_save",
         {},
         Status::processExited,
         "Target application PID 1001 is no longer running."},
        {"app terminated reads as exited",
         [](auto& d) { d.simulateAppTerminated(1001); },
         "btn_save",
         {},
         Status::processExited,
         "Target application PID 1001 is no longer running."},
        {"title changed",
         [](auto& d) { d.simulateTitleChange(1001, "btn_save", "Save As"); },
         "btn_save",
         {},
         Status::targetChanged,
         "Element title mutated (hash: " + djb2TitleHash("Save As") + " vs expected " + saveHash + ")."},
        {"title removed",
         [](auto& d) {
             auto locator = ElementLocator{};
             locator.targetPid = 1001;
             locator.pathIndices = {0, 0};
             d.findSimulatedElement(locator)->title.reset();
         },
         "btn_save",
         {},
         Status::targetChanged,
         "Element title mutated (hash:  vs expected " + saveHash + ")."},
        {"title changed through its path",
         [](auto& d) {
             d.simulateUIChange(1001, {0, 0}, "Sauver");
         },
         "btn_save",
         {},
         Status::targetChanged,
         "Element title mutated (hash: " + djb2TitleHash("Sauver") + " vs expected " + saveHash + ")."},
        {"element removed: its path now holds its sibling",
         [](auto& d) { d.simulateElementRemoved(1001, "btn_save"); },
         "btn_save",
         {},
         Status::targetChanged,
         "Element attributes mutated (role: AXButton vs AXButton)."},
        {"element removed: the sibling's path is gone",
         [](auto& d) { d.simulateElementRemoved(1001, "btn_save"); },
         "btn_submit",
         {},
         Status::targetNotFound,
         "Element not found at path [0, 1]."},
        {"element shifted",
         [](auto& d) { d.simulateElementShift(1001, "win_1", "btn_submit", 0); },
         "btn_save",
         {},
         Status::targetChanged,
         "Element attributes mutated (role: AXButton vs AXButton)."},
        {"role differs",
         {},
         "btn_save",
         [](ElementLocator& l) { l.role = "AXCheckBox"; },
         Status::targetChanged,
         "Element attributes mutated (role: AXButton vs AXCheckBox)."},
        {"no identifier, no title hash: role and path decide",
         [](auto& d) { d.simulateElementRemoved(1001, "btn_save"); }, "btn_save",
         [](ElementLocator& l) {
             l.identifier.reset();
             l.titleHash.reset();
         },
         Status::valid, "Target verified successfully."},
        {"subrole is not compared",
         {},
         "btn_save",
         [](ElementLocator& l) { l.subrole = "AXToggle"; },
         Status::valid,
         "Target verified successfully."},
        {"window closed",
         [](auto& d) {
             d.simulatePidRecycle(1001, MockApp::make({.pid = 1001,
                                                       .name = "MockEditor",
                                                       .bundleId = "com.orvanto.mock.editor",
                                                       .processStartTime = 1730000000.0}));
         },
         "btn_save",
         {},
         Status::windowClosed,
         "Target window win_1 is closed."},
        {"unknown window",
         {},
         "btn_save",
         [](ElementLocator& l) { l.windowId = "win_7"; },
         Status::windowClosed,
         "Target window win_7 is closed."},
        {"no window id and no window",
         [](auto& d) {
             d.simulatePidRecycle(1001, MockApp::make({.pid = 1001,
                                                       .name = "MockEditor",
                                                       .bundleId = "com.orvanto.mock.editor",
                                                       .processStartTime = 1730000000.0}));
         },
         "btn_save", [](ElementLocator& l) { l.windowId.reset(); }, Status::windowClosed,
         "Target window unknown is closed."},
        {"no window id: the first window",
         {},
         "btn_save",
         [](ElementLocator& l) { l.windowId.reset(); },
         Status::valid,
         "Target verified successfully."},
        {"negative path index",
         {},
         "btn_save",
         [](ElementLocator& l) {
             l.pathIndices = {0, -1};
         },
         Status::targetNotFound,
         "Element not found at path [0, -1]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockAccessibilityDriver d(clock);
        ElementLocator locator;
        for (const auto& l :
             d.captureSnapshot(d.resolveApplication(AppQuery::byPid(1001)), SnapshotOptions::defaults())
                 .locators) {
            if (l.identifier == std::string(c.element)) locator = l;
        }
        if (c.change) c.change(d);
        if (c.edit) c.edit(locator);
        const VerificationOutcome outcome = d.verifyElement(locator);
        EXPECT_EQ(toString(outcome.status), toString(c.status));
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(outcome.refId, locator.refId);
        if (c.status == Status::valid) {
            EXPECT_TRUE(outcome.isVerified);
            EXPECT_EQ(outcome.liveTargetDigest, locator.canonicalTargetString());
            EXPECT_EQ(outcome.expectedTargetDigest, locator.canonicalTargetString());
        } else {
            EXPECT_FALSE(outcome.isVerified);
            EXPECT_EQ(outcome.liveTargetDigest, std::nullopt);
            EXPECT_EQ(outcome.expectedTargetDigest, std::nullopt);
        }
    }
}

TEST_F(MockAccessibilityDriverTest, ValidOutcomeCarriesTheCanonicalTargetString) {
    const ElementLocator save = editorLocator("btn_save");
    const auto outcome = driver.verifyElement(save);
    const std::string canonical = "com.orvanto.mock.editor|win_1|0/0|AXButton||btn_save|000000017c8c3f34";
    EXPECT_EQ(outcome, VerificationOutcome::valid("@s1:e3", canonical));
}

TEST_F(MockAccessibilityDriverTest, StartTimesCompareExactly) {
    const ElementLocator save = editorLocator("btn_save");
    ElementLocator nearly = save;
    nearly.processStartTime = std::nextafter(save.processStartTime, 2e9);
    EXPECT_EQ(driver.verifyElement(nearly).status, Status::processRecycled);
    EXPECT_EQ(driver.verifyElement(save).status, Status::valid);
}

// ----- Element actions -----

TEST_F(MockAccessibilityDriverTest, ClickRunsHooksAndRecords) {
    const ElementLocator save = editorLocator("btn_save");
    std::vector<std::string> events;
    live(save)->onClick = [&] { events.push_back("onClick"); };
    driver.setOnBeforePerformClick([&] {
        // The hook runs with the world unlocked and may call the driver.
        events.push_back("hook:" + std::to_string(driver.listApplications().size()));
    });

    const ActionExecutionResult result = driver.performElementAction(ElementActionRequest::click(save));
    EXPECT_EQ(result, (ActionExecutionResult{
                          .outcome = ActionOutcomeStatus::confirmed,
                          .action = "click",
                          .targetRefId = "@s1:e3",
                          .message = "Clicked element @s1:e3",
                          .isRetryable = false,
                          .sideEffectState = "confirmed",
                          .durationMs = 0,
                          .metadata = {},
                      }));
    EXPECT_EQ(events, (std::vector<std::string>{"hook:3", "onClick"}));
    EXPECT_EQ(driver.recordedActions(),
              (std::vector<RecordedAction>{{.action = "click", .refId = "@s1:e3", .payload = std::nullopt}}));
}

TEST_F(MockAccessibilityDriverTest, ActionLookupDecidesAfterTheClickHook) {
    const ElementLocator save = editorLocator("btn_save");
    driver.setOnBeforePerformClick([&] { driver.simulateProcessExit(1001); });
    EXPECT_EQ(
        expectDriverError([&] { (void)driver.performElementAction(ElementActionRequest::click(save)); }),
        DriverError::elementNotFound("@s1:e3"));
    EXPECT_TRUE(driver.recordedActions().empty());
}

TEST_F(MockAccessibilityDriverTest, UnverifiedTargetsAreRefusedAndNothingIsRecorded) {
    const ElementLocator save = editorLocator("btn_save");
    driver.simulateTitleChange(1001, "btn_save", "Discard");
    bool hookRan = false;
    driver.setOnBeforePerformClick([&] { hookRan = true; });
    const std::string reason =
        "Element title mutated (hash: " + djb2TitleHash("Discard") + " vs expected 000000017c8c3f34).";
    const std::vector<std::function<void()>> actions = {
        [&] { (void)driver.performElementAction(ElementActionRequest::click(save)); },
        [&] { (void)driver.performElementAction(ElementActionRequest::setValue(save, "x")); },
        [&] { (void)driver.performElementAction(ElementActionRequest::focus(save)); },
        [&] {
            (void)driver.performElementAction(ElementActionRequest::type(save, "x", TypeOptions::defaults()));
        },
    };
    for (const auto& action : actions) {
        EXPECT_EQ(expectDriverError(action), DriverError::targetVerificationFailed(reason));
    }
    EXPECT_FALSE(hookRan);
    EXPECT_TRUE(driver.recordedActions().empty());
    EXPECT_FALSE(live(save)->isFocused);
}

// A press has no element: through the element entry it is refused, touches
// nothing and records nothing.
TEST_F(MockAccessibilityDriverTest, ThePressIsNoElementAction) {
    const ElementLocator save = editorLocator("btn_save");
    bool hookRan = false;
    driver.setOnBeforePerformClick([&] { hookRan = true; });
    const DriverError error = expectDriverError(
        [&] { (void)driver.performElementAction({.action = DesktopAction::press, .locator = save}); });
    EXPECT_EQ(error.kind, DriverError::Kind::unsupportedOperation);
    EXPECT_FALSE(hookRan);
    EXPECT_TRUE(driver.recordedActions().empty());
}

TEST_F(MockAccessibilityDriverTest, SetValueReachesSecureFieldsWhichStayMasked) {
    const ElementLocator password = editorLocator("field_password");
    std::vector<std::string> seen;
    live(password)->onSetValue = [&](const std::string& v) { seen.push_back(v); };

    const auto result = driver.performElementAction(ElementActionRequest::setValue(password, "hunter2"));
    EXPECT_EQ(result.message, "Set value of element @s1:e6");
    EXPECT_EQ(result.action, "set-value");
    EXPECT_EQ(live(password)->value, "hunter2");
    EXPECT_EQ(seen, std::vector<std::string>{"hunter2"});
    EXPECT_EQ(snapshot(1001).snapshot.tree.children.at(2).value, "[PROTECTED_SECURE_FIELD]");
    EXPECT_EQ(
        driver.recordedActions(),
        (std::vector<RecordedAction>{{.action = "set-value", .refId = "@s1:e6", .payload = "hunter2"}}));
}

TEST_F(MockAccessibilityDriverTest, FocusMarksOnlyTheTarget) {
    const auto capture = snapshot(1001);
    const ElementLocator& editor = capture.locators[4];
    const ElementLocator& save = capture.locators[2];
    live(save)->isFocused = true;

    const auto result = driver.performElementAction(ElementActionRequest::focus(editor));
    EXPECT_EQ(result.message, "Focused element @s1:e5");
    EXPECT_TRUE(live(editor)->isFocused);
    EXPECT_TRUE(live(save)->isFocused) << "other elements keep their flag";
    EXPECT_FALSE(live(capture.locators[3])->isFocused);
    EXPECT_EQ(driver.recordedActions(),
              (std::vector<RecordedAction>{{.action = "focus", .refId = "@s1:e5", .payload = std::nullopt}}));
}

TEST_F(MockAccessibilityDriverTest, TypeAppendsOrReplacesAndFocuses) {
    struct Case {
        std::string_view name;
        std::string_view element;
        bool clear;
        std::string want;
    };
    const Case cases[] = {
        {"append", "text_editor", false, "Hello, Orvanto! more"},
        {"clear first", "text_editor", true, " more"},
        {"absent value counts as empty", "btn_save", false, " more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver.reset();
        const ElementLocator target = editorLocator(c.element);
        TypeOptions options = TypeOptions::defaults();
        options.clearExisting = c.clear;
        options.pressReturnAfter = true;  // no effect
        const auto result = driver.performElementAction(ElementActionRequest::type(target, " more", options));
        EXPECT_EQ(result.message, "Typed text into element " + target.refId);
        EXPECT_EQ(live(target)->value, c.want);
        EXPECT_TRUE(live(target)->isFocused);
        EXPECT_EQ(
            driver.recordedActions(),
            (std::vector<RecordedAction>{{.action = "type", .refId = target.refId, .payload = " more"}}));
    }
}

TEST_F(MockAccessibilityDriverTest, ActionsFindTheElementByPathInTheFirstWindowWhereItResolves) {
    // The window id of the locator is not consulted by the action itself: a
    // modal window in front whose tree has the same path receives the value.
    const ElementLocator editor = editorLocator("text_editor");  // path [1]
    auto field = MockElementNode::make({.id = "modal_field", .role = "AXTextField"});
    auto modal = MockWindow::make(
        {.id = "modal",
         .rootElement = MockElementNode::make(
             {.id = "sheet",
              .role = "AXSheet",
              .children = {MockElementNode::make({.id = "x", .role = "AXButton"}), field}})});
    driver.simulateModalOpened(1001, modal);
    EXPECT_TRUE(driver.verifyElement(editor).isVerified) << "verification looks in win_1";
    (void)driver.performElementAction(ElementActionRequest::setValue(editor, "typed"));
    EXPECT_EQ(field->value, "typed");
    EXPECT_EQ(live(editor)->value, "Hello, Orvanto!");
}

TEST_F(MockAccessibilityDriverTest, KeyboardFlagAndConsentStoreAreNotConsulted) {
    ASSERT_FALSE(driver.allowPhysicalKeyboard());
    ASSERT_EQ(driver.handoverConsentStore(), nullptr);
    driver.setInteractionMode(DesktopInteractionMode::handover);
    const ElementLocator editor = editorLocator("text_editor");
    EXPECT_NO_THROW(
        (void)driver.performElementAction(ElementActionRequest::type(editor, "a", TypeOptions::defaults())));
    EXPECT_NO_THROW((void)driver.performPress(
        KeyCombo::parse("cmd+s"), driver.resolveApplication(AppQuery::byPid(1001)), std::nullopt));
}

// ----- Modes and simulated refusals for type and press -----

struct ModeCase {
    std::string_view name;
    DesktopInteractionMode mode;
    std::optional<std::string> userInput = {};
    std::optional<std::string> interruption = {};
    std::optional<DriverError> typeError = {};
    std::optional<DriverError> pressError = {};
};

TEST_F(MockAccessibilityDriverTest, ModesAndSimulatedReasonsDecideTypeAndPress) {
    const std::string bg = "Active interaction mode is 'background'.";
    const ModeCase cases[] = {
        {.name = "background",
         .mode = DesktopInteractionMode::background,
         .userInput = "typing",
         .typeError = DriverError::sharedInputRequiresHandover("type", bg),
         .pressError = DriverError::sharedInputRequiresHandover("press", bg)},
        {.name = "handover, both reasons: user input first",
         .mode = DesktopInteractionMode::handover,
         .userInput = "keys down",
         .interruption = "focus lost",
         .typeError = DriverError::userInputActive("type", "keys down"),
         .pressError = DriverError::userInputActive("press", "keys down")},
        {.name = "handover, interruption only",
         .mode = DesktopInteractionMode::handover,
         .interruption = "focus lost",
         .typeError = DriverError::handoverInterrupted("type", "focus lost"),
         .pressError = DriverError::handoverInterrupted("press", "focus lost")},
        {.name = "handover, no reasons", .mode = DesktopInteractionMode::handover},
        {.name = "isolated ignores the reasons",
         .mode = DesktopInteractionMode::isolated,
         .userInput = "keys down",
         .interruption = "focus lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockAccessibilityDriver d(clock);
        const auto capture =
            d.captureSnapshot(d.resolveApplication(AppQuery::byPid(1001)), SnapshotOptions::defaults());
        const ElementLocator& editor = capture.locators[4];
        d.setInteractionMode(c.mode);
        d.setSimulatedUserInputActiveReason(c.userInput);
        d.setSimulatedHandoverInterruptionReason(c.interruption);
        const ResolvedApp terminal = d.resolveApplication(AppQuery::byPid(1002));

        if (c.typeError) {
            EXPECT_EQ(expectDriverError([&] {
                          (void)d.performElementAction(
                              ElementActionRequest::type(editor, "x", TypeOptions::defaults()));
                      }),
                      *c.typeError);
            EXPECT_EQ(expectDriverError(
                          [&] { (void)d.performPress(KeyCombo::parse("cmd+s"), terminal, std::nullopt); }),
                      *c.pressError);
            EXPECT_TRUE(d.recordedActions().empty());
            EXPECT_EQ(d.findSimulatedElement(editor)->value, "Hello, Orvanto!");
        } else {
            (void)d.performElementAction(ElementActionRequest::type(editor, "x", TypeOptions::defaults()));
            (void)d.performPress(KeyCombo::parse("cmd+s"), terminal, std::nullopt);
            EXPECT_EQ(d.recordedActions().size(), 2u);
        }
        // Click, set-value and focus never look at the mode or the reasons.
        EXPECT_NO_THROW((void)d.performElementAction(ElementActionRequest::click(capture.locators[2])));
        EXPECT_NO_THROW((void)d.performElementAction(ElementActionRequest::focus(capture.locators[2])));
        EXPECT_NO_THROW(
            (void)d.performElementAction(ElementActionRequest::setValue(capture.locators[2], "v")));
    }
}

TEST_F(MockAccessibilityDriverTest, BackgroundRefusalComesBeforeVerification) {
    ElementLocator nowhere = editorLocator("btn_save");
    nowhere.targetPid = 4242;
    driver.setInteractionMode(DesktopInteractionMode::background);
    EXPECT_EQ(expectDriverError([&] {
                  (void)driver.performElementAction(
                      ElementActionRequest::type(nowhere, "x", TypeOptions::defaults()));
              }).kind,
              DriverError::Kind::sharedInputRequiresHandover);
    driver.setInteractionMode(DesktopInteractionMode::isolated);
    EXPECT_EQ(expectDriverError([&] {
                  (void)driver.performElementAction(
                      ElementActionRequest::type(nowhere, "x", TypeOptions::defaults()));
              }),
              DriverError::targetVerificationFailed("Target application PID 4242 is no longer running."));
}

TEST_F(MockAccessibilityDriverTest, PressChecksAndRecordsTheKey) {
    const ResolvedApp terminal = driver.resolveApplication(AppQuery::byPid(1002));
    const auto result = driver.performPress(KeyCombo::parse("cmd+s"), terminal, std::nullopt);
    EXPECT_EQ(result, (ActionExecutionResult{
                          .outcome = ActionOutcomeStatus::confirmed,
                          .action = "press",
                          .targetRefId = std::nullopt,
                          .message = "Pressed combo: cmd+s",
                          .isRetryable = false,
                          .sideEffectState = "confirmed",
                          .durationMs = 0,
                          .metadata = {},
                      }));
    EXPECT_EQ(driver.recordedActions(),
              (std::vector<RecordedAction>{{.action = "press", .refId = std::nullopt, .payload = "s"}}));

    EXPECT_EQ(expectDriverError(
                  [&] { (void)driver.performPress(KeyCombo::parse("cmd+q"), terminal, std::nullopt); }),
              DriverError::destructiveShortcutBlocked("cmd+q"));

    ResolvedApp gone = terminal;
    gone.pid = 4242;
    EXPECT_EQ(
        expectDriverError([&] { (void)driver.performPress(KeyCombo::parse("cmd+s"), gone, std::nullopt); }),
        DriverError::applicationNotFound(AppQuery::byPid(4242)));

    // The destructive check comes before the simulated handover reasons.
    driver.setInteractionMode(DesktopInteractionMode::handover);
    driver.setSimulatedUserInputActiveReason("busy");
    EXPECT_EQ(expectDriverError(
                  [&] { (void)driver.performPress(KeyCombo::parse("cmd+w"), terminal, std::nullopt); }),
              DriverError::destructiveShortcutBlocked("cmd+w"));
    EXPECT_EQ(driver.recordedActions().size(), 1u);
}

// ----- Scenario controls -----

TEST_F(MockAccessibilityDriverTest, ResetRebuildsTheWorldAndKeepsTheSettings) {
    const ElementLocator editor = editorLocator("text_editor");
    (void)driver.performElementAction(ElementActionRequest::setValue(editor, "changed"));
    driver.simulateProcessExit(1003);
    driver.simulatePermission(false);
    driver.setInteractionMode(DesktopInteractionMode::handover);
    driver.setAllowPhysicalKeyboard(true);
    driver.setActiveSessionId("s-9");
    driver.setSimulatedUserInputActiveReason("busy");
    bool hookRan = false;
    driver.setOnBeforePerformClick([&] { hookRan = true; });

    driver.reset();
    EXPECT_EQ(driver.listApplications().size(), 3u);
    EXPECT_TRUE(driver.recordedActions().empty());
    EXPECT_TRUE(driver.activeLocators().empty());
    EXPECT_TRUE(driver.checkPermissions(false).isGranted);
    EXPECT_EQ(live(editor)->value, "Hello, Orvanto!");
    EXPECT_EQ(snapshot(1001).snapshot.snapshotId, "s1");

    EXPECT_EQ(driver.interactionMode(), DesktopInteractionMode::handover);
    EXPECT_TRUE(driver.allowPhysicalKeyboard());
    EXPECT_EQ(driver.activeSessionId(), "s-9");
    EXPECT_EQ(driver.simulatedUserInputActiveReason(), "busy");
    driver.setSimulatedUserInputActiveReason(std::nullopt);
    (void)driver.performElementAction(ElementActionRequest::click(editorLocator("btn_save")));
    EXPECT_TRUE(hookRan);
}

TEST_F(MockAccessibilityDriverTest, ElementShiftClampsAndNeverMovesTheRoot) {
    struct Case {
        std::string_view name;
        std::string_view element;
        int64_t index;
        std::string windowId = "win_1";
        std::vector<std::string> toolbar;
        std::vector<std::string> root = {"toolbar_main", "text_editor", "field_password"};
    };
    const Case cases[] = {
        {"to the front", "btn_submit", 0, "win_1", {"btn_submit", "btn_save"}},
        {"past the end is clamped", "btn_save", 99, "win_1", {"btn_submit", "btn_save"}},
        {"negative is clamped to 0", "btn_submit", -5, "win_1", {"btn_submit", "btn_save"}},
        {"direct children before descendants",
         "field_password",
         0,
         "win_1",
         {"btn_save", "btn_submit"},
         {"field_password", "toolbar_main", "text_editor"}},
        {"the root stays", "editor_window_root", 0, "win_1", {"btn_save", "btn_submit"}},
        {"another window id changes nothing", "btn_submit", 0, "win-1002-1", {"btn_save", "btn_submit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver.reset();
        driver.simulateElementShift(1001, c.windowId, std::string(c.element), c.index);
        const auto tree = snapshot(1001).snapshot.tree;
        EXPECT_EQ(childIdentifiers(tree), c.root);
        const auto& toolbar = tree.children.at(c.root[0] == "toolbar_main" ? 0 : 1);
        EXPECT_EQ(childIdentifiers(toolbar), c.toolbar);
    }
}

TEST_F(MockAccessibilityDriverTest, RemovalTakesTheFirstMatchInEveryWindowButNeverTheRoot) {
    auto modal =
        MockWindow::make({.id = "modal",
                          .rootElement = MockElementNode::make(
                              {.id = "sheet",
                               .role = "AXSheet",
                               .children = {MockElementNode::make({.id = "btn_save", .role = "AXButton"}),
                                            MockElementNode::make({.id = "keep", .role = "AXButton"})}})});
    driver.simulateModalOpened(1001, modal);
    driver.simulateElementRemoved(1001, "btn_save");
    driver.simulateElementRemoved(1001, "editor_window_root");
    EXPECT_EQ(childIdentifiers(modal->rootElement->toUINode("r", false)), std::vector<std::string>{});
    ASSERT_EQ(modal->rootElement->children.size(), 1u);
    EXPECT_EQ(modal->rootElement->children[0]->id, "keep");

    auto targeted = SnapshotOptions::defaults();
    targeted.targetWindowId = "win_1";
    const auto tree = snapshot(1001, targeted).snapshot.tree;
    EXPECT_EQ(tree.identifier, "editor_window_root");
    EXPECT_EQ(childIdentifiers(tree.children.at(0)), std::vector<std::string>{"btn_submit"});
}

TEST_F(MockAccessibilityDriverTest, ControlsWithUnknownTargetsChangeNothing) {
    driver.simulateTitleChange(4242, "btn_save", "X");
    driver.simulateUIChange(1001, {9, 9}, "X");
    driver.simulateElementShift(1001, "win_1", "nope", 0);
    driver.simulateElementRemoved(1001, "nope");
    driver.simulateProcessExit(4242);
    driver.simulateModalOpened(4242, MockWindow::make({.id = "m"}));
    EXPECT_EQ(driver.listApplications().size(), 3u);
    EXPECT_EQ(driver.listWindows().size(), 3u);
    const auto capture = snapshot(1001);
    EXPECT_EQ(capture.snapshot.elementCount, 6);
    for (const auto& locator : capture.locators) EXPECT_TRUE(driver.verifyElement(locator).isVerified);
}

TEST_F(MockAccessibilityDriverTest, PidRecycleAppendsTheNewApplication) {
    auto replacement = editorReplacement(1730005000.0, "com.orvanto.mock.editor");
    replacement->name = "Reborn";
    driver.simulatePidRecycle(1001, replacement);
    const auto apps = driver.listApplications();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[2].name, "Reborn");
    EXPECT_EQ(driver.resolveApplication(AppQuery::byPid(1001)).processStartTime, 1730005000.0);
    driver.removeApp(1001);
    EXPECT_EQ(driver.listApplications().size(), 2u);
}

TEST_F(MockAccessibilityDriverTest, FindSimulatedElementHonoursTheWindowId) {
    ElementLocator save = editorLocator("btn_save");
    EXPECT_EQ(live(save)->id, "btn_save");
    save.windowId = "win-other";
    EXPECT_EQ(live(save), nullptr);
    save.windowId.reset();
    EXPECT_EQ(live(save)->id, "btn_save");
    save.targetPid = 4242;
    EXPECT_EQ(live(save), nullptr);
}

}  // namespace
}  // namespace kestrane

namespace kestrane {
namespace {

TEST(MockAccessibilityDriverConcurrency, ConcurrentSnapshotsAndActionsLoseNothing) {
    ManualClock clock{kNow};
    MockAccessibilityDriver driver(clock);
    const ResolvedApp editor = driver.resolveApplication(AppQuery::byPid(1001));
    const ElementLocator save = driver.captureSnapshot(editor, SnapshotOptions::defaults()).locators.at(2);

    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                ids[t].push_back(
                    driver.captureSnapshot(editor, SnapshotOptions::defaults()).snapshot.snapshotId);
                (void)driver.performElementAction(ElementActionRequest::click(save));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::string> unique;
    for (const auto& list : ids) unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_FALSE(unique.contains("s1")) << "s1 was taken before the threads started";
    EXPECT_TRUE(unique.contains("s" + std::to_string(kThreads * kRounds + 1)));
    EXPECT_EQ(driver.recordedActions().size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace kestrane
