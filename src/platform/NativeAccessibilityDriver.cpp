#include "platform/NativeAccessibilityDriver.h"

#include <errno.h>

#include <cmath>

#include "core/DriverError.h"
#include "desktop/SelfTargetGuard.h"
#include "support/Numbers.h"

namespace kestrane::platform {

namespace {

using Status = VerificationOutcome::Status;

constexpr std::string_view kTrustedGuidance = "Accessibility control is trusted.";
constexpr std::string_view kUntrustedGuidance =
    "Accessibility control is not trusted. Next: run kestrane inside the desktop session with its "
    "accessibility bus (at-spi2-core) running, then retry.";

}  // namespace

NativeAccessibilityDriver::NativeAccessibilityDriver(const NativeDriverParts& parts)
    : accessibility_(parts.accessibility),
      workspace_(parts.workspace),
      clock_(parts.clock),
      selfPid_(parts.selfPid),
      resolver_(parts.workspace, parts.accessibility),
      reader_(parts.accessibility, parts.clock),
      executor_(ExecutorParts{parts.accessibility, parts.workspace, parts.input, parts.monotonicClock,
                              parts.sleeper, parts.environment}) {}

DriverPermissionStatus NativeAccessibilityDriver::checkPermissions(bool) {
    const bool trusted = accessibility_.isAvailable();
    DriverPermissionStatus status;
    status.state = trusted ? DriverPermissionStatus::State::granted : DriverPermissionStatus::State::denied;
    status.isGranted = trusted;
    status.canPrompt = false;  // Linux has no prompt that grants accessibility control
    status.platform = std::string(platformName);
    status.osVersion = workspace_.osVersion();
    status.architecture = workspace_.architecture();
    status.guidance = std::string(trusted ? kTrustedGuidance : kUntrustedGuidance);
    return status;
}

void NativeAccessibilityDriver::assertAccessibilityTrusted(const std::string& operation) {
    if (!accessibility_.isAvailable()) {
        throw DriverError::permissionDenied("Linux accessibility bus (AT-SPI) is not reachable for '" +
                                            operation + "'.");
    }
}

std::vector<AppInfo> NativeAccessibilityDriver::listApplications() {
    return resolver_.listApplications();
}

ResolvedApp NativeAccessibilityDriver::resolveApplication(const AppQuery& query) {
    return resolver_.resolveApplication(query);
}

std::vector<WindowInfo> NativeAccessibilityDriver::listWindows() {
    return resolver_.listWindows();
}

SnapshotCapture NativeAccessibilityDriver::captureSnapshot(const ResolvedApp& app,
                                                           const SnapshotOptions& options) {
    SelfTargetGuard::assertNotSelfTarget(app, selfPid_);
    assertAccessibilityTrusted("snapshot");
    std::string snapshotId;
    if (options.snapshotNumber) {
        // The desktop service's number, unique for the session across
        // processes; the driver's own count is left alone.
        snapshotId = "s" + std::to_string(*options.snapshotNumber);
    } else {
        std::lock_guard lock(counterMutex_);
        const auto seconds = truncateToInt64(std::floor(clock_.now())).value_or(0);
        snapshotId = "s" + std::to_string(selfPid_) + "_" + std::to_string(seconds & 0xFFFF) + "_" +
                     std::to_string(snapshotCounter_);
        snapshotCounter_ += 1;  // a capture that fails keeps its number consumed
    }
    CaptureResult capture = reader_.captureSnapshot(app, options, snapshotId);
    registry_.registerSnapshot(snapshotId, std::move(capture.elementMap));
    return SnapshotCapture{std::move(capture.snapshot), std::move(capture.locators)};
}

ElementRef NativeAccessibilityDriver::verifiedElement(const ElementLocator& locator,
                                                      const std::string& action, ElementRef* window) {
    assertAccessibilityTrusted(action);
    // The element verification found is the one acted on: reference texts
    // repeat across sessions ("@s1:e2" in each), so a look-up by text in the
    // shared registry could hand over another session's element.
    ElementRef element;
    const VerificationOutcome outcome = verifyLiveElement(locator, element, window);
    if (!outcome.isVerified) throw DriverError::targetVerificationFailed(outcome.reason);
    if (!element) throw DriverError::elementNotFound(locator.refId);
    return element;
}

ActionExecutionResult NativeAccessibilityDriver::performElementAction(const ElementActionRequest& request) {
    SelfTargetGuard::assertNotSelfTarget(request.locator, selfPid_);
    const std::string action(toString(request.action));
    if (inputOf(request.action) == DesktopInput::keyboard && !executor_.allowPhysicalKeyboard) {
        throw DriverError::pilotKeyboardDisabled(action, "This launch does not have typing enabled.");
    }
    ElementRef window;
    const ElementRef element = verifiedElement(request.locator, action, &window);
    return executor_.performElementAction(element, request, window ? ShownRule(window) : ShownRule{});
}

ActionExecutionResult NativeAccessibilityDriver::performPress(const KeyCombo& combo,
                                                              const ResolvedApp& targetApp,
                                                              const std::optional<WindowInfo>& targetWindow) {
    SelfTargetGuard::assertNotSelfTarget(targetApp, selfPid_);
    if (!executor_.allowPhysicalKeyboard) {
        throw DriverError::pilotKeyboardDisabled("press", "This launch does not have typing enabled.");
    }
    assertAccessibilityTrusted("press");
    // No element: nothing to verify.
    return executor_.performPress(combo, targetApp, targetWindow);
}

void NativeAccessibilityDriver::assertCanTake(const ElementActionRequest& request) {
    if (!takesTheCheck(request)) return;
    ElementRef element;
    if (!verifyLiveElement(request.locator, element).isVerified || !element) return;
    executor_.assertCanTake(element, request);
}

VerificationOutcome NativeAccessibilityDriver::verifyAndAssertCanTake(const ElementActionRequest& request) {
    ElementRef element;
    VerificationOutcome outcome = verifyLiveElement(request.locator, element);
    if (!outcome.isVerified) return outcome;
    registry_.registerLiveElement(request.locator.refId, element);
    if (element && takesTheCheck(request)) executor_.assertCanTake(element, request);
    return outcome;
}

bool NativeAccessibilityDriver::takesTheCheck(const ElementActionRequest& request) {
    if (!targetsElement(request.action) || !accessibility_.isAvailable()) return false;
    SelfTargetGuard::assertNotSelfTarget(request.locator, selfPid_);
    return true;
}

VerificationOutcome NativeAccessibilityDriver::verifyElement(const ElementLocator& locator) {
    ElementRef element;
    VerificationOutcome outcome = verifyLiveElement(locator, element);
    if (outcome.isVerified) registry_.registerLiveElement(locator.refId, element);
    return outcome;
}

VerificationOutcome NativeAccessibilityDriver::verifyLiveElement(const ElementLocator& locator,
                                                                 ElementRef& found, ElementRef* window) {
    const std::string& refId = locator.refId;
    const auto fail = [&](Status status, std::string reason) {
        return VerificationOutcome::make(status, refId, std::move(reason), std::nullopt, std::nullopt);
    };
    const int32_t pid = locator.targetPid;
    const std::string pidText = std::to_string(pid);

    if (locator.isExpired(clock_)) {
        return fail(Status::targetNotFound, "Locator has expired. Capture a fresh snapshot.");
    }
    const std::optional<RunningAppFacts> running = pid >= 1 ? workspace_.application(pid) : std::nullopt;
    if (pid < 1 || workspace_.signalZero(pid) == ESRCH || (running && running->isTerminated)) {
        return fail(Status::processExited, "Target application PID " + pidText + " is no longer running.");
    }
    if (locator.processStartTime > 0) {
        const double live = resolver_.getProcessStartTime(pid);
        if (std::fabs(live - locator.processStartTime) > 0.001) {
            return fail(Status::processRecycled,
                        "Target PID " + pidText +
                            " was recycled by a different process instance (start time "
                            "mismatch: expected " +
                            formatMessageNumber(locator.processStartTime) + ", live " +
                            formatMessageNumber(live) + ").");
        }
    }
    if (locator.bundleId) {
        const std::optional<std::string> live = running ? running->bundleIdentifier : std::nullopt;
        if (live != locator.bundleId) {
            return fail(Status::processRecycled, "Target PID " + pidText + " bundle ID mismatch: expected '" +
                                                     *locator.bundleId + "', got '" + live.value_or("none") +
                                                     "'.");
        }
    }

    ReadSession session(accessibility_);
    const ElementRef appElement = accessibility_.applicationElement(pid);
    const auto windows = session.elements(appElement, "AXWindows");
    if (!windows || windows->empty()) {
        return fail(Status::windowClosed,
                    "Target application PID " + pidText + " has no accessible open windows.");
    }
    const ElementRef& first = windows->front();
    if (session.boolean(first, "AXModal") == true && windows->size() > 1 &&
        (!locator.windowId || *locator.windowId != session.windowIdentifier(first))) {
        return fail(Status::targetMutated, "Target window is occluded by modal dialog '" +
                                               session.string(first, "AXTitle").value_or("Modal Dialog") +
                                               "'. Mutation refused.");
    }

    ElementRef root = appElement;
    if (locator.rootKind == ElementRootKind::window) {
        root = first;
        if (locator.windowId) {
            root = nullptr;
            for (const ElementRef& window : *windows) {
                if (session.windowIdentifier(window) == *locator.windowId) {
                    root = window;
                    break;
                }
            }
            if (!root) {
                return fail(Status::windowClosed,
                            "Target window '" + *locator.windowId + "' is closed or inaccessible.");
            }
        }
    }

    ElementRef element = root;
    ElementRef windowOnPath = root == appElement ? nullptr : root;
    for (size_t depth = 0; depth < locator.pathIndices.size(); ++depth) {
        const int64_t index = locator.pathIndices[depth];
        const auto children = session.elements(element, "AXChildren");
        if (!children || index < 0 || index >= static_cast<int64_t>(children->size())) {
            return fail(Status::targetNotFound, "Element path index " + std::to_string(index) + " at depth " +
                                                    std::to_string(depth) +
                                                    " does not exist in live hierarchy (UI shifted).");
        }
        element = (*children)[static_cast<size_t>(index)];
        if (depth == 0 && root == appElement) windowOnPath = element;
    }

    const std::string liveRole = session.string(element, "AXRole").value_or("AXUnknown");
    if (liveRole != locator.role) {
        return fail(Status::targetChanged,
                    "Element role mutated: expected '" + locator.role + "', got '" + liveRole + "'.");
    }
    if (locator.subrole) {
        const auto live = session.string(element, "AXSubrole");
        if (live != locator.subrole) {
            return fail(Status::targetChanged, "Element subrole mutated: expected '" + *locator.subrole +
                                                   "', got '" + live.value_or("nil") + "'.");
        }
    }
    if (locator.identifier) {
        const auto live = session.string(element, "AXIdentifier");
        if (live != locator.identifier) {
            return fail(Status::targetChanged, "Element identifier mutated: expected '" +
                                                   *locator.identifier + "', got '" + live.value_or("nil") +
                                                   "'.");
        }
    }
    if (locator.titleHash) {
        const auto live = AXElementReader::computeTitleHash(session.string(element, "AXTitle"));
        if (live != locator.titleHash) {
            return fail(Status::targetChanged, "Element title mutated: hash '" + live.value_or("") +
                                                   "' does not match expected '" + *locator.titleHash + "'.");
        }
    }

    found = element;
    if (window) *window = windowOnPath;
    return VerificationOutcome::match(refId, locator.canonicalTargetString());
}

}  // namespace kestrane::platform
