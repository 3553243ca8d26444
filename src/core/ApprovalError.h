#pragma once
// The error family of the approval-ticket store and of the checks made when a
// ticket is used. Callers that show these to a person or an agent convert them
// into service errors first; the messages here carry no "Next:" guidance.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/ApprovalTicket.h"
#include "core/Error.h"
#include "support/JsonFwd.h"

namespace kestrane {

class ApprovalError : public Error {
  public:
    enum class Case {
        ticketNotFound,
        ticketAlreadyExists,
        ticketAlreadyConsumed,
        ticketExpired,
        ticketRejected,
        ticketInvalidated,
        ticketNotApproved,
        invalidStatusTransition,
        tamperedTargetDigest,
        tamperedArgumentsDigest,
        actionMismatch,
        targetMismatch,
        sessionScopeMismatch,
        callerScopeMismatch,
        spaceScopeMismatch,
        lockAcquisitionFailed,
        storagePermissionDenied,
        storageDirectoryOwnershipMismatch,
        serializationError,
        targetVerificationFailed,
        // A write, flush or rename of ticket storage failed for a reason other
        // than permissions (a full disk, an I/O error): nothing was committed.
        storageWriteFailed,
        // A directory above the store lets other users replace its entries;
        // `path` names it and `reason` says why and what to do.
        unsafeDirectory,
    };

    static ApprovalError ticketNotFound(std::string ticketId);
    static ApprovalError ticketAlreadyExists(std::string ticketId);
    static ApprovalError ticketAlreadyConsumed(std::string ticketId, std::optional<double> consumedAt);
    static ApprovalError ticketExpired(std::string ticketId, double expiresAt);
    static ApprovalError ticketRejected(std::string ticketId, std::optional<std::string> reason);
    static ApprovalError ticketInvalidated(std::string ticketId, std::string reason);
    static ApprovalError ticketNotApproved(std::string ticketId, TicketStatus currentStatus);
    static ApprovalError invalidStatusTransition(std::string ticketId, TicketStatus from, TicketStatus to);
    static ApprovalError tamperedTargetDigest(std::string ticketId, std::string expected, std::string actual);
    static ApprovalError tamperedArgumentsDigest(std::string ticketId, std::string expected,
                                                 std::string actual);
    static ApprovalError actionMismatch(std::string ticketId, std::string expected, std::string actual);
    static ApprovalError targetMismatch(std::string ticketId, std::string expectedRefId,
                                        std::string actualRefId);
    static ApprovalError sessionScopeMismatch(std::string ticketId, std::string expectedSession,
                                              std::string actualSession);
    static ApprovalError callerScopeMismatch(std::string ticketId, std::string expectedCaller,
                                             std::string actualCaller);
    static ApprovalError spaceScopeMismatch(std::string ticketId, std::string expectedSpace,
                                            std::string actualSpace);
    static ApprovalError lockAcquisitionFailed(std::string ticketId, int32_t errorNumber);
    static ApprovalError storagePermissionDenied(std::string path, std::string reason);
    // `errorNumber` is the errno of the failed call (0 when none is known):
    // the conversion to ServiceError names the step that fits it.
    static ApprovalError storageWriteFailed(std::string path, std::string reason, int32_t errorNumber = 0);
    static ApprovalError unsafeDirectory(std::string path, std::string reason);
    static ApprovalError storageDirectoryOwnershipMismatch(std::string path, uint32_t expectedUid,
                                                           uint32_t actualUid);
    static ApprovalError serializationError(std::string ticketId, std::string reason);
    static ApprovalError targetVerificationFailed(std::string ticketId, std::string reason,
                                                  std::string status);

    [[nodiscard]] Case kind() const { return case_; }
    // The case name as in the JSON form ("ticketNotFound", …).
    [[nodiscard]] std::string_view caseName() const;
    // The upper-case code that opens the message ("TICKET_NOT_FOUND", …).
    [[nodiscard]] std::string_view code() const;
    // The one message of the value; also what().
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
    // Shown as the service error it converts to (ServiceError::from).
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::approval; }
    [[nodiscard]] std::string_view codeText() const override;
    [[nodiscard]] std::string messageText() const override;
    [[nodiscard]] int32_t exitCode() const override;
    [[nodiscard]] bool outcomeUncertain() const override;

    // Payloads. Each accessor is meaningful for the cases that carry that
    // label; for the others it holds its default.
    [[nodiscard]] const std::string& ticketId() const {
        return ticketId_;
    }                                                                // every case but the two storage ones
    [[nodiscard]] const std::string& path() const { return path_; }  // storage cases
    // ticketRejected (optional); ticketInvalidated, storagePermissionDenied, storageWriteFailed, unsafeDirectory,
    // serializationError, targetVerificationFailed (always present).
    [[nodiscard]] const std::optional<std::string>& reason() const { return reason_; }
    // consumedAt of ticketAlreadyConsumed (optional), expiresAt of ticketExpired.
    [[nodiscard]] std::optional<double> consumedAt() const { return time_; }
    [[nodiscard]] double expiresAt() const { return time_.value_or(0); }
    [[nodiscard]] TicketStatus currentStatus() const { return from_; }  // ticketNotApproved
    [[nodiscard]] TicketStatus from() const { return from_; }           // invalidStatusTransition
    [[nodiscard]] TicketStatus to() const { return to_; }
    // Digest, action, target and scope cases: the requested / computed value
    // (`expected…`) and the ticket's / stored value (`actual…`) as each case
    // defines them.
    [[nodiscard]] const std::string& expected() const { return expected_; }
    [[nodiscard]] const std::string& actual() const { return actual_; }
    // lockAcquisitionFailed; storageWriteFailed (0 when unknown)
    [[nodiscard]] int32_t errorNumber() const { return errorNumber_; }
    [[nodiscard]] uint32_t expectedUid() const { return expectedUid_; }
    [[nodiscard]] uint32_t actualUid() const { return actualUid_; }
    [[nodiscard]] const std::string& verificationStatus() const {
        return status_;
    }  // targetVerificationFailed

    // Same case and equal payloads (times numerically).
    friend bool operator==(const ApprovalError& a, const ApprovalError& b);

  private:
    explicit ApprovalError(Case c) : case_(c) {}
    ApprovalError finish() &&;  // builds message_

    Case case_;
    std::string ticketId_;
    std::string path_;
    std::optional<std::string> reason_;
    std::optional<double> time_;
    TicketStatus from_ = TicketStatus::pending;
    TicketStatus to_ = TicketStatus::pending;
    std::string expected_;
    std::string actual_;
    int32_t errorNumber_ = 0;
    uint32_t expectedUid_ = 0;
    uint32_t actualUid_ = 0;
    std::string status_;
    std::string message_;

    friend ApprovalError approvalErrorFromJson(const Json& json);
};

// {"<caseName>": {<payload labels>}}; absent optionals are left out.
[[nodiscard]] Json toJson(const ApprovalError& error);

// Reads the one-key form. Keys that name no case are ignored; anything but
// exactly one case key fails with "Invalid number of keys found, expected
// one.". Every payload key is required except consumedAt and the reason of
// ticketRejected. Throws std::invalid_argument.
[[nodiscard]] ApprovalError approvalErrorFromJson(const Json& json);

}  // namespace kestrane
