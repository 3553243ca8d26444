#include "core/RemoteError.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrane {

namespace {

constexpr std::array<std::pair<RemoteErrorCode, std::string_view>, 17> kCodeTexts = {{
    {RemoteErrorCode::plaintextNonLoopback, "ERR_PLAINTEXT_NON_LOOPBACK"},
    {RemoteErrorCode::insecureWsEndpoint, "ERR_INSECURE_WS_ENDPOINT"},
    {RemoteErrorCode::invalidAllowRoot, "ERR_INVALID_ALLOW_ROOT"},
    {RemoteErrorCode::hostRebindBlocked, "ERR_HOST_REBIND_BLOCKED"},
    {RemoteErrorCode::originForbidden, "ERR_ORIGIN_FORBIDDEN"},
    {RemoteErrorCode::authTokenInvalid, "ERR_AUTH_TOKEN_INVALID"},
    {RemoteErrorCode::sessionNotFound, "ERR_SESSION_NOT_FOUND"},
    {RemoteErrorCode::sessionLocked, "ERR_SESSION_LOCKED"},
    {RemoteErrorCode::sessionPausedOnDisconnect, "ERR_SESSION_PAUSED_ON_DISCONNECT"},
    {RemoteErrorCode::rateLimitExceeded, "ERR_RATE_LIMIT_EXCEEDED"},
    {RemoteErrorCode::turnBudgetExhausted, "ERR_TURN_BUDGET_EXHAUSTED"},
    {RemoteErrorCode::profileToolDisabled, "ERR_PROFILE_TOOL_DISABLED"},
    {RemoteErrorCode::selfTargetForbidden, "ERR_SELF_TARGET_FORBIDDEN"},
    {RemoteErrorCode::approvalRequired, "ERR_APPROVAL_REQUIRED"},
    {RemoteErrorCode::signatureVerifyFailed, "ERR_SIGNATURE_VERIFY_FAILED"},
    {RemoteErrorCode::platformUnsupported, "ERR_PLATFORM_UNSUPPORTED"},
    {RemoteErrorCode::transportFailure, "ERR_REMOTE_TRANSPORT_FAILURE"},
}};

std::string orDefault(std::optional<std::string> reason, std::string_view fallback) {
    return reason ? std::move(*reason) : std::string(fallback);
}

// The command word is fixed text, not read from the product identity.
constexpr std::string_view kResumeTail = "kestrane resume' to continue.";

std::string pausedReason(const std::optional<InterruptedMutationRecord>& record) {
    if (!record) {
        return "Remote session is paused after mid-turn disconnect; run '" + std::string(kResumeTail);
    }
    std::string reason = "Remote session is paused after disconnect interrupted mutating tool '";
    reason += record->toolName;
    reason += "'";
    if (record->ticketId && !record->ticketId->empty()) reason += " (ticket '" + *record->ticketId + "')";
    if (record->outcome == InterruptedActionOutcome::unknown) {
        reason +=
            ". Recorded outcome: unknown (connection dropped before completion could be confirmed; verify "
            "desktop state before retrying). Run '";
    } else {
        reason +=
            ". Recorded outcome: completed (local execution finished before response delivery; do not "
            "blindly replay). Inspect the desktop and run '";
    }
    reason += kResumeTail;
    return reason;
}

}  // namespace

std::string_view toString(RemoteErrorCode code) {
    for (const auto& [candidate, text] : kCodeTexts) {
        if (candidate == code) return text;
    }
    return "";
}

std::optional<RemoteErrorCode> remoteErrorCodeFromString(std::string_view text) {
    for (const auto& [code, candidate] : kCodeTexts) {
        if (candidate == text) return code;
    }
    return std::nullopt;
}

std::string_view toString(InterruptedActionOutcome outcome) {
    return outcome == InterruptedActionOutcome::completed ? "completed" : "unknown";
}

std::optional<InterruptedActionOutcome> interruptedActionOutcomeFromString(std::string_view text) {
    if (text == "completed") return InterruptedActionOutcome::completed;
    if (text == "unknown") return InterruptedActionOutcome::unknown;
    return std::nullopt;
}

RemoteError::RemoteError(RemoteErrorCode code, int httpStatus, int jsonRpcCode, int32_t cliExitCode,
                         std::string reason, std::optional<InterruptedMutationRecord> interruptedMutation)
    : code_(code),
      httpStatus_(httpStatus),
      jsonRpcCode_(jsonRpcCode),
      cliExitCode_(cliExitCode),
      reason_(std::move(reason)),
      interruptedMutation_(std::move(interruptedMutation)) {}

RemoteError RemoteError::plaintextNonLoopback() {
    return {RemoteErrorCode::plaintextNonLoopback, 400, -32000, 78,
            "Refusing non-loopback bind without --tls-cert and --tls-key (TLS 1.3 required)."};
}

RemoteError RemoteError::insecureWsEndpoint() {
    return {RemoteErrorCode::insecureWsEndpoint, 400, -32000, 78,
            "Refusing plaintext ws:// endpoint; wss:// TLS 1.3 is required."};
}

RemoteError RemoteError::hostRebindBlocked() {
    return {RemoteErrorCode::hostRebindBlocked, 403, -32001, 77,
            "Request Host header does not match permitted listener host allowlist. Next: start serve with "
            "--allow-host <host:port>, the host and port of the URL the client connects to."};
}

RemoteError RemoteError::originForbidden() {
    return {RemoteErrorCode::originForbidden, 403, -32002, 77,
            "Cross-origin request blocked: Origin header is not in --allow-origin allowlist."};
}

RemoteError RemoteError::authTokenInvalid(std::optional<std::string> reason) {
    return {RemoteErrorCode::authTokenInvalid, 401, -32003, 77,
            orDefault(std::move(reason), "Missing, expired, or invalid scoped bearer session token.")};
}

RemoteError RemoteError::sessionNotFound(std::optional<std::string> reason) {
    return {
        RemoteErrorCode::sessionNotFound, 404, -32007, 65,
        orDefault(std::move(reason), "Unknown or closed Mcp-Session-Id; initialize a fresh MCP session.")};
}

RemoteError RemoteError::sessionLocked(std::optional<std::string> reason) {
    return {
        RemoteErrorCode::sessionLocked, 409, -32008, 75,
        orDefault(std::move(reason), "Desktop session lock is currently held by another active operator.")};
}

RemoteError RemoteError::sessionPausedOnDisconnect(std::optional<InterruptedMutationRecord> record) {
    std::string reason = pausedReason(record);
    return {
        RemoteErrorCode::sessionPausedOnDisconnect, 503, -32004, 75, std::move(reason), std::move(record)};
}

RemoteError RemoteError::rateLimitExceeded(std::optional<std::string> reason) {
    return {RemoteErrorCode::rateLimitExceeded, 429, -32005, 75,
            orDefault(std::move(reason), "Connection request rate or payload limit exceeded.")};
}

RemoteError RemoteError::turnBudgetExhausted() {
    return {RemoteErrorCode::turnBudgetExhausted, 429, -32006, 75,
            "Session turn budget exhausted; issue a new scoped session token to continue."};
}

RemoteError RemoteError::profileToolDisabled(std::string_view toolName) {
    return {RemoteErrorCode::profileToolDisabled, 403, -32601, 69,
            "Tool '" + std::string(toolName) + "' is not enabled in the active capability profile."};
}

RemoteError RemoteError::selfTargetForbidden() {
    return {RemoteErrorCode::selfTargetForbidden, 403, -32010, 77,
            "Targeting com.orvanto.kestrane or its approval HUD is forbidden."};
}

RemoteError RemoteError::signatureVerifyFailed(std::optional<std::string> reason) {
    return {
        RemoteErrorCode::signatureVerifyFailed, 403, -32031, 77,
        orDefault(std::move(reason),
                  "Signed operator approval failed Ed25519 verification, expiry check, or replay guard.")};
}

RemoteError RemoteError::platformUnsupported(std::string_view capability) {
    return {
        RemoteErrorCode::platformUnsupported, 501, -32050, 69,
        "Capability '" + std::string(capability) + "' is not yet implemented on this host operating system."};
}

RemoteError RemoteError::withRetryAfter(int64_t seconds) const {
    RemoteError copy = *this;
    copy.retryAfterSeconds_ = std::max<int64_t>(seconds, 1);
    return copy;
}

RemoteError RemoteError::withLocalDetail(std::string detail) const {
    RemoteError copy = *this;
    copy.localDetail_ = std::move(detail);
    return copy;
}

std::string RemoteError::messageText() const {
    return localDetail_.empty() ? reason_ : reason_ + " " + localDetail_;
}

bool operator==(const RemoteError& a, const RemoteError& b) {
    return a.code_ == b.code_ && a.httpStatus_ == b.httpStatus_ && a.jsonRpcCode_ == b.jsonRpcCode_ &&
           a.cliExitCode_ == b.cliExitCode_ && a.reason_ == b.reason_ &&
           a.interruptedMutation_ == b.interruptedMutation_ && a.retryAfterSeconds_ == b.retryAfterSeconds_ &&
           a.localDetail_ == b.localDetail_;
}

}  // namespace kestrane
