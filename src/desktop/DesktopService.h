#pragma once
// The desktop service: the one implementation of DesktopServiceProtocol,
// behind every desktop tool of the MCP engine and every desktop command of the
// command line. It holds the platform driver and the four stores (element
// references, approval tickets, session locks, handover consent), enforces the
// application allow-scope on what it reads and touches, runs the mutating
// actions through the takeover, self-target, scope, interaction-mode and
// approval checks, executes approved tickets once, and verifies live state.
//
// Errors: DriverError, ApprovalError and ReferenceStoreError never leave the
// service; they are converted with ServiceError::from at this boundary. Other
// errors (ServiceError raised by a store, RemoteError selfTargetForbidden from
// the self-target guard) pass unchanged.
//
// Threads: every operation runs on the caller's thread and may block in the
// driver or on store files. The service's own state is the configuration and
// the per-application snapshot cache, each behind its own mutex held only
// while it is read or written; the stores and the driver guard themselves.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ApprovalStoreProtocol.h"
#include "core/DesktopAction.h"
#include "core/DesktopServiceProtocol.h"
#include "core/DriverError.h"
#include "core/PlatformAccessibilityDriver.h"
#include "core/ServiceError.h"
#include "desktop/HandoverConsentStore.h"
#include "desktop/ReferenceStore.h"
#include "desktop/SessionLockManager.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {

// Where the defaults of the service's collaborators come from. Production
// leaves every field unset (the process environment, the real uid, this
// process's pid); tests pass their own.
struct DesktopServiceHost {
    // Locates the runtime directory of the default approval store (TMPDIR).
    const Environment* environment = nullptr;
    // The owner the default stores require of their files.
    std::optional<uid_t> uid;
    // The process that must never be a target.
    std::optional<int32_t> selfPid;
};

class DesktopService final : public DesktopServiceProtocol {
  public:
    // Ticket and press-locator lifetime when the service makes its own.
    static constexpr double defaultTicketLifetime = 900;
    static constexpr double defaultSessionLockLifetime = 900;

    // `driver` and `referenceStore` are required (std::invalid_argument when
    // null). A null approval store becomes an ApprovalStore in the runtime
    // directory's "approvals" folder with 900-second tickets (its failure
    // passes unchanged and nothing else is made); a null session lock manager
    // one in the reference store's directory; a null consent store one in the
    // session lock manager's directory. Then the driver receives, in this
    // order, the keyboard permission and interaction mode of the
    // configuration and the consent store. `clock` must outlive the service.
    DesktopService(std::shared_ptr<PlatformAccessibilityDriver> driver,
                   std::shared_ptr<ReferenceStore> referenceStore,
                   std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                   std::shared_ptr<SessionLockManager> sessionLockManager,
                   std::shared_ptr<HandoverConsentStore> handoverConsentStore,
                   DesktopServiceConfiguration configuration, const Clock& clock,
                   DesktopServiceHost host = {});

    DesktopService(const DesktopService&) = delete;
    DesktopService& operator=(const DesktopService&) = delete;

    [[nodiscard]] const std::shared_ptr<PlatformAccessibilityDriver>& driver() const { return driver_; }
    [[nodiscard]] const std::shared_ptr<ReferenceStore>& referenceStore() const { return referenceStore_; }
    [[nodiscard]] const std::shared_ptr<ApprovalStoreProtocol>& approvalStore() const {
        return approvalStore_;
    }
    [[nodiscard]] const std::shared_ptr<SessionLockManager>& sessionLockManager() const {
        return sessionLockManager_;
    }
    [[nodiscard]] const std::shared_ptr<HandoverConsentStore>& handoverConsentStore() const {
        return handoverConsentStore_;
    }

    // A copy of the configuration in force.
    [[nodiscard]] DesktopServiceConfiguration configuration() const;
    // Stores the new configuration (as given: no trimming or forcing), then
    // sets the driver's keyboard permission and then its interaction mode from
    // it. The consent store is not pushed again. The next operation uses it.
    void setConfiguration(DesktopServiceConfiguration configuration);
    // Changes one or more fields in place (under the same lock, so concurrent
    // changes of different fields are all kept), then pushes to the driver as
    // setConfiguration. `change` must not call back into the service.
    void updateConfiguration(const std::function<void(DesktopServiceConfiguration&)>& change);

    // The allow-scope rule: true when the allow-list is empty or an entry
    // (lower-cased) is "*", the pid, "pid:" + pid, the lower-cased bundle id,
    // or equal to or contained in the lower-cased non-empty name.
    [[nodiscard]] static bool isAppWithinAllowScope(const std::vector<std::string>& allowedApps, int32_t pid,
                                                    const std::optional<std::string>& name,
                                                    const std::optional<std::string>& bundleId);
    [[nodiscard]] bool isAppWithinAllowScope(int32_t pid, const std::optional<std::string>& name,
                                             const std::optional<std::string>& bundleId) const;

    using DesktopServiceProtocol::executeTicket;
    using DesktopServiceProtocol::permissions;
    using DesktopServiceProtocol::press;
    using DesktopServiceProtocol::snapshot;
    using DesktopServiceProtocol::status;

    // ----- Reading -----
    DriverPermissionStatus status(bool promptIfNeeded) override;
    DriverPermissionStatus permissions(bool promptIfNeeded) override;
    // Filtered by the allow-scope, in the driver's order.
    std::vector<AppInfo> listApplications() override;
    // Filtered by the allow-scope (a failing application list only loses the
    // bundle-id match), in the driver's order.
    std::vector<WindowInfo> listWindows() override;
    // Reserves the session's next snapshot number from the reference store
    // (options.snapshotNumber is replaced), captures under that number, stores
    // the references under the session, and attaches the diff against the
    // previous snapshot of the same pid. A capture that fails has used its number.
    SnapshotResult snapshot(const std::string& app, const SnapshotOptions& options,
                            const std::optional<std::string>& sessionId) override;
    // snapshot with the default options, except that the session's user
    // snapshot stays the one it was.
    SnapshotResult inspectionSnapshot(const std::string& app, const std::optional<std::string>& sessionId) override;

    // ----- Actions (DesktopServiceActions.cpp) -----
    // The element road below; with approval required and
    // ticketTypingBeforeInputChecks, a keyboard action makes its ticket from
    // the reference and assertActionCanRun alone.
    ServiceActionResult performElementAction(const DesktopActionRequest& request,
                                             const std::optional<std::string>& sessionId) override;
    ServiceActionResult press(const std::string& combo, const std::optional<std::string>& app,
                              const std::optional<std::string>& windowId,
                              const std::optional<std::string>& sessionId) override;

    // ----- Tickets -----
    ApprovalTicket approveTicket(const std::string& ticketId,
                                 const std::optional<std::string>& approvedBy) override;
    ApprovalTicket rejectTicket(const std::string& ticketId, const std::optional<std::string>& rejectedBy,
                                const std::optional<std::string>& reason) override;
    // Runs an approved ticket's action once (DesktopServiceTickets.cpp).
    ActionExecutionResult executeTicket(const std::string& ticketId,
                                        const std::optional<std::string>& expectedAction,
                                        const std::optional<std::string>& expectedRefId,
                                        const std::optional<StringMap>& expectedArguments,
                                        const std::optional<std::string>& sessionId,
                                        const std::optional<std::string>& callerId,
                                        const std::optional<std::string>& spaceId) override;
    std::optional<ApprovalTicket> getTicket(const std::string& ticketId) override;
    std::vector<ApprovalTicket> listTickets(const std::optional<TicketStatus>& status) override;

    // The argument map a ticket was made with, rebuilt from its refId and
    // metadata by its action; empty for an unknown action. Never fails.
    [[nodiscard]] static StringMap extractArgumentsDictionary(const ApprovalTicket& ticket);

    // ----- Snapshot analysis -----
    SnapshotDiffResult diffSnapshots(const SnapshotResult& base, const SnapshotResult& target) override;
    std::vector<ElementQueryResult> queryElements(const SnapshotResult& snapshot,
                                                  const ElementQueryCriteria& criteria) override;

    // ----- Live state (DesktopServiceVerification.cpp) -----
    // Every failure is reported inside the result.
    StateVerificationResult verifyState(const std::string& refId,
                                        const std::optional<std::string>& expectedRole,
                                        const std::optional<std::string>& expectedValue,
                                        const std::optional<std::string>& expectedDesc,
                                        const std::optional<std::string>& sessionId) override;
    // The locator itself while it verifies, else its one unmistakable match in
    // the same window; targetVerificationFailed otherwise. Driver errors are
    // converted like everywhere else in the service.
    ElementLocator selfHealLocator(const ElementLocator& locator,
                                   const std::optional<std::string>& sessionId) override;
    // The live node of a locator in a captured tree: by path when the node
    // there has the locator's role, else the first node (depth-first) with
    // that role and the locator's non-empty identifier.
    [[nodiscard]] static const UIElementNode* findLiveNode(const UIElementNode* root,
                                                           const ElementLocator& locator);

    // ----- Takeover and clean-up -----
    SessionLockRecord initiateTakeover(const std::string& sessionId, const std::string& operatorId,
                                       const std::optional<std::string>& reason) override;
    SessionLockRecord releaseTakeover(const std::string& sessionId,
                                      const std::optional<std::string>& checkpoint) override;
    SessionLockRecord getSessionControlStatus(const std::string& sessionId) override;
    CleanupSummary cleanupExpiredState() override;

  private:
    using Configuration = DesktopServiceConfiguration;

    // The body of snapshot and inspectionSnapshot; `forUser` makes the
    // capture the session's user snapshot.
    [[nodiscard]] SnapshotResult captureAndStore(const std::string& app, const SnapshotOptions& options,
                                                 const std::optional<std::string>& sessionId, bool forUser);

    // ----- Checks shared by the action road and ticket execution. Each takes
    // the configuration the operation read once at its start. -----

    [[nodiscard]] static std::string sessionOrDefault(const Configuration& configuration,
                                                      const std::optional<std::string>& sessionId);
    // appOutOfScope unless the allow-scope rule admits the application; it is
    // named by its name, else its bundle id, else "PID <pid>".
    static void assertAppInAllowScope(const Configuration& configuration, int32_t pid,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& bundleId);
    // The stored locator of a reference (elementNotFound when the session or
    // the reference is missing; other store errors converted), refused when it
    // targets this program.
    [[nodiscard]] ElementLocator resolveLocator(const std::string& refId, const std::string& sessionId);
    // humanTakeoverActive while a person has taken the session over.
    void assertSessionNotUnderTakeover(const std::string& sessionId);
    // The allow-scope rule for a locator's application (its name resolved
    // from the pid, a failed resolution ignored).
    void assertLocatorInAllowScope(const Configuration& configuration, const ElementLocator& locator);
    // The interaction-mode rule for actions that may move focus.
    void assertForegroundFocusActionPermitted(const Configuration& configuration, std::string_view action,
                                              const ElementLocator& locator, const std::string& sessionId);
    // The keyboard-input refusals of type and press: background mode, then
    // keyboard permission off.
    static void assertKeyboardInputPermitted(const Configuration& configuration, std::string_view action);
    // The handover grant check for a locator's application and window.
    void requireHandoverGrantForLocator(const std::string& sessionId, const ElementLocator& locator,
                                        std::string_view action);
    // targetVerificationFailed (or the converted driver error) unless the live
    // element still verifies.
    void verifyLiveTargetOrThrow(const ElementLocator& locator);
    // The same for the outcome `verify` gives.
    static void verifiedOrThrow(const std::function<VerificationOutcome()>& verify);
    // Converts a driver failure; on an interrupted handover it first marks the
    // session's grant interrupted and latches a human takeover by
    // "handover_guard". The caller throws the result.
    [[nodiscard]] ServiceError mapAndLatchDriverFailure(const DriverError& error,
                                                        const std::string& sessionId);

    // The interaction-mode and keyboard rules of an element action's input
    // (core/DesktopAction.h), for the session it runs in.
    void assertElementInputPermitted(const Configuration& configuration, DesktopAction action,
                                     const ElementLocator& locator, const std::string& sessionId);
    // What the action would answer after approval, asked before a ticket:
    // the live element must verify and be able to take the action (the
    // driver's verifyAndAssertCanTake, converted). Sends nothing.
    void assertActionCanRun(const DesktopActionRequest& request, const ElementLocator& locator);
    // The road of an element action up to the branch; returns the locator.
    [[nodiscard]] ElementLocator prepareElementAction(const Configuration& configuration,
                                                      DesktopAction action, const std::string& refId,
                                                      const std::string& sessionId);
    // The approval branch: a pending ticket carrying the request's approval
    // arguments (core/DesktopAction.h) as its arguments and metadata.
    // What the ticket of `request` on `locator` is for, in words: the
    // action, the element's role, label and identifier, the application's name and
    // pid; for typing and set-value the text itself, quoted whole, except in a
    // secure field, whose text never goes in: only its length does.
    [[nodiscard]] std::string ticketTargetText(const DesktopActionRequest& request, const ElementLocator& locator);
    static constexpr size_t kTicketIdentifierCharacters = 60;
    [[nodiscard]] ServiceActionResult requestApproval(const DesktopActionRequest& request,
                                                      const ElementLocator& locator,
                                                      const std::string& sessionId);
    // The one body of every element action: the road up to the branch and
    // assertActionCanRun, then a pending ticket or the driver's action.
    [[nodiscard]] ServiceActionResult runElementAction(const DesktopActionRequest& request,
                                                       const std::optional<std::string>& sessionId);
    // The name the driver resolves for a pid, or none on any failure.
    [[nodiscard]] std::optional<std::string> resolvedNameForPid(int32_t pid);
    // Invalidates a ticket, ignoring any failure of the store.
    void invalidateQuietly(const std::string& ticketId, const std::string& reason) noexcept;
    // Before a consumed press ticket runs: its pid must still be the approved
    // application. Invalidates the ticket and throws otherwise.
    void verifyPressTargetOrThrow(const ApprovalTicket& ticket);
    // Runs the consumed ticket's action through the driver.
    [[nodiscard]] ActionExecutionResult runTicketAction(const ApprovalTicket& ticket);

    std::shared_ptr<PlatformAccessibilityDriver> driver_;
    std::shared_ptr<ReferenceStore> referenceStore_;
    std::shared_ptr<ApprovalStoreProtocol> approvalStore_;
    std::shared_ptr<SessionLockManager> sessionLockManager_;
    std::shared_ptr<HandoverConsentStore> handoverConsentStore_;
    const Clock& clock_;
    int32_t selfPid_;

    mutable std::mutex configurationLock_;
    DesktopServiceConfiguration configuration_;

    std::mutex snapshotLock_;                                  // guards lastSnapshotByApp_ only
    std::map<std::string, SnapshotResult> lastSnapshotByApp_;  // by pid in decimal
};

}  // namespace kestrane
