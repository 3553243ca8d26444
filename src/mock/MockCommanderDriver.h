#pragma once
// The screenshot and clipboard driver of the commander profile under `--mock`.
// It captures no screen: every screenshot that passes its checks is one fixed
// 1x1 PNG, and the clipboard is a text in memory. What it reproduces is the
// order and wording of the refusals, so the tool pack's error paths run on any
// system. The switches are plain settings that code embedding the driver may
// change.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/CommanderContracts.h"

namespace kestrane {

class MockCommanderDriver final : public CommanderDriverProtocol {
  public:
    // The fixed image: 92 Base64 characters, 68 bytes of PNG, 1x1 grey with alpha.
    static constexpr std::string_view kFixedPngBase64 =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=";
    static constexpr int64_t kFixedPngByteCount = 68;
    // Clipboard texts are capped at this many UTF-8 bytes.
    static constexpr size_t kClipboardByteCap = 65536;

    MockCommanderDriver() = default;
    MockCommanderDriver(const MockCommanderDriver&) = delete;
    MockCommanderDriver& operator=(const MockCommanderDriver&) = delete;

    // ----- CommanderDriverProtocol -----
    [[nodiscard]] bool isScreenRecordingAuthorized() override;
    [[nodiscard]] bool isSecureEventInputActive() override;
    // Checks in order, the first failure decides: secure input or a simulated
    // sensitive window (CommanderError screenshotSensitiveWindow); the target
    // (ServiceError invalidParameter "display_id" for displays, windowNotFound
    // for windows); screen recording (CommanderError screenRecordingDenied).
    // Decides on one copy of the settings taken at the start.
    [[nodiscard]] ScreenshotArtifact captureScreenshot(const ScreenshotCaptureRequest& request) override;
    // CommanderError clipboardConcealedData when concealed data is simulated,
    // resourceCapExceeded for a text over kClipboardByteCap bytes.
    [[nodiscard]] std::string readClipboardPlainText() override;
    // resourceCapExceeded over the cap (the clipboard keeps its text); allowed
    // while concealed data is simulated.
    void writeClipboardPlainText(const std::string& text) override;

    // ----- Settings. Each accessor takes the mutex briefly, so a running
    // operation sees either the old or the new value, never a torn one. -----
    [[nodiscard]] bool screenRecordingAuthorized() const;
    void setScreenRecordingAuthorized(bool value);
    [[nodiscard]] bool secureEventInputActive() const;
    void setSecureEventInputActive(bool value);
    [[nodiscard]] bool simulatedSensitiveWindow() const;
    void setSimulatedSensitiveWindow(bool value);
    [[nodiscard]] bool simulatedConcealedClipboard() const;
    void setSimulatedConcealedClipboard(bool value);
    [[nodiscard]] std::string clipboardText() const;
    void setClipboardText(std::string text);
    // Absent: any non-empty window id is accepted.
    [[nodiscard]] std::optional<std::set<std::string>> knownWindowIds() const;
    void setKnownWindowIds(std::optional<std::set<std::string>> ids);
    // Absent: any non-zero display id is accepted and display 1 is the default.
    [[nodiscard]] std::optional<std::set<uint32_t>> knownDisplayIds() const;
    void setKnownDisplayIds(std::optional<std::set<uint32_t>> ids);

  private:
    mutable std::mutex mutex_;
    bool screenRecordingAuthorized_ = true;
    bool secureEventInputActive_ = false;
    bool simulatedSensitiveWindow_ = false;
    bool simulatedConcealedClipboard_ = false;
    std::string clipboardText_;
    std::optional<std::set<std::string>> knownWindowIds_;
    std::optional<std::set<uint32_t>> knownDisplayIds_;
};

}  // namespace kestrane
