#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/JsonDecoding.h"
#include "core/RemoteError.h"

namespace kestrane {
namespace {

TEST(RemoteErrorTest, CodeTextsConvertBothWaysExactly) {
    const std::pair<RemoteErrorCode, std::string_view> kSamples[] = {
        {RemoteErrorCode::plaintextNonLoopback, "ERR_PLAINTEXT_NON_LOOPBACK"},
        {RemoteErrorCode::invalidAllowRoot, "ERR_INVALID_ALLOW_ROOT"},
        {RemoteErrorCode::approvalRequired, "ERR_APPROVAL_REQUIRED"},
        {RemoteErrorCode::transportFailure, "ERR_REMOTE_TRANSPORT_FAILURE"},
    };
    for (const auto& [code, text] : kSamples) {
        EXPECT_EQ(toString(code), text);
        EXPECT_EQ(remoteErrorCodeFromString(text), code);
    }
    int known = 0;
    for (int i = 0; i <= static_cast<int>(RemoteErrorCode::transportFailure); ++i) {
        const auto code = static_cast<RemoteErrorCode>(i);
        if (remoteErrorCodeFromString(toString(code)) == code) ++known;
    }
    EXPECT_EQ(known, 17);
    for (std::string_view text :
         {"err_auth_token_invalid", "ERR_TRANSPORT_FAILURE", "", "ERR_AUTH_TOKEN_INVALID "}) {
        EXPECT_EQ(remoteErrorCodeFromString(text), std::nullopt) << text;
    }
}

TEST(RemoteErrorTest, FactoriesGiveEachCodeItsStandardCombination) {
    struct Case {
        RemoteError error;
        RemoteErrorCode code;
        int http;
        int rpc;
        int32_t exit;
        std::string_view reason;
    };
    const Case kCases[] = {
        {RemoteError::plaintextNonLoopback(), RemoteErrorCode::plaintextNonLoopback, 400, -32000, 78,
         "Refusing non-loopback bind without --tls-cert and --tls-key (TLS 1.3 required)."},
        {RemoteError::insecureWsEndpoint(), RemoteErrorCode::insecureWsEndpoint, 400, -32000, 78,
         "Refusing plaintext ws:// endpoint; wss:// TLS 1.3 is required."},
        {RemoteError::hostRebindBlocked(), RemoteErrorCode::hostRebindBlocked, 403, -32001, 77,
         "Request Host header does not match permitted listener host allowlist. Next: start serve with "
         "--allow-host <host:port>, the host and port of the URL the client connects to."},
        {RemoteError::originForbidden(), RemoteErrorCode::originForbidden, 403, -32002, 77,
         "Cross-origin request blocked: Origin header is not in --allow-origin allowlist."},
        {RemoteError::authTokenInvalid(), RemoteErrorCode::authTokenInvalid, 401, -32003, 77,
         "Missing, expired, or invalid scoped bearer session token."},
        {RemoteError::sessionNotFound(), RemoteErrorCode::sessionNotFound, 404, -32007, 65,
         "Unknown or closed Mcp-Session-Id; initialize a fresh MCP session."},
        {RemoteError::sessionLocked(), RemoteErrorCode::sessionLocked, 409, -32008, 75,
         "Desktop session lock is currently held by another active operator."},
        {RemoteError::sessionPausedOnDisconnect(), RemoteErrorCode::sessionPausedOnDisconnect, 503, -32004,
         75, "Remote session is paused after mid-turn disconnect; run 'kestrane resume' to continue."},
        {RemoteError::rateLimitExceeded(), RemoteErrorCode::rateLimitExceeded, 429, -32005, 75,
         "Connection request rate or payload limit exceeded."},
        {RemoteError::turnBudgetExhausted(), RemoteErrorCode::turnBudgetExhausted, 429, -32006, 75,
         "Session turn budget exhausted; issue a new scoped session token to continue."},
        {RemoteError::profileToolDisabled("desktop_snapshot"), RemoteErrorCode::profileToolDisabled, 403,
         -32601, 69, "Tool 'desktop_snapshot' is not enabled in the active capability profile."},
        {RemoteError::selfTargetForbidden(), RemoteErrorCode::selfTargetForbidden, 403, -32010, 77,
         "Targeting com.orvanto.kestrane or its approval HUD is forbidden."},
        {RemoteError::signatureVerifyFailed(), RemoteErrorCode::signatureVerifyFailed, 403, -32031, 77,
         "Signed operator approval failed Ed25519 verification, expiry check, or replay guard."},
        {RemoteError::platformUnsupported("screen_capture"), RemoteErrorCode::platformUnsupported, 501,
         -32050, 69, "Capability 'screen_capture' is not yet implemented on this host operating system."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.httpStatus(), c.http);
        EXPECT_EQ(c.error.jsonRpcCode(), c.rpc);
        EXPECT_EQ(c.error.cliExitCode(), c.exit);
        EXPECT_EQ(c.error.reason(), c.reason);
        EXPECT_STREQ(c.error.what(), std::string(c.reason).c_str());
        EXPECT_FALSE(c.error.interruptedMutation().has_value());
    }
}

TEST(RemoteErrorTest, AGivenReasonReplacesTheDefaultEvenWhenEmpty) {
    using Factory = std::function<RemoteError(std::optional<std::string>)>;
    const Factory kFactories[] = {RemoteError::authTokenInvalid, RemoteError::sessionNotFound,
                                  RemoteError::sessionLocked, RemoteError::rateLimitExceeded,
                                  RemoteError::signatureVerifyFailed};
    for (const Factory& make : kFactories) {
        const RemoteError standard = make(std::nullopt);
        SCOPED_TRACE(standard.codeText());
        EXPECT_FALSE(standard.reason().empty());
        EXPECT_EQ(make("custom").reason(), "custom");
        EXPECT_EQ(make("").reason(), "");
        EXPECT_EQ(make("").httpStatus(), standard.httpStatus());
    }
}

InterruptedMutationRecord record(std::optional<std::string> ticket, InterruptedActionOutcome outcome) {
    return {"sess-1", "op_1", "desktop_click", std::move(ticket), outcome, 1700000000.5};
}

TEST(RemoteErrorTest, PausedReasonNamesTheToolTicketAndOutcome) {
    const RemoteError unknown =
        RemoteError::sessionPausedOnDisconnect(record("tkt-9", InterruptedActionOutcome::unknown));
    EXPECT_EQ(unknown.reason(),
              "Remote session is paused after disconnect interrupted mutating tool 'desktop_click' (ticket "
              "'tkt-9'). Recorded outcome: unknown (connection dropped before completion could be confirmed; "
              "verify desktop state before retrying). Run 'kestrane resume' to continue.");
    EXPECT_EQ(unknown.interruptedMutation(), record("tkt-9", InterruptedActionOutcome::unknown));

    for (const std::optional<std::string>& ticket :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        const RemoteError completed =
            RemoteError::sessionPausedOnDisconnect(record(ticket, InterruptedActionOutcome::completed));
        EXPECT_EQ(
            completed.reason(),
            "Remote session is paused after disconnect interrupted mutating tool 'desktop_click'. Recorded "
            "outcome: completed (local execution finished before response delivery; do not blindly "
            "replay). Inspect the desktop and run 'kestrane resume' to continue.");
    }
}

TEST(RemoteErrorTest, EqualityIncludesTheInterruptedMutation) {
    const RemoteError a =
        RemoteError::sessionPausedOnDisconnect(record("t", InterruptedActionOutcome::unknown));
    RemoteError b(a.code(), a.httpStatus(), a.jsonRpcCode(), a.cliExitCode(), a.reason(), std::nullopt);
    EXPECT_FALSE(a == b);
    RemoteError c(a.code(), a.httpStatus(), a.jsonRpcCode(), a.cliExitCode(), a.reason(),
                  a.interruptedMutation());
    EXPECT_TRUE(a == c);
}

TEST(RemoteErrorTest, DictionaryDropsAnEmptyTicketWhileTheJsonFormKeepsIt) {
    const InterruptedMutationRecord empty = record("", InterruptedActionOutcome::completed);
    const Json dictionary = empty.toDictionary();
    EXPECT_EQ(dictionary.size(), 5u);
    EXPECT_FALSE(dictionary.contains("ticket_id"));
    EXPECT_EQ(dictionary["outcome"], "completed");
    EXPECT_EQ(toJson(empty)["ticket_id"], "");
    EXPECT_FALSE(toJson(record(std::nullopt, InterruptedActionOutcome::unknown)).contains("ticket_id"));
    EXPECT_EQ(record("t", InterruptedActionOutcome::unknown).toDictionary()["ticket_id"], "t");
}

TEST(RemoteErrorTest, JsonFormsRoundTripAndRefuseUnknownTexts) {
    for (const InterruptedMutationRecord& r : {record(std::nullopt, InterruptedActionOutcome::unknown),
                                               record("", InterruptedActionOutcome::completed),
                                               record("tkt", InterruptedActionOutcome::completed)}) {
        EXPECT_EQ(interruptedMutationRecordFromJson(parseJson(writeJson(toJson(r)))), r);
    }
    for (const RemoteError& e :
         {RemoteError::authTokenInvalid(""),
          RemoteError::sessionPausedOnDisconnect(record("t", InterruptedActionOutcome::unknown)),
          RemoteError(RemoteErrorCode::transportFailure, 502, -32051, 74, "relay down")}) {
        const Json json = toJson(e);
        EXPECT_EQ(json.contains("interruptedMutation"), e.interruptedMutation().has_value());
        EXPECT_EQ(remoteErrorFromJson(parseJson(writeJson(json))), e);
    }

    Json badOutcome = toJson(record("t", InterruptedActionOutcome::unknown));
    badOutcome["outcome"] = "Unknown";
    EXPECT_THROW((void)interruptedMutationRecordFromJson(badOutcome), JsonDecodeError);
    Json noTool = toJson(record("t", InterruptedActionOutcome::unknown));
    noTool.erase("tool");
    EXPECT_THROW((void)interruptedMutationRecordFromJson(noTool), JsonDecodeError);
    Json badCode = toJson(RemoteError::authTokenInvalid());
    badCode["code"] = "ERR_NOPE";
    EXPECT_THROW((void)remoteErrorFromJson(badCode), JsonDecodeError);
    Json noReason = toJson(RemoteError::authTokenInvalid());
    noReason.erase("reason");
    EXPECT_THROW((void)remoteErrorFromJson(noReason), JsonDecodeError);
}

}  // namespace
}  // namespace kestrane
