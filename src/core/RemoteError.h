#pragma once
// The remote layer's error vocabulary. It lives in core so that every layer
// can throw and inspect it: the self-target guard of the desktop layer raises
// it, the remote trust stores and transports throw it, and the MCP engine, the
// command line and the HTTP router report it from its own fields (HTTP status,
// JSON-RPC code, exit status, reason).
//
// Also here: the record of a mutating tool call that a disconnect cut short,
// carried by the paused-on-disconnect error and written to the pause latch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "support/JsonFwd.h"

namespace kestrane {

enum class RemoteErrorCode {
    plaintextNonLoopback,       // "ERR_PLAINTEXT_NON_LOOPBACK"
    insecureWsEndpoint,         // "ERR_INSECURE_WS_ENDPOINT"
    invalidAllowRoot,           // "ERR_INVALID_ALLOW_ROOT"
    hostRebindBlocked,          // "ERR_HOST_REBIND_BLOCKED"
    originForbidden,            // "ERR_ORIGIN_FORBIDDEN"
    authTokenInvalid,           // "ERR_AUTH_TOKEN_INVALID"
    sessionNotFound,            // "ERR_SESSION_NOT_FOUND"
    sessionLocked,              // "ERR_SESSION_LOCKED"
    sessionPausedOnDisconnect,  // "ERR_SESSION_PAUSED_ON_DISCONNECT"
    rateLimitExceeded,          // "ERR_RATE_LIMIT_EXCEEDED"
    turnBudgetExhausted,        // "ERR_TURN_BUDGET_EXHAUSTED"
    profileToolDisabled,        // "ERR_PROFILE_TOOL_DISABLED"
    selfTargetForbidden,        // "ERR_SELF_TARGET_FORBIDDEN"
    approvalRequired,           // "ERR_APPROVAL_REQUIRED"
    signatureVerifyFailed,      // "ERR_SIGNATURE_VERIFY_FAILED"
    platformUnsupported,        // "ERR_PLATFORM_UNSUPPORTED"
    transportFailure,           // "ERR_REMOTE_TRANSPORT_FAILURE"
};

// The code's external text ("ERR_…").
[[nodiscard]] std::string_view toString(RemoteErrorCode code);
// Exactly one of the seventeen code texts (letter case significant), else nullopt.
[[nodiscard]] std::optional<RemoteErrorCode> remoteErrorCodeFromString(std::string_view text);

enum class InterruptedActionOutcome {
    completed,  // "completed": the call finished locally before its reply was delivered
    unknown,    // "unknown": the connection dropped before completion was confirmed
};

[[nodiscard]] std::string_view toString(InterruptedActionOutcome outcome);
[[nodiscard]] std::optional<InterruptedActionOutcome> interruptedActionOutcomeFromString(
    std::string_view text);

// A mutating tool call that a disconnect interrupted.
struct InterruptedMutationRecord {
    std::string sessionId;
    std::string operatorKeyId;
    std::string toolName;
    std::optional<std::string> ticketId;
    InterruptedActionOutcome outcome = InterruptedActionOutcome::unknown;
    double interruptedAt = 0;

    // The form inside JSON-RPC error data: "session_id", "operator_key_id",
    // "tool", "outcome", "interrupted_at", and "ticket_id" only when the
    // ticket id is present and not empty.
    [[nodiscard]] Json toDictionary() const;

    friend bool operator==(const InterruptedMutationRecord&, const InterruptedMutationRecord&) = default;
};

// JSON form (the pause latch): the dictionary keys, with "ticket_id" omitted
// only when absent ("" is written as "").
[[nodiscard]] Json toJson(const InterruptedMutationRecord& record);
// Requires every key but "ticket_id"; the outcome must be "completed" or
// "unknown". Throws JsonDecodeError.
[[nodiscard]] InterruptedMutationRecord interruptedMutationRecordFromJson(const Json& json);

// Thrown as an exception; what() is the reason. The fields are independent:
// the factories give each code's standard combination, the full constructor
// builds any other, and withRetryAfter adds a retry time.
//
// The reason is what anyone may read, over the network too. What only the
// person at this machine may read (a trust file's local path, its size, the
// step that repairs it) is the local detail: the command line shows it after
// the reason (messageText), a network endpoint answers with the reason alone
// and writes the whole text to its own log.
class RemoteError : public Error {
  public:
    RemoteError(RemoteErrorCode code, int httpStatus, int jsonRpcCode, int32_t cliExitCode,
                std::string reason,
                std::optional<InterruptedMutationRecord> interruptedMutation = std::nullopt);

    // An absent optional reason gives the code's default text; a present one
    // (an empty text included) replaces it.
    [[nodiscard]] static RemoteError plaintextNonLoopback();  // 400, -32000, 78
    [[nodiscard]] static RemoteError insecureWsEndpoint();    // 400, -32000, 78
    [[nodiscard]] static RemoteError hostRebindBlocked();     // 403, -32001, 77
    [[nodiscard]] static RemoteError originForbidden();       // 403, -32002, 77
    [[nodiscard]] static RemoteError authTokenInvalid(
        std::optional<std::string> reason = std::nullopt);  // 401, -32003, 77
    [[nodiscard]] static RemoteError sessionNotFound(
        std::optional<std::string> reason = std::nullopt);  // 404, -32007, 65
    [[nodiscard]] static RemoteError sessionLocked(
        std::optional<std::string> reason = std::nullopt);  // 409, -32008, 75
    // 503, -32004, 75; the record becomes interruptedMutation and words the reason.
    [[nodiscard]] static RemoteError sessionPausedOnDisconnect(
        std::optional<InterruptedMutationRecord> record = std::nullopt);
    [[nodiscard]] static RemoteError rateLimitExceeded(
        std::optional<std::string> reason = std::nullopt);                            // 429, -32005, 75
    [[nodiscard]] static RemoteError turnBudgetExhausted();                           // 429, -32006, 75
    [[nodiscard]] static RemoteError profileToolDisabled(std::string_view toolName);  // 403, -32601, 69
    // 403, -32010, exit 77, "Targeting com.orvanto.kestrane or its approval HUD is forbidden."
    [[nodiscard]] static RemoteError selfTargetForbidden();
    [[nodiscard]] static RemoteError signatureVerifyFailed(
        std::optional<std::string> reason = std::nullopt);                              // 403, -32031, 77
    [[nodiscard]] static RemoteError platformUnsupported(std::string_view capability);  // 501, -32050, 69

    [[nodiscard]] RemoteErrorCode code() const { return code_; }
    [[nodiscard]] std::string_view codeText() const override { return toString(code_); }
    [[nodiscard]] int httpStatus() const { return httpStatus_; }
    [[nodiscard]] int jsonRpcCode() const { return jsonRpcCode_; }
    [[nodiscard]] int32_t cliExitCode() const { return cliExitCode_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] const std::string& errorDescription() const { return reason_; }
    [[nodiscard]] const char* what() const noexcept override { return reason_.c_str(); }
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::remote; }
    // The reason, then the local detail when there is one.
    [[nodiscard]] std::string messageText() const override;
    [[nodiscard]] int32_t exitCode() const override { return cliExitCode_; }
    [[nodiscard]] const std::optional<InterruptedMutationRecord>& interruptedMutation() const {
        return interruptedMutation_;
    }
    // Whole seconds after which the refused call may succeed; an HTTP reply
    // carries it as "Retry-After". Absent unless set.
    [[nodiscard]] const std::optional<int64_t>& retryAfterSeconds() const { return retryAfterSeconds_; }
    // This error with a retry time (below 1 becomes 1).
    [[nodiscard]] RemoteError withRetryAfter(int64_t seconds) const;
    // Empty unless set.
    [[nodiscard]] const std::string& localDetail() const { return localDetail_; }
    // This error with `detail` as its local detail.
    [[nodiscard]] RemoteError withLocalDetail(std::string detail) const;

    friend bool operator==(const RemoteError& a, const RemoteError& b);

  private:
    RemoteErrorCode code_;
    int httpStatus_;
    int jsonRpcCode_;
    int32_t cliExitCode_;
    std::string reason_;
    std::optional<InterruptedMutationRecord> interruptedMutation_;
    std::optional<int64_t> retryAfterSeconds_;
    std::string localDetail_;
};

// JSON form: "code" (text), "httpStatus", "jsonRpcCode", "cliExitCode",
// "reason", and "interruptedMutation" (the record's JSON form) when present.
// The local detail stays out.
[[nodiscard]] Json toJson(const RemoteError& error);
// Requires every key but "interruptedMutation" and a known code text. Throws
// JsonDecodeError.
[[nodiscard]] RemoteError remoteErrorFromJson(const Json& json);

}  // namespace kestrane
