#include "governance/CommanderTicketGate.h"

#include "core/ApprovalError.h"
#include "core/DigestEngine.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "core/TicketTarget.h"
#include "support/Json.h"
#include "support/Text.h"

namespace kestrane {

ElementLocator CommanderTicketGate::syntheticLocator(const std::string& action, const std::string& role,
                                                     const std::string& targetKey, const Clock& clock) {
    ElementLocator locator;
    locator.refId = "@commander:" + action;
    locator.targetPid = 0;
    locator.bundleId = "com.orvanto.commander";
    locator.processStartTime = 0;
    locator.windowId = std::nullopt;
    locator.rootKind = ElementRootKind::application;
    locator.pathIndices = {};
    locator.role = role;
    locator.subrole = std::nullopt;
    locator.identifier = targetKey;
    locator.titleHash = DigestEngine::sha256(std::string_view(targetKey));
    locator.isSecure = false;
    locator.createdAt = clock.now();
    locator.expiresAt = clock.now() + KestraneIdentity::expiryWindow;
    return locator;
}

CommanderTicketGate::GateDecision CommanderTicketGate::evaluateOrCreateTicket(
    ApprovalStoreProtocol& store, const std::string& action, const std::string& targetKey,
    const std::string& role, const StringMap& arguments, const StringMap& metadata,
    const std::string& sessionId, const std::optional<std::string>& providedTicketId, const Clock& clock) {
    const ElementLocator locator = syntheticLocator(action, role, targetKey, clock);

    const std::string ticketId = providedTicketId ? Text::trimWhitespaceAndNewlines(*providedTicketId) : "";
    if (ticketId.empty()) {
        return GateDecision::pendingTicket(
            store.createTicket(action, locator, arguments, metadata, sessionId, std::nullopt, std::nullopt));
    }

    std::optional<ApprovalTicket> ticket = store.getTicket(ticketId);
    if (!ticket) throw ServiceError::ticketNotFound(ticketId);
    if (ticket->action != action) throw ServiceError::actionMismatch(ticketId, action, ticket->action);
    if (ticket->sessionId != sessionId) {
        throw ServiceError::sessionScopeMismatch(ticketId, ticket->sessionId, sessionId);
    }
    // Exact comparisons: a stored digest that is empty does not pass. The
    // digest of no arguments is "", and a ticket file without the key reads
    // as "", so an exemption for empty digests would let a ticket made for a
    // call without arguments authorise any arguments.
    const std::string targetDigest = computeTargetDigest(locator);
    if (ticket->targetDigest != targetDigest) {
        throw ServiceError::tamperedTargetDigest(ticketId, ticket->targetDigest, targetDigest);
    }
    const std::string argumentsDigest = ApprovalTicket::computeArgumentsDigest(arguments);
    if (ticket->argumentsDigest != argumentsDigest) {
        throw ServiceError::tamperedArgumentsDigest(ticketId, ticket->argumentsDigest, argumentsDigest);
    }

    try {
        return GateDecision::consumed(store.consumeTicket(ticketId));
    } catch (const ApprovalError& error) {
        throw ServiceError::from(error);
    }
}

Json CommanderTicketGate::approvalRequiredPayload(const ApprovalTicket& ticket) {
    Json payload = Json{
        {"ok", false},
        {"status", "approval_required"},
        {"error_code", "ERR_APPROVAL_REQUIRED"},
        {"ticket_id", ticket.ticketId},
        {"action", ticket.action},
        {"target_digest", ticket.targetDigest},
        {"arguments_digest", ticket.argumentsDigest},
        {"expires_at", ticket.expiresAt},
        {"message",
         "Approval ticket '" + ticket.ticketId + "' is required before running '" + ticket.action + "'."},
    };
    if (std::optional<std::string> target = TicketTarget::of(ticket)) payload["target"] = std::move(*target);
    return payload;
}

}  // namespace kestrane
