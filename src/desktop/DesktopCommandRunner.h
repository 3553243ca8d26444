#pragma once
// The one road from a front end (the MCP tools, the desktop command line, and
// any later one) to the desktop service for what the front ends share: the
// five actions with their ticket protocol, the two questions made of more
// than one service call (diff and find), the find criteria and the diff of a
// first snapshot. A front end reads its own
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
[[nodiscard]] DesktopActionCommand actionCommand(const DesktopCommand::ElementAction& action,
                                                 std::string sessionId);
[[nodiscard]] DesktopActionCommand actionCommand(const DesktopCommand::Press& press);

// Runs one action. Without a ticket: the service's action, which runs or
// answers with a new pending ticket. With a ticket: the ticket protocol — the
// service executes the ticket against the request's action text, reference
// (none for press), approval arguments (core/DesktopAction.h), session (none
// for press), caller and space; the outcome is then always `executed`.
// Throws what the service throws.
[[nodiscard]] ServiceActionResult runDesktopAction(DesktopServiceProtocol& service,
                                                   const DesktopActionCommand& command);

// The two questions whose answer is more than one service call. Neither
// changes desktop state; each takes a fresh inspection snapshot of `app` (the
// service's default options, whatever the front end's own snapshot limits) in
// the session the front end resolved. The other questions (status, snapshot,
// verify, session status, ticket) are one service call each, which the front
// ends make themselves. Both throw what the service throws.

// The fresh snapshot's diff against the application's previous one
// (diffOrFirstCapture).
[[nodiscard]] SnapshotDiffResult diffLatest(DesktopServiceProtocol& service, const std::string& app,
                                            const std::optional<std::string>& sessionId);

// The elements of the fresh snapshot that match `criteria`, in the service's
// order, at most criteria.maxResults of them.
[[nodiscard]] std::vector<ElementQueryResult> findElements(DesktopServiceProtocol& service,
                                                           const std::string& app,
                                                           const ElementQueryCriteria& criteria,
                                                           const std::optional<std::string>& sessionId);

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
