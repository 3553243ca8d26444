#include "platform/linux/X11CaptureBackend.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <map>

#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "platform/linux/LinuxSystem.h"

namespace kestrane::platform::linux_host {

namespace {

struct XFreeOnExit {
    void* data = nullptr;
    ~XFreeOnExit() {
        if (data) XFree(data);
    }
};

std::optional<unsigned long> cardinal(Display* display, Window window, const char* name) {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
        Success) {
        return std::nullopt;
    }
    XFreeOnExit owned{data};
    if (!data || type != XA_CARDINAL || format != 32 || count < 1) return std::nullopt;
    return reinterpret_cast<unsigned long*>(data)[0];
}

bool hasProperty(Display* display, Window window, Atom atom) {
    if (atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display, window, atom, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
    XFreeOnExit owned{data};
    return status == Success && type != None;
}

// The client window of a top-level: itself when it carries WM_STATE or
// _NET_WM_PID, else the first such window among its descendants (a window
// manager's frame holds the client two levels down at most).
Window clientOf(Display* display, Window top, int depth = 0) {
    const Atom wmState = XInternAtom(display, "WM_STATE", True);
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", True);
    if (hasProperty(display, top, wmState) || hasProperty(display, top, netWmPid)) return top;
    if (depth >= 2) return None;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, top, &root, &parent, &children, &count)) return None;
    XFreeOnExit owned{children};
    for (unsigned int i = count; i > 0; --i) {
        if (const Window found = clientOf(display, children[i - 1], depth + 1); found != None) return found;
    }
    return None;
}

}  // namespace

uint8_t channelValue(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long value = (pixel & mask) >> shift;
    const int bits = std::popcount(mask >> shift);
    if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
    const unsigned long maximum = (1UL << bits) - 1;
    return static_cast<uint8_t>((value * 255 + maximum / 2) / maximum);
}

std::shared_ptr<X11CaptureBackend> X11CaptureBackend::open(const std::string& displayName, X11CaptureHooks hooks) {
    std::unique_ptr<X11PrivateDisplay> display = X11PrivateDisplay::open(displayName);
    if (!display) return nullptr;
    return std::shared_ptr<X11CaptureBackend>(new X11CaptureBackend(std::move(display), std::move(hooks)));
}

X11CaptureBackend::X11CaptureBackend(std::unique_ptr<X11PrivateDisplay> display, X11CaptureHooks hooks)
    : display_(std::move(display)), hooks_(std::move(hooks)) {
    sharedMemory_ = XShmQueryExtension(display_->get()) == True;
}

X11CaptureBackend::~X11CaptureBackend() = default;

bool X11CaptureBackend::isSecureInputActive() {
    return hooks_.secureInput ? hooks_.secureInput() : false;
}

bool X11CaptureBackend::isCaptureAuthorized() {
    std::lock_guard lock(mutex_);
    return !display_->isLost();
}

std::optional<std::string> X11CaptureBackend::captureRefusal() {
    return "The connection to the X display was lost (the X server ended or closed it), so the screen "
           "cannot be read. Next: start " +
           std::string(KestraneIdentity::command) + " again on a display that answers.";
}

bool X11CaptureBackend::usesSharedMemory() {
    std::lock_guard lock(mutex_);
    return sharedMemory_;
}

std::vector<X11CaptureBackend::Monitor> X11CaptureBackend::monitorsLocked() {
    std::vector<Monitor> result;
    if (display_->isLost()) return result;
    Display* d = display_->get();
    const Window root = DefaultRootWindow(d);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (XRRQueryExtension(d, &eventBase, &errorBase) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
        for (int i = 0; monitors && i < count; ++i) {
            if (monitors[i].width > 0 && monitors[i].height > 0) {
                result.push_back(Monitor{.x = monitors[i].x, .y = monitors[i].y, .width = monitors[i].width,
                                         .height = monitors[i].height, .primary = monitors[i].primary != 0});
            }
        }
        if (monitors) XRRFreeMonitors(monitors);
    }
    if (result.empty() && !display_->isLost()) {
        result.push_back(Monitor{.x = 0, .y = 0, .width = DisplayWidth(d, DefaultScreen(d)),
                                 .height = DisplayHeight(d, DefaultScreen(d)), .primary = true});
    }
    return result;
}

std::set<uint32_t> X11CaptureBackend::activeDisplayIDs() {
    std::lock_guard lock(mutex_);
    std::set<uint32_t> ids;
    const auto monitors = monitorsLocked();
    for (size_t i = 0; i < monitors.size(); ++i) ids.insert(static_cast<uint32_t>(i + 1));
    return ids;
}

uint32_t X11CaptureBackend::mainDisplayID() {
    std::lock_guard lock(mutex_);
    const auto monitors = monitorsLocked();
    for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].primary) return static_cast<uint32_t>(i + 1);
    }
    return monitors.empty() ? 0 : 1;
}

std::optional<ScreenRect> X11CaptureBackend::windowRectLocked(uint32_t window) {
    if (display_->isLost()) return std::nullopt;
    Display* d = display_->get();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window, &attributes) || display_->isLost()) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    return ScreenRect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
                      static_cast<double>(attributes.height)};
}

std::vector<OnScreenWindowEntry> X11CaptureBackend::windowsLocked() {
    std::vector<OnScreenWindowEntry> result;
    if (display_->isLost()) return result;
    Display* d = display_->get();
    Window rootOut = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &rootOut, &parent, &children, &count)) return result;
    XFreeOnExit owned{children};
    std::map<int32_t, std::optional<std::string>> names;  // one lookup per process and listing
    for (unsigned int i = count; i > 0 && !display_->isLost(); --i) {  // top of the stack first
        const Window top = children[i - 1];
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, top, &attributes) || attributes.map_state != IsViewable ||
            attributes.c_class == InputOnly) {
            continue;
        }
        Window client = clientOf(d, top);
        if (client == None) client = top;
        const std::optional<ScreenRect> bounds = windowRectLocked(static_cast<uint32_t>(client));
        if (!bounds || client > UINT32_MAX) continue;
        OnScreenWindowEntry entry{.windowID = static_cast<uint32_t>(client), .bounds = *bounds};
        std::optional<unsigned long> opacity = cardinal(d, client, "_NET_WM_WINDOW_OPACITY");
        if (!opacity && client != top) opacity = cardinal(d, top, "_NET_WM_WINDOW_OPACITY");
        if (opacity) entry.alpha = static_cast<double>(*opacity & 0xffffffffUL) / 4294967295.0;
        if (const auto pid = cardinal(d, client, "_NET_WM_PID"); pid && *pid > 0 && *pid <= INT32_MAX) {
            const auto process = static_cast<int32_t>(*pid);
            entry.ownerPid = process;
            auto found = names.find(process);
            if (found == names.end()) {
                std::optional<std::string> name = hooks_.applicationName ? hooks_.applicationName(process) : std::nullopt;
                if (!name || name->empty()) name = executableName(process);
                found = names.emplace(process, std::move(name)).first;
            }
            entry.ownerName = found->second;
        }
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<OnScreenWindowEntry> X11CaptureBackend::onScreenWindows() {
    std::lock_guard lock(mutex_);
    return windowsLocked();
}

ShareableContent X11CaptureBackend::shareableContent() {
    std::lock_guard lock(mutex_);
    ShareableContent content;
    const auto monitors = monitorsLocked();
    for (size_t i = 0; i < monitors.size(); ++i) {
        content.displays.push_back(ShareableDisplay{.displayID = static_cast<uint32_t>(i + 1),
                                                    .width = monitors[i].width, .height = monitors[i].height});
    }
    for (OnScreenWindowEntry& window : windowsLocked()) {
        content.windows.push_back(ShareableWindow{.windowID = window.windowID, .bundleId = std::nullopt,
                                                  .applicationName = std::move(window.ownerName),
                                                  .frame = window.bounds, .ownerPid = window.ownerPid});
    }
    return content;
}

std::optional<CaptureImage> X11CaptureBackend::grabLocked(int64_t x, int64_t y, int64_t width, int64_t height) {
    if (display_->isLost() || width <= 0 || height <= 0) return std::nullopt;
    Display* d = display_->get();
    const int screen = DefaultScreen(d);
    const Window root = DefaultRootWindow(d);
    CaptureImage canvas{.width = width, .height = height,
                        .rgb = std::vector<uint8_t>(static_cast<size_t>(width * height * 3), 0)};
    // The part of the rectangle that lies on the root.
    const int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(x + width, DisplayWidth(d, screen));
    const int64_t bottom = std::min<int64_t>(y + height, DisplayHeight(d, screen));
    if (right <= left || bottom <= top) return canvas;
    const auto w = static_cast<unsigned int>(right - left), h = static_cast<unsigned int>(bottom - top);

    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    bool attached = false;
    if (sharedMemory_) {
        image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned int>(DefaultDepth(d, screen)),
                                ZPixmap, nullptr, &segment, w, h);
        if (image) {
            segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
            if (segment.shmid >= 0) {
                segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
                segment.readOnly = False;
                if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
                    attached = XShmAttach(d, &segment) && (XSync(d, False), !display_->isLost());
                }
                shmctl(segment.shmid, IPC_RMID, nullptr);  // freed once both sides detach
            }
            if (!attached || !XShmGetImage(d, root, image, static_cast<int>(left), static_cast<int>(top), AllPlanes)) {
                // Remote servers and refused segments: plain GetImage from now on.
                if (attached) XShmDetach(d, &segment);
                if (segment.shmaddr && segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
                image->data = nullptr;
                XDestroyImage(image);
                image = nullptr;
                attached = false;
                sharedMemory_ = false;
            }
        }
    }
    if (!image && !display_->isLost()) {
        image = XGetImage(d, root, static_cast<int>(left), static_cast<int>(top), w, h, AllPlanes, ZPixmap);
    }
    if (!image) return std::nullopt;

    const Visual* visual = DefaultVisual(d, screen);
    const unsigned long red = image->red_mask ? image->red_mask : visual->red_mask;
    const unsigned long green = image->green_mask ? image->green_mask : visual->green_mask;
    const unsigned long blue = image->blue_mask ? image->blue_mask : visual->blue_mask;
    const bool lsb = image->byte_order == LSBFirst;
    for (unsigned int row = 0; row < h; ++row) {
        const auto* line = reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(row) * image->bytes_per_line;
        uint8_t* out = canvas.rgb.data() + ((top - y + row) * width + (left - x)) * 3;
        for (unsigned int column = 0; column < w; ++column) {
            unsigned long pixel = 0;
            if (image->bits_per_pixel == 32) {
                const uint8_t* p = line + column * 4;
                pixel = lsb ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned long>(p[3]) << 24)
                            : (p[3] | p[2] << 8 | p[1] << 16 | static_cast<unsigned long>(p[0]) << 24);
            } else if (image->bits_per_pixel == 16) {
                const uint8_t* p = line + column * 2;
                pixel = lsb ? (p[0] | p[1] << 8) : (p[1] | p[0] << 8);
            } else {
                pixel = XGetPixel(image, static_cast<int>(column), static_cast<int>(row));
            }
            out[column * 3] = channelValue(pixel, red);
            out[column * 3 + 1] = channelValue(pixel, green);
            out[column * 3 + 2] = channelValue(pixel, blue);
        }
    }
    if (attached) {
        XShmDetach(d, &segment);
        XSync(d, False);
        shmdt(segment.shmaddr);
        image->data = nullptr;
    }
    XDestroyImage(image);
    return canvas;
}

std::optional<CaptureImage> X11CaptureBackend::displayImage(uint32_t displayID) {
    std::lock_guard lock(mutex_);
    const auto monitors = monitorsLocked();
    if (displayID == 0 || displayID > monitors.size()) return std::nullopt;
    const Monitor& monitor = monitors[displayID - 1];
    return grabLocked(monitor.x, monitor.y, monitor.width, monitor.height);
}

void X11CaptureBackend::startCapture(CaptureMethod, const CaptureFilter& filter,
                                     const CaptureConfiguration& configuration, CaptureCompletion completion) {
    std::optional<CaptureImage> image;
    {
        std::lock_guard lock(mutex_);
        if (filter.scope == ScreenshotScope::display) {
            const auto monitors = monitorsLocked();
            if (filter.displayID == 0 || filter.displayID > monitors.size()) {
                completion(std::make_exception_ptr(ServiceError::invalidParameter(
                    "display_id", "DISPLAY_NOT_FOUND: Display '" + std::to_string(filter.displayID) +
                                      "' could not be captured.")));
                return;
            }
            const Monitor& monitor = monitors[filter.displayID - 1];
            image = grabLocked(monitor.x, monitor.y, monitor.width, monitor.height);
        } else {
            const std::optional<ScreenRect> rect = windowRectLocked(filter.windowID);
            if (!rect) {
                completion(std::make_exception_ptr(ServiceError::windowNotFound(std::to_string(filter.windowID))));
                return;
            }
            image = grabLocked(static_cast<int64_t>(rect->x), static_cast<int64_t>(rect->y),
                               static_cast<int64_t>(rect->width), static_cast<int64_t>(rect->height));
        }
    }
    if (!image) {
        completion(std::make_exception_ptr(ServiceError::internalError("The X server gave no image.")));
        return;
    }
    completion(resizeAreaAverage(*image, configuration.width, configuration.height));
}

}  // namespace kestrane::platform::linux_host
