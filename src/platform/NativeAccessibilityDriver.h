#pragma once
// The desktop driver over the platform seam: applications, windows, element
// trees, live verification, element actions and keyboard input. Built from
// injected parts;
// the Linux back end supplies the two back ends (platform/linux).
//
// Every element action refuses a self-target, asserts accessibility trust,
// verifies the live element against its locator and hands the element that
// verification found to the executor (verifyElement also registers it, for
// the legacy bridges). The snapshot counter has its own lock, the registry
// its own; neither is held across an accessibility call. Callers are not
// serialised here: a back end that is not thread-safe serialises its own calls.

#include <cstdint>
#include <mutex>
#include <string>

#include "core/PlatformAccessibilityDriver.h"
#include "platform/AXActionExecutor.h"
#include "platform/AXElementReader.h"
#include "platform/AccessibilityBackend.h"
#include "platform/AppResolver.h"
#include "platform/RefRegistry.h"
#include "support/Time.h"

namespace kestrane::platform {

struct NativeDriverParts {
    AccessibilityBackend& accessibility;
    WorkspaceBackend& workspace;
    InputBackend& input;
    const Clock& clock;                    // wall time: locators, snapshot ids, expiry
    const MonotonicClock& monotonicClock;  // action durations, the typing turn
    Sleeper& sleeper;                      // settle pauses and the typing interval
    const Environment& environment;        // read at every use
    int32_t selfPid;
};

class NativeAccessibilityDriver final : public PlatformAccessibilityDriver {
  public:
    static constexpr std::string_view platformName = "linux";

    // The referenced parts outlive the driver.
    explicit NativeAccessibilityDriver(const NativeDriverParts& parts);

    [[nodiscard]] bool allowPhysicalKeyboard() const override { return executor_.allowPhysicalKeyboard; }
    void setAllowPhysicalKeyboard(bool allow) override { executor_.allowPhysicalKeyboard = allow; }
    [[nodiscard]] DesktopInteractionMode interactionMode() const override {
        return executor_.interactionMode;
    }
    void setInteractionMode(DesktopInteractionMode mode) override { executor_.interactionMode = mode; }
    [[nodiscard]] std::shared_ptr<HandoverConsentStore> handoverConsentStore() const override {
        return executor_.handoverConsentStore;
    }
    void setHandoverConsentStore(std::shared_ptr<HandoverConsentStore> store) override {
        executor_.handoverConsentStore = std::move(store);
    }
    [[nodiscard]] std::string activeSessionId() const override { return executor_.activeSessionId; }
    void setActiveSessionId(const std::string& id) override { executor_.activeSessionId = id; }

    [[nodiscard]] DriverPermissionStatus checkPermissions(bool promptIfNeeded) override;
    [[nodiscard]] std::vector<AppInfo> listApplications() override;
    [[nodiscard]] ResolvedApp resolveApplication(const AppQuery& query) override;
    [[nodiscard]] std::vector<WindowInfo> listWindows() override;
    [[nodiscard]] SnapshotCapture captureSnapshot(const ResolvedApp& app,
                                                  const SnapshotOptions& options) override;
    ActionExecutionResult performElementAction(const ElementActionRequest& request) override;
    ActionExecutionResult performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                       const std::optional<WindowInfo>& targetWindow) override;
    // Never throws: every mismatch is an outcome.
    [[nodiscard]] VerificationOutcome verifyElement(const ElementLocator& locator) override;
    // A set-value on a text the application marks read-only; reads only.
    void assertCanTake(const ElementActionRequest& request) override;
    // One search for the live element serves the verification and the check.
    [[nodiscard]] VerificationOutcome verifyAndAssertCanTake(const ElementActionRequest& request) override;
    // The executor's list: on Linux also ctrl+q and ctrl+w.
    [[nodiscard]] bool isBlockedShortcut(const KeyCombo& combo) override {
        return AXActionExecutor::isBlockedShortcut(combo);
    }

    // permissionDenied naming `operation` when accessibility is unavailable.
    void assertAccessibilityTrusted(const std::string& operation);
    [[nodiscard]] const RefRegistry& registry() const { return registry_; }
    [[nodiscard]] RefRegistry& registry() { return registry_; }
    // The executor, for the settings the contract does not carry
    // (humanQuietWindowSeconds).
    [[nodiscard]] AXActionExecutor& executor() { return executor_; }

  private:
    // Whether the pre-ticket check applies to the request (an element action
    // while accessibility is available); throws for this process's own
    // elements.
    [[nodiscard]] bool takesTheCheck(const ElementActionRequest& request);
    // Trust and verification: the live element verification found, and the
    // window that holds it (null when the path names none) in `window`.
    ElementRef verifiedElement(const ElementLocator& locator, const std::string& action,
                               ElementRef* window = nullptr);
    // verifyElement without touching the registry: the live element goes to
    // `found` when the outcome is verified, its window to `window`.
    VerificationOutcome verifyLiveElement(const ElementLocator& locator, ElementRef& found,
                                          ElementRef* window = nullptr);

    AccessibilityBackend& accessibility_;
    WorkspaceBackend& workspace_;
    const Clock& clock_;
    int32_t selfPid_;
    AppResolver resolver_;
    AXElementReader reader_;
    AXActionExecutor executor_;
    RefRegistry registry_;
    std::mutex counterMutex_;
    int64_t snapshotCounter_ = 1;
};

}  // namespace kestrane::platform
