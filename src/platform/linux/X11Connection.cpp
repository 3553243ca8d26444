#include "platform/linux/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace kestrane::platform::linux_host {

namespace {

// Xlib's error handler is process-wide; it records the last error code of
// any connection so the call that caused it can fail.
std::atomic<int> lastErrorCode{0};

int recordError(Display*, XErrorEvent* event) {
    lastErrorCode.store(event->error_code);
    return 0;
}

// The default handler prints; the exit handler below decides what follows.
int quietIOError(Display*) {
    return 0;
}

void markLost(Display*, void* userData) {
    *static_cast<bool*>(userData) = true;
}

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    Property() = default;
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;
    ~Property() {
        if (data) XFree(data);
    }
};

}  // namespace

struct X11Connection::State {
    Display* display = nullptr;
    bool lost = false;
    Atom netWmPid = None, netWmName = None, utf8String = None, netWmWindowType = None;
    Atom netClientListStacking = None, netSupportingWmCheck = None;
    Atom typeNormal = None, typeDialog = None, typeUtility = None;

    bool read(Window window, Atom property, Atom type, Property& out) const {
        if (lost) return false;
        lastErrorCode.store(0);
        unsigned long after = 0;
        const int status = XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, False, type,
                                              &out.type, &out.format, &out.count, &after, &out.data);
        return !lost && status == Success && lastErrorCode.load() == 0 && out.data != nullptr &&
               out.type != None;
    }

    std::optional<uint32_t> cardinal(Window window, Atom property) const {
        Property value;
        if (!read(window, property, XA_CARDINAL, value) || value.format != 32 || value.count < 1)
            return std::nullopt;
        return static_cast<uint32_t>(reinterpret_cast<unsigned long*>(value.data)[0]);
    }

    std::vector<Window> windowList(Window window, Atom property) const {
        Property value;
        if (!read(window, property, XA_WINDOW, value) || value.format != 32) return {};
        const auto* ids = reinterpret_cast<unsigned long*>(value.data);
        return std::vector<Window>(ids, ids + value.count);
    }

    std::string title(Window window) const {
        {
            Property value;
            if (read(window, netWmName, utf8String, value) && value.format == 8) {
                return std::string(reinterpret_cast<char*>(value.data), value.count);
            }
        }
        Property value;
        if (read(window, XA_WM_NAME, AnyPropertyType, value) && value.format == 8) {
            return std::string(reinterpret_cast<char*>(value.data), value.count);
        }
        return "";
    }

    int64_t layer(Window window) const {
        Property value;
        if (!read(window, netWmWindowType, XA_ATOM, value) || value.format != 32 || value.count == 0)
            return 0;
        const Atom type = reinterpret_cast<unsigned long*>(value.data)[0];
        return (type == typeNormal || type == typeDialog || type == typeUtility) ? 0 : 1;
    }

    // Bottom to top, as both sources give them.
    std::vector<Window> stackingOrder() const {
        const Window root = DefaultRootWindow(display);
        const std::vector<Window> check = windowList(root, netSupportingWmCheck);
        if (!check.empty()) {
            // A window manager is running only when its check window points at itself.
            const std::vector<Window> self = windowList(check.front(), netSupportingWmCheck);
            if (!self.empty() && self.front() == check.front())
                return windowList(root, netClientListStacking);
        }
        lastErrorCode.store(0);
        Window rootOut = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, root, &rootOut, &parent, &children, &count) || lost) return {};
        std::vector<Window> result(children, children + count);
        if (children) XFree(children);
        return result;
    }
};

std::optional<X11Connection> X11Connection::open(const std::string& displayName) {
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(quietIOError);
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return std::nullopt;
    return X11Connection(display);
}

X11Connection::X11Connection(void* display) : state_(new State) {
    Display* d = static_cast<Display*>(display);
    state_->display = d;
    XSetIOErrorExitHandler(d, markLost, &state_->lost);
    state_->netWmPid = XInternAtom(d, "_NET_WM_PID", False);
    state_->netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    state_->utf8String = XInternAtom(d, "UTF8_STRING", False);
    state_->netWmWindowType = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    state_->netClientListStacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    state_->netSupportingWmCheck = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    state_->typeNormal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    state_->typeDialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    state_->typeUtility = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
}

// The exit handler points into the state, which moves with the pointer.
X11Connection::X11Connection(X11Connection&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
}

X11Connection::~X11Connection() {
    if (!state_) return;
    // After an I/O error the connection must not be used again, not even to
    // close it; the exit handler's flag must outlive it, so the state stays.
    if (state_->lost) return;
    XCloseDisplay(state_->display);
    delete state_;
}

bool X11Connection::isLost() const {
    return state_->lost;
}

std::vector<X11TopLevel> X11Connection::topLevels(bool viewableOnly) {
    std::vector<X11TopLevel> result;
    if (state_->lost) return result;
    const Window root = DefaultRootWindow(state_->display);
    std::vector<Window> order = state_->stackingOrder();
    std::reverse(order.begin(), order.end());
    for (const Window window : order) {
        if (state_->lost) return {};
        lastErrorCode.store(0);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(state_->display, window, &attributes) || lastErrorCode.load() != 0)
            continue;
        if (attributes.override_redirect) continue;
        const bool viewable = attributes.map_state == IsViewable;
        if (viewableOnly && !viewable) continue;
        const auto pid = state_->cardinal(window, state_->netWmPid);
        if (!pid || *pid == 0 || *pid > INT32_MAX) continue;
        int x = attributes.x, y = attributes.y;
        Window child = 0;
        lastErrorCode.store(0);
        if (!XTranslateCoordinates(state_->display, window, root, 0, 0, &x, &y, &child) ||
            lastErrorCode.load() != 0) {
            continue;
        }
        result.push_back(X11TopLevel{
            .id = window,
            .pid = static_cast<int32_t>(*pid),
            .layer = state_->layer(window),
            .title = state_->title(window),
            .viewable = viewable,
            .x = x,
            .y = y,
            .width = attributes.width,
            .height = attributes.height,
        });
    }
    if (state_->lost) return {};
    return result;
}

int32_t X11Connection::inputFocusPid() {
    if (state_->lost) return 0;
    Window focus = 0;
    int revert = 0;
    lastErrorCode.store(0);
    XGetInputFocus(state_->display, &focus, &revert);
    const Window root = DefaultRootWindow(state_->display);
    // Up from the focus window until a window names its process.
    while (focus != None && focus != PointerRoot && focus != root && !state_->lost) {
        if (const auto pid = state_->cardinal(focus, state_->netWmPid);
            pid && *pid > 0 && *pid <= INT32_MAX) {
            return static_cast<int32_t>(*pid);
        }
        Window rootOut = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        lastErrorCode.store(0);
        if (!XQueryTree(state_->display, focus, &rootOut, &parent, &children, &count) ||
            lastErrorCode.load() != 0) {
            return 0;
        }
        if (children) XFree(children);
        focus = parent;
    }
    return 0;
}

std::optional<std::string> X11Connection::rootStringProperty(const char* name) {
    if (state_->lost) return std::nullopt;
    const Atom atom = XInternAtom(state_->display, name, True);
    if (atom == None) return std::nullopt;
    Property value;
    if (!state_->read(DefaultRootWindow(state_->display), atom, AnyPropertyType, value) ||
        value.format != 8) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<char*>(value.data), value.count);
}

}  // namespace kestrane::platform::linux_host
