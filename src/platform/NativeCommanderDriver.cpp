#include "platform/NativeCommanderDriver.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/CommanderError.h"
#include "core/DigestEngine.h"
#include "core/ServiceError.h"
#include "platform/ClipboardPasteboardGuard.h"
#include "platform/SensitiveWindowGuard.h"
#include "support/Base64.h"
#include "support/Text.h"
#include "support/LazyLibrary.h"

namespace kestrane::platform {

namespace {

ServiceError displayNotFound(const std::string& reason) {
    return ServiceError::invalidParameter("display_id", "DISPLAY_NOT_FOUND: " + reason);
}

bool overlaps(const ScreenRect& a, const ScreenRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The outcome of one capture task, shared by the waiter and the task so
// that a task finishing after the waiter gave up writes into live memory.
struct ResultBox {
    std::mutex lock;
    std::condition_variable signal;
    std::optional<CaptureOutcome> stored;
    bool finished = false;

    void finish(std::optional<CaptureOutcome> outcome) {
        {
            std::lock_guard guard(lock);
            if (finished) return;  // completes once
            finished = true;
            stored = std::move(outcome);
        }
        signal.notify_all();
    }
};

// Held by every copy of a completion handler: a back end that drops its
// handler without calling it ends the wait with an empty box.
struct CompletionToken {
    explicit CompletionToken(std::shared_ptr<ResultBox> target) : box(std::move(target)) {}
    CompletionToken(const CompletionToken&) = delete;
    CompletionToken& operator=(const CompletionToken&) = delete;
    std::shared_ptr<ResultBox> box;
    ~CompletionToken() { box->finish(std::nullopt); }
};

// Every protected listed window in front of `target` that shares part of
// its rectangle refuses the capture: a capture cut from the screen shows it.
template <typename Entry, typename Rect, typename Check>
void guardOverlapping(const std::vector<Entry>& entries, size_t targetIndex, Rect rectOf, Check check) {
    const ScreenRect target = rectOf(entries[targetIndex]);
    for (size_t i = 0; i < targetIndex; ++i) {
        const ScreenRect rect = rectOf(entries[i]);
        if (rect.width > 0 && rect.height > 0 && overlaps(rect, target)) check(entries[i]);
    }
}

}  // namespace

NativeCommanderDriver::NativeCommanderDriver(NativeCommanderParts parts)
    : capture_(std::move(parts.capture)),
      clipboard_(std::move(parts.clipboard)),
      captureTimeout_(parts.captureTimeout),
      encoder_(parts.encoder ? std::move(parts.encoder) : [](const CaptureImage& image) {
          // Without libpng no screenshot can be encoded: say which library.
          if (const std::optional<std::string> failure = loadImageLibraries())
              throw CommanderError::platformUnsupported("PNG encoding (" + *failure + ")");
          return encodePng(image, 6);
      }) {}

bool NativeCommanderDriver::isScreenRecordingAuthorized() {
    return capture_->isCaptureAuthorized();
}

bool NativeCommanderDriver::isSecureEventInputActive() {
    return capture_->isSecureInputActive();
}

uint32_t NativeCommanderDriver::validateDisplayTarget(std::optional<uint32_t> requestedDisplayId,
                                                      uint32_t mainDisplayId,
                                                      const std::set<uint32_t>& activeDisplays) {
    if (!requestedDisplayId) {
        if (mainDisplayId == 0 || !activeDisplays.contains(mainDisplayId))
            throw displayNotFound("Main display is unavailable.");
        return mainDisplayId;
    }
    const uint32_t id = *requestedDisplayId;
    if (id == 0 || !activeDisplays.contains(id))
        throw displayNotFound("Display '" + std::to_string(id) + "' was not found among active displays.");
    return id;
}

std::pair<std::string, uint32_t> NativeCommanderDriver::parseWindowID(const std::optional<std::string>& windowId) {
    const std::string trimmed = Text::trimWhitespaceAndNewlines(windowId.value_or(std::string()));
    if (trimmed.empty()) throw ServiceError::windowNotFound(trimmed);
    std::string_view rest = trimmed;
    for (const std::string_view prefix : {"win_", "win-", "w_", "w-"}) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    if (rest.starts_with('+')) rest.remove_prefix(1);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || value == 0 ||
        value > 4294967295ULL) {
        throw ServiceError::windowNotFound(trimmed);
    }
    return {trimmed, static_cast<uint32_t>(value)};
}

CaptureConfiguration NativeCommanderDriver::captureConfiguration(double width, double height, bool roundUpPoints,
                                                                 double scale, int64_t maxEdge) {
    if (roundUpPoints) {
        width = std::ceil(width);
        height = std::ceil(height);
    }
    const double sourceWidth = std::max(1.0, width * scale);
    const double sourceHeight = std::max(1.0, height * scale);
    const double longest = std::max(sourceWidth, sourceHeight);
    const double edge = static_cast<double>(maxEdge);
    const double ratio = edge < longest ? edge / longest : 1.0;
    return CaptureConfiguration{.width = scaledLength(sourceWidth, ratio),
                                .height = scaledLength(sourceHeight, ratio)};
}

ScreenshotArtifact NativeCommanderDriver::captureScreenshot(const ScreenshotCaptureRequest& request) {
    const int64_t edge = std::clamp(request.maxEdge, ScreenshotCaptureRequest::kMinEdge,
                                    ScreenshotCaptureRequest::kMaxEdge);
    const std::vector<OnScreenWindowEntry> windows = capture_->onScreenWindows();
    const bool oneShot = capture_->oneShotCaptureAvailable();

    std::optional<CaptureImage> image;
    std::string targetId;
    if (request.scope == ScreenshotScope::display) {
        const uint32_t displayId =
            validateDisplayTarget(request.displayId, capture_->mainDisplayID(), capture_->activeDisplayIDs());
        if (capture_->isSecureInputActive())
            throw CommanderError::screenshotSensitiveWindow("Secure Event Input is active.");
        if (!capture_->isCaptureAuthorized()) throw CommanderError::screenRecordingDenied(capture_->captureRefusal());
        for (const OnScreenWindowEntry& window : windows) {
            if (window.alpha > 0 && window.bounds.width > 0 && window.bounds.height > 0)
                SensitiveWindowGuard::assertCaptureSafe(window.bundleId, window.ownerName, false, window.ownerPid);
        }
        targetId = std::to_string(displayId);
        if (oneShot) {
            image = captureAsync(Path::oneShot, ScreenshotScope::display, std::nullopt, displayId, edge);
        } else {
            std::optional<CaptureImage> whole = capture_->displayImage(displayId);
            if (!whole) throw displayNotFound("Display '" + std::to_string(displayId) + "' could not be captured.");
            image = scaleImageIfNeeded(*whole, edge);
        }
    } else {
        const auto [trimmed, number] = parseWindowID(request.windowId);
        if (capture_->isSecureInputActive())
            throw CommanderError::screenshotSensitiveWindow("Secure Event Input is active.");
        if (!capture_->isCaptureAuthorized()) throw CommanderError::screenRecordingDenied(capture_->captureRefusal());
        const auto wanted = number;
        const auto found = std::find_if(windows.begin(), windows.end(),
                                        [wanted](const OnScreenWindowEntry& w) { return w.windowID == wanted; });
        if (found == windows.end()) throw ServiceError::windowNotFound(trimmed);
        SensitiveWindowGuard::assertCaptureSafe(found->bundleId, found->ownerName, capture_->isSecureInputActive(),
                                                found->ownerPid);
        if (capture_->windowCapturesIncludeOverlaps()) {
            guardOverlapping(
                windows, static_cast<size_t>(found - windows.begin()),
                [](const OnScreenWindowEntry& w) { return w.alpha > 0 ? w.bounds : ScreenRect{}; },
                [](const OnScreenWindowEntry& w) { SensitiveWindowGuard::assertCaptureSafe(w.bundleId, w.ownerName, false, w.ownerPid); });
        }
        targetId = std::to_string(number);
        image = captureAsync(oneShot ? Path::oneShot : Path::firstFrame, ScreenshotScope::window, number, 0, edge);
    }

    const std::optional<std::string> png = encoder_(*image);
    if (!png) throw CommanderError::resourceCapExceeded("Failed to encode screenshot as PNG.");
    if (static_cast<int64_t>(png->size()) > maxPNGBytes)
        throw CommanderError::resourceCapExceeded("Screenshot PNG exceeds 4 MiB byte budget.");
    ScreenshotArtifact artifact;
    artifact.pngBase64 = base64Encode(*png);
    artifact.width = image->width;
    artifact.height = image->height;
    artifact.byteCount = static_cast<int64_t>(png->size());
    artifact.sha256 = DigestEngine::sha256(artifact.pngBase64);
    artifact.scope = request.scope;
    artifact.targetId = std::move(targetId);
    return artifact;
}

CaptureImage NativeCommanderDriver::captureAsync(Path path, ScreenshotScope scope,
                                                 std::optional<uint32_t> windowNumber, uint32_t displayId,
                                                 int64_t maxEdge) {
    auto box = std::make_shared<ResultBox>();
    std::thread([box, capture = capture_, path, scope, windowNumber, displayId, maxEdge] {
        auto token = std::make_shared<CompletionToken>(box);
        CaptureCompletion complete = [token](CaptureOutcome outcome) { token->box->finish(std::move(outcome)); };
        try {
            const ShareableContent content = capture->shareableContent();
            CaptureFilter filter{.scope = scope, .windowID = 0, .displayID = 0};
            CaptureConfiguration configuration;
            const double scale = capture->backingScale();
            if (scope == ScreenshotScope::display) {
                const auto display = std::find_if(content.displays.begin(), content.displays.end(),
                                                  [displayId](const ShareableDisplay& d) { return d.displayID == displayId; });
                if (display == content.displays.end()) {
                    throw displayNotFound("Display '" + std::to_string(displayId) +
                                          "' was not found among shareable displays.");
                }
                for (const ShareableWindow& window : content.windows) {
                    if (window.frame.width > 0 && window.frame.height > 0)
                        SensitiveWindowGuard::assertCaptureSafe(window.bundleId, window.applicationName, false,
                                                                window.ownerPid);
                }
                filter.displayID = displayId;
                configuration = captureConfiguration(static_cast<double>(display->width),
                                                     static_cast<double>(display->height), false, scale, maxEdge);
            } else {
                if (!windowNumber) throw ServiceError::windowNotFound("");
                const auto window = std::find_if(content.windows.begin(), content.windows.end(),
                                                 [&](const ShareableWindow& w) { return w.windowID == *windowNumber; });
                if (window == content.windows.end()) throw ServiceError::windowNotFound(std::to_string(*windowNumber));
                SensitiveWindowGuard::assertCaptureSafe(window->bundleId, window->applicationName,
                                                        capture->isSecureInputActive(), window->ownerPid);
                if (capture->windowCapturesIncludeOverlaps()) {
                    guardOverlapping(
                        content.windows, static_cast<size_t>(window - content.windows.begin()),
                        [](const ShareableWindow& w) { return w.frame; },
                        [](const ShareableWindow& w) {
                            SensitiveWindowGuard::assertCaptureSafe(w.bundleId, w.applicationName, false, w.ownerPid);
                        });
                }
                filter.windowID = *windowNumber;
                configuration = captureConfiguration(window->frame.width, window->frame.height, true, scale, maxEdge);
            }
            capture->startCapture(path == Path::oneShot ? CaptureMethod::oneShot : CaptureMethod::firstFrame, filter,
                                  configuration, std::move(complete));
        } catch (...) {
            token->box->finish(std::current_exception());
        }
    }).detach();

    std::unique_lock lock(box->lock);
    if (!box->signal.wait_for(lock, captureTimeout_, [&] { return box->finished; })) {
        box->finished = true;  // a late result is dropped
        throw CommanderError::resourceCapExceeded(path == Path::oneShot ? "Screenshot capture timed out."
                                                                        : "Window screenshot capture timed out.");
    }
    if (!box->stored) throw CommanderError::screenRecordingDenied();
    if (auto* error = std::get_if<std::exception_ptr>(&*box->stored)) std::rethrow_exception(*error);
    return std::get<CaptureImage>(std::move(*box->stored));
}

std::string NativeCommanderDriver::readClipboardPlainText() {
    ClipboardPasteboardGuard::assertTypesSafe(clipboard_->types());
    std::string text = clipboard_->text().value_or(std::string());
    ClipboardPasteboardGuard::assertPayloadSize(text);
    return text;
}

void NativeCommanderDriver::writeClipboardPlainText(const std::string& text) {
    ClipboardPasteboardGuard::assertPayloadSize(text);
    if (!clipboard_->clearAndSet(text))
        throw CommanderError::resourceCapExceeded("Unable to write plain-text payload to general pasteboard.");
}

}  // namespace kestrane::platform
