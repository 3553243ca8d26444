#pragma once
// The stand-by driver for a platform whose accessibility support has not been
// verified: the permission check answers "denied" with guidance, and every
// other operation fails at once with DriverError unverifiedPlatform, before
// looking at its arguments. Nothing on the desktop is read or changed.
//
// It stores the keyboard, mode and consent-store settings as plain storage
// (never read by any operation) and no session id: activeSessionId is the
// interface default, always "default".

#include <memory>
#include <optional>
#include <string>

#include "core/PlatformAccessibilityDriver.h"

namespace kestrane {

class UnverifiedAccessibilityDriver : public PlatformAccessibilityDriver {
  public:
    // An absent `details` becomes "<platformName> accessibility adapter is
    // explicitly UNVERIFIED. Next: run Orvanto Kestrane on a Mac."; a given
    // empty text stays empty.
    explicit UnverifiedAccessibilityDriver(std::string platformName,
                                           std::optional<std::string> details = std::nullopt);

    [[nodiscard]] const std::string& platformName() const { return platformName_; }
    [[nodiscard]] const std::string& details() const { return details_; }

    [[nodiscard]] bool allowPhysicalKeyboard() const override { return allowPhysicalKeyboard_; }
    void setAllowPhysicalKeyboard(bool allow) override { allowPhysicalKeyboard_ = allow; }
    [[nodiscard]] DesktopInteractionMode interactionMode() const override { return interactionMode_; }
    void setInteractionMode(DesktopInteractionMode mode) override { interactionMode_ = mode; }
    [[nodiscard]] std::shared_ptr<HandoverConsentStore> handoverConsentStore() const override {
        return handoverConsentStore_;
    }
    void setHandoverConsentStore(std::shared_ptr<HandoverConsentStore> store) override {
        handoverConsentStore_ = std::move(store);
    }

    // State denied, not granted, cannot prompt, platform = platformName, OS
    // version and architecture "unknown", and "UNVERIFIED: ..." guidance.
    [[nodiscard]] DriverPermissionStatus checkPermissions(bool promptIfNeeded) override;

    // Each throws DriverError::unverifiedPlatform(platformName, details).
    [[nodiscard]] std::vector<AppInfo> listApplications() override;
    [[nodiscard]] ResolvedApp resolveApplication(const AppQuery& query) override;
    [[nodiscard]] std::vector<WindowInfo> listWindows() override;
    [[nodiscard]] SnapshotCapture captureSnapshot(const ResolvedApp& app,
                                                  const SnapshotOptions& options) override;
    ActionExecutionResult performElementAction(const ElementActionRequest& request) override;
    ActionExecutionResult performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                       const std::optional<WindowInfo>& targetWindow) override;
    [[nodiscard]] VerificationOutcome verifyElement(const ElementLocator& locator) override;

  private:
    [[noreturn]] void refuse() const;

    bool allowPhysicalKeyboard_ = false;
    DesktopInteractionMode interactionMode_ = DesktopInteractionMode::background;
    std::shared_ptr<HandoverConsentStore> handoverConsentStore_;
    std::string platformName_;
    std::string details_;
};

}  // namespace kestrane
