#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/ApprovalError.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using S = TicketStatus;

struct MessageCase {
    ApprovalError error;
    std::string_view code;
    std::string_view message;
};

std::vector<MessageCase> everyCase() {
    return {
        {ApprovalError::ticketNotFound("T1"), "TICKET_NOT_FOUND",
         "TICKET_NOT_FOUND: Approval ticket 'T1' does not exist."},
        {ApprovalError::ticketAlreadyExists("T1"), "TICKET_ALREADY_EXISTS",
         "TICKET_ALREADY_EXISTS: Approval ticket 'T1' already exists."},
        {ApprovalError::ticketAlreadyConsumed("T1", std::nullopt), "TICKET_ALREADY_CONSUMED",
         "TICKET_ALREADY_CONSUMED: Approval ticket 'T1' has already been consumed. Replay rejected."},
        {ApprovalError::ticketAlreadyConsumed("T1", 900.0), "TICKET_ALREADY_CONSUMED",
         "TICKET_ALREADY_CONSUMED: Approval ticket 'T1' has already been consumed at timestamp 900.0. Replay "
         "rejected."},
        {ApprovalError::ticketExpired("T1", 1718000000.5), "TICKET_EXPIRED",
         "TICKET_EXPIRED: Approval ticket 'T1' expired at 1718000000.5. Action must be re-authorized."},
        {ApprovalError::ticketExpired("T1", 900.0), "TICKET_EXPIRED",
         "TICKET_EXPIRED: Approval ticket 'T1' expired at 900.0. Action must be re-authorized."},
        {ApprovalError::ticketRejected("T1", std::nullopt), "TICKET_REJECTED",
         "TICKET_REJECTED: Approval ticket 'T1' was rejected: No reason given."},
        {ApprovalError::ticketRejected("T1", std::string()), "TICKET_REJECTED",
         "TICKET_REJECTED: Approval ticket 'T1' was rejected: ."},
        {ApprovalError::ticketRejected("T1", std::string("Rejected by operator on approval HUD.")), "TICKET_REJECTED",
         "TICKET_REJECTED: Approval ticket 'T1' was rejected: Rejected by operator on approval HUD."},
        {ApprovalError::ticketInvalidated("T1", "Tampered target digest"), "TICKET_INVALIDATED",
         "TICKET_INVALIDATED: Approval ticket 'T1' was invalidated: Tampered target digest."},
        {ApprovalError::ticketNotApproved("T1", S::pending), "TICKET_NOT_APPROVED",
         "TICKET_NOT_APPROVED: Approval ticket 'T1' cannot be executed because status is 'pending'. Approval "
         "is "
         "required."},
        {ApprovalError::invalidStatusTransition("T1", S::approved, S::approved), "INVALID_STATUS_TRANSITION",
         "INVALID_STATUS_TRANSITION: Cannot transition ticket 'T1' from 'approved' to 'approved'."},
        {ApprovalError::tamperedTargetDigest("T1", "aa", "bb"), "TAMPERED_TARGET_DIGEST",
         "TAMPERED_TARGET_DIGEST: Target digest mismatch for ticket 'T1'. Expected: aa, computed: bb."},
        {ApprovalError::tamperedArgumentsDigest("T1", "aa", "bb"), "TAMPERED_ARGUMENTS_DIGEST",
         "TAMPERED_ARGUMENTS_DIGEST: Arguments digest mismatch for ticket 'T1'. Expected: aa, computed: bb."},
        {ApprovalError::actionMismatch("T1", "type", "click"), "ACTION_MISMATCH",
         "ACTION_MISMATCH: Ticket 'T1' was authorized for action 'click', but execution requested 'type'. "
         "Re-authorization required before consumption."},
        {ApprovalError::targetMismatch("T1", "r2", "r1"), "TARGET_MISMATCH",
         "TARGET_MISMATCH: Ticket 'T1' was bound to target ref 'r1', but execution requested 'r2'."},
        {ApprovalError::sessionScopeMismatch("T1", "s2", "s1"), "SESSION_SCOPE_MISMATCH",
         "SESSION_SCOPE_MISMATCH: Ticket 'T1' belongs to session 's1', but execution requested under session "
         "'s2'."},
        {ApprovalError::callerScopeMismatch("T1", "c2", "c1"), "CALLER_SCOPE_MISMATCH",
         "CALLER_SCOPE_MISMATCH: Ticket 'T1' was requested by caller 'c1', but execution attempted by 'c2'."},
        {ApprovalError::spaceScopeMismatch("T1", "p2", "p1"), "SPACE_SCOPE_MISMATCH",
         "SPACE_SCOPE_MISMATCH: Ticket 'T1' belongs to space 'p1', but execution attempted under space "
         "'p2'."},
        {ApprovalError::lockAcquisitionFailed("T1", 35), "LOCK_ACQUISITION_FAILED",
         "LOCK_ACQUISITION_FAILED: Failed to acquire POSIX lock for ticket 'T1' (errno: 35)."},
        {ApprovalError::lockAcquisitionFailed("T1", -4), "LOCK_ACQUISITION_FAILED",
         "LOCK_ACQUISITION_FAILED: Failed to acquire POSIX lock for ticket 'T1' (errno: -4)."},
        {ApprovalError::storagePermissionDenied("/x/y", "Directory is a symbolic link."),
         "STORAGE_PERMISSION_DENIED",
         "STORAGE_PERMISSION_DENIED: Access denied to path '/x/y': Directory is a symbolic link.."},
        {ApprovalError::storageWriteFailed("fd:7", "Failed to write complete data: errno 28"),
         "STORAGE_WRITE_FAILED",
         "STORAGE_WRITE_FAILED: Failed to write ticket storage at 'fd:7': Failed to write complete data: errno 28."},
        {ApprovalError::storageDirectoryOwnershipMismatch("/x", 501, 0), "STORAGE_OWNERSHIP_MISMATCH",
         "STORAGE_OWNERSHIP_MISMATCH: Base directory '/x' owner UID 0 does not match process UID 501."},
        {ApprovalError::storageDirectoryOwnershipMismatch("/x", 4294967295u, 1), "STORAGE_OWNERSHIP_MISMATCH",
         "STORAGE_OWNERSHIP_MISMATCH: Base directory '/x' owner UID 1 does not match process UID "
         "4294967295."},
        {ApprovalError::serializationError("T1", "Ticket file was empty."), "SERIALIZATION_ERROR",
         "SERIALIZATION_ERROR: Failed to serialize/deserialize ticket 'T1': Ticket file was empty.."},
        {ApprovalError::targetVerificationFailed("T1", "gone", "stale"), "TARGET_VERIFICATION_FAILED",
         "TARGET_VERIFICATION_FAILED: Target element verification failed for ticket 'T1' (status: stale): "
         "gone."},
    };
}

TEST(ApprovalErrorTest, CodesAndMessages) {
    for (const auto& c : everyCase()) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_STREQ(c.error.what(), std::string(c.message).c_str());
    }
}

TEST(ApprovalErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_NE(ApprovalError::ticketAlreadyConsumed("T", std::nullopt),
              ApprovalError::ticketAlreadyConsumed("T", 9.0));
    EXPECT_EQ(ApprovalError::ticketExpired("T", 5.5), ApprovalError::ticketExpired("T", 5.5));
    EXPECT_NE(ApprovalError::ticketExpired("T", 5.5), ApprovalError::ticketExpired("T", 5.25));
    EXPECT_NE(ApprovalError::ticketNotFound("T"), ApprovalError::ticketAlreadyExists("T"));
    EXPECT_NE(ApprovalError::ticketRejected("T", std::nullopt),
              ApprovalError::ticketRejected("T", std::string()));
    EXPECT_NE(ApprovalError::actionMismatch("T", "a", "b"), ApprovalError::actionMismatch("T", "b", "a"));
}

TEST(ApprovalErrorJsonTest, EveryCaseRoundTrips) {
    for (const auto& c : everyCase()) {
        SCOPED_TRACE(c.message);
        const Json json = toJson(c.error);
        ASSERT_EQ(json.size(), 1u);
        EXPECT_EQ(json.begin().key(), c.error.caseName());
        const ApprovalError back = approvalErrorFromJson(json);
        EXPECT_EQ(back, c.error);
        EXPECT_EQ(back.message(), c.error.message());
    }
}

TEST(ApprovalErrorJsonTest, LabelsAndTypesOfThePayload) {
    struct Case {
        ApprovalError error;
        Json want;
    };
    const Case cases[] = {
        {ApprovalError::ticketRejected("T", std::nullopt), Json{{"ticketRejected", {{"ticketId", "T"}}}}},
        {ApprovalError::ticketAlreadyConsumed("T", std::nullopt),
         Json{{"ticketAlreadyConsumed", {{"ticketId", "T"}}}}},
        {ApprovalError::ticketAlreadyConsumed("T", 900.5),
         Json{{"ticketAlreadyConsumed", {{"ticketId", "T"}, {"consumedAt", 900.5}}}}},
        {ApprovalError::invalidStatusTransition("T", S::consumed, S::rejected),
         Json{{"invalidStatusTransition", {{"ticketId", "T"}, {"from", "consumed"}, {"to", "rejected"}}}}},
        {ApprovalError::targetMismatch("T", "r2", "r1"),
         Json{{"targetMismatch", {{"ticketId", "T"}, {"expectedRefId", "r2"}, {"actualRefId", "r1"}}}}},
        {ApprovalError::lockAcquisitionFailed("T", 11),
         Json{{"lockAcquisitionFailed", {{"ticketId", "T"}, {"errno", 11}}}}},
        {ApprovalError::storageDirectoryOwnershipMismatch("/p", 501, 0),
         Json{{"storageDirectoryOwnershipMismatch",
               {{"path", "/p"}, {"expectedUid", 501}, {"actualUid", 0}}}}},
        {ApprovalError::targetVerificationFailed("T", "why", "stale"),
         Json{{"targetVerificationFailed", {{"ticketId", "T"}, {"reason", "why"}, {"status", "stale"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(toJson(c.error), c.want);
        EXPECT_EQ(writeJson(toJson(c.error)), writeJson(c.want));
    }
}

TEST(ApprovalErrorJsonTest, ReaderTolerance) {
    // Keys that name no case are ignored; null optionals read as absent.
    auto e = approvalErrorFromJson(
        Json{{"note", 1}, {"ticketAlreadyConsumed", {{"ticketId", "T"}, {"consumedAt", nullptr}}}});
    EXPECT_EQ(e, ApprovalError::ticketAlreadyConsumed("T", std::nullopt));
    e = approvalErrorFromJson(
        Json{{"ticketRejected", {{"ticketId", "T"}, {"reason", nullptr}, {"extra", true}}}});
    EXPECT_EQ(e, ApprovalError::ticketRejected("T", std::nullopt));
    e = approvalErrorFromJson(Json{{"ticketExpired", {{"ticketId", "T"}, {"expiresAt", 900}}}});
    EXPECT_EQ(e.expiresAt(), 900.0);
}

TEST(ApprovalErrorJsonTest, KeyCountFailures) {
    const Json cases[] = {
        Json::object(),
        Json{{"unknown", Json::object()}},
        Json{{"ticketNotFound", {{"ticketId", "a"}}}, {"ticketAlreadyExists", {{"ticketId", "b"}}}},
        Json::array(),
    };
    for (const auto& json : cases) {
        SCOPED_TRACE(json.dump());
        try {
            (void)approvalErrorFromJson(json);
            ADD_FAILURE() << "read";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
}

TEST(ApprovalErrorJsonTest, PayloadFailures) {
    const Json cases[] = {
        Json{{"ticketNotFound", Json::object()}},
        Json{{"ticketNotFound", "T"}},
        Json{{"ticketNotFound", {{"ticketId", 1}}}},
        Json{{"ticketExpired", {{"ticketId", "T"}}}},
        Json{{"ticketExpired", {{"ticketId", "T"}, {"expiresAt", "900"}}}},
        Json{{"ticketInvalidated", {{"ticketId", "T"}, {"reason", nullptr}}}},
        Json{{"ticketNotApproved", {{"ticketId", "T"}, {"currentStatus", "done"}}}},
        Json{{"invalidStatusTransition", {{"ticketId", "T"}, {"from", "pending"}}}},
        Json{{"targetMismatch", {{"ticketId", "T"}, {"expected", "a"}, {"actual", "b"}}}},
        Json{{"lockAcquisitionFailed", {{"ticketId", "T"}, {"errno", 2147483648LL}}}},
        Json{{"lockAcquisitionFailed", {{"ticketId", "T"}, {"errno", 1.5}}}},
        Json{{"storageDirectoryOwnershipMismatch", {{"path", "/p"}, {"expectedUid", -1}, {"actualUid", 0}}}},
        Json{{"storageDirectoryOwnershipMismatch",
              {{"path", "/p"}, {"expectedUid", 4294967296LL}, {"actualUid", 0}}}},
        Json{{"targetVerificationFailed", {{"ticketId", "T"}, {"reason", "r"}}}},
    };
    for (const auto& json : cases) {
        SCOPED_TRACE(json.dump());
        EXPECT_THROW((void)approvalErrorFromJson(json), std::invalid_argument);
    }
}

}  // namespace
}  // namespace kestrane
