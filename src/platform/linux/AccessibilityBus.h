#pragma once
// Finds the accessibility bus the way libatspi does and checks that it
// answers, before libatspi is ever called: libatspi ends the process when it
// cannot reach the bus. The order is libatspi's own: AT_SPI_BUS_ADDRESS, the
// display's AT_SPI_BUS root property, then org.a11y.Bus.GetAddress on the
// session bus. Every bus call is bounded by a timeout.

#include <optional>
#include <string>

#include "support/Environment.h"

namespace kestrane::platform::linux_host {

class X11Connection;

// True when a private connection to `address` completes its Hello within
// `timeoutMs`.
[[nodiscard]] bool busAnswers(const std::string& address, int timeoutMs);

// Sets the accessibility bus's org.a11y.Status IsEnabled to true on the
// session bus at `sessionAddress` when it is false, as assistive tools do:
// toolkits that consult it expose their trees when they start after this. The bus launcher keeps the switch
// in the desktop's settings (toolkit-accessibility), so it stays on. ScreenReaderEnabled is left alone: the
// launcher keeps it as the desktop's screen-reader setting, and a GNOME session starts its screen reader when
// that turns on. True when IsEnabled reads true afterwards. Every call bounded.
[[nodiscard]] bool switchOnToolkitAccessibility(const std::string& sessionAddress);

// The address of the accessibility bus, when one is published and answers.
// `display` is the open display of DISPLAY (for its root property).
[[nodiscard]] std::optional<std::string> reachableAccessibilityBus(const Environment& environment,
                                                                   X11Connection& display);

}  // namespace kestrane::platform::linux_host
