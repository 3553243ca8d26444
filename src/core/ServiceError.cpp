#include "core/ServiceError.h"

#include <utility>

#include "core/KestraneIdentity.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

namespace {

using F = ServiceError::FieldType;
using PF = ServiceError::PayloadField;

struct CaseInfo {
    std::string_view name;
    std::string_view code;
    int32_t exitCode;
    std::array<PF, 3> fields;
    size_t fieldCount;
};

constexpr PF text(std::string_view label) {
    return {label, F::text};
}

// Indexed by ServiceError::Case. The exit codes are the command line's
// statuses; a few depart from what the name suggests and still bind
// (targetVerificationFailed 3; destructiveShortcutBlocked, pilotKeyboardDisabled
// and auditRecordingFailed 1; ambiguousApplication, sharedInputRequiresHandover,
// isolatedSessionUnconfirmed and unsupportedOperation 2).
constexpr CaseInfo kCases[ServiceError::kCaseCount] = {
    {"targetVerificationFailed", "TARGET_VERIFICATION_FAILED", 3, {text("reason"), text("status")}, 2},
    {"tamperedTargetDigest",
     "TAMPERED_TARGET_DIGEST",
     1,
     {text("ticketId"), text("expected"), text("actual")},
     3},
    {"tamperedArgumentsDigest",
     "TAMPERED_ARGUMENTS_DIGEST",
     1,
     {text("ticketId"), text("expected"), text("actual")},
     3},
    {"ticketAlreadyConsumed",
     "TICKET_ALREADY_CONSUMED",
     1,
     {text("ticketId"), PF{"consumedAt", F::optionalTime}},
     2},
    {"ticketRejected", "TICKET_REJECTED", 1, {text("ticketId"), PF{"reason", F::optionalText}}, 2},
    {"ticketInvalidated", "TICKET_INVALIDATED", 1, {text("ticketId"), text("reason")}, 2},
    {"lockAcquisitionFailed", "LOCK_ACQUISITION_FAILED", 1, {text("ticketId"), PF{"errno", F::int32}}, 2},
    {"actionExecutionFailed", "ACTION_FAILED", 1, {text("action"), text("reason")}, 2},
    {"storageIOError", "STORAGE_IO_ERROR", 1, {text("reason")}, 1},
    {"serializationError", "SERIALIZATION_ERROR", 1, {text("reason")}, 1},
    {"internalError", "INTERNAL_ERROR", 1, {text("reason")}, 1},
    {"humanTakeoverActive", "HUMAN_TAKEOVER_ACTIVE", 1, {text("sessionId"), text("reason")}, 2},
    {"handoverInterrupted", "HANDOVER_INTERRUPTED", 1, {text("action"), text("reason")}, 2},
    {"userInputActive", "USER_INPUT_ACTIVE", 1, {text("action"), text("reason")}, 2},
    {"actionMismatch", "ACTION_MISMATCH", 2, {text("ticketId"), text("expected"), text("actual")}, 3},
    {"targetMismatch",
     "TARGET_MISMATCH",
     2,
     {text("ticketId"), text("expectedRefId"), text("actualRefId")},
     3},
    {"sessionScopeMismatch",
     "SESSION_SCOPE_MISMATCH",
     2,
     {text("ticketId"), text("expectedSession"), text("actualSession")},
     3},
    {"callerScopeMismatch",
     "CALLER_SCOPE_MISMATCH",
     2,
     {text("ticketId"), text("expectedCaller"), text("actualCaller")},
     3},
    {"spaceScopeMismatch",
     "SPACE_SCOPE_MISMATCH",
     2,
     {text("ticketId"), text("expectedSpace"), text("actualSpace")},
     3},
    {"auditRecordingFailed",
     "AUDIT_RECORDING_FAILED",
     1,
     {text("reason"), PF{"uncertainOutcome", F::boolean}},
     2},
    {"missingArgument", "MISSING_ARGUMENT", 2, {text("argument"), text("usage")}, 2},
    {"invalidParameter", "INVALID_PARAMETER", 2, {text("parameter"), text("reason")}, 2},
    {"invalidSessionId", "INVALID_SESSION_ID", 2, {text("sessionId"), text("reason")}, 2},
    {"invalidTicketId", "INVALID_TICKET_ID", 2, {text("ticketId"), text("reason")}, 2},
    {"invalidKeyCombo", "INVALID_KEY_COMBO", 2, {text("combo"), text("reason")}, 2},
    {"destructiveShortcutBlocked", "DESTRUCTIVE_SHORTCUT_BLOCKED", 1, {text("combo")}, 1},
    {"ambiguousApplication", "AMBIGUOUS_APP_NAME", 2, {text("query"), PF{"candidates", F::appInfoList}}, 2},
    {"pilotKeyboardDisabled", "PILOT_KEYBOARD_DISABLED", 1, {text("action"), text("reason")}, 2},
    {"sharedInputRequiresHandover", "SHARED_INPUT_REQUIRES_HANDOVER", 2, {text("action"), text("reason")}, 2},
    {"isolatedSessionUnconfirmed", "ISOLATED_SESSION_UNCONFIRMED", 2, {text("reason")}, 1},
    {"unsupportedOperation", "UNSUPPORTED_OPERATION", 2, {text("operation"), text("reason")}, 2},
    {"invalidStatusTransition",
     "INVALID_STATUS_TRANSITION",
     2,
     {text("ticketId"), text("from"), text("to")},
     3},
    {"applicationNotFound", "APP_NOT_FOUND", 3, {text("query")}, 1},
    {"windowNotFound", "WINDOW_NOT_FOUND", 3, {text("windowId")}, 1},
    {"elementNotFound", "ELEMENT_NOT_FOUND", 3, {text("refId")}, 1},
    {"sessionNotFound", "SESSION_NOT_FOUND", 3, {text("sessionId")}, 1},
    {"sessionExpired", "SESSION_EXPIRED", 3, {text("sessionId"), PF{"expiredAt", F::time}}, 2},
    {"locatorExpired", "LOCATOR_EXPIRED", 3, {text("refId"), PF{"expiredAt", F::time}}, 2},
    {"ticketNotFound", "TICKET_NOT_FOUND", 3, {text("ticketId")}, 1},
    {"permissionDenied", "PERMISSION_DENIED", 4, {text("reason")}, 1},
    {"storagePermissionDenied", "STORAGE_PERMISSION_DENIED", 4, {text("path"), text("reason")}, 2},
    {"insecureStorage", "INSECURE_STORAGE", 4, {text("reason")}, 1},
    {"appOutOfScope", "APP_OUT_OF_SCOPE", 4, {text("app"), PF{"allowedApps", F::textList}}, 2},
    {"approvalRequired", "APPROVAL_REQUIRED", 5, {PF{"ticket", F::ticket}}, 1},
    {"handoverConsentRequired",
     "HANDOVER_CONSENT_REQUIRED",
     5,
     {text("action"), text("app"), text("reason")},
     3},
    {"ticketNotApproved", "TICKET_NOT_APPROVED", 5, {text("ticketId"), text("currentStatus")}, 2},
    {"ticketExpired", "TICKET_EXPIRED", 5, {text("ticketId"), PF{"expiresAt", F::time}}, 2},
    {"unsupportedInputMode", "UNSUPPORTED_INPUT_MODE", 2, {text("action"), text("reason")}, 2},
    {"unsafeDirectory", "UNSAFE_DIRECTORY", 4, {text("reason")}, 1},
    {"elementNotActionable", "ELEMENT_NOT_ACTIONABLE", 2, {text("refId"), text("action"), text("reason")}, 3},
};

const CaseInfo& info(ServiceError::Case c) {
    return kCases[static_cast<size_t>(c)];
}

const std::string kCommand(KestraneIdentity::command);

std::string timeText(double t) {
    return formatMessageNumber(t);
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

std::span<const ServiceError::PayloadField> ServiceError::payloadFields(Case c) {
    const CaseInfo& i = info(c);
    return {i.fields.data(), i.fieldCount};
}

std::string_view ServiceError::caseName(Case c) {
    return info(c).name;
}

std::optional<ServiceError::Case> ServiceError::caseFromName(std::string_view name) {
    for (size_t i = 0; i < kCaseCount; ++i) {
        if (kCases[i].name == name) return static_cast<Case>(i);
    }
    return std::nullopt;
}

std::string_view ServiceError::code() const {
    return info(case_).code;
}

int32_t ServiceError::exitCode() const {
    return info(case_).exitCode;
}

bool ServiceError::outcomeUncertain() const {
    return case_ == Case::auditRecordingFailed && flag_;
}

std::optional<std::string> ServiceError::text(std::string_view label) const {
    size_t slot = 0;
    for (const PayloadField& field : payloadFields(case_)) {
        if (field.type == FieldType::text) {
            if (field.label == label) return texts_[slot];
            ++slot;
        } else if (field.type == FieldType::optionalText && field.label == label) {
            return optionalText_;
        }
    }
    return std::nullopt;
}

bool operator==(const ServiceError& a, const ServiceError& b) {
    return a.case_ == b.case_ && a.texts_ == b.texts_ && a.optionalText_ == b.optionalText_ &&
           a.time_ == b.time_ && a.errorNumber_ == b.errorNumber_ && a.flag_ == b.flag_ && a.ownStep_ == b.ownStep_ &&
           a.candidates_ == b.candidates_ && a.allowedApps_ == b.allowedApps_ && a.ticket_ == b.ticket_;
}

// Builds the message once, from the payload. Never fails.
ServiceError&& ServiceError::finish() && {
    const std::string code(info(case_).code);
    std::string m = code + ": ";
    switch (case_) {
        case Case::targetVerificationFailed:
            m += "Live UI element failed verification (status: " + t(1) + "): " + t(0) +
                 " Next: capture a fresh snapshot, then retry the action.";
            break;
        case Case::tamperedTargetDigest:
            m += "Ticket '" + t(0) + "' target digest does not match. Expected '" + t(1) + "', computed '" +
                 t(2) + "'. Next: reject this ticket and run the action again to get a new one.";
            break;
        case Case::tamperedArgumentsDigest:
            m += "Ticket '" + t(0) + "' arguments digest does not match. Expected '" + t(1) +
                 "', computed '" + t(2) +
                 "'. Next: reject this ticket and run the action again to get a new one.";
            break;
        case Case::ticketAlreadyConsumed:
            m += "Approval ticket '" + t(0) + "' has already been used";
            if (time_) m += " at " + timeText(*time_);
            m += ". Next: run the action again, then approve the new ticket.";
            break;
        case Case::ticketRejected:
            // A reason that ends its own sentence ("…on approval HUD.") gets no second period.
            m += "Approval ticket '" + t(0) +
                 "' was rejected: " + Text::endSentence(optionalText_.value_or("No reason given")) +
                 " Next: run the action again if it should still happen.";
            break;
        case Case::ticketInvalidated:
            m += "Approval ticket '" + t(0) + "' was invalidated: " + t(1) +
                 " Next: run the action again to create a new ticket.";
            break;
        case Case::lockAcquisitionFailed:
            m += "Failed to acquire the lock for ticket '" + t(0) +
                 "' (errno: " + std::to_string(errorNumber_) +
                 "). Next: retry. If it keeps failing, stop the other process using that ticket file.";
            break;
        case Case::actionExecutionFailed:
            m += "Action '" + t(0) + "' failed: " + t(1) +
                 " Next: read the reason, capture a fresh snapshot if the screen changed, then retry.";
            break;
        case Case::storageIOError:
            // A reason that names its own next step (a store that knows the
            // failed write's errno and directory) keeps it.
            m += t(0);
            if (t(0).find("Next: ") == std::string::npos) {
                m += " Next: free disk space, confirm this user can write the temporary directory, then "
                     "retry.";
            }
            break;
        case Case::serializationError:
            // A reason that names its own next step (a damaged stored file)
            // keeps it.
            m += t(0);
            if (t(0).find("Next: ") == std::string::npos) m += " Next: retry the command.";
            break;
        case Case::internalError:
            // A wrapped text that already says what to do next (the stand-by
            // driver's) keeps its own advice: one "Next:" per message.
            m += t(0);
            if (t(0).find("Next:") == std::string::npos) {
                m += " Next: retry the command. If it keeps failing, quit and start " + kCommand +
                     " again.";
            }
            break;
        case Case::humanTakeoverActive:
            m += "A person holds session '" + t(0) + "': " + t(1) +
                 ". Mutating actions are paused. Next: run " + kCommand + " release-takeover --session " +
                 t(0) + ", then retry.";
            break;
        case Case::handoverInterrupted:
            m += "Shared-desktop handover for '" + t(0) +
                 "' aborted immediately without re-stealing focus: " + t(1) +
                 " Outcome is unknown. Next: inspect the target app, run '" + kCommand +
                 " release-takeover' and re-grant handover if needed.";
            break;
        case Case::userInputActive:
            m += "Refusing '" + t(0) +
                 "' because live human keyboard or pointer activity was detected: " + t(1) +
                 " Next: wait for the operator to finish typing or clicking, then retry.";
            break;
        case Case::actionMismatch:
            // `expected` is the call's action, `actual` the ticket's.
            m += "Ticket '" + t(0) + "' was authorized for action '" + t(2) + "', but execution requested '" +
                 t(1) +
                 "'. Next: retry the authorized action, or run the action you want and approve that new "
                 "ticket.";
            break;
        case Case::targetMismatch:
            m += "Ticket '" + t(0) + "' target ref mismatch. Expected '" + t(1) + "', got '" + t(2) +
                 "'. Next: retry with the same ref the ticket was created for.";
            break;
        case Case::sessionScopeMismatch:
            m += "Ticket '" + t(0) + "' was created in session '" + t(1) + "', but this call used session '" +
                 t(2) + "'. Next: retry in the session that created the ticket.";
            break;
        case Case::callerScopeMismatch:
            m += "Ticket '" + t(0) + "' belongs to caller '" + t(1) + "', but execution was attempted by '" +
                 t(2) + "'. Next: retry from the same caller that created the ticket.";
            break;
        case Case::spaceScopeMismatch:
            m += "Ticket '" + t(0) + "' was created under broker context '" + t(1) +
                 "', but this call used '" + t(2) +
                 "'. Next: retry with the same broker file, or unset ORVANTO_MCP_BROKER_CONTEXT and start "
                 "again.";
            break;
        case Case::auditRecordingFailed:
            m += t(0);
            if (flag_) m += " The desktop may already have changed.";
            m += " Next: fix audit-file permissions for this user, check the screen, then retry only if the "
                 "action "
                 "did not already happen.";
            break;
        case Case::missingArgument:
            m += "Missing required argument '" + t(0) + "'. Usage: " + t(1) +
                 " Next: pass that argument and retry.";
            break;
        case Case::invalidParameter:
            m += "Invalid value for parameter '" + t(0) + "': " + t(1);
            if (!ownStep_) m += " Next: correct it and retry.";
            break;
        case Case::invalidSessionId:
            m += "Session ID '" + t(0) + "' is invalid: " + t(1) +
                 " Next: use letters, numbers, '-' or '_' and at most 64 characters.";
            break;
        case Case::invalidTicketId:
            m += "Ticket ID '" + t(0) + "' is invalid: " + t(1) +
                 " Next: copy the ticket id from the approval response and retry.";
            break;
        case Case::invalidKeyCombo:
            m += "Key combination '" + t(0) + "' is invalid: " + t(1) +
                 " Next: use a combo such as cmd+c, return, or tab.";
            break;
        case Case::destructiveShortcutBlocked:
            m += "Shortcut '" + t(0) +
                 "' stays blocked. Next: choose a shortcut that does not quit, close, or force-quit, then "
                 "retry.";
            break;
        case Case::ambiguousApplication: {
            std::vector<std::string> items;
            for (const AppInfo& app : candidates_) {
                items.push_back(app.name + " (PID: " + std::to_string(app.pid) + ")");
            }
            m += "'" + t(0) + "' matches more than one app. Candidates: [" + join(items) + "]. Next: run " +
                 kCommand + " list-apps and pass the PID or bundle id.";
            break;
        }
        case Case::pilotKeyboardDisabled:
            m += "Keyboard input for '" + t(0) + "' is off on this launch. " + t(1) + " Next: start " +
                 kCommand +
                 " mcp --interaction-mode handover (or isolated), or use set-value to write the "
                 "accessibility value "
                 "without keystrokes.";
            break;
        case Case::sharedInputRequiresHandover:
            m += "Action '" + t(0) +
                 "' requires foreground focus or shared keyboard input and is blocked in background mode. " +
                 t(1) + " Next: use set-value or click for background-safe work, grant short handover via '" +
                 kCommand +
                 " handover --grant --app <App>' with '--interaction-mode handover', or run in an isolated "
                 "user "
                 "session/VM with '--interaction-mode isolated --confirm-isolated-session'.";
            break;
        case Case::isolatedSessionUnconfirmed:
            m += "'--interaction-mode isolated' requires a virtual machine or explicit operator "
                 "confirmation: " +
                 t(0) +
                 " Next: use '--interaction-mode background' (default) or '--interaction-mode handover' on a "
                 "shared "
                 "Mac, or pass '--confirm-isolated-session' on a dedicated automation Mac.";
            break;
        case Case::unsupportedOperation:
            m += "Operation '" + t(0) + "' is unsupported: " + t(1);
            break;
        case Case::invalidStatusTransition:
            m += "Cannot move ticket '" + t(0) + "' from '" + t(1) + "' to '" + t(2) + "'. Next: run " +
                 kCommand + " ticket " + t(0) + " and follow the status it shows.";
            break;
        case Case::applicationNotFound:
            m += "Application '" + t(0) + "' was not found or is not running. Next: open the app, or run " +
                 kCommand + " list-apps and pass a listed PID or bundle id.";
            break;
        case Case::windowNotFound:
            m += "Window '" + t(0) + "' was not found. Next: run " + kCommand +
                 " list-windows and pass a listed window id.";
            break;
        case Case::elementNotFound:
            m += "Element with reference ID '" + t(0) +
                 "' not found. Next: capture a fresh snapshot, then retry with a new ref.";
            break;
        case Case::sessionNotFound:
            m += "Session '" + t(0) + "' not found. Next: capture a snapshot in that session, then retry.";
            break;
        case Case::sessionExpired:
            m += "Session '" + t(0) + "' expired at " + timeText(time_.value_or(0)) +
                 ". Sessions last 15 minutes, the same window as approval tickets. Next: capture a fresh "
                 "snapshot, "
                 "then retry.";
            break;
        case Case::locatorExpired:
            m += "Locator '" + t(0) + "' expired at " + timeText(time_.value_or(0)) +
                 ". Locators last 15 minutes, the same window as approval tickets. Next: capture a fresh "
                 "snapshot, "
                 "then retry.";
            break;
        case Case::ticketNotFound:
            m += "Approval ticket '" + t(0) +
                 "' was not found. Next: check the id. If it expired, run the action again.";
            break;
        case Case::permissionDenied:
            m += "Accessibility permission denied: " + t(0) + " Next: turn on the app that starts " +
                 std::string(KestraneIdentity::displayName) +
                 " in System Settings -> Privacy & Security -> Accessibility, then retry.";
            break;
        case Case::storagePermissionDenied:
            m += "Storage permission denied for '" + t(0) + "': " + t(1) +
                 " Next: make the directory mode 0700 and the files mode 0600, owned by this user, then "
                 "retry.";
            break;
        case Case::insecureStorage:
            m += "Insecure storage state detected: " + t(0) +
                 " Next: replace the storage directory so this user owns it, mode 0700, then retry.";
            break;
        case Case::appOutOfScope:
            m += "Target application '" + t(0) + "' is outside configured --allow-app scope [" +
                 join(allowedApps_) + "]. Next: target an allowed application or adjust --allow-app.";
            break;
        case Case::approvalRequired:
            m += "Action '" + ticket_->action + "' requires approval. Created ticket: " + ticket_->ticketId +
                 ". Next: " + KestraneIdentity::approveInstruction(ticket_->ticketId);
            break;
        case Case::handoverConsentRequired:
            m += "Action '" + t(0) + "' on '" + t(1) + "' requires an active operator handover grant. " +
                 t(2) + " Next: run '" + kCommand + " handover --grant --app " + t(1) +
                 " --ttl 120' and retry.";
            break;
        case Case::ticketNotApproved:
            m += "Ticket '" + t(0) + "' cannot be executed because status is '" + t(1) +
                 "'. Next: a person runs " + kCommand + " approve " + t(0) +
                 ", then retry with approval_ticket.";
            break;
        case Case::ticketExpired:
            m += "Approval ticket '" + t(0) + "' expired at " + timeText(time_.value_or(0)) +
                 ". Tickets last 15 minutes, the same window as element locators. Next: run the action "
                 "again, then "
                 "approve the new ticket.";
            break;
        case Case::unsupportedInputMode:
            // Retrying cannot help: the element itself lacks the action.
            m += "Action '" + t(0) + "' cannot be performed: " + t(1) +
                 " Next: act on the control that holds this element (its parent in the snapshot), use "
                 "set-value on a field or slider, or focus the control and use press for a key it answers "
                 "to. A disabled control acts only once the application enables it.";
            break;
        case Case::unsafeDirectory:
            // The reason carries the directory and the way to make it safe.
            m += t(0);
            break;
        case Case::elementNotActionable:
            // The reason says why and what to do next.
            m += "Element '" + t(0) + "' cannot perform action '" + t(1) + "': " + t(2);
            break;
    }
    message_ = std::move(m);
    return std::move(*this);
}

// ----- Factories -----

#define KESTRANE_TEXT_FACTORY_1(name, a)                          \
    ServiceError ServiceError::name(std::string a) {              \
        return ServiceError(Case::name, {std::move(a)}).finish(); \
    }
#define KESTRANE_TEXT_FACTORY_2(name, a, b)                                     \
    ServiceError ServiceError::name(std::string a, std::string b) {             \
        return ServiceError(Case::name, {std::move(a), std::move(b)}).finish(); \
    }
#define KESTRANE_TEXT_FACTORY_3(name, a, b, c)                                                \
    ServiceError ServiceError::name(std::string a, std::string b, std::string c) {            \
        return ServiceError(Case::name, {std::move(a), std::move(b), std::move(c)}).finish(); \
    }

KESTRANE_TEXT_FACTORY_2(targetVerificationFailed, reason, status)
KESTRANE_TEXT_FACTORY_3(tamperedTargetDigest, ticketId, expected, actual)
KESTRANE_TEXT_FACTORY_3(tamperedArgumentsDigest, ticketId, expected, actual)
KESTRANE_TEXT_FACTORY_2(ticketInvalidated, ticketId, reason)
KESTRANE_TEXT_FACTORY_2(actionExecutionFailed, action, reason)
KESTRANE_TEXT_FACTORY_1(storageIOError, reason)
KESTRANE_TEXT_FACTORY_1(serializationError, reason)
KESTRANE_TEXT_FACTORY_1(internalError, reason)
KESTRANE_TEXT_FACTORY_2(humanTakeoverActive, sessionId, reason)
KESTRANE_TEXT_FACTORY_2(handoverInterrupted, action, reason)
KESTRANE_TEXT_FACTORY_2(userInputActive, action, reason)
KESTRANE_TEXT_FACTORY_3(actionMismatch, ticketId, expected, actual)
KESTRANE_TEXT_FACTORY_3(targetMismatch, ticketId, expectedRefId, actualRefId)
KESTRANE_TEXT_FACTORY_3(sessionScopeMismatch, ticketId, expectedSession, actualSession)
KESTRANE_TEXT_FACTORY_3(callerScopeMismatch, ticketId, expectedCaller, actualCaller)
KESTRANE_TEXT_FACTORY_3(spaceScopeMismatch, ticketId, expectedSpace, actualSpace)
KESTRANE_TEXT_FACTORY_2(missingArgument, argument, usage)
KESTRANE_TEXT_FACTORY_2(invalidParameter, parameter, reason)
KESTRANE_TEXT_FACTORY_2(invalidSessionId, sessionId, reason)
KESTRANE_TEXT_FACTORY_2(invalidTicketId, ticketId, reason)
KESTRANE_TEXT_FACTORY_2(invalidKeyCombo, combo, reason)
KESTRANE_TEXT_FACTORY_1(destructiveShortcutBlocked, combo)
KESTRANE_TEXT_FACTORY_2(pilotKeyboardDisabled, action, reason)
KESTRANE_TEXT_FACTORY_2(sharedInputRequiresHandover, action, reason)
KESTRANE_TEXT_FACTORY_1(isolatedSessionUnconfirmed, reason)
KESTRANE_TEXT_FACTORY_2(unsupportedOperation, operation, reason)
KESTRANE_TEXT_FACTORY_3(invalidStatusTransition, ticketId, from, to)
KESTRANE_TEXT_FACTORY_1(applicationNotFound, query)
KESTRANE_TEXT_FACTORY_1(windowNotFound, windowId)
KESTRANE_TEXT_FACTORY_1(elementNotFound, refId)
KESTRANE_TEXT_FACTORY_1(sessionNotFound, sessionId)
KESTRANE_TEXT_FACTORY_1(ticketNotFound, ticketId)
KESTRANE_TEXT_FACTORY_1(permissionDenied, reason)
KESTRANE_TEXT_FACTORY_2(storagePermissionDenied, path, reason)
KESTRANE_TEXT_FACTORY_1(insecureStorage, reason)
KESTRANE_TEXT_FACTORY_3(handoverConsentRequired, action, app, reason)
KESTRANE_TEXT_FACTORY_2(ticketNotApproved, ticketId, currentStatus)
KESTRANE_TEXT_FACTORY_2(unsupportedInputMode, action, reason)
KESTRANE_TEXT_FACTORY_1(unsafeDirectory, reason)
KESTRANE_TEXT_FACTORY_3(elementNotActionable, refId, action, reason)

#undef KESTRANE_TEXT_FACTORY_1
#undef KESTRANE_TEXT_FACTORY_2
#undef KESTRANE_TEXT_FACTORY_3

ServiceError ServiceError::ticketAlreadyConsumed(std::string ticketId, std::optional<double> consumedAt) {
    ServiceError e(Case::ticketAlreadyConsumed, {std::move(ticketId)});
    e.time_ = consumedAt;
    return std::move(e).finish();
}

ServiceError ServiceError::ticketRejected(std::string ticketId, std::optional<std::string> reason) {
    ServiceError e(Case::ticketRejected, {std::move(ticketId)});
    e.optionalText_ = std::move(reason);
    return std::move(e).finish();
}

ServiceError ServiceError::lockAcquisitionFailed(std::string ticketId, int32_t errorNumber) {
    ServiceError e(Case::lockAcquisitionFailed, {std::move(ticketId)});
    e.errorNumber_ = errorNumber;
    return std::move(e).finish();
}

ServiceError ServiceError::auditRecordingFailed(std::string reason, bool uncertainOutcome) {
    ServiceError e(Case::auditRecordingFailed, {std::move(reason)});
    e.flag_ = uncertainOutcome;
    return std::move(e).finish();
}

ServiceError ServiceError::ambiguousApplication(std::string query, std::vector<AppInfo> candidates) {
    ServiceError e(Case::ambiguousApplication, {std::move(query)});
    e.candidates_ = std::move(candidates);
    return std::move(e).finish();
}

ServiceError ServiceError::sessionExpired(std::string sessionId, double expiredAt) {
    ServiceError e(Case::sessionExpired, {std::move(sessionId)});
    e.time_ = expiredAt;
    return std::move(e).finish();
}

ServiceError ServiceError::locatorExpired(std::string refId, double expiredAt) {
    ServiceError e(Case::locatorExpired, {std::move(refId)});
    e.time_ = expiredAt;
    return std::move(e).finish();
}

ServiceError ServiceError::appOutOfScope(std::string app, std::vector<std::string> allowedApps) {
    ServiceError e(Case::appOutOfScope, {std::move(app)});
    e.allowedApps_ = std::move(allowedApps);
    return std::move(e).finish();
}

ServiceError ServiceError::approvalRequired(ApprovalTicket ticket) {
    ServiceError e(Case::approvalRequired);
    e.ticket_ = std::move(ticket);
    return std::move(e).finish();
}

ServiceError ServiceError::ticketExpired(std::string ticketId, double expiresAt) {
    ServiceError e(Case::ticketExpired, {std::move(ticketId)});
    e.time_ = expiresAt;
    return std::move(e).finish();
}

ServiceError ServiceError::invalidParameterWithStep(std::string parameter, std::string reason) {
    ServiceError e(Case::invalidParameter, {std::move(parameter), std::move(reason)});
    e.ownStep_ = true;
    return std::move(e).finish();
}

ServiceError ServiceError::invalidArgument(std::string argument, std::string reason) {
    return invalidParameter(std::move(argument), std::move(reason));
}

}  // namespace kestrane
