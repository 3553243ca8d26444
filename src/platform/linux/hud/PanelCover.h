#pragma once
// Whether anything another client of the X display made can draw over an
// approval panel's window: the stacking order at every level from the panel
// up to the root, windows made inside the panel, the screen's edges and the
// SHAPE extension's cuts. Xlib requests only: the caller traps their errors
// (a window that goes while it is read answers 0, which these functions
// take as "gone" or "unknown" as each says).

#include <X11/Xlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace kestrane::platform::linux_host {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    [[nodiscard]] bool contains(const Rect& inner) const {
        return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width &&
               inner.y + inner.height <= y + height;
    }
    [[nodiscard]] bool intersects(const Rect& other) const {
        return other.x < x + width && x < other.x + other.width && other.y < y + height &&
               y < other.y + other.height;
    }
    [[nodiscard]] Rect intersection(const Rect& other) const {
        const int left = std::max(x, other.x);
        const int top = std::max(y, other.y);
        const int right = std::min(x + width, other.x + other.width);
        const int bottom = std::min(y + height, other.y + other.height);
        return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
    }
};

// Whether a window is one this client made (the panel's own toolkit windows).
using IsOwnWindow = std::function<bool(Window)>;

// Whether anything another client made can draw over the panel whose X
// window is `own`: a viewable window above it that intersects it, at every
// level from its own X window up to the root (the root's children with its
// frame's rectangle, the window manager's frame and the windows between
// with the panel's own rectangle, so a title bar beside the panel does not
// count), and any viewable window of another client inside the panel's own
// window tree. Unknown (a window on the way cannot be read) counts as
// covered; a window that goes while it is looked at does not. Read from the
// server, not from visibility events, which a compositing window manager
// does not send. A panel not wholly on the screen, or shaped (by another
// client, or through its frame) so that part of it is cut away, counts as
// covered too. With a `cursorRoom`, so does the cursor the server shows
// with the pointer over the panel when it draws outside that room around
// the pointer (from the hot spot: x and y are its top left corner's
// offsets): a cursor another client set there (foreignCursorOver). Not
// seen: the composite overlay window, which no tree lists, drawing into the
// panel's own window, which X11 lets any client do, and a cursor image that
// reaches over the panel from a pointer outside it (the README says so).
[[nodiscard]] bool coveredByOthers(Display* display, Window own, const IsOwnWindow& isOwn,
                                   const Rect* cursorRoom = nullptr);

// Whether the cursor the server shows, when the pointer is over `panel` (on
// the root), draws a pixel outside `room` around the pointer. Not when the
// pointer is elsewhere, or on a display without XFIXES (nothing can be
// told there); unknown counts as yes.
[[nodiscard]] bool foreignCursorOver(Display* display, Window root, const Rect& panel, const Rect& room);

// The children of `window`, bottom first, its parent and the root; false
// when the window cannot be read (gone meanwhile).
bool queryTree(Display* display, Window window, Window& root, Window& parent, std::vector<Window>& children);

}  // namespace kestrane::platform::linux_host
