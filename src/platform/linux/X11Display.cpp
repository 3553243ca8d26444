#include "platform/linux/X11Display.h"

#include <X11/Xlib.h>

#include <mutex>

namespace kestrane::platform::linux_host {

namespace {

int ignoreProtocolError(Display*, XErrorEvent*) {
    return 0;
}

int quietIOError(Display*) {
    return 0;
}

void markLost(Display*, void* userData) {
    *static_cast<bool*>(userData) = true;
}

// Keeps a handler someone else installed (the desktop driver's records its
// errors); replaces only Xlib's defaults, which print and exit.
void installQuietHandlers() {
    static std::mutex lock;
    std::lock_guard guard(lock);
    XErrorHandler current = XSetErrorHandler(nullptr);
    XErrorHandler fallback = XSetErrorHandler(current);
    if (current == fallback || current == nullptr) XSetErrorHandler(ignoreProtocolError);
    XIOErrorHandler currentIO = XSetIOErrorHandler(nullptr);
    XIOErrorHandler fallbackIO = XSetIOErrorHandler(currentIO);
    if (currentIO == fallbackIO || currentIO == nullptr) XSetIOErrorHandler(quietIOError);
}

}  // namespace

std::unique_ptr<X11PrivateDisplay> X11PrivateDisplay::open(const std::string& displayName) {
    installQuietHandlers();
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return nullptr;
    return std::unique_ptr<X11PrivateDisplay>(new X11PrivateDisplay(display));
}

X11PrivateDisplay::X11PrivateDisplay(Display* display) : display_(display), lost_(new bool(false)) {
    XSetIOErrorExitHandler(display_, markLost, lost_);
}

X11PrivateDisplay::~X11PrivateDisplay() {
    if (*lost_) return;  // the flag stays for Xlib's handler
    XCloseDisplay(display_);
    delete lost_;
}

}  // namespace kestrane::platform::linux_host
