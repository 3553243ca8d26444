#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/CLIExitCode.h"
#include "core/ServiceError.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using C = ServiceError::Case;

ApprovalTicket sampleTicket() {
    ApprovalTicket ticket;
    ticket.ticketId = "tk-9";
    ticket.action = "click";
    ticket.targetDigest = std::string(64, 'b');
    ticket.refId = "e7";
    ticket.locator.refId = "e7";
    ticket.locator.role = "AXButton";
    ticket.locator.createdAt = 100;
    ticket.locator.expiresAt = 1000;
    ticket.createdAt = 100;
    ticket.expiresAt = 1000;
    return ticket;
}

struct GoldenCase {
    ServiceError error;
    C kind;
    std::string_view code;
    int32_t exit;
    std::string_view message;
};

// Every case, with its code, exit status and whole message.
std::vector<GoldenCase> goldenCases() {
    return {
        {ServiceError::targetVerificationFailed("gone", "stale"), C::targetVerificationFailed,
         "TARGET_VERIFICATION_FAILED", 3,
         "TARGET_VERIFICATION_FAILED: Live UI element failed verification (status: stale): gone Next: "
         "capture a "
         "fresh snapshot, then retry the action."},
        {ServiceError::tamperedTargetDigest("t1", "E", "A"), C::tamperedTargetDigest,
         "TAMPERED_TARGET_DIGEST", 1,
         "TAMPERED_TARGET_DIGEST: Ticket 't1' target digest does not match. Expected 'E', computed 'A'. "
         "Next: "
         "reject this ticket and run the action again to get a new one."},
        {ServiceError::tamperedArgumentsDigest("t1", "E", "A"), C::tamperedArgumentsDigest,
         "TAMPERED_ARGUMENTS_DIGEST", 1,
         "TAMPERED_ARGUMENTS_DIGEST: Ticket 't1' arguments digest does not match. Expected 'E', computed "
         "'A'. "
         "Next: reject this ticket and run the action again to get a new one."},
        {ServiceError::ticketAlreadyConsumed("t1", std::nullopt), C::ticketAlreadyConsumed,
         "TICKET_ALREADY_CONSUMED", 1,
         "TICKET_ALREADY_CONSUMED: Approval ticket 't1' has already been used. Next: run the action again, "
         "then "
         "approve the new ticket."},
        {ServiceError::ticketRejected("t1", std::nullopt), C::ticketRejected, "TICKET_REJECTED", 1,
         "TICKET_REJECTED: Approval ticket 't1' was rejected: No reason given. Next: run the action again if "
         "it "
         "should still happen."},
        {ServiceError::ticketInvalidated("t1", "target moved."), C::ticketInvalidated, "TICKET_INVALIDATED",
         1,
         "TICKET_INVALIDATED: Approval ticket 't1' was invalidated: target moved. Next: run the action again "
         "to "
         "create a new ticket."},
        {ServiceError::lockAcquisitionFailed("t1", -11), C::lockAcquisitionFailed, "LOCK_ACQUISITION_FAILED",
         1,
         "LOCK_ACQUISITION_FAILED: Failed to acquire the lock for ticket 't1' (errno: -11). Next: retry. If "
         "it "
         "keeps failing, stop the other process using that ticket file."},
        {ServiceError::actionExecutionFailed("click", "busy."), C::actionExecutionFailed, "ACTION_FAILED", 1,
         "ACTION_FAILED: Action 'click' failed: busy. Next: read the reason, capture a fresh snapshot if the "
         "screen changed, then retry."},
        {ServiceError::storageIOError("disk full."), C::storageIOError, "STORAGE_IO_ERROR", 1,
         "STORAGE_IO_ERROR: disk full. Next: free disk space, confirm this user can write the temporary "
         "directory, then retry."},
        {ServiceError::serializationError("bad json."), C::serializationError, "SERIALIZATION_ERROR", 1,
         "SERIALIZATION_ERROR: bad json. Next: retry the command."},
        {ServiceError::internalError("boom."), C::internalError, "INTERNAL_ERROR", 1,
         "INTERNAL_ERROR: boom. Next: retry the command. If it keeps failing, quit and start kestrane "
         "again."},
        {ServiceError::humanTakeoverActive("s1", "lunch"), C::humanTakeoverActive, "HUMAN_TAKEOVER_ACTIVE", 1,
         "HUMAN_TAKEOVER_ACTIVE: A person holds session 's1': lunch. Mutating actions are paused. Next: run "
         "kestrane release-takeover --session s1, then retry."},
        {ServiceError::handoverInterrupted("type", "focus lost."), C::handoverInterrupted,
         "HANDOVER_INTERRUPTED", 1,
         "HANDOVER_INTERRUPTED: Shared-desktop handover for 'type' aborted immediately without re-stealing "
         "focus: "
         "focus lost. Outcome is unknown. Next: inspect the target app, run 'kestrane release-takeover' and "
         "re-grant handover if needed."},
        {ServiceError::userInputActive("press", "keys down."), C::userInputActive, "USER_INPUT_ACTIVE", 1,
         "USER_INPUT_ACTIVE: Refusing 'press' because live human keyboard or pointer activity was detected: "
         "keys "
         "down. Next: wait for the operator to finish typing or clicking, then retry."},
        // `expected` is the call's action and stands second in the text; the ticket's comes first.
        {ServiceError::actionMismatch("t1", "focus", "click"), C::actionMismatch, "ACTION_MISMATCH", 2,
         "ACTION_MISMATCH: Ticket 't1' was authorized for action 'click', but execution requested 'focus'. "
         "Next: "
         "retry the authorized action, or run the action you want and approve that new ticket."},
        {ServiceError::targetMismatch("t1", "e2", "e1"), C::targetMismatch, "TARGET_MISMATCH", 2,
         "TARGET_MISMATCH: Ticket 't1' target ref mismatch. Expected 'e2', got 'e1'. Next: retry with the "
         "same ref "
         "the ticket was created for."},
        {ServiceError::sessionScopeMismatch("t1", "ticket-s", "call-s"), C::sessionScopeMismatch,
         "SESSION_SCOPE_MISMATCH", 2,
         "SESSION_SCOPE_MISMATCH: Ticket 't1' was created in session 'ticket-s', but this call used session "
         "'call-s'. Next: retry in the session that created the ticket."},
        {ServiceError::callerScopeMismatch("t1", "alice", "bob"), C::callerScopeMismatch,
         "CALLER_SCOPE_MISMATCH", 2,
         "CALLER_SCOPE_MISMATCH: Ticket 't1' belongs to caller 'alice', but execution was attempted by "
         "'bob'. "
         "Next: retry from the same caller that created the ticket."},
        {ServiceError::spaceScopeMismatch("t1", "sp1", "sp2"), C::spaceScopeMismatch, "SPACE_SCOPE_MISMATCH",
         2,
         "SPACE_SCOPE_MISMATCH: Ticket 't1' was created under broker context 'sp1', but this call used "
         "'sp2'. "
         "Next: retry with the same broker file, or unset ORVANTO_MCP_BROKER_CONTEXT and start again."},
        {ServiceError::auditRecordingFailed("log closed.", true), C::auditRecordingFailed,
         "AUDIT_RECORDING_FAILED", 1,
         "AUDIT_RECORDING_FAILED: log closed. The desktop may already have changed. Next: fix audit-file "
         "permissions for this user, check the screen, then retry only if the action did not already "
         "happen."},
        {ServiceError::missingArgument("ref", "kestrane click <ref>"), C::missingArgument, "MISSING_ARGUMENT",
         2,
         "MISSING_ARGUMENT: Missing required argument 'ref'. Usage: kestrane click <ref> Next: pass that "
         "argument "
         "and retry."},
        {ServiceError::invalidParameter("ttl", "must be positive."), C::invalidParameter, "INVALID_PARAMETER",
         2,
         "INVALID_PARAMETER: Invalid value for parameter 'ttl': must be positive. Next: correct it and "
         "retry."},
        {ServiceError::invalidSessionId("a b", "has a space."), C::invalidSessionId, "INVALID_SESSION_ID", 2,
         "INVALID_SESSION_ID: Session ID 'a b' is invalid: has a space. Next: use letters, numbers, '-' or "
         "'_' and "
         "at most 64 characters."},
        {ServiceError::invalidTicketId("x/y", "bad char."), C::invalidTicketId, "INVALID_TICKET_ID", 2,
         "INVALID_TICKET_ID: Ticket ID 'x/y' is invalid: bad char. Next: copy the ticket id from the "
         "approval "
         "response and retry."},
        {ServiceError::invalidKeyCombo("cmd+", "empty key."), C::invalidKeyCombo, "INVALID_KEY_COMBO", 2,
         "INVALID_KEY_COMBO: Key combination 'cmd+' is invalid: empty key. Next: use a combo such as cmd+c, "
         "return, or tab."},
        {ServiceError::destructiveShortcutBlocked("cmd+q"), C::destructiveShortcutBlocked,
         "DESTRUCTIVE_SHORTCUT_BLOCKED", 1,
         "DESTRUCTIVE_SHORTCUT_BLOCKED: Shortcut 'cmd+q' stays blocked. Next: choose a shortcut that does "
         "not "
         "quit, close, or force-quit, then retry."},
        {ServiceError::ambiguousApplication(
             "Safari", {AppInfo{.pid = 101, .name = "Safari", .bundleId = "com.apple.Safari"},
                        AppInfo{.pid = 202, .name = "Safari", .bundleId = std::nullopt}}),
         C::ambiguousApplication, "AMBIGUOUS_APP_NAME", 2,
         "AMBIGUOUS_APP_NAME: 'Safari' matches more than one app. Candidates: [Safari (PID: 101), Safari "
         "(PID: "
         "202)]. Next: run kestrane list-apps and pass the PID or bundle id."},
        {ServiceError::pilotKeyboardDisabled("type", "Keyboard is off."), C::pilotKeyboardDisabled,
         "PILOT_KEYBOARD_DISABLED", 1,
         "PILOT_KEYBOARD_DISABLED: Keyboard input for 'type' is off on this launch. Keyboard is off. Next: "
         "start "
         "kestrane mcp --interaction-mode handover (or isolated), or use set-value to write the "
         "accessibility "
         "value without keystrokes."},
        {ServiceError::sharedInputRequiresHandover("press", "Background."), C::sharedInputRequiresHandover,
         "SHARED_INPUT_REQUIRES_HANDOVER", 2,
         "SHARED_INPUT_REQUIRES_HANDOVER: Action 'press' requires foreground focus or shared keyboard input "
         "and is "
         "blocked in background mode. Background. Next: use set-value or click for background-safe work, "
         "grant "
         "short handover via 'kestrane handover --grant --app <App>' with '--interaction-mode handover', or "
         "run in "
         "an isolated user session/VM with '--interaction-mode isolated --confirm-isolated-session'."},
        {ServiceError::isolatedSessionUnconfirmed("no VM."), C::isolatedSessionUnconfirmed,
         "ISOLATED_SESSION_UNCONFIRMED", 2,
         "ISOLATED_SESSION_UNCONFIRMED: '--interaction-mode isolated' requires a virtual machine or explicit "
         "operator confirmation: no VM. Next: use '--interaction-mode background' (default) or "
         "'--interaction-mode handover' on a shared Mac, or pass '--confirm-isolated-session' on a dedicated "
         "automation Mac."},
        {ServiceError::unsupportedOperation("drag", "not here."), C::unsupportedOperation,
         "UNSUPPORTED_OPERATION", 2, "UNSUPPORTED_OPERATION: Operation 'drag' is unsupported: not here."},
        {ServiceError::invalidStatusTransition("t1", "consumed", "approved"), C::invalidStatusTransition,
         "INVALID_STATUS_TRANSITION", 2,
         "INVALID_STATUS_TRANSITION: Cannot move ticket 't1' from 'consumed' to 'approved'. Next: run "
         "kestrane "
         "ticket t1 and follow the status it shows."},
        {ServiceError::applicationNotFound("Notes"), C::applicationNotFound, "APP_NOT_FOUND", 3,
         "APP_NOT_FOUND: Application 'Notes' was not found or is not running. Next: open the app, or run "
         "kestrane "
         "list-apps and pass a listed PID or bundle id."},
        {ServiceError::windowNotFound("w9"), C::windowNotFound, "WINDOW_NOT_FOUND", 3,
         "WINDOW_NOT_FOUND: Window 'w9' was not found. Next: run kestrane list-windows and pass a listed "
         "window "
         "id."},
        {ServiceError::elementNotFound("e4"), C::elementNotFound, "ELEMENT_NOT_FOUND", 3,
         "ELEMENT_NOT_FOUND: Element with reference ID 'e4' not found. Next: capture a fresh snapshot, then "
         "retry "
         "with a new ref."},
        {ServiceError::sessionNotFound("s1"), C::sessionNotFound, "SESSION_NOT_FOUND", 3,
         "SESSION_NOT_FOUND: Session 's1' not found. Next: capture a snapshot in that session, then retry."},
        {ServiceError::sessionExpired("s1", 1718000000.5), C::sessionExpired, "SESSION_EXPIRED", 3,
         "SESSION_EXPIRED: Session 's1' expired at 1718000000.5. Sessions last 15 minutes, the same window "
         "as "
         "approval tickets. Next: capture a fresh snapshot, then retry."},
        {ServiceError::locatorExpired("e4", 900), C::locatorExpired, "LOCATOR_EXPIRED", 3,
         "LOCATOR_EXPIRED: Locator 'e4' expired at 900.0. Locators last 15 minutes, the same window as "
         "approval "
         "tickets. Next: capture a fresh snapshot, then retry."},
        {ServiceError::ticketNotFound("t1"), C::ticketNotFound, "TICKET_NOT_FOUND", 3,
         "TICKET_NOT_FOUND: Approval ticket 't1' was not found. Next: check the id. If it expired, run the "
         "action "
         "again."},
        {ServiceError::permissionDenied("not trusted."), C::permissionDenied, "PERMISSION_DENIED", 4,
         "PERMISSION_DENIED: Accessibility permission denied: not trusted. Next: turn on the app that starts "
         "Orvanto Kestrane in System Settings -> Privacy & Security -> Accessibility, then retry."},
        {ServiceError::storagePermissionDenied("/tmp/x", "mode 0755."), C::storagePermissionDenied,
         "STORAGE_PERMISSION_DENIED", 4,
         "STORAGE_PERMISSION_DENIED: Storage permission denied for '/tmp/x': mode 0755. Next: make the "
         "directory "
         "mode 0700 and the files mode 0600, owned by this user, then retry."},
        {ServiceError::insecureStorage("owned by 0."), C::insecureStorage, "INSECURE_STORAGE", 4,
         "INSECURE_STORAGE: Insecure storage state detected: owned by 0. Next: replace the storage directory "
         "so "
         "this user owns it, mode 0700, then retry."},
        {ServiceError::appOutOfScope("Mail", {"Notes", "Safari"}), C::appOutOfScope, "APP_OUT_OF_SCOPE", 4,
         "APP_OUT_OF_SCOPE: Target application 'Mail' is outside configured --allow-app scope [Notes, "
         "Safari]. "
         "Next: target an allowed application or adjust --allow-app."},
        {ServiceError::approvalRequired(sampleTicket()), C::approvalRequired, "APPROVAL_REQUIRED", 5,
         "APPROVAL_REQUIRED: Action 'click' requires approval. Created ticket: tk-9. Next: A person runs "
         "'kestrane approve tk-9' in a terminal, then retries the same action with approval_ticket."},
        {ServiceError::handoverConsentRequired("type", "Notes", "No grant."), C::handoverConsentRequired,
         "HANDOVER_CONSENT_REQUIRED", 5,
         "HANDOVER_CONSENT_REQUIRED: Action 'type' on 'Notes' requires an active operator handover grant. No "
         "grant. Next: run 'kestrane handover --grant --app Notes --ttl 120' and retry."},
        {ServiceError::ticketNotApproved("t1", "pending"), C::ticketNotApproved, "TICKET_NOT_APPROVED", 5,
         "TICKET_NOT_APPROVED: Ticket 't1' cannot be executed because status is 'pending'. Next: a person "
         "runs "
         "kestrane approve t1, then retry with approval_ticket."},
        {ServiceError::ticketExpired("t1", 12.25), C::ticketExpired, "TICKET_EXPIRED", 5,
         "TICKET_EXPIRED: Approval ticket 't1' expired at 12.25. Tickets last 15 minutes, the same window as "
         "element locators. Next: run the action again, then approve the new ticket."},
        {ServiceError::unsupportedInputMode("click", "It offers no press action."), C::unsupportedInputMode,
         "UNSUPPORTED_INPUT_MODE", 2,
         "UNSUPPORTED_INPUT_MODE: Action 'click' cannot be performed: It offers no press action. Next: act "
         "on "
         "the control that holds this element (its parent in the snapshot), use set-value on a field or "
         "slider, or focus the control and use press for a key it answers to. A disabled control acts only "
         "once the application enables it."},
        {ServiceError::unsafeDirectory(
             "Directory '/srv' is writable by others and not sticky. Next: chmod +t."),
         C::unsafeDirectory, "UNSAFE_DIRECTORY", 4,
         "UNSAFE_DIRECTORY: Directory '/srv' is writable by others and not sticky. Next: chmod +t."},
        {ServiceError::elementNotActionable("@s1:e4", "set-value", "it is read-only. Next: pick a field."),
         C::elementNotActionable, "ELEMENT_NOT_ACTIONABLE", 2,
         "ELEMENT_NOT_ACTIONABLE: Element '@s1:e4' cannot perform action 'set-value': it is read-only. Next: "
         "pick a field."},
    };
}

// One full stop and one "Next:" per message, whatever the wrapped text ends with.
TEST(ServiceErrorTest, WrappedTextsEndingTheirOwnSentenceOrAdviceAreNotDoubled) {
    struct Case {
        ServiceError error;
        std::string_view message;
    };
    const Case cases[] = {
        {ServiceError::ticketRejected("t1", "Rejected by operator on approval HUD."),
         "TICKET_REJECTED: Approval ticket 't1' was rejected: Rejected by operator on approval HUD. Next: run "
         "the action again if it should still happen."},
        {ServiceError::ticketRejected("t1", "not now"),
         "TICKET_REJECTED: Approval ticket 't1' was rejected: not now. Next: run the action again if it should "
         "still happen."},
        {ServiceError::internalError("UNVERIFIED: [linux] no display. Next: run kestrane inside an X11 desktop "
                                     "session, or use --mock."),
         "INTERNAL_ERROR: UNVERIFIED: [linux] no display. Next: run kestrane inside an X11 desktop session, or "
         "use --mock."},
        {ServiceError::invalidParameterWithStep("executable", "The program moved. Next: start it again."),
         "INVALID_PARAMETER: Invalid value for parameter 'executable': The program moved. Next: start it again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.errorDescription(), c.message);
    }
}

// The flag, not the wording, says whether a message carries its own step: a
// plain reason that merely mentions "Next:" still gets the generic one.
TEST(ServiceErrorTest, OwnStepIsAFlagOnTheError) {
    const ServiceError withStep = ServiceError::invalidParameterWithStep("cwd", "Gone. Next: make it.");
    const ServiceError plain = ServiceError::invalidParameter("cwd", "Gone. Next: make it.");
    EXPECT_TRUE(withStep.hasOwnStep());
    EXPECT_FALSE(plain.hasOwnStep());
    EXPECT_EQ(plain.errorDescription(),
              "INVALID_PARAMETER: Invalid value for parameter 'cwd': Gone. Next: make it. Next: correct it and retry.");
    EXPECT_FALSE(withStep == plain);
    const Error& base = withStep;
    EXPECT_TRUE(base.hasOwnStep());
    EXPECT_FALSE(ServiceError::internalError("x").hasOwnStep());
}

TEST(ServiceErrorTest, GoldenTableCoversEveryCase) {
    const auto cases = goldenCases();
    ASSERT_EQ(cases.size(), ServiceError::kCaseCount);
    std::set<C> seen;
    for (size_t i = 0; i < cases.size(); ++i) {
        const GoldenCase& c = cases[i];
        SCOPED_TRACE(c.code);
        EXPECT_EQ(static_cast<size_t>(c.kind), i) << "rows follow declaration order";
        seen.insert(c.kind);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.exitCode(), c.exit);
        EXPECT_EQ(c.error.errorDescription(), c.message);
        EXPECT_STREQ(c.error.what(), std::string(c.message).c_str());
        // The message opens with the code; all but one case end with guidance.
        EXPECT_EQ(c.error.errorDescription().rfind(std::string(c.code) + ": ", 0), 0u);
        EXPECT_EQ(c.error.errorDescription().find(" Next: ") == std::string::npos,
                  c.kind == C::unsupportedOperation);
        EXPECT_GE(c.error.exitCode(), toInt(CLIExitCode::internalError));
        EXPECT_LE(c.error.exitCode(), toInt(CLIExitCode::approvalRequired));
    }
    EXPECT_EQ(seen.size(), ServiceError::kCaseCount);
}

TEST(ServiceErrorTest, OptionalPiecesOfMessages) {
    struct Case {
        ServiceError error;
        std::string_view message;
    };
    const Case cases[] = {
        {ServiceError::ticketAlreadyConsumed("t1", 12.0),
         "TICKET_ALREADY_CONSUMED: Approval ticket 't1' has already been used at 12.0. Next: run the action "
         "again, "
         "then approve the new ticket."},
        {ServiceError::ticketRejected("t1", ""),
         "TICKET_REJECTED: Approval ticket 't1' was rejected: . Next: run the action again if it should "
         "still "
         "happen."},
        {ServiceError::ticketRejected("t1", "wrong window"),
         "TICKET_REJECTED: Approval ticket 't1' was rejected: wrong window. Next: run the action again if it "
         "should "
         "still happen."},
        {ServiceError::auditRecordingFailed("log closed.", false),
         "AUDIT_RECORDING_FAILED: log closed. Next: fix audit-file permissions for this user, check the "
         "screen, "
         "then retry only if the action did not already happen."},
        {ServiceError::ambiguousApplication("Safari", {}),
         "AMBIGUOUS_APP_NAME: 'Safari' matches more than one app. Candidates: []. Next: run kestrane "
         "list-apps and "
         "pass the PID or bundle id."},
        {ServiceError::appOutOfScope("Mail", {}),
         "APP_OUT_OF_SCOPE: Target application 'Mail' is outside configured --allow-app scope []. Next: "
         "target an "
         "allowed application or adjust --allow-app."},
        {ServiceError::invalidArgument("depth", "too deep."),
         "INVALID_PARAMETER: Invalid value for parameter 'depth': too deep. Next: correct it and retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.errorDescription(), c.message);
    }
}

TEST(ServiceErrorTest, EqualityByCaseAndEveryPayloadValue) {
    EXPECT_EQ(ServiceError::ticketAlreadyConsumed("t1", 5.0), ServiceError::ticketAlreadyConsumed("t1", 5.0));
    EXPECT_NE(ServiceError::ticketAlreadyConsumed("t1", 5.0),
              ServiceError::ticketAlreadyConsumed("t1", std::nullopt));
    EXPECT_NE(ServiceError::ticketRejected("t1", ""), ServiceError::ticketRejected("t1", std::nullopt));
    // Same text, different case.
    EXPECT_NE(ServiceError::elementNotFound("r1"), ServiceError::windowNotFound("r1"));
    EXPECT_NE(ServiceError::storageIOError("x"), ServiceError::serializationError("x"));
    EXPECT_NE(ServiceError::appOutOfScope("Mail", {"A", "B"}),
              ServiceError::appOutOfScope("Mail", {"B", "A"}));
    ApprovalTicket other = sampleTicket();
    other.action = "focus";
    EXPECT_NE(ServiceError::approvalRequired(sampleTicket()), ServiceError::approvalRequired(other));
    EXPECT_EQ(ServiceError::approvalRequired(sampleTicket()), ServiceError::approvalRequired(sampleTicket()));
}

TEST(ServiceErrorTest, PayloadValuesReadByLabel) {
    ServiceError e = ServiceError::sessionScopeMismatch("t1", "ticket-s", "call-s");
    EXPECT_EQ(e.text("ticketId"), "t1");
    EXPECT_EQ(e.text("expectedSession"), "ticket-s");
    EXPECT_EQ(e.text("actualSession"), "call-s");
    EXPECT_FALSE(e.text("reason"));
    EXPECT_FALSE(ServiceError::ticketRejected("t1", std::nullopt).text("reason"));
    EXPECT_EQ(ServiceError::ticketRejected("t1", "r").text("reason"), "r");
    EXPECT_EQ(ServiceError::approvalRequired(sampleTicket()).ticket()->ticketId, "tk-9");
    EXPECT_EQ(ServiceError::ticketNotFound("t1").ticket(), nullptr);
}

// ----- JSON form -----

Json roundTrip(const ServiceError& error) {
    return parseJson(writeJson(toJson(error)));
}

TEST(ServiceErrorJsonTest, EveryCaseRoundTrips) {
    std::vector<ServiceError> values;
    for (const GoldenCase& c : goldenCases()) values.push_back(c.error);
    // Absent optionals and empty lists too.
    values.push_back(ServiceError::ticketAlreadyConsumed("t1", 12.0));
    values.push_back(ServiceError::ticketRejected("t1", ""));
    values.push_back(ServiceError::ticketRejected("t1", "why"));
    values.push_back(ServiceError::ambiguousApplication("Safari", {}));
    values.push_back(ServiceError::appOutOfScope("Mail", {}));
    values.push_back(ServiceError::auditRecordingFailed("x", false));
    values.push_back(ServiceError::lockAcquisitionFailed("t1", INT32_MIN));
    for (const ServiceError& error : values) {
        SCOPED_TRACE(error.errorDescription());
        Json json = roundTrip(error);
        ASSERT_TRUE(json.is_object());
        ASSERT_EQ(json.size(), 1u);
        EXPECT_EQ(json.begin().key(), error.caseName());
        ServiceError read = serviceErrorFromJson(json);
        EXPECT_EQ(read, error);
        EXPECT_EQ(read.errorDescription(), error.errorDescription());
    }
}

TEST(ServiceErrorJsonTest, AbsentOptionalsAreLeftOutAndReadBackAbsent) {
    EXPECT_EQ(writeJson(toJson(ServiceError::ticketRejected("t1", std::nullopt))),
              R"({"ticketRejected":{"ticketId":"t1"}})");
    EXPECT_EQ(writeJson(toJson(ServiceError::ticketAlreadyConsumed("t1", std::nullopt))),
              R"({"ticketAlreadyConsumed":{"ticketId":"t1"}})");
    EXPECT_EQ(writeJson(toJson(ServiceError::lockAcquisitionFailed("t1", -4))),
              R"({"lockAcquisitionFailed":{"errno":-4,"ticketId":"t1"}})");
    struct Case {
        std::string_view json;
        ServiceError want;
    };
    const Case cases[] = {
        {R"({"ticketRejected":{"ticketId":"t1"}})", ServiceError::ticketRejected("t1", std::nullopt)},
        {R"({"ticketRejected":{"ticketId":"t1","reason":null}})",
         ServiceError::ticketRejected("t1", std::nullopt)},
        {R"({"ticketAlreadyConsumed":{"ticketId":"t1","consumedAt":null}})",
         ServiceError::ticketAlreadyConsumed("t1", std::nullopt)},
        {R"({"ticketAlreadyConsumed":{"ticketId":"t1","consumedAt":12}})",
         ServiceError::ticketAlreadyConsumed("t1", 12.0)},
        // Unrecognised members are dropped, at both levels.
        {R"({"ticketNotFound":{"ticketId":"t1","uncertainOutcome":true},"extra":1,"TicketNotFound":{}})",
         ServiceError::ticketNotFound("t1")},
        {R"({"lockAcquisitionFailed":{"ticketId":"t1","errno":-2147483648}})",
         ServiceError::lockAcquisitionFailed("t1", INT32_MIN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(serviceErrorFromJson(parseJson(c.json)), c.want);
    }
}

TEST(ServiceErrorJsonTest, MalformedFormsFailWithKindAndLocation) {
    using K = JsonDecodeError::Kind;
    struct Case {
        std::string_view json;
        K kind;
        CodingPath path;
        std::string_view description = {};  // checked when given
    };
    const std::string_view kKeys = "Invalid number of keys found, expected one.";
    const Case cases[] = {
        {R"({})", K::typeMismatch, {}, kKeys},
        {R"({"ticketNotFound":{"ticketId":"a"},"sessionNotFound":{"sessionId":"b"}})",
         K::typeMismatch,
         {},
         kKeys},
        {R"({"unknown":{"ticketId":"a"}})", K::typeMismatch, {}, kKeys},
        {R"({"TicketNotFound":{"ticketId":"a"}})", K::typeMismatch, {}, kKeys},
        {R"([])", K::typeMismatch, {}},
        {R"("ticketNotFound")", K::typeMismatch, {}},
        {R"({"ticketNotFound":"a"})", K::typeMismatch, {std::string("ticketNotFound")}},
        {R"({"ticketNotFound":{}})",
         K::keyNotFound,
         {std::string("ticketNotFound"), std::string("ticketId")}},
        {R"({"ticketNotFound":{"ticketId":null}})",
         K::valueNotFound,
         {std::string("ticketNotFound"), std::string("ticketId")}},
        {R"({"ticketNotFound":{"ticketId":7}})",
         K::typeMismatch,
         {std::string("ticketNotFound"), std::string("ticketId")}},
        {R"({"lockAcquisitionFailed":{"ticketId":"t","errno":2147483648}})",
         K::dataCorrupted,
         {std::string("lockAcquisitionFailed"), std::string("errno")}},
        {R"({"lockAcquisitionFailed":{"ticketId":"t","errno":1.5}})",
         K::dataCorrupted,
         {std::string("lockAcquisitionFailed"), std::string("errno")}},
        {R"({"lockAcquisitionFailed":{"ticketId":"t","errno":"4"}})",
         K::typeMismatch,
         {std::string("lockAcquisitionFailed"), std::string("errno")}},
        {R"({"auditRecordingFailed":{"reason":"r"}})",
         K::keyNotFound,
         {std::string("auditRecordingFailed"), std::string("uncertainOutcome")}},
        {R"({"sessionExpired":{"sessionId":"s","expiredAt":"soon"}})",
         K::typeMismatch,
         {std::string("sessionExpired"), std::string("expiredAt")}},
        {R"({"appOutOfScope":{"app":"Mail","allowedApps":"Notes"}})",
         K::typeMismatch,
         {std::string("appOutOfScope"), std::string("allowedApps")}},
        {R"({"ambiguousApplication":{"query":"S","candidates":[{"pid":1,"name":"A","isActive":false,"isHidden":false},{"pid":"2"}]}})",
         K::typeMismatch,
         {std::string("ambiguousApplication"), std::string("candidates"), size_t{1}, std::string("pid")}},
        {R"({"approvalRequired":{"ticket":"tk"}})",
         K::typeMismatch,
         {std::string("approvalRequired"), std::string("ticket")}},
        {R"({"approvalRequired":{}})",
         K::keyNotFound,
         {std::string("approvalRequired"), std::string("ticket")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            (void)serviceErrorFromJson(parseJson(c.json));
            ADD_FAILURE() << "read succeeded";
        } catch (const JsonDecodeError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(describeCodingPath(e.codingPath()), describeCodingPath(c.path)) << e.what();
            if (!c.description.empty()) {
                EXPECT_EQ(e.description(), c.description);
                EXPECT_EQ(e.expectedType(), "ServiceError");
                EXPECT_FALSE(e.underlying());
            }
        }
    }
}

TEST(ServiceErrorJsonTest, ATicketThatDoesNotReadFailsTheWholeError) {
    Json json = toJson(ServiceError::approvalRequired(sampleTicket()));
    json["approvalRequired"]["ticket"].erase("ticketId");
    try {
        (void)serviceErrorFromJson(json);
        ADD_FAILURE() << "read succeeded";
    } catch (const JsonDecodeError& e) {
        ASSERT_GE(e.codingPath().size(), 2u);
        EXPECT_EQ(describeCodingPath(CodingPath(e.codingPath().begin(), e.codingPath().begin() + 2)),
                  "approvalRequired.ticket");
    }
}

TEST(ServiceErrorJsonTest, FailuresAreLocatedBelowTheGivenPath) {
    const CodingPath outer = {std::string("errors"), size_t{3}};
    try {
        (void)serviceErrorFromJson(parseJson(R"({"windowNotFound":{}})"), outer);
        ADD_FAILURE() << "read succeeded";
    } catch (const JsonDecodeError& e) {
        EXPECT_EQ(describeCodingPath(e.codingPath()), "errors[3].windowNotFound.windowId");
    }
    try {
        (void)serviceErrorFromJson(parseJson(R"({})"), outer);
        ADD_FAILURE() << "read succeeded";
    } catch (const JsonDecodeError& e) {
        EXPECT_EQ(describeCodingPath(e.codingPath()), "errors[3]");
    }
}

TEST(ServiceErrorJsonTest, AnUnwritableTimeIsRefusedByTheWriter) {
    EXPECT_THROW((void)writeJson(toJson(ServiceError::ticketExpired("t1", std::nan("")))), JsonWriteError);
}

}  // namespace
}  // namespace kestrane
