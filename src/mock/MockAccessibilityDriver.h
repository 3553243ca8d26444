#pragma once
// The desktop driver of `--mock`: serves the in-memory world (three
// applications, one window each), hands out snapshot references and element
// locators, verifies locators against the live mock elements, and performs
// click, set-value, focus, type and key presses by changing the world and
// logging each action. Its refusals are the shared DriverError cases, so every
// road of the desktop service can be exercised on any operating system.
//
// Beyond the driver interface it offers scenario controls (reset, permission
// changes, title changes, element moves and removals, process exit and pid
// reuse, extra applications, a hook before clicks) for code that embeds the
// driver and stages conditions.
//
// Concurrency: one non-recursive mutex guards the world. Listing, resolution,
// snapshots, verification and the scenario controls hold it for their whole
// body; the permission check only while it reads the flag; the actions from
// their own element lookup to their result (their verification runs before,
// taking and releasing the mutex itself, so the world may change in between
// and the action's own lookup decides). The click hook runs with the mutex
// released and may call the driver; an element's onClick and onSetValue run
// with it held and must not call the driver. The interface settings, the two
// simulated reasons and the click hook are kept apart from the world and may be
// read and written at any time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/PlatformAccessibilityDriver.h"
#include "mock/MockDesktopWorld.h"
#include "support/Time.h"

namespace kestrane {

class MockAccessibilityDriver final : public PlatformAccessibilityDriver {
  public:
    // Seconds a snapshot's locators are stamped to live (the driver itself
    // never looks at expiry; the reference store does).
    static constexpr double kLocatorLifetime = 900;

    // `clock` stamps the locators' createdAt and expiresAt; it must outlive
    // the driver.
    explicit MockAccessibilityDriver(const Clock& clock = SystemClock::instance());
    MockAccessibilityDriver(const MockAccessibilityDriver&) = delete;
    MockAccessibilityDriver& operator=(const MockAccessibilityDriver&) = delete;

    // ----- Interface settings. Stored only: no mock operation consults the
    // keyboard flag, the consent store or the session (the desktop service
    // makes those checks); type and press consult the interaction mode. -----
    [[nodiscard]] bool allowPhysicalKeyboard() const override;
    void setAllowPhysicalKeyboard(bool value) override;
    [[nodiscard]] DesktopInteractionMode interactionMode() const override;
    void setInteractionMode(DesktopInteractionMode mode) override;
    [[nodiscard]] std::shared_ptr<HandoverConsentStore> handoverConsentStore() const override;
    void setHandoverConsentStore(std::shared_ptr<HandoverConsentStore> store) override;
    [[nodiscard]] std::string activeSessionId() const override;
    void setActiveSessionId(const std::string& sessionId) override;

    // ----- Driver operations. -----
    // Platform "mock", OS "1.0", architecture "arm64"; never fails.
    [[nodiscard]] DriverPermissionStatus checkPermissions(bool promptIfNeeded) override;
    [[nodiscard]] std::vector<AppInfo> listApplications() override;
    // By pid, else bundle id (exact), else name (lower-cased equality, then
    // lower-cased containment). applicationNotFound / ambiguousApplicationName.
    [[nodiscard]] ResolvedApp resolveApplication(const AppQuery& query) override;
    [[nodiscard]] std::vector<WindowInfo> listWindows() override;
    // Walks the application's first (or target) window. With
    // options.snapshotNumber the capture carries that number; without, every
    // call uses the driver's own next number, also one that then fails with
    // windowNotFound.
    [[nodiscard]] SnapshotCapture captureSnapshot(const ResolvedApp& app,
                                                  const SnapshotOptions& options) override;
    // An action whose input is the keyboard (typing) is refused in
    // background mode before anything else, and in handover mode by the
    // simulated user-input reason, then the interruption reason; the others
    // run in every mode.
    [[nodiscard]] ActionExecutionResult performElementAction(const ElementActionRequest& request) override;
    // Refused in background mode, then for destructive shortcuts, then by the
    // simulated reasons in handover mode. `targetWindow` is not used.
    [[nodiscard]] ActionExecutionResult performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                                     const std::optional<WindowInfo>& targetWindow) override;
    // Problems are outcomes, never errors. A valid outcome carries the
    // locator's canonical target string as both digests.
    [[nodiscard]] VerificationOutcome verifyElement(const ElementLocator& locator) override;

    // ----- Simulation settings (not part of the interface). -----
    [[nodiscard]] std::optional<std::string> simulatedHandoverInterruptionReason() const;
    void setSimulatedHandoverInterruptionReason(std::optional<std::string> reason);
    [[nodiscard]] std::optional<std::string> simulatedUserInputActiveReason() const;
    void setSimulatedUserInputActiveReason(std::optional<std::string> reason);
    // Runs before each click, after verification, with the world mutex released.
    [[nodiscard]] std::function<void()> onBeforePerformClick() const;
    void setOnBeforePerformClick(std::function<void()> hook);

    // The successful actions, oldest first (a copy).
    [[nodiscard]] std::vector<RecordedAction> recordedActions() const;
    // The locators the snapshots handed out, by reference id (a copy): no
    // more than the reference store keeps of a session, that is the newest
    // kRetainedLocators whose expiry has not passed (checked at each capture).
    [[nodiscard]] std::map<std::string, ElementLocator> activeLocators() const;
    static constexpr size_t kRetainedLocators = 500;

    // ----- Scenario controls. Each holds the world mutex for its whole body;
    // none fails, and an unmatched pid or id changes nothing. -----
    // A fresh world, an empty log and locator map, permission granted and
    // snapshot numbering from 1; the settings, reasons and hook stay.
    void reset();
    void simulatePermission(bool isGranted);
    void simulatePermissionChange(DriverPermissionStatus::State state);
    // The element at `pathIndices` in the first window of the first
    // application with `appPid` gets `newTitle`.
    void simulateUIChange(int32_t appPid, const std::vector<int64_t>& pathIndices,
                          const std::string& newTitle);
    // In every window of the first application with `appPid`, the first element
    // with `elementId` (depth-first, an element before its children).
    void simulateTitleChange(int32_t appPid, const std::string& elementId, const std::string& newTitle);
    // Moves the element within its parent's children to `newIndex`, clamped to
    // the remaining siblings. The root cannot move.
    void simulateElementShift(int32_t appPid, const std::string& windowId, const std::string& elementId,
                              int64_t newIndex);
    // Puts the window in front of the application's windows.
    void simulateModalOpened(int32_t appPid, MockWindowRef modalWindow);
    // In every window of the application, removes the first element with the
    // id. The root cannot be removed.
    void simulateElementRemoved(int32_t appPid, const std::string& elementId);
    // The three remove every application with the pid.
    void simulateProcessExit(int32_t pid);
    void simulateAppTerminated(int32_t pid);
    void removeApp(int32_t pid);
    // Removes every application with `oldPid`, then appends `newApp`.
    void simulatePidRecycle(int32_t oldPid, MockAppRef newApp);
    void addApp(MockAppRef app);
    // The live element the locator designates, or nullptr: the first
    // application with its pid, among its windows with the locator's window id
    // (all when it has none) the first in which the path resolves.
    [[nodiscard]] MockElementRef findSimulatedElement(const ElementLocator& locator) const;

  private:
    struct WalkContext;

    [[nodiscard]] MockAppRef firstAppLocked(int32_t pid) const;
    [[nodiscard]] VerificationOutcome verifyLocked(const ElementLocator& locator) const;
    [[nodiscard]] std::optional<UIElementNode> visitLocked(WalkContext& context,
                                                           const MockElementRef& element, int64_t depth,
                                                           const std::vector<int64_t>& path);
    // Throws the simulated refusal for `action` when the mode is handover.
    void checkSimulatedHandoverLocked(const std::string& action) const;
    void removeAppsLocked(int32_t pid);
    void recordLocked(RecordedAction action);
    // Stores the capture's locators (a later one replaces an earlier of the
    // same id), then drops the expired and the oldest beyond kRetainedLocators.
    void retainLocatorsLocked(const std::vector<ElementLocator>& locators);

    const Clock& clock_;

    std::atomic<bool> allowPhysicalKeyboard_{false};
    std::atomic<DesktopInteractionMode> interactionMode_{DesktopInteractionMode::isolated};
    // Guards the settings below; never held while taking mutex_.
    mutable std::mutex settingsMutex_;
    std::shared_ptr<HandoverConsentStore> handoverConsentStore_;
    std::string activeSessionId_ = "default";
    std::optional<std::string> simulatedHandoverInterruptionReason_;
    std::optional<std::string> simulatedUserInputActiveReason_;
    std::function<void()> onBeforePerformClick_;

    // The world and everything below: guarded by mutex_.
    mutable std::mutex mutex_;
    std::vector<MockAppRef> apps_;
    bool isSimulatedPermissionGranted_ = true;
    bool simulatedCanPrompt_ = false;  // kept for embedding code; no operation reads it
    int64_t activeSnapshotIndex_ = 1;
    // The retained locators in the order they were stored, and where each
    // reference id sits in that order.
    std::map<uint64_t, ElementLocator> retainedLocators_;
    std::map<std::string, uint64_t> retainedOrder_;
    uint64_t nextRetainedSequence_ = 0;
    std::vector<RecordedAction> recordedActions_;
};

}  // namespace kestrane
