// The tree reader over a scripted accessibility tree: numbering, locators,
// limits, skeleton pruning, secure fields and reads after a timeout.

#include <gtest/gtest.h>

#include <algorithm>

#include "FakeBackends.h"
#include "core/DriverError.h"
#include "platform/AXElementReader.h"

namespace kestrane::platform {
namespace {

using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeRef;

constexpr int32_t kPid = 4321;

ResolvedApp app() {
    return ResolvedApp{kPid, "Editor", std::nullopt, 1'700'000'000.5, false, false};
}

SnapshotOptions options(int64_t depth = 12, int64_t elements = 1000, bool skeleton = false,
                        std::optional<std::string> window = std::nullopt, int64_t strings = 256) {
    SnapshotOptions o;
    o.maxDepth = depth;
    o.maxElementCount = elements;
    o.skeleton = skeleton;
    o.targetWindowId = std::move(window);
    o.maxStringLength = strings;
    return o;
}

// application
//   window "Main" (number 42)
//     button "OK"
//     group (nothing in it)
//     text field "Notes" = "hello"
struct EditorTree {
    FakeAccessibility backend;
    FakeRef application = FakeElement::make("app", "AXApplication", {{"AXTitle", std::string("Editor")}});
    FakeRef window =
        application->add(FakeElement::make("window", "AXWindow", {{"AXTitle", std::string("Main")}}));
    FakeRef button = window->add(FakeElement::make("button", "AXButton", {{"AXTitle", std::string("OK")}}));
    FakeRef group = window->add(FakeElement::make("group", "AXGroup"));
    FakeRef notes = window->add(FakeElement::make(
        "notes", "AXTextField", {{"AXTitle", std::string("Notes")}, {"AXValue", std::string("hello")}}));
    ManualClock clock{1'700'000'100};
    AXElementReader reader{backend, clock};

    EditorTree() {
        window->windowNumber = 42;
        button->actions = {"AXPress"};
        backend.applications[kPid] = application;
    }
};

std::vector<std::string> refIds(const UIElementNode& node) {
    std::vector<std::string> ids{node.refId};
    for (const auto& child : node.children) {
        for (auto& id : refIds(child)) ids.push_back(std::move(id));
    }
    return ids;
}

TEST(AXElementReaderTest, NumbersDepthFirstAndCountsPathsFromEachWindow) {
    EditorTree t;
    const CaptureResult capture = t.reader.captureSnapshot(app(), options(), "s1_2_3");

    EXPECT_EQ(
        refIds(capture.snapshot.tree),
        (std::vector<std::string>{"@s1_2_3:e1", "@s1_2_3:e2", "@s1_2_3:e3", "@s1_2_3:e4", "@s1_2_3:e5"}));
    EXPECT_EQ(capture.snapshot.elementCount, 5);
    EXPECT_EQ(capture.elementMap.at("@s1_2_3:e3"), t.button);
    ASSERT_EQ(capture.locators.size(), 5u);

    const ElementLocator& root = capture.locators[0];
    EXPECT_EQ(root.rootKind, ElementRootKind::application);
    EXPECT_EQ(root.windowId, std::nullopt);
    EXPECT_EQ(root.processStartTime, 1'700'000'000.5);

    const ElementLocator& window = capture.locators[1];
    EXPECT_EQ(window.rootKind, ElementRootKind::application);
    EXPECT_EQ(window.pathIndices, (std::vector<int64_t>{0}));
    EXPECT_EQ(window.windowId, "w-42");

    const ElementLocator& notes = capture.locators[4];
    EXPECT_EQ(notes.rootKind, ElementRootKind::window);
    EXPECT_EQ(notes.pathIndices, (std::vector<int64_t>{2}));
    EXPECT_EQ(notes.windowId, "w-42");
    EXPECT_EQ(notes.titleHash, djb2TitleHash("Notes"));
    EXPECT_EQ(notes.label, "Notes");
    EXPECT_EQ(notes.createdAt, 1'700'000'100);
    EXPECT_EQ(notes.expiresAt, 1'700'001'000);
    EXPECT_EQ(capture.snapshot.tree.children[0].children[2].value, "hello");
}

TEST(AXElementReaderTest, WindowIdentifierFallsBackToTitleHashThenDefault) {
    struct Case {
        std::optional<uint32_t> number;
        std::optional<std::string> title;
        std::string want;
    };
    const Case cases[] = {
        {.number = 7, .title = "Main", .want = "w-7"},
        {.number = 0, .title = "Main", .want = "w-title-" + djb2TitleHash("Main")},
        {.number = std::nullopt, .title = std::string(), .want = "w-default"},
        {.number = std::nullopt, .title = std::nullopt, .want = "w-default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        FakeAccessibility backend;
        auto window = FakeElement::make("w", "AXWindow");
        window->windowNumber = c.number;
        if (c.title) window->attributes["AXTitle"] = *c.title;
        ReadSession session(backend);
        EXPECT_EQ(session.windowIdentifier(window), c.want);
    }
}

TEST(AXElementReaderTest, DepthAndCountLimits) {
    // A chain 60 deep under the application.
    FakeAccessibility backend;
    auto application = FakeElement::make("app", "AXApplication");
    FakeRef node = application;
    for (int i = 0; i < 60; ++i) node = node->add(FakeElement::make("n" + std::to_string(i), "AXGroup"));
    backend.applications[kPid] = application;
    ManualClock clock;
    AXElementReader reader(backend, clock);

    struct Case {
        int64_t depth;
        int64_t elements;
        int64_t wantCount;
    };
    const Case cases[] = {
        {.depth = 0, .elements = 1000, .wantCount = 2},  // walked as depth 1
        {.depth = -5, .elements = 1000, .wantCount = 2},  {.depth = 3, .elements = 1000, .wantCount = 4},
        {.depth = 80, .elements = 1000, .wantCount = 51},  // walked as depth 50
        {.depth = 12, .elements = 1, .wantCount = 1},     {.depth = 12, .elements = 5, .wantCount = 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "depth " << c.depth << " elements " << c.elements);
        const CaptureResult capture = reader.captureSnapshot(app(), options(c.depth, c.elements), "s");
        EXPECT_EQ(capture.snapshot.elementCount, c.wantCount);
        EXPECT_EQ(static_cast<int64_t>(capture.locators.size()), c.wantCount);
        EXPECT_EQ(static_cast<int64_t>(refIds(capture.snapshot.tree).size()), c.wantCount);
    }
    const CaptureResult single = reader.captureSnapshot(app(), options(12, 1), "s");
    EXPECT_EQ(single.snapshot.tree.refId, "@s:e1");
    EXPECT_TRUE(single.snapshot.tree.children.empty());
}

TEST(AXElementReaderTest, SkeletonPrunesEmptyGroupsButKeepsTheirNumbers) {
    EditorTree t;
    auto inner = t.group->add(FakeElement::make("inner", "AXGenericElement"));
    (void)inner;
    const CaptureResult capture = t.reader.captureSnapshot(app(), options(12, 1000, true), "s");
    // e4 (group) and e5 (its empty child) are pruned; the numbering skips them.
    EXPECT_EQ(refIds(capture.snapshot.tree), (std::vector<std::string>{"@s:e1", "@s:e2", "@s:e3", "@s:e6"}));
    EXPECT_EQ(capture.snapshot.elementCount, 6);
    EXPECT_EQ(capture.locators.size(), 6u);
    EXPECT_EQ(capture.elementMap.count("@s:e4"), 1u);

    // Depth 0 and 1 are never pruned, even when empty.
    FakeAccessibility backend;
    auto bare = FakeElement::make("app", "AXGroup");
    bare->add(FakeElement::make("child", "AXGroup"));
    backend.applications[kPid] = bare;
    ManualClock clock;
    AXElementReader reader(backend, clock);
    EXPECT_EQ(refIds(reader.captureSnapshot(app(), options(12, 1000, true), "s").snapshot.tree).size(), 2u);
}

TEST(AXElementReaderTest, SecureFieldsAreRedactedAndTheirValueIsNeverRead) {
    EditorTree t;
    auto password = t.window->add(FakeElement::make("password", "AXTextField",
                                                    {{"AXSubrole", std::string("AXSecureTextField")},
                                                     {"AXTitle", std::string("Password")},
                                                     {"AXValue", std::string("hunter2")}}));
    auto pin = t.window->add(
        FakeElement::make("pin", "AXTextField",
                          {{"AXDescription", std::string("Search Pin Code")}, {"AXValue", std::string("")}}));
    // An unlabelled text the toolkit shows masked (GTK 4's hidden entry,
    // its clear text on the bus) is secure by that alone.
    auto hidden = t.window->add(FakeElement::make(
        "hidden", "AXTextField", {{"AXMasked", true}, {"AXValue", std::string("clear-text")}}));
    auto shown = t.window->add(FakeElement::make(
        "shown", "AXTextField", {{"AXMasked", false}, {"AXValue", std::string("plain")}}));
    const CaptureResult capture = t.reader.captureSnapshot(app(), options(), "s");

    const auto& children = capture.snapshot.tree.children[0].children;
    ASSERT_EQ(children.size(), 7u);
    EXPECT_EQ(children[3].value, "[PROTECTED_SECURE_FIELD]");
    EXPECT_EQ(children[3].title, "Password");
    EXPECT_EQ(children[4].value, "[PROTECTED_SECURE_FIELD]");
    EXPECT_EQ(children[5].value, "[PROTECTED_SECURE_FIELD]");
    EXPECT_EQ(children[6].value, "plain");
    EXPECT_TRUE(capture.locators[5].isSecure);
    EXPECT_TRUE(capture.locators[7].isSecure);
    EXPECT_FALSE(capture.locators[8].isSecure);
    EXPECT_EQ(t.backend.count("password.AXValue"), 0u);
    EXPECT_EQ(t.backend.count("pin.AXValue"), 0u);
    EXPECT_EQ(t.backend.count("hidden.AXValue"), 0u);
    EXPECT_EQ(t.backend.count("notes.AXValue"), 1u);
    // Only a text field is asked whether it masks its text.
    EXPECT_EQ(t.backend.count("button.AXMasked"), 0u);
}

// GTK 4 marks only an insensitive container, not what it holds: inside a
// window that says it is enabled, a disabled element greys everything
// below it, and a window that says it is disabled greys all it holds. A
// window that tells nothing leaves each element its own state.
TEST(AXElementReaderTest, AnElementInsideADisabledContainerIsDisabled) {
    struct Case {
        const char* name;
        std::optional<bool> window;  // the window's own state; absent: it tells none
        bool fromWindow;             // captured from the window rather than the application
        bool greyed;                 // the box's children read disabled
    };
    const Case cases[] = {
        {"enabled window", true, false, true},
        {"enabled window, captured from it", true, true, true},
        {"window without a state", std::nullopt, false, false},
        {"disabled window greys all it holds", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditorTree t;
        if (c.window) t.window->attributes["AXEnabled"] = *c.window;
        auto box = t.window->add(FakeElement::make("box", "AXGroup", {{"AXEnabled", false}}));
        auto inner = box->add(FakeElement::make("inner", "AXGroup", {{"AXEnabled", true}}));
        inner->add(FakeElement::make("entry", "AXTextField", {{"AXEnabled", true}}));
        box->add(FakeElement::make("spin", "AXSpinButton", {{"AXEnabled", true}}));
        t.button->attributes["AXEnabled"] = true;
        const CaptureResult capture = t.reader.captureSnapshot(
            app(), c.fromWindow ? options(12, 1000, false, "w-42") : options(), "s");
        const UIElementNode& window = c.fromWindow ? capture.snapshot.tree : capture.snapshot.tree.children[0];
        ASSERT_EQ(window.children.size(), 4u);
        EXPECT_EQ(window.children[0].isEnabled, c.window != false) << "a sibling of the box keeps its state";
        const UIElementNode& boxNode = window.children[3];
        EXPECT_FALSE(boxNode.isEnabled);
        ASSERT_EQ(boxNode.children.size(), 2u);
        EXPECT_EQ(boxNode.children[0].isEnabled, !c.greyed);
        EXPECT_EQ(boxNode.children[0].children[0].isEnabled, !c.greyed);
        EXPECT_EQ(boxNode.children[1].isEnabled, !c.greyed);
    }
}

TEST(AXElementReaderTest, SecureFieldTest) {
    struct Case {
        const char* name;
        std::optional<std::string> role = {}, subrole = {}, identifier = {}, desc = {}, title = {},
                                   roleDesc = {};
        bool want = false;
    };
    const Case cases[] = {
        {.name = "secure role", .role = "AXSecureTextField", .want = true},
        {.name = "secure subrole", .role = "AXTextField", .subrole = "AXSecureTextField", .want = true},
        {.name = "plain field", .role = "AXTextField", .title = "Notes", .want = false},
        {.name = "keyword in title, any case", .title = "Your PASSWORD", .want = true},
        {.name = "dash normalized", .identifier = "api-key-field", .want = true},
        {.name = "underscore form", .desc = "social_security number", .want = true},
        {.name = "across the joining space", .identifier = "api", .desc = "key", .want = true},
        {.name = "inside a longer word", .title = "spinner", .want = true},
        {.name = "role never searched", .role = "AXPasswordish", .want = false},
        {.name = "role description counts", .roleDesc = "credential entry", .want = true},
        {.name = "role description: a word of its own, any case", .roleDesc = "PIN pad", .want = true},
        {.name = "role description: two-word keyword", .roleDesc = "api-key box", .want = true},
        {.name = "role description: not inside another word", .roleDesc = "spin button", .want = false},
        {.name = "role description: nor at a word's start", .roleDesc = "tokenizer view", .want = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            AXElementReader::isSecureField(c.role, c.subrole, c.identifier, c.desc, c.title, c.roleDesc),
            c.want);
    }
}

TEST(AXElementReaderTest, ValuesNumbersTruncationAndBounds) {
    EditorTree t;
    const std::string longTitle(300, 'x');
    t.button->attributes["AXTitle"] = longTitle;
    t.button->attributes["AXIdentifier"] = std::string(300, 'i');
    auto check = t.window->add(FakeElement::make("check", "AXCheckBox", {{"AXValue", AXNumber{1, true}}}));
    auto slider = t.window->add(FakeElement::make("slider", "AXSlider", {{"AXValue", AXNumber{0.5, false}}}));
    auto emoji = t.window->add(
        FakeElement::make("emoji", "AXStaticText", {{"AXValue", std::string("a\U0001F44D\U0001F3FDb")}}));
    t.notes->attributes["AXPosition"] = AXPoint{1, 2};
    t.notes->attributes["AXSize"] = AXSize{30, 40};
    t.button->attributes["AXPosition"] = AXPoint{1, 2};  // no size: no bounds

    const CaptureResult capture =
        t.reader.captureSnapshot(app(), options(12, 1000, false, std::nullopt, 2), "s");
    const auto& children = capture.snapshot.tree.children[0].children;
    EXPECT_EQ(children[0].title, "xx");
    EXPECT_EQ(children[0].identifier, "ii");
    EXPECT_EQ(capture.locators[2].identifier, "ii");
    EXPECT_EQ(capture.locators[2].titleHash, djb2TitleHash(longTitle));
    EXPECT_EQ(capture.locators[2].label, "xx");  // the label as the snapshot shows it
    EXPECT_EQ(children[0].bounds, std::nullopt);
    EXPECT_EQ(children[2].bounds, (WindowBounds{1, 2, 30, 40}));
    EXPECT_EQ(children[2].value, "he");
    EXPECT_EQ(children[3].value, "1");
    EXPECT_EQ(children[4].value, "0.5");
    EXPECT_EQ(children[5].value, "a\U0001F44D\U0001F3FD");  // two grapheme clusters, not two bytes

    SnapshotOptions noBounds = options();
    noBounds.includeBounds = false;
    EXPECT_EQ(t.reader.captureSnapshot(app(), noBounds, "s").snapshot.tree.children[0].children[2].bounds,
              std::nullopt);
}

TEST(AXElementReaderTest, TargetWindow) {
    EditorTree t;
    const CaptureResult capture = t.reader.captureSnapshot(app(), options(12, 1000, false, "w-42"), "s");
    EXPECT_EQ(capture.snapshot.tree.role, "AXWindow");
    EXPECT_EQ(capture.locators[0].rootKind, ElementRootKind::window);
    EXPECT_TRUE(capture.locators[0].pathIndices.empty());
    EXPECT_EQ(capture.locators[0].windowId, "w-42");
    EXPECT_EQ(capture.locators[1].pathIndices, (std::vector<int64_t>{0}));
    EXPECT_EQ(capture.locators[3].pathIndices, (std::vector<int64_t>{2}));

    try {
        (void)t.reader.captureSnapshot(app(), options(12, 1000, false, "w-999999"), "s");
        FAIL() << "no error";
    } catch (const DriverError& error) {
        EXPECT_EQ(error, DriverError::windowNotFound("w-999999"));
    }
}

TEST(AXElementReaderTest, AnApplicationThatShowsOnlyItsShellIsRefusedWithTheSwitches) {
    // Not registered at all (still starting, GTK 2, Qt without its switch),
    // or windows with nothing in them (Chromium without its switch).
    FakeAccessibility backend;
    auto shell = FakeElement::make("app", "AXApplication");
    shell->add(FakeElement::make("frame", "AXWindow"));
    shell->add(FakeElement::make("frame2", "AXWindow"));
    backend.applications[kPid + 1] = shell;
    ManualClock clock;
    AXElementReader reader(backend, clock);
    for (const int32_t pid : {kPid, kPid + 1}) {
        SCOPED_TRACE(pid);
        ResolvedApp target = app();
        target.pid = pid;
        try {
            (void)reader.captureSnapshot(target, options(), "s");
            ADD_FAILURE() << "no error";
        } catch (const DriverError& error) {
            EXPECT_EQ(error.kind, DriverError::Kind::unsupportedOperation);
            EXPECT_EQ(error.operation, "snapshot");
            // An application node that does not answer at all is not registered.
            const std::string says = pid == kPid ? ") is not on the accessibility bus (yet)"
                                                 : ") shows nothing below its application node";
            EXPECT_NE(error.reason.find("Application 'Editor' (PID " + std::to_string(pid) + says),
                      std::string::npos);
            if (pid == kPid) {
                // Nothing tells the toolkit: both switches are named.
                EXPECT_NE(error.reason.find("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"), std::string::npos);
                EXPECT_NE(error.reason.find("--force-renderer-accessibility"), std::string::npos);
            }
        }
    }
    // The shell of a registered application names only what fits its own
    // toolkit, and an application that started moments ago is still starting.
    struct ToolkitCase {
        const char* toolkit;
        double startedAgo;  // 0: start time unknown
        const char* names;
        std::vector<const char*> never;
    };
    const ToolkitCase toolkits[] = {
        {"Qt", 0, "start it again with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", {"--force-renderer", "GTK"}},
        {"Chromium", 0, "start it again with --force-renderer-accessibility", {"QT_LINUX"}},
        {"GTK",
         0,
         "GTK keeps its accessibility on, so no switch is missing",
         {"QT_LINUX", "--force-renderer", "start it again"}},
        {"",
         0,
         "its toolkit (unknown) keeps its accessibility switched off",
         {"QT_LINUX", "--force-renderer"}},
        {"GTK",
         3,
         "it started 3 seconds ago and is still starting",
         {"QT_LINUX", "--force-renderer", "switch"}},
        {"Qt", 40, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", {"still starting"}},
    };
    for (const ToolkitCase& c : toolkits) {
        SCOPED_TRACE(std::string(c.toolkit) + " " + std::to_string(c.startedAgo));
        if (*c.toolkit) {
            shell->attributes["AXToolkit"] = std::string(c.toolkit);
        } else {
            shell->attributes.erase("AXToolkit");
        }
        ManualClock now{1'750'000'000};
        AXElementReader timed(backend, now);
        ResolvedApp target = app();
        target.pid = kPid + 1;
        target.processStartTime = c.startedAgo > 0 ? now.now() - c.startedAgo : 0;
        try {
            (void)timed.captureSnapshot(target, options(), "s");
            ADD_FAILURE() << "no error";
        } catch (const DriverError& error) {
            EXPECT_NE(error.reason.find(c.names), std::string::npos) << error.reason;
            for (const char* word : c.never) EXPECT_EQ(error.reason.find(word), std::string::npos) << word;
        }
    }
    // Captures whose limits could hide what lies below the windows, and one
    // window asked for by itself, answer as they are.
    struct Case {
        const char* name;
        SnapshotOptions options;
        int64_t count;
    };
    const Case cases[] = {
        {"depth 1", options(1), 3},
        {"two elements", options(12, 2), 2},
        {"one window", options(12, 1000, false, "w-default"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResolvedApp target = app();
        target.pid = kPid + 1;
        EXPECT_EQ(reader.captureSnapshot(target, c.options, "s").snapshot.elementCount, c.count);
    }
}

TEST(AXElementReaderTest, AfterATimeoutTheApplicationIsNotAskedAgain) {
    EditorTree t;
    t.window->failures["AXSubrole"] = AXResult::timedOut;
    const CaptureResult capture = t.reader.captureSnapshot(app(), options(), "s");
    // The window and everything after it read as absent without asking.
    EXPECT_EQ(capture.snapshot.tree.children[0].role, "AXWindow");
    EXPECT_TRUE(capture.snapshot.tree.children[0].children.empty());
    EXPECT_EQ(t.backend.count("window.AXIdentifier"), 0u);
    EXPECT_EQ(t.backend.count("window.AXChildren"), 0u);
    EXPECT_EQ(t.backend.count("button.AXRole"), 0u);
    EXPECT_EQ(std::count_if(t.backend.log.begin(), t.backend.log.end(),
                            [](const std::string& entry) { return entry.starts_with("window."); }),
              3);  // AXShowing, AXRole, then the AXSubrole that ran out of time
}

// A capped walk asks for no child beyond the ones it numbers.
TEST(AXElementReaderTest, ChildrenAreRequestedOnlyWhileTheWalkTakesElements) {
    EditorTree t;
    for (int i = 0; i < 50; ++i) t.window->add(FakeElement::make("extra", "AXStaticText"));
    const CaptureResult capture = t.reader.captureSnapshot(app(), options(12, 4), "s");
    EXPECT_EQ(capture.snapshot.elementCount, 4);
    const auto asked = std::count_if(t.backend.log.begin(), t.backend.log.end(),
                                     [](const std::string& entry) { return entry.starts_with("childAt window "); });
    EXPECT_EQ(asked, 2) << "the button and the group; nothing after the cap";
    EXPECT_EQ(t.backend.count("childAt window 2"), 0u);
}

// A closed popover and its contents take no numbers; the count, the skeleton
// and the later siblings' paths follow the live list.
TEST(AXElementReaderTest, ElementsThatAreNotShowingStayOutWithTheirSubtrees) {
    for (const bool skeleton : {false, true}) {
        SCOPED_TRACE(skeleton ? "skeleton" : "full");
        EditorTree t;
        t.button->attributes["AXShowing"] = true;
        t.group->attributes["AXShowing"] = false;
        auto entry = t.group->add(FakeElement::make("entry", "AXTextField", {{"AXTitle", std::string("Hidden")}}));
        entry->attributes["AXShowing"] = true;  // showing itself, but inside a hidden parent
        const CaptureResult capture = t.reader.captureSnapshot(app(), options(12, 1000, skeleton), "s");
        EXPECT_EQ(refIds(capture.snapshot.tree), (std::vector<std::string>{"@s:e1", "@s:e2", "@s:e3", "@s:e4"}));
        EXPECT_EQ(capture.snapshot.elementCount, 4);
        ASSERT_EQ(capture.locators.size(), 4u);
        EXPECT_EQ(capture.locators[3].role, "AXTextField");
        EXPECT_EQ(capture.locators[3].pathIndices, (std::vector<int64_t>{2})) << "its index in the live list";
        EXPECT_EQ(t.backend.count("entry.AXRole"), 0u) << "nothing below a hidden element is read";
        EXPECT_EQ(t.backend.count("group.AXRole"), 0u);
    }
    // The application node itself carries no showing state and is never left out.
    EditorTree t;
    t.application->attributes["AXShowing"] = false;
    EXPECT_EQ(t.reader.captureSnapshot(app(), options(), "s").snapshot.elementCount, 5);
}

// GTK 4.8 marks only the window SHOWING: below it, an element is judged by
// VISIBLE and a non-empty extent inside the window. A window where some
// child says SHOWING keeps the SHOWING rule, so hidden pages stay out.
TEST(AXElementReaderTest, AWindowWithNoShowingBelowItJudgesByVisibleAndExtent) {
    const auto frame = [](double x, double y, double w, double h) {
        return std::pair{AXValue(AXPoint{x, y}), AXValue(AXSize{w, h})};
    };
    struct Element {
        const char* name;
        bool visible;
        std::pair<AXValue, AXValue> extent;
    };
    const Element elements[] = {
        {"button", true, frame(110, 110, 80, 30)},  // inside: kept
        {"group", false, frame(110, 150, 80, 30)},  // not visible: out
        {"notes", true, frame(110, 190, 0, 0)},     // no extent: out
    };
    for (const bool someChildShowing : {false, true}) {
        SCOPED_TRACE(someChildShowing ? "GTK 3 style: one child showing" : "GTK 4.8 style");
        EditorTree t;
        t.window->attributes["AXShowing"] = true;
        t.window->attributes["AXPosition"] = AXPoint{100, 100};
        t.window->attributes["AXSize"] = AXSize{400, 300};
        const std::map<std::string, FakeRef> byName = {
            {"button", t.button}, {"group", t.group}, {"notes", t.notes}};
        for (const Element& e : elements) {
            const FakeRef& element = byName.at(e.name);
            element->attributes["AXShowing"] = false;
            element->attributes["AXVisible"] = e.visible;
            element->attributes["AXPosition"] = e.extent.first;
            element->attributes["AXSize"] = e.extent.second;
        }
        // Outside the window: a visible element far off its frame.
        auto away =
            t.window->add(FakeElement::make("away", "AXButton", {{"AXShowing", false}, {"AXVisible", true}}));
        away->attributes["AXPosition"] = AXPoint{900, 900};
        away->attributes["AXSize"] = AXSize{50, 20};
        // A page without an extent of its own is judged by what it holds.
        auto page =
            t.window->add(FakeElement::make("page", "AXGroup", {{"AXShowing", false}, {"AXVisible", true}}));
        auto onPage = page->add(
            FakeElement::make("on-page", "AXCheckBox", {{"AXShowing", false}, {"AXVisible", true}}));
        onPage->attributes["AXPosition"] = AXPoint{300, 300};
        onPage->attributes["AXSize"] = AXSize{20, 20};
        auto hiddenPage = t.window->add(
            FakeElement::make("hidden-page", "AXGroup", {{"AXShowing", false}, {"AXVisible", true}}));
        auto unmapped = hiddenPage->add(
            FakeElement::make("unmapped", "AXCheckBox", {{"AXShowing", false}, {"AXVisible", true}}));
        unmapped->attributes["AXPosition"] = AXPoint{110, 110};
        unmapped->attributes["AXSize"] = AXSize{0, 0};
        auto label = t.button->add(
            FakeElement::make("label", "AXStaticText", {{"AXShowing", false}, {"AXVisible", true}}));
        label->attributes["AXPosition"] = AXPoint{120, 115};
        label->attributes["AXSize"] = AXSize{40, 20};
        if (someChildShowing) t.notes->attributes["AXShowing"] = true;

        const CaptureResult capture = t.reader.captureSnapshot(app(), options(), "s");
        std::vector<std::string> roles;
        for (const ElementLocator& locator : capture.locators) roles.push_back(locator.role);
        if (someChildShowing) {
            EXPECT_EQ(roles, (std::vector<std::string>{"AXApplication", "AXWindow", "AXTextField"}));
        } else {
            EXPECT_EQ(roles, (std::vector<std::string>{"AXApplication", "AXWindow", "AXButton",
                                                       "AXStaticText", "AXGroup", "AXCheckBox", "AXGroup"}));
        }
    }
}

}  // namespace
}  // namespace kestrane::platform
