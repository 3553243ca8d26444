#include <gtest/gtest.h>

#include <functional>

#include "core/DriverError.h"
#include "core/UnverifiedAccessibilityDriver.h"

namespace kestrane {
namespace {

const std::string kLinuxDetails =
    "linux accessibility adapter is explicitly UNVERIFIED. Next: run Orvanto Kestrane on a Mac.";

struct Operation {
    std::string_view name;
    std::function<void(PlatformAccessibilityDriver&)> call;
};

// The ten operations besides the permission check, with ordinary arguments.
std::vector<Operation> operations() {
    ElementLocator locator;
    locator.refId = "e1";
    locator.role = "AXButton";
    ResolvedApp app{.pid = 1001, .name = "MockEditor", .bundleId = "com.orvanto.mock.editor"};
    return {
        {"listApplications", [](auto& d) { (void)d.listApplications(); }},
        {"resolveApplication", [](auto& d) { (void)d.resolveApplication(AppQuery::byName("MockEditor")); }},
        {"listWindows", [](auto& d) { (void)d.listWindows(); }},
        {"captureSnapshot", [app](auto& d) { (void)d.captureSnapshot(app, SnapshotOptions::defaults()); }},
        {"performClick",
         [locator](auto& d) { (void)d.performElementAction(ElementActionRequest::click(locator)); }},
        {"performSetValue",
         [locator](auto& d) {
             (void)d.performElementAction(ElementActionRequest::setValue(locator, "hello"));
         }},
        {"performFocus",
         [locator](auto& d) { (void)d.performElementAction(ElementActionRequest::focus(locator)); }},
        {"performType",
         [locator](auto& d) {
             (void)d.performElementAction(ElementActionRequest::type(
                 locator, "hi",
                 TypeOptions{.clearExisting = true, .typingIntervalMs = 0, .pressReturnAfter = true}));
         }},
        {"performPress",
         [app](auto& d) { (void)d.performPress(KeyCombo::parse("cmd+c"), app, std::nullopt); }},
        {"verifyElement", [locator](auto& d) { (void)d.verifyElement(locator); }},
    };
}

void expectEveryOperationRefused(PlatformAccessibilityDriver& driver, const DriverError& want,
                                 std::string_view message) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        try {
            op.call(driver);
            ADD_FAILURE() << "operation did not fail";
        } catch (const DriverError& e) {
            EXPECT_EQ(e, want);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(UnverifiedAccessibilityDriverTest, EveryOperationFailsWithTheUnverifiedPlatformError) {
    UnverifiedAccessibilityDriver driver("linux");
    EXPECT_EQ(driver.platformName(), "linux");
    EXPECT_EQ(driver.details(), kLinuxDetails);
    expectEveryOperationRefused(driver, DriverError::unverifiedPlatform("linux", kLinuxDetails),
                                "UNVERIFIED: [linux] linux accessibility adapter is explicitly UNVERIFIED. "
                                "Next: run Orvanto Kestrane on a "
                                "Mac.");
}

TEST(UnverifiedAccessibilityDriverTest, GivenDetailsAreKeptEvenWhenEmpty) {
    UnverifiedAccessibilityDriver empty("mock", "");
    EXPECT_EQ(empty.details(), "");
    expectEveryOperationRefused(empty, DriverError::unverifiedPlatform("mock", ""), "UNVERIFIED: [mock] ");

    UnverifiedAccessibilityDriver given("mock", "Use --mock.");
    expectEveryOperationRefused(given, DriverError::unverifiedPlatform("mock", "Use --mock."),
                                "UNVERIFIED: [mock] Use --mock.");

    UnverifiedAccessibilityDriver defaulted("mock");
    EXPECT_EQ(defaulted.details(),
              "mock accessibility adapter is explicitly UNVERIFIED. Next: run Orvanto Kestrane on a Mac.");
}

TEST(UnverifiedAccessibilityDriverTest, PermissionCheckIsDeniedWithOrWithoutPrompt) {
    UnverifiedAccessibilityDriver driver("linux");
    DriverPermissionStatus want;
    want.state = DriverPermissionStatus::State::denied;
    want.isGranted = false;
    want.canPrompt = false;
    want.platform = "linux";
    want.osVersion = "unknown";
    want.architecture = "unknown";
    want.guidance =
        "UNVERIFIED: linux accessibility permissions unverified. Next: run Orvanto Kestrane on a Mac.";
    EXPECT_EQ(driver.checkPermissions(false), want);
    EXPECT_EQ(driver.checkPermissions(true), want);
    EXPECT_EQ(driver.checkPermissions(true).statusDescription(), *want.guidance);
}

TEST(UnverifiedAccessibilityDriverTest, StoresItsSettingsButNotTheSession) {
    UnverifiedAccessibilityDriver driver("linux");
    EXPECT_FALSE(driver.allowPhysicalKeyboard());
    EXPECT_EQ(driver.interactionMode(), DesktopInteractionMode::background);
    EXPECT_EQ(driver.handoverConsentStore(), nullptr);
    EXPECT_EQ(driver.activeSessionId(), "default");

    // Written through the interface, as the desktop service does.
    PlatformAccessibilityDriver& seam = driver;
    seam.setAllowPhysicalKeyboard(true);
    seam.setInteractionMode(DesktopInteractionMode::handover);
    // A consent store is only held, never called, so an owner without an
    // object stands in for one.
    auto owner = std::make_shared<int>(0);
    std::shared_ptr<HandoverConsentStore> store(owner, nullptr);
    seam.setHandoverConsentStore(store);
    seam.setActiveSessionId("session-42");

    EXPECT_TRUE(seam.allowPhysicalKeyboard());
    EXPECT_EQ(seam.interactionMode(), DesktopInteractionMode::handover);
    EXPECT_FALSE(seam.handoverConsentStore().owner_before(store) ||
                 store.owner_before(seam.handoverConsentStore()));
    EXPECT_EQ(owner.use_count(), 3);  // ours, `store`, and the driver's
    EXPECT_EQ(seam.activeSessionId(), "default");

    // Settings do not change what the operations answer.
    expectEveryOperationRefused(seam, DriverError::unverifiedPlatform("linux", kLinuxDetails),
                                "UNVERIFIED: [linux] " + kLinuxDetails);
}

// A driver that stores only the keyboard setting and relies on the interface
// for the rest.
class MinimalDriver final : public UnverifiedAccessibilityDriver {
  public:
    MinimalDriver() : UnverifiedAccessibilityDriver("test") {}
    [[nodiscard]] DesktopInteractionMode interactionMode() const override {
        return PlatformAccessibilityDriver::interactionMode();
    }
    void setInteractionMode(DesktopInteractionMode mode) override {
        PlatformAccessibilityDriver::setInteractionMode(mode);
    }
    [[nodiscard]] std::shared_ptr<HandoverConsentStore> handoverConsentStore() const override {
        return PlatformAccessibilityDriver::handoverConsentStore();
    }
    void setHandoverConsentStore(std::shared_ptr<HandoverConsentStore> store) override {
        PlatformAccessibilityDriver::setHandoverConsentStore(std::move(store));
    }
};

TEST(PlatformAccessibilityDriverTest, InterfaceDefaultsFollowTheKeyboardAndDropWrites) {
    MinimalDriver driver;
    PlatformAccessibilityDriver& seam = driver;
    seam.setInteractionMode(DesktopInteractionMode::handover);
    EXPECT_EQ(seam.interactionMode(), DesktopInteractionMode::background);
    seam.setAllowPhysicalKeyboard(true);
    EXPECT_EQ(seam.interactionMode(), DesktopInteractionMode::isolated);

    auto owner = std::make_shared<int>(0);
    seam.setHandoverConsentStore(std::shared_ptr<HandoverConsentStore>(owner, nullptr));
    EXPECT_EQ(seam.handoverConsentStore(), nullptr);
    EXPECT_EQ(owner.use_count(), 1);  // the written reference was released

    seam.setActiveSessionId("s1");
    EXPECT_EQ(seam.activeSessionId(), "default");
}

}  // namespace
}  // namespace kestrane
