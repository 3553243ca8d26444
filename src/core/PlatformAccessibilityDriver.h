#pragma once
// The seam between the desktop service and an operating system's accessibility
// layer. Everything done to another application's user interface goes through
// one object implementing this interface: the mock driver, the stand-by
// unverified driver and, later, a platform driver.
//
// A driver is one shared object: settings written through any holder are seen
// by all holders. The desktop service writes allowPhysicalKeyboard,
// interactionMode and handoverConsentStore once when it is built, and
// activeSessionId before each perform operation. Every operation is
// synchronous; failures are thrown as DriverError (checkPermissions never
// fails), and the desktop service converts them with ServiceError::from.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DesktopAction.h"
#include "core/DesktopModel.h"
#include "core/DriverInputs.h"
#include "core/DriverResults.h"
#include "core/ElementLocator.h"
#include "core/ElementTree.h"
#include "core/InteractionMode.h"
#include "core/KeyCombo.h"

namespace kestrane {

// The desktop service's store of operator handover grants (desktop layer). A
// driver only holds and consults it.
class HandoverConsentStore;

// The answer of captureSnapshot: the element tree and the locators of the
// element references in it.
struct SnapshotCapture {
    SnapshotResult snapshot;
    std::vector<ElementLocator> locators;
};

class PlatformAccessibilityDriver {
  public:
    virtual ~PlatformAccessibilityDriver() = default;

    // ----- Settings -----

    // Whether the driver may inject keyboard events (typing, key presses).
    [[nodiscard]] virtual bool allowPhysicalKeyboard() const = 0;
    virtual void setAllowPhysicalKeyboard(bool allow) = 0;

    // How actions may touch the shared desktop. An implementation that does
    // not store it reads `isolated` when it allows the keyboard, else
    // `background`, and drops writes.
    [[nodiscard]] virtual DesktopInteractionMode interactionMode() const {
        return allowPhysicalKeyboard() ? DesktopInteractionMode::isolated
                                       : DesktopInteractionMode::background;
    }
    virtual void setInteractionMode(DesktopInteractionMode) {}

    // Where handover grants are looked up before a handover-mode action.
    // Default: none, and a written reference is released.
    [[nodiscard]] virtual std::shared_ptr<HandoverConsentStore> handoverConsentStore() const {
        return nullptr;
    }
    virtual void setHandoverConsentStore(std::shared_ptr<HandoverConsentStore>) {}

    // The session on whose behalf the next action runs. Default: always
    // "default", writes dropped.
    [[nodiscard]] virtual std::string activeSessionId() const { return "default"; }
    virtual void setActiveSessionId(const std::string&) {}

    // ----- Operations -----

    // Never fails. With promptIfNeeded a driver that can prompt asks the
    // operating system to show its permission prompt.
    [[nodiscard]] virtual DriverPermissionStatus checkPermissions(bool promptIfNeeded) = 0;
    [[nodiscard]] virtual std::vector<AppInfo> listApplications() = 0;
    // applicationNotFound when nothing matches; ambiguousApplicationName when
    // several do and none can be picked.
    [[nodiscard]] virtual ResolvedApp resolveApplication(const AppQuery& query) = 0;
    [[nodiscard]] virtual std::vector<WindowInfo> listWindows() = 0;
    // Snapshot numbering: when options.snapshotNumber holds N, the snapshot id
    // is "s<N>" and every reference id "@s<N>:e<k>", with exactly that N; the
    // driver's own count is neither used nor advanced. The desktop service
    // reserves N from the reference store, one above the highest the session
    // has used in any process, so a reference id once handed out never names
    // another element, whichever process captured later. Element state a
    // driver keeps by reference id must therefore not assume ids unique
    // across sessions or across unnumbered captures. Without a number the
    // driver numbers the capture from its own count (internal captures whose
    // references are never handed out).
    [[nodiscard]] virtual SnapshotCapture captureSnapshot(const ResolvedApp& app,
                                                          const SnapshotOptions& options) = 0;
    // One action on the element the request's locator denotes, of any kind
    // core/DesktopAction.h marks as an element action. Accessibility writes
    // send no keystrokes; an action whose input is the keyboard may run only
    // as allowPhysicalKeyboard and interactionMode allow.
    virtual ActionExecutionResult performElementAction(const ElementActionRequest& request) = 0;
    virtual ActionExecutionResult performPress(const KeyCombo& combo, const ResolvedApp& targetApp,
                                               const std::optional<WindowInfo>& targetWindow) = 0;
    // Whether the live element still is the one the locator denotes.
    [[nodiscard]] virtual VerificationOutcome verifyElement(const ElementLocator& locator) = 0;
    // Throws DriverError elementNotActionable when the live element is known
    // to refuse the request's action (any action on a disabled element, a
    // set-value on a text the application marks read-only or a text on a
    // number field, a cleared type into a text that is not editable), and
    // the click's own unsupportedInputMode for an element that offers no
    // action a click would use;
    // silent when it takes it or nothing can be told (the
    // element not found, say: the action's own road reports that). Sends
    // nothing to the application. The desktop service asks before it makes
    // a ticket, so no person approves a change that can never happen.
    // Default: silent.
    virtual void assertCanTake(const ElementActionRequest& request) { (void)request; }
    // verifyElement of the request's locator, then, when it verified,
    // assertCanTake: what the desktop service asks before a ticket. A driver
    // that finds the live element once for both overrides it.
    [[nodiscard]] virtual VerificationOutcome verifyAndAssertCanTake(const ElementActionRequest& request) {
        VerificationOutcome outcome = verifyElement(request.locator);
        if (outcome.isVerified) assertCanTake(request);
        return outcome;
    }
    // Whether performPress refuses the combination on this platform (its
    // quit, close and force-quit shortcuts). The desktop service asks before
    // it makes a ticket, so no person is asked to approve a press that can
    // never run. Never fails. Default: the destructive combinations.
    [[nodiscard]] virtual bool isBlockedShortcut(const KeyCombo& combo) { return combo.isDestructive(); }
};

}  // namespace kestrane
