#pragma once
// The one base of every error family, and the tables through which the
// boundaries (the MCP engine, the desktop command line, the operator router,
// start-up, the HTTP endpoint, the tunnel, the listener) show an error.
//
// Every family class derives from `Error` and answers three things: its
// stable code text, the message a boundary shows beside the code, and the
// command line's exit status. `what()` stays each family's own text (a
// boundary that reports a family as an internal error shows `what()`), and so
// does each family's JSON form.
//
// A boundary catches `Error` once and looks the family up in its own table of
// `BoundaryRow`s. A family in the table is shown as itself: its code, its
// message and its exit code. A family not in the table is shown as the
// boundary's internal error, with `what()` as the message. Where the
// boundaries differ (the command line shows grant and memory errors as
// internal errors, the operator router shows the lower-layer families as
// internal errors), the difference is the presence or absence of a row.
//
// How a new family joins:
//   1. add its value to `ErrorFamily` (and its type name to familyName in
//      Error.cpp);
//   2. derive its class from `Error` and implement family(), codeText(),
//      messageText() and exitCode(); keep what() as the family's own text;
//   3. add a row to the table of each boundary that shows it as itself
//      (kEngineRows in mcp/MCPServerEngine.cpp, kCommandLineRows in
//      cli/CLIDispatch.cpp, kRouterRows in app/RemoteCommands.cpp,
//      kStartupRows in app/StdioServer.cpp, kHTTPRows in
//      remote/http/StreamableHTTPRouter.cpp, kTunnelRows in
//      remote/tunnel/ReverseWebSocketConnector.cpp, kListenerRows in
//      remote/transport/NWRemoteTransportDriver.cpp), and a row for it in the
//      boundary table test (tests/app/ErrorBoundaryTest.cpp).
// Nothing else changes: no boundary lists families in catch clauses.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace kestrane {

enum class ErrorFamily {
    service,          // ServiceError
    driver,           // DriverError (shown as the service error it converts to)
    approval,         // ApprovalError (likewise)
    referenceStore,   // ReferenceStoreError (likewise)
    commander,        // CommanderError
    remote,           // RemoteError
    permissionGrant,  // PermissionGrantError
    workspaceMemory,  // WorkspaceMemoryError
    audit,            // AuditError
    broker,           // BrokerError
    killSwitch,       // KillSwitchError
    commandLine,      // CLIError
};

// The family's class name ("ServiceError", "DriverError", ...), as the
// command line's diagnostic line names it.
[[nodiscard]] std::string_view familyName(ErrorFamily family);

class Error : public std::exception {
  public:
    [[nodiscard]] virtual ErrorFamily family() const noexcept = 0;
    // The stable code ("TICKET_NOT_FOUND", "ERR_FS_OUTSIDE_ALLOW_ROOT", ...).
    [[nodiscard]] virtual std::string_view codeText() const = 0;
    // The text shown beside the code: the service error's description, or
    // the family's reason. May differ from what().
    [[nodiscard]] virtual std::string messageText() const = 0;
    // The command line's exit status for this error.
    [[nodiscard]] virtual int32_t exitCode() const = 0;
    // True only when the action may already have happened although the error
    // was raised (an audit record that could not be written afterwards).
    [[nodiscard]] virtual bool outcomeUncertain() const { return false; }
    // True when messageText() already ends with this error's own "Next:"
    // step: a boundary or a caller that wraps the message adds no generic
    // step of its own after it.
    [[nodiscard]] virtual bool hasOwnStep() const noexcept { return false; }
};

// One row of a boundary's table: a family the boundary shows as itself, and
// the boundary's own text for it (the fatal-line prefix at start-up; empty
// where the boundary has none).
struct BoundaryRow {
    ErrorFamily family;
    std::string_view prefix = {};
};

// The row of `family`, or nullptr when the boundary shows it as an internal error.
[[nodiscard]] const BoundaryRow* findBoundaryRow(std::span<const BoundaryRow> table, ErrorFamily family);

}  // namespace kestrane
