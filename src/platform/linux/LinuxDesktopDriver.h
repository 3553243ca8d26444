#pragma once
// The choice of the desktop driver on Linux. Usable means: DISPLAY is set and
// opens, DBUS_SESSION_BUS_ADDRESS is set and not empty (libdbus would
// otherwise start a session bus of its own that outlives us), and the
// accessibility bus answers. Then the native driver over AT-SPI2 and X11;
// otherwise the stand-by driver whose texts name what is missing.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/PlatformAccessibilityDriver.h"
#include "core/UnverifiedAccessibilityDriver.h"
#include "platform/NativeAccessibilityDriver.h"
#include "platform/linux/AtspiBackend.h"
#include "platform/linux/LinuxInput.h"
#include "platform/linux/LinuxWorkspace.h"
#include "platform/linux/X11Connection.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane::platform::linux_host {

// The stand-by driver of an unusable Linux desktop: unverified, with the
// machine's real OS version and architecture in its permission answer and
// "UNVERIFIED: " + the details as its guidance.
class LinuxStandByDriver final : public UnverifiedAccessibilityDriver {
  public:
    explicit LinuxStandByDriver(std::string details)
        : UnverifiedAccessibilityDriver("linux", std::move(details)) {}
    [[nodiscard]] DriverPermissionStatus checkPermissions(bool promptIfNeeded) override;
};

// Everything the native driver stands on, kept alive together.
struct LinuxDesktop {
    X11Connection display;
    AtspiBackend accessibility;
    LinuxWorkspace workspace;
    SteadyClock steadyClock;
    LinuxInput input;
    ThreadSleeper sleeper;
    NativeAccessibilityDriver driver;

    // Starts the human-input listener on its own connection to `displayName`.
    // `environment` and `clock` outlive the desktop.
    LinuxDesktop(X11Connection connection, const std::string& displayName, const Environment& environment,
                 const Clock& clock);
};

// The usable desktop, or the stand-by details naming what is missing. Blocks
// while the display and buses are probed (each bus call bounded).
// `environment` and `clock` outlive the desktop (the driver reads
// KESTRANE_HANDOVER_IDLE_MS at every use).
[[nodiscard]] std::variant<std::shared_ptr<LinuxDesktop>, std::string> openLinuxDesktop(
    const Environment& environment, const Clock& clock);

// The native driver of openLinuxDesktop, else the stand-by driver.
// `environment` and `clock` outlive the returned driver.
[[nodiscard]] std::shared_ptr<PlatformAccessibilityDriver> chooseLinuxDriver(const Environment& environment,
                                                                             const Clock& clock);

}  // namespace kestrane::platform::linux_host
