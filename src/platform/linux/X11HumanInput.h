#pragma once
// Watches for a person's keyboard and mouse input: XInput2 raw key presses,
// button presses and motion of every device, on a connection and a thread of
// its own, remembering the monotonic time of the last one of each kind.
// Events whose source device is an XTest device (device property
// "XTEST Device" = 1) are synthetic, ours included, and are not counted: the
// idle time of the X screen saver cannot serve, because synthetic keys reset
// it too.
//
// Thread-safe: the listener writes atomics that any thread reads.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/AccessibilityBackend.h"

namespace kestrane::platform::linux_host {

class X11HumanInput {
  public:
    // Absent when the display cannot be opened or has no XInput 2. `clock`
    // outlives the listener.
    [[nodiscard]] static std::unique_ptr<X11HumanInput> start(const std::string& displayName,
                                                              const MonotonicClock& clock);
    X11HumanInput(const X11HumanInput&) = delete;
    X11HumanInput& operator=(const X11HumanInput&) = delete;
    // Stops the listener and closes its connection.
    ~X11HumanInput();

    // Seconds since the last physical event of `type`; absent before the first.
    [[nodiscard]] std::optional<double> secondsSince(PhysicalEvent type) const;
    // Seconds since the listener began to watch: nothing before it was seen,
    // so a fresh process cannot yet call a short quiet window quiet.
    [[nodiscard]] double secondsWatched() const;

    // The kind of a raw button press: 1 left, 3 right, 4 to 7 the wheel,
    // any other button "other".
    [[nodiscard]] static PhysicalEvent buttonEvent(int button);

  private:
    struct Connection;
    X11HumanInput(std::unique_ptr<Connection> connection, const MonotonicClock& clock);
    void listen();
    void record(PhysicalEvent type);

    std::unique_ptr<Connection> connection_;
    const MonotonicClock& clock_;
    double watchStart_ = 0;  // events were selected and synced by then
    std::array<std::atomic<double>, 6> last_;  // NaN until the first event
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace kestrane::platform::linux_host
