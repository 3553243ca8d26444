#include "governance/CommanderTicketGate.h"

#include "core/ApprovalError.h"
#include "core/DigestEngine.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "core/TicketTarget.h"
#include "support/Json.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::string_view kCommanderArgumentsKey = "canonical";

void appendLengthPrefixed(std::string& out, std::string_view bytes) {
    out += std::to_string(bytes.size());
    out += ':';
    out += bytes;
}

// What the store is given to digest for a commander ticket.
CommanderTicketGate::StringMap commanderBoundArguments(const CommanderTicketGate::StringMap& arguments) {
    return {{std::string(kCommanderArgumentsKey), CommanderTicketGate::canonicalArguments(arguments)}};
}

}  // namespace

std::string CommanderTicketGate::canonicalArguments(const StringMap& arguments) {
    std::string out;
    for (const auto& [key, value] : arguments) {
        appendLengthPrefixed(out, key);
        appendLengthPrefixed(out, value);
    }
    return out;
}

std::string CommanderTicketGate::encodeList(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) appendLengthPrefixed(out, item);
    return out;
}

std::string CommanderTicketGate::argumentsDigest(const StringMap& arguments) {
    return ApprovalTicket::computeArgumentsDigest(commanderBoundArguments(arguments));
}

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
            store.createTicket(action, locator, commanderBoundArguments(arguments), metadata, sessionId, std::nullopt,
                               std::nullopt));
    }

    std::optional<ApprovalTicket> ticket = store.getTicket(ticketId);
    if (!ticket) throw ServiceError::ticketNotFound(ticketId);
    if (ticket->action != action) throw ServiceError::actionMismatch(ticketId, action, ticket->action);
    if (ticket->sessionId != sessionId) {
        throw ServiceError::sessionScopeMismatch(ticketId, ticket->sessionId, sessionId);
    }
    // Exact comparisons: a stored digest that is empty does not pass (a
    // ticket file without the key reads as "", and this gate never makes one).
    const std::string targetDigest = computeTargetDigest(locator);
    if (ticket->targetDigest != targetDigest) {
        throw ServiceError::tamperedTargetDigest(ticketId, ticket->targetDigest, targetDigest);
    }
    const std::string boundDigest = argumentsDigest(arguments);
    if (ticket->argumentsDigest != boundDigest) {
        throw ServiceError::tamperedArgumentsDigest(ticketId, ticket->argumentsDigest, boundDigest);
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
