#pragma once
// What the X11 screenshot and clipboard back ends share: opening a private
// connection whose loss does not end the process, and a quiet error handler.

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace kestrane::platform::linux_host {

// One Xlib connection of its own. When the server goes away the
// connection's I/O exit handler marks it lost instead of ending the
// process; a lost connection is never used again, not even to close it.
// Not thread-safe: the owner serialises its calls.
class X11PrivateDisplay {
  public:
    // Absent when the display cannot be opened. Installs a quiet protocol
    // error handler when Xlib's default (which exits) is still in place:
    // callers detect failures from the calls' own results.
    [[nodiscard]] static std::unique_ptr<X11PrivateDisplay> open(const std::string& displayName);
    ~X11PrivateDisplay();
    X11PrivateDisplay(const X11PrivateDisplay&) = delete;
    X11PrivateDisplay& operator=(const X11PrivateDisplay&) = delete;

    [[nodiscard]] Display* get() const { return display_; }
    [[nodiscard]] bool isLost() const { return *lost_; }

  private:
    X11PrivateDisplay(Display* display);
    Display* display_;
    bool* lost_;  // outlives a lost connection
};

}  // namespace kestrane::platform::linux_host
