#pragma once
// A scriptable platform driver for the desktop service's unit tests: a fixed
// list of applications and windows, per-reference verification outcomes, and
// a log of every call so a test can assert that nothing reached the driver.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DriverError.h"
#include "core/PlatformAccessibilityDriver.h"
#include "desktop/HandoverConsentStore.h"

namespace kestrane::testing {

class FakeAccessibilityDriver final : public PlatformAccessibilityDriver {
  public:
    // One performed action, as the service handed it over.
    struct Performed {
        std::string action = {};  // "click", "set-value", "focus", "type", "press"
        ElementLocator locator = {};
        std::string payload = {};  // value, text or combo text
        TypeOptions typeOptions = {};
        ResolvedApp app = {};                   // press only
        std::optional<WindowInfo> window = {};  // press only
        std::string activeSessionId = {};
    };

    std::vector<ResolvedApp> apps;
    std::vector<WindowInfo> windows;
    // The tree and locators captureSnapshot answers for a pid.
    std::map<int32_t, SnapshotCapture> captures;
    // When set, captureSnapshot answers with it instead.
    std::function<SnapshotCapture(const ResolvedApp&, const SnapshotOptions&)> onCapture;

    // Verification: the outcome for a reference id, else valid.
    std::map<std::string, VerificationOutcome> outcomes;
    // Run inside verifyElement before it answers (may throw or move a clock).
    std::function<void(const ElementLocator&)> onVerify;
    // Run by assertCanTake (may throw the driver's refusal).
    std::function<void(const ElementActionRequest&)> onAssertCanTake;
    // Thrown by the next perform* call instead of acting (then cleared).
    std::function<void()> failNextPerform;
    bool failListApplications = false;
    bool failListWindows = false;
    std::optional<DriverError> resolveFailure;

    // Every call by name, in order; settings writes as "set:<name>".
    std::vector<std::string> calls;
    std::vector<Performed> performed;

    // ----- Settings -----
    [[nodiscard]] bool allowPhysicalKeyboard() const override { return keyboard_; }
    void setAllowPhysicalKeyboard(bool allow) override {
        calls.push_back("set:allowPhysicalKeyboard");
        keyboard_ = allow;
    }
    [[nodiscard]] DesktopInteractionMode interactionMode() const override { return mode_; }
    void setInteractionMode(DesktopInteractionMode mode) override {
        calls.push_back("set:interactionMode");
        mode_ = mode;
    }
    [[nodiscard]] std::shared_ptr<HandoverConsentStore> handoverConsentStore() const override {
        return consent_;
    }
    void setHandoverConsentStore(std::shared_ptr<HandoverConsentStore> store) override {
        calls.push_back("set:handoverConsentStore");
        consent_ = std::move(store);
    }
    [[nodiscard]] std::string activeSessionId() const override { return session_; }
    void setActiveSessionId(const std::string& session) override { session_ = session; }

    // ----- Operations -----
    [[nodiscard]] DriverPermissionStatus checkPermissions(bool promptIfNeeded) override {
        calls.push_back("checkPermissions");
        return DriverPermissionStatus::fromGrant(true, promptIfNeeded, "Permission granted.", "fake", "1.0",
                                                 "x");
    }
    [[nodiscard]] std::vector<AppInfo> listApplications() override {
        calls.push_back("listApplications");
        if (failListApplications) throw DriverError::internalError("application list unavailable");
        std::vector<AppInfo> infos;
        for (const ResolvedApp& app : apps) infos.push_back(app.toAppInfo());
        return infos;
    }
    [[nodiscard]] ResolvedApp resolveApplication(const AppQuery& query) override {
        calls.push_back("resolveApplication");
        if (resolveFailure) throw *resolveFailure;
        for (const ResolvedApp& app : apps) {
            if ((query.pid && *query.pid == app.pid) || (query.bundleId && query.bundleId == app.bundleId) ||
                (query.name && *query.name == app.name)) {
                return app;
            }
        }
        throw DriverError::applicationNotFound(query);
    }
    [[nodiscard]] std::vector<WindowInfo> listWindows() override {
        calls.push_back("listWindows");
        if (failListWindows) throw DriverError::internalError("window list unavailable");
        return windows;
    }
    [[nodiscard]] SnapshotCapture captureSnapshot(const ResolvedApp& app,
                                                  const SnapshotOptions& options) override {
        calls.push_back("captureSnapshot");
        lastCaptureOptions = options;
        if (onCapture) return onCapture(app, options);
        const auto found = captures.find(app.pid);
        if (found == captures.end()) throw DriverError::applicationNotFound(AppQuery::byPid(app.pid));
        return found->second;
    }
    ActionExecutionResult performElementAction(const ElementActionRequest& request) override {
        const bool withText =
            request.action == DesktopAction::setValue || request.action == DesktopAction::type;
        return perform(
            {.action = std::string(toString(request.action)),
             .locator = request.locator,
             .payload = withText ? request.text : std::string(),
             .typeOptions = request.action == DesktopAction::type ? request.typing : TypeOptions{}});
    }
    ActionExecutionResult performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                       const std::optional<WindowInfo>& targetWindow) override {
        return perform(
            {.action = "press", .payload = combo.rawString, .app = targetApp, .window = targetWindow});
    }
    // Not logged in `calls`: it sends nothing to the application.
    void assertCanTake(const ElementActionRequest& request) override {
        if (onAssertCanTake) onAssertCanTake(request);
    }
    [[nodiscard]] VerificationOutcome verifyElement(const ElementLocator& locator) override {
        calls.push_back("verifyElement");
        if (onVerify) onVerify(locator);
        const auto found = outcomes.find(locator.refId);
        if (found != outcomes.end()) return found->second;
        return VerificationOutcome::valid(locator.refId, locator.canonicalTargetString());
    }

    // Combinations (as typed) this platform refuses besides the destructive ones.
    std::set<std::string> blockedShortcuts;
    [[nodiscard]] bool isBlockedShortcut(const KeyCombo& combo) override {
        return combo.isDestructive() || blockedShortcuts.count(combo.rawString) > 0;
    }

    // How many times an operation was called.
    [[nodiscard]] size_t count(const std::string& name) const {
        size_t n = 0;
        for (const std::string& call : calls) n += call == name ? 1 : 0;
        return n;
    }
    // Calls other than settings writes.
    [[nodiscard]] size_t operationCount() const {
        size_t n = 0;
        for (const std::string& call : calls) n += call.rfind("set:", 0) == 0 ? 0 : 1;
        return n;
    }

    std::optional<SnapshotOptions> lastCaptureOptions;

  private:
    ActionExecutionResult perform(Performed what) {
        calls.push_back("perform:" + what.action);
        if (failNextPerform) {
            const auto fail = std::move(failNextPerform);
            failNextPerform = nullptr;
            fail();
        }
        what.activeSessionId = session_;
        performed.push_back(what);
        ActionExecutionResult result;
        result.outcome = ActionOutcomeStatus::confirmed;
        result.action = what.action;
        if (what.action != "press") result.targetRefId = what.locator.refId;
        result.message = "done";
        result.sideEffectState = "confirmed";
        return result;
    }

    bool keyboard_ = false;
    DesktopInteractionMode mode_ = DesktopInteractionMode::isolated;
    std::shared_ptr<HandoverConsentStore> consent_;
    std::string session_ = "default";
};

}  // namespace kestrane::testing
