#pragma once
// The one error the desktop and commander side shows to its clients. Errors of
// the lower layers (driver, approval store, reference store) are converted into
// a ServiceError before they leave; its code, exit code and message are what
// the MCP engine, the command line and the remote layer report.
//
// An enumeration with payloads: `kind()` names the case, the payload values
// are read by label. Each case has a stable upper-snake code, the command
// line's exit status and one message that opens with the code.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ApprovalTicket.h"
#include "core/DesktopModel.h"
#include "core/Error.h"
#include "core/JsonDecodeError.h"
#include "support/JsonFwd.h"

namespace kestrane {

class ApprovalError;
class DriverError;
class ReferenceStoreError;

class ServiceError : public Error {
  public:
    // Declaration order: the index of the exit-code table and of the JSON form.
    enum class Case {
        targetVerificationFailed,
        tamperedTargetDigest,
        tamperedArgumentsDigest,
        ticketAlreadyConsumed,
        ticketRejected,
        ticketInvalidated,
        lockAcquisitionFailed,
        actionExecutionFailed,
        storageIOError,
        serializationError,
        internalError,
        humanTakeoverActive,
        handoverInterrupted,
        userInputActive,
        actionMismatch,
        targetMismatch,
        sessionScopeMismatch,
        callerScopeMismatch,
        spaceScopeMismatch,
        auditRecordingFailed,
        missingArgument,
        invalidParameter,
        invalidSessionId,
        invalidTicketId,
        invalidKeyCombo,
        destructiveShortcutBlocked,
        ambiguousApplication,
        pilotKeyboardDisabled,
        sharedInputRequiresHandover,
        isolatedSessionUnconfirmed,
        unsupportedOperation,
        invalidStatusTransition,
        applicationNotFound,
        windowNotFound,
        elementNotFound,
        sessionNotFound,
        sessionExpired,
        locatorExpired,
        ticketNotFound,
        permissionDenied,
        storagePermissionDenied,
        insecureStorage,
        appOutOfScope,
        approvalRequired,
        handoverConsentRequired,
        ticketNotApproved,
        ticketExpired,
        unsupportedInputMode,
        // A directory above the storage lets other users replace what is in
        // it; the reason names the directory and the fix.
        unsafeDirectory,
        // The element is there but cannot take the action now (not showing,
        // not editable, did not take the focus); the reason says what to do.
        elementNotActionable,
    };
    static constexpr size_t kCaseCount = 50;

    // The kinds of payload value, and one case's labelled values in order.
    enum class FieldType {
        text,
        optionalText,
        time,
        optionalTime,
        int32,
        boolean,
        appInfoList,
        textList,
        ticket
    };
    struct PayloadField {
        std::string_view label;
        FieldType type;
    };

    // The payload labels and types of a case, in label order.
    [[nodiscard]] static std::span<const PayloadField> payloadFields(Case c);
    // The case name ("targetVerificationFailed", ...), also its JSON key.
    [[nodiscard]] static std::string_view caseName(Case c);
    [[nodiscard]] static std::optional<Case> caseFromName(std::string_view name);

    // ----- One factory per case, arguments in label order. -----
    static ServiceError targetVerificationFailed(std::string reason, std::string status);
    static ServiceError tamperedTargetDigest(std::string ticketId, std::string expected, std::string actual);
    static ServiceError tamperedArgumentsDigest(std::string ticketId, std::string expected,
                                                std::string actual);
    static ServiceError ticketAlreadyConsumed(std::string ticketId, std::optional<double> consumedAt);
    static ServiceError ticketRejected(std::string ticketId, std::optional<std::string> reason);
    static ServiceError ticketInvalidated(std::string ticketId, std::string reason);
    static ServiceError lockAcquisitionFailed(std::string ticketId, int32_t errorNumber);
    static ServiceError actionExecutionFailed(std::string action, std::string reason);
    static ServiceError storageIOError(std::string reason);
    static ServiceError serializationError(std::string reason);
    static ServiceError internalError(std::string reason);
    static ServiceError humanTakeoverActive(std::string sessionId, std::string reason);
    static ServiceError handoverInterrupted(std::string action, std::string reason);
    static ServiceError userInputActive(std::string action, std::string reason);
    // `expected` is what the executing call asks for, `actual` what the ticket records.
    static ServiceError actionMismatch(std::string ticketId, std::string expected, std::string actual);
    static ServiceError targetMismatch(std::string ticketId, std::string expectedRefId,
                                       std::string actualRefId);
    // The `expected…` scope is the ticket's, the `actual…` one the executing call's.
    static ServiceError sessionScopeMismatch(std::string ticketId, std::string expectedSession,
                                             std::string actualSession);
    static ServiceError callerScopeMismatch(std::string ticketId, std::string expectedCaller,
                                            std::string actualCaller);
    static ServiceError spaceScopeMismatch(std::string ticketId, std::string expectedSpace,
                                           std::string actualSpace);
    static ServiceError auditRecordingFailed(std::string reason, bool uncertainOutcome);
    static ServiceError missingArgument(std::string argument, std::string usage);
    static ServiceError invalidParameter(std::string parameter, std::string reason);
    // invalidParameter whose reason ends with its own "Next:" step: the
    // generic " Next: correct it and retry." is not added, and hasOwnStep()
    // is true.
    static ServiceError invalidParameterWithStep(std::string parameter, std::string reason);
    static ServiceError invalidSessionId(std::string sessionId, std::string reason);
    static ServiceError invalidTicketId(std::string ticketId, std::string reason);
    static ServiceError invalidKeyCombo(std::string combo, std::string reason);
    static ServiceError destructiveShortcutBlocked(std::string combo);
    static ServiceError ambiguousApplication(std::string query, std::vector<AppInfo> candidates);
    static ServiceError pilotKeyboardDisabled(std::string action, std::string reason);
    static ServiceError sharedInputRequiresHandover(std::string action, std::string reason);
    static ServiceError isolatedSessionUnconfirmed(std::string reason);
    static ServiceError unsupportedOperation(std::string operation, std::string reason);
    static ServiceError invalidStatusTransition(std::string ticketId, std::string from, std::string to);
    static ServiceError applicationNotFound(std::string query);
    static ServiceError windowNotFound(std::string windowId);
    static ServiceError elementNotFound(std::string refId);
    static ServiceError sessionNotFound(std::string sessionId);
    static ServiceError sessionExpired(std::string sessionId, double expiredAt);
    static ServiceError locatorExpired(std::string refId, double expiredAt);
    static ServiceError ticketNotFound(std::string ticketId);
    static ServiceError permissionDenied(std::string reason);
    static ServiceError storagePermissionDenied(std::string path, std::string reason);
    static ServiceError insecureStorage(std::string reason);
    static ServiceError appOutOfScope(std::string app, std::vector<std::string> allowedApps);
    static ServiceError approvalRequired(ApprovalTicket ticket);
    static ServiceError handoverConsentRequired(std::string action, std::string app, std::string reason);
    static ServiceError ticketNotApproved(std::string ticketId, std::string currentStatus);
    static ServiceError ticketExpired(std::string ticketId, double expiresAt);
    static ServiceError unsupportedInputMode(std::string action, std::string reason);
    static ServiceError unsafeDirectory(std::string reason);
    static ServiceError elementNotActionable(std::string refId, std::string action, std::string reason);

    // invalidParameter with parameter = argument.
    static ServiceError invalidArgument(std::string argument, std::string reason);

    // The three conversions from the lower layers' errors. Total: never fail.
    static ServiceError from(const DriverError& error);
    static ServiceError from(const ApprovalError& error);
    static ServiceError from(const ReferenceStoreError& error);

    [[nodiscard]] Case kind() const { return case_; }
    [[nodiscard]] std::string_view caseName() const { return caseName(case_); }
    // "TARGET_VERIFICATION_FAILED", ... (the first word of the message).
    [[nodiscard]] std::string_view code() const;
    // The command line's exit status for this case (1 to 5).
    [[nodiscard]] int32_t exitCode() const override;
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::service; }
    [[nodiscard]] std::string_view codeText() const override { return code(); }
    [[nodiscard]] std::string messageText() const override { return message_; }
    // auditRecordingFailed with uncertainOutcome set.
    [[nodiscard]] bool outcomeUncertain() const override;
    [[nodiscard]] bool hasOwnStep() const noexcept override { return ownStep_; }
    // The one-line message; also what().
    [[nodiscard]] const std::string& errorDescription() const { return message_; }
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

    // ----- Payload values. -----
    // The text value with this label; nullopt when the case has no text with
    // that label or its optional text is absent.
    [[nodiscard]] std::optional<std::string> text(std::string_view label) const;
    // text(label) or "" — for labels the case is known to carry.
    [[nodiscard]] std::string textOr(std::string_view label) const { return text(label).value_or(""); }
    // consumedAt, expiredAt or expiresAt of the cases that carry a time.
    [[nodiscard]] std::optional<double> time() const { return time_; }
    [[nodiscard]] int32_t errorNumber() const { return errorNumber_; }  // lockAcquisitionFailed
    [[nodiscard]] bool uncertainOutcome() const { return flag_; }       // auditRecordingFailed
    [[nodiscard]] const std::vector<AppInfo>& candidates() const { return candidates_; }
    [[nodiscard]] const std::vector<std::string>& allowedApps() const { return allowedApps_; }
    // The ticket of approvalRequired; nullptr for other cases.
    [[nodiscard]] const ApprovalTicket* ticket() const { return ticket_ ? &*ticket_ : nullptr; }

    // Same case and equal payloads: texts exactly, times by value, optionals
    // both absent or both equal, lists element by element, tickets by their own
    // equality.
    friend bool operator==(const ServiceError& a, const ServiceError& b);

  private:
    explicit ServiceError(Case c) : case_(c) {}
    ServiceError(Case c, std::vector<std::string> texts) : case_(c), texts_(std::move(texts)) {}
    // Builds the message from the payload; every factory ends with it.
    ServiceError&& finish() &&;
    [[nodiscard]] const std::string& t(size_t index) const { return texts_[index]; }

    Case case_;
    std::vector<std::string> texts_;  // the required text values, in label order
    std::optional<std::string> optionalText_;
    std::optional<double> time_;
    int32_t errorNumber_ = 0;
    bool flag_ = false;
    bool ownStep_ = false;  // the reason carries its own "Next:" step
    std::vector<AppInfo> candidates_;
    std::vector<std::string> allowedApps_;
    std::optional<ApprovalTicket> ticket_;
    std::string message_;

    friend ServiceError serviceErrorFromJson(const Json& json, const CodingPath& path);
};

// JSON form: {"<caseName>": {<label>: value, ...}}; an absent optional is left
// out. Carries the case and payload only (no code, exit code or message).
// Throws JsonWriteError when a payload value cannot be written (NaN times).
[[nodiscard]] Json toJson(const ServiceError& error);

// Reads the JSON form located at `path` in its document. Members whose keys
// are not case names are ignored; anything but exactly one case key fails
// with a type mismatch at `path` described "Invalid number of keys found,
// expected one.". Payload failures refer to path + case key + label.
// Throws JsonDecodingError.
[[nodiscard]] ServiceError serviceErrorFromJson(const Json& json, const CodingPath& path = {});

}  // namespace kestrane
