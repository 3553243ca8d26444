#pragma once
// The workspace seam on Linux: processes from procfs, applications from the
// accessibility registry and the X11 top-level windows, the input focus from
// X11. A process is "regular" when it has an accessibility registration and
// "prohibited" otherwise, so an unregistered process is listed only when it
// owns a normal window. No bundle ids: nothing on Linux names an application
// lastingly.
//
// Every call holds linuxBackendMutex().

#include "platform/AccessibilityBackend.h"

namespace kestrane::platform::linux_host {

class AtspiBackend;
class X11Connection;

class LinuxWorkspace final : public WorkspaceBackend {
  public:
    // Both outlive the workspace.
    LinuxWorkspace(AtspiBackend& accessibility, X11Connection& display)
        : accessibility_(accessibility), display_(display) {}

    [[nodiscard]] std::optional<RunningAppFacts> application(int32_t pid) override;
    [[nodiscard]] std::vector<int32_t> accessibilityRegistrations() override;
    [[nodiscard]] std::optional<std::vector<WindowFacts>> windowList(bool onScreenOnly) override;
    [[nodiscard]] int signalZero(int32_t pid) override;
    [[nodiscard]] double processStartTime(int32_t pid) override;
    // The owner of the active window (of the input focus without a window
    // manager); "active" in application() means the same.
    [[nodiscard]] int32_t frontmostPid() override;
    // Options activationOptionsHandover ask as an application (source 1),
    // activationOptionsForce as a pager (source 2), which window managers
    // honour over the focus-stealing rules.
    bool activate(int32_t pid, int options) override;
    [[nodiscard]] std::string osVersion() override;
    [[nodiscard]] std::string architecture() override;

  private:
    AtspiBackend& accessibility_;
    X11Connection& display_;
};

}  // namespace kestrane::platform::linux_host
