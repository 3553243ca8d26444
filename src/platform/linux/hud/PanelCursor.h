#pragma once
// The approval panels' own cursor. Over a window without a cursor of its
// own, the X server shows its parent's (in the end the root window's),
// which any client of the display may set to an image of any size: one that
// shows another target over the panel's Target row. Over the panels the
// server shows this cursor instead: a copy of the cursor theme's arrow at
// the theme's size (large accessibility cursors stay large), made by this
// process and named nothing, so that no other client can change its image
// through a cursor name (XFIXES) either.
//
// What the server shows over a panel is looked at as well
// (coveredByOthers): a cursor that draws outside the room that the panel's
// own cursors take around the pointer (this arrow, the theme's text cursor
// of the selectable target) is one that another client set there, on the
// panel's window or in place of its cursors.

#include <gdk/gdk.h>

#include "platform/linux/hud/PanelCover.h"

namespace kestrane::platform::linux_host {

class PanelCursors {
  public:
    explicit PanelCursors(GdkDisplay* display);
    ~PanelCursors();
    PanelCursors(const PanelCursors&) = delete;
    PanelCursors& operator=(const PanelCursors&) = delete;

    // Made again from the cursor theme as it is now (the person chose
    // another theme or size).
    void reload();

    // Gives `window` (a panel's top-level window) the panel's arrow: through
    // GDK, and on its X window at once, before GDK sets it on the first
    // motion over it.
    void apply(GdkWindow* window) const;

    // The room, around the hot spot (x and y are the offsets of its top left
    // corner from the hot spot), inside which every cursor the panels show
    // draws, with a pixel to spare on each side.
    [[nodiscard]] const Rect& room() const { return room_; }

  private:
    GdkDisplay* display_;
    GdkCursor* arrow_ = nullptr;
    Rect room_;
};

}  // namespace kestrane::platform::linux_host
