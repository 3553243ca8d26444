#include "mock/MockCommanderDriver.h"

#include <utility>

#include "core/CommanderError.h"
#include "core/DigestEngine.h"
#include "core/ServiceError.h"
#include "support/Text.h"

namespace kestrane {

namespace {

CommanderError clipboardCapExceeded() {
    return CommanderError::resourceCapExceeded("Clipboard plain-text payload exceeds 64 KiB limit.");
}

ServiceError displayNotFound(std::string reason) {
    return ServiceError::invalidParameter("display_id", "DISPLAY_NOT_FOUND: " + std::move(reason));
}

}  // namespace

bool MockCommanderDriver::isScreenRecordingAuthorized() {
    return screenRecordingAuthorized();
}

bool MockCommanderDriver::isSecureEventInputActive() {
    return secureEventInputActive();
}

ScreenshotArtifact MockCommanderDriver::captureScreenshot(const ScreenshotCaptureRequest& request) {
    bool secureInput = false;
    bool sensitiveWindow = false;
    bool recordingAuthorized = false;
    std::optional<std::set<std::string>> windowIds;
    std::optional<std::set<uint32_t>> displayIds;
    {
        std::lock_guard lock(mutex_);
        secureInput = secureEventInputActive_;
        sensitiveWindow = simulatedSensitiveWindow_;
        recordingAuthorized = screenRecordingAuthorized_;
        windowIds = knownWindowIds_;
        displayIds = knownDisplayIds_;
    }

    if (secureInput || sensitiveWindow) throw CommanderError::screenshotSensitiveWindow();

    std::string targetId;
    if (request.scope == ScreenshotScope::display) {
        if (!request.displayId) {
            if (!displayIds) {
                targetId = "1";
            } else if (displayIds->empty()) {
                throw displayNotFound("Main display unavailable.");
            } else {
                targetId = std::to_string(*displayIds->begin());
            }
        } else {
            const uint32_t id = *request.displayId;
            if (id == 0 || (displayIds && !displayIds->contains(id))) {
                throw displayNotFound("Display '" + std::to_string(id) + "' was not found.");
            }
            targetId = std::to_string(id);
        }
    } else {
        targetId = Text::trimWhitespaceAndNewlines(request.windowId.value_or(std::string()));
        if (targetId.empty() || (windowIds && !windowIds->contains(targetId))) {
            throw ServiceError::windowNotFound(targetId);
        }
    }

    if (!recordingAuthorized) throw CommanderError::screenRecordingDenied();

    // The digest covers the Base64 text as delivered, not the decoded image.
    static const std::string digest = DigestEngine::sha256(kFixedPngBase64);
    return ScreenshotArtifact{
        .pngBase64 = std::string(kFixedPngBase64),
        .width = 1,
        .height = 1,
        .byteCount = kFixedPngByteCount,
        .sha256 = digest,
        .scope = request.scope,
        .targetId = std::move(targetId),
    };
}

std::string MockCommanderDriver::readClipboardPlainText() {
    bool concealed = false;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        concealed = simulatedConcealedClipboard_;
        text = clipboardText_;
    }
    if (concealed) throw CommanderError::clipboardConcealedData();
    if (text.size() > kClipboardByteCap) throw clipboardCapExceeded();
    return text;
}

void MockCommanderDriver::writeClipboardPlainText(const std::string& text) {
    if (text.size() > kClipboardByteCap) throw clipboardCapExceeded();
    std::lock_guard lock(mutex_);
    clipboardText_ = text;
}

bool MockCommanderDriver::screenRecordingAuthorized() const {
    std::lock_guard lock(mutex_);
    return screenRecordingAuthorized_;
}

void MockCommanderDriver::setScreenRecordingAuthorized(bool value) {
    std::lock_guard lock(mutex_);
    screenRecordingAuthorized_ = value;
}

bool MockCommanderDriver::secureEventInputActive() const {
    std::lock_guard lock(mutex_);
    return secureEventInputActive_;
}

void MockCommanderDriver::setSecureEventInputActive(bool value) {
    std::lock_guard lock(mutex_);
    secureEventInputActive_ = value;
}

bool MockCommanderDriver::simulatedSensitiveWindow() const {
    std::lock_guard lock(mutex_);
    return simulatedSensitiveWindow_;
}

void MockCommanderDriver::setSimulatedSensitiveWindow(bool value) {
    std::lock_guard lock(mutex_);
    simulatedSensitiveWindow_ = value;
}

bool MockCommanderDriver::simulatedConcealedClipboard() const {
    std::lock_guard lock(mutex_);
    return simulatedConcealedClipboard_;
}

void MockCommanderDriver::setSimulatedConcealedClipboard(bool value) {
    std::lock_guard lock(mutex_);
    simulatedConcealedClipboard_ = value;
}

std::string MockCommanderDriver::clipboardText() const {
    std::lock_guard lock(mutex_);
    return clipboardText_;
}

void MockCommanderDriver::setClipboardText(std::string text) {
    std::lock_guard lock(mutex_);
    clipboardText_ = std::move(text);
}

std::optional<std::set<std::string>> MockCommanderDriver::knownWindowIds() const {
    std::lock_guard lock(mutex_);
    return knownWindowIds_;
}

void MockCommanderDriver::setKnownWindowIds(std::optional<std::set<std::string>> ids) {
    std::lock_guard lock(mutex_);
    knownWindowIds_ = std::move(ids);
}

std::optional<std::set<uint32_t>> MockCommanderDriver::knownDisplayIds() const {
    std::lock_guard lock(mutex_);
    return knownDisplayIds_;
}

void MockCommanderDriver::setKnownDisplayIds(std::optional<std::set<uint32_t>> ids) {
    std::lock_guard lock(mutex_);
    knownDisplayIds_ = std::move(ids);
}

}  // namespace kestrane
