#include "core/ApprovalError.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/CaseEnvelopeJson.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

namespace {

using Case = ApprovalError::Case;

// How a case's payload is laid out in its JSON form.
enum class Shape {
    idOnly,          // ticketId
    consumedAt,      // ticketId, consumedAt?
    expiresAt,       // ticketId, expiresAt
    optionalReason,  // ticketId, reason?
    reason,          // ticketId, reason
    currentStatus,   // ticketId, currentStatus
    transition,      // ticketId, from, to
    pair,            // ticketId, <expectedLabel>, <actualLabel>
    errorNumber,     // ticketId, errno
    pathReason,      // path, reason
    ownership,       // path, expectedUid, actualUid
    verification,    // ticketId, reason, status
};

struct CaseInfo {
    Case kind;
    std::string_view name;
    std::string_view code;
    Shape shape;
    std::string_view expectedLabel = {};
    std::string_view actualLabel = {};
};

constexpr std::array<CaseInfo, 22> kCases{{
    {Case::ticketNotFound, "ticketNotFound", "TICKET_NOT_FOUND", Shape::idOnly},
    {Case::ticketAlreadyExists, "ticketAlreadyExists", "TICKET_ALREADY_EXISTS", Shape::idOnly},
    {Case::ticketAlreadyConsumed, "ticketAlreadyConsumed", "TICKET_ALREADY_CONSUMED", Shape::consumedAt},
    {Case::ticketExpired, "ticketExpired", "TICKET_EXPIRED", Shape::expiresAt},
    {Case::ticketRejected, "ticketRejected", "TICKET_REJECTED", Shape::optionalReason},
    {Case::ticketInvalidated, "ticketInvalidated", "TICKET_INVALIDATED", Shape::reason},
    {Case::ticketNotApproved, "ticketNotApproved", "TICKET_NOT_APPROVED", Shape::currentStatus},
    {Case::invalidStatusTransition, "invalidStatusTransition", "INVALID_STATUS_TRANSITION",
     Shape::transition},
    {Case::tamperedTargetDigest, "tamperedTargetDigest", "TAMPERED_TARGET_DIGEST", Shape::pair, "expected",
     "actual"},
    {Case::tamperedArgumentsDigest, "tamperedArgumentsDigest", "TAMPERED_ARGUMENTS_DIGEST", Shape::pair,
     "expected", "actual"},
    {Case::actionMismatch, "actionMismatch", "ACTION_MISMATCH", Shape::pair, "expected", "actual"},
    {Case::targetMismatch, "targetMismatch", "TARGET_MISMATCH", Shape::pair, "expectedRefId", "actualRefId"},
    {Case::sessionScopeMismatch, "sessionScopeMismatch", "SESSION_SCOPE_MISMATCH", Shape::pair,
     "expectedSession", "actualSession"},
    {Case::callerScopeMismatch, "callerScopeMismatch", "CALLER_SCOPE_MISMATCH", Shape::pair, "expectedCaller",
     "actualCaller"},
    {Case::spaceScopeMismatch, "spaceScopeMismatch", "SPACE_SCOPE_MISMATCH", Shape::pair, "expectedSpace",
     "actualSpace"},
    {Case::lockAcquisitionFailed, "lockAcquisitionFailed", "LOCK_ACQUISITION_FAILED", Shape::errorNumber},
    {Case::storagePermissionDenied, "storagePermissionDenied", "STORAGE_PERMISSION_DENIED",
     Shape::pathReason},
    {Case::storageDirectoryOwnershipMismatch, "storageDirectoryOwnershipMismatch",
     "STORAGE_OWNERSHIP_MISMATCH", Shape::ownership},
    {Case::serializationError, "serializationError", "SERIALIZATION_ERROR", Shape::reason},
    {Case::targetVerificationFailed, "targetVerificationFailed", "TARGET_VERIFICATION_FAILED",
     Shape::verification},
    {Case::storageWriteFailed, "storageWriteFailed", "STORAGE_WRITE_FAILED", Shape::pathReason},
    {Case::unsafeDirectory, "unsafeDirectory", "UNSAFE_DIRECTORY", Shape::pathReason},
}};

const CaseInfo& infoOf(Case kind) {
    return kCases[static_cast<size_t>(kind)];
}

// The table row of the case named `name`, or nullptr.
const CaseInfo* caseInfoNamed(std::string_view name) {
    for (const CaseInfo& c : kCases) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string statusText(TicketStatus status) {
    return std::string(toString(status));
}

}  // namespace

// --- construction -----------------------------------------------------------

ApprovalError ApprovalError::finish() && {
    const std::string& id = ticketId_;
    const std::string& why = reason_ ? *reason_ : std::string();
    std::string m(code());
    m += ": ";
    switch (case_) {
        case Case::ticketNotFound:
            m += "Approval ticket '" + id + "' does not exist.";
            break;
        case Case::ticketAlreadyExists:
            m += "Approval ticket '" + id + "' already exists.";
            break;
        case Case::ticketAlreadyConsumed:
            m += "Approval ticket '" + id + "' has already been consumed";
            if (time_) m += " at timestamp " + formatMessageNumber(*time_);
            m += ". Replay rejected.";
            break;
        case Case::ticketExpired:
            m += "Approval ticket '" + id + "' expired at " + formatMessageNumber(time_.value_or(0)) +
                 ". Action must be re-authorized.";
            break;
        case Case::ticketRejected:
            m += "Approval ticket '" + id +
                 "' was rejected: " + Text::endSentence(reason_ ? *reason_ : "No reason given");
            break;
        case Case::ticketInvalidated:
            m += "Approval ticket '" + id + "' was invalidated: " + why + ".";
            break;
        case Case::ticketNotApproved:
            m += "Approval ticket '" + id + "' cannot be executed because status is '" + statusText(from_) +
                 "'. Approval is required.";
            break;
        case Case::invalidStatusTransition:
            m += "Cannot transition ticket '" + id + "' from '" + statusText(from_) + "' to '" +
                 statusText(to_) + "'.";
            break;
        case Case::tamperedTargetDigest:
            m += "Target digest mismatch for ticket '" + id + "'. Expected: " + expected_ +
                 ", computed: " + actual_ + ".";
            break;
        case Case::tamperedArgumentsDigest:
            m += "Arguments digest mismatch for ticket '" + id + "'. Expected: " + expected_ +
                 ", computed: " + actual_ + ".";
            break;
        case Case::actionMismatch:
            m += "Ticket '" + id + "' was authorized for action '" + actual_ +
                 "', but execution requested '" + expected_ +
                 "'. Re-authorization required before consumption.";
            break;
        case Case::targetMismatch:
            m += "Ticket '" + id + "' was bound to target ref '" + actual_ + "', but execution requested '" +
                 expected_ + "'.";
            break;
        case Case::sessionScopeMismatch:
            m += "Ticket '" + id + "' belongs to session '" + actual_ +
                 "', but execution requested under session '" + expected_ + "'.";
            break;
        case Case::callerScopeMismatch:
            m += "Ticket '" + id + "' was requested by caller '" + actual_ +
                 "', but execution attempted by '" + expected_ + "'.";
            break;
        case Case::spaceScopeMismatch:
            m += "Ticket '" + id + "' belongs to space '" + actual_ +
                 "', but execution attempted under space '" + expected_ + "'.";
            break;
        case Case::lockAcquisitionFailed:
            m += "Failed to acquire POSIX lock for ticket '" + id +
                 "' (errno: " + std::to_string(errorNumber_) + ").";
            break;
        case Case::storagePermissionDenied:
            m += "Access denied to path '" + path_ + "': " + why + ".";
            break;
        case Case::storageWriteFailed:
            m += "Failed to write ticket storage at '" + path_ + "': " + Text::endSentence(why);
            break;
        case Case::unsafeDirectory:
            m += why;
            break;
        case Case::storageDirectoryOwnershipMismatch:
            m += "Base directory '" + path_ + "' owner UID " + std::to_string(actualUid_) +
                 " does not match process UID " + std::to_string(expectedUid_) + ".";
            break;
        case Case::serializationError:
            m += "Failed to serialize/deserialize ticket '" + id + "': " + why + ".";
            break;
        case Case::targetVerificationFailed:
            m += "Target element verification failed for ticket '" + id + "' (status: " + status_ +
                 "): " + why + ".";
            break;
    }
    message_ = std::move(m);
    return std::move(*this);
}

ApprovalError ApprovalError::ticketNotFound(std::string ticketId) {
    ApprovalError e(Case::ticketNotFound);
    e.ticketId_ = std::move(ticketId);
    return std::move(e).finish();
}

ApprovalError ApprovalError::ticketAlreadyExists(std::string ticketId) {
    ApprovalError e(Case::ticketAlreadyExists);
    e.ticketId_ = std::move(ticketId);
    return std::move(e).finish();
}

ApprovalError ApprovalError::ticketAlreadyConsumed(std::string ticketId, std::optional<double> consumedAt) {
    ApprovalError e(Case::ticketAlreadyConsumed);
    e.ticketId_ = std::move(ticketId);
    e.time_ = consumedAt;
    return std::move(e).finish();
}

ApprovalError ApprovalError::ticketExpired(std::string ticketId, double expiresAt) {
    ApprovalError e(Case::ticketExpired);
    e.ticketId_ = std::move(ticketId);
    e.time_ = expiresAt;
    return std::move(e).finish();
}

ApprovalError ApprovalError::ticketRejected(std::string ticketId, std::optional<std::string> reason) {
    ApprovalError e(Case::ticketRejected);
    e.ticketId_ = std::move(ticketId);
    e.reason_ = std::move(reason);
    return std::move(e).finish();
}

ApprovalError ApprovalError::ticketInvalidated(std::string ticketId, std::string reason) {
    ApprovalError e(Case::ticketInvalidated);
    e.ticketId_ = std::move(ticketId);
    e.reason_ = std::move(reason);
    return std::move(e).finish();
}

ApprovalError ApprovalError::ticketNotApproved(std::string ticketId, TicketStatus currentStatus) {
    ApprovalError e(Case::ticketNotApproved);
    e.ticketId_ = std::move(ticketId);
    e.from_ = currentStatus;
    return std::move(e).finish();
}

ApprovalError ApprovalError::invalidStatusTransition(std::string ticketId, TicketStatus from,
                                                     TicketStatus to) {
    ApprovalError e(Case::invalidStatusTransition);
    e.ticketId_ = std::move(ticketId);
    e.from_ = from;
    e.to_ = to;
    return std::move(e).finish();
}

#define KESTRANE_APPROVAL_PAIR_CASE(NAME)                                                               \
    ApprovalError ApprovalError::NAME(std::string ticketId, std::string expected, std::string actual) { \
        ApprovalError e(Case::NAME);                                                                    \
        e.ticketId_ = std::move(ticketId);                                                              \
        e.expected_ = std::move(expected);                                                              \
        e.actual_ = std::move(actual);                                                                  \
        return std::move(e).finish();                                                                   \
    }

KESTRANE_APPROVAL_PAIR_CASE(tamperedTargetDigest)
KESTRANE_APPROVAL_PAIR_CASE(tamperedArgumentsDigest)
KESTRANE_APPROVAL_PAIR_CASE(actionMismatch)
KESTRANE_APPROVAL_PAIR_CASE(targetMismatch)
KESTRANE_APPROVAL_PAIR_CASE(sessionScopeMismatch)
KESTRANE_APPROVAL_PAIR_CASE(callerScopeMismatch)
KESTRANE_APPROVAL_PAIR_CASE(spaceScopeMismatch)

#undef KESTRANE_APPROVAL_PAIR_CASE

ApprovalError ApprovalError::lockAcquisitionFailed(std::string ticketId, int32_t errorNumber) {
    ApprovalError e(Case::lockAcquisitionFailed);
    e.ticketId_ = std::move(ticketId);
    e.errorNumber_ = errorNumber;
    return std::move(e).finish();
}

ApprovalError ApprovalError::storagePermissionDenied(std::string path, std::string reason) {
    ApprovalError e(Case::storagePermissionDenied);
    e.path_ = std::move(path);
    e.reason_ = std::move(reason);
    return std::move(e).finish();
}

ApprovalError ApprovalError::storageWriteFailed(std::string path, std::string reason, int32_t errorNumber) {
    ApprovalError e(Case::storageWriteFailed);
    e.path_ = std::move(path);
    e.reason_ = std::move(reason);
    e.errorNumber_ = errorNumber;
    return std::move(e).finish();
}

ApprovalError ApprovalError::unsafeDirectory(std::string path, std::string reason) {
    ApprovalError e(Case::unsafeDirectory);
    e.path_ = std::move(path);
    e.reason_ = std::move(reason);
    return std::move(e).finish();
}

ApprovalError ApprovalError::storageDirectoryOwnershipMismatch(std::string path, uint32_t expectedUid,
                                                               uint32_t actualUid) {
    ApprovalError e(Case::storageDirectoryOwnershipMismatch);
    e.path_ = std::move(path);
    e.expectedUid_ = expectedUid;
    e.actualUid_ = actualUid;
    return std::move(e).finish();
}

ApprovalError ApprovalError::serializationError(std::string ticketId, std::string reason) {
    ApprovalError e(Case::serializationError);
    e.ticketId_ = std::move(ticketId);
    e.reason_ = std::move(reason);
    return std::move(e).finish();
}

ApprovalError ApprovalError::targetVerificationFailed(std::string ticketId, std::string reason,
                                                      std::string status) {
    ApprovalError e(Case::targetVerificationFailed);
    e.ticketId_ = std::move(ticketId);
    e.reason_ = std::move(reason);
    e.status_ = std::move(status);
    return std::move(e).finish();
}

std::string_view ApprovalError::caseName() const {
    return infoOf(case_).name;
}
std::string_view ApprovalError::code() const {
    return infoOf(case_).code;
}

bool operator==(const ApprovalError& a, const ApprovalError& b) {
    // Payload fields a case does not use keep their defaults, so comparing
    // every field compares exactly the case's payload.
    return a.case_ == b.case_ && a.ticketId_ == b.ticketId_ && a.path_ == b.path_ && a.reason_ == b.reason_ &&
           a.time_ == b.time_ && a.from_ == b.from_ && a.to_ == b.to_ && a.expected_ == b.expected_ &&
           a.actual_ == b.actual_ && a.errorNumber_ == b.errorNumber_ && a.expectedUid_ == b.expectedUid_ &&
           a.actualUid_ == b.actualUid_ && a.status_ == b.status_;
}

// --- JSON -------------------------------------------------------------------

Json toJson(const ApprovalError& error) {
    const CaseInfo& info = infoOf(error.kind());
    Json inner = Json::object();
    switch (info.shape) {
        case Shape::pathReason:
            inner["path"] = error.path();
            inner["reason"] = error.reason().value_or("");
            break;
        case Shape::ownership:
            inner["path"] = error.path();
            inner["expectedUid"] = error.expectedUid();
            inner["actualUid"] = error.actualUid();
            break;
        default:
            inner["ticketId"] = error.ticketId();
            break;
    }
    switch (info.shape) {
        case Shape::idOnly:
        case Shape::pathReason:
        case Shape::ownership:
            break;
        case Shape::consumedAt:
            if (error.consumedAt()) inner["consumedAt"] = *error.consumedAt();
            break;
        case Shape::expiresAt:
            inner["expiresAt"] = error.expiresAt();
            break;
        case Shape::optionalReason:
            if (error.reason()) inner["reason"] = *error.reason();
            break;
        case Shape::reason:
            inner["reason"] = error.reason().value_or("");
            break;
        case Shape::currentStatus:
            inner["currentStatus"] = statusText(error.currentStatus());
            break;
        case Shape::transition:
            inner["from"] = statusText(error.from());
            inner["to"] = statusText(error.to());
            break;
        case Shape::pair:
            inner[std::string(info.expectedLabel)] = error.expected();
            inner[std::string(info.actualLabel)] = error.actual();
            break;
        case Shape::errorNumber:
            inner["errno"] = error.errorNumber();
            break;
        case Shape::verification:
            inner["reason"] = error.reason().value_or("");
            inner["status"] = error.verificationStatus();
            break;
    }
    return wrapCase(info.name, std::move(inner));
}

namespace {

[[noreturn]] void decodeFailure(std::string_view caseName, std::string_view label, std::string_view what) {
    throw std::invalid_argument(std::string(caseName) + "." + std::string(label) + " " + std::string(what));
}

const Json& requiredKey(const Json& inner, std::string_view caseName, std::string_view label) {
    auto it = inner.find(label);
    if (it == inner.end()) decodeFailure(caseName, label, "is missing");
    return *it;
}

std::string requiredText(const Json& inner, std::string_view caseName, std::string_view label) {
    const Json& value = requiredKey(inner, caseName, label);
    if (!value.is_string()) decodeFailure(caseName, label, "is not a string");
    return value.get<std::string>();
}

std::optional<std::string> optionalText(const Json& inner, std::string_view caseName,
                                        std::string_view label) {
    auto it = inner.find(label);
    if (it == inner.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) decodeFailure(caseName, label, "is not a string");
    return it->get<std::string>();
}

double requiredNumber(const Json& inner, std::string_view caseName, std::string_view label) {
    auto number = jsonDouble(requiredKey(inner, caseName, label));
    if (!number) decodeFailure(caseName, label, "is not a number");
    return *number;
}

std::optional<double> optionalNumber(const Json& inner, std::string_view caseName, std::string_view label) {
    auto it = inner.find(label);
    if (it == inner.end() || it->is_null()) return std::nullopt;
    auto number = jsonDouble(*it);
    if (!number) decodeFailure(caseName, label, "is not a number");
    return number;
}

int64_t requiredInteger(const Json& inner, std::string_view caseName, std::string_view label, int64_t lo,
                        int64_t hi) {
    auto value = jsonInt64(requiredKey(inner, caseName, label));
    if (!value) decodeFailure(caseName, label, "is not an integer");
    if (*value < lo || *value > hi) decodeFailure(caseName, label, "is out of range");
    return *value;
}

TicketStatus requiredStatus(const Json& inner, std::string_view caseName, std::string_view label) {
    std::string text = requiredText(inner, caseName, label);
    auto status = ticketStatusFromString(text);
    if (!status) decodeFailure(caseName, label, "holds the unknown status '" + text + "'");
    return *status;
}

}  // namespace

ApprovalError approvalErrorFromJson(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument(kCaseKeyCountMessage);
    const auto member = findSingleCase(json, caseInfoNamed);
    if (!member) throw std::invalid_argument(kCaseKeyCountMessage);
    const CaseInfo* found = member->found;
    const Json* inner = member->payload;
    const std::string_view name = found->name;
    if (!inner->is_object()) throw std::invalid_argument(std::string(name) + " payload is not an object");
    const Json& p = *inner;

    ApprovalError e(found->kind);
    switch (found->shape) {
        case Shape::pathReason:
            e.path_ = requiredText(p, name, "path");
            e.reason_ = requiredText(p, name, "reason");
            break;
        case Shape::ownership:
            e.path_ = requiredText(p, name, "path");
            e.expectedUid_ = static_cast<uint32_t>(
                requiredInteger(p, name, "expectedUid", 0, std::numeric_limits<uint32_t>::max()));
            e.actualUid_ = static_cast<uint32_t>(
                requiredInteger(p, name, "actualUid", 0, std::numeric_limits<uint32_t>::max()));
            break;
        default:
            e.ticketId_ = requiredText(p, name, "ticketId");
            break;
    }
    switch (found->shape) {
        case Shape::idOnly:
        case Shape::pathReason:
        case Shape::ownership:
            break;
        case Shape::consumedAt:
            e.time_ = optionalNumber(p, name, "consumedAt");
            break;
        case Shape::expiresAt:
            e.time_ = requiredNumber(p, name, "expiresAt");
            break;
        case Shape::optionalReason:
            e.reason_ = optionalText(p, name, "reason");
            break;
        case Shape::reason:
            e.reason_ = requiredText(p, name, "reason");
            break;
        case Shape::currentStatus:
            e.from_ = requiredStatus(p, name, "currentStatus");
            break;
        case Shape::transition:
            e.from_ = requiredStatus(p, name, "from");
            e.to_ = requiredStatus(p, name, "to");
            break;
        case Shape::pair:
            e.expected_ = requiredText(p, name, found->expectedLabel);
            e.actual_ = requiredText(p, name, found->actualLabel);
            break;
        case Shape::errorNumber:
            e.errorNumber_ = static_cast<int32_t>(requiredInteger(
                p, name, "errno", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
            break;
        case Shape::verification:
            e.reason_ = requiredText(p, name, "reason");
            e.status_ = requiredText(p, name, "status");
            break;
    }
    return std::move(e).finish();
}

}  // namespace kestrane
