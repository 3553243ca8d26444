#pragma once
// Binds commander actions (file writes and edits, process starts, input to a
// process, ...) to the ordinary single-use approval tickets. The target is not
// a user-interface element, so the gate describes it with a synthetic locator:
// the role names the kind of target ("FSFile") and the target key (a file
// path) is both its identifier and, hashed with SHA-256, its title hash.
//
// Without a ticket id the gate creates a pending ticket; with one, it checks
// that the ticket was issued for this very action, session, target and
// arguments, then consumes it. Every refusal leaves the ticket untouched.
//
// The arguments are bound in a self-delimiting form (canonicalArguments), not
// in the "k=v&k=v" join of desktop tickets: a value may hold any bytes ("&",
// "=", separators, nothing at all) and still never reads as another set of
// arguments, so one approval cannot stand for a different request.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ApprovalStoreProtocol.h"
#include "core/ApprovalTicket.h"
#include "core/ElementLocator.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

class CommanderTicketGate {
  public:
    using StringMap = std::map<std::string, std::string>;

    class GateDecision {
      public:
        enum class Kind {
            pendingTicket,  // a new ticket awaits a person; the action must not run
            consumed,       // the given ticket matched and was consumed; the action may run
        };

        [[nodiscard]] static GateDecision pendingTicket(ApprovalTicket ticket) {
            return {Kind::pendingTicket, std::move(ticket)};
        }
        [[nodiscard]] static GateDecision consumed(ApprovalTicket ticket) {
            return {Kind::consumed, std::move(ticket)};
        }

        [[nodiscard]] Kind kind() const { return kind_; }
        [[nodiscard]] const ApprovalTicket& ticket() const { return ticket_; }

        friend bool operator==(const GateDecision&, const GateDecision&) = default;

      private:
        GateDecision(Kind kind, ApprovalTicket ticket) : kind_(kind), ticket_(std::move(ticket)) {}
        Kind kind_;
        ApprovalTicket ticket_;
    };

    CommanderTicketGate() = delete;

    // The locator that stands for a commander target: refId "@commander:" +
    // action, bundle id "com.orvanto.commander", the role, the target key as
    // identifier and its SHA-256 as title hash; created now and expiring 900
    // seconds later by `clock`.
    [[nodiscard]] static ElementLocator syntheticLocator(const std::string& action, const std::string& role,
                                                         const std::string& targetKey, const Clock& clock);

    // Each entry in the map's key order (bytes) as <key length>:<key><value
    // length>:<value>, lengths in decimal: two different maps never give the
    // same text, whatever their keys and values hold.
    [[nodiscard]] static std::string canonicalArguments(const StringMap& arguments);
    // A list as one argument value, each item as <length>:<bytes>: [] is "",
    // [""] is "0:", and no item can run into the next.
    [[nodiscard]] static std::string encodeList(const std::vector<std::string>& items);
    // The arguments digest a commander ticket carries: the store's digest of
    // the single entry {"canonical": canonicalArguments(arguments)}. Never
    // empty, also for no arguments.
    [[nodiscard]] static std::string argumentsDigest(const StringMap& arguments);

    // Without a provided id (or one that is blank after trimming white space
    // and line breaks): creates a pending ticket for the action, synthetic
    // locator, arguments, metadata and session (no caller, no space).
    //
    // With an id, in this order, the first failure wins and the ticket is left
    // as it was: no ticket → ServiceError ticketNotFound; another action →
    // actionMismatch; another session → sessionScopeMismatch; a target digest
    // that is not exactly the one recomputed from the synthetic locator →
    // tamperedTargetDigest; an arguments digest that is not exactly
    // argumentsDigest(arguments) → tamperedArgumentsDigest (so does every
    // ticket made before arguments were bound canonically). Then the store consumes it
    // (and decides approved, unexpired, not yet used); an ApprovalError from
    // consumption becomes its ServiceError. Errors of getTicket and
    // createTicket, and non-approval errors, pass unchanged.
    [[nodiscard]] static GateDecision evaluateOrCreateTicket(
        ApprovalStoreProtocol& store, const std::string& action, const std::string& targetKey,
        const std::string& role, const StringMap& arguments, const StringMap& metadata,
        const std::string& sessionId, const std::optional<std::string>& providedTicketId,
        const Clock& clock = SystemClock::instance());

    // The nine-member answer that tells the agent an approval is needed, and
    // "target" (what the ticket is for, in words) when the ticket has one.
    [[nodiscard]] static Json approvalRequiredPayload(const ApprovalTicket& ticket);
};

}  // namespace kestrane
