#pragma once
// One Xlib connection for the driver's workspace reads. A lost display does
// not end the process: the connection's I/O exit handler marks it lost and
// every later read answers nothing. Protocol errors (a window that vanished
// between two calls: BadWindow) are trapped and make that read fail.
//
// Not thread-safe: callers hold the Linux back end's mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::platform::linux_host {

struct X11TopLevel {
    uint64_t id = 0;
    int32_t pid = 0;    // _NET_WM_PID
    int64_t layer = 0;  // 0: normal, dialog, utility or untyped; 1: any other type
    std::string title;  // _NET_WM_NAME, else WM_NAME, else ""
    bool viewable = false;
    int64_t x = 0, y = 0, width = 0, height = 0;  // root coordinates
};

class X11Connection {
  public:
    // Absent when the display cannot be opened.
    [[nodiscard]] static std::optional<X11Connection> open(const std::string& displayName);
    X11Connection(X11Connection&& other) noexcept;
    X11Connection& operator=(X11Connection&&) = delete;
    X11Connection(const X11Connection&) = delete;
    ~X11Connection();

    [[nodiscard]] bool isLost() const;
    // Top-level, non-override-redirect windows that carry _NET_WM_PID, front
    // to back: the window manager's stacking list when one is published, else
    // the root's children. With `viewableOnly` unmapped windows are left out.
    [[nodiscard]] std::vector<X11TopLevel> topLevels(bool viewableOnly);
    // The pid owning the window that has the input focus, 0 for none.
    [[nodiscard]] int32_t inputFocusPid();
    // The text of a string property of the root window (AT_SPI_BUS).
    [[nodiscard]] std::optional<std::string> rootStringProperty(const char* name);

  private:
    explicit X11Connection(void* display);
    struct State;
    State* state_;
};

}  // namespace kestrane::platform::linux_host
