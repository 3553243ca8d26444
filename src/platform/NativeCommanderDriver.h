#pragma once
// The commander driver over the capture and clipboard seam (CaptureBackend.h):
// screenshots of one window or one display, scaled to an edge limit, encoded
// as PNG and returned in Base64 with their size and the SHA-256 of the Base64
// text; and the plain-text clipboard. Protected windows, secure input and
// concealed clipboard data are refused before any pixel or text is read.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/CommanderContracts.h"
#include "platform/CaptureBackend.h"

namespace kestrane::platform {

struct NativeCommanderParts {
    std::shared_ptr<CaptureBackend> capture;
    std::shared_ptr<ClipboardBackend> clipboard;
    // How long a capture task is waited for.
    std::chrono::milliseconds captureTimeout = std::chrono::seconds(10);
    // PNG encoder; absent: encodePng at level 6.
    std::function<std::optional<std::string>(const CaptureImage&)> encoder = {};
};

class NativeCommanderDriver final : public CommanderDriverProtocol {
  public:
    static constexpr int64_t maxPNGBytes = 4194304;

    explicit NativeCommanderDriver(NativeCommanderParts parts);

    [[nodiscard]] bool isScreenRecordingAuthorized() override;
    [[nodiscard]] bool isSecureEventInputActive() override;
    // Blocks the calling thread while a capture task works, at most the
    // capture timeout. Throws ServiceError (windowNotFound, invalidParameter
    // "display_id") for a bad target and CommanderError for a refusal, a
    // timeout, an encoding failure or a PNG over maxPNGBytes; a capture
    // service error is rethrown unchanged. A result after the timeout is
    // dropped.
    [[nodiscard]] ScreenshotArtifact captureScreenshot(const ScreenshotCaptureRequest& request) override;
    // Concealed types are refused before any text is read; no text reads as
    // the empty text; over 64 KiB is refused.
    [[nodiscard]] std::string readClipboardPlainText() override;
    // The size check first; then clear and set, or resourceCapExceeded.
    void writeClipboardPlainText(const std::string& text) override;

    // The display to capture: the requested one, else the main display; it
    // must be non-zero and active, else ServiceError invalidParameter
    // "display_id" with a DISPLAY_NOT_FOUND reason.
    [[nodiscard]] static uint32_t validateDisplayTarget(std::optional<uint32_t> requestedDisplayId,
                                                        uint32_t mainDisplayId,
                                                        const std::set<uint32_t>& activeDisplays);
    // The trimmed id and its window number: one optional prefix "win_",
    // "win-", "w_" or "w-" (case-sensitive), then a decimal number 1 ...
    // 4294967295 with an optional "+". Else ServiceError windowNotFound with
    // the trimmed text.
    [[nodiscard]] static std::pair<std::string, uint32_t> parseWindowID(const std::optional<std::string>& windowId);
    // The capture size of a source of width x height points at `scale`
    // pixels a point (a window's sides rounded up to whole points first),
    // shrunk so that its longer side fits `maxEdge`.
    [[nodiscard]] static CaptureConfiguration captureConfiguration(double width, double height, bool roundUpPoints,
                                                                   double scale, int64_t maxEdge);

  private:
    enum class Path { oneShot, firstFrame };
    [[nodiscard]] CaptureImage captureAsync(Path path, ScreenshotScope scope, std::optional<uint32_t> windowNumber,
                                            uint32_t displayId, int64_t maxEdge);

    std::shared_ptr<CaptureBackend> capture_;
    std::shared_ptr<ClipboardBackend> clipboard_;
    std::chrono::milliseconds captureTimeout_;
    std::function<std::optional<std::string>(const CaptureImage&)> encoder_;
};

}  // namespace kestrane::platform
