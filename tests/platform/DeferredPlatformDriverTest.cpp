#include <gtest/gtest.h>

#include "core/DriverError.h"
#include "core/UnverifiedAccessibilityDriver.h"
#include "desktop/HandoverConsentStore.h"
#include "platform/DeferredPlatformDriver.h"

namespace kestrane::platform {
namespace {

TEST(DeferredPlatformDriverTest, ChoosesOnTheFirstOperationAndReplaysEarlierSettings) {
    int choices = 0;
    std::shared_ptr<UnverifiedAccessibilityDriver> made;
    DeferredPlatformDriver driver([&] {
        ++choices;
        made = std::make_shared<UnverifiedAccessibilityDriver>("linux", "details");
        return made;
    });
    driver.setAllowPhysicalKeyboard(true);
    driver.setInteractionMode(DesktopInteractionMode::handover);
    driver.setActiveSessionId("session-7");
    EXPECT_TRUE(driver.allowPhysicalKeyboard());
    EXPECT_EQ(driver.interactionMode(), DesktopInteractionMode::handover);
    EXPECT_EQ(driver.activeSessionId(), "session-7");
    EXPECT_EQ(choices, 0);
    EXPECT_FALSE(driver.hasChosen());

    EXPECT_EQ(driver.checkPermissions(false).platform, "linux");
    EXPECT_EQ(choices, 1);
    EXPECT_TRUE(made->allowPhysicalKeyboard());
    EXPECT_EQ(made->interactionMode(), DesktopInteractionMode::handover);

    EXPECT_THROW((void)driver.listApplications(), DriverError);
    EXPECT_EQ(choices, 1);
    driver.setAllowPhysicalKeyboard(false);  // after the choice: written through
    EXPECT_FALSE(made->allowPhysicalKeyboard());
}

TEST(DeferredPlatformDriverTest, UnwrittenModeIsBackground) {
    DeferredPlatformDriver driver([] { return std::make_shared<UnverifiedAccessibilityDriver>("linux"); });
    driver.setAllowPhysicalKeyboard(true);
    EXPECT_EQ(driver.interactionMode(), DesktopInteractionMode::background);
    EXPECT_FALSE(driver.hasChosen());
}

}  // namespace
}  // namespace kestrane::platform
