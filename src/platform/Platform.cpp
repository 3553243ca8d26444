#include "platform/Platform.h"

#include "core/UnsupportedCommanderDriver.h"
#include "mock/MockAccessibilityDriver.h"
#include "mock/MockCommanderDriver.h"
#include "platform/ApprovalHUDController.h"
#include "platform/DeferredPlatformDriver.h"
#include "platform/SerialExecutor.h"
#include "platform/linux/ApprovalHUDHelperView.h"
#include "platform/linux/LinuxCommanderDriver.h"
#include "platform/linux/LinuxDesktopDriver.h"
#include "support/MonotonicClock.h"

namespace kestrane::platform {

Platform Platform::pick(bool isMock, const Environment& environment, const Clock& clock) {
    return Platform(isMock, environment, clock);
}

std::shared_ptr<PlatformAccessibilityDriver> Platform::desktopDriver() const {
    if (isMock_) return std::make_shared<MockAccessibilityDriver>(*clock_);
    // Chosen on the first operation, so commands that never touch the
    // desktop open no display and no bus.
    return std::make_shared<DeferredPlatformDriver>(
        [environment = environment_, clock = clock_] { return linux_host::chooseLinuxDriver(*environment, *clock); });
}

std::shared_ptr<CommanderDriverProtocol> Platform::commanderDriver() const {
    if (isMock_) return std::make_shared<MockCommanderDriver>();
    std::shared_ptr<CommanderDriverProtocol> driver = linux_host::openLinuxCommanderDriver(*environment_);
    if (!driver) driver = std::make_shared<UnsupportedCommanderDriver>();
    return driver;
}

std::variant<std::shared_ptr<ApprovalHUDPresenter>, std::string> Platform::approvalWindow(
    std::function<void(const std::string& reason)> onLost) const {
    if (isMock_) return std::string("the mock desktop has no approval window");
    const std::optional<std::string> display = environment_->get("DISPLAY");
    if (!display || display->empty()) return std::string("no X11 display (DISPLAY is not set)");
    auto started = linux_host::ApprovalHUDHelperView::start();
    if (auto* reason = std::get_if<std::string>(&started)) return *reason;
    return std::shared_ptr<ApprovalHUDPresenter>(
        std::make_shared<ApprovalHUDController>(std::get<0>(std::move(started)),
                                                std::make_unique<ThreadSerialExecutor>(),
                                                SystemMonotonicClock::instance(), std::move(onLost)));
}

}  // namespace kestrane::platform
