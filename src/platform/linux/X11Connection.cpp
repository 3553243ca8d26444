#include "platform/linux/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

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
    Atom netClientListStacking = None, netSupportingWmCheck = None, netActiveWindow = None;
    Atom typeNormal = None, typeDialog = None, typeUtility = None;
    Atom netWmState = None, stateModal = None;
    // Typing: the keysyms still to come, where the next batch is looked for,
    // and the keycodes bound for the current batch.
    std::vector<uint32_t> upcoming;
    size_t cursor = 0;
    std::vector<int> batch;
    int batchPerCode = 1;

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

    bool modal(Window window) const {
        Property value;
        if (!read(window, netWmState, XA_ATOM, value) || value.format != 32) return false;
        const auto* atoms = reinterpret_cast<unsigned long*>(value.data);
        return std::find(atoms, atoms + value.count, stateModal) != atoms + value.count;
    }

    // A window manager is running only when its check window points at itself.
    bool windowManagerRunning() const {
        const std::vector<Window> check = windowList(DefaultRootWindow(display), netSupportingWmCheck);
        if (check.empty()) return false;
        const std::vector<Window> self = windowList(check.front(), netSupportingWmCheck);
        return !self.empty() && self.front() == check.front();
    }

    // Bottom to top, as both sources give them.
    std::vector<Window> stackingOrder() const {
        const Window root = DefaultRootWindow(display);
        if (windowManagerRunning()) return windowList(root, netClientListStacking);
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
    // The human-input listener uses a connection of its own on its own thread.
    static const bool threads = XInitThreads() != 0;
    (void)threads;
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
    state_->netActiveWindow = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    state_->typeNormal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    state_->typeDialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    state_->typeUtility = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    state_->netWmState = XInternAtom(d, "_NET_WM_STATE", False);
    state_->stateModal = XInternAtom(d, "_NET_WM_STATE_MODAL", False);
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
            .modal = state_->modal(window),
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
    return pidOfWindowOrAncestor(focus);
}

int32_t X11Connection::frontmostPid() {
    if (state_->lost) return 0;
    if (state_->windowManagerRunning()) {
        const std::vector<Window> active =
            state_->windowList(DefaultRootWindow(state_->display), state_->netActiveWindow);
        if (!active.empty()) return pidOfWindowOrAncestor(active.front());
    }
    return inputFocusPid();
}

int32_t X11Connection::pidOfWindowOrAncestor(unsigned long window) {
    Window focus = window;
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

bool X11Connection::activate(int32_t pid, long sourceIndication) {
    if (state_->lost || pid <= 0) return false;
    std::optional<X11TopLevel> target;
    for (X11TopLevel& window : topLevels(true)) {
        if (window.pid == pid) {
            target = std::move(window);
            break;
        }
    }
    if (!target) return false;
    Display* d = state_->display;
    const Window window = static_cast<Window>(target->id);
    lastErrorCode.store(0);
    if (state_->windowManagerRunning()) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = state_->netActiveWindow;
        event.xclient.format = 32;
        event.xclient.data.l[0] = sourceIndication;
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = 0;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XRaiseWindow(d, window);
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
    }
    XSync(d, False);
    return !state_->lost && lastErrorCode.load() == 0;
}

namespace {

constexpr auto kRemapSettle = std::chrono::milliseconds(30);

struct KeyboardMap {
    int minCode = 0, maxCode = 0, perCode = 0;
    KeySym* syms = nullptr;
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;
    explicit KeyboardMap(Display* d) {
        XDisplayKeycodes(d, &minCode, &maxCode);
        syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    }
    ~KeyboardMap() {
        if (syms) XFree(syms);
    }
    KeySym at(int code, int level) const {
        if (!syms || level >= perCode || code < minCode || code > maxCode) return NoSymbol;
        return syms[(code - minCode) * perCode + level];
    }
    // The key and whether Shift is needed, from the two unmodified levels.
    std::optional<std::pair<int, bool>> find(KeySym keysym) const {
        for (int level = 0; level < 2; ++level) {
            for (int code = minCode; code <= maxCode; ++code) {
                if (at(code, level) == keysym) return std::make_pair(code, level == 1);
            }
        }
        return std::nullopt;
    }
    // A keycode with no keysym on any level.
    std::optional<int> spare() const {
        const std::vector<int> codes = spares(1);
        if (codes.empty()) return std::nullopt;
        return codes.front();
    }
    // Up to `most` such keycodes, from the highest down.
    std::vector<int> spares(size_t most) const {
        std::vector<int> codes;
        for (int code = maxCode; code >= minCode && codes.size() < most; --code) {
            bool empty = true;
            for (int level = 0; level < perCode && empty; ++level) empty = at(code, level) == NoSymbol;
            if (empty) codes.push_back(code);
        }
        return codes;
    }
};

// At most this many keycodes are bound at once while typing.
constexpr size_t kMostBoundAtOnce = 64;

}  // namespace

void X11Connection::beginTyping(std::vector<uint32_t> upcoming) {
    endTyping();
    state_->upcoming = std::move(upcoming);
    state_->cursor = 0;
}

void X11Connection::endTyping() {
    State& s = *state_;
    if (!s.batch.empty() && !s.lost) {
        // The client reads the last keys with their bindings still in place.
        std::this_thread::sleep_for(kRemapSettle);
        std::vector<KeySym> none(static_cast<size_t>(s.batchPerCode), NoSymbol);
        for (const int code : s.batch) XChangeKeyboardMapping(s.display, code, s.batchPerCode, none.data(), 1);
        XSync(s.display, False);
    }
    s.batch.clear();
    s.upcoming.clear();
    s.cursor = 0;
}

// Binds `keysym` and the missing keysyms that follow it in the typing's
// upcoming list to spare keycodes, after unbinding the previous batch; one
// settle for the lot. False when nothing could be bound.
bool X11Connection::bindBatch(uint32_t keysym) {
    State& s = *state_;
    std::vector<uint32_t> upcoming = std::move(s.upcoming);
    size_t cursor = s.cursor;
    endTyping();  // the previous batch, unbound
    s.upcoming = std::move(upcoming);
    Display* d = s.display;
    const KeyboardMap map(d);
    if (!map.syms || s.lost) return false;
    const std::vector<int> codes = map.spares(kMostBoundAtOnce);
    if (codes.empty()) return false;

    const auto at = std::find(s.upcoming.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, s.upcoming.size())),
                              s.upcoming.end(), keysym);
    std::vector<uint32_t> chosen{keysym};
    if (at != s.upcoming.end()) {
        cursor = static_cast<size_t>(at - s.upcoming.begin());
        for (auto next = at; next != s.upcoming.end() && chosen.size() < codes.size(); ++next) {
            if (std::find(chosen.begin(), chosen.end(), *next) == chosen.end() && !map.find(*next))
                chosen.push_back(*next);
        }
    }
    s.cursor = cursor;
    s.batchPerCode = map.perCode;
    lastErrorCode.store(0);
    for (size_t i = 0; i < chosen.size(); ++i) {
        std::vector<KeySym> syms(static_cast<size_t>(map.perCode), static_cast<KeySym>(chosen[i]));
        XChangeKeyboardMapping(d, codes[i], map.perCode, syms.data(), 1);
        s.batch.push_back(codes[i]);
    }
    XSync(d, False);
    if (s.lost || lastErrorCode.load() != 0) return false;
    // Clients re-read the map on MappingNotify before the keys arrive.
    std::this_thread::sleep_for(kRemapSettle);
    return true;
}

InputPost X11Connection::postKeysym(int32_t pid, uint32_t keysym, uint32_t modifiers) {
    if (state_->lost) return InputPost::failed;
    Display* d = state_->display;
    const KeyboardMap map(d);
    if (!map.syms) return InputPost::failed;

    std::vector<KeyCode> held;
    for (const auto& [bit, modifierKeysym] :
         {std::pair{InputModifier::control, XK_Control_L}, std::pair{InputModifier::alt, XK_Alt_L},
          std::pair{InputModifier::shift, XK_Shift_L}}) {
        if ((modifiers & bit) == 0) continue;
        const auto found = map.find(modifierKeysym);
        if (!found) return InputPost::failed;
        held.push_back(static_cast<KeyCode>(found->first));
    }

    std::optional<int> rebound;
    KeyCode code = 0;
    std::optional<std::pair<int, bool>> batched;
    if (!map.find(keysym) && !state_->upcoming.empty() && bindBatch(keysym)) {
        batched = KeyboardMap(d).find(keysym);
        if (!batched) return InputPost::failed;
        code = static_cast<KeyCode>(batched->first);
    } else if (const auto found = map.find(keysym)) {
        code = static_cast<KeyCode>(found->first);
        if (found->second && (modifiers & InputModifier::shift) == 0) {
            const auto shift = map.find(XK_Shift_L);
            if (!shift) return InputPost::failed;
            held.push_back(static_cast<KeyCode>(shift->first));
        }
    } else {
        rebound = map.spare();
        if (!rebound) return InputPost::failed;
        std::vector<KeySym> syms(static_cast<size_t>(map.perCode), static_cast<KeySym>(keysym));
        lastErrorCode.store(0);
        XChangeKeyboardMapping(d, *rebound, map.perCode, syms.data(), 1);
        XSync(d, False);
        if (state_->lost || lastErrorCode.load() != 0) return InputPost::failed;
        // Clients re-read the map on MappingNotify before the key arrives.
        std::this_thread::sleep_for(kRemapSettle);
        code = static_cast<KeyCode>(*rebound);
    }
    const auto unbind = [&] {
        if (!rebound || state_->lost) return;
        std::vector<KeySym> none(static_cast<size_t>(map.perCode), NoSymbol);
        XChangeKeyboardMapping(d, *rebound, map.perCode, none.data(), 1);
        XSync(d, False);
    };

    if (inputFocusPid() != pid) {
        unbind();
        return InputPost::notFocused;
    }
    bool sent = true;
    for (const KeyCode modifier : held) sent = XTestFakeKeyEvent(d, modifier, True, CurrentTime) && sent;
    sent = XTestFakeKeyEvent(d, code, True, CurrentTime) && sent;
    sent = XTestFakeKeyEvent(d, code, False, CurrentTime) && sent;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        sent = XTestFakeKeyEvent(d, *it, False, CurrentTime) && sent;
    XSync(d, False);
    if (rebound) {
        // The client reads the key with the temporary binding still in place.
        std::this_thread::sleep_for(kRemapSettle);
        unbind();
    }
    return sent && !state_->lost ? InputPost::posted : InputPost::failed;
}

uint32_t keysymOfCodePoint(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
            return XK_Return;
        case U'\t':
            return XK_Tab;
        case U'\b':
            return XK_BackSpace;
        case 0x1b:
            return XK_Escape;
        default:
            break;
    }
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<uint32_t>(c);
    return 0x01000000u + static_cast<uint32_t>(c);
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
