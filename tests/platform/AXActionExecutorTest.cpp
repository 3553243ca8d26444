// Focus, typing and key presses over scripted back ends: the refusal orders,
// the per-character checks and what each interruption leaves delivered, the
// key map and blocked shortcuts, the quiet window and the activation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>

#include "FakeBackends.h"
#include "TestSupport/TempDir.h"
#include "core/DriverError.h"
#include "desktop/HandoverConsentStore.h"
#include "platform/AXActionExecutor.h"

namespace kestrane::platform {
namespace {

using testing::driverErrorOf;
using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeInput;
using testing::FakeMonotonicClock;
using testing::FakeRef;
using testing::FakeSleeper;
using testing::FakeWorkspace;

constexpr int32_t kPid = 4321;
constexpr int32_t kOther = 5555;
constexpr std::string_view kFocusMoved =
    "Foreground focus moved to 'Other'; aborted immediately without re-activating target window.";
constexpr std::string_view kGrantLost = "Handover grant was revoked or expired during execution.";
constexpr std::string_view kPersonTyped =
    "Physical human keystroke or mouse click occurred during handover; aborted immediately.";

struct Bench {
    FakeAccessibility accessibility;
    FakeWorkspace workspace;
    FakeInput input;
    FakeMonotonicClock clock;
    FakeSleeper sleeper{&clock};
    MapEnvironment environment;
    AXActionExecutor executor{ExecutorParts{accessibility, workspace, input, clock, sleeper, environment}};

    kestrane::testing::TempDir dir{"executor"};
    ManualClock wallClock{1'750'000'000};
    std::shared_ptr<HandoverConsentStore> store;

    FakeRef application = FakeElement::make("app", "AXApplication");
    FakeRef window =
        application->add(FakeElement::make("window", "AXWindow", {{"AXTitle", std::string("Draft")}}));
    FakeRef field = window->add(
        FakeElement::make("field", "AXTextField", {{"AXValue", std::string("old")}}));
    ElementLocator locator = ElementLocator::make("@s1:e3", kPid, std::nullopt, 0, "w-42",
                                                  ElementRootKind::window, {0}, "AXTextField", std::nullopt,
                                                  std::nullopt, std::nullopt, false, 0, 900);
    ResolvedApp app{.pid = kPid, .name = "Editor", .bundleId = std::nullopt, .processStartTime = 0,
                    .isActive = false, .isHidden = false};

    Bench() {
        clock.step = 0;  // time moves only by the pauses
        workspace.addApp(kPid, "Editor");
        workspace.addApp(kOther, "Other");
        workspace.bringToFront(kOther);
        accessibility.applications[kPid] = application;
        window->attributes["AXFocused"] = true;
        application->attributes["AXFocusedWindow"] = ElementRef(window);
    }

    void isolated() {
        executor.interactionMode = DesktopInteractionMode::isolated;
        executor.allowPhysicalKeyboard = true;
    }
    // Handover with an active grant for the application.
    void handover() {
        executor.interactionMode = DesktopInteractionMode::handover;
        executor.allowPhysicalKeyboard = true;
        store = std::make_shared<HandoverConsentStore>(dir.path(), wallClock, getuid());
        (void)store->grant("default", "Editor", std::nullopt, 120, "operator");
        executor.handoverConsentStore = store;
    }
    ActionExecutionResult type(const std::string& text, TypeOptions options = TypeOptions::defaults()) {
        return executor.performType(field, locator, text, options);
    }
    ActionExecutionResult press(const std::string& combo, std::optional<WindowInfo> target = std::nullopt) {
        return executor.performPress(KeyCombo::parse(combo), app, target);
    }
    [[nodiscard]] size_t activations() const {
        return static_cast<size_t>(std::count_if(workspace.log.begin(), workspace.log.end(),
                                                 [](const std::string& e) { return e.starts_with("activate"); }));
    }
};

// ----- Refusal orders -----

TEST(ExecutorRefusalTest, ModeThenKeyboardThenGrant) {
    Bench b;
    const std::string background =
        "Active interaction mode is 'background', which guarantees zero focus changes and zero keyboard "
        "injection.";
    // Background: refused even with the keyboard allowed, and before the keyboard check without it.
    for (const bool keyboard : {false, true}) {
        b.executor.allowPhysicalKeyboard = keyboard;
        EXPECT_EQ(driverErrorOf([&] { (void)b.type("x"); }),
                  DriverError::sharedInputRequiresHandover("type", background));
        EXPECT_EQ(driverErrorOf([&] { (void)b.press("cmd+q"); }),
                  DriverError::sharedInputRequiresHandover("press", background));
    }
    // Handover without keyboard permission: refused before any grant lookup,
    // so the missing consent store is never reached.
    b.executor.interactionMode = DesktopInteractionMode::handover;
    b.executor.allowPhysicalKeyboard = false;
    EXPECT_EQ(driverErrorOf([&] { (void)b.type("x"); }),
              DriverError::pilotKeyboardDisabled("type", "This launch does not have typing enabled."));
    EXPECT_EQ(driverErrorOf([&] { (void)b.press("cmd+c"); }),
              DriverError::pilotKeyboardDisabled("press", "This launch does not have typing enabled."));
    EXPECT_EQ(b.activations(), 0u);
    EXPECT_TRUE(b.accessibility.log.empty());
    EXPECT_TRUE(b.input.typed.empty());
}

TEST(ExecutorRefusalTest, FocusInBackgroundTouchesNothing) {
    Bench b;
    EXPECT_EQ(driverErrorOf([&] { (void)b.executor.performFocus(b.field, b.locator); }),
              DriverError::sharedInputRequiresHandover(
                  "focus",
                  "Active interaction mode is 'background', which never shifts focus or steals the active "
                  "window."));
    EXPECT_TRUE(b.accessibility.log.empty());
    EXPECT_TRUE(b.workspace.log.empty());
}

TEST(ExecutorRefusalTest, FocusNeedsAGrantOnlyInHandover) {
    Bench b;
    b.isolated();
    b.executor.allowPhysicalKeyboard = false;  // focus needs no keyboard permission
    const ActionExecutionResult result = b.executor.performFocus(b.field, b.locator);
    EXPECT_EQ(result.metadata.at("interactionMode"), "isolated");
    EXPECT_EQ(b.accessibility.count("set field.AXFocused"), 1u);
    EXPECT_EQ(b.activations(), 0u) << "focus never activates";

    b.field->focusResult = AXResult::invalidElement;
    EXPECT_EQ(driverErrorOf([&] { (void)b.executor.performFocus(b.field, b.locator); }),
              DriverError::actionExecutionFailed(
                  "focus", "Failed to set focus attribute on '@s1:e3' (AXError: -25202)."));
    // A toolkit that turns focus requests down (GTK 4) gets a refusal that
    // says so and names the write that needs no focus; never "retry".
    for (const int refused : {AXResult::failure, AXResult::attributeUnsupported}) {
        b.field->focusResult = refused;
        const DriverError error = driverErrorOf([&] { (void)b.executor.performFocus(b.field, b.locator); });
        EXPECT_EQ(error.kind, DriverError::Kind::elementNotActionable);
        EXPECT_NE(error.reason.find("refused the focus request"), std::string::npos) << error.reason;
        EXPECT_NE(error.reason.find("use set-value"), std::string::npos) << error.reason;
        EXPECT_EQ(error.reason.find("retry"), std::string::npos) << error.reason;
        // GTK 4 turns the request down also for the element that holds the
        // focus already: that one is confirmed where it is.
        b.field->attributes["AXFocused"] = true;
        const ActionExecutionResult held = b.executor.performFocus(b.field, b.locator);
        EXPECT_EQ(held.outcome, ActionOutcomeStatus::confirmed);
        EXPECT_EQ(held.message, "Element '@s1:e3' holds the keyboard focus; it already held it.");
        b.field->attributes.erase("AXFocused");
    }

    b.executor.interactionMode = DesktopInteractionMode::handover;
    EXPECT_EQ(driverErrorOf([&] { (void)b.executor.performFocus(b.field, b.locator); }),
              DriverError::handoverConsentRequired("focus", "PID 4321", "Handover consent store is not configured."));
}

TEST(ExecutorRefusalTest, AMissingConsentStoreNamesTheApplicationAsBestItCan) {
    struct Case {
        std::optional<std::string> bundleId;
        std::string want;
    };
    const Case cases[] = {{std::nullopt, "PID 4321"}, {std::string("org.example.editor"), "org.example.editor"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        Bench b;
        b.executor.interactionMode = DesktopInteractionMode::handover;
        b.executor.allowPhysicalKeyboard = true;
        b.locator.bundleId = c.bundleId;
        EXPECT_EQ(driverErrorOf([&] { (void)b.type("x"); }),
                  DriverError::handoverConsentRequired("type", c.want, "Handover consent store is not configured."));
    }
    Bench b;  // a press names the application by its name
    b.executor.interactionMode = DesktopInteractionMode::handover;
    b.executor.allowPhysicalKeyboard = true;
    EXPECT_EQ(driverErrorOf([&] { (void)b.press("cmd+c"); }),
              DriverError::handoverConsentRequired("press", "Editor", "Handover consent store is not configured."));
}

// ----- Typing -----

TEST(ExecutorTypingTest, HandoverInterruptionsStopAfterExactlyTheDeliveredCharacters) {
    struct Case {
        std::string name;
        std::function<void(Bench&)> interrupt;  // runs after the second character
        std::string reason;
    };
    const Case cases[] = {
        {"the focus moved", [](Bench& b) { b.workspace.bringToFront(kOther); }, std::string(kFocusMoved)},
        {"the grant was revoked", [](Bench& b) { (void)b.store->revoke("default"); }, std::string(kGrantLost)},
        {"the person pressed a key",
         [](Bench& b) { b.input.idle[PhysicalEvent::keyDown] = 0.001; },
         std::string(kPersonTyped)},
        {"the person clicked",
         [](Bench& b) { b.input.idle[PhysicalEvent::rightMouseDown] = 0.001; },
         std::string(kPersonTyped)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.handover();
        b.input.afterPost = [&](size_t posted) {
            if (posted == 2) c.interrupt(b);
        };
        EXPECT_EQ(driverErrorOf([&] { (void)b.type("abcdef"); }), DriverError::handoverInterrupted("type", c.reason));
        EXPECT_EQ(b.input.typed, U"ab");
        EXPECT_EQ(b.activations(), 1u) << "never re-activated";
    }
}

TEST(ExecutorTypingTest, APersonsMouseMoveHoldsATurnBackButDoesNotAbortIt) {
    Bench b;
    b.handover();
    b.input.idle[PhysicalEvent::mouseMoved] = 0.3;
    EXPECT_EQ(driverErrorOf([&] { (void)b.type("abc"); }),
              DriverError::userInputActive("type", "Physical human input detected 300ms ago (quiet threshold 800ms)."));
    EXPECT_EQ(b.activations(), 0u);

    b.input.idle.clear();
    b.input.afterPost = [&](size_t) {
        b.input.idle[PhysicalEvent::mouseMoved] = 0;
        b.input.idle[PhysicalEvent::scrollWheel] = 0;
    };
    EXPECT_NO_THROW((void)b.type("abc"));
    EXPECT_EQ(b.input.typed, U"abc");
}

// The back end hears the whole text before the first key, and the end of the
// typing however it ends.
TEST(ExecutorTypingTest, TypingIsAnnouncedAndEndedAlsoWhenInterrupted) {
    Bench b;
    b.isolated();
    EXPECT_NO_THROW((void)b.type("日本é"));
    EXPECT_EQ(b.input.typingsBegun, (std::vector<std::u32string>{U"日本é"}));
    EXPECT_EQ(b.input.typingsEnded, 1u);

    b.input.afterPost = [&](size_t posted) {
        if (posted == 4) b.input.focused = false;  // after the first key of the second text
    };
    EXPECT_EQ(driverErrorOf([&] { (void)b.type("abc"); }).kind, DriverError::Kind::targetVerificationFailed);
    EXPECT_EQ(b.input.typed, U"日本éa");
    EXPECT_EQ(b.input.typingsEnded, 2u);
}

TEST(ExecutorTypingTest, IsolatedTypingFollowsTheFrontmostApplicationOnly) {
    Bench b;
    b.isolated();
    // Frontmost but no longer active: typing goes on.
    b.input.afterPost = [&](size_t) { b.workspace.processes[kPid].isActive = false; };
    EXPECT_NO_THROW((void)b.type("abc"));
    EXPECT_EQ(b.input.typed, U"abc");

    b.input.typed.clear();
    b.input.afterPost = [&](size_t posted) {
        if (posted == 1) b.workspace.bringToFront(kOther);
    };
    b.workspace.bringToFront(kPid);
    EXPECT_EQ(driverErrorOf([&] { (void)b.type("xyz"); }),
              DriverError::targetVerificationFailed("Target PID 4321 lost foreground focus during typing."));
    EXPECT_EQ(b.input.typed, U"x");

    // The keyboard focus elsewhere inside the back end's own check: the same reason.
    b.input.typed.clear();
    b.input.afterPost = nullptr;
    b.workspace.bringToFront(kPid);
    b.input.focused = false;
    EXPECT_EQ(driverErrorOf([&] { (void)b.type("xyz"); }),
              DriverError::targetVerificationFailed("Target PID 4321 lost foreground focus during typing."));
    EXPECT_TRUE(b.input.typed.empty());
}

TEST(ExecutorTypingTest, AClusterOfSeveralCodePointsIsOneCharactersChecks) {
    struct Case {
        std::string text;
        std::u32string delivered;  // the focus moves after the first code point
    };
    const Case cases[] = {
        {"e\u0301x", U"e\u0301"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467!", U"\U0001F468\u200D\U0001F469\u200D\U0001F467"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bench b;
        b.handover();
        b.input.afterPost = [&](size_t posted) {
            if (posted == 1) b.workspace.bringToFront(kOther);
        };
        EXPECT_EQ(driverErrorOf([&] { (void)b.type(c.text); }),
                  DriverError::handoverInterrupted("type", std::string(kFocusMoved)));
        EXPECT_EQ(b.input.typed, c.delivered);
        EXPECT_EQ(b.sleeper.pauses.back(), 0.015) << "one pause after the whole cluster";
    }
}

TEST(ExecutorTypingTest, ClearExistingEmptiesTheFieldBeforeTheFirstCharacterOnly) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear);
        Bench b;
        b.handover();
        std::optional<AXValue> valueAtFirstKey;
        b.input.afterPost = [&](size_t posted) {
            if (posted == 1) valueAtFirstKey = b.field->attributes["AXValue"];
        };
        TypeOptions options;
        options.clearExisting = clear;
        (void)b.type("hi", options);
        EXPECT_EQ(b.accessibility.count("set field.AXValue"), clear ? 1u : 0u);
        ASSERT_TRUE(valueAtFirstKey.has_value());
        EXPECT_EQ(std::get<std::string>(*valueAtFirstKey), clear ? "" : "old");
    }
}

// A field that ignores or refuses the written empty value is emptied with
// select-all and delete; one that still holds text after them gets no key of
// the text, and the answer says what it holds and that keys were sent. A text
// that is not editable is refused before anything is sent.
TEST(ExecutorTypingTest, ClearExistingIsReadBackBeforeAnyTypedKey) {
    struct Case {
        const char* name;
        int setResult;
        bool ignoresWrites;
        std::optional<std::string> keysLeave;  // what the select-all and delete keys leave in the field
        bool secure;
        const char* holds;  // a part of the answer when the field kept text; null: typed
        size_t keys;
        size_t settleReads = 0;  // extra reads after the keys: the field settles late
    };
    const Case cases[] = {
        {"the write empties it", AXResult::success, false, std::nullopt, false, nullptr, 0},
        {"write ignored, keys empty it", AXResult::success, true, std::string(), false, nullptr, 2},
        {"write refused, keys empty it", AXResult::attributeUnsupported, false, std::string(), false, nullptr,
         2},
        {"keys applied late: read until it settles", AXResult::success, true, std::string(), false, nullptr,
         2, 2},
        {"nothing empties it", AXResult::success, true, std::nullopt, false, "its text still reads 'old'", 2},
        {"the keys changed it", AXResult::success, true, std::string("ol"), false,
         "its text now reads 'ol' (it was 'old')", 2},
        {"secure: its text is not shown", AXResult::success, true, std::nullopt, true,
         "it now holds 3 characters (it held 3)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.isolated();
        b.workspace.bringToFront(kPid);
        b.field->attributes["AXEditable"] = true;
        b.locator.isSecure = c.secure;
        b.field->setResult = c.setResult;
        b.field->ignoresWrites = c.ignoresWrites;
        b.input.afterPost = [&](size_t) {
            if (c.keysLeave && !b.input.keys.empty() && b.input.keys.back().keysym == 0xff08) {
                b.field->attributes["AXValue"] = *c.keysLeave;
                for (size_t i = 0; i < c.settleReads; ++i)
                    b.field->nextReads["AXValue"].push_back(std::string("old"));
            }
        };
        const TypeOptions options{.clearExisting = true};
        const ActionExecutionResult result = b.type("hi", options);
        if (c.holds) {
            EXPECT_EQ(result.outcome, ActionOutcomeStatus::attempted);
            EXPECT_EQ(result.sideEffectState, "unknown");
            EXPECT_NE(result.message.find("select-all and BackSpace keys were sent"), std::string::npos)
                << result.message;
            EXPECT_NE(result.message.find(c.holds), std::string::npos) << result.message;
            EXPECT_EQ(result.message.find("nothing was typed"), std::string::npos) << result.message;
            EXPECT_TRUE(b.input.typed.empty());
        } else {
            EXPECT_EQ(result.outcome, ActionOutcomeStatus::acknowledged);
            EXPECT_EQ(b.input.typed, U"hi");
        }
        ASSERT_EQ(b.input.keys.size(), c.keys);
        if (c.keys == 2) {
            EXPECT_EQ(b.input.keys[0].keysym, uint32_t{'a'});
            EXPECT_EQ(b.input.keys[0].modifiers, InputModifier::control);
            EXPECT_EQ(b.input.keys[1].keysym, 0xff08u);
        }
    }
    // Not editable (a calculator's display; Qt's read-only line edit):
    // refused before the focus moves, nothing written, no key.
    Bench b;
    b.isolated();
    b.workspace.bringToFront(kPid);
    b.field->attributes["AXEditable"] = false;
    const DriverError error = driverErrorOf([&] { (void)b.type("hi", TypeOptions{.clearExisting = true}); });
    EXPECT_EQ(error.kind, DriverError::Kind::elementNotActionable);
    EXPECT_NE(error.reason.find("it is read-only"), std::string::npos);
    EXPECT_EQ(b.accessibility.count("set field.AXFocused") + b.accessibility.count("set field.AXValue"), 0u);
    EXPECT_TRUE(b.input.keys.empty());
    EXPECT_TRUE(b.input.typed.empty());
    // Without --clear the same field is typed into as before: its own keys decide.
    EXPECT_NO_THROW((void)b.type("hi"));
}

// Plain typing is refused only on a field marked read-only (Qt's read-only
// line edit): a text not marked editable may take keys that drive the
// application (a calculator's display), and the answer says the typed text
// was not read back.
TEST(ExecutorTypingTest, PlainTypingIsRefusedOnlyWhereTheFieldIsMarkedReadOnly) {
    const std::string sent = "Dispatched typed text to element '@s1:e3' via PID-targeted input";
    struct Case {
        const char* name;
        std::optional<bool> editable, readOnly;
        std::string answer;  // empty: refused
    };
    const Case cases[] = {
        {"editable", true, false, sent + "."},
        {"cannot tell", std::nullopt, std::nullopt, sent + "."},
        {"not marked editable",
         false,
         false,
         sent + ": the keys went to the application; the field is not marked editable, so the text was not "
                "read back."},
        {"marked read-only", false, true, ""},
        {"marked read-only and editable (Qt)", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.isolated();
        b.workspace.bringToFront(kPid);
        if (c.editable) b.field->attributes["AXEditable"] = *c.editable;
        if (c.readOnly) b.field->attributes["AXReadOnly"] = *c.readOnly;
        const ElementActionRequest request = ElementActionRequest::type(b.locator, "hi");
        if (!c.answer.empty()) {
            EXPECT_NO_THROW(b.executor.assertCanTake(b.field, request));
            EXPECT_EQ(b.type("hi").message, c.answer);
            EXPECT_EQ(b.input.typed, U"hi");
            continue;
        }
        const std::string reason =
            "it is read-only (the application marks it read-only), so nothing was sent to it. Next: take a "
            "fresh snapshot and pick another field; this one can be read but not changed.";
        EXPECT_EQ(driverErrorOf([&] { b.executor.assertCanTake(b.field, request); }),
                  DriverError::elementNotActionable("@s1:e3", "type", reason));
        EXPECT_EQ(driverErrorOf([&] { (void)b.type("hi"); }),
                  DriverError::elementNotActionable("@s1:e3", "type", reason));
        EXPECT_EQ(b.activations(), 0u);
        EXPECT_EQ(b.accessibility.count("set field.AXFocused"), 0u);
        EXPECT_TRUE(b.input.typed.empty());
    }
}

TEST(ExecutorTypingTest, EmptyTextStillActivatesFocusesAndSettles) {
    Bench b;
    b.isolated();
    const ActionExecutionResult result = b.type("");
    EXPECT_EQ(b.workspace.log,
              (std::vector<std::string>{"application 4321", "activate 4321 3", "application 4321"}));
    EXPECT_EQ(b.accessibility.count("set field.AXFocused"), 1u);
    EXPECT_EQ(b.accessibility.count("caret field"), 1u);
    EXPECT_EQ(b.sleeper.pauses, (std::vector<double>{0.120, 0.035}));
    EXPECT_EQ(result.outcome, ActionOutcomeStatus::acknowledged);
    EXPECT_EQ(result.durationMs, 0);
    EXPECT_EQ(result.message, "Dispatched typed text to element '@s1:e3' via PID-targeted input.");
    EXPECT_EQ(result.metadata, (std::map<std::string, std::string>{{"interactionMode", "isolated"},
                                                                     {"delivery", "xtest"}}));
    EXPECT_TRUE(b.input.typed.empty());
}

TEST(ExecutorTypingTest, UnmakeableCharactersAreSkippedAndReturnFollowsWhenAsked) {
    Bench b;
    b.isolated();
    b.input.failing = {U'b'};
    TypeOptions options;
    options.typingIntervalMs = 2;
    options.pressReturnAfter = true;
    (void)b.type("abc", options);
    EXPECT_EQ(b.input.typed, U"ac");
    EXPECT_EQ(std::count(b.sleeper.pauses.begin(), b.sleeper.pauses.end(), 0.002), 2) << "no pause for 'b'";
    ASSERT_EQ(b.input.keys.size(), 1u);
    EXPECT_EQ(b.input.keys[0].keysym, 0xff0du);
}

TEST(ExecutorTypingTest, TypingIntervalIsClampedBeforeItBecomesMicroseconds) {
    struct Case {
        double ms;
        uint32_t want;
    };
    const Case cases[] = {
        {15, 15'000},
        {0.0019, 1},
        {-3, 0},
        {std::numeric_limits<double>::quiet_NaN(), 15'000},
        {4'294'967.295, 4'294'967'295u},
        {1e300, 4'294'967'295u},
        {std::numeric_limits<double>::infinity(), 4'294'967'295u},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(AXActionExecutor::typingIntervalMicroseconds(c.ms), c.want);
    }
}

// ----- Quiet window -----

TEST(ExecutorQuietWindowTest, TheEnvironmentOverridesTheConfiguredWindow) {
    struct Case {
        std::optional<std::string> variable;
        double want;
    };
    const Case cases[] = {
        {std::nullopt, 0.8}, {"0", 0}, {"250", 0.25}, {"-5", 0.8}, {"abc", 0.8}, {"", 0.8}, {"12.5", 0.0125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        Bench b;
        if (c.variable) b.environment.set("KESTRANE_HANDOVER_IDLE_MS", *c.variable);
        EXPECT_DOUBLE_EQ(b.executor.effectiveHumanQuietWindowSeconds(), c.want);
    }
    Bench b;
    b.executor.humanQuietWindowSeconds = 2;
    b.environment.set("KESTRANE_HANDOVER_IDLE_MS", "abc");
    EXPECT_EQ(b.executor.effectiveHumanQuietWindowSeconds(), 2);
}

TEST(ExecutorQuietWindowTest, AWindowOfZeroTurnsTheHumanInputChecksOff) {
    Bench b;
    b.handover();
    b.environment.set("KESTRANE_HANDOVER_IDLE_MS", "0");
    b.input.idle[PhysicalEvent::mouseMoved] = 0;
    b.input.afterPost = [&](size_t) { b.input.idle[PhysicalEvent::keyDown] = 0; };
    EXPECT_NO_THROW((void)b.type("abc"));
    EXPECT_EQ(b.input.probes, 0u);
}

TEST(ExecutorQuietWindowTest, ProbesTakeTheSmallestIdleTimeOfTheirEventTypes) {
    Bench b;
    EXPECT_EQ(b.executor.minimumPhysicalHIDIdleSeconds(), std::numeric_limits<double>::max());
    b.input.idle = {{PhysicalEvent::keyDown, 9}, {PhysicalEvent::scrollWheel, 2}, {PhysicalEvent::mouseMoved, -1}};
    EXPECT_EQ(b.executor.minimumPhysicalHIDIdleSeconds(), 2);
    EXPECT_EQ(b.executor.minimumPhysicalKeyOrClickIdleSeconds(), 9) << "wheel and moves are not keys or clicks";
}

// A fresh process has watched for less than the window: the first check
// waits out the rest of it once, then judges what the watch saw in it.
TEST(ExecutorQuietWindowTest, AYoungWatchWaitsOutTheRestOfTheWindowOnce) {
    Bench b;
    b.handover();
    b.environment.set("KESTRANE_HANDOVER_IDLE_MS", "500");
    const double started = b.clock.now - 0.125;  // the listener began 125 ms ago
    b.input.watched = [&] { return b.clock.now - started; };
    EXPECT_NO_THROW((void)b.executor.performFocus(b.field, b.locator));
    EXPECT_EQ(b.sleeper.pauses, (std::vector<double>{0.375}));
    const size_t pausesAfterFirst = b.sleeper.pauses.size();
    EXPECT_NO_THROW((void)b.executor.performFocus(b.field, b.locator));
    EXPECT_EQ(b.sleeper.pauses.size(), pausesAfterFirst) << "the watch is old enough now";

    // Input the fresh watch saw (a move 50 ms before the check) still refuses
    // after the wait; no key goes out.
    Bench fresh;
    fresh.handover();
    const double begun = fresh.clock.now;
    fresh.input.watched = [&] { return fresh.clock.now - begun; };
    fresh.input.idle[PhysicalEvent::mouseMoved] = 0.05;
    EXPECT_EQ(driverErrorOf([&] { (void)fresh.type("abc"); }),
              DriverError::userInputActive("type", "Physical human input detected 50ms ago (quiet threshold 800ms)."));
    EXPECT_EQ(fresh.sleeper.pauses, (std::vector<double>{0.8}));
    EXPECT_TRUE(fresh.input.typed.empty());

    // A back end that sees all input never waits.
    Bench seesAll;
    seesAll.handover();
    EXPECT_NO_THROW((void)seesAll.executor.performFocus(seesAll.field, seesAll.locator));
    EXPECT_TRUE(seesAll.sleeper.pauses.empty());
}

// ----- Hidden elements -----

// One call of each input action on the bench's field, named as its refusal
// names the action.
struct InputActionCase {
    std::string action;
    std::function<void(Bench&)> act;
};

std::vector<InputActionCase> everyInputAction() {
    return {
        {"click", [](Bench& b) { (void)b.executor.performClick(b.field, b.locator); }},
        {"set-value", [](Bench& b) { (void)b.executor.performSetValue(b.field, b.locator, "new"); }},
        {"focus", [](Bench& b) { (void)b.executor.performFocus(b.field, b.locator); }},
        {"type", [](Bench& b) { (void)b.type("abc"); }},
    };
}

TEST(ExecutorHiddenElementTest, AnElementThatIsNotShowingIsRefusedBeforeAnyInput) {
    const std::string reason =
        "it is not showing on screen (hidden, or inside a closed menu or popover), so nothing was sent to it. "
        "Next: open the part of the window that holds it, take a new snapshot and act on the new reference.";
    for (const InputActionCase& c : everyInputAction()) {
        SCOPED_TRACE(c.action);
        Bench b;
        b.handover();
        b.field->actions = {"AXPress"};
        b.field->attributes["AXShowing"] = false;
        EXPECT_EQ(driverErrorOf([&] { c.act(b); }), DriverError::elementNotActionable("@s1:e3", c.action, reason));
        EXPECT_EQ(b.accessibility.count("set field.AXFocused"), 0u);
        EXPECT_EQ(b.accessibility.count("set field.AXValue"), 0u);
        EXPECT_EQ(b.accessibility.count("perform field AXPress"), 0u);
        EXPECT_TRUE(b.input.typed.empty());
        EXPECT_EQ(b.activations(), 0u);
        EXPECT_EQ(std::get<std::string>(b.field->attributes["AXValue"]), "old");

        b.field->attributes["AXShowing"] = true;  // shown again: the same call goes through
        EXPECT_NO_THROW(c.act(b));
    }
}

// Under its window's rule a GTK 4.8 element, never SHOWING, is acted on when
// it is VISIBLE inside the window; a GTK 3 one that is not SHOWING is not.
TEST(ExecutorHiddenElementTest, TheWindowRuleDecidesForElementsOfAWindowWithoutShowing) {
    for (const bool gtk48 : {true, false}) {
        SCOPED_TRACE(gtk48 ? "no SHOWING below the window" : "a sibling says SHOWING");
        Bench b;
        b.field->actions = {"AXPress"};
        b.window->attributes["AXPosition"] = AXPoint{0, 0};
        b.window->attributes["AXSize"] = AXSize{400, 300};
        b.field->attributes["AXShowing"] = false;
        b.field->attributes["AXVisible"] = true;
        b.field->attributes["AXPosition"] = AXPoint{10, 10};
        b.field->attributes["AXSize"] = AXSize{100, 20};
        if (!gtk48) b.window->add(FakeElement::make("bar", "AXToolbar", {{"AXShowing", true}}));
        const ShownRule rule(b.window);
        if (gtk48) {
            EXPECT_EQ(b.executor.performClick(b.field, b.locator, rule).outcome,
                      ActionOutcomeStatus::confirmed);
        } else {
            EXPECT_EQ(driverErrorOf([&] { (void)b.executor.performClick(b.field, b.locator, rule); }).kind,
                      DriverError::Kind::elementNotActionable);
        }
    }
}

// ----- Set value read back -----

TEST(ExecutorSetValueTest, OnlyAValueReadBackFromTheApplicationIsConfirmed) {
    const std::string readOnly =
        "it is read-only (the application does not mark its text editable), so nothing was written to it. "
        "Next: take a fresh snapshot and pick the editable field; this text can be read but not changed (an "
        "application that takes keys there still gets them typed without --clear).";
    const auto readsBack = [](const std::string& value) {
        return "the application answered the write, but the value reads back as '" + value +
               "', not the value sent, so the change did not happen as asked. Next: take a fresh snapshot to "
               "see "
               "what it holds; a field that refuses a written value may take it typed (focus it, then type), "
               "a "
               "read-only one takes none.";
    };
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::string sent;
        std::optional<DriverError> want;
        ActionOutcomeStatus outcome = ActionOutcomeStatus::confirmed;
        std::string sideEffect = "confirmed";
        size_t writes = 1;
    };
    const Case cases[] = {
        {"editable field takes it", [](Bench&) {}, "new", std::nullopt},
        {"not marked editable: refused before the write",
         [](Bench& b) { b.field->attributes["AXEditable"] = false; },
         "new",
         DriverError::elementNotActionable("@s1:e3", "set-value", readOnly),
         {},
         {},
         0},
        {"write answered success, nothing changed", [](Bench& b) { b.field->ignoresWrites = true; }, "new",
         DriverError::elementNotActionable("@s1:e3", "set-value", readsBack("old"))},
        {"the field cuts what it is given: changed, neither sent nor kept",
         [](Bench& b) {
             b.field->nextReads["AXValue"] = {std::string("old"), std::string("ne"), std::string("ne")};
         },
         "new", std::nullopt, ActionOutcomeStatus::attempted, "unknown"},
        {"applied a moment later: read once more after a settle",
         [](Bench& b) {
             b.field->nextReads["AXValue"] = {std::string("old"), std::string("old")};
         },
         "new", std::nullopt},
        {"a slider reads its number in the snapshot's form",
         [](Bench& b) {
             b.field->nextReads["AXValue"] = {AXNumber{40, true}, AXNumber{50, true}};
         },
         "50.0", std::nullopt},
        {"disabled: refused before the write",
         [](Bench& b) { b.field->attributes["AXEnabled"] = false; },
         "new",
         DriverError::elementNotActionable(
             "@s1:e3", "set-value",
             "it is disabled (the application greys it out and takes no input there), so nothing was sent to "
             "it. Next: take a fresh snapshot once whatever enables it has happened (is_enabled true), then "
             "act "
             "on the new reference."),
         {},
         {},
         0},
        {"emptied field has no value",
         [](Bench& b) {
             b.field->nextReads["AXValue"] = {};
             b.field->failures["AXValue"] = AXResult::noValue;
         },
         "", std::nullopt},
        {"value cannot be read back", [](Bench& b) { b.field->failures["AXValue"] = AXResult::failure; },
         "new", std::nullopt, ActionOutcomeStatus::attempted, "unknown"},
        {"secure field: never read",
         [](Bench& b) {
             b.locator.isSecure = true;
             b.field->ignoresWrites = true;
         },
         "new", std::nullopt, ActionOutcomeStatus::acknowledged, "acknowledged"},
        {"masked since its capture (a hidden entry that was empty): never read",
         [](Bench& b) { b.field->attributes["AXMasked"] = true; }, "new", std::nullopt,
         ActionOutcomeStatus::acknowledged, "acknowledged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;  // background mode: a write needs no handover
        b.field->attributes["AXEditable"] = true;
        c.arrange(b);
        if (c.want) {
            EXPECT_EQ(driverErrorOf([&] { (void)b.executor.performSetValue(b.field, b.locator, c.sent); }),
                      *c.want);
        } else {
            const ActionExecutionResult result = b.executor.performSetValue(b.field, b.locator, c.sent);
            EXPECT_EQ(result.outcome, c.outcome);
            EXPECT_EQ(result.sideEffectState, c.sideEffect);
            if (c.outcome != ActionOutcomeStatus::confirmed) {
                EXPECT_EQ(result.message.find("Successfully"), std::string::npos) << result.message;
            }
            if (c.outcome == ActionOutcomeStatus::acknowledged) {
                EXPECT_EQ(b.accessibility.count("field.AXValue"), 0u) << "a secure value is never read";
            }
            if (c.sideEffect == "unknown" && b.field->nextReads.count("AXValue") > 0) {
                EXPECT_NE(result.message.find("the application changed it to 'ne' (it was 'old')"),
                          std::string::npos)
                    << result.message;
            }
        }
        EXPECT_EQ(b.accessibility.count("set field.AXValue"), c.writes);
    }
}

// A text that takes no written value is refused before anything is sent,
// and the refusal names the cause that holds: the secure-field rule where it
// closed the number road, a value kept apart from the shown text (Qt's date
// and time edits), a read-only mark, or a text not marked editable.
TEST(ExecutorSetValueTest, ATextThatTakesNoWriteIsRefusedNamingItsCause) {
    const auto spinBox = [](Bench& b, std::map<std::string, AXValue, std::less<>> attributes) {
        b.locator.role = "AXSpinButton";
        b.field->attributes = std::move(attributes);
        b.field->attributes["AXRole"] = std::string("AXSpinButton");
        b.field->attributes["AXEditable"] = false;  // as Qt marks a spin box's text
    };
    // A Qt spin box showing `text` whose value and both ends read 0.
    const auto qtZeros = [&](std::string text) {
        return [&spinBox, text](Bench& b) {
            spinBox(
                b, {{"AXValue", text}, {"AXMinValue", AXNumber{0, true}}, {"AXMaxValue", AXNumber{0, true}}});
        };
    };
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::string cause;
    };
    const Case cases[] = {
        {"a spin box whose label holds 'pin'",
         [&](Bench& b) {
             spinBox(b, {{"AXTitle", std::string("Spinner")}, {"AXNumericValue", AXNumber{3, true}}});
             b.locator.isSecure = true;
         },
         "it counts as a secure field: its name, description or identifier holds the credential word 'pin'"},
        {"a password field",
         [](Bench& b) {
             b.field->attributes["AXEditable"] = false;
             b.field->attributes["AXSubrole"] = std::string("AXSecureTextField");
             b.locator.isSecure = true;
         },
         "it counts as a secure field: the application marks it a password field."},
        {"a text shown masked",
         [](Bench& b) {
             b.field->attributes["AXEditable"] = false;
             b.field->attributes["AXMasked"] = true;
         },
         "it counts as a secure field: the application shows its text masked."},
        // Qt answers 0 for the value and both ends of a date or time edit's
        // range, and of a spin box of 0 to 0.
        {"a date edit", qtZeros("17 Dec 2026"),
         "it shows '17 Dec 2026', which is no number: the application keeps its value (a date or a time) "
         "apart from that text"},
        {"a time edit at midnight", qtZeros("0000"), "it shows '0000', which is no number"},
        {"a spin box of 0 to 0", qtZeros("0"), "its range is 0 to 0: it holds 0 and takes no other number"},
        {"a decimal spin box of 0 to 0", qtZeros("0.00"),
         "its range is 0 to 0: it holds 0 and takes no other number"},
        {"marked read-only",
         [](Bench& b) {
             b.field->attributes["AXEditable"] = false;
             b.field->attributes["AXReadOnly"] = true;
         },
         "it is read-only (the application marks it read-only)"},
        {"not marked editable", [](Bench& b) { b.field->attributes["AXEditable"] = false; },
         "it is read-only (the application does not mark its text editable)"},
    };
    const InputActionCase actions[] = {
        {"set-value", [](Bench& b) { (void)b.executor.performSetValue(b.field, b.locator, "5"); }},
        {"set-value", [](Bench& b) { (void)b.executor.performSetValue(b.field, b.locator, "2026-12-18"); }},
        {"type", [](Bench& b) { (void)b.type("5", TypeOptions{.clearExisting = true}); }},
    };
    for (const Case& c : cases) {
        for (const InputActionCase& a : actions) {
            SCOPED_TRACE(std::string(c.name) + ": " + a.action);
            Bench b;
            b.isolated();
            b.workspace.bringToFront(kPid);
            c.arrange(b);
            const DriverError error = driverErrorOf([&] { a.act(b); });
            EXPECT_EQ(error.kind, DriverError::Kind::elementNotActionable);
            EXPECT_EQ(error.action, a.action);
            EXPECT_TRUE(error.reason.starts_with(c.cause)) << error.reason;
            EXPECT_NE(error.reason.find("Next:"), std::string::npos) << error.reason;
            EXPECT_TRUE(b.field->written.empty());
            EXPECT_TRUE(b.input.typed.empty());
            EXPECT_TRUE(b.input.keys.empty());
        }
    }
}

// A number field (a spin button of 0 to 10 holding 3) is written through its
// value and read back as a number; the application's own value decides.
TEST(ExecutorSetValueTest, ANumberFieldIsSetThroughItsValueAndConfirmedOnlyByIt) {
    const std::string next =
        ", so the change did not happen as asked. Next: take a fresh snapshot to see what it "
        "holds, and set a number it takes.";
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::string sent;
        std::optional<std::string> reason;  // refused with this reason; else confirmed
        double holds;                       // what the application holds afterwards
        size_t writes = 1;
        size_t reads = 0;  // reads of the number, when they matter
    };
    const Case cases[] = {
        {"in range", [](Bench&) {}, "7", std::nullopt, 7},
        {"in range, written as a decimal", [](Bench&) {}, " 7.0 ", std::nullopt, 7},
        {"the value it already holds", [](Bench&) {}, "3", std::nullopt, 3},
        {"clamped to the maximum: answered at once", [](Bench&) {}, "99",
         "the application holds 10, not the 99 sent: it changed it to '10' (it was '3') (it takes 0 to 10)" +
             next,
         10, 1, 3},
        {"a value that arrives a settle later",
         [](Bench& b) {
             // Two reads before the write, then one that still shows the old value.
             b.field->nextReads["AXNumericValue"] = {AXNumber{3, true}, AXNumber{3, true}, AXNumber{3, true}};
         },
         "7", std::nullopt, 7},
        {"a value that arrives several settles later (Firefox under load)",
         [](Bench& b) {
             b.field->nextReads["AXNumericValue"] = {AXNumber{3, true}, AXNumber{3, true}, AXNumber{3, true},
                                                     AXNumber{3, true}, AXNumber{3, true}, AXNumber{3, true}};
         },
         "7", std::nullopt, 7},
        {"a range of 0 to 0 (a spin button whose range is not filled yet)",
         [](Bench& b) {
             b.field->attributes["AXNumericValue"] = AXNumber{0, true};
             b.field->attributes["AXMaxValue"] = AXNumber{0, true};
             b.field->onWrite = [](FakeElement& e, const AXValue&) {
                 e.attributes["AXNumericValue"] = AXNumber{0, true};
             };
         },
         "3", "the application holds 0, not the 3 sent: it kept its value" + next, 0},
        {"the write refused", [](Bench& b) { b.field->setResult = AXResult::failure; }, "7",
         "the application holds 3, not the 7 sent: it refused the number (AXError -25200) (it takes 0 to "
         "10)" +
             next,
         3},
        {"not marked editable (Qt's spin box) takes it all the same",
         [](Bench& b) { b.field->attributes["AXEditable"] = false; }, "7", std::nullopt, 7},
        {"not a number: refused before the write", [](Bench&) {}, "seven",
         "it holds a number (now 3) (it takes 0 to 10) and takes only a number, so 'seven' was not written. "
         "Next: "
         "set-value with a number.",
         3, 0},
        {"marked read-only: refused before the write",
         [](Bench& b) { b.field->attributes["AXReadOnly"] = true; }, "7",
         "it is read-only (the application marks its value read-only), so nothing was written to it. Next: "
         "take a "
         "fresh snapshot and pick another field; this value can be read but not changed.",
         3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.field->attributes = {{"AXRole", std::string("AXSpinButton")},
                               {"AXValue", std::string("3")},
                               {"AXNumericValue", AXNumber{3, true}},
                               {"AXMinValue", AXNumber{0, true}},
                               {"AXMaxValue", AXNumber{10, true}}};
        // The application clamps a number to its range; a text write would
        // change only the text it shows.
        b.field->onWrite = [](FakeElement& e, const AXValue& value) {
            if (const auto* number = std::get_if<AXNumber>(&value)) {
                e.attributes["AXNumericValue"] = AXNumber{std::clamp(number->value, 0.0, 10.0), true};
            } else {
                e.attributes["AXValue"] = value;
            }
        };
        c.arrange(b);
        if (c.reason) {
            EXPECT_EQ(driverErrorOf([&] { (void)b.executor.performSetValue(b.field, b.locator, c.sent); }),
                      DriverError::elementNotActionable("@s1:e3", "set-value", *c.reason));
        } else {
            const ActionExecutionResult result = b.executor.performSetValue(b.field, b.locator, c.sent);
            EXPECT_EQ(result.outcome, ActionOutcomeStatus::confirmed);
            EXPECT_EQ(result.sideEffectState, "confirmed");
        }
        EXPECT_EQ(b.accessibility.count("set field.AXValue"), c.writes);
        if (c.reads > 0) {
            EXPECT_EQ(b.accessibility.count("field.AXNumericValue"), c.reads);
        }
        for (const auto& [attribute, value] : b.field->written) {
            EXPECT_TRUE(std::holds_alternative<AXNumber>(value)) << "a number field is never written as text";
        }
        EXPECT_EQ(std::get<AXNumber>(b.field->attributes["AXNumericValue"]).value, c.holds);
    }
}

// A disabled element takes no action of any kind: toolkits answer the
// action of an insensitive control with success and do nothing.
TEST(ExecutorDisabledTest, ADisabledElementIsRefusedBeforeAnythingIsSent) {
    std::vector<InputActionCase> cases = everyInputAction();
    cases.push_back({"type", [](Bench& b) { (void)b.type("abc", TypeOptions{.clearExisting = true}); }});
    for (const InputActionCase& c : cases) {
        SCOPED_TRACE(c.action);
        Bench b;
        b.isolated();
        b.workspace.bringToFront(kPid);
        b.field->actions = {"AXPress"};
        b.field->attributes["AXEditable"] = true;
        b.field->attributes["AXEnabled"] = false;
        const DriverError error = driverErrorOf([&] { c.act(b); });
        EXPECT_EQ(error.kind, DriverError::Kind::elementNotActionable);
        EXPECT_EQ(error.action, c.action);
        EXPECT_TRUE(error.reason.starts_with("it is disabled")) << error.reason;
        EXPECT_EQ(b.accessibility.count("perform field AXPress"), 0u);
        EXPECT_EQ(b.accessibility.count("set field.AXValue") + b.accessibility.count("set field.AXFocused"),
                  0u);
        EXPECT_TRUE(b.input.typed.empty());
        EXPECT_TRUE(b.input.keys.empty());
        // Enabled, or unable to tell: the action runs.
        for (const std::optional<bool> enabled : {std::optional<bool>(true), std::optional<bool>()}) {
            Bench ok;
            ok.isolated();
            ok.workspace.bringToFront(kPid);
            ok.field->actions = {"AXPress"};
            ok.field->attributes["AXEditable"] = true;
            if (enabled) ok.field->attributes["AXEnabled"] = *enabled;
            EXPECT_NO_THROW(c.act(ok));
        }
    }
}

// GTK 4 greys the children of an insensitive container without marking
// them: inside a window that says it is enabled, a disabled element between
// the window and the target refuses every action before anything is sent;
// so does a window that says it is disabled (GTK 4 marks only the window).
TEST(ExecutorDisabledTest, AControlInsideAGreyedContainerIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::optional<bool> window;  // absent: the window tells no state
        bool outer, inner;           // the two containers around the field
        bool refused;
    };
    const Case cases[] = {
        {"the box right around it", true, true, false, true},
        {"a box further up", true, false, true, true},
        {"both enabled", true, true, true, false},
        {"a window that tells nothing", std::nullopt, false, false, false},
        {"a disabled window", false, true, true, true},
    };
    for (const Case& c : cases) {
        for (const InputActionCase& a : everyInputAction()) {
            SCOPED_TRACE(std::string(c.name) + ": " + a.action);
            Bench b;
            b.isolated();
            b.workspace.bringToFront(kPid);
            b.field->actions = {"AXPress"};
            b.field->attributes["AXEditable"] = true;
            b.field->attributes["AXEnabled"] = true;  // its own state says enabled
            if (c.window) b.window->attributes["AXEnabled"] = *c.window;
            auto outer = FakeElement::make("outer", "AXGroup",
                                           {{"AXEnabled", c.outer}, {"AXTitle", std::string("Options")}});
            auto inner = outer->add(FakeElement::make("inner", "AXGroup", {{"AXEnabled", c.inner}}));
            b.window->children = {outer};
            inner->add(b.field);
            if (!c.refused) {
                EXPECT_NO_THROW(a.act(b));
                continue;
            }
            const DriverError error = driverErrorOf([&] { a.act(b); });
            EXPECT_EQ(error.kind, DriverError::Kind::elementNotActionable);
            const std::string_view container = c.window == false ? "AXWindow 'Draft' ("
                                               : c.outer           ? "AXGroup ("
                                                                   : "AXGroup 'Options' (";
            EXPECT_TRUE(error.reason.starts_with("it is disabled: it sits inside a disabled " +
                                                 std::string(container)))
                << error.reason;
            EXPECT_TRUE(b.field->written.empty());
            EXPECT_EQ(b.accessibility.count("perform field AXPress"), 0u);
            EXPECT_TRUE(b.input.typed.empty());
            // Before a ticket, too.
            EXPECT_EQ(driverErrorOf([&] {
                          b.executor.assertCanTake(b.field, ElementActionRequest::click(b.locator));
                      }).kind,
                      DriverError::Kind::elementNotActionable);
        }
    }
}

// ----- Calls that run out of time, and menu-bar items -----

TEST(ExecutorClickTest, APressThatTimesOutIsUnconfirmedAndNeverFollowedByAnotherAction) {
    for (const std::string action : {"AXPress", "AXConfirm"}) {
        SCOPED_TRACE(action);
        Bench b;
        b.field->actions = {action};
        b.field->actionResults[action] = AXResult::timedOut;
        const ActionExecutionResult result = b.executor.performClick(b.field, b.locator);
        EXPECT_EQ(result.outcome, ActionOutcomeStatus::attempted);
        EXPECT_EQ(result.sideEffectState, "unknown");
        EXPECT_EQ(
            result.message,
            "Clicked element '@s1:e3': unconfirmed: the application may have acted (a dialog may have "
            "opened), but it did not answer in time. Next: take a fresh snapshot before anything else.");
        EXPECT_EQ(result.message.find("retry"), std::string::npos);
        EXPECT_EQ(b.accessibility.count("perform field " + action), 1u);
        EXPECT_EQ(
            b.accessibility.count("perform field AXConfirm") + b.accessibility.count("perform field AXPress"),
            action == "AXPress" ? 1u : 2u)
            << "after a press that timed out nothing else is tried";
    }
    Bench b;
    b.field->attributes["AXEditable"] = true;
    b.field->setResult = AXResult::timedOut;
    const ActionExecutionResult written = b.executor.performSetValue(b.field, b.locator, "new");
    EXPECT_EQ(written.outcome, ActionOutcomeStatus::attempted);
    EXPECT_EQ(written.sideEffectState, "unknown");
    EXPECT_NE(written.message.find("Next: take a fresh snapshot before anything else."), std::string::npos);

    Bench focus;
    focus.isolated();
    focus.field->focusResult = AXResult::timedOut;
    const ActionExecutionResult focused = focus.executor.performFocus(focus.field, focus.locator);
    EXPECT_EQ(focused.outcome, ActionOutcomeStatus::attempted);
    EXPECT_EQ(focused.sideEffectState, "unknown");
    EXPECT_EQ(focused.message.find("retry"), std::string::npos);
}

TEST(ExecutorClickTest, AMenuBarItemThatOffersOnlyShowMenuIsClickedWithIt) {
    Bench b;
    b.field->actions = {"AXShowMenu"};
    const ActionExecutionResult result = b.executor.performClick(b.field, b.locator);
    EXPECT_EQ(result.outcome, ActionOutcomeStatus::confirmed);
    EXPECT_EQ(result.metadata.at("actionType"), "AXShowMenu");
    EXPECT_EQ(b.accessibility.count("perform field AXShowMenu"), 1u);
    // Beside other actions it is no click: the refusal names them.
    Bench other;
    other.field->actions = {"AXFocus", "AXShowMenu"};
    EXPECT_EQ(driverErrorOf([&] { (void)other.executor.performClick(other.field, other.locator); }).kind,
              DriverError::Kind::unsupportedInputMode);
    EXPECT_EQ(other.accessibility.count("perform field AXShowMenu"), 0u);
}

// A click that could never run is refused before a ticket, as the click
// itself would refuse it: the element offers none of the actions a click
// chooses from (GTK 4.8's check and radio buttons offer none at all).
TEST(ExecutorClickTest, AClickWithoutAnActionItWouldUseIsRefusedBeforeATicket) {
    struct Case {
        const char* name;
        std::vector<std::string> actions;
        std::deque<std::vector<std::string>> firstAnswers = {};  // what the first reads answer
        bool refused = false;
        bool unreadable = false;
    };
    const Case cases[] = {
        {.name = "GTK 4.8 check button: no action at all", .actions = {}, .refused = true},
        {.name = "only a focus and a show-menu", .actions = {"AXFocus", "AXShowMenu"}, .refused = true},
        {.name = "a press", .actions = {"AXFocus", "AXPress"}},
        {.name = "a confirm", .actions = {"AXConfirm"}},
        {.name = "a menu-bar item's show-menu", .actions = {"AXShowMenu"}},
        {.name = "Firefox, before its cache of actions fills",
         .actions = {"AXPress"},
         .firstAnswers = {{}, {}}},
        {.name = "actions that cannot be read", .actions = {}, .unreadable = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.field->attributes["AXRole"] = std::string("AXCheckBox");
        b.locator.role = "AXCheckBox";
        b.field->actions = c.actions;
        b.field->nextActions = c.firstAnswers;
        if (c.unreadable) b.field->failures["actions"] = AXResult::timedOut;
        const auto ask = [&] { b.executor.assertCanTake(b.field, ElementActionRequest::click(b.locator)); };
        if (!c.refused) {
            EXPECT_NO_THROW(ask());
            continue;
        }
        const double start = b.clock.now;
        const DriverError before = driverErrorOf(ask);
        EXPECT_EQ(before.kind, DriverError::Kind::unsupportedInputMode);
        EXPECT_NE(before.reason.find("offers no press or toggle action"), std::string::npos) << before.reason;
        EXPECT_GE(b.clock.now - start, AXActionExecutor::readBackSettleSeconds)
            << "asked again over the settle time";
        EXPECT_TRUE(b.accessibility.log.end() ==
                    std::find_if(b.accessibility.log.begin(), b.accessibility.log.end(),
                                 [](const std::string& entry) { return entry.starts_with("perform"); }));
        // The click itself refuses it in the same words.
        EXPECT_EQ(driverErrorOf([&] { (void)b.executor.performClick(b.field, b.locator); }), before);
    }
}

// Whether a disabled container greys a control inside it turns on what the
// toolkit marks, as recorded from each: GTK 4.8 marks a control SENSITIVE
// only, never ENABLED, and leaves SENSITIVE on the children of a greyed
// container; GTK 3, Qt and Firefox mark ENABLED and take it off each control
// they disable, except that Firefox does not pass aria-disabled down. The
// snapshot and the action agree.
TEST(ExecutorDisabledTest, AContainersGreyingKeepsToTheToolkitThatNeedsIt) {
    struct Case {
        const char* name;
        bool window = true;                // the window's own state
        bool container = false;            // the container's own state
        bool greysMarked = false;          // the container greys marked controls too
        std::optional<bool> enabled = {};  // the control's own state
        std::optional<bool> marked = {};   // it carries ENABLED itself
        bool disabled = false;             // what the snapshot and the action judge
    };
    const Case cases[] = {
        {.name = "GTK 4: an entry in an insensitive box", .enabled = true, .marked = false, .disabled = true},
        {.name = "GTK 4: an entry in an insensitive window",
         .window = false,
         .container = true,
         .enabled = true,
         .marked = false,
         .disabled = true},
        {.name = "GTK 3: a check button in an insensitive box",
         .enabled = false,
         .marked = false,
         .disabled = true},
        {.name = "Qt: a button in a disabled group box", .enabled = false, .marked = false, .disabled = true},
        {.name = "Firefox: the check box in a disabled fieldset's legend", .enabled = true, .marked = true},
        {.name = "Firefox: a link in a disabled fieldset", .enabled = true, .marked = true},
        {.name = "Firefox: a button the fieldset disables",
         .enabled = false,
         .marked = false,
         .disabled = true},
        {.name = "Firefox: a button in an aria-disabled group",
         .greysMarked = true,
         .enabled = true,
         .marked = true,
         .disabled = true},
        {.name = "an element that tells no state", .disabled = true},
        {.name = "an enabled container", .container = true, .enabled = true, .marked = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.field->actions = {"AXPress"};
        b.window->attributes["AXEnabled"] = c.window;
        if (!c.window) b.window->attributes["AXGreysMarked"] = c.greysMarked;
        auto container = FakeElement::make("box", "AXGroup", {{"AXEnabled", c.container}});
        if (!c.container) container->attributes["AXGreysMarked"] = c.greysMarked;
        b.window->children = {container};
        container->add(b.field);
        b.locator.pathIndices = {0, 0};
        if (c.enabled) b.field->attributes["AXEnabled"] = *c.enabled;
        if (c.marked) b.field->attributes["AXMarksEnabled"] = *c.marked;

        AXElementReader reader(b.accessibility, b.wallClock);
        const CaptureResult capture = reader.captureSnapshot(b.app, SnapshotOptions{}, "s");
        const UIElementNode& field = capture.snapshot.tree.children.at(0).children.at(0).children.at(0);
        EXPECT_EQ(field.isEnabled, !c.disabled);

        const auto click = [&] { b.executor.assertCanTake(b.field, ElementActionRequest::click(b.locator)); };
        if (c.disabled) {
            EXPECT_EQ(driverErrorOf(click).kind, DriverError::Kind::elementNotActionable);
            EXPECT_EQ(driverErrorOf([&] { (void)b.executor.performClick(b.field, b.locator); }).kind,
                      DriverError::Kind::elementNotActionable);
            EXPECT_EQ(b.accessibility.count("perform field AXPress"), 0u);
        } else {
            EXPECT_NO_THROW(click());
            EXPECT_EQ(b.executor.performClick(b.field, b.locator).outcome, ActionOutcomeStatus::confirmed);
        }
    }
}

// ----- Focus that does not move -----

TEST(ExecutorFocusReadBackTest, AnElementThatKeepsRefusingTheFocusGetsNoKey) {
    const std::string reason =
        "it did not take the keyboard focus when asked (the application answered, but the focus stayed on "
        "another control), so no key was sent. Next: click into it (or move the focus to it with 'press tab'), "
        "take a new snapshot, check that it is focused, and try again.";
    const InputActionCase cases[] = {
        {"focus", [](Bench& b) { (void)b.executor.performFocus(b.field, b.locator); }},
        {"type", [](Bench& b) { (void)b.type("abc", TypeOptions{.clearExisting = true}); }},
    };
    for (const InputActionCase& c : cases) {
        SCOPED_TRACE(c.action);
        // The write succeeds, the state stays false: refused once the
        // settle time has passed, not before.
        Bench stays;
        stays.handover();
        stays.workspace.bringToFront(kPid);
        stays.field->attributes["AXFocused"] = false;
        const double start = stays.clock.now;
        EXPECT_EQ(driverErrorOf([&] { c.act(stays); }), DriverError::elementNotActionable("@s1:e3", c.action, reason));
        EXPECT_GE(stays.clock.now - start, AXActionExecutor::readBackSettleSeconds);
        EXPECT_LT(stays.clock.now - start, AXActionExecutor::readBackSettleSeconds + 1.0);
        EXPECT_EQ(stays.accessibility.count("set field.AXFocused"), 1u);
        EXPECT_EQ(stays.accessibility.count("set field.AXValue"), 0u) << "nothing cleared either";
        EXPECT_TRUE(stays.input.typed.empty());

        // A focus the application moves some settles late (Firefox moves it
        // after answering) is not a refusal.
        Bench lags;
        lags.handover();
        lags.workspace.bringToFront(kPid);
        lags.field->attributes["AXFocused"] = true;
        lags.field->nextReads["AXFocused"] = {false, false, false, false, false};
        EXPECT_NO_THROW(c.act(lags));
        EXPECT_EQ(lags.accessibility.count("field.AXFocused"), 6u);

        // A back end that cannot tell lets the action go on with one look.
        Bench unknown;
        unknown.handover();
        unknown.workspace.bringToFront(kPid);
        EXPECT_NO_THROW(c.act(unknown));
        EXPECT_EQ(unknown.accessibility.count("field.AXFocused"), 1u);
    }
}

// ----- Activation -----

TEST(ExecutorActivationTest, AnActiveTargetIsNeitherActivatedNorWaitedFor) {
    Bench b;
    b.isolated();
    b.workspace.bringToFront(kPid);
    (void)b.press("return");
    EXPECT_EQ(b.activations(), 0u);
    EXPECT_TRUE(b.sleeper.pauses.empty());
}

TEST(ExecutorActivationTest, ATargetLeftBehindFailsWithTheModesReasonWithoutRetry) {
    struct Case {
        bool handover;
        DriverError want;
        std::string activation;
    };
    const Case cases[] = {
        {false,
         DriverError::targetVerificationFailed("Target PID 4321 is not the frontmost active application (active "
                                               "application is 'Other' PID 5555)."),
         "activate 4321 3"},
        {true,
         DriverError::handoverInterrupted("press", "Target PID 4321 is not frontmost (active app is 'Other' PID "
                                                   "5555). Refusing to force focus steal."),
         "activate 4321 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handover);
        Bench b;
        c.handover ? b.handover() : b.isolated();
        b.workspace.activationWorks = false;
        EXPECT_EQ(driverErrorOf([&] { (void)b.press("cmd+s"); }), c.want);
        EXPECT_EQ(b.activations(), 1u);
        EXPECT_EQ(std::count(b.workspace.log.begin(), b.workspace.log.end(), c.activation), 1);
        EXPECT_TRUE(b.input.keys.empty());
    }
    Bench b;
    b.isolated();
    b.workspace.activationWorks = false;
    b.workspace.frontmost = 0;
    EXPECT_EQ(driverErrorOf([&] { (void)b.press("cmd+s"); }),
              DriverError::targetVerificationFailed("No frontmost application detected on system."));
}

TEST(ExecutorActivationTest, TheFocusedWindowsTitleMustMatchAGivenOne) {
    struct Case {
        std::optional<std::string> title;  // of the target window; absent: no target window
        std::function<void(Bench&)> setUp;
        std::optional<DriverError> want;
    };
    const Case cases[] = {
        {"Draft", nullptr, std::nullopt},
        {std::nullopt, nullptr, std::nullopt},
        {"", [](Bench& b) { b.application->attributes.erase("AXFocusedWindow"); }, std::nullopt},
        {"Other", nullptr,
         DriverError::targetVerificationFailed("Target window title mismatch: expected 'Other' but active window is "
                                               "'Draft'.")},
        {"Draft", [](Bench& b) { b.application->attributes.erase("AXFocusedWindow"); },
         DriverError::targetVerificationFailed(
             "Target window verification failed: target application has no focused window.")},
        {"Draft", [](Bench& b) { b.window->attributes["AXTitle"] = true; }, std::nullopt},  // not a text: passes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.value_or("(no window)"));
        Bench b;
        b.isolated();
        if (c.setUp) c.setUp(b);
        std::optional<WindowInfo> target;
        if (c.title) {
            target = WindowInfo{};
            target->id = "w-42";
            target->title = *c.title;
        }
        const auto run = [&] { (void)b.press("cmd+s", target); };
        if (c.want) {
            EXPECT_EQ(driverErrorOf(run), *c.want);
            EXPECT_TRUE(b.input.keys.empty());
        } else {
            EXPECT_NO_THROW(run());
            EXPECT_EQ(b.input.keys.size(), 1u);
        }
    }
}

// ----- Key presses -----

TEST(ExecutorPressTest, BlockedShortcutsAreRefusedBeforeAnyActivation) {
    for (const char* combo : {"CMD+Q", "cmd+q", "cmd+shift+q", "ctrl+cmd+q", "cmd+option+escape",
                              "ctrl+option+backspace", "ctrl+alt+delete", "ctrl+q", "ctrl+w", "ctrl+shift+w",
                              "cmd+w"}) {
        SCOPED_TRACE(combo);
        for (const bool handover : {false, true}) {
            Bench b;
            handover ? b.handover() : b.isolated();
            EXPECT_EQ(driverErrorOf([&] { (void)b.press(combo); }), DriverError::destructiveShortcutBlocked(combo));
            EXPECT_EQ(b.activations(), 0u);
            EXPECT_TRUE(b.input.keys.empty());
        }
    }
    for (const char* allowed : {"cmd+c", "ctrl+a", "option+q", "shift+w", "cmd+option+e", "ctrl+backspace"}) {
        EXPECT_FALSE(AXActionExecutor::isBlockedShortcut(KeyCombo::parse(allowed))) << allowed;
    }
}

TEST(ExecutorPressTest, KeysAndModifiersBecomeKeysymsAndModifierBits) {
    struct Case {
        std::string combo;
        uint32_t keysym;
        uint32_t modifiers;
    };
    const Case cases[] = {
        {"fn+a", 'a', 0},
        {"shift+enter", 0xff0d, InputModifier::shift},
        {"cmd+c", 'c', InputModifier::control},
        {"ctrl+cmd+s", 's', InputModifier::control},
        {"option+shift+left", 0xff51, InputModifier::alt | InputModifier::shift},
        {"delete", 0xff08, 0},
        {"esc", 0xff1b, 0},
        {"space", ' ', 0},
        {"tab", 0xff09, 0},
        {"7", '7', 0},
        {"up", 0xff52, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.combo);
        Bench b;
        b.isolated();
        const ActionExecutionResult result = b.press(c.combo);
        ASSERT_EQ(b.input.keys.size(), 1u);
        EXPECT_EQ(b.input.keys[0].pid, kPid);
        EXPECT_EQ(b.input.keys[0].keysym, c.keysym);
        EXPECT_EQ(b.input.keys[0].modifiers, c.modifiers);
        EXPECT_EQ(result.targetRefId, std::nullopt);
        EXPECT_EQ(result.durationMs, 0);
        EXPECT_EQ(result.metadata.at("delivery"), "xtest");
    }
}

TEST(ExecutorPressTest, AnUnrecognizedKeyIsReportedAfterTheActivation) {
    for (const char* combo : {"f5", "pageup", "cmd+home"}) {
        SCOPED_TRACE(combo);
        Bench b;
        b.isolated();
        const KeyCombo parsed = KeyCombo::parse(combo);
        EXPECT_EQ(driverErrorOf([&] { (void)b.press(combo); }),
                  DriverError::invalidKeyCombo(combo, "Unrecognized virtual key: '" + parsed.key + "'"));
        EXPECT_EQ(b.activations(), 1u);
    }
}

TEST(ExecutorPressTest, NothingIsPostedWhenTheKeyboardFocusIsElsewhereOrTheKeyCannotBeMade) {
    Bench b;
    b.handover();
    b.input.focused = false;
    EXPECT_EQ(driverErrorOf([&] { (void)b.press("cmd+c"); }),
              DriverError::actionExecutionFailed("press",
                                                 "Keyboard focus is not in the target application; nothing was posted."));
    EXPECT_TRUE(b.input.keys.empty());
}

TEST(ExecutorPressTest, HandoverChecksTheTurnOnceBeforePosting) {
    Bench b;
    b.handover();
    b.input.idle[PhysicalEvent::keyDown] = 5;  // an old key press: quiet enough
    const ActionExecutionResult result = b.press("cmd+c");
    EXPECT_EQ(result.message, "Dispatched key combination 'cmd+c' to target application 'Editor' (PID 4321).");
    EXPECT_EQ(result.metadata.at("interactionMode"), "handover");

    // Before the turn, the store's own refusals pass through translated.
    (void)b.store->revoke("default");
    EXPECT_EQ(driverErrorOf([&] { (void)b.press("cmd+v"); }).kind, DriverError::Kind::handoverConsentRequired);
    (void)b.store->grant("default", "Editor", std::nullopt, 120, "operator");
    (void)b.store->markInterrupted("default", "The operator took over.");
    EXPECT_EQ(driverErrorOf([&] { (void)b.press("cmd+v"); }).kind, DriverError::Kind::handoverInterrupted);
    EXPECT_EQ(b.input.keys.size(), 1u);
}

}  // namespace
}  // namespace kestrane::platform
