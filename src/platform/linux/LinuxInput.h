#pragma once
// The input seam on Linux: keys through XTest on the driver's X11
// connection (under linuxBackendMutex()), a person's input from the XInput2
// listener. Without a listener (no XInput 2) a person cannot be ruled out:
// every probe answers 0 seconds, so handover input is refused rather than
// let through blind.

#include <memory>

#include "platform/AccessibilityBackend.h"
#include "platform/linux/X11HumanInput.h"

namespace kestrane::platform::linux_host {

class X11Connection;

class LinuxInput final : public InputBackend {
  public:
    // `display` outlives the back end; `humanInput` may be null.
    LinuxInput(X11Connection& display, std::unique_ptr<X11HumanInput> humanInput)
        : display_(display), humanInput_(std::move(humanInput)) {}

    [[nodiscard]] InputPost postKey(int32_t targetPid, uint32_t keysym, uint32_t modifiers) override;
    [[nodiscard]] InputPost postCodePoint(int32_t targetPid, char32_t codePoint) override;
    [[nodiscard]] std::optional<double> secondsSinceLastPhysicalEvent(PhysicalEvent type) override;
    // Keys the keyboard lacks are bound a batch at a time while typing.
    void beginTyping(std::u32string_view upcoming) override;
    void endTyping() override;
    // Since the listener began to watch; unbounded without one (its probes
    // answer 0 seconds, which already refuses).
    [[nodiscard]] double secondsWatched() override;

  private:
    X11Connection& display_;
    std::unique_ptr<X11HumanInput> humanInput_;
};

}  // namespace kestrane::platform::linux_host
