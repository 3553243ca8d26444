#pragma once
// The commander driver of a host without a native screenshot and clipboard
// back end: both probes answer false and the three operations refuse with
// CommanderError platformUnsupported naming the tool, e.g. "Capability
// 'desktop_screenshot' is not yet implemented on this host operating system."

#include "core/CommanderContracts.h"

namespace kestrane {

class UnsupportedCommanderDriver final : public CommanderDriverProtocol {
  public:
    [[nodiscard]] bool isScreenRecordingAuthorized() override { return false; }
    [[nodiscard]] bool isSecureEventInputActive() override { return false; }
    [[nodiscard]] ScreenshotArtifact captureScreenshot(const ScreenshotCaptureRequest& request) override;
    [[nodiscard]] std::string readClipboardPlainText() override;
    void writeClipboardPlainText(const std::string& text) override;
};

}  // namespace kestrane
