#include "platform/linux/X11ClipboardBackend.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/CommanderError.h"
#include "platform/ClipboardPasteboardGuard.h"
#include "platform/linux/X11Display.h"
#include "support/Text.h"

namespace kestrane::platform::linux_host {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

CommanderError ownerDidNotAnswer() {
    return CommanderError::resourceCapExceeded(
        "Unable to read plain-text payload from the clipboard: its owner did not answer.");
}

// Handles events until one matches or the deadline passes; every other event
// goes to `other`. False at the deadline or when the connection is lost.
bool waitForEvent(X11PrivateDisplay& connection, Deadline deadline, const std::function<bool(const XEvent&)>& match,
                  XEvent& matched, const std::function<void(const XEvent&)>& other = {}) {
    Display* d = connection.get();
    while (!connection.isLost()) {
        while (!connection.isLost() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (match(event)) {
                matched = event;
                return true;
            }
            if (other) other(event);
        }
        if (connection.isLost()) return false;
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (remaining <= 0) return false;
        pollfd descriptor{ConnectionNumber(d), POLLIN, 0};
        (void)::poll(&descriptor, 1, static_cast<int>(std::min<long long>(remaining, 1000)));
    }
    return false;
}

struct PropertyData {
    Atom type = None;
    int format = 0;
    std::string bytes = {};                // format 8
    std::vector<unsigned long> items = {};  // format 32
    bool truncated = false;
};

// Reads and deletes a property, at most `limit` bytes of it.
std::optional<PropertyData> takeProperty(Display* d, Window window, Atom property, size_t limit) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const long longs = static_cast<long>(limit / 4 + 1);
    if (XGetWindowProperty(d, window, property, 0, longs, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
        return std::nullopt;
    }
    PropertyData result{.type = type, .format = format};
    if (data) {
        if (format == 8) {
            result.bytes.assign(reinterpret_cast<char*>(data), count);
        } else if (format == 32) {
            const auto* values = reinterpret_cast<unsigned long*>(data);
            result.items.assign(values, values + count);
        } else if (format == 16) {
            result.bytes.assign(reinterpret_cast<char*>(data), count * 2);
        }
        XFree(data);
    }
    result.truncated = after > 0 || result.bytes.size() > limit;
    XDeleteProperty(d, window, property);
    XFlush(d);
    return result;
}

// The atoms both sides of a transfer use, and a hidden window of our own
// that sees its property changes.
struct SelectionClient {
    Window window = None;
    Atom clipboard = None, targets = None, utf8 = None, textPlain = None;

    explicit SelectionClient(Display* d) {
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                               CWEventMask, &attributes);
        clipboard = XInternAtom(d, "CLIPBOARD", False);
        targets = XInternAtom(d, "TARGETS", False);
        utf8 = XInternAtom(d, "UTF8_STRING", False);
        textPlain = XInternAtom(d, "text/plain;charset=utf-8", False);
    }
};

}  // namespace

std::string latin1ToUtf8(std::string_view latin1) {
    std::string out;
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

std::string utf8ToLatin1(std::string_view utf8) {
    std::string out;
    for (const char32_t c : Text::toScalars(Text::sanitizeUtf8(utf8))) {
        out += c <= 0xFF && c != 0xFFFD ? static_cast<char>(c) : '?';
    }
    return out;
}

// ----- Reading -----

struct X11ClipboardBackend::Reader : SelectionClient {
    std::mutex mutex;
    std::unique_ptr<X11PrivateDisplay> display;
    Atom incr = None, property = None;

    explicit Reader(std::unique_ptr<X11PrivateDisplay> opened)
        : SelectionClient(opened->get()), display(std::move(opened)) {
        Display* d = display->get();
        incr = XInternAtom(d, "INCR", False);
        property = XInternAtom(d, "KESTRANE_CLIPBOARD", False);
        XFlush(d);
    }

    [[nodiscard]] bool hasOwner() const { return XGetSelectionOwner(display->get(), clipboard) != None; }

    // The converted property, or absent when the owner refused the target.
    // Throws when the owner does not answer in time or the data passes
    // `limit` bytes.
    std::optional<PropertyData> convert(Atom target, size_t limit, std::chrono::milliseconds timeout) {
        Display* d = display->get();
        XDeleteProperty(d, window, property);
        XSync(d, False);
        while (!display->isLost() && XPending(d) > 0) {  // stale notifications
            XEvent stale;
            XNextEvent(d, &stale);
        }
        XConvertSelection(d, clipboard, target, property, window, CurrentTime);
        XFlush(d);
        XEvent event;
        const bool answered = waitForEvent(
            *display, std::chrono::steady_clock::now() + timeout,
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window &&
                       e.xselection.selection == clipboard;
            },
            event);
        if (!answered) throw ownerDidNotAnswer();
        if (event.xselection.property == None) return std::nullopt;
        std::optional<PropertyData> data = takeProperty(d, window, property, limit);
        if (!data) return std::nullopt;
        if (data->type == incr) return readIncremental(limit, timeout);
        if (data->truncated) std::rethrow_exception(ClipboardPasteboardGuard::payloadTooLarge());
        return data;
    }

    // The chunks of an incremental transfer (each announced by a new value
    // of the property), stopped as soon as they pass `limit`.
    PropertyData readIncremental(size_t limit, std::chrono::milliseconds timeout) {
        Display* d = display->get();
        PropertyData total;
        while (true) {
            XEvent event;
            const bool arrived = waitForEvent(
                *display, std::chrono::steady_clock::now() + timeout,
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                           e.xproperty.state == PropertyNewValue;
                },
                event);
            if (!arrived) throw ownerDidNotAnswer();
            const std::optional<PropertyData> chunk = takeProperty(d, window, property, limit - total.bytes.size());
            if (!chunk) throw ownerDidNotAnswer();
            if (total.type == None) {
                total.type = chunk->type;
                total.format = chunk->format;
            }
            if (chunk->bytes.empty() && chunk->items.empty()) return total;
            if (chunk->truncated) std::rethrow_exception(ClipboardPasteboardGuard::payloadTooLarge());
            total.bytes += chunk->bytes;
        }
    }
};

// ----- Owning -----

struct X11ClipboardBackend::Owner : SelectionClient {
    std::unique_ptr<X11PrivateDisplay> display;
    Atom timestamp = None, manager = None, saveTargets = None, stamp = None;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> request;  // a text to take the selection with
    std::optional<bool> answer;          // the outcome of the last request
    bool stopping = false;

    // Owner-thread state.
    std::string text;
    bool owning = false;
    Time ownedSince = CurrentTime;

    explicit Owner(std::unique_ptr<X11PrivateDisplay> opened)
        : SelectionClient(opened->get()), display(std::move(opened)) {
        Display* d = display->get();
        timestamp = XInternAtom(d, "TIMESTAMP", False);
        manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
        saveTargets = XInternAtom(d, "SAVE_TARGETS", False);
        stamp = XInternAtom(d, "KESTRANE_TIMESTAMP", False);
        XFlush(d);
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
        thread = std::thread([this] { run(); });
    }

    ~Owner() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        poke();
        if (thread.joinable()) thread.join();
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }

    void poke() const {
        if (wake[1] >= 0) {
            const char byte = 1;
            (void)!::write(wake[1], &byte, 1);
        }
    }

    bool set(const std::string& value) {
        std::unique_lock lock(mutex);
        request = value;
        answer.reset();
        poke();
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return answer.has_value() || stopping; }))
            return false;
        return answer.value_or(false);
    }

    void serve(const XEvent& event) {
        Display* d = display->get();
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
            owning = false;
            text.clear();
            return;
        }
        if (event.type != SelectionRequest) return;
        const XSelectionRequestEvent& r = event.xselectionrequest;
        const Atom property = r.property == None ? r.target : r.property;
        bool served = owning && r.selection == clipboard;
        if (served) {
            if (r.target == targets) {
                const Atom offered[] = {targets, utf8, textPlain, XA_STRING, timestamp};
                XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 5);
            } else if (r.target == utf8 || r.target == textPlain) {
                XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            } else if (r.target == XA_STRING) {
                const std::string latin1 = utf8ToLatin1(text);
                XChangeProperty(d, r.requestor, property, XA_STRING, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
            } else if (r.target == timestamp) {
                const long value = static_cast<long>(ownedSince);
                XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&value), 1);
            } else {
                served = false;
            }
        }
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.property = served ? property : None;
        reply.xselection.time = r.time;
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
    }

    // A server timestamp: the time of a property change on our window.
    Time serverTime() {
        Display* d = display->get();
        XChangeProperty(d, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
        XEvent event;
        const bool got = waitForEvent(
            *display, std::chrono::steady_clock::now() + std::chrono::seconds(2),
            [&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == stamp; },
            event, [this](const XEvent& e) { serve(e); });
        return got ? event.xproperty.time : CurrentTime;
    }

    void takeSelection(std::string value) {
        Display* d = display->get();
        const Time now = serverTime();
        text = std::move(value);
        XSetSelectionOwner(d, clipboard, window, now);
        owning = !display->isLost() && XGetSelectionOwner(d, clipboard) == window;
        ownedSince = now;
        if (!owning) text.clear();
    }

    // Asks a running clipboard manager to keep a copy, serving its requests
    // until it is done (bounded).
    void handOver() {
        Display* d = display->get();
        if (!owning || display->isLost() || XGetSelectionOwner(d, manager) == None) return;
        XConvertSelection(d, manager, saveTargets, None, window, serverTime());
        XFlush(d);
        XEvent event;
        (void)waitForEvent(
            *display, std::chrono::steady_clock::now() + std::chrono::seconds(2),
            [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.selection == manager; }, event,
            [this](const XEvent& e) { serve(e); });
    }

    void run() {
        Display* d = display->get();
        while (true) {
            std::optional<std::string> next;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                next.swap(request);
            }
            if (next) {
                takeSelection(std::move(*next));
                {
                    std::lock_guard lock(mutex);
                    answer = owning;
                }
                changed.notify_all();
            }
            while (!display->isLost() && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                serve(event);
            }
            if (display->isLost()) {
                std::lock_guard lock(mutex);
                answer = false;
                changed.notify_all();
                // Nothing more can be served; wait to be stopped.
                while (!stopping) {
                    mutex.unlock();
                    pollfd idle{wake[0], POLLIN, 0};
                    (void)::poll(&idle, 1, 1000);
                    mutex.lock();
                }
                return;
            }
            pollfd descriptors[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
            (void)::poll(descriptors, wake[0] >= 0 ? 2 : 1, wake[0] >= 0 ? -1 : 100);
            char drain[64];
            while (wake[0] >= 0 && ::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        handOver();
    }
};

// ----- The back end -----

std::shared_ptr<X11ClipboardBackend> X11ClipboardBackend::open(const std::string& displayName,
                                                               std::chrono::milliseconds replyTimeout) {
    std::unique_ptr<X11PrivateDisplay> display = X11PrivateDisplay::open(displayName);
    if (!display) return nullptr;
    return std::shared_ptr<X11ClipboardBackend>(
        new X11ClipboardBackend(displayName, replyTimeout, std::make_unique<Reader>(std::move(display))));
}

X11ClipboardBackend::X11ClipboardBackend(std::string displayName, std::chrono::milliseconds replyTimeout,
                                         std::unique_ptr<Reader> reader)
    : displayName_(std::move(displayName)), replyTimeout_(replyTimeout), reader_(std::move(reader)) {}

X11ClipboardBackend::~X11ClipboardBackend() = default;

std::vector<std::string> X11ClipboardBackend::types() {
    std::lock_guard lock(reader_->mutex);
    if (reader_->display->isLost()) throw ownerDidNotAnswer();
    if (!reader_->hasOwner()) return {};
    const std::optional<PropertyData> data = reader_->convert(reader_->targets, 4096 * sizeof(long), replyTimeout_);
    std::vector<std::string> names;
    if (!data || data->format != 32 || data->items.empty()) return names;
    std::vector<Atom> atoms(data->items.begin(), data->items.end());
    std::vector<char*> texts(atoms.size(), nullptr);
    if (XGetAtomNames(reader_->display->get(), atoms.data(), static_cast<int>(atoms.size()), texts.data())) {
        for (char* text : texts) names.emplace_back(text ? text : "");
    }
    for (char* text : texts) {
        if (text) XFree(text);
    }
    return names;
}

std::optional<std::string> X11ClipboardBackend::text() {
    std::lock_guard lock(reader_->mutex);
    if (reader_->display->isLost()) throw ownerDidNotAnswer();
    if (!reader_->hasOwner()) return std::nullopt;
    const size_t limit = ClipboardPasteboardGuard::maxUTF8Bytes;
    for (const Atom target : {reader_->utf8, reader_->textPlain}) {
        if (auto data = reader_->convert(target, limit, replyTimeout_); data && data->format == 8)
            return std::move(data->bytes);
    }
    if (auto data = reader_->convert(XA_STRING, limit, replyTimeout_); data && data->format == 8)
        return latin1ToUtf8(data->bytes);
    return std::nullopt;
}

bool X11ClipboardBackend::clearAndSet(const std::string& text) {
    std::lock_guard lock(ownerMutex_);
    if (!owner_) {
        std::unique_ptr<X11PrivateDisplay> display = X11PrivateDisplay::open(displayName_);
        if (!display) return false;
        owner_ = std::make_unique<Owner>(std::move(display));
    }
    return owner_->set(text);
}

}  // namespace kestrane::platform::linux_host
