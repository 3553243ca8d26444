// One set of tests over the PlatformAccessibilityDriver interface, run against
// every implementation so the drivers cannot drift apart. Each instance states
// what its driver answers: an operational driver serves a desktop; the
// stand-by driver refuses every operation with its unverified-platform error.
// A new driver joins by adding a row to kDrivers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "core/DriverError.h"
#include "core/KeyCombo.h"
#include "core/PlatformAccessibilityDriver.h"
#include "core/UnverifiedAccessibilityDriver.h"
#include "desktop/HandoverConsentStore.h"
#include "mock/MockAccessibilityDriver.h"
#include "platform/FakeBackends.h"
#include "platform/NativeAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {
namespace {

constexpr int32_t kMissingPid = 999'999;

struct DriverUnderTest {
    std::string name;
    std::function<std::shared_ptr<PlatformAccessibilityDriver>(const Clock&)> make;
    std::string platform;
    DesktopInteractionMode initialMode;
    bool storesSessionId;
    // Present for a driver that refuses every operation but the permission
    // check with exactly this error; absent for an operational driver.
    std::optional<DriverError> refusal;
    // An operational driver's own answers to targets that do not exist, where
    // they differ from the common ones (operation name -> error kind, or
    // nullopt for no error).
    std::map<std::string, std::optional<DriverError::Kind>> missingTargetAnswers = {};
};

// Names the driver in test listings instead of dumping its bytes.
void PrintTo(const DriverUnderTest& driver, std::ostream* out) {
    *out << driver.name;
}

std::string unverifiedDetails(const std::string& platform) {
    return platform + " accessibility adapter is explicitly UNVERIFIED. Next: run Orvanto Kestrane on a Mac.";
}

// The native driver over scripted back ends: one application with a window,
// a button and a text field, frontmost on request.
struct NativeOverFakes {
    platform::testing::FakeAccessibility accessibility;
    platform::testing::FakeWorkspace workspace;
    platform::testing::FakeInput input;
    platform::testing::FakeMonotonicClock monotonic;
    platform::testing::FakeSleeper sleeper;
    MapEnvironment environment;
    platform::NativeAccessibilityDriver driver;

    explicit NativeOverFakes(const Clock& clock)
        : driver(platform::NativeDriverParts{accessibility, workspace, input, clock, monotonic, sleeper,
                                             environment, 777}) {
        using platform::testing::FakeElement;
        constexpr int32_t pid = 4321;
        workspace.addApp(pid, "Editor", true, 1'700'000'000.5);
        auto app = FakeElement::make("app", "AXApplication", {{"AXTitle", std::string("Editor")}});
        auto window = app->add(FakeElement::make("window", "AXWindow", {{"AXTitle", std::string("Main")}}));
        window->windowNumber = 42;
        auto button = window->add(FakeElement::make("button", "AXButton", {{"AXTitle", std::string("OK")},
                                                                            {"AXIdentifier", std::string("ok")}}));
        button->actions = {"AXPress"};
        auto notes = window->add(FakeElement::make(
            "notes", "AXTextField", {{"AXTitle", std::string("Notes")}, {"AXValue", std::string()}}));
        notes->actions = {"AXConfirm"};
        accessibility.applications[pid] = app;
        workspace.windows = std::vector<platform::WindowFacts>{{.number = 42,
                                                                .layer = 0,
                                                                .ownerPid = pid,
                                                                .ownerName = "Editor",
                                                                .name = "Main",
                                                                .bounds = WindowBounds{0, 0, 640, 480}}};
    }
};

const DriverUnderTest kDrivers[] = {
    {
        .name = "Mock",
        .make = [](const Clock& clock) { return std::make_shared<MockAccessibilityDriver>(clock); },
        .platform = "mock",
        .initialMode = DesktopInteractionMode::isolated,
        .storesSessionId = true,
        .refusal = std::nullopt,
    },
    {
        .name = "NativeOverFakes",
        .make =
            [](const Clock& clock) {
                auto desktop = std::make_shared<NativeOverFakes>(clock);
                return std::shared_ptr<PlatformAccessibilityDriver>(desktop, &desktop->driver);
            },
        .platform = "linux",
        .initialMode = DesktopInteractionMode::background,
        .storesSessionId = true,
        .refusal = std::nullopt,
        // A capture of a vanished pid finds nothing below its application
        // node and is refused as such; a press never resolves its
        // application, so the background mode refuses it first.
        .missingTargetAnswers = {{"captureSnapshot", DriverError::Kind::unsupportedOperation},
                                 {"performPress", DriverError::Kind::sharedInputRequiresHandover}},
    },
    {
        .name = "UnverifiedLinux",
        .make = [](const Clock&) { return std::make_shared<UnverifiedAccessibilityDriver>("linux"); },
        .platform = "linux",
        .initialMode = DesktopInteractionMode::background,
        .storesSessionId = false,
        .refusal = DriverError::unverifiedPlatform("linux", unverifiedDetails("linux")),
    },
    {
        .name = "UnverifiedMockWithEmptyDetails",
        .make = [](const Clock&) { return std::make_shared<UnverifiedAccessibilityDriver>("mock", ""); },
        .platform = "mock",
        .initialMode = DesktopInteractionMode::background,
        .storesSessionId = false,
        .refusal = DriverError::unverifiedPlatform("mock", ""),
    },
};

// Arguments that name nothing on any desktop.
ResolvedApp missingApp() {
    return ResolvedApp{.pid = kMissingPid,
                       .name = "Missing",
                       .bundleId = "com.example.missing",
                       .processStartTime = 1.0,
                       .isActive = false,
                       .isHidden = false};
}

ElementLocator missingLocator() {
    return ElementLocator::make("@s1:e1", kMissingPid, "com.example.missing", 1.0, "win-missing",
                                std::nullopt, {0}, "AXButton", std::nullopt, "missing", std::nullopt, false,
                                0, 900);
}

struct Operation {
    std::string name;
    std::function<void(PlatformAccessibilityDriver&)> call;
};

// The ten operations that may fail, each with arguments naming nothing.
std::vector<Operation> probeOperations() {
    return {
        {"listApplications", [](auto& d) { (void)d.listApplications(); }},
        {"resolveApplication", [](auto& d) { (void)d.resolveApplication(AppQuery::byPid(kMissingPid)); }},
        {"listWindows", [](auto& d) { (void)d.listWindows(); }},
        {"captureSnapshot",
         [](auto& d) { (void)d.captureSnapshot(missingApp(), SnapshotOptions::defaults()); }},
        {"performClick",
         [](auto& d) { (void)d.performElementAction(ElementActionRequest::click(missingLocator())); }},
        {"performSetValue",
         [](auto& d) {
             (void)d.performElementAction(ElementActionRequest::setValue(missingLocator(), "v"));
         }},
        {"performFocus",
         [](auto& d) { (void)d.performElementAction(ElementActionRequest::focus(missingLocator())); }},
        {"performType",
         [](auto& d) {
             (void)d.performElementAction(
                 ElementActionRequest::type(missingLocator(), "t", TypeOptions::defaults()));
         }},
        {"performPress",
         [](auto& d) { (void)d.performPress(KeyCombo::parse("cmd+s"), missingApp(), std::nullopt); }},
        {"verifyElement", [](auto& d) { (void)d.verifyElement(missingLocator()); }},
    };
}

// Runs `call`; returns the DriverError it threw, nullopt when it returned.
// Any other exception is a contract breach.
std::optional<DriverError> driverErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DriverError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw something other than DriverError: " << e.what();
    }
    return std::nullopt;
}

std::vector<DriverUnderTest> driversWhere(bool operational) {
    std::vector<DriverUnderTest> out;
    for (const auto& d : kDrivers) {
        if (d.refusal.has_value() != operational) out.push_back(d);
    }
    return out;
}

class DriverContractTest : public ::testing::TestWithParam<DriverUnderTest> {
  protected:
    void SetUp() override { driver = GetParam().make(clock); }

    bool operational() const { return !GetParam().refusal.has_value(); }

    ManualClock clock{1'750'000'000.0};
    std::shared_ptr<PlatformAccessibilityDriver> driver;
};

// The operational drivers only: they serve a desktop.
class OperationalDriverContractTest : public DriverContractTest {};
// The stand-by drivers only: they refuse every operation alike.
class StandByDriverContractTest : public DriverContractTest {};

TEST_P(DriverContractTest, StartsWithItsInitialSettings) {
    EXPECT_FALSE(driver->allowPhysicalKeyboard());
    EXPECT_EQ(driver->interactionMode(), GetParam().initialMode);
    EXPECT_EQ(driver->handoverConsentStore(), nullptr);
    EXPECT_EQ(driver->activeSessionId(), "default");
}

TEST_P(DriverContractTest, SettingsWrittenThroughOneHolderAreSeenByAll) {
    const testing::TempDir dir("contract");
    auto store = std::make_shared<HandoverConsentStore>(dir.path(), clock, getuid());

    std::shared_ptr<PlatformAccessibilityDriver> other = driver;  // the desktop service's holder
    other->setAllowPhysicalKeyboard(true);
    EXPECT_TRUE(driver->allowPhysicalKeyboard());
    for (auto mode : {DesktopInteractionMode::handover, DesktopInteractionMode::background,
                      DesktopInteractionMode::isolated}) {
        other->setInteractionMode(mode);
        EXPECT_EQ(driver->interactionMode(), mode) << toString(mode);
    }
    other->setHandoverConsentStore(store);
    EXPECT_EQ(driver->handoverConsentStore(), store);
    other->setActiveSessionId("session-42");
    EXPECT_EQ(driver->activeSessionId(), GetParam().storesSessionId ? "session-42" : "default");

    other->setHandoverConsentStore(nullptr);
    EXPECT_EQ(driver->handoverConsentStore(), nullptr);
    EXPECT_EQ(store.use_count(), 1) << "a released store is not kept";
}

TEST_P(DriverContractTest, PermissionCheckNeverFailsAndIsSelfConsistent) {
    for (bool prompt : {false, true}) {
        SCOPED_TRACE(prompt ? "prompting" : "not prompting");
        DriverPermissionStatus status;
        ASSERT_NO_THROW(status = driver->checkPermissions(prompt));
        EXPECT_EQ(status.platform, GetParam().platform);
        EXPECT_EQ(status.isGranted, status.state == DriverPermissionStatus::State::granted);
        if (status.isGranted) {
            EXPECT_FALSE(status.canPrompt) << "nothing to prompt for";
        }
        if (!prompt) {
            EXPECT_FALSE(status.canPrompt);
        }
        ASSERT_TRUE(status.guidance.has_value());
        if (!status.isGranted && !operational()) {
            EXPECT_EQ(status.guidance->rfind("UNVERIFIED: ", 0), 0u) << *status.guidance;
        }
        EXPECT_FALSE(status.osVersion.empty());
        EXPECT_FALSE(status.architecture.empty());
    }
    if (!operational()) {
        EXPECT_EQ(driver->checkPermissions(true), driver->checkPermissions(false));
        EXPECT_EQ(driver->checkPermissions(true).state, DriverPermissionStatus::State::denied);
    }
}

TEST_P(DriverContractTest, OperationsFailOnlyWithDriverErrors) {
    // Wherever a driver fails, it fails with a DriverError. The stand-by
    // driver fails every operation with its one error; an operational driver
    // answers a missing target with the case the desktop service maps.
    const std::map<std::string, std::optional<DriverError::Kind>> operationalAnswers = {
        {"listApplications", std::nullopt},
        {"resolveApplication", DriverError::Kind::applicationNotFound},
        {"listWindows", std::nullopt},
        {"captureSnapshot", DriverError::Kind::applicationNotFound},
        {"performClick", DriverError::Kind::targetVerificationFailed},
        {"performSetValue", DriverError::Kind::targetVerificationFailed},
        {"performFocus", DriverError::Kind::targetVerificationFailed},
        {"performType", DriverError::Kind::targetVerificationFailed},
        {"performPress", DriverError::Kind::applicationNotFound},
        {"verifyElement", std::nullopt},
    };
    driver->setAllowPhysicalKeyboard(true);  // so the missing target, not the launch, is refused
    for (const auto& op : probeOperations()) {
        SCOPED_TRACE(op.name);
        const std::optional<DriverError> error = driverErrorOf([&] { op.call(*driver); });
        if (const auto& refusal = GetParam().refusal) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, *refusal);
            EXPECT_STREQ(error->what(),
                         ("UNVERIFIED: [" + refusal->platform + "] " + refusal->details).c_str());
        } else {
            const auto own = GetParam().missingTargetAnswers.find(op.name);
            const auto want =
                own != GetParam().missingTargetAnswers.end() ? own->second : operationalAnswers.at(op.name);
            EXPECT_EQ(error.has_value(), want.has_value()) << (error ? error->what() : "returned");
            if (error && want) {
                EXPECT_EQ(error->kind, *want) << error->what();
            }
        }
    }
}

TEST_P(StandByDriverContractTest, RefusalDoesNotDependOnSettings) {
    driver->setAllowPhysicalKeyboard(true);
    driver->setInteractionMode(DesktopInteractionMode::isolated);
    for (const auto& op : probeOperations()) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(driverErrorOf([&] { op.call(*driver); }), GetParam().refusal);
    }
}

TEST_P(OperationalDriverContractTest, ListedWindowsBelongToListedApplications) {
    const auto apps = driver->listApplications();
    ASSERT_FALSE(apps.empty());
    std::set<int32_t> pids;
    for (const auto& app : apps) {
        pids.insert(app.pid);
        const ResolvedApp resolved = driver->resolveApplication(AppQuery::byPid(app.pid));
        EXPECT_EQ(resolved.toAppInfo(), app);
    }
    for (const auto& window : driver->listWindows()) {
        EXPECT_TRUE(pids.contains(window.pid)) << window.id;
    }
}

TEST_P(OperationalDriverContractTest, SnapshotLocatorsDescribeTheCapturedElementsAndVerify) {
    std::set<std::string> seenSnapshotIds;
    for (const auto& app : driver->listApplications()) {
        SCOPED_TRACE(app.name);
        const ResolvedApp resolved = driver->resolveApplication(AppQuery::byPid(app.pid));
        const SnapshotCapture capture = driver->captureSnapshot(resolved, SnapshotOptions::defaults());
        EXPECT_TRUE(seenSnapshotIds.insert(capture.snapshot.snapshotId).second)
            << "snapshot ids are not reused";
        EXPECT_EQ(capture.snapshot.pid, app.pid);
        EXPECT_EQ(static_cast<int64_t>(capture.locators.size()), capture.snapshot.elementCount)
            << "one locator per captured element";

        std::set<std::string> treeRefs;
        std::function<void(const UIElementNode&)> collect = [&](const UIElementNode& node) {
            treeRefs.insert(node.refId);
            for (const auto& child : node.children) collect(child);
        };
        collect(capture.snapshot.tree);

        std::set<std::string> locatorRefs;
        for (const auto& locator : capture.locators) {
            SCOPED_TRACE(locator.refId);
            EXPECT_TRUE(locatorRefs.insert(locator.refId).second) << "reference ids are unique";
            EXPECT_EQ(locator.targetPid, resolved.pid);
            EXPECT_EQ(locator.bundleId, resolved.bundleId);
            EXPECT_EQ(locator.processStartTime, resolved.processStartTime);
            const VerificationOutcome outcome = driver->verifyElement(locator);
            EXPECT_TRUE(outcome.isVerified) << outcome.reason;
            EXPECT_EQ(outcome.refId, locator.refId);
        }
        EXPECT_EQ(treeRefs, locatorRefs);
    }
}

// The desktop service reserves the number per session across processes; a
// driver that numbered the capture itself could hand out a reference id that
// another process already gave to another element.
TEST_P(OperationalDriverContractTest, ANumberedCaptureUsesExactlyThatNumber) {
    const ResolvedApp app =
        driver->resolveApplication(AppQuery::byPid(driver->listApplications().front().pid));
    for (const int64_t number : {int64_t{7}, int64_t{3}, int64_t{9'000'000'000}}) {
        SCOPED_TRACE(number);
        SnapshotOptions options = SnapshotOptions::defaults();
        options.snapshotNumber = number;
        const SnapshotCapture capture = driver->captureSnapshot(app, options);
        const std::string id = "s" + std::to_string(number);
        EXPECT_EQ(capture.snapshot.snapshotId, id);
        ASSERT_FALSE(capture.locators.empty());
        for (const auto& locator : capture.locators) {
            EXPECT_EQ(locator.refId.rfind("@" + id + ":e", 0), 0u) << locator.refId;
        }
    }
}

TEST_P(OperationalDriverContractTest, VanishedProcessIsAnOutcomeNotAnError) {
    const VerificationOutcome outcome = driver->verifyElement(missingLocator());
    EXPECT_FALSE(outcome.isVerified);
    EXPECT_EQ(outcome.refId, "@s1:e1");
    EXPECT_FALSE(outcome.reason.empty());
    EXPECT_EQ(outcome.liveTargetDigest, std::nullopt);
}

TEST_P(OperationalDriverContractTest, BackgroundModeRefusesKeyboardInputAndChangesNothing) {
    const auto apps = driver->listApplications();
    ASSERT_FALSE(apps.empty());
    const ResolvedApp app = driver->resolveApplication(AppQuery::byPid(apps.front().pid));
    const SnapshotCapture before = driver->captureSnapshot(app, SnapshotOptions::defaults());

    driver->setInteractionMode(DesktopInteractionMode::background);
    driver->setAllowPhysicalKeyboard(true);
    for (const auto& locator : before.locators) {
        const auto error = driverErrorOf([&] {
            (void)driver->performElementAction(
                ElementActionRequest::type(locator, "typed", TypeOptions::defaults()));
        });
        ASSERT_TRUE(error.has_value()) << locator.refId;
        EXPECT_EQ(error->kind, DriverError::Kind::sharedInputRequiresHandover);
    }
    const auto pressError =
        driverErrorOf([&] { (void)driver->performPress(KeyCombo::parse("cmd+s"), app, std::nullopt); });
    ASSERT_TRUE(pressError.has_value());
    EXPECT_EQ(pressError->kind, DriverError::Kind::sharedInputRequiresHandover);

    const SnapshotCapture after = driver->captureSnapshot(app, SnapshotOptions::defaults());
    // The trees differ only in their reference ids.
    std::function<void(const UIElementNode&, const UIElementNode&)> same = [&](const UIElementNode& a,
                                                                               const UIElementNode& b) {
        EXPECT_EQ(a.identifier, b.identifier);
        EXPECT_EQ(a.value, b.value) << a.identifier.value_or("");
        EXPECT_EQ(a.isFocused, b.isFocused) << a.identifier.value_or("");
        ASSERT_EQ(a.children.size(), b.children.size());
        for (size_t i = 0; i < a.children.size(); ++i) same(a.children[i], b.children[i]);
    };
    same(before.snapshot.tree, after.snapshot.tree);
}

TEST_P(OperationalDriverContractTest, DestructiveShortcutsAreBlockedInEveryMode) {
    const ResolvedApp app =
        driver->resolveApplication(AppQuery::byPid(driver->listApplications().front().pid));
    driver->setAllowPhysicalKeyboard(true);
    for (auto mode : {DesktopInteractionMode::isolated, DesktopInteractionMode::handover}) {
        driver->setInteractionMode(mode);
        for (const char* combo : {"cmd+q", "cmd+w", "cmd+opt+esc"}) {
            SCOPED_TRACE(combo);
            const auto error =
                driverErrorOf([&] { (void)driver->performPress(KeyCombo::parse(combo), app, std::nullopt); });
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, DriverError::destructiveShortcutBlocked(combo));
        }
    }
}

TEST_P(OperationalDriverContractTest, PerformedActionsNameTheirActionAndTarget) {
    driver->setInteractionMode(DesktopInteractionMode::isolated);
    driver->setAllowPhysicalKeyboard(true);
    const ResolvedApp app =
        driver->resolveApplication(AppQuery::byPid(driver->listApplications().front().pid));
    const SnapshotCapture capture = driver->captureSnapshot(app, SnapshotOptions::defaults());
    ASSERT_FALSE(capture.locators.empty());
    const ElementLocator& target = capture.locators.back();

    struct Case {
        std::string action;
        std::function<ActionExecutionResult()> run;
    };
    const Case cases[] = {
        {"click", [&] { return driver->performElementAction(ElementActionRequest::click(target)); }},
        {"set-value",
         [&] { return driver->performElementAction(ElementActionRequest::setValue(target, "value")); }},
        {"focus", [&] { return driver->performElementAction(ElementActionRequest::focus(target)); }},
        {"type",
         [&] {
             return driver->performElementAction(
                 ElementActionRequest::type(target, "text", TypeOptions::defaults()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const ActionExecutionResult result = c.run();
        EXPECT_EQ(result.action, c.action);
        EXPECT_EQ(result.targetRefId, target.refId);
        EXPECT_FALSE(result.message.empty());
    }
    const ActionExecutionResult press = driver->performPress(KeyCombo::parse("cmd+s"), app, std::nullopt);
    EXPECT_EQ(press.action, "press");
    EXPECT_EQ(press.targetRefId, std::nullopt);
}

std::string driverName(const ::testing::TestParamInfo<DriverUnderTest>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverContractTest, ::testing::ValuesIn(kDrivers), driverName);
INSTANTIATE_TEST_SUITE_P(Drivers, OperationalDriverContractTest, ::testing::ValuesIn(driversWhere(true)),
                         driverName);
INSTANTIATE_TEST_SUITE_P(Drivers, StandByDriverContractTest, ::testing::ValuesIn(driversWhere(false)),
                         driverName);

}  // namespace
}  // namespace kestrane
