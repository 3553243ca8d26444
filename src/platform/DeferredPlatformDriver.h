#pragma once
// A driver that picks the real driver on its first operation, never when it
// is built: commands that touch no desktop (version, approve) start no
// display or bus connection. Settings written before the choice are kept and
// written to the chosen driver when it is made; afterwards every call is
// forwarded. The choice is made once, under a lock, and never revisited.

#include <functional>
#include <memory>
#include <mutex>

#include "core/PlatformAccessibilityDriver.h"

namespace kestrane::platform {

class DeferredPlatformDriver final : public PlatformAccessibilityDriver {
  public:
    // `choose` runs at most once and returns a non-null driver.
    explicit DeferredPlatformDriver(std::function<std::shared_ptr<PlatformAccessibilityDriver>()> choose)
        : choose_(std::move(choose)) {}

    // The chosen driver, choosing it now when it has not been chosen yet.
    [[nodiscard]] PlatformAccessibilityDriver& chosen();
    [[nodiscard]] bool hasChosen() const;

    [[nodiscard]] bool allowPhysicalKeyboard() const override;
    void setAllowPhysicalKeyboard(bool allow) override;
    [[nodiscard]] DesktopInteractionMode interactionMode() const override;
    void setInteractionMode(DesktopInteractionMode mode) override;
    [[nodiscard]] std::shared_ptr<HandoverConsentStore> handoverConsentStore() const override;
    void setHandoverConsentStore(std::shared_ptr<HandoverConsentStore> store) override;
    [[nodiscard]] std::string activeSessionId() const override;
    void setActiveSessionId(const std::string& id) override;

    [[nodiscard]] DriverPermissionStatus checkPermissions(bool promptIfNeeded) override {
        return chosen().checkPermissions(promptIfNeeded);
    }
    [[nodiscard]] std::vector<AppInfo> listApplications() override { return chosen().listApplications(); }
    [[nodiscard]] ResolvedApp resolveApplication(const AppQuery& query) override {
        return chosen().resolveApplication(query);
    }
    [[nodiscard]] std::vector<WindowInfo> listWindows() override { return chosen().listWindows(); }
    [[nodiscard]] SnapshotCapture captureSnapshot(const ResolvedApp& app,
                                                  const SnapshotOptions& options) override {
        return chosen().captureSnapshot(app, options);
    }
    ActionExecutionResult performElementAction(const ElementActionRequest& request) override {
        return chosen().performElementAction(request);
    }
    ActionExecutionResult performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                       const std::optional<WindowInfo>& targetWindow) override {
        return chosen().performPress(combo, targetApp, targetWindow);
    }
    [[nodiscard]] VerificationOutcome verifyElement(const ElementLocator& locator) override {
        return chosen().verifyElement(locator);
    }
    [[nodiscard]] bool isBlockedShortcut(const KeyCombo& combo) override { return chosen().isBlockedShortcut(combo); }
    void assertCanTake(const ElementActionRequest& request) override { chosen().assertCanTake(request); }
    [[nodiscard]] VerificationOutcome verifyAndAssertCanTake(const ElementActionRequest& request) override {
        return chosen().verifyAndAssertCanTake(request);
    }

  private:
    mutable std::mutex mutex_;
    std::function<std::shared_ptr<PlatformAccessibilityDriver>()> choose_;
    std::shared_ptr<PlatformAccessibilityDriver> driver_;
    // Settings written before the choice.
    bool allowPhysicalKeyboard_ = false;
    DesktopInteractionMode interactionMode_ = DesktopInteractionMode::background;
    bool interactionModeWritten_ = false;
    std::shared_ptr<HandoverConsentStore> handoverConsentStore_;
    std::string activeSessionId_ = "default";
};

}  // namespace kestrane::platform
