#include "platform/linux/hud/PanelCover.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <utility>
#include <vector>

namespace kestrane::platform::linux_host {

namespace {

// A window's rectangle, border included, in the coordinates of the root
// when its parent's origin there is (originX, originY), when it is viewable
// and draws (InputOutput): what another client could draw over a panel with.
std::optional<Rect> drawnRect(Display* display, Window window, int originX = 0, int originY = 0) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;  // gone meanwhile
    if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) return std::nullopt;
    return Rect{originX + attributes.x, originY + attributes.y, attributes.width + 2 * attributes.border_width,
                attributes.height + 2 * attributes.border_width};
}

// Where `window`'s own origin lies on the root; nothing when it cannot be read.
std::optional<std::pair<int, int>> rootOrigin(Display* display, Window window, Window root) {
    int x = 0;
    int y = 0;
    Window child = None;
    if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) return std::nullopt;
    return std::pair{x, y};
}

// Whether the shape of `window` (the SHAPE extension's bounding and clip
// regions, which any client of the display may set) still draws all of
// `part`, given in the window's own coordinates: a part shaped away shows
// whatever lies below it. An unshaped window's regions are its whole
// rectangle; a window that cannot be read keeps nothing.
bool shapeKeeps(Display* display, Window window, const Rect& part) {
    int eventBase = 0;
    int errorBase = 0;
    if (!XShapeQueryExtension(display, &eventBase, &errorBase)) return true;
    const long long wanted = static_cast<long long>(part.width) * part.height;
    for (const int kind : {ShapeBounding, ShapeClip}) {
        int count = 0;
        int ordering = 0;
        XRectangle* rectangles = XShapeGetRectangles(display, window, kind, &count, &ordering);
        // A region's rectangles never overlap, so their pieces inside `part`
        // add up to all of it exactly when nothing of it is shaped away.
        long long kept = 0;
        for (int i = 0; i < count; ++i) {
            const Rect piece = Rect{rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height}
                                   .intersection(part);
            kept += static_cast<long long>(piece.width) * piece.height;
        }
        if (rectangles) XFree(rectangles);
        if (kept < wanted) return false;
    }
    return true;
}

// Whether a window of another client is viewable anywhere inside `window`
// (which is ours): a child window draws over its parent's content, and a
// client can make one inside any window whose id it knows. A window of ours
// is looked through for others.
bool foreignWindowInside(Display* display, const IsOwnWindow& isOwn, Window window, int depth = 0) {
    Window root = None;
    Window parent = None;
    std::vector<Window> children;
    if (depth > 32 || !queryTree(display, window, root, parent, children)) return depth > 32;
    for (const Window child : children) {
        if (isOwn(child)) {
            if (foreignWindowInside(display, isOwn, child, depth + 1)) return true;
            continue;
        }
        if (drawnRect(display, child)) return true;
    }
    return false;
}

}  // namespace

bool queryTree(Display* display, Window window, Window& root, Window& parent, std::vector<Window>& children) {
    Window* list = nullptr;
    unsigned count = 0;
    children.clear();
    if (!XQueryTree(display, window, &root, &parent, &list, &count)) return false;
    if (list) {
        children.assign(list, list + count);
        XFree(list);
    }
    return true;
}

bool foreignCursorOver(Display* display, Window root, const Rect& panel, const Rect& room) {
    int eventBase = 0;
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return false;
    Window pointerRoot = None;
    Window child = None;
    int x = 0;
    int y = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned buttons = 0;
    if (!XQueryPointer(display, root, &pointerRoot, &child, &x, &y, &windowX, &windowY, &buttons)) return false;
    if (!panel.contains(Rect{x, y, 1, 1})) return false;
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (!image) return true;
    const int hotX = image->xhot;
    const int hotY = image->yhot;
    bool outside = false;
    if (!room.contains(Rect{-hotX, -hotY, image->width, image->height})) {
        // Only the pixels it draws: a theme's image has empty margins.
        for (int row = 0; row < image->height && !outside; ++row) {
            for (int column = 0; column < image->width; ++column) {
                const unsigned long pixel = image->pixels[static_cast<size_t>(row) * image->width + column];
                if (((pixel >> 24) & 0xff) != 0 && !room.contains(Rect{column - hotX, row - hotY, 1, 1})) {
                    outside = true;
                    break;
                }
            }
        }
    }
    XFree(image);
    return outside;
}

bool coveredByOthers(Display* display, Window own, const IsOwnWindow& isOwn, const Rect* cursorRoom) {
    Window root = None;
    Window parent = None;
    std::vector<Window> children;
    if (!queryTree(display, own, root, parent, children)) return true;
    // Not viewable yet (a frame not mapped) or unreadable: unknown.
    const std::optional<std::pair<int, int>> parentOrigin = rootOrigin(display, parent, root);
    if (!parentOrigin) return true;
    const std::optional<Rect> ownRect = drawnRect(display, own, parentOrigin->first, parentOrigin->second);
    if (!ownRect) return true;
    if (foreignWindowInside(display, isOwn, own)) return true;
    // All of the panel on the screen: a panel moved partly off it, or
    // larger than it, shows lines and buttons that no one can see.
    XWindowAttributes screen{};
    if (!XGetWindowAttributes(display, root, &screen)) return true;
    if (!Rect{0, 0, screen.width, screen.height}.contains(*ownRect)) return true;
    if (!shapeKeeps(display, own, Rect{0, 0, ownRect->width, ownRect->height})) return true;
    Window window = own;
    for (int depth = 0; depth < 64 && parent != None; ++depth) {
        Window grandParent = None;
        if (!queryTree(display, parent, root, grandParent, children)) return true;
        const bool atRoot = parent == root;
        std::optional<Rect> area = ownRect;
        std::pair<int, int> origin{0, 0};
        if (atRoot) {
            area = drawnRect(display, window);  // the frame, title bar included
        } else if (const auto found = rootOrigin(display, parent, root)) {
            origin = *found;
            // A frame shaped so that part of the panel is cut away.
            if (!shapeKeeps(display, parent,
                            Rect{ownRect->x - origin.first, ownRect->y - origin.second, ownRect->width,
                                 ownRect->height})) {
                return true;
            }
        } else {
            return true;
        }
        if (!area) return true;  // the frame is not viewable
        auto at = std::find(children.begin(), children.end(), window);
        if (at == children.end()) return true;  // moved meanwhile: look again later
        for (++at; at != children.end(); ++at) {
            const std::optional<Rect> other = drawnRect(display, *at, origin.first, origin.second);
            if (other && other->intersects(*area)) return true;
        }
        if (atRoot) return cursorRoom && foreignCursorOver(display, root, *ownRect, *cursorRoom);
        window = parent;
        parent = grandParent;
    }
    return true;
}

}  // namespace kestrane::platform::linux_host
