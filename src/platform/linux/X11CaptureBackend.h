#pragma once
// The capture seam over X11: RandR monitors as the displays (numbered 1...
// in the server's order, the primary one as the main display; without
// RandR, display 1 is the whole root), every viewable top-level of the root
// as the windows, and pixels read from the root (MIT-SHM when the server
// offers it, else XGetImage) through the visual's channel masks. X11 has no
// capture permission and one pixel per point; captures are cut from the
// screen, so windows stacked above the target show in its pixels.
//
// Thread-safe: one mutex around the private connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/CaptureBackend.h"
#include "platform/linux/X11Display.h"

namespace kestrane::platform::linux_host {

struct X11CaptureHooks {
    // Whether a password field holds the keyboard; absent: never.
    std::function<bool()> secureInput;
    // The application name of a process (its accessibility name); absent or
    // answering nothing: the executable's basename.
    std::function<std::optional<std::string>(int32_t pid)> applicationName;
};

class X11CaptureBackend final : public CaptureBackend {
  public:
    // Absent when the display cannot be opened.
    [[nodiscard]] static std::shared_ptr<X11CaptureBackend> open(const std::string& displayName,
                                                                 X11CaptureHooks hooks = {});
    ~X11CaptureBackend() override;

    [[nodiscard]] bool isSecureInputActive() override;
    // True while the display is open.
    [[nodiscard]] bool isCaptureAuthorized() override;
    // A lost display, said as such.
    [[nodiscard]] std::optional<std::string> captureRefusal() override;
    [[nodiscard]] std::set<uint32_t> activeDisplayIDs() override;
    [[nodiscard]] uint32_t mainDisplayID() override;
    // Viewable top-levels of every type, override-redirect ones too, front
    // to back: the client window inside a frame when there is one; owner =
    // the application name of its _NET_WM_PID (none without one); alpha =
    // _NET_WM_WINDOW_OPACITY / 0xffffffff, else 1.
    [[nodiscard]] std::vector<OnScreenWindowEntry> onScreenWindows() override;
    [[nodiscard]] double backingScale() override { return 1.0; }
    [[nodiscard]] bool oneShotCaptureAvailable() override { return true; }
    [[nodiscard]] std::optional<CaptureImage> displayImage(uint32_t displayID) override;
    [[nodiscard]] ShareableContent shareableContent() override;
    // Runs on the calling thread and completes before it returns. A window
    // partly off the screen keeps its size; the missing part is black.
    void startCapture(CaptureMethod method, const CaptureFilter& filter, const CaptureConfiguration& configuration,
                      CaptureCompletion completion) override;
    [[nodiscard]] bool windowCapturesIncludeOverlaps() override { return true; }

    // Whether MIT-SHM is used for pixels (for tests).
    [[nodiscard]] bool usesSharedMemory();

  private:
    X11CaptureBackend(std::unique_ptr<X11PrivateDisplay> display, X11CaptureHooks hooks);
    struct Monitor {
        int64_t x = 0, y = 0, width = 0, height = 0;
        bool primary = false;
    };
    [[nodiscard]] std::vector<Monitor> monitorsLocked();
    [[nodiscard]] std::vector<OnScreenWindowEntry> windowsLocked();
    [[nodiscard]] std::optional<ScreenRect> windowRectLocked(uint32_t window);
    [[nodiscard]] std::optional<CaptureImage> grabLocked(int64_t x, int64_t y, int64_t width, int64_t height);

    std::mutex mutex_;
    std::unique_ptr<X11PrivateDisplay> display_;
    X11CaptureHooks hooks_;
    bool sharedMemory_ = false;
};

// The 8-bit value of one channel of `pixel` under `mask` (any width, any
// position).
[[nodiscard]] uint8_t channelValue(unsigned long pixel, unsigned long mask);

}  // namespace kestrane::platform::linux_host
