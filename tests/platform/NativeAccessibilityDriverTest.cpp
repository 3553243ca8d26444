// The native driver over scripted back ends: snapshot ids, permission,
// live verification row by row, click and set-value, and the refusals.

#include <gtest/gtest.h>

#include <functional>

#include "FakeBackends.h"
#include "core/DriverError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "platform/NativeAccessibilityDriver.h"

namespace kestrane::platform {
namespace {

using testing::driverErrorOf;
using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeInput;
using testing::FakeMonotonicClock;
using testing::FakeSleeper;
using testing::FakeRef;
using testing::FakeWorkspace;

constexpr int32_t kSelf = 777;
constexpr int32_t kPid = 4321;
constexpr double kStart = 1'700'000'000.5;

struct Desktop {
    FakeAccessibility accessibility;
    FakeWorkspace workspace;
    ManualClock clock{1'700'000'100};
    FakeMonotonicClock monotonic;
    FakeInput input;
    FakeSleeper sleeper;
    MapEnvironment environment;
    NativeAccessibilityDriver driver{NativeDriverParts{accessibility, workspace, input, clock, monotonic,
                                                       sleeper, environment, kSelf}};

    FakeRef application = FakeElement::make("app", "AXApplication");
    FakeRef window =
        application->add(FakeElement::make("window", "AXWindow", {{"AXTitle", std::string("Main")}}));
    FakeRef button = window->add(FakeElement::make(
        "button", "AXButton", {{"AXTitle", std::string("OK")}, {"AXIdentifier", std::string("ok-button")}}));
    FakeRef notes =
        window->add(FakeElement::make("notes", "AXTextField", {{"AXTitle", std::string("Notes")}}));

    Desktop() {
        window->windowNumber = 42;
        button->actions = {"AXPress"};
        accessibility.applications[kPid] = application;
        workspace.addApp(kPid, "Editor", true, kStart);
    }

    ResolvedApp app() { return driver.resolveApplication(AppQuery::byPid(kPid)); }
    SnapshotCapture capture() { return driver.captureSnapshot(app(), SnapshotOptions::defaults()); }
    // The locator of the element titled `title` in a new capture.
    ElementLocator locatorOf(const std::string& refSuffix) {
        for (const ElementLocator& locator : capture().locators) {
            if (locator.refId.ends_with(refSuffix)) return locator;
        }
        ADD_FAILURE() << "no " << refSuffix;
        return {};
    }
};

TEST(NativeDriverTest, SnapshotIdsCountEveryAttemptAndWrapTheSeconds) {
    Desktop d;
    d.clock.set(65536.0 * 3 + 5.75);
    EXPECT_EQ(d.capture().snapshot.snapshotId, "s777_5_1");
    EXPECT_THROW(
        (void)d.driver.captureSnapshot(d.app(), SnapshotOptions::make(false, 12, 1000, 256, true, "w-9")),
        DriverError);
    EXPECT_EQ(d.capture().snapshot.snapshotId, "s777_5_3");
    d.clock.set(65535.9);
    EXPECT_EQ(d.capture().snapshot.snapshotId, "s777_65535_4");
}

TEST(NativeDriverTest, ACaptureReplacesTheRegistryAndAFailedOneLeavesIt) {
    Desktop d;
    const SnapshotCapture first = d.capture();
    const std::string firstButton = first.locators[2].refId;
    EXPECT_EQ(d.driver.registry().resolve(firstButton), d.button);
    EXPECT_EQ(d.driver.registry().resolve("e3"), d.button);

    EXPECT_THROW(
        (void)d.driver.captureSnapshot(d.app(), SnapshotOptions::make(false, 12, 1000, 256, true, "w-9")),
        DriverError);
    EXPECT_EQ(d.driver.registry().resolve(firstButton), d.button);

    (void)d.capture();
    EXPECT_EQ(d.driver.registry().resolve(firstButton), nullptr);
    // A verification registers the old reference again, beside the new ones.
    EXPECT_TRUE(d.driver.verifyElement(first.locators[2]).isVerified);
    EXPECT_EQ(d.driver.registry().resolve(firstButton), d.button);
    EXPECT_NE(d.driver.registry().resolve("e3"), nullptr);
}

TEST(NativeDriverTest, PermissionFollowsTheAccessibilityBus) {
    Desktop d;
    DriverPermissionStatus trusted = d.driver.checkPermissions(true);
    EXPECT_EQ(trusted.state, DriverPermissionStatus::State::granted);
    EXPECT_TRUE(trusted.isGranted);
    EXPECT_FALSE(trusted.canPrompt);
    EXPECT_EQ(trusted.platform, "linux");
    EXPECT_EQ(trusted.osVersion, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(trusted.architecture, "x86_64");
    EXPECT_EQ(trusted.guidance, "Accessibility control is trusted.");

    d.accessibility.available = false;
    DriverPermissionStatus denied = d.driver.checkPermissions(true);
    EXPECT_EQ(denied.state, DriverPermissionStatus::State::denied);
    EXPECT_FALSE(denied.canPrompt);
    EXPECT_EQ(denied.guidance,
              "Accessibility control is not trusted. Next: run kestrane inside the desktop session with its "
              "accessibility bus (at-spi2-core) running, then retry.");
    const DriverError error = driverErrorOf([&] {
        (void)d.driver.captureSnapshot(ResolvedApp{kPid, "Editor", std::nullopt, 0, false, false}, {});
    });
    EXPECT_EQ(error, DriverError::permissionDenied(
                         "Linux accessibility bus (AT-SPI) is not reachable for 'snapshot'."));
}

TEST(NativeDriverTest, SelfTargetsAreRefusedBeforeAnythingElse) {
    Desktop d;
    d.accessibility.available = false;
    EXPECT_THROW(
        (void)d.driver.captureSnapshot(ResolvedApp{kSelf, "Editor", std::nullopt, 0, false, false}, {}),
        RemoteError);
    ElementLocator self;
    self.targetPid = kSelf;
    EXPECT_THROW((void)d.driver.performElementAction(ElementActionRequest::click(self)), RemoteError);
    EXPECT_THROW((void)d.driver.performElementAction(ElementActionRequest::setValue(self, "x")), RemoteError);
    EXPECT_TRUE(d.accessibility.log.empty());
}

// One scripted change per row; the first failing check decides.
TEST(NativeDriverTest, VerificationRows) {
    using Status = VerificationOutcome::Status;
    struct Case {
        const char* name;
        std::function<void(Desktop&, ElementLocator&)> change;
        Status status;
        std::string reason;
    };
    const std::string start = "1700000000.5";
    const Case cases[] = {
        {"expired", [](Desktop& d, ElementLocator& l) { d.clock.set(l.expiresAt + 0.001); },
         Status::targetNotFound, "Locator has expired. Capture a fresh snapshot."},
        {"pid below 1", [](Desktop&, ElementLocator& l) { l.targetPid = 0; }, Status::processExited,
         "Target application PID 0 is no longer running."},
        {"process gone", [](Desktop& d, ElementLocator&) { d.workspace.processes.erase(kPid); },
         Status::processExited, "Target application PID 4321 is no longer running."},
        {"zombie", [](Desktop& d, ElementLocator&) { d.workspace.processes[kPid].isTerminated = true; },
         Status::processExited, "Target application PID 4321 is no longer running."},
        {"start time differs",
         [](Desktop& d, ElementLocator&) { d.workspace.startTimes[kPid] = kStart + 0.01; },
         Status::processRecycled,
         "Target PID 4321 was recycled by a different process instance (start time mismatch: expected " +
             start + ", live 1700000000.51)."},
        {"start time unknown now",
         [](Desktop& d, ElementLocator&) {
             d.workspace.startTimes.erase(kPid);
             d.workspace.processes[kPid].launchDate.reset();
         },
         Status::processRecycled,
         "Target PID 4321 was recycled by a different process instance (start time mismatch: expected " +
             start + ", live 0.0)."},
        {"bundle id expected, none live",
         [](Desktop&, ElementLocator& l) { l.bundleId = "org.example.Editor"; }, Status::processRecycled,
         "Target PID 4321 bundle ID mismatch: expected 'org.example.Editor', got 'none'."},
        {"bundle id differs in case",
         [](Desktop& d, ElementLocator& l) {
             l.bundleId = "org.example.Editor";
             d.workspace.processes[kPid].bundleIdentifier = "org.example.editor";
         },
         Status::processRecycled,
         "Target PID 4321 bundle ID mismatch: expected 'org.example.Editor', got 'org.example.editor'."},
        {"no windows", [](Desktop& d, ElementLocator&) { d.application->children.clear(); },
         Status::windowClosed, "Target application PID 4321 has no accessible open windows."},
        {"windows unreadable",
         [](Desktop& d, ElementLocator&) { d.application->failures["AXWindows"] = AXResult::timedOut; },
         Status::windowClosed, "Target application PID 4321 has no accessible open windows."},
        {"modal dialog in front",
         [](Desktop& d, ElementLocator&) {
             auto dialog = FakeElement::make("dialog", "AXWindow",
                                             {{"AXModal", true}, {"AXTitle", std::string("Save?")}});
             d.application->children.insert(d.application->children.begin(), dialog);
         },
         Status::targetMutated, "Target window is occluded by modal dialog 'Save?'. Mutation refused."},
        {"window closed", [](Desktop& d, ElementLocator&) { d.window->windowNumber = 43; },
         Status::windowClosed, "Target window 'w-42' is closed or inaccessible."},
        {"path shifted", [](Desktop& d, ElementLocator&) { d.window->children.clear(); },
         Status::targetNotFound,
         "Element path index 0 at depth 0 does not exist in live hierarchy (UI shifted)."},
        {"role changed",
         [](Desktop& d, ElementLocator&) { d.button->attributes["AXRole"] = std::string("AXLink"); },
         Status::targetChanged, "Element role mutated: expected 'AXButton', got 'AXLink'."},
        {"role unreadable",
         [](Desktop& d, ElementLocator&) { d.button->failures["AXRole"] = AXResult::failure; },
         Status::targetChanged, "Element role mutated: expected 'AXButton', got 'AXUnknown'."},
        {"subrole gone", [](Desktop&, ElementLocator& l) { l.subrole = "AXToggle"; }, Status::targetChanged,
         "Element subrole mutated: expected 'AXToggle', got 'nil'."},
        {"identifier changed",
         [](Desktop& d, ElementLocator&) { d.button->attributes["AXIdentifier"] = std::string("cancel"); },
         Status::targetChanged, "Element identifier mutated: expected 'ok-button', got 'cancel'."},
        {"title changed",
         [](Desktop& d, ElementLocator&) { d.button->attributes["AXTitle"] = std::string("Cancel"); },
         Status::targetChanged,
         "Element title mutated: hash '" + djb2TitleHash("Cancel") + "' does not match expected '" +
             djb2TitleHash("OK") + "'."},
        {"title gone", [](Desktop& d, ElementLocator&) { d.button->attributes.erase("AXTitle"); },
         Status::targetChanged,
         "Element title mutated: hash '' does not match expected '" + djb2TitleHash("OK") + "'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        ElementLocator locator = d.locatorOf(":e3");
        c.change(d, locator);
        const VerificationOutcome outcome = d.driver.verifyElement(locator);
        EXPECT_EQ(outcome,
                  VerificationOutcome::make(c.status, locator.refId, c.reason, std::nullopt, std::nullopt));
    }
}

TEST(NativeDriverTest, VerificationEdgesThatPass) {
    struct Case {
        const char* name;
        std::function<void(Desktop&, ElementLocator&)> change;
    };
    const Case cases[] = {
        {"expiry equal to now", [](Desktop& d, ElementLocator& l) { d.clock.set(l.expiresAt); }},
        {"kill answers EPERM",
         [](Desktop& d, ElementLocator&) { d.workspace.permissionDenied.insert(kPid); }},
        {"no start time recorded",
         [](Desktop& d, ElementLocator& l) {
             l.processStartTime = 0;
             d.workspace.startTimes[kPid] = 5;
         }},
        {"only window is modal", [](Desktop& d, ElementLocator&) { d.window->attributes["AXModal"] = true; }},
        {"modal window is the locator's own",
         [](Desktop& d, ElementLocator&) {
             d.window->attributes["AXModal"] = true;
             d.application->add(FakeElement::make("other", "AXWindow"));
         }},
        {"no subrole, identifier or title recorded",
         [](Desktop& d, ElementLocator& l) {
             l.identifier.reset();
             l.titleHash.reset();
             d.button->attributes["AXTitle"] = std::string("Renamed");
             d.button->attributes["AXSubrole"] = std::string("AXAnything");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        ElementLocator locator = d.locatorOf(":e3");
        c.change(d, locator);
        const VerificationOutcome outcome = d.driver.verifyElement(locator);
        EXPECT_EQ(outcome, VerificationOutcome::match(locator.refId, locator.canonicalTargetString()))
            << outcome.reason;
        EXPECT_EQ(outcome.reason, "Target verified successfully matching locator digest.");
    }
}

// The service asks the driver before it makes a press ticket: on Linux
// ctrl+q and ctrl+w quit and close, beside the destructive combinations.
TEST(NativeDriverTest, BlockedShortcutsAreTheExecutorsList) {
    Desktop d;
    for (const char* combo : {"ctrl+q", "ctrl+w", "cmd+q", "ctrl+shift+W"}) {
        EXPECT_TRUE(d.driver.isBlockedShortcut(KeyCombo::parse(combo))) << combo;
    }
    EXPECT_FALSE(d.driver.isBlockedShortcut(KeyCombo::parse("ctrl+s")));
}

TEST(NativeDriverTest, ClickPressesTheVerifiedElement) {
    Desktop d;
    const ElementLocator locator = d.locatorOf(":e3");
    const ActionExecutionResult result = d.driver.performElementAction(ElementActionRequest::click(locator));
    EXPECT_EQ(result.outcome, ActionOutcomeStatus::confirmed);
    EXPECT_EQ(result.action, "click");
    EXPECT_EQ(result.targetRefId, locator.refId);
    EXPECT_EQ(result.message, "Clicked element '" + locator.refId + "' via native AXPress action.");
    EXPECT_EQ(result.sideEffectState, "confirmed");
    EXPECT_EQ(result.durationMs, 250);  // the fake clock moves 0.25 s per reading
    EXPECT_EQ(result.metadata, (std::map<std::string, std::string>{{"actionType", "AXPress"},
                                                                   {"role", "AXButton"},
                                                                   {"interactionMode", "background"},
                                                                   {"focusPreserved", "true"}}));
    EXPECT_EQ(d.accessibility.count("perform button AXPress"), 1u);
}

TEST(NativeDriverTest, ClickFallsBackToConfirmAndRefusesWithBothCodes) {
    Desktop d;
    d.button->actions = {"AXPress", "AXConfirm"};
    d.button->actionResults["AXPress"] = AXResult::actionUnsupported;
    const ElementLocator locator = d.locatorOf(":e3");
    const ActionExecutionResult confirmed =
        d.driver.performElementAction(ElementActionRequest::click(locator));
    EXPECT_EQ(confirmed.metadata.at("actionType"), "AXConfirm");
    EXPECT_EQ(confirmed.message, "Clicked element '" + locator.refId + "' via native AXConfirm action.");

    // Neither action offered: the refusal names what the element does offer
    // and whether it is disabled (Qt's disabled buttons offer no action).
    struct Case {
        const char* name;
        std::vector<std::string> actions;
        std::optional<bool> enabled;
        const char* tail;
    };
    const Case cases[] = {
        {"focus only", {"AXFocus", "AXShowMenu"}, true, "; its actions are: AXFocus, AXShowMenu."},
        {"none, state unknown", {}, std::nullopt, "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.button->actions = c.actions;
        d.button->actionResults.clear();
        if (c.enabled) {
            d.button->attributes["AXEnabled"] = *c.enabled;
        } else {
            d.button->attributes.erase("AXEnabled");
        }
        const DriverError error =
            driverErrorOf([&] { (void)d.driver.performElementAction(ElementActionRequest::click(locator)); });
        EXPECT_EQ(error, DriverError::unsupportedInputMode(
                             "click", "Element '" + locator.refId +
                                          "' (role: AXButton) offers no press or toggle action over the "
                                          "accessibility bus" +
                                          c.tail + " No pointer event is sent in its place."));
        // It keeps its own code on the way to the client.
        EXPECT_EQ(ServiceError::from(error).code(), "UNSUPPORTED_INPUT_MODE");
    }

    // An offered action that fails is a failed action, not a missing one.
    d.button->attributes["AXEnabled"] = true;
    d.button->actions = {"AXPress"};
    d.button->actionResults["AXPress"] = AXResult::failure;
    EXPECT_EQ(
        driverErrorOf([&] { (void)d.driver.performElementAction(ElementActionRequest::click(locator)); }),
        DriverError::actionExecutionFailed("click", "Element '" + locator.refId +
                                                        "' (role: AXButton) did not complete its press "
                                                        "action: the application refused it."));
}

// Before a ticket: a set-value on a text the application marks read-only is
// refused from the live element, reading only; what cannot be told passes.
TEST(NativeDriverTest, ASetValueOnAReadOnlyTextIsRefusedBeforeAnyWrite) {
    struct Case {
        const char* name;
        std::optional<bool> editable;  // absent: the element cannot tell
        bool appGone;
        bool refused;
    };
    const Case cases[] = {
        {"read-only", false, false, true},
        {"editable", true, false, false},
        {"cannot tell", std::nullopt, false, false},
        {"not verified: the action's own road reports it", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        d.notes->attributes["AXValue"] = std::string("kept");
        d.notes->actions = {"AXConfirm"};  // GTK's entries offer "activate"
        if (c.editable) d.notes->attributes["AXEditable"] = *c.editable;
        const ElementLocator locator = d.locatorOf(":e4");
        if (c.appGone) d.workspace.processes.erase(kPid);
        const auto request = ElementActionRequest::setValue(locator, "new");
        if (c.refused) {
            EXPECT_EQ(driverErrorOf([&] { d.driver.assertCanTake(request); }).kind,
                      DriverError::Kind::elementNotActionable);
        } else {
            EXPECT_NO_THROW(d.driver.assertCanTake(request));
        }
        // A click is not judged by what the text takes.
        EXPECT_NO_THROW(d.driver.assertCanTake(ElementActionRequest::click(locator)));
        EXPECT_EQ(d.accessibility.count("set notes.AXValue"), 0u);
        EXPECT_TRUE(d.notes->written.empty());
    }
}

// Before a ticket, from the live element and reading only: a disabled
// element (or one inside a disabled container of an enabled window) takes
// no action of any kind; a cleared type needs an editable text, a plain one
// a text not marked read-only; a number field takes only a number; a spin
// box whose value is no number takes no write. What cannot be told passes.
TEST(NativeDriverTest, WhatAnElementCanNeverTakeIsRefusedBeforeAnyTicket) {
    struct Case {
        const char* name;
        std::function<void(Desktop&)> arrange;
        std::function<ElementActionRequest(const ElementLocator&)> request;
        const char* refusal;  // a part of the reason; null: passes
        const char* ref = ":e4";
    };
    const auto disabled = [](Desktop& d) { d.notes->attributes["AXEnabled"] = false; };
    // The notes field inside a box (":e5" then) that GTK 4 greyed alone.
    const auto inGreyedBox = [](std::optional<bool> window) {
        return [window](Desktop& d) {
            if (window) d.window->attributes["AXEnabled"] = *window;
            d.notes->attributes["AXEnabled"] = true;
            auto box = FakeElement::make("box", "AXGroup", {{"AXEnabled", false}});
            d.window->children.back() = box;
            box->add(d.notes);
        };
    };
    const auto dateEdit = [](Desktop& d) {
        d.notes->attributes["AXRole"] = std::string("AXSpinButton");
        d.notes->attributes["AXValue"] = std::string("17 Dec 2026");
        d.notes->attributes["AXEditable"] = false;  // Qt marks no spin box editable
    };
    const auto setValue = [](const char* value) {
        return [value](const ElementLocator& l) { return ElementActionRequest::setValue(l, value); };
    };
    const auto readOnly = [](Desktop& d) { d.notes->attributes["AXEditable"] = false; };
    const auto numberField = [](Desktop& d) {
        d.notes->attributes["AXNumericValue"] = AXNumber{3, true};
        d.notes->attributes["AXEditable"] = false;  // as Qt's spin box
    };
    const auto cleared = [](const ElementLocator& l) {
        return ElementActionRequest::type(l, "x", TypeOptions{.clearExisting = true});
    };
    const Case cases[] = {
        {"disabled: click", disabled, ElementActionRequest::click, "it is disabled"},
        {"disabled: focus", disabled, ElementActionRequest::focus, "it is disabled"},
        {"disabled: type", disabled,
         [](const ElementLocator& l) { return ElementActionRequest::type(l, "x"); }, "it is disabled"},
        {"disabled: set-value", disabled,
         [](const ElementLocator& l) { return ElementActionRequest::setValue(l, "x"); }, "it is disabled"},
        {"enabled: click", [](Desktop& d) { d.notes->attributes["AXEnabled"] = true; },
         ElementActionRequest::click, nullptr},
        {"state unknown: click", [](Desktop&) {}, ElementActionRequest::click, nullptr},
        {"read-only: cleared type", readOnly, cleared, "it is read-only"},
        {"read-only: type without clearing", readOnly,
         [](const ElementLocator& l) { return ElementActionRequest::type(l, "x"); }, nullptr},
        {"number field: a number", numberField,
         [](const ElementLocator& l) { return ElementActionRequest::setValue(l, "7"); }, nullptr},
        {"number field: cleared type",
         [&](Desktop& d) {
             numberField(d);
             d.notes->attributes["AXEditable"] = true;  // as GTK's spin button
         },
         cleared, "set-value with the number"},
        {"number field not marked editable (Qt): cleared type", numberField, cleared,
         "set-value with the number"},
        {"number field marked read-only: cleared type",
         [&](Desktop& d) {
             numberField(d);
             d.notes->attributes["AXReadOnly"] = true;
         },
         cleared, "it is read-only (the application marks its value read-only)"},
        {"number field: not a number", numberField,
         [](const ElementLocator& l) { return ElementActionRequest::setValue(l, "seven"); },
         "takes only a number"},
        {"number field marked read-only",
         [&](Desktop& d) {
             numberField(d);
             d.notes->attributes["AXReadOnly"] = true;
         },
         [](const ElementLocator& l) { return ElementActionRequest::setValue(l, "7"); }, "it is read-only"},
        {"marked read-only: type without clearing",
         [](Desktop& d) { d.notes->attributes["AXReadOnly"] = true; },
         [](const ElementLocator& l) { return ElementActionRequest::type(l, "x"); },
         "it is read-only (the application marks it read-only)"},
        {"in a greyed box: click", inGreyedBox(true), ElementActionRequest::click,
         "it sits inside a disabled AXGroup", ":e5"},
        {"in a greyed box: set-value", inGreyedBox(true), setValue("x"), "it sits inside a disabled AXGroup",
         ":e5"},
        {"in a greyed box: type", inGreyedBox(true),
         [](const ElementLocator& l) { return ElementActionRequest::type(l, "x"); },
         "it sits inside a disabled AXGroup", ":e5"},
        {"in a greyed box of a window that tells no state", inGreyedBox(std::nullopt),
         ElementActionRequest::click, nullptr, ":e5"},
        {"a date edit: a number", dateEdit, setValue("5"), "it shows '17 Dec 2026', which is no number"},
        {"a date edit: a date", dateEdit, setValue("2026-12-18"), "it shows '17 Dec 2026', which is no number"},
        {"a secure spin box ('Spinner')",
         [&](Desktop& d) {
             numberField(d);
             d.notes->attributes["AXRole"] = std::string("AXSpinButton");
             d.notes->attributes["AXTitle"] = std::string("Spinner");
         },
         setValue("5"), "credential word 'pin'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        d.notes->attributes["AXValue"] = std::string("kept");
        d.notes->actions = {"AXConfirm"};  // GTK's entries offer "activate"
        c.arrange(d);
        const ElementLocator locator = d.locatorOf(c.ref);
        const ElementActionRequest request = c.request(locator);
        if (c.refusal) {
            const DriverError error = driverErrorOf([&] { d.driver.assertCanTake(request); });
            EXPECT_EQ(error.kind, DriverError::Kind::elementNotActionable);
            EXPECT_NE(error.reason.find(c.refusal), std::string::npos) << error.reason;
            EXPECT_EQ(error.reason.find("retry"), std::string::npos) << error.reason;
        } else {
            EXPECT_NO_THROW(d.driver.assertCanTake(request));
        }
        EXPECT_TRUE(d.notes->written.empty());
        EXPECT_EQ(d.accessibility.count("perform notes AXPress"), 0u);
        EXPECT_TRUE(d.input.typed.empty());
    }
}

TEST(NativeDriverTest, FocusPreservation) {
    struct Case {
        const char* name;
        int32_t before;
        std::vector<int32_t> after;
        const char* want;
    };
    const Case cases[] = {
        {"nothing in front before", 0, {99}, "true"},
        {"target was in front", kPid, {99}, "true"},
        {"same other application stays", 55, {55}, "true"},
        {"another application came forward", 55, {kPid}, "false"},
        {"nothing in front after", 55, {0}, "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        const ElementLocator button = d.locatorOf(":e3");
        d.workspace.frontmost = c.before;
        d.workspace.frontmostAfter = c.after;
        EXPECT_EQ(
            d.driver.performElementAction(ElementActionRequest::click(button)).metadata.at("focusPreserved"),
            c.want);
        d.workspace.frontmost = c.before;
        d.workspace.frontmostAfter = c.after;
        EXPECT_EQ(d.driver.performElementAction(ElementActionRequest::setValue(button, "v"))
                      .metadata.at("focusPreserved"),
                  c.want);
    }
}

TEST(NativeDriverTest, SetValueWritesTheValueAndReportsFailures) {
    Desktop d;
    d.driver.setInteractionMode(DesktopInteractionMode::handover);
    const ElementLocator notes = d.locatorOf(":e4");
    const ActionExecutionResult result =
        d.driver.performElementAction(ElementActionRequest::setValue(notes, "typed"));
    EXPECT_EQ(result.message, "Successfully set value on element '" + notes.refId + "'.");
    EXPECT_EQ(result.action, "set-value");
    EXPECT_EQ(result.metadata.at("refId"), notes.refId);
    EXPECT_EQ(result.metadata.at("interactionMode"), "handover");
    ASSERT_EQ(d.notes->written.size(), 1u);
    EXPECT_EQ(std::get<std::string>(d.notes->written[0].second), "typed");

    d.notes->setResult = AXResult::attributeUnsupported;
    const DriverError error = driverErrorOf(
        [&] { (void)d.driver.performElementAction(ElementActionRequest::setValue(notes, "again")); });
    EXPECT_EQ(error, DriverError::actionExecutionFailed(
                         "set-value", "Failed to set accessibility value attribute on '" + notes.refId +
                                          "' (AXError: -25205)."));
}

TEST(NativeDriverTest, ActionsOnAChangedTargetAreRefusedWithTheVerificationReason) {
    Desktop d;
    const ElementLocator locator = d.locatorOf(":e3");
    d.button->attributes["AXRole"] = std::string("AXLink");
    const DriverError error =
        driverErrorOf([&] { (void)d.driver.performElementAction(ElementActionRequest::click(locator)); });
    EXPECT_EQ(error, DriverError::targetVerificationFailed(
                         "Element role mutated: expected 'AXButton', got 'AXLink'."));
    EXPECT_EQ(d.accessibility.count("perform button AXPress"), 0u);
}

TEST(NativeDriverTest, ANumberedCaptureIsNamedByItsNumberAndLeavesTheCountAlone) {
    Desktop d;
    d.clock.set(65536.0 + 9);
    SnapshotOptions numbered = SnapshotOptions::defaults();
    numbered.snapshotNumber = 12;
    const SnapshotCapture capture = d.driver.captureSnapshot(d.app(), numbered);
    EXPECT_EQ(capture.snapshot.snapshotId, "s12");
    EXPECT_EQ(capture.locators.front().refId, "@s12:e1");
    EXPECT_NE(d.driver.registry().resolve("@s12:e3"), nullptr);
    EXPECT_EQ(d.capture().snapshot.snapshotId, "s777_9_1") << "the own count was not used";
}

TEST(NativeDriverTest, KeyboardInputChecksComeInTheirOrder) {
    Desktop d;
    d.driver.setInteractionMode(DesktopInteractionMode::isolated);
    const ElementLocator locator = d.locatorOf(":e4");
    d.accessibility.available = false;
    // The launch's keyboard permission is checked before the trust.
    EXPECT_EQ(driverErrorOf([&] {
                  (void)d.driver.performElementAction(
                      ElementActionRequest::type(locator, "x", TypeOptions::defaults()));
              }),
              DriverError::pilotKeyboardDisabled("type", "This launch does not have typing enabled."));
    EXPECT_EQ(
        driverErrorOf([&] { (void)d.driver.performPress(KeyCombo::parse("cmd+s"), d.app(), std::nullopt); }),
        DriverError::pilotKeyboardDisabled("press", "This launch does not have typing enabled."));
    d.driver.setAllowPhysicalKeyboard(true);
    EXPECT_EQ(driverErrorOf([&] {
                  (void)d.driver.performElementAction(ElementActionRequest::focus(locator));
              }).kind,
              DriverError::Kind::permissionDenied);
    d.accessibility.available = true;

    // Focus and type act only on a verified element.
    d.notes->attributes["AXRole"] = std::string("AXButton");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { (void)d.driver.performElementAction(ElementActionRequest::focus(locator)); },
             [&] {
                 (void)d.driver.performElementAction(
                     ElementActionRequest::type(locator, "x", TypeOptions::defaults()));
             }}) {
        EXPECT_EQ(driverErrorOf(call), DriverError::targetVerificationFailed(
                                           "Element role mutated: expected 'AXTextField', got 'AXButton'."));
    }
    EXPECT_EQ(d.accessibility.count("set notes.AXFocused"), 0u);
    EXPECT_TRUE(d.input.typed.empty());
}

TEST(NativeDriverTest, FocusTypeAndPressReachTheApplication) {
    Desktop d;
    d.driver.setInteractionMode(DesktopInteractionMode::isolated);
    d.driver.setAllowPhysicalKeyboard(true);
    d.notes->attributes["AXValue"] = std::string();
    const ElementLocator locator = d.locatorOf(":e4");

    EXPECT_EQ(d.driver.performElementAction(ElementActionRequest::focus(locator)).message,
              "Element '" + locator.refId + "' focused successfully.");
    const ActionExecutionResult typed =
        d.driver.performElementAction(ElementActionRequest::type(locator, "hé", TypeOptions::defaults()));
    EXPECT_EQ(typed.outcome, ActionOutcomeStatus::acknowledged);
    EXPECT_EQ(d.input.typed, U"hé");
    EXPECT_EQ(d.accessibility.count("set notes.AXFocused"), 2u);

    const size_t reads = d.accessibility.log.size();
    const ActionExecutionResult pressed = d.driver.performPress(KeyCombo::parse("cmd+s"), d.app(), std::nullopt);
    EXPECT_EQ(pressed.message, "Dispatched key combination 'cmd+s' to target application 'Editor' (PID 4321).");
    ASSERT_EQ(d.input.keys.size(), 1u);
    EXPECT_EQ(d.input.keys[0].keysym, uint32_t{'s'});
    EXPECT_EQ(d.input.keys[0].modifiers, InputModifier::control);
    EXPECT_EQ(d.accessibility.log.size(), reads) << "a press neither verifies nor reads the tree";
}

}  // namespace
}  // namespace kestrane::platform
