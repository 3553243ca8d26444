#include "core/UnsupportedCommanderDriver.h"

#include "core/CommanderError.h"

namespace kestrane {

ScreenshotArtifact UnsupportedCommanderDriver::captureScreenshot(const ScreenshotCaptureRequest&) {
    throw CommanderError::platformUnsupported(CommanderToolNames::desktopScreenshot);
}

std::string UnsupportedCommanderDriver::readClipboardPlainText() {
    throw CommanderError::platformUnsupported(CommanderToolNames::desktopClipboardRead);
}

void UnsupportedCommanderDriver::writeClipboardPlainText(const std::string&) {
    throw CommanderError::platformUnsupported(CommanderToolNames::desktopClipboardWrite);
}

}  // namespace kestrane
