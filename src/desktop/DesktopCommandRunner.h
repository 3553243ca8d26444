#pragma once
// The one road from a front end (the MCP tools, the desktop command line, and
// any later one) to the desktop service for what the front ends share: the
// five actions with their ticket protocol, the questions that change nothing
// (status, snapshot, diff, find, verify, session status, ticket), the find
// criteria and the diff of a first snapshot. A front end reads its own
// arguments into these records and writes its own payloads from the outcomes;
// it never builds an approval argument map or calls executeTicket itself.
//
// Not here on purpose: taking over and releasing a session (the MCP tool lets
// an agent end only a takeover its own engine started and leaves an agent
// lock alone; the command line is a person's direct move), approving and
// rejecting (each front end has its own default actor, and the MCP server
// refuses to approve), and how a missing ticket is reported (an error for the
// MCP tool, a not-found exit with its own text for the command line).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/DesktopAction.h"
#include "core/DesktopServiceProtocol.h"
#include "desktop/DesktopCommand.h"

namespace kestrane {

// One of the five actions as a front end asks for it.
struct DesktopActionCommand {
    DesktopActionRequest request = {};
    // Present: execute this approved ticket instead of asking again.
    std::optional<std::string> approvalTicket = {};
    // The session of an element action; press always runs without one.
    std::optional<std::string> sessionId = {};
    // The caller and space a brokered front end executes tickets for; both
    // bind only when the ticket names them too.
    std::optional<std::string> callerId = {};
    std::optional<std::string> spaceId = {};
};

// The action command of each action record, in the session the front end
// resolved for it (press has none).
[[nodiscard]] DesktopActionCommand actionCommand(const DesktopCommand::Click& click, std::string sessionId);
[[nodiscard]] DesktopActionCommand actionCommand(const DesktopCommand::Type& type, std::string sessionId);
[[nodiscard]] DesktopActionCommand actionCommand(const DesktopCommand::SetValue& setValue, std::string sessionId);
[[nodiscard]] DesktopActionCommand actionCommand(const DesktopCommand::Focus& focus, std::string sessionId);
[[nodiscard]] DesktopActionCommand actionCommand(const DesktopCommand::Press& press);

// Runs one action. Without a ticket: the service's action, which runs or
// answers with a new pending ticket. With a ticket: the ticket protocol — the
// service executes the ticket against the request's action text, reference
// (none for press), approval arguments (core/DesktopAction.h), session (none
// for press), caller and space; the outcome is then always `executed`.
// Throws what the service throws.
[[nodiscard]] ServiceActionResult runDesktopAction(DesktopServiceProtocol& service,
                                                   const DesktopActionCommand& command);

// A question a front end puts to the service that changes no desktop state.
// The front end has already resolved the session and applied its own limits:
// the snapshot's options (the MCP tool and the command line clamp depth and
// element count differently) and the find's result limit (see findCriteria).
struct DesktopQuery {
    // The driver's permission status, never prompting.
    struct Status {};
    struct Snapshot {
        std::string app = {};
        SnapshotOptions options = {};
        std::optional<std::string> sessionId = {};
    };
    // A fresh inspection snapshot, answered by its diff against the previous
    // one (diffOrFirstCapture).
    struct Diff {
        std::string app = {};
        std::optional<std::string> sessionId = {};
    };
    // A fresh inspection snapshot, searched with `criteria`.
    struct Find {
        std::string app = {};
        ElementQueryCriteria criteria = {};
        std::optional<std::string> sessionId = {};
    };
    struct Verify {
        std::string refId = {};
        std::optional<std::string> expectedRole = {};
        std::optional<std::string> expectedValue = {};
        std::optional<std::string> expectedDesc = {};
        std::optional<std::string> sessionId = {};
    };
    struct SessionStatus {
        std::string sessionId = {};
    };
    struct Ticket {
        std::string ticketId = {};
    };

    std::variant<Status, Snapshot, Diff, Find, Verify, SessionStatus, Ticket> what;
};

// The service's answer to a query, in the alternative of the query's kind:
// Status → DriverPermissionStatus, Snapshot → SnapshotResult, Diff →
// SnapshotDiffResult, Find → the matching elements, Verify →
// StateVerificationResult, SessionStatus → SessionLockRecord, Ticket → the
// ticket, empty when the store has none (each front end reports that its own
// way).
struct DesktopQueryOutcome {
    std::variant<DriverPermissionStatus, SnapshotResult, SnapshotDiffResult, std::vector<ElementQueryResult>,
                 StateVerificationResult, SessionLockRecord, std::optional<ApprovalTicket>>
        value;

    // The answer as the type the query's kind gives; throws
    // std::bad_variant_access for any other type.
    template <class T>
    [[nodiscard]] const T& as() const {
        return std::get<T>(value);
    }
};

// Puts one query to the service. Throws what the service throws.
[[nodiscard]] DesktopQueryOutcome runDesktopQuery(DesktopServiceProtocol& service, const DesktopQuery& query);

// The criteria of a find: role, the text found in the title or the
// description (either will do), value and identifier. The result limit is the caller's: the MCP tool clamps
// it to 1..200 (default 25), the command line passes it with a negative
// value raised to 0 (default: the query's own).
[[nodiscard]] ElementQueryCriteria findCriteria(std::optional<std::string> role, std::optional<std::string> text,
                                                std::optional<std::string> value,
                                                std::optional<std::string> identifier);

// The snapshot's diff against the application's previous one; for a first
// capture, an empty diff whose summary says so.
[[nodiscard]] SnapshotDiffResult diffOrFirstCapture(const std::string& app, const SnapshotResult& snapshot);

}  // namespace kestrane
