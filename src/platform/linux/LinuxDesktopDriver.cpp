#include "platform/linux/LinuxDesktopDriver.h"

#include <unistd.h>

#include <mutex>

#include "platform/NativeAccessibilityDriver.h"
#include "platform/linux/AccessibilityBus.h"
#include "platform/linux/AtspiBackend.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/LinuxWorkspace.h"
#include "platform/linux/X11Connection.h"
#include "support/LazyLibrary.h"

namespace kestrane::platform::linux_host {

namespace {

constexpr std::string_view kPrefix = "linux accessibility adapter is explicitly UNVERIFIED: ";

std::string missing(std::string_view what, std::string_view next) {
    return std::string(kPrefix) + std::string(what) + ". Next: " + std::string(next) + ", or use --mock.";
}

}  // namespace

LinuxDesktop::LinuxDesktop(X11Connection connection, const std::string& displayName,
                           const Environment& environment, const Clock& clock)
    : display(std::move(connection)),
      accessibility(display),
      workspace(accessibility, display),
      input(display, X11HumanInput::start(displayName, steadyClock)),
      driver(NativeDriverParts{accessibility, workspace, input, clock, steadyClock, sleeper, environment,
                               static_cast<int32_t>(::getpid())}) {}

DriverPermissionStatus LinuxStandByDriver::checkPermissions(bool promptIfNeeded) {
    DriverPermissionStatus status = UnverifiedAccessibilityDriver::checkPermissions(promptIfNeeded);
    status.osVersion = osVersion();
    status.architecture = architecture();
    status.guidance = "UNVERIFIED: " + details();
    return status;
}

std::shared_ptr<PlatformAccessibilityDriver> chooseLinuxDriver(const Environment& environment,
                                                               const Clock& clock) {
    auto opened = openLinuxDesktop(environment, clock);
    if (auto* details = std::get_if<std::string>(&opened))
        return std::make_shared<LinuxStandByDriver>(*details);
    auto desktop = std::get<std::shared_ptr<LinuxDesktop>>(std::move(opened));
    return std::shared_ptr<PlatformAccessibilityDriver>(desktop, &desktop->driver);
}

std::variant<std::shared_ptr<LinuxDesktop>, std::string> openLinuxDesktop(const Environment& environment,
                                                                          const Clock& clock) {
    const std::optional<std::string> display = environment.get("DISPLAY");
    if (!display || display->empty()) {
        return missing("no X11 display (DISPLAY is not set)", "run kestrane inside an X11 desktop session");
    }
    if (const std::optional<std::string> failure = loadDesktopLibraries()) {
        return missing("a library of the desktop back end cannot be loaded (" + *failure + ")",
                       "install the package that holds it (kestrane-libraries.txt lists them)");
    }
    std::lock_guard lock(linuxBackendMutex());
    std::optional<X11Connection> connection = X11Connection::open(*display);
    if (!connection) {
        return missing("the X11 display '" + *display + "' cannot be opened",
                       "run kestrane inside an X11 desktop session");
    }
    const std::optional<std::string> sessionBus = environment.get("DBUS_SESSION_BUS_ADDRESS");
    if (!sessionBus || sessionBus->empty()) {
        return missing("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)",
                       "run kestrane inside the desktop session with its session bus");
    }
    if (!reachableAccessibilityBus(environment, *connection)) {
        return missing("the accessibility bus (AT-SPI) does not answer",
                       "start the session's accessibility bus (at-spi2-core) and make sure "
                       "AT_SPI_BUS_ADDRESS, when set, is current");
    }
    // Applications started from now on expose their trees without a switch
    // of their own where their toolkit reads the bus's status.
    (void)switchOnToolkitAccessibility(*sessionBus);
    return std::make_shared<LinuxDesktop>(std::move(*connection), *display, environment, clock);
}

}  // namespace kestrane::platform::linux_host
