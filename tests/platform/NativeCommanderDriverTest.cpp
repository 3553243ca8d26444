#include "platform/NativeCommanderDriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/CommanderError.h"
#include "core/DigestEngine.h"
#include "core/ServiceError.h"
#include "platform/FakeCommanderBackends.h"
#include "support/Base64.h"

namespace kestrane::platform {
namespace {

using testing::FakeCapture;
using testing::FakeClipboard;

struct Rig {
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::function<std::optional<std::string>(const CaptureImage&)> encoder;

    NativeCommanderDriver driver() {
        return NativeCommanderDriver(NativeCommanderParts{capture, clipboard, timeout, encoder});
    }
};

ScreenshotCaptureRequest windowRequest(std::string id, int64_t maxEdge = 1920) {
    return ScreenshotCaptureRequest::make(ScreenshotScope::window, std::move(id), std::nullopt, maxEdge);
}

ScreenshotCaptureRequest displayRequest(std::optional<uint32_t> id = std::nullopt, int64_t maxEdge = 1920) {
    return ScreenshotCaptureRequest{ScreenshotScope::display, std::nullopt, id, maxEdge};
}

OnScreenWindowEntry window(uint32_t id, std::string owner, ScreenRect bounds = {0, 0, 400, 300}, double alpha = 1.0) {
    return OnScreenWindowEntry{.windowID = id, .ownerName = std::move(owner), .bounds = bounds, .alpha = alpha};
}

ShareableWindow shareable(uint32_t id, std::string owner, ScreenRect frame = {0, 0, 400, 300}) {
    return ShareableWindow{.windowID = id, .applicationName = std::move(owner), .frame = frame};
}

// The error's code text and message, "" when the call succeeds.
template <typename Call>
std::string failure(Call call) {
    try {
        call();
    } catch (const Error& error) {
        return std::string(error.codeText()) + " " + error.messageText();
    }
    return "";
}

// A window 123 of an ordinary application, listed in both places.
void addPlainWindow(FakeCapture& capture, ScreenRect bounds = {10, 20, 400, 300}) {
    capture.windows.push_back(window(123, "gedit", bounds));
    capture.content.windows.push_back(shareable(123, "gedit", bounds));
}

TEST(NativeCommanderDriverTest, WindowIdsParseInFiveFormsAndRefuseTheRest) {
    struct Case {
        std::string id;
        std::string wantError;  // the windowNotFound payload, or "" for window 123
    };
    const Case cases[] = {
        {"123", ""},          {"win_123", ""},   {"win-123", ""},          {"w_123", ""},
        {"w-123", ""},        {" w-123\n", ""},  {"+123", ""},             {"w-+123", ""},
        {"WIN_123", "WIN_123"}, {"0", "0"},     {"abc", "abc"},           {"", ""},
        {"   ", ""},          {"w-", "w-"},      {"4294967296", "4294967296"}, {"-123", "-123"},
        {"w-12 3", "w-12 3"}, {"win_w-123", "win_w-123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.id + "'");
        const bool accepted = c.wantError.empty() && !c.id.empty() && c.id.find_first_not_of(" ") != std::string::npos;
        if (accepted) {
            Rig rig;
            addPlainWindow(*rig.capture);
            const ScreenshotArtifact artifact = rig.driver().captureScreenshot(windowRequest(c.id));
            EXPECT_EQ(artifact.targetId, "123");
            EXPECT_EQ(artifact.scope, ScreenshotScope::window);
            EXPECT_EQ(rig.capture->filter->windowID, 123u);
        } else {
            try {
                (void)NativeCommanderDriver::parseWindowID(c.id);
                ADD_FAILURE() << "accepted";
            } catch (const ServiceError& error) {
                EXPECT_EQ(error.kind(), ServiceError::Case::windowNotFound);
                EXPECT_EQ(error.textOr("windowId"), c.wantError);
            }
        }
    }
    EXPECT_EQ(NativeCommanderDriver::parseWindowID("4294967295").second, 4294967295u);
}

TEST(NativeCommanderDriverTest, SecureInputIsCheckedBeforeThePermissionAndBothBeforeAnyPixel) {
    struct Case {
        ScreenshotScope scope;
        bool secure;
        bool authorized;
        std::string want;
        std::optional<std::string> refusal = std::nullopt;
    };
    const Case cases[] = {
        {ScreenshotScope::display, true, false, "ERR_SCREENSHOT_SENSITIVE_WINDOW Secure Event Input is active."},
        {ScreenshotScope::window, true, false, "ERR_SCREENSHOT_SENSITIVE_WINDOW Secure Event Input is active."},
        {ScreenshotScope::display, false, false, "ERR_SCREEN_RECORDING_DENIED macOS Screen Recording permission"},
        {ScreenshotScope::window, false, false, "ERR_SCREEN_RECORDING_DENIED"},
        // A platform with its own reason (a lost display) says it instead.
        {ScreenshotScope::display, false, false, "ERR_SCREEN_RECORDING_DENIED The display was lost.", "The display was lost."},
        {ScreenshotScope::window, false, false, "ERR_SCREEN_RECORDING_DENIED The display was lost.", "The display was lost."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(toString(c.scope)) + (c.secure ? " secure" : " unauthorized"));
        Rig rig;
        addPlainWindow(*rig.capture);
        rig.capture->secureInput = c.secure;
        rig.capture->authorized = c.authorized;
        rig.capture->refusal = c.refusal;
        auto driver = rig.driver();
        const std::string got = failure([&] {
            (void)driver.captureScreenshot(c.scope == ScreenshotScope::display ? displayRequest() : windowRequest("w-123"));
        });
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        const auto calls = rig.capture->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "pixels"), 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "shareable"), 0);
        const bool askedPermission = std::find(calls.begin(), calls.end(), "authorized") != calls.end();
        EXPECT_EQ(askedPermission, !c.secure);
    }
}

TEST(NativeCommanderDriverTest, ProtectedWindowsRefuseCapturesTheyWouldShowIn) {
    const std::string blocked = "ERR_SCREENSHOT_SENSITIVE_WINDOW Protected window owner blocked: keepassxc";
    struct Case {
        std::string name;
        std::vector<OnScreenWindowEntry> windows;  // front to back; 123 is the plain target
        bool overlapsShow = false;
        ScreenshotCaptureRequest request;
        std::string want;
    };
    const ScreenRect target{10, 20, 400, 300};
    const Case cases[] = {
        {"display, protected window far away", {window(123, "gedit", target), window(9, "KeePassXC", {3000, 0, 50, 50})},
         false, displayRequest(), blocked},
        {"display, transparent protected window", {window(9, "KeePassXC", target, 0.0)}, false, displayRequest(), ""},
        {"display, empty protected window", {window(9, "KeePassXC", {0, 0, 0, 40})}, false, displayRequest(), ""},
        {"window capture of another window", {window(9, "KeePassXC", target), window(123, "gedit", target)}, false,
         windowRequest("w-123"), ""},
        {"transparent protected target", {window(123, "KeePassXC", target, 0.0)}, false, windowRequest("123"), blocked},
        {"protected window above and overlapping, cut from the screen",
         {window(9, "KeePassXC", {300, 200, 400, 300}), window(123, "gedit", target)}, true, windowRequest("w-123"), blocked},
        {"protected window above but beside", {window(9, "KeePassXC", {410, 20, 50, 50}), window(123, "gedit", target)},
         true, windowRequest("w-123"), ""},
        {"protected window below and overlapping", {window(123, "gedit", target), window(9, "KeePassXC", target)}, true,
         windowRequest("w-123"), ""},
        {"window not listed", {window(9, "gedit", target)}, false, windowRequest("w-123"), "WINDOW_NOT_FOUND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.capture->windows = c.windows;
        for (const auto& w : c.windows) rig.capture->content.windows.push_back(shareable(w.windowID, *w.ownerName, w.bounds));
        rig.capture->overlapsShow = c.overlapsShow;
        auto driver = rig.driver();
        const std::string got = failure([&] { (void)driver.captureScreenshot(c.request); });
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        if (!c.want.empty()) {
            const auto calls = rig.capture->calls();
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "pixels"), 0);
        }
    }
}

TEST(NativeCommanderDriverTest, TheCaptureServicesOwnListingIsGuardedAgain) {
    struct Case {
        std::string name;
        ScreenshotCaptureRequest request;
        std::vector<ShareableWindow> listed;
        std::vector<ShareableDisplay> displays = {{.displayID = 1, .width = 1000, .height = 500}};
        std::string want;
    };
    const Case cases[] = {
        {"display: protected window only the service lists", displayRequest(),
         {shareable(7, "1Password", {5, 5, 10, 10})}, {}, "ERR_SCREENSHOT_SENSITIVE_WINDOW Protected window owner blocked: 1password"},
        {"display: protected listing with an empty frame", displayRequest(), {shareable(7, "1Password", {5, 5, 0, 0})}, {}, ""},
        {"display missing from the listing", displayRequest(1), {}, {{.displayID = 2, .width = 10, .height = 10}},
         "INVALID_PARAMETER"},
        {"window missing from the listing", windowRequest("w-123"), {}, {}, "WINDOW_NOT_FOUND"},
        {"window listed with a protected bundle", windowRequest("w-123"),
         {ShareableWindow{.windowID = 123, .bundleId = "org.keepassxc.KeePassXC", .frame = {0, 0, 10, 10}}}, {},
         "ERR_SCREENSHOT_SENSITIVE_WINDOW Protected bundle blocked: org.keepassxc.keepassxc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.capture->windows = {window(123, "gedit")};
        rig.capture->content.windows = c.listed;
        if (!c.displays.empty()) rig.capture->content.displays = c.displays;
        auto driver = rig.driver();
        const std::string got = failure([&] { (void)driver.captureScreenshot(c.request); });
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        if (!c.want.empty()) {
            EXPECT_FALSE(rig.capture->configuration.has_value());
        }
    }
    // The reasons of the two lookups.
    Rig rig;
    rig.capture->content.displays = {{.displayID = 2, .width = 10, .height = 10}};
    try {
        (void)rig.driver().captureScreenshot(displayRequest(1));
        ADD_FAILURE();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.textOr("parameter"), "display_id");
        EXPECT_EQ(error.textOr("reason"), "DISPLAY_NOT_FOUND: Display '1' was not found among shareable displays.");
    }
    rig.capture->windows = {window(123, "gedit")};
    try {
        (void)rig.driver().captureScreenshot(windowRequest(" win_123 "));
        ADD_FAILURE();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.textOr("windowId"), "123");  // the number, as the listing knows it
    }
}

TEST(NativeCommanderDriverTest, DisplayChoiceRefusesWithItsTwoReasons) {
    struct Case {
        std::optional<uint32_t> requested;
        uint32_t main;
        std::set<uint32_t> active;
        std::string want;  // the reason, or the chosen id
    };
    const Case cases[] = {
        {std::nullopt, 1, {1, 2}, "1"},
        {2, 1, {1, 2}, "2"},
        {std::nullopt, 0, {1}, "DISPLAY_NOT_FOUND: Main display is unavailable."},
        {std::nullopt, 3, {1}, "DISPLAY_NOT_FOUND: Main display is unavailable."},
        {3, 1, {1, 2}, "DISPLAY_NOT_FOUND: Display '3' was not found among active displays."},
        {0, 1, {0, 1}, "DISPLAY_NOT_FOUND: Display '0' was not found among active displays."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        try {
            EXPECT_EQ(std::to_string(NativeCommanderDriver::validateDisplayTarget(c.requested, c.main, c.active)), c.want);
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.textOr("parameter"), "display_id");
            EXPECT_EQ(error.textOr("reason"), c.want);
        }
    }
}

TEST(NativeCommanderDriverTest, CaptureSizesFollowTheScaleAndTheClampedEdge) {
    struct Case {
        std::string name;
        double width, height;
        bool window;
        double scale;
        int64_t edge;
        int64_t wantWidth, wantHeight;
    };
    const Case cases[] = {
        {"big window", 3000, 2000, true, 2, 1920, 1920, 1280},
        {"small window", 400, 300, true, 2, 1920, 800, 600},
        {"fractional window points round up", 399.2, 299.5, true, 2, 1920, 800, 600},
        {"X11 window keeps its size", 400, 300, true, 1, 1920, 400, 300},
        {"display", 1000, 500, false, 2, 1920, 1920, 960},
        {"thin window keeps a pixel", 3000, 1, true, 1, 64, 64, 1},
        {"empty source", 0, 0, false, 2, 64, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CaptureConfiguration got =
            NativeCommanderDriver::captureConfiguration(c.width, c.height, c.window, c.scale, c.edge);
        EXPECT_EQ(got.width, c.wantWidth);
        EXPECT_EQ(got.height, c.wantHeight);
        EXPECT_FALSE(got.showsCursor);
    }
    // Through the driver: the request's edge is clamped first.
    for (const auto& [edge, wantWidth, wantHeight] : {std::tuple{10, 64, 32}, std::tuple{5000, 1920, 960},
                                                      std::tuple{500, 500, 250}}) {
        SCOPED_TRACE(edge);
        Rig rig;
        const ScreenshotArtifact artifact = rig.driver().captureScreenshot(displayRequest(std::nullopt, edge));
        EXPECT_EQ(rig.capture->configuration->width, wantWidth);
        EXPECT_EQ(artifact.width, wantWidth);
        EXPECT_EQ(artifact.height, wantHeight);
        EXPECT_EQ(artifact.targetId, "1");
    }
}

TEST(NativeCommanderDriverTest, ArtifactCarriesThePngAndTheDigestOfItsBase64Text) {
    Rig rig;
    addPlainWindow(*rig.capture);
    const ScreenshotArtifact artifact = rig.driver().captureScreenshot(windowRequest("w-123"));
    const std::optional<std::string> png = base64DecodeStrict(artifact.pngBase64);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(artifact.byteCount, static_cast<int64_t>(png->size()));
    EXPECT_EQ(artifact.sha256, DigestEngine::sha256(artifact.pngBase64));
    EXPECT_NE(artifact.sha256, DigestEngine::sha256(*png));
    EXPECT_EQ(artifact.width, 800);
    EXPECT_EQ(artifact.height, 600);
    EXPECT_EQ(rig.capture->method, CaptureMethod::oneShot);
}

TEST(NativeCommanderDriverTest, PngBudgetAndEncodingFailures) {
    struct Case {
        std::optional<size_t> pngBytes;
        std::string want;
    };
    const Case cases[] = {
        {4194304, ""},
        {4194305, "ERR_RESOURCE_CAP_EXCEEDED Screenshot PNG exceeds 4 MiB byte budget."},
        {std::nullopt, "ERR_RESOURCE_CAP_EXCEEDED Failed to encode screenshot as PNG."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        Rig rig;
        rig.encoder = [&](const CaptureImage&) -> std::optional<std::string> {
            if (!c.pngBytes) return std::nullopt;
            return std::string(*c.pngBytes, 'x');
        };
        auto driver = rig.driver();
        EXPECT_EQ(failure([&] { (void)driver.captureScreenshot(displayRequest()); }), c.want);
    }
}

TEST(NativeCommanderDriverTest, WaitingEndsWithTimeoutsEmptyBoxesAndServiceErrors) {
    struct Case {
        std::string name;
        bool oneShot;
        FakeCapture::Completion completion;
        std::chrono::milliseconds timeout;
        std::string want;
    };
    const Case cases[] = {
        {"one-shot timeout", true, FakeCapture::Completion::hold, std::chrono::milliseconds(0),
         "ERR_RESOURCE_CAP_EXCEEDED Screenshot capture timed out."},
        {"first-frame timeout", false, FakeCapture::Completion::hold, std::chrono::milliseconds(0),
         "ERR_RESOURCE_CAP_EXCEEDED Window screenshot capture timed out."},
        {"completion dropped", true, FakeCapture::Completion::drop, std::chrono::seconds(30),
         "ERR_SCREEN_RECORDING_DENIED"},
        {"service error", false, FakeCapture::Completion::fail, std::chrono::seconds(30), "capture service failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        addPlainWindow(*rig.capture);
        rig.capture->oneShot = c.oneShot;
        rig.capture->completion = c.completion;
        rig.timeout = c.timeout;
        auto driver = rig.driver();
        std::string got;
        try {
            (void)driver.captureScreenshot(windowRequest("w-123"));
        } catch (const Error& error) {
            got = std::string(error.codeText()) + " " + error.messageText();
        } catch (const std::runtime_error& error) {
            got = error.what();
        }
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        if (c.completion == FakeCapture::Completion::hold) {
            // The late image lands in a box nobody reads any more.
            CaptureCompletion late = rig.capture->takeHeld();
            EXPECT_EQ(rig.capture->method, c.oneShot ? CaptureMethod::oneShot : CaptureMethod::firstFrame);
            late(FakeCapture::solid(2, 2));
        }
    }
}

TEST(NativeCommanderDriverTest, DisplaysWithoutTheOneShotPathAreScaledHere) {
    Rig rig;
    rig.capture->oneShot = false;
    rig.capture->wholeDisplay = FakeCapture::solid(400, 200);
    ScreenshotArtifact artifact = rig.driver().captureScreenshot(displayRequest(std::nullopt, 100));
    EXPECT_EQ(artifact.width, 100);
    EXPECT_EQ(artifact.height, 50);
    EXPECT_FALSE(rig.capture->configuration.has_value());  // no capture task

    rig.capture->wholeDisplay.reset();
    try {
        (void)rig.driver().captureScreenshot(displayRequest(1));
        ADD_FAILURE();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.textOr("reason"), "DISPLAY_NOT_FOUND: Display '1' could not be captured.");
    }
}

TEST(NativeCommanderDriverTest, ClipboardReadsRefuseBeforeTheTextAndWritesCheckTheSizeFirst) {
    struct Case {
        std::string name;
        std::vector<std::string> types;
        std::optional<std::string> text;
        std::string want;  // the text read, or "!" + the error
        bool textRead = true;
    };
    const Case cases[] = {
        {"plain text", {"TARGETS", "UTF8_STRING"}, "hello", "hello"},
        {"no text", {}, std::nullopt, ""},
        {"concealed marker", {"UTF8_STRING", "x-kde-passwordManagerHint"}, "secret",
         "!ERR_CLIPBOARD_CONCEALED_DATA Clipboard read refused: pasteboard contains concealed or transient credential data.",
         false},
        {"exactly 64 KiB", {"UTF8_STRING"}, std::string(65536, 'a'), std::string(65536, 'a')},
        {"over 64 KiB", {"UTF8_STRING"}, std::string(65537, 'a'),
         "!ERR_RESOURCE_CAP_EXCEEDED Clipboard plain-text payload exceeds 64 KiB limit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.clipboard->offered = c.types;
        rig.clipboard->stored = c.text;
        auto driver = rig.driver();
        std::string got;
        try {
            got = driver.readClipboardPlainText();
        } catch (const Error& error) {
            got = "!" + std::string(error.codeText()) + " " + error.messageText();
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(rig.clipboard->log.size(), c.textRead ? 2u : 1u);
    }

    Rig rig;
    rig.clipboard->stored = "kept";
    auto driver = rig.driver();
    EXPECT_EQ(failure([&] { driver.writeClipboardPlainText(std::string(65537, 'a')); }),
              "ERR_RESOURCE_CAP_EXCEEDED Clipboard plain-text payload exceeds 64 KiB limit.");
    EXPECT_TRUE(rig.clipboard->log.empty());
    EXPECT_EQ(rig.clipboard->stored, "kept");
    driver.writeClipboardPlainText(std::string(65536, 'b'));
    EXPECT_EQ(rig.clipboard->stored, std::string(65536, 'b'));
    rig.clipboard->refuseWrites = true;
    EXPECT_EQ(failure([&] { driver.writeClipboardPlainText("x"); }),
              "ERR_RESOURCE_CAP_EXCEEDED Unable to write plain-text payload to general pasteboard.");
}

}  // namespace
}  // namespace kestrane::platform
