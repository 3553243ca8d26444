#pragma once
// The single-use approval ticket: one action on one target with one set of
// arguments, inside one session and optionally for one caller and one space.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/ElementLocator.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

enum class TicketStatus { pending, approved, consumed, rejected, expired, invalidated };

// "pending", "approved", "consumed", "rejected", "expired", "invalidated".
[[nodiscard]] std::string_view toString(TicketStatus status);
// nullopt for any other text (the match is exact).
[[nodiscard]] std::optional<TicketStatus> ticketStatusFromString(std::string_view text);

struct ApprovalTicket {
    std::string ticketId;
    std::string action;
    std::string targetDigest;
    std::string argumentsDigest;  // "" when the action had no arguments
    std::string refId;
    ElementLocator locator;
    TicketStatus status = TicketStatus::pending;
    double createdAt = 0;
    double expiresAt = 0;
    std::string sessionId = "default";
    std::optional<std::string> callerId;
    std::optional<std::string> spaceId;
    std::map<std::string, std::string> metadata;
    std::optional<std::string> approvedBy;
    std::optional<std::string> rejectedBy;
    std::optional<std::string> rejectionReason;

    // All sixteen fields in declaration order; an absent `expiresAt` becomes
    // createdAt + 900 seconds.
    static ApprovalTicket make(std::string ticketId, std::string action, std::string targetDigest,
                               std::string argumentsDigest, std::string refId, ElementLocator locator,
                               TicketStatus status, double createdAt, std::optional<double> expiresAt,
                               std::string sessionId, std::optional<std::string> callerId,
                               std::optional<std::string> spaceId,
                               std::map<std::string, std::string> metadata,
                               std::optional<std::string> approvedBy, std::optional<std::string> rejectedBy,
                               std::optional<std::string> rejectionReason);

    // Strictly after expiresAt: at the expiry instant itself the ticket is valid.
    [[nodiscard]] bool isExpired(const Clock& clock) const;

    // The two digests that bind a ticket (see core/ElementLocator.h).
    [[nodiscard]] static std::string computeArgumentsDigest(
        const std::map<std::string, std::string>& arguments) {
        return kestrane::computeArgumentsDigest(arguments);
    }
    [[nodiscard]] static std::string computeTargetDigest(const ElementLocator& locator) {
        return kestrane::computeTargetDigest(locator);
    }

    // All sixteen fields; times numerically, the locator by its own equality.
    friend bool operator==(const ApprovalTicket& a, const ApprovalTicket& b);
};

// JSON form: keys are the field names, status its text, absent optionals left
// out (never null). Key order is the writer's (sorted).
[[nodiscard]] Json toJson(const ApprovalTicket& ticket);

// Reads the JSON form. Requires ticketId, action, targetDigest, refId,
// locator, status, createdAt and expiresAt; argumentsDigest (""), sessionId
// ("default") and metadata ({}) default when missing or null, as do the
// optional texts (absent). `clock` supplies the locator's own time defaults.
// Throws std::invalid_argument on a missing required key, a wrong type or an
// unknown status text.
[[nodiscard]] ApprovalTicket approvalTicketFromJson(const Json& json,
                                                    const Clock& clock = SystemClock::instance());

}  // namespace kestrane
