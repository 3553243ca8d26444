#pragma once
// The interface through which every part of the system reaches the approval
// tickets. Implementations are shared by reference between services and must
// tolerate concurrent use by several threads and processes of one user.
// Failures are ApprovalError values unless an implementation documents a
// pass-through.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ApprovalTicket.h"
#include "core/ElementLocator.h"

namespace kestrane {

class ApprovalStoreProtocol {
  public:
    using StringMap = std::map<std::string, std::string>;

    virtual ~ApprovalStoreProtocol() = default;

    // Stores a new pending ticket bound to the locator's target digest and the
    // arguments' digest (the arguments themselves are never stored).
    virtual ApprovalTicket createTicket(const std::string& action, const ElementLocator& locator,
                                        const StringMap& arguments, const StringMap& metadata,
                                        const std::string& sessionId,
                                        const std::optional<std::string>& callerId,
                                        const std::optional<std::string>& spaceId) = 0;
    // nullopt when no ticket has that id.
    [[nodiscard]] virtual std::optional<ApprovalTicket> getTicket(const std::string& ticketId) = 0;
    // pending -> approved.
    virtual ApprovalTicket approveTicket(const std::string& ticketId,
                                         const std::optional<std::string>& approvedBy) = 0;
    // pending -> rejected.
    virtual ApprovalTicket rejectTicket(const std::string& ticketId,
                                        const std::optional<std::string>& rejectedBy,
                                        const std::optional<std::string>& reason) = 0;
    // approved -> consumed, exactly once.
    virtual ApprovalTicket consumeTicket(const std::string& ticketId) = 0;
    // any -> invalidated.
    virtual ApprovalTicket invalidateTicket(const std::string& ticketId, const std::string& reason) = 0;
    // Oldest first; all tickets, or only those with the stored status.
    [[nodiscard]] virtual std::vector<ApprovalTicket> listTickets(
        const std::optional<TicketStatus>& status) = 0;
    // Removes every ticket past its expiry; returns how many were removed.
    virtual int64_t purgeExpiredTickets() = 0;

    // Shorter forms, the same for every implementation.
    ApprovalTicket createTicket(const std::string& action, const ElementLocator& locator,
                                const StringMap& arguments, const StringMap& metadata,
                                const std::string& sessionId) {
        return createTicket(action, locator, arguments, metadata, sessionId, std::nullopt, std::nullopt);
    }
    ApprovalTicket createTicket(const std::string& action, const ElementLocator& locator,
                                const StringMap& arguments, const StringMap& metadata) {
        return createTicket(action, locator, arguments, metadata, "default", std::nullopt, std::nullopt);
    }
    ApprovalTicket approveTicket(const std::string& ticketId) {
        return approveTicket(ticketId, std::nullopt);
    }
    ApprovalTicket rejectTicket(const std::string& ticketId) {
        return rejectTicket(ticketId, std::nullopt, std::nullopt);
    }
    [[nodiscard]] std::vector<ApprovalTicket> listTickets() { return listTickets(std::nullopt); }
};

}  // namespace kestrane
