// The X11 capture and clipboard back ends against a private Xvfb display
// (the platform_linux_x11_capture CTest entries); without one the display
// tests skip. The test draws its own windows and plays its own clipboard
// owners, so what the back ends report can be checked pixel by pixel and
// request by request.

#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/CommanderError.h"
#include "platform/NativeCommanderDriver.h"
#include "platform/linux/X11CaptureBackend.h"
#include "platform/linux/X11ClipboardBackend.h"
#include "support/Base64.h"

// Xlib's macros (None, Bool, Status) come last, after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrane::platform::linux_host {
namespace {

TEST(X11ChannelTest, ChannelsFollowTheirMasksAtAnyWidth) {
    struct Case {
        const char* name;
        unsigned long pixel;
        unsigned long mask;
        uint8_t want;
    };
    const Case cases[] = {
        {"24-bit red", 0xff0000, 0xff0000, 255},
        {"24-bit blue in BGR order", 0x80ff0000, 0x00ff0000, 255},
        {"565 red full", 0xf800, 0xf800, 255},
        {"565 red half", 0x8000, 0xf800, 132},  // 16 of 31
        {"565 green full", 0x07e0, 0x07e0, 255},
        {"565 green one step", 0x0020, 0x07e0, 4},
        {"30-bit channel keeps its top bits", 0x3ff00000, 0x3ff00000, 255},
        {"30-bit channel half", 0x20000000, 0x3ff00000, 128},
        {"no mask", 0xffffff, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(channelValue(c.pixel, c.mask), c.want);
    }
}

TEST(X11ChannelTest, Latin1ConversionsRoundTripAndReplaceTheRest) {
    EXPECT_EQ(latin1ToUtf8("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(utf8ToLatin1("caf\xc3\xa9 \xe2\x82\xac"), "caf\xe9 ?");
    EXPECT_EQ(utf8ToLatin1("a\xff" "b"), "a?b");
}

std::string privateDisplay() {
    const char* marker = std::getenv("KESTRANE_PRIVATE_DESKTOP");
    const char* display = std::getenv("DISPLAY");
    if (!marker || std::string(marker) != "1" || !display) return "";
    return display;
}

#define REQUIRE_PRIVATE_DISPLAY()                                                                 \
    const std::string displayName = privateDisplay();                                            \
    if (displayName.empty()) GTEST_SKIP() << "needs the private Xvfb display of its CTest entry"

// A client of its own that draws plain windows.
struct Painter {
    Display* d = nullptr;
    explicit Painter(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
    ~Painter() {
        if (d) XCloseDisplay(d);
    }

    unsigned long color(unsigned short r, unsigned short g, unsigned short b) const {
        XColor c{};
        c.red = r;
        c.green = g;
        c.blue = b;
        c.flags = DoRed | DoGreen | DoBlue;
        XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
        return c.pixel;
    }

    // A mapped window filled with one colour, owned by `pid`.
    Window window(int x, int y, int width, int height, unsigned long background, long pid,
                  bool overrideRedirect = false) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = background;
        attributes.override_redirect = overrideRedirect;
        attributes.event_mask = ExposureMask | StructureNotifyMask;
        const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                       static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
        const unsigned long value = static_cast<unsigned long>(pid);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XMapRaised(d, w);
        XEvent event;
        do {
            XWindowEvent(d, w, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XClearWindow(d, w);
        XSync(d, False);
        return w;
    }
};

CaptureImage decode(const ScreenshotArtifact& artifact) {
    const std::optional<std::string> bytes = base64DecodeStrict(artifact.pngBase64);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!bytes || !png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return {};
    image.format = PNG_FORMAT_RGB;
    CaptureImage out{.width = image.width, .height = image.height, .rgb = std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
    return out;
}

std::array<uint8_t, 3> pixelAt(const CaptureImage& image, int64_t x, int64_t y) {
    const size_t at = static_cast<size_t>((y * image.width + x) * 3);
    return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

constexpr long kPrompterPid = 999999;  // no such process: named by the hook below

std::shared_ptr<X11CaptureBackend> openCapture(const std::string& displayName) {
    X11CaptureHooks hooks;
    hooks.applicationName = [](int32_t pid) -> std::optional<std::string> {
        if (pid == kPrompterPid) return "gcr-prompter";
        return std::nullopt;
    };
    return X11CaptureBackend::open(displayName, std::move(hooks));
}

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return std::string(error.codeText()) + " " + error.messageText();
    }
    return "";
}

TEST(X11CaptureTest, WindowsAreCapturedAtTheirSizeWithTheirPixels) {
    REQUIRE_PRIVATE_DISPLAY();
    Painter painter(displayName);
    ASSERT_NE(painter.d, nullptr);
    const Window red = painter.window(40, 30, 160, 90, painter.color(0xffff, 0, 0), ::getpid());
    auto capture = openCapture(displayName);
    ASSERT_TRUE(capture);
    NativeCommanderDriver driver(NativeCommanderParts{capture, nullptr});

    const auto windows = capture->onScreenWindows();
    const auto listed = std::find_if(windows.begin(), windows.end(),
                                     [&](const OnScreenWindowEntry& w) { return w.windowID == red; });
    ASSERT_NE(listed, windows.end());
    EXPECT_EQ(listed->bounds, (ScreenRect{40, 30, 160, 90}));
    EXPECT_EQ(listed->ownerName, "platform_linux_tests");
    EXPECT_EQ(listed->alpha, 1.0);

    const ScreenshotArtifact artifact = driver.captureScreenshot(
        ScreenshotCaptureRequest::make(ScreenshotScope::window, "w-" + std::to_string(red), std::nullopt, 1920));
    EXPECT_EQ(artifact.width, 160);
    EXPECT_EQ(artifact.height, 90);
    EXPECT_EQ(artifact.targetId, std::to_string(red));
    const CaptureImage image = decode(artifact);
    ASSERT_EQ(image.width, 160);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{159, 89}, std::pair{80, 45}}) {
        EXPECT_EQ(pixelAt(image, x, y), (std::array<uint8_t, 3>{255, 0, 0})) << x << "," << y;
    }

    // A window that leaves the screen keeps its size; the missing part is black.
    XMoveWindow(painter.d, red, -80, 30);
    XSync(painter.d, False);
    const CaptureImage cut = decode(driver.captureScreenshot(
        ScreenshotCaptureRequest::make(ScreenshotScope::window, std::to_string(red), std::nullopt, 1920)));
    ASSERT_EQ(cut.width, 160);
    EXPECT_EQ(pixelAt(cut, 10, 10), (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(pixelAt(cut, 150, 10), (std::array<uint8_t, 3>{255, 0, 0}));
    XDestroyWindow(painter.d, red);
    XSync(painter.d, False);
}

TEST(X11CaptureTest, DisplaysAreTheMonitorsScaledToTheEdge) {
    REQUIRE_PRIVATE_DISPLAY();
    auto capture = openCapture(displayName);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->activeDisplayIDs(), (std::set<uint32_t>{1}));
    EXPECT_EQ(capture->mainDisplayID(), 1u);
    EXPECT_TRUE(capture->isCaptureAuthorized());
    NativeCommanderDriver driver(NativeCommanderParts{capture, nullptr});
    const ScreenshotArtifact artifact =
        driver.captureScreenshot(ScreenshotCaptureRequest::make(ScreenshotScope::display, std::nullopt, std::nullopt, 320));
    Display* d = XOpenDisplay(displayName.c_str());
    const double width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    EXPECT_EQ(artifact.width, 320);
    EXPECT_EQ(artifact.height, std::lround(height * 320 / width));
    EXPECT_EQ(decode(artifact).width, 320);
    EXPECT_NE(failure([&] {
                  (void)driver.captureScreenshot(ScreenshotCaptureRequest::make(ScreenshotScope::display, std::nullopt, 2, 320));
              }).find("DISPLAY_NOT_FOUND: Display '2' was not found among active displays."),
              std::string::npos);
}

TEST(X11CaptureTest, ProtectedOwnersRefuseDisplaysAndTheWindowsTheyCover) {
    REQUIRE_PRIVATE_DISPLAY();
    Painter painter(displayName);
    const Window plain = painter.window(300, 300, 200, 150, painter.color(0, 0, 0xffff), ::getpid());
    auto capture = openCapture(displayName);
    NativeCommanderDriver driver(NativeCommanderParts{capture, nullptr});
    const auto display = ScreenshotCaptureRequest::make(ScreenshotScope::display, std::nullopt, std::nullopt, 64);
    const auto window = ScreenshotCaptureRequest::make(ScreenshotScope::window, std::to_string(plain), std::nullopt, 64);
    EXPECT_EQ(failure([&] { (void)driver.captureScreenshot(display); }), "");

    // A prompter far away, drawn as an override-redirect popup.
    const Window prompter = painter.window(900, 10, 50, 50, painter.color(0, 0xffff, 0), kPrompterPid, true);
    const std::string blocked = "ERR_SCREENSHOT_SENSITIVE_WINDOW Protected window owner blocked: gcr-prompter";
    EXPECT_EQ(failure([&] { (void)driver.captureScreenshot(display); }), blocked);
    EXPECT_EQ(failure([&] { (void)driver.captureScreenshot(window); }), "");

    // Moved over the plain window, it would show in its pixels.
    XMoveWindow(painter.d, prompter, 450, 400);
    XSync(painter.d, False);
    EXPECT_EQ(failure([&] { (void)driver.captureScreenshot(window); }), blocked);

    // Fully transparent, it no longer refuses the display.
    const unsigned long clear = 0;
    XChangeProperty(painter.d, prompter, XInternAtom(painter.d, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&clear), 1);
    XSync(painter.d, False);
    const auto windows = capture->onScreenWindows();
    const auto listed = std::find_if(windows.begin(), windows.end(),
                                     [&](const OnScreenWindowEntry& w) { return w.windowID == prompter; });
    ASSERT_NE(listed, windows.end());
    EXPECT_EQ(listed->alpha, 0.0);
    EXPECT_EQ(listed, windows.begin());  // front to back
    EXPECT_EQ(failure([&] { (void)driver.captureScreenshot(display); }), blocked)
        << "the capture service's own listing still counts it";

    XUnmapWindow(painter.d, prompter);
    XSync(painter.d, False);
    EXPECT_EQ(failure([&] { (void)driver.captureScreenshot(display); }), "");
}

// A clipboard owner played by the test: it offers `targets` and answers
// UTF8_STRING with `text`, in one piece or incrementally, or not at all.
class ScriptedOwner {
  public:
    std::vector<std::string> targets = {"TARGETS", "UTF8_STRING"};
    std::string text;
    bool incremental = false;
    bool silent = false;

    explicit ScriptedOwner(const std::string& displayName) : d_(XOpenDisplay(displayName.c_str())) {
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    }
    ~ScriptedOwner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        XCloseDisplay(d_);
    }
    void start() {
        XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), window_, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { run(); });
    }
    std::vector<std::string> requested() {
        std::lock_guard lock(mutex_);
        return requested_;
    }

  private:
    void run() {
        const Atom incr = XInternAtom(d_, "INCR", False);
        Window incrTo = None;
        Atom incrProperty = None;
        size_t sent = 0;
        while (!stop_) {
            while (XPending(d_) > 0) {
                XEvent event;
                XNextEvent(d_, &event);
                if (event.type == PropertyNotify && event.xproperty.window == incrTo &&
                    event.xproperty.atom == incrProperty && event.xproperty.state == PropertyDelete) {
                    const size_t chunk = std::min<size_t>(4096, text.size() - std::min(sent, text.size()));
                    XChangeProperty(d_, incrTo, incrProperty, XInternAtom(d_, "UTF8_STRING", False), 8,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data() + sent),
                                    static_cast<int>(chunk));
                    sent += chunk;
                    if (chunk == 0) incrTo = None;
                    XFlush(d_);
                }
                if (event.type != SelectionRequest || silent) continue;
                const XSelectionRequestEvent& r = event.xselectionrequest;
                char* name = XGetAtomName(d_, r.target);
                {
                    std::lock_guard lock(mutex_);
                    requested_.push_back(name);
                }
                const std::string target = name;
                XFree(name);
                bool served = true;
                if (target == "TARGETS") {
                    std::vector<Atom> atoms;
                    for (const auto& t : targets) atoms.push_back(XInternAtom(d_, t.c_str(), False));
                    XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                } else if (target == "UTF8_STRING" && incremental) {
                    const long size = static_cast<long>(text.size());
                    XSelectInput(d_, r.requestor, PropertyChangeMask);
                    XChangeProperty(d_, r.requestor, r.property, incr, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    incrTo = r.requestor;
                    incrProperty = r.property;
                    sent = 0;
                } else if (target == "UTF8_STRING") {
                    XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
                } else {
                    served = false;
                }
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = r.requestor;
                reply.xselection.selection = r.selection;
                reply.xselection.target = r.target;
                reply.xselection.property = served ? r.property : None;
                reply.xselection.time = r.time;
                XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
                XFlush(d_);
            }
            pollfd descriptor{ConnectionNumber(d_), POLLIN, 0};
            (void)::poll(&descriptor, 1, 20);
        }
    }

    Display* d_;
    Window window_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requested_;
};

TEST(X11ClipboardTest, AWrittenTextIsServedToOtherClientsInEveryForm) {
    REQUIRE_PRIVATE_DISPLAY();
    auto writer = X11ClipboardBackend::open(displayName);
    auto reader = X11ClipboardBackend::open(displayName);
    ASSERT_TRUE(writer && reader);
    NativeCommanderDriver writing(NativeCommanderParts{nullptr, writer});
    NativeCommanderDriver reading(NativeCommanderParts{nullptr, reader});
    const std::string text = "caf\xc3\xa9 \xe2\x82\xac " + std::string(60000, 'x');
    writing.writeClipboardPlainText(text);
    EXPECT_EQ(reading.readClipboardPlainText(), text);
    const std::vector<std::string> types = reader->types();
    for (const char* type : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TIMESTAMP"})
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
    writing.writeClipboardPlainText("second");
    EXPECT_EQ(reading.readClipboardPlainText(), "second");

    // Another owner takes over; then the clipboard has its text.
    ScriptedOwner other(displayName);
    other.text = "theirs";
    other.start();
    EXPECT_EQ(reading.readClipboardPlainText(), "theirs");
}

TEST(X11ClipboardTest, ReadsRefuseConcealedOwnersSilentOwnersAndLongTransfers) {
    REQUIRE_PRIVATE_DISPLAY();
    struct Case {
        std::string name;
        std::vector<std::string> targets;
        std::string text;
        bool incremental = false;
        bool silent = false;
        std::string want;  // the text, or "!" + the error
        bool askedForText = true;
    };
    const Case cases[] = {
        {"password manager hint", {"TARGETS", "UTF8_STRING", "x-kde-passwordManagerHint"}, "secret", false, false,
         "!ERR_CLIPBOARD_CONCEALED_DATA Clipboard read refused: pasteboard contains concealed or transient credential "
         "data.",
         false},
        {"silent owner", {"TARGETS"}, "", false, true,
         "!ERR_RESOURCE_CAP_EXCEEDED Unable to read plain-text payload from the clipboard: its owner did not answer.",
         false},
        {"incremental within the limit", {"TARGETS", "UTF8_STRING"}, std::string(10000, 'i'), true, false,
         std::string(10000, 'i')},
        {"incremental past the limit", {"TARGETS", "UTF8_STRING"}, std::string(70000, 'i'), true, false,
         "!ERR_RESOURCE_CAP_EXCEEDED Clipboard plain-text payload exceeds 64 KiB limit."},
        {"one piece past the limit", {"TARGETS", "UTF8_STRING"}, std::string(65537, 'o'), false, false,
         "!ERR_RESOURCE_CAP_EXCEEDED Clipboard plain-text payload exceeds 64 KiB limit."},
        {"exactly the limit", {"TARGETS", "UTF8_STRING"}, std::string(65536, 'o'), false, false,
         std::string(65536, 'o')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOwner owner(displayName);
        owner.targets = c.targets;
        owner.text = c.text;
        owner.incremental = c.incremental;
        owner.silent = c.silent;
        owner.start();
        auto reader = X11ClipboardBackend::open(displayName, std::chrono::milliseconds(300));
        NativeCommanderDriver driver(NativeCommanderParts{nullptr, reader});
        std::string got;
        try {
            got = driver.readClipboardPlainText();
        } catch (const Error& error) {
            got = "!" + std::string(error.codeText()) + " " + error.messageText();
        }
        EXPECT_EQ(got.size() > 200 ? got.substr(0, 200) : got, c.want.size() > 200 ? c.want.substr(0, 200) : c.want);
        EXPECT_EQ(got.size(), c.want.size());
        const auto requested = owner.requested();
        EXPECT_EQ(std::find(requested.begin(), requested.end(), "UTF8_STRING") != requested.end(), c.askedForText);
    }
}

}  // namespace
}  // namespace kestrane::platform::linux_host
