#pragma once
// The commander driver of an X11 desktop: the native commander driver over
// the X11 capture and clipboard back ends. When the session's accessibility
// bus answers, secure input is read from it (the focused element of the
// frontmost application is a password field) and owner names are the
// applications' accessibility names; without it there is no secure-input
// signal and owner names are executable names.

#include <memory>

#include "core/CommanderContracts.h"
#include "support/Environment.h"

namespace kestrane::platform::linux_host {

// The driver, or nullptr when DISPLAY is unset or does not open. Blocks
// while the display and the buses are probed (each bus call bounded).
[[nodiscard]] std::shared_ptr<CommanderDriverProtocol> openLinuxCommanderDriver(const Environment& environment);

// Whether the focused element of `pid`'s active window (each of its windows
// when none is active) is a password field: one Collection query for the
// focused state per window. Holds linuxBackendMutex(); call only once
// libatspi was started (AtspiBackend).
[[nodiscard]] bool focusedPasswordField(int32_t pid);

}  // namespace kestrane::platform::linux_host
