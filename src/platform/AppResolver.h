#pragma once
// Which applications run, which one a query names, which windows are on
// screen, and the two process facts verification needs (liveness, start
// time). Keeps no state: every call asks the workspace afresh. Only the two
// resolve operations throw; the lists degrade to what can be read.

#include <cstdint>
#include <vector>

#include "core/DesktopModel.h"
#include "core/DriverInputs.h"
#include "platform/AccessibilityBackend.h"

namespace kestrane::platform {

class AppResolver {
  public:
    // Both outlive the resolver.
    AppResolver(WorkspaceBackend& workspace, AccessibilityBackend& accessibility)
        : workspace_(workspace), accessibility_(accessibility) {}

    // Owners of normal-layer windows (shown or not) and processes with an
    // accessibility registration, each pid once, alive and not terminated; a
    // prohibited process only when it owns a normal-layer window.
    [[nodiscard]] std::vector<RunningAppFacts> liveRunningApplications();
    [[nodiscard]] bool isProcessAlive(int32_t pid);
    // Seconds since 1970: the process's start time, else its launch date, else 0.
    [[nodiscard]] double getProcessStartTime(int32_t pid);
    // The named live applications, sorted by name without regard to case
    // (stable).
    [[nodiscard]] std::vector<AppInfo> listApplications();
    // DriverError applicationNotFound or ambiguousApplicationName.
    [[nodiscard]] static RunningAppFacts resolve(const AppQuery& query,
                                                 const std::vector<RunningAppFacts>& apps);
    [[nodiscard]] static AppInfo toAppInfo(const RunningAppFacts& app);
    [[nodiscard]] ResolvedApp resolveApplication(const AppQuery& query);
    // On-screen normal windows at least 10 x 10, front to back.
    [[nodiscard]] std::vector<WindowInfo> listWindows();

  private:
    WorkspaceBackend& workspace_;
    AccessibilityBackend& accessibility_;
};

}  // namespace kestrane::platform
