#pragma once
// Scriptable capture and clipboard back ends. Every call is logged, so a
// test can show that nothing was read after a refusal.

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CaptureBackend.h"

namespace kestrane::platform::testing {

class FakeCapture final : public CaptureBackend {
  public:
    enum class Completion { immediate, hold, drop, fail };

    bool secureInput = false;
    bool authorized = true;
    std::optional<std::string> refusal;  // the platform's own text for an unauthorized capture
    std::set<uint32_t> displays = {1};
    uint32_t mainDisplay = 1;
    std::vector<OnScreenWindowEntry> windows;
    ShareableContent content{.displays = {{.displayID = 1, .width = 1000, .height = 500}}};
    double scale = 2.0;
    bool oneShot = true;
    bool overlapsShow = false;
    std::optional<CaptureImage> wholeDisplay;
    Completion completion = Completion::immediate;

    // What the capture was asked for, and a completion kept for later.
    std::optional<CaptureMethod> method;
    std::optional<CaptureFilter> filter;
    std::optional<CaptureConfiguration> configuration;
    CaptureCompletion held;

    [[nodiscard]] std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    bool isSecureInputActive() override { return note("secureInput"), secureInput; }
    bool isCaptureAuthorized() override { return note("authorized"), authorized; }
    std::optional<std::string> captureRefusal() override { return refusal; }
    std::set<uint32_t> activeDisplayIDs() override { return note("displays"), displays; }
    uint32_t mainDisplayID() override { return note("mainDisplay"), mainDisplay; }
    std::vector<OnScreenWindowEntry> onScreenWindows() override { return note("windows"), windows; }
    double backingScale() override { return scale; }
    bool oneShotCaptureAvailable() override { return oneShot; }
    bool windowCapturesIncludeOverlaps() override { return overlapsShow; }
    std::optional<CaptureImage> displayImage(uint32_t) override { return note("pixels"), wholeDisplay; }
    ShareableContent shareableContent() override { return note("shareable"), content; }
    void startCapture(CaptureMethod m, const CaptureFilter& f, const CaptureConfiguration& c,
                      CaptureCompletion done) override {
        note("pixels");
        method = m;
        filter = f;
        configuration = c;
        if (completion == Completion::hold) {
            std::lock_guard lock(mutex_);
            held = std::move(done);
            started_.notify_all();
            return;
        }
        switch (completion) {
            case Completion::immediate:
                done(solid(c.width, c.height));
                break;
            case Completion::hold:
                break;
            case Completion::drop:
                break;
            case Completion::fail:
                done(std::make_exception_ptr(std::runtime_error("capture service failed")));
                break;
        }
    }

    static CaptureImage solid(int64_t width, int64_t height, uint8_t value = 200) {
        return CaptureImage{.width = width, .height = height,
                            .rgb = std::vector<uint8_t>(static_cast<size_t>(width * height * 3), value)};
    }

    // Blocks until startCapture kept its completion (Completion::hold), and
    // hands it over.
    CaptureCompletion takeHeld() {
        std::unique_lock lock(mutex_);
        started_.wait(lock, [&] { return static_cast<bool>(held); });
        return std::move(held);
    }

  private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::condition_variable started_;
    std::vector<std::string> log_;
};

class FakeClipboard final : public ClipboardBackend {
  public:
    std::vector<std::string> offered = {"UTF8_STRING"};
    std::optional<std::string> stored;
    bool refuseWrites = false;
    std::vector<std::string> log;

    std::vector<std::string> types() override {
        log.push_back("types");
        return offered;
    }
    std::optional<std::string> text() override {
        log.push_back("text");
        return stored;
    }
    bool clearAndSet(const std::string& text) override {
        log.push_back("set");
        if (refuseWrites) {
            stored.reset();  // a failed write leaves the clipboard cleared
            return false;
        }
        stored = text;
        return true;
    }
};

}  // namespace kestrane::platform::testing
