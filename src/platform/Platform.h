#pragma once
// The platform entry: the one place that picks what the program runs against
// and builds the platform's parts from it. The back end is
//   - mock: the in-memory mock desktop (--mock), with its mock commander
//     driver and no approval window;
//   - native: this machine's desktop over AT-SPI2 and X11, when it is usable
//     and its libraries load;
//   - stand-by: this machine without a usable desktop; the desktop driver
//     answers with the "UNVERIFIED: … Next: …" texts naming what is missing,
//     the commander driver answers that the platform is unsupported, and the
//     approval window gives the reason it cannot be shown.
// Native or stand-by is decided by each part when it is first needed (the
// desktop driver on its first operation), so commands that never touch the
// desktop open no display, no bus and load none of its libraries.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/ApprovalHUDPresenter.h"
#include "core/CommanderContracts.h"
#include "core/PlatformAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane::platform {

class Platform {
  public:
    // The one choice: mock when asked for, else this machine's. `environment`
    // and `clock` outlive the platform and every part it builds.
    [[nodiscard]] static Platform pick(bool isMock, const Environment& environment = ProcessEnvironment::instance(),
                                       const Clock& clock = SystemClock::instance());

    [[nodiscard]] bool isMock() const { return isMock_; }

    // The desktop driver: the mock one, or one that picks native or stand-by
    // on its first operation.
    [[nodiscard]] std::shared_ptr<PlatformAccessibilityDriver> desktopDriver() const;

    // The commander profile's driver: the mock one, the native one over X11,
    // or the stand-by one that answers every call as unsupported. Blocks while
    // the display and buses are probed.
    [[nodiscard]] std::shared_ptr<CommanderDriverProtocol> commanderDriver() const;

    // The approval window (a helper process on the X11 display), or the
    // reason it cannot be shown. `onLost` is called once, on any thread, with
    // the reason when the window stops for good.
    [[nodiscard]] std::variant<std::shared_ptr<ApprovalHUDPresenter>, std::string> approvalWindow(
        std::function<void(const std::string& reason)> onLost) const;

  private:
    Platform(bool isMock, const Environment& environment, const Clock& clock)
        : isMock_(isMock), environment_(&environment), clock_(&clock) {}

    bool isMock_;
    const Environment* environment_;
    const Clock* clock_;
};

// The platform's helper processes: when `argc`/`argv` start one (the
// approval window's helper), runs it and returns its exit status; otherwise
// nullopt. Defined beside the approval panel, which only the executable links.
[[nodiscard]] std::optional<int> runPlatformHelperIfAsked(int argc, char** argv);

}  // namespace kestrane::platform
