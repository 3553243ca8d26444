// The action road of the desktop service: the element actions (click, set
// value, focus, type) and press, and the checks they share with ticket
// execution.
//
// Order of the element actions: session, takeover, reference (with the
// self-target guard), allow-scope, interaction mode and keyboard, live
// verification and what the live element can take, then either a pending
// ticket (approval required) or the driver call. Nothing before the branch
// creates a ticket or sends anything to an application: a person is never
// asked to approve an action that could not run.

#include "core/DesktopAction.h"
#include "core/DigestEngine.h"
#include "core/TicketTarget.h"
#include "desktop/DesktopService.h"
#include "desktop/DesktopServiceErrors.h"
#include "desktop/SelfTargetGuard.h"
#include "support/Text.h"

namespace kestrane {

using detail::convertingErrors;

namespace {

constexpr std::string_view kKeyboardBackgroundReason =
    "Active interaction mode is 'background', which guarantees zero focus changes and zero keyboard "
    "injection.";
constexpr std::string_view kFocusBackgroundReason =
    "Active interaction mode is 'background', which never shifts focus or steals the active window.";
constexpr std::string_view kKeyboardDisabledReason = "This launch does not have typing enabled.";
constexpr std::string_view kPressUsage =
    "Keyboard combo press must be bound to a target application: --app <name|pid|bundleId>";
constexpr std::string_view kHandoverGuardOperator = "handover_guard";

}  // namespace

// ----- Shared checks -----

void DesktopService::assertSessionNotUnderTakeover(const std::string& sessionId) {
    const SessionLockRecord record = sessionLockManager_->getStatus(sessionId);
    if (record.controlState == SessionControlState::humanTakeover) {
        throw ServiceError::humanTakeoverActive(
            sessionId, record.takeoverReason.value_or("Operator in manual control."));
    }
}

std::optional<std::string> DesktopService::resolvedNameForPid(int32_t pid) {
    try {
        return driver_->resolveApplication(AppQuery::byPid(pid)).name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void DesktopService::assertLocatorInAllowScope(const Configuration& configuration,
                                               const ElementLocator& locator) {
    if (configuration.allowedApps.empty()) return;
    std::optional<ResolvedApp> resolved;
    try {
        resolved = driver_->resolveApplication(AppQuery::byPid(locator.targetPid));
    } catch (const std::exception&) {
        resolved.reset();
    }
    const std::optional<std::string> name = resolved ? std::optional(resolved->name) : std::nullopt;
    const std::optional<std::string> bundleId = locator.bundleId ? locator.bundleId
                                                : resolved       ? resolved->bundleId
                                                                 : std::nullopt;
    assertAppInAllowScope(configuration, locator.targetPid, name, bundleId);
}

void DesktopService::requireHandoverGrantForLocator(const std::string& sessionId,
                                                    const ElementLocator& locator, std::string_view action) {
    const std::optional<std::string> name = resolvedNameForPid(locator.targetPid);
    (void)handoverConsentStore_->requireMatchingActiveGrant(sessionId, locator.targetPid, locator.bundleId,
                                                            name, locator.windowId, action);
}

void DesktopService::assertForegroundFocusActionPermitted(const Configuration& configuration,
                                                          std::string_view action,
                                                          const ElementLocator& locator,
                                                          const std::string& sessionId) {
    switch (configuration.interactionMode) {
        case DesktopInteractionMode::background:
            throw ServiceError::sharedInputRequiresHandover(std::string(action),
                                                            std::string(kFocusBackgroundReason));
        case DesktopInteractionMode::handover:
            requireHandoverGrantForLocator(sessionId, locator, action);
            return;
        case DesktopInteractionMode::isolated:
            return;
    }
}

void DesktopService::assertKeyboardInputPermitted(const Configuration& configuration,
                                                  std::string_view action) {
    if (configuration.interactionMode == DesktopInteractionMode::background) {
        throw ServiceError::sharedInputRequiresHandover(std::string(action),
                                                        std::string(kKeyboardBackgroundReason));
    }
    if (!configuration.allowPhysicalKeyboard) {
        throw ServiceError::pilotKeyboardDisabled(std::string(action), std::string(kKeyboardDisabledReason));
    }
}

void DesktopService::verifyLiveTargetOrThrow(const ElementLocator& locator) {
    verifiedOrThrow([&] { return driver_->verifyElement(locator); });
}

void DesktopService::verifiedOrThrow(const std::function<VerificationOutcome()>& verify) {
    VerificationOutcome outcome;
    try {
        outcome = verify();
    } catch (const DriverError& error) {
        throw ServiceError::from(error);
    }
    if (!outcome.isVerified) {
        throw ServiceError::targetVerificationFailed(outcome.reason, std::string(toString(outcome.status)));
    }
}

ServiceError DesktopService::mapAndLatchDriverFailure(const DriverError& error,
                                                      const std::string& sessionId) {
    if (error.kind == DriverError::Kind::handoverInterrupted) {
        (void)handoverConsentStore_->markInterrupted(sessionId, error.reason);
        try {
            (void)sessionLockManager_->initiateTakeover(
                sessionId, kHandoverGuardOperator, "Handover interrupted (outcome unknown): " + error.reason);
        } catch (const std::exception&) {
            // The driver's error is what the caller reports; a takeover that
            // could not be written does not replace it.
        }
    }
    return ServiceError::from(error);
}

// ----- The element road -----

void DesktopService::assertElementInputPermitted(const Configuration& configuration, DesktopAction action,
                                                 const ElementLocator& locator,
                                                 const std::string& sessionId) {
    const std::string_view name = toString(action);
    switch (inputOf(action)) {
        case DesktopInput::none:
            return;
        case DesktopInput::focus:
            assertForegroundFocusActionPermitted(configuration, name, locator, sessionId);
            return;
        case DesktopInput::keyboard:
            assertKeyboardInputPermitted(configuration, name);
            if (configuration.interactionMode == DesktopInteractionMode::handover) {
                requireHandoverGrantForLocator(sessionId, locator, name);
            }
            return;
    }
}

ElementLocator DesktopService::prepareElementAction(const Configuration& configuration, DesktopAction action,
                                                    const std::string& refId, const std::string& sessionId) {
    assertSessionNotUnderTakeover(sessionId);
    ElementLocator locator = resolveLocator(refId, sessionId);
    assertLocatorInAllowScope(configuration, locator);
    assertElementInputPermitted(configuration, action, locator, sessionId);
    return locator;
}

std::string DesktopService::ticketTargetText(const DesktopActionRequest& request, const ElementLocator& locator) {
    // The application as the person knows it; its bundle id or pid alone
    // when the driver cannot list applications now.
    std::string application;
    try {
        for (const AppInfo& app : driver_->listApplications()) {
            if (app.pid == locator.targetPid) {
                application = app.name;
                break;
            }
        }
    } catch (const std::exception&) {
    }
    if (Text::trimWhitespaceAndNewlines(application).empty()) application = locator.bundleId.value_or("application");
    const std::string where = TicketTarget::quoteWord(application) + " (pid " + std::to_string(locator.targetPid) + ")";
    // The label as the snapshot showed it, then the identifier; a locator
    // stored before labels were kept has only the identifier.
    std::string element = locator.role.empty() ? std::string("element") : TicketTarget::quoteWord(locator.role);
    if (locator.label) element += " " + TicketTarget::preview(*locator.label, kTicketIdentifierCharacters);
    if (locator.identifier && !locator.identifier->empty()) {
        const std::string identifier = TicketTarget::preview(*locator.identifier, kTicketIdentifierCharacters);
        element += locator.label ? " (id " + identifier + ")" : " " + identifier;
    }
    if (locator.isSecure) element += " (secure field)";
    return describeTicketTarget(request,
                                {.onElement = element + " in " + where, .where = where, .secureField = locator.isSecure});
}

void DesktopService::assertActionCanRun(const DesktopActionRequest& request, const ElementLocator& locator) {
    // The answer the action would give after approval: a live element that
    // no longer verifies, then a change the element can never take.
    verifiedOrThrow([&] { return driver_->verifyAndAssertCanTake(elementActionRequest(request, locator)); });
}

ServiceActionResult DesktopService::requestApproval(const DesktopActionRequest& request,
                                                    const ElementLocator& locator,
                                                    const std::string& sessionId) {
    const StringMap arguments = approvalArguments(request);
    StringMap metadata = arguments;
    metadata[std::string(TicketTarget::kMetadataKey)] = ticketTargetText(request, locator);
    ApprovalTicket ticket = approvalStore_->createTicket(std::string(toString(request.action)), locator,
                                                         arguments, metadata, sessionId, std::nullopt,
                                                         std::nullopt);
    // Keep the reference alive while a person decides; the ticket stands
    // whether or not that worked.
    try {
        referenceStore_->extendLocatorLifetime(ticket.refId, sessionId, ticket.expiresAt);
    } catch (const std::exception&) {
    }
    return ServiceActionResult::approvalRequired(std::move(ticket));
}

ServiceActionResult DesktopService::runElementAction(const DesktopActionRequest& request,
                                                     const std::optional<std::string>& sessionId) {
    return convertingErrors([&] {
        const Configuration config = configuration();
        const std::string session = sessionOrDefault(config, sessionId);
        const ElementLocator locator = prepareElementAction(config, request.action, request.refId, session);
        assertActionCanRun(request, locator);
        if (config.requireApprovalForMutations) return requestApproval(request, locator, session);
        driver_->setActiveSessionId(session);
        try {
            return ServiceActionResult::executed(
                driver_->performElementAction(elementActionRequest(request, locator)));
        } catch (const DriverError& error) {
            throw mapAndLatchDriverFailure(error, session);
        }
    });
}

ServiceActionResult DesktopService::performElementAction(const DesktopActionRequest& request,
                                                         const std::optional<std::string>& sessionId) {
    if (!targetsElement(request.action)) {
        const std::string action(toString(request.action));
        throw ServiceError::unsupportedOperation(action, "Action '" + action + "' has no element reference.");
    }
    const Configuration config = configuration();
    if (config.requireApprovalForMutations && config.ticketTypingBeforeInputChecks &&
        inputOf(request.action) == DesktopInput::keyboard) {
        // Ticket without typing: the reference alone makes the ticket; the
        // stores' own errors are not converted on this road.
        const std::string session = sessionOrDefault(config, sessionId);
        const std::optional<ElementLocator> locator = referenceStore_->getLocator(request.refId, session);
        if (!locator) throw ServiceError::elementNotFound(request.refId);
        // A stale reference, and what the element itself can never take (it
        // is disabled, or a cleared type into a text it does not take), are
        // still refused before a person is asked.
        assertActionCanRun(request, *locator);
        return requestApproval(request, *locator, session);
    }
    // A ticket made on the road below types with the default interval and no
    // return press, whatever the request asks for.
    return runElementAction(request, sessionId);
}

// ----- Key press -----

ServiceActionResult DesktopService::press(const std::string& combo, const std::optional<std::string>& app,
                                          const std::optional<std::string>& windowId,
                                          const std::optional<std::string>& sessionId) {
    return convertingErrors([&] {
        const Configuration config = configuration();
        const std::string session = sessionOrDefault(config, sessionId);
        assertSessionNotUnderTakeover(session);

        KeyCombo parsed;
        try {
            parsed = KeyCombo::parse(combo);
        } catch (const DriverError& error) {
            throw ServiceError::from(error);
        } catch (const ServiceError&) {
            throw;
        } catch (const std::exception& error) {
            throw ServiceError::invalidKeyCombo(combo, error.what());
        }
        if (parsed.isDestructive() || driver_->isBlockedShortcut(parsed)) {
            throw ServiceError::destructiveShortcutBlocked(combo);
        }
        if (!app || app->empty()) throw ServiceError::missingArgument("app", std::string(kPressUsage));
        assertKeyboardInputPermitted(config, "press");

        const ResolvedApp resolved = driver_->resolveApplication(AppQuery::fromString(*app));
        SelfTargetGuard::assertNotSelfTarget(resolved, selfPid_);
        if (!isAppWithinAllowScope(config.allowedApps, resolved.pid, resolved.name, resolved.bundleId)) {
            throw ServiceError::appOutOfScope(resolved.name, config.allowedApps);
        }

        std::optional<WindowInfo> window;
        if (windowId && !windowId->empty()) {
            for (WindowInfo& candidate : listWindows()) {
                if (candidate.id == *windowId && candidate.pid == resolved.pid) {
                    window = std::move(candidate);
                    break;
                }
            }
            if (!window) throw ServiceError::windowNotFound(*windowId);
        }
        const std::optional<std::string> targetWindowId = window ? std::optional(window->id) : windowId;

        if (config.interactionMode == DesktopInteractionMode::handover) {
            (void)handoverConsentStore_->requireMatchingActiveGrant(session, resolved.pid, resolved.bundleId,
                                                                    resolved.name, targetWindowId, "press");
        }

        if (config.requireApprovalForMutations) {
            // A press has no element: its ticket is bound to the application
            // (bundle id and name), the window and the combination.
            const double createdAt = clock_.now();
            const double expiresAt = clock_.now() + defaultTicketLifetime;
            const ElementLocator locator = ElementLocator::make(
                "@press:" + std::to_string(resolved.pid), resolved.pid, resolved.bundleId,
                resolved.processStartTime, targetWindowId, std::nullopt, {}, "AXApplication", std::nullopt,
                parsed.rawString, DigestEngine::sha256(resolved.name), false, createdAt, expiresAt);
            return requestApproval(
                {.action = DesktopAction::press, .combo = combo, .app = *app, .windowId = windowId}, locator,
                session);
        }

        driver_->setActiveSessionId(session);
        try {
            return ServiceActionResult::executed(driver_->performPress(parsed, resolved, window));
        } catch (const DriverError& error) {
            throw mapAndLatchDriverFailure(error, session);
        }
    });
}

}  // namespace kestrane
