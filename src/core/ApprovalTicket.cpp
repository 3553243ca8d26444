#include "core/ApprovalTicket.h"

#include <array>
#include <utility>

namespace kestrane {

namespace {

struct StatusName {
    TicketStatus status;
    std::string_view text;
};

constexpr std::array<StatusName, 6> kStatusNames{{
    {TicketStatus::pending, "pending"},
    {TicketStatus::approved, "approved"},
    {TicketStatus::consumed, "consumed"},
    {TicketStatus::rejected, "rejected"},
    {TicketStatus::expired, "expired"},
    {TicketStatus::invalidated, "invalidated"},
}};

}  // namespace

std::string_view toString(TicketStatus status) {
    for (const auto& entry : kStatusNames) {
        if (entry.status == status) return entry.text;
    }
    return "pending";  // unreachable: every case is in the table
}

std::optional<TicketStatus> ticketStatusFromString(std::string_view text) {
    for (const auto& entry : kStatusNames) {
        if (entry.text == text) return entry.status;
    }
    return std::nullopt;
}

ApprovalTicket ApprovalTicket::make(std::string ticketId, std::string action, std::string targetDigest,
                                    std::string argumentsDigest, std::string refId, ElementLocator locator,
                                    TicketStatus status, double createdAt, std::optional<double> expiresAt,
                                    std::string sessionId, std::optional<std::string> callerId,
                                    std::optional<std::string> spaceId,
                                    std::map<std::string, std::string> metadata,
                                    std::optional<std::string> approvedBy,
                                    std::optional<std::string> rejectedBy,
                                    std::optional<std::string> rejectionReason) {
    ApprovalTicket t;
    t.ticketId = std::move(ticketId);
    t.action = std::move(action);
    t.targetDigest = std::move(targetDigest);
    t.argumentsDigest = std::move(argumentsDigest);
    t.refId = std::move(refId);
    t.locator = std::move(locator);
    t.status = status;
    t.createdAt = createdAt;
    t.expiresAt = expiresAt.value_or(createdAt + 900.0);
    t.sessionId = std::move(sessionId);
    t.callerId = std::move(callerId);
    t.spaceId = std::move(spaceId);
    t.metadata = std::move(metadata);
    t.approvedBy = std::move(approvedBy);
    t.rejectedBy = std::move(rejectedBy);
    t.rejectionReason = std::move(rejectionReason);
    return t;
}

bool ApprovalTicket::isExpired(const Clock& clock) const {
    return clock.now() > expiresAt;
}

bool operator==(const ApprovalTicket& a, const ApprovalTicket& b) {
    return a.ticketId == b.ticketId && a.action == b.action && a.targetDigest == b.targetDigest &&
           a.argumentsDigest == b.argumentsDigest && a.refId == b.refId && a.locator == b.locator &&
           a.status == b.status && a.createdAt == b.createdAt && a.expiresAt == b.expiresAt &&
           a.sessionId == b.sessionId && a.callerId == b.callerId && a.spaceId == b.spaceId &&
           a.metadata == b.metadata && a.approvedBy == b.approvedBy && a.rejectedBy == b.rejectedBy &&
           a.rejectionReason == b.rejectionReason;
}

}  // namespace kestrane
