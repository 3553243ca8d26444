#include "platform/linux/X11HumanInput.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>

namespace kestrane::platform::linux_host {

namespace {

void markLost(Display*, void* userData) {
    *static_cast<bool*>(userData) = true;
}

}  // namespace

struct X11HumanInput::Connection {
    Display* display = nullptr;
    bool lost = false;
    int opcode = 0;
    Atom xtestDevice = None;
    std::map<int, bool> synthetic;  // source device id -> is an XTest device

    ~Connection() {
        // After an I/O error the connection must not be touched again.
        if (display && !lost) XCloseDisplay(display);
    }

    bool isSynthetic(int device) {
        if (const auto known = synthetic.find(device); known != synthetic.end()) return known->second;
        bool xtest = false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (xtestDevice != None &&
            XIGetProperty(display, device, xtestDevice, 0, 1, False, AnyPropertyType, &type, &format, &count,
                          &after, &data) == Success &&
            data != nullptr && count >= 1) {
            if (format == 8) xtest = data[0] != 0;
            if (format == 16) xtest = reinterpret_cast<short*>(data)[0] != 0;
            if (format == 32) xtest = reinterpret_cast<long*>(data)[0] != 0;
        }
        if (data) XFree(data);
        synthetic[device] = xtest;
        return xtest;
    }
};

std::unique_ptr<X11HumanInput> X11HumanInput::start(const std::string& displayName,
                                                    const MonotonicClock& clock) {
    auto connection = std::make_unique<Connection>();
    connection->display = XOpenDisplay(displayName.c_str());
    if (!connection->display) return nullptr;
    Display* d = connection->display;
    XSetIOErrorExitHandler(d, markLost, &connection->lost);
    int event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &connection->opcode, &event, &error)) return nullptr;
    int major = 2, minor = 0;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return nullptr;
    connection->xtestDevice = XInternAtom(d, "XTEST Device", True);

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != Success) return nullptr;
    XSync(d, False);
    if (connection->lost) return nullptr;
    return std::unique_ptr<X11HumanInput>(new X11HumanInput(std::move(connection), clock));
}

X11HumanInput::X11HumanInput(std::unique_ptr<Connection> connection, const MonotonicClock& clock)
    : connection_(std::move(connection)), clock_(clock), watchStart_(clock.seconds()) {
    for (auto& last : last_) last.store(std::numeric_limits<double>::quiet_NaN());
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
        return;  // no listener: nothing is ever recorded
    }
    thread_ = std::thread([this] { listen(); });
}

X11HumanInput::~X11HumanInput() {
    if (thread_.joinable()) {
        const char stop = 's';
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (const int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

PhysicalEvent X11HumanInput::buttonEvent(int button) {
    if (button == 1) return PhysicalEvent::leftMouseDown;
    if (button == 3) return PhysicalEvent::rightMouseDown;
    if (button >= 4 && button <= 7) return PhysicalEvent::scrollWheel;
    return PhysicalEvent::otherMouseDown;
}

void X11HumanInput::record(PhysicalEvent type) {
    last_[static_cast<size_t>(type)].store(clock_.seconds());
}

std::optional<double> X11HumanInput::secondsSince(PhysicalEvent type) const {
    const double last = last_[static_cast<size_t>(type)].load();
    if (std::isnan(last)) return std::nullopt;
    return std::max(0.0, clock_.seconds() - last);
}

double X11HumanInput::secondsWatched() const {
    return std::max(0.0, clock_.seconds() - watchStart_);
}

void X11HumanInput::listen() {
    Connection& c = *connection_;
    Display* d = c.display;
    while (!c.lost) {
        while (!c.lost && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != c.opcode || !XGetEventData(d, cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            if (!c.isSynthetic(raw->sourceid)) {
                switch (cookie->evtype) {
                    case XI_RawKeyPress:
                        record(PhysicalEvent::keyDown);
                        break;
                    case XI_RawButtonPress:
                        record(buttonEvent(raw->detail));
                        break;
                    case XI_RawMotion:
                        record(PhysicalEvent::mouseMoved);
                        break;
                    default:
                        break;
                }
            }
            XFreeEventData(d, cookie);
        }
        if (c.lost) return;
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0 && (fds[0].revents & POLLIN) == 0) return;
    }
}

}  // namespace kestrane::platform::linux_host
