#pragma once
// The seam under the native commander driver: what the screen and the
// clipboard of a host offer, with no rule of ours in it. The driver
// (NativeCommanderDriver) holds the order of the checks, the guards, the
// sizes and the waiting; a back end only reports and captures.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/CommanderContracts.h"
#include "platform/CaptureImage.h"

namespace kestrane::platform {

// A rectangle in screen points.
struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// One window as the window system lists it, front to back.
struct OnScreenWindowEntry {
    uint32_t windowID = 0;
    std::optional<std::string> bundleId = std::nullopt;
    std::optional<std::string> ownerName = std::nullopt;
    ScreenRect bounds = {};
    std::optional<int32_t> ownerPid = std::nullopt;  // the owning process, when the window system says
    double alpha = 1.0;
};

// The capture service's own view of what may be captured.
struct ShareableDisplay {
    uint32_t displayID = 0;
    int64_t width = 0, height = 0;  // points
};
struct ShareableWindow {
    uint32_t windowID = 0;
    std::optional<std::string> bundleId = std::nullopt;
    std::optional<std::string> applicationName = std::nullopt;
    ScreenRect frame = {};
    std::optional<int32_t> ownerPid = std::nullopt;
};
struct ShareableContent {
    std::vector<ShareableDisplay> displays = {};
    std::vector<ShareableWindow> windows = {};  // front to back
};

// What one capture takes: a display (windowID 0) or a window alone, at a
// pixel size the back end scales to. The cursor is never captured.
struct CaptureFilter {
    ScreenshotScope scope = ScreenshotScope::display;
    uint32_t windowID = 0;
    uint32_t displayID = 0;
};
struct CaptureConfiguration {
    int64_t width = 1, height = 1;
    bool showsCursor = false;
    bool scalesToFit = true;
};

// The way a capture is taken: one still image, or the first frame of a
// stream (which the back end stops after the frame, ignoring a failed stop).
enum class CaptureMethod { oneShot, firstFrame };

using CaptureOutcome = std::variant<CaptureImage, std::exception_ptr>;
// Called exactly once, on any thread, possibly before startCapture returns.
using CaptureCompletion = std::function<void(CaptureOutcome)>;

// Every operation may be called from any thread; a back end serialises its
// own calls.
class CaptureBackend {
  public:
    virtual ~CaptureBackend() = default;
    // Whether a password field holds the keyboard.
    [[nodiscard]] virtual bool isSecureInputActive() = 0;
    // Whether this process may read the screen (never prompts).
    [[nodiscard]] virtual bool isCaptureAuthorized() = 0;
    // Why capture is not authorized, in this platform's words; absent for the
    // default text.
    [[nodiscard]] virtual std::optional<std::string> captureRefusal() { return std::nullopt; }
    // The active display ids (no zeros) and the main one (0: none).
    [[nodiscard]] virtual std::set<uint32_t> activeDisplayIDs() = 0;
    [[nodiscard]] virtual uint32_t mainDisplayID() = 0;
    // Every on-screen window of every layer, front to back.
    [[nodiscard]] virtual std::vector<OnScreenWindowEntry> onScreenWindows() = 0;
    // Pixels per point of the capture source.
    [[nodiscard]] virtual double backingScale() = 0;
    // Whether the one-shot capture path (capture service listing plus one
    // still image) exists; otherwise displays come from displayImage and
    // windows from the first frame of a stream.
    [[nodiscard]] virtual bool oneShotCaptureAvailable() = 0;
    // The whole display at its own size; absent when it cannot be captured.
    [[nodiscard]] virtual std::optional<CaptureImage> displayImage(uint32_t displayID) = 0;
    // The capture service's listing. Throws the service's error.
    [[nodiscard]] virtual ShareableContent shareableContent() = 0;
    // Starts one capture; `completion` gets the image, scaled to the
    // configuration's size, or the service's error.
    virtual void startCapture(CaptureMethod method, const CaptureFilter& filter,
                              const CaptureConfiguration& configuration, CaptureCompletion completion) = 0;
    // True when a window's capture is cut from the screen, so that windows
    // stacked above it inside its rectangle show in its pixels.
    [[nodiscard]] virtual bool windowCapturesIncludeOverlaps() = 0;
};

// The general clipboard. Calls may come from any thread.
class ClipboardBackend {
  public:
    virtual ~ClipboardBackend() = default;
    // Every type name the clipboard offers, duplicates kept; no text is read.
    // Throws CommanderError when the clipboard cannot be asked.
    [[nodiscard]] virtual std::vector<std::string> types() = 0;
    // The plain text; absent when there is none. Throws CommanderError when
    // the owner does not answer or the text grows past the guard's limit.
    [[nodiscard]] virtual std::optional<std::string> text() = 0;
    // Clears the clipboard and stores the text as plain text; false when the
    // clipboard refused it.
    [[nodiscard]] virtual bool clearAndSet(const std::string& text) = 0;
};

}  // namespace kestrane::platform
