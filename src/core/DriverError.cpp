#include "core/DriverError.h"

#include <array>

#include "core/CaseEnvelopeJson.h"
#include "core/JsonDecoding.h"
#include "core/KestraneIdentity.h"

namespace kestrane {

namespace {

using Kind = DriverError::Kind;

struct CaseInfo {
    Kind kind;
    std::string_view name;
    std::string_view code;
    std::array<std::string_view, 3> labels;  // payload labels in order; "" past the end
};

constexpr std::array<CaseInfo, DriverError::kKindCount> kCases{{
    {Kind::unverifiedPlatform, "unverifiedPlatform", "UNVERIFIED", {"platform", "details"}},
    {Kind::unsupportedOperation, "unsupportedOperation", "UNSUPPORTED", {"operation", "reason"}},
    {Kind::applicationNotFound, "applicationNotFound", "APP_NOT_FOUND", {"query"}},
    {Kind::ambiguousApplicationName,
     "ambiguousApplicationName",
     "AMBIGUOUS_APP_NAME",
     {"query", "candidates"}},
    {Kind::windowNotFound, "windowNotFound", "WINDOW_NOT_FOUND", {"windowId"}},
    {Kind::elementNotFound, "elementNotFound", "ELEMENT_NOT_FOUND", {"refId"}},
    {Kind::elementNotActionable,
     "elementNotActionable",
     "ELEMENT_NOT_ACTIONABLE",
     {"refId", "action", "reason"}},
    {Kind::targetVerificationFailed, "targetVerificationFailed", "TARGET_VERIFICATION_FAILED", {"reason"}},
    {Kind::permissionDenied, "permissionDenied", "PERMISSION_DENIED", {"reason"}},
    {Kind::actionExecutionFailed, "actionExecutionFailed", "ACTION_FAILED", {"action", "reason"}},
    {Kind::invalidKeyCombo, "invalidKeyCombo", "INVALID_KEY_COMBO", {"_0", "reason"}},
    {Kind::destructiveShortcutBlocked,
     "destructiveShortcutBlocked",
     "DESTRUCTIVE_SHORTCUT_BLOCKED",
     {"combo"}},
    {Kind::timeout, "timeout", "TIMEOUT", {"operation"}},
    {Kind::internalError, "internalError", "INTERNAL_ERROR", {"message"}},
    {Kind::unsupportedInputMode, "unsupportedInputMode", "UNSUPPORTED_INPUT_MODE", {"action", "reason"}},
    {Kind::pilotKeyboardDisabled, "pilotKeyboardDisabled", "PILOT_KEYBOARD_DISABLED", {"action", "reason"}},
    {Kind::sharedInputRequiresHandover,
     "sharedInputRequiresHandover",
     "SHARED_INPUT_REQUIRES_HANDOVER",
     {"action", "reason"}},
    {Kind::handoverConsentRequired,
     "handoverConsentRequired",
     "HANDOVER_CONSENT_REQUIRED",
     {"action", "app", "reason"}},
    {Kind::handoverInterrupted, "handoverInterrupted", "HANDOVER_INTERRUPTED", {"action", "reason"}},
    {Kind::userInputActive, "userInputActive", "USER_INPUT_ACTIVE", {"action", "reason"}},
}};

const CaseInfo& info(Kind kind) {
    return kCases[static_cast<size_t>(kind)];
}

// The text field behind a payload label; nullptr for the query and candidates.
std::string DriverError::*textField(std::string_view label) {
    if (label == "platform") return &DriverError::platform;
    if (label == "details") return &DriverError::details;
    if (label == "operation") return &DriverError::operation;
    if (label == "reason") return &DriverError::reason;
    if (label == "windowId") return &DriverError::windowId;
    if (label == "refId") return &DriverError::refId;
    if (label == "action") return &DriverError::action;
    if (label == "_0" || label == "combo") return &DriverError::combo;
    if (label == "message") return &DriverError::message;
    if (label == "app") return &DriverError::app;
    return nullptr;
}

std::string renderCandidates(const std::vector<AppInfo>& candidates) {
    std::string out;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const AppInfo& c = candidates[i];
        if (i > 0) out += ", ";
        out += c.name + " (PID: " + std::to_string(c.pid);
        if (c.bundleId) out += ", bundle: " + *c.bundleId;
        out += ")";
    }
    return out;
}

const std::string kCommand(KestraneIdentity::command);

// The table row of the case named `name`, or nullptr.
const CaseInfo* caseInfoNamed(std::string_view name) {
    for (const CaseInfo& c : kCases) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace

std::string_view toString(Kind kind) {
    return info(kind).name;
}

DriverError DriverError::finish(DriverError error) {
    error.what_ = error.description();
    return error;
}

DriverError DriverError::unverifiedPlatform(std::string platform, std::string details) {
    DriverError e(Kind::unverifiedPlatform);
    e.platform = std::move(platform);
    e.details = std::move(details);
    return finish(std::move(e));
}

DriverError DriverError::unsupportedOperation(std::string operation, std::string reason) {
    DriverError e(Kind::unsupportedOperation);
    e.operation = std::move(operation);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

DriverError DriverError::applicationNotFound(AppQuery query) {
    DriverError e(Kind::applicationNotFound);
    e.query = std::move(query);
    return finish(std::move(e));
}

DriverError DriverError::ambiguousApplicationName(AppQuery query, std::vector<AppInfo> candidates) {
    DriverError e(Kind::ambiguousApplicationName);
    e.query = std::move(query);
    e.candidates = std::move(candidates);
    return finish(std::move(e));
}

DriverError DriverError::windowNotFound(std::string windowId) {
    DriverError e(Kind::windowNotFound);
    e.windowId = std::move(windowId);
    return finish(std::move(e));
}

DriverError DriverError::elementNotFound(std::string refId) {
    DriverError e(Kind::elementNotFound);
    e.refId = std::move(refId);
    return finish(std::move(e));
}

DriverError DriverError::elementNotActionable(std::string refId, std::string action, std::string reason) {
    DriverError e(Kind::elementNotActionable);
    e.refId = std::move(refId);
    e.action = std::move(action);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

DriverError DriverError::targetVerificationFailed(std::string reason) {
    DriverError e(Kind::targetVerificationFailed);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

DriverError DriverError::permissionDenied(std::string reason) {
    DriverError e(Kind::permissionDenied);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

DriverError DriverError::actionExecutionFailed(std::string action, std::string reason) {
    DriverError e(Kind::actionExecutionFailed);
    e.action = std::move(action);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

DriverError DriverError::invalidKeyCombo(std::string combo, std::string reason) {
    DriverError e(Kind::invalidKeyCombo);
    e.combo = std::move(combo);
    e.reason = std::move(reason);
    return finish(std::move(e));
}

DriverError DriverError::destructiveShortcutBlocked(std::string combo) {
    DriverError e(Kind::destructiveShortcutBlocked);
    e.combo = std::move(combo);
    return finish(std::move(e));
}

DriverError DriverError::timeout(std::string operation) {
    DriverError e(Kind::timeout);
    e.operation = std::move(operation);
    return finish(std::move(e));
}

DriverError DriverError::internalError(std::string message) {
    DriverError e(Kind::internalError);
    e.message = std::move(message);
    return finish(std::move(e));
}

namespace {
DriverError withActionReason(DriverError e, std::string action, std::string reason) {
    e.action = std::move(action);
    e.reason = std::move(reason);
    return e;
}
}  // namespace

DriverError DriverError::unsupportedInputMode(std::string action, std::string reason) {
    return finish(
        withActionReason(DriverError(Kind::unsupportedInputMode), std::move(action), std::move(reason)));
}

DriverError DriverError::pilotKeyboardDisabled(std::string action, std::string reason) {
    return finish(
        withActionReason(DriverError(Kind::pilotKeyboardDisabled), std::move(action), std::move(reason)));
}

DriverError DriverError::sharedInputRequiresHandover(std::string action, std::string reason) {
    return finish(withActionReason(DriverError(Kind::sharedInputRequiresHandover), std::move(action),
                                   std::move(reason)));
}

DriverError DriverError::handoverConsentRequired(std::string action, std::string app, std::string reason) {
    DriverError e =
        withActionReason(DriverError(Kind::handoverConsentRequired), std::move(action), std::move(reason));
    e.app = std::move(app);
    return finish(std::move(e));
}

DriverError DriverError::handoverInterrupted(std::string action, std::string reason) {
    return finish(
        withActionReason(DriverError(Kind::handoverInterrupted), std::move(action), std::move(reason)));
}

DriverError DriverError::userInputActive(std::string action, std::string reason) {
    return finish(withActionReason(DriverError(Kind::userInputActive), std::move(action), std::move(reason)));
}

std::string_view DriverError::code() const {
    return info(kind).code;
}
std::string_view DriverError::caseName() const {
    return info(kind).name;
}

std::string DriverError::description() const {
    switch (kind) {
        case Kind::unverifiedPlatform:
            return "UNVERIFIED: [" + platform + "] " + details;
        case Kind::unsupportedOperation:
            return "UNSUPPORTED: Operation '" + operation + "' is unsupported. " + reason;
        case Kind::applicationNotFound:
            return "APP_NOT_FOUND: Application matching query '" + describeStructurally(query) +
                   "' was not found or is not running.";
        case Kind::ambiguousApplicationName:
            return "AMBIGUOUS_APP_NAME: Ambiguous application query '" + describeStructurally(query) +
                   "'. Multiple candidates found: [" + renderCandidates(candidates) +
                   "]. Disambiguate using PID or bundle ID.";
        case Kind::windowNotFound:
            return "WINDOW_NOT_FOUND: Window with id '" + windowId + "' was not found.";
        case Kind::elementNotFound:
            return "ELEMENT_NOT_FOUND: Element with reference ID '" + refId +
                   "' not found. Next: capture a fresh snapshot, then retry with a new ref.";
        case Kind::elementNotActionable:
            return "ELEMENT_NOT_ACTIONABLE: Element '" + refId + "' cannot perform action '" + action +
                   "': " + reason;
        case Kind::targetVerificationFailed:
            return "TARGET_VERIFICATION_FAILED: " + reason;
        case Kind::permissionDenied:
            return "PERMISSION_DENIED: Accessibility permission denied: " + reason +
                   " Next: turn on the launching app in System Settings -> Privacy & Security -> "
                   "Accessibility, then retry.";
        case Kind::actionExecutionFailed:
            return "ACTION_FAILED: Action '" + action + "' failed: " + reason;
        case Kind::invalidKeyCombo:
            return "INVALID_KEY_COMBO: Invalid key combo '" + combo + "': " + reason;
        case Kind::destructiveShortcutBlocked:
            return "DESTRUCTIVE_SHORTCUT_BLOCKED: Shortcut '" + combo +
                   "' stays blocked. Next: choose a shortcut that does not quit, close, or force-quit, then "
                   "retry.";
        case Kind::timeout:
            return "TIMEOUT: Operation '" + operation + "' timed out.";
        case Kind::internalError:
            return "INTERNAL_ERROR: " + message;
        case Kind::unsupportedInputMode:
            return "UNSUPPORTED_INPUT_MODE: Action '" + action +
                   "' cannot be performed using native accessibility. " + reason;
        case Kind::pilotKeyboardDisabled:
            // `kestrane mcp` starts in background mode with the keyboard off, so
            // the hint names the modes that allow typing.
            return "PILOT_KEYBOARD_DISABLED: Keyboard input for '" + action + "' is off on this launch. " +
                   reason + " Next: start " + kCommand +
                   " mcp --interaction-mode handover (or isolated), or pass --enable-keyboard. set-value "
                   "writes "
                   "the accessibility value without keystrokes.";
        case Kind::sharedInputRequiresHandover:
            return "SHARED_INPUT_REQUIRES_HANDOVER: Action '" + action +
                   "' requires foreground focus or shared keyboard input and is blocked in background "
                   "mode. " +
                   reason +
                   " Next: use set-value or click for background-safe work, grant short handover via '" +
                   kCommand +
                   " handover --grant --app <App>' with '--interaction-mode handover', or run in an isolated "
                   "user "
                   "session/VM with '--interaction-mode isolated --confirm-isolated-session'.";
        case Kind::handoverConsentRequired:
            return "HANDOVER_CONSENT_REQUIRED: Action '" + action + "' on '" + app +
                   "' requires an active operator handover grant. " + reason + " Next: run '" + kCommand +
                   " handover --grant --app " + app + " --ttl 120' and retry.";
        case Kind::handoverInterrupted:
            return "HANDOVER_INTERRUPTED: Shared-desktop handover for '" + action +
                   "' aborted immediately without re-stealing focus: " + reason +
                   " Outcome is unknown. Next: inspect the target app, run '" + kCommand +
                   " release-takeover' and re-grant handover if needed.";
        case Kind::userInputActive:
            return "USER_INPUT_ACTIVE: Refusing '" + action +
                   "' because live human keyboard or pointer activity was detected: " + reason +
                   " Next: wait for the operator to finish typing or clicking, then retry.";
    }
    return "INTERNAL_ERROR: ";
}

bool operator==(const DriverError& a, const DriverError& b) {
    if (a.kind != b.kind) return false;
    for (std::string_view label : info(a.kind).labels) {
        if (label.empty()) break;
        if (label == "query") {
            if (!(a.query == b.query)) return false;
        } else if (label == "candidates") {
            if (a.candidates.size() != b.candidates.size()) return false;
            for (size_t i = 0; i < a.candidates.size(); ++i) {
                if (!(a.candidates[i] == b.candidates[i])) return false;
            }
        } else {
            auto field = textField(label);
            if (a.*field != b.*field) return false;
        }
    }
    return true;
}

// ---- JSON ----

Json toJson(const DriverError& error) {
    Json payload = Json::object();
    for (std::string_view label : info(error.kind).labels) {
        if (label.empty()) break;
        std::string key(label);
        if (label == "query") {
            payload[key] = toJson(error.query);
        } else if (label == "candidates") {
            Json list = Json::array();
            for (const AppInfo& app : error.candidates) list.push_back(toJson(app));
            payload[key] = std::move(list);
        } else {
            payload[key] = error.*textField(label);
        }
    }
    return wrapCase(error.caseName(), std::move(payload));
}

DriverError driverErrorFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "DriverError");
    const auto member = findSingleCase(json, caseInfoNamed);
    if (!member) throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, {}, kCaseKeyCountMessage);
    const CaseInfo* found = member->found;
    const Json& payload = *member->payload;
    requireObject(payload, found->name);
    DriverError e(found->kind);
    for (std::string_view label : found->labels) {
        if (label.empty()) break;
        if (label == "query") {
            e.query = appQueryFromJson(requiredMember(payload, label));
        } else if (label == "candidates") {
            e.candidates = readArray<AppInfo>(payload, label, appInfoFromJson);
        } else {
            e.*textField(label) = readString(payload, label);
        }
    }
    return DriverError::finish(std::move(e));
}

}  // namespace kestrane
