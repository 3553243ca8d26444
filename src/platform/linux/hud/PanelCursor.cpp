#include "platform/linux/hud/PanelCursor.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kestrane::platform::linux_host {

namespace {

// The box of the pixels an image surface draws (alpha above 0), from the
// hot spot (hotX, hotY), in device pixels; nothing when it draws none.
std::optional<Rect> drawnBox(cairo_surface_t* surface, double hotX, double hotY) {
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
        return std::nullopt;
    cairo_surface_flush(surface);
    double scaleX = 1;
    double scaleY = 1;
    cairo_surface_get_device_scale(surface, &scaleX, &scaleY);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int left = width;
    int top = height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            if ((row[x] >> 24) == 0) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return std::nullopt;
    const int x = static_cast<int>(hotX * scaleX);
    const int y = static_cast<int>(hotY * scaleY);
    return Rect{left - x, top - y, right - left + 1, bottom - top + 1};
}

Rect united(const Rect& a, const Rect& b) {
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    return {left, top, std::max(a.x + a.width, b.x + b.width) - left, std::max(a.y + a.height, b.y + b.height) - top};
}

// The theme's image of the cursor `name`, and its drawn box; nothing where
// the theme has none (GDK then falls back to the server's cursor font).
struct ThemeImage {
    cairo_surface_t* surface = nullptr;  // owned by the caller
    double hotX = 0;
    double hotY = 0;
};
std::optional<ThemeImage> themeImage(GdkDisplay* display, const char* name) {
    GdkCursor* cursor = gdk_cursor_new_from_name(display, name);
    if (!cursor) return std::nullopt;
    ThemeImage image;
    image.surface = gdk_cursor_get_surface(cursor, &image.hotX, &image.hotY);
    g_object_unref(cursor);
    if (!image.surface) return std::nullopt;
    return image;
}

// An arrow drawn here, `size` pixels high, where the theme has none: black
// with a white edge, its hot spot at its tip.
cairo_surface_t* drawnArrow(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size / 24.0;
    cairo_move_to(cr, 1 * s, 1 * s);
    cairo_line_to(cr, 1 * s, 19 * s);
    cairo_line_to(cr, 6 * s, 14 * s);
    cairo_line_to(cr, 10 * s, 22 * s);
    cairo_line_to(cr, 13 * s, 21 * s);
    cairo_line_to(cr, 9 * s, 13 * s);
    cairo_line_to(cr, 15 * s, 13 * s);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, std::max(1.0, s));
    cairo_stroke(cr);
    cairo_destroy(cr);
    return surface;
}

}  // namespace

PanelCursors::PanelCursors(GdkDisplay* display) : display_(display) {
    reload();
}

PanelCursors::~PanelCursors() {
    if (arrow_) g_object_unref(arrow_);
}

void PanelCursors::reload() {
    const int size = std::max(16, static_cast<int>(gdk_display_get_default_cursor_size(display_)));
    ThemeImage arrow;
    if (const auto found = themeImage(display_, "default")) {
        arrow = *found;
    } else {
        arrow = {.surface = drawnArrow(size), .hotX = 1, .hotY = 1};
    }
    Rect room{0, 0, 1, 1};
    if (const auto box = drawnBox(arrow.surface, arrow.hotX, arrow.hotY)) room = united(room, *box);
    // The selectable target shows the theme's text cursor; where the theme
    // has none, the server's cursor font draws one, about half the size
    // around its hot spot.
    if (const auto text = themeImage(display_, "text")) {
        if (const auto box = drawnBox(text->surface, text->hotX, text->hotY)) room = united(room, *box);
        cairo_surface_destroy(text->surface);
    } else {
        const int half = size / 2 + 2;
        room = united(room, Rect{-half, -half, 2 * half, 2 * half});
    }
    room_ = {room.x - 1, room.y - 1, room.width + 2, room.height + 2};
    GdkCursor* made = gdk_cursor_new_from_surface(display_, arrow.surface, arrow.hotX, arrow.hotY);
    cairo_surface_destroy(arrow.surface);
    if (arrow_) g_object_unref(arrow_);
    arrow_ = made;
}

void PanelCursors::apply(GdkWindow* window) const {
    if (!arrow_ || !window || !GDK_IS_X11_WINDOW(window)) return;
    gdk_window_set_cursor(window, arrow_);
    gdk_x11_display_error_trap_push(display_);
    XDefineCursor(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), gdk_x11_cursor_get_xcursor(arrow_));
    gdk_x11_display_error_trap_pop_ignored(display_);
}

}  // namespace kestrane::platform::linux_host
