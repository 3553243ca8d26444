#pragma once
// One Xlib connection for the driver's workspace reads, activations and
// synthetic keys (XTest). A lost display does
// not end the process: the connection's I/O exit handler marks it lost and
// every later read answers nothing. Protocol errors (a window that vanished
// between two calls: BadWindow) are trapped and make that read fail.
//
// Not thread-safe: callers hold the Linux back end's mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/AccessibilityBackend.h"

namespace kestrane::platform::linux_host {

struct X11TopLevel {
    uint64_t id = 0;
    int32_t pid = 0;    // _NET_WM_PID
    int64_t layer = 0;  // 0: normal, dialog, utility or untyped; 1: any other type
    std::string title;  // _NET_WM_NAME, else WM_NAME, else ""
    bool viewable = false;
    int64_t x = 0, y = 0, width = 0, height = 0;  // root coordinates
    // _NET_WM_STATE holds _NET_WM_STATE_MODAL: a dialog that blocks the
    // application's other windows (Qt says so only here, not over AT-SPI).
    bool modal = false;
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
    // The pid owning the active window: the window manager's
    // _NET_ACTIVE_WINDOW when one is running, else the input focus; 0 for none.
    [[nodiscard]] int32_t frontmostPid();
    // Brings the topmost viewable top-level of `pid` forward: a
    // _NET_ACTIVE_WINDOW request with this source indication (1 normal
    // application, 2 pager) when a window manager runs, else raise and set
    // the input focus. False when the pid has no such window or the request
    // failed.
    bool activate(int32_t pid, long sourceIndication);
    // A key-down and key-up of `keysym` through XTest with `modifiers`
    // (InputModifier bits) held, and Shift added when the keysym sits on the
    // key's shifted level. A keysym the keyboard map lacks is bound to a
    // spare keycode for the occasion and unbound after. Immediately before
    // the key-down, the input focus must belong to `pid`, else nothing is
    // posted (notFocused). Blocks for the settles around a rebinding.
    // Between beginTyping and endTyping, a missing keysym is bound together
    // with the next missing ones of `upcoming` (as many as there are spare
    // keycodes), with one settle after binding them and one before unbinding
    // them, and the bindings stay until a keysym outside them is needed or
    // the typing ends.
    [[nodiscard]] InputPost postKeysym(int32_t pid, uint32_t keysym, uint32_t modifiers);
    void beginTyping(std::vector<uint32_t> upcoming);
    void endTyping();
    // The text of a string property of the root window (AT_SPI_BUS).
    [[nodiscard]] std::optional<std::string> rootStringProperty(const char* name);

  private:
    explicit X11Connection(void* display);
    [[nodiscard]] int32_t pidOfWindowOrAncestor(unsigned long window);
    [[nodiscard]] bool bindBatch(uint32_t keysym);
    struct State;
    State* state_;
};

// The keysym that types a code point: Latin-1 printables are their own
// keysym, line feed and carriage return Return, tab Tab, backspace BackSpace,
// escape Escape, everything else 0x01000000 + the code point.
[[nodiscard]] uint32_t keysymOfCodePoint(char32_t codePoint);

}  // namespace kestrane::platform::linux_host
