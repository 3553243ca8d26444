// Execution of an approved ticket: the action it authorises runs once, on the
// target, arguments and session it was made for, under the takeover,
// allow-scope and interaction-mode rules in force now, and only after the
// live target still matches.
//
// Order: checks on a copy of the ticket (nothing changes when they fail),
// then consumption (single use is the store's), then the digests and the live
// target on the consumed ticket (a mismatch there invalidates it), then the
// driver action. A failure after consumption never lets the ticket run again.

#include <cmath>

#include "core/RemoteError.h"
#include "desktop/DesktopService.h"
#include "desktop/DesktopServiceErrors.h"
#include "desktop/SelfTargetGuard.h"

namespace kestrane {

using detail::convertingErrors;

namespace {

std::optional<std::string> metadataValue(const ApprovalTicket& ticket, const std::string& key) {
    const auto found = ticket.metadata.find(key);
    if (found == ticket.metadata.end()) return std::nullopt;
    return found->second;
}

// Start times closer than this are the same process instance.
constexpr double kStartTimeTolerance = 0.001;

}  // namespace

DesktopServiceProtocol::StringMap DesktopService::extractArgumentsDictionary(const ApprovalTicket& ticket) {
    const std::optional<DesktopAction> action = desktopActionFromString(ticket.action);
    return action ? approvalArgumentsOfTicket(*action, ticket) : StringMap{};
}

void DesktopService::invalidateQuietly(const std::string& ticketId, const std::string& reason) noexcept {
    try {
        (void)approvalStore_->invalidateTicket(ticketId, reason);
    } catch (...) {
        // The caller raises the failure that made it invalidate; a store that
        // cannot record the invalidation must not hide it. The ticket is
        // consumed already, so it cannot run again either way.
    }
}

void DesktopService::verifyPressTargetOrThrow(const ApprovalTicket& ticket) {
    // The press runs against the pid in the ticket. The approved application
    // may have quit during the wait and its pid been reused: ask the driver
    // what runs under that pid now.
    const ElementLocator& locator = ticket.locator;
    const std::string pidText = std::to_string(locator.targetPid);
    ResolvedApp live;
    try {
        live = driver_->resolveApplication(AppQuery::byPid(locator.targetPid));
    } catch (const DriverError& error) {
        if (error.kind == DriverError::Kind::applicationNotFound) {
            const std::string reason = "Target application PID " + pidText + " is no longer running.";
            invalidateQuietly(ticket.ticketId, reason);
            throw ServiceError::targetVerificationFailed(
                reason, std::string(toString(VerificationOutcome::Status::appTerminated)));
        }
        invalidateQuietly(ticket.ticketId, error.description());
        throw ServiceError::from(error);
    }

    const bool bundleChanged = locator.bundleId && live.bundleId != locator.bundleId;
    const bool startTimeChanged =
        locator.processStartTime > 0 && live.processStartTime > 0 &&
        std::fabs(live.processStartTime - locator.processStartTime) > kStartTimeTolerance;
    if (bundleChanged || startTimeChanged) {
        const std::string reason = "Target PID " + pidText + " was recycled by a different process instance.";
        invalidateQuietly(ticket.ticketId, reason);
        throw ServiceError::targetVerificationFailed(
            reason, std::string(toString(VerificationOutcome::Status::processRecycled)));
    }
    if (SelfTargetGuard::isSelfTarget(live, selfPid_)) {
        const RemoteError refusal = RemoteError::selfTargetForbidden();
        invalidateQuietly(ticket.ticketId, refusal.reason());
        throw refusal;
    }
}

ActionExecutionResult DesktopService::runTicketAction(const ApprovalTicket& ticket) {
    const ElementLocator& locator = ticket.locator;
    const std::optional<DesktopAction> action = desktopActionFromString(ticket.action);
    if (action && targetsElement(*action)) {
        // Only the approved arguments; a type runs with the default interval
        // and no return press.
        return driver_->performElementAction(elementActionRequest(requestOfTicket(*action, ticket), locator));
    }
    if (action == DesktopAction::press) {
        const std::string comboText = metadataValue(ticket, "combo").value_or("");
        const KeyCombo combo = KeyCombo::parse(comboText);
        if (combo.isDestructive() || driver_->isBlockedShortcut(combo)) {
            throw ServiceError::destructiveShortcutBlocked(comboText);
        }

        ResolvedApp target;
        target.pid = locator.targetPid;
        target.bundleId = locator.bundleId;
        target.processStartTime = locator.processStartTime;
        target.name = metadataValue(ticket, "app").value_or("");
        target.isActive = true;
        target.isHidden = false;

        // By id in the driver's own list: the allow-scope was checked above.
        std::optional<WindowInfo> window;
        if (locator.windowId && !locator.windowId->empty()) {
            try {
                for (WindowInfo& candidate : driver_->listWindows()) {
                    if (candidate.id == *locator.windowId) {
                        window = std::move(candidate);
                        break;
                    }
                }
            } catch (const std::exception&) {
                window.reset();
            }
        }
        return driver_->performPress(combo, target, window);
    }
    throw ServiceError::unsupportedOperation(
        ticket.action, "Action '" + ticket.action + "' cannot be resumed from an approval ticket.");
}

ActionExecutionResult DesktopService::executeTicket(const std::string& ticketId,
                                                    const std::optional<std::string>& expectedAction,
                                                    const std::optional<std::string>& expectedRefId,
                                                    const std::optional<StringMap>& expectedArguments,
                                                    const std::optional<std::string>& sessionId,
                                                    const std::optional<std::string>& callerId,
                                                    const std::optional<std::string>& spaceId) {
    return convertingErrors([&] {
        const Configuration config = configuration();

        // Checks on the ticket as it stands; a failure leaves it unchanged.
        const std::optional<ApprovalTicket> found = getTicket(ticketId);
        if (!found) throw ServiceError::ticketNotFound(ticketId);
        const ApprovalTicket& ticket = *found;
        const ElementLocator& locator = ticket.locator;

        // The ticket's own session decides takeover and handover, whatever
        // session the caller names.
        assertSessionNotUnderTakeover(ticket.sessionId);
        assertLocatorInAllowScope(config, locator);
        const std::optional<DesktopAction> ticketAction = desktopActionFromString(ticket.action);
        if (ticketAction && targetsElement(*ticketAction)) {
            assertElementInputPermitted(config, *ticketAction, locator, ticket.sessionId);
        } else if (ticketAction == DesktopAction::press) {
            assertKeyboardInputPermitted(config, "press");
            if (config.interactionMode == DesktopInteractionMode::handover) {
                std::optional<std::string> appName = metadataValue(ticket, "app");
                if (!appName) appName = resolvedNameForPid(locator.targetPid);
                (void)handoverConsentStore_->requireMatchingActiveGrant(ticket.sessionId, locator.targetPid,
                                                                        locator.bundleId, appName,
                                                                        locator.windowId, "press");
            }
        }

        if (expectedAction && *expectedAction != ticket.action) {
            throw ServiceError::actionMismatch(ticketId, *expectedAction, ticket.action);
        }
        if (expectedRefId && *expectedRefId != ticket.refId) {
            throw ServiceError::targetMismatch(ticketId, *expectedRefId, ticket.refId);
        }
        if (sessionId && *sessionId != ticket.sessionId) {
            throw ServiceError::sessionScopeMismatch(ticketId, ticket.sessionId, *sessionId);
        }
        // Caller and space bind only when both sides name one.
        if (callerId && ticket.callerId && *callerId != *ticket.callerId) {
            throw ServiceError::callerScopeMismatch(ticketId, *ticket.callerId, *callerId);
        }
        if (spaceId && ticket.spaceId && *spaceId != *ticket.spaceId) {
            throw ServiceError::spaceScopeMismatch(ticketId, *ticket.spaceId, *spaceId);
        }
        if (expectedArguments && !ticket.argumentsDigest.empty()) {
            const std::string computed = ApprovalTicket::computeArgumentsDigest(*expectedArguments);
            if (computed != ticket.argumentsDigest) {
                throw ServiceError::tamperedArgumentsDigest(ticketId, ticket.argumentsDigest, computed);
            }
        }

        // Single use. From here on only the consumed ticket counts.
        const ApprovalTicket consumed = approvalStore_->consumeTicket(ticketId);

        if (!consumed.targetDigest.empty()) {
            const std::string computed = ApprovalTicket::computeTargetDigest(consumed.locator);
            if (computed != consumed.targetDigest) {
                invalidateQuietly(ticketId, "Tampered target digest detected.");
                throw ServiceError::tamperedTargetDigest(ticketId, consumed.targetDigest, computed);
            }
        }
        // Every ticket of the five desktop actions is made with a non-empty
        // arguments digest, so an empty one means the key was removed from
        // the file; the metadata the action reads would then be unchecked.
        {
            const std::string computed =
                ApprovalTicket::computeArgumentsDigest(extractArgumentsDictionary(consumed));
            const bool digestRemoved =
                consumed.argumentsDigest.empty() && desktopActionFromString(consumed.action).has_value();
            if (digestRemoved ||
                (!consumed.argumentsDigest.empty() && computed != consumed.argumentsDigest)) {
                invalidateQuietly(ticketId, "Tampered arguments digest detected.");
                throw ServiceError::tamperedArgumentsDigest(ticketId, consumed.argumentsDigest, computed);
            }
        }

        if (consumed.action == "press") {
            verifyPressTargetOrThrow(consumed);
        } else {
            VerificationOutcome outcome;
            try {
                outcome = driver_->verifyElement(consumed.locator);
            } catch (const DriverError& error) {
                invalidateQuietly(ticketId, error.description());
                throw ServiceError::from(error);
            }
            if (!outcome.isVerified) {
                invalidateQuietly(ticketId, outcome.reason);
                throw ServiceError::targetVerificationFailed(outcome.reason,
                                                             std::string(toString(outcome.status)));
            }
        }

        driver_->setActiveSessionId(consumed.sessionId);
        try {
            return runTicketAction(consumed);
        } catch (const DriverError& error) {
            throw mapAndLatchDriverFailure(error, consumed.sessionId);
        }
    });
}

}  // namespace kestrane
