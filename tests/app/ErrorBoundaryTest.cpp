// Every error family through each of the boundaries that report errors: the
// MCP engine (code and message of a tool's error result), the desktop command
// line (diagnostic line, error object, exit status), the operator router
// (error object, exit status), start-up (fatal line, exit status), the HTTP
// endpoint (status and error object), the tunnel (JSON-RPC error) and the
// listener's frame parsing (status and error text).
// The table records what each boundary shows today, including where the
// boundaries deliberately differ, so that a change to the error types or to
// a boundary's mapping cannot change an output byte unnoticed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "TestSupport/MockDesktopService.h"
#include "TestSupport/TempDir.h"
#include "app/RemoteCommands.h"
#include "app/StdioServer.h"
#include "cli/CLICommand.h"
#include "cli/CLIRunner.h"
#include "core/ApprovalError.h"
#include "core/CommanderError.h"
#include "core/DriverError.h"
#include "core/POSIXFileLock.h"
#include "core/ReferenceStoreError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "governance/AuditEmitter.h"
#include "governance/BrokerContext.h"
#include "governance/KillSwitchController.h"
#include "governance/PermissionGrant.h"
#include "governance/WorkspaceMemorySecretGuard.h"
#include "mcp/MCPServerEngine.h"
#include "remote/http/StreamableHTTPRouter.h"
#include "remote/transport/NWRemoteTransportDriver.h"
#include "remote/tunnel/ReverseWebSocketConnector.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Time.h"

namespace kestrane {
namespace {

// What each boundary shows for one error.
struct Shown {
    // MCP engine
    std::string engineCode;
    std::string engineMessage;
    bool engineUncertain = false;
    // desktop command line
    std::string cliDiagnostic;
    std::string cliCode;
    std::string cliMessage;
    int32_t cliExit = 0;
    // operator router
    std::string routerCode;
    std::string routerMessage;
    int32_t routerExit = 0;
    // start-up
    std::string startupLine;
    int32_t startupExit = 0;
    // HTTP endpoint
    int64_t httpStatus = 0;
    std::string httpCode;
    std::string httpMessage;
    // tunnel
    int64_t tunnelRpcCode = 0;
    std::string tunnelCode;
    std::string tunnelMessage;
    // listener
    int64_t listenerStatus = 0;
    std::string listenerMessage;
};

struct BoundaryCase {
    std::string_view name;
    std::function<void()> raise;
    Shown want;
};

std::vector<BoundaryCase> cases() {
    ApprovalTicket ticket;
    ticket.ticketId = "T-7";
    ticket.action = "click";
    ticket.refId = "@s1:e3";
    ticket.createdAt = 1700000000;
    ticket.expiresAt = 1700000900.5;
    return {
        {.name = "ServiceError",
         .raise = [] { throw ServiceError::ticketNotFound("T-1"); },
         .want = {.engineCode = "TICKET_NOT_FOUND", .engineMessage = "TICKET_NOT_FOUND: Approval ticket 'T-1' was not found. Next: check the id. If it expired, run the action again.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] ServiceError TICKET_NOT_FOUND", .cliCode = "TICKET_NOT_FOUND", .cliMessage = "TICKET_NOT_FOUND: Approval ticket 'T-1' was not found. Next: check the id. If it expired, run the action again.", .cliExit = 3,
                  .routerCode = "TICKET_NOT_FOUND", .routerMessage = "TICKET_NOT_FOUND: Approval ticket 'T-1' was not found. Next: check the id. If it expired, run the action again.", .routerExit = 3,
                  .startupLine = "[ORVANTO_FATAL] TICKET_NOT_FOUND: TICKET_NOT_FOUND: Approval ticket 'T-1' was not found. Next: check the id. If it expired, run the action again.", .startupExit = 3,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "TICKET_NOT_FOUND: Approval ticket 'T-1' was not found. Next: check the id. If it expired, run the action again.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "TICKET_NOT_FOUND: Approval ticket 'T-1' was not found. Next: check the id. If it expired, run the action again.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "ServiceError with an uncertain outcome",
         .raise = [] { throw ServiceError::auditRecordingFailed("disk full", true); },
         .want = {.engineCode = "AUDIT_RECORDING_FAILED", .engineMessage = "AUDIT_RECORDING_FAILED: disk full The desktop may already have changed. Next: fix audit-file permissions for this user, check the screen, then retry only if the action did not already happen.", .engineUncertain = true,
                  .cliDiagnostic = "[ERROR] ServiceError AUDIT_RECORDING_FAILED", .cliCode = "AUDIT_RECORDING_FAILED", .cliMessage = "AUDIT_RECORDING_FAILED: disk full The desktop may already have changed. Next: fix audit-file permissions for this user, check the screen, then retry only if the action did not already happen.", .cliExit = 1,
                  .routerCode = "AUDIT_RECORDING_FAILED", .routerMessage = "AUDIT_RECORDING_FAILED: disk full The desktop may already have changed. Next: fix audit-file permissions for this user, check the screen, then retry only if the action did not already happen.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] AUDIT_RECORDING_FAILED: AUDIT_RECORDING_FAILED: disk full The desktop may already have changed. Next: fix audit-file permissions for this user, check the screen, then retry only if the action did not already happen.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "AUDIT_RECORDING_FAILED: disk full The desktop may already have changed. Next: fix audit-file permissions for this user, check the screen, then retry only if the action did not already happen.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "AUDIT_RECORDING_FAILED: disk full The desktop may already have changed. Next: fix audit-file permissions for this user, check the screen, then retry only if the action did not already happen.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "ServiceError asking for approval",
         .raise = [ticket] { throw ServiceError::approvalRequired(ticket); },
         .want = {.engineCode = "APPROVAL_REQUIRED", .engineMessage = "APPROVAL_REQUIRED: Action 'click' requires approval. Created ticket: T-7. Next: A person runs 'kestrane approve T-7' in a terminal, then retries the same action with approval_ticket.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] ServiceError APPROVAL_REQUIRED", .cliCode = "APPROVAL_REQUIRED", .cliMessage = "APPROVAL_REQUIRED: Action 'click' requires approval. Created ticket: T-7. Next: A person runs 'kestrane approve T-7' in a terminal, then retries the same action with approval_ticket.", .cliExit = 5,
                  .routerCode = "APPROVAL_REQUIRED", .routerMessage = "APPROVAL_REQUIRED: Action 'click' requires approval. Created ticket: T-7. Next: A person runs 'kestrane approve T-7' in a terminal, then retries the same action with approval_ticket.", .routerExit = 5,
                  .startupLine = "[ORVANTO_FATAL] APPROVAL_REQUIRED: APPROVAL_REQUIRED: Action 'click' requires approval. Created ticket: T-7. Next: A person runs 'kestrane approve T-7' in a terminal, then retries the same action with approval_ticket.", .startupExit = 5,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "APPROVAL_REQUIRED: Action 'click' requires approval. Created ticket: T-7. Next: A person runs 'kestrane approve T-7' in a terminal, then retries the same action with approval_ticket.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "APPROVAL_REQUIRED: Action 'click' requires approval. Created ticket: T-7. Next: A person runs 'kestrane approve T-7' in a terminal, then retries the same action with approval_ticket.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "DriverError",
         .raise = [] { throw DriverError::elementNotFound("@s1:e9"); },
         .want = {.engineCode = "ELEMENT_NOT_FOUND", .engineMessage = "ELEMENT_NOT_FOUND: Element with reference ID '@s1:e9' not found. Next: capture a fresh snapshot, then retry with a new ref.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] DriverError ELEMENT_NOT_FOUND", .cliCode = "ELEMENT_NOT_FOUND", .cliMessage = "ELEMENT_NOT_FOUND: Element with reference ID '@s1:e9' not found. Next: capture a fresh snapshot, then retry with a new ref.", .cliExit = 3,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "ELEMENT_NOT_FOUND: Element with reference ID '@s1:e9' not found. Next: capture a fresh snapshot, then retry with a new ref.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: ELEMENT_NOT_FOUND: Element with reference ID '@s1:e9' not found. Next: capture a fresh snapshot, then retry with a new ref. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "ELEMENT_NOT_FOUND: Element with reference ID '@s1:e9' not found. Next: capture a fresh snapshot, then retry with a new ref.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "ELEMENT_NOT_FOUND: Element with reference ID '@s1:e9' not found. Next: capture a fresh snapshot, then retry with a new ref.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "ApprovalError",
         .raise = [] { throw ApprovalError::ticketExpired("T-2", 1700000000.5); },
         .want = {.engineCode = "TICKET_EXPIRED", .engineMessage = "TICKET_EXPIRED: Approval ticket 'T-2' expired at 1700000000.5. Tickets last 15 minutes, the same window as element locators. Next: run the action again, then approve the new ticket.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] ApprovalError TICKET_EXPIRED", .cliCode = "TICKET_EXPIRED", .cliMessage = "TICKET_EXPIRED: Approval ticket 'T-2' expired at 1700000000.5. Tickets last 15 minutes, the same window as element locators. Next: run the action again, then approve the new ticket.", .cliExit = 5,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "TICKET_EXPIRED: Approval ticket 'T-2' expired at 1700000000.5. Action must be re-authorized.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: TICKET_EXPIRED: Approval ticket 'T-2' expired at 1700000000.5. Action must be re-authorized. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "TICKET_EXPIRED: Approval ticket 'T-2' expired at 1700000000.5. Action must be re-authorized.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "TICKET_EXPIRED: Approval ticket 'T-2' expired at 1700000000.5. Action must be re-authorized.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "ApprovalError from the ticket store's writes",
         .raise = [] { throw ApprovalError::storageWriteFailed("/x/approvals/T-3.json", "No space left on device"); },
         .want = {.engineCode = "STORAGE_IO_ERROR", .engineMessage = "STORAGE_IO_ERROR: Failed to write ticket storage at '/x/approvals/T-3.json': No space left on device. Next: free disk space, confirm this user can write the temporary directory, then retry.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] ApprovalError STORAGE_IO_ERROR", .cliCode = "STORAGE_IO_ERROR", .cliMessage = "STORAGE_IO_ERROR: Failed to write ticket storage at '/x/approvals/T-3.json': No space left on device. Next: free disk space, confirm this user can write the temporary directory, then retry.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "STORAGE_WRITE_FAILED: Failed to write ticket storage at '/x/approvals/T-3.json': No space left on device.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: STORAGE_WRITE_FAILED: Failed to write ticket storage at '/x/approvals/T-3.json': No space left on device. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "STORAGE_WRITE_FAILED: Failed to write ticket storage at '/x/approvals/T-3.json': No space left on device.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "STORAGE_WRITE_FAILED: Failed to write ticket storage at '/x/approvals/T-3.json': No space left on device.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "ReferenceStoreError",
         .raise = [] { throw ReferenceStoreError::sessionNotFound("s9"); },
         .want = {.engineCode = "SESSION_NOT_FOUND", .engineMessage = "SESSION_NOT_FOUND: Session 's9' not found. Next: capture a snapshot in that session, then retry.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] ReferenceStoreError SESSION_NOT_FOUND", .cliCode = "SESSION_NOT_FOUND", .cliMessage = "SESSION_NOT_FOUND: Session 's9' not found. Next: capture a snapshot in that session, then retry.", .cliExit = 3,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "Session 's9' not found. Capture a snapshot in that session, then retry.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: Session 's9' not found. Capture a snapshot in that session, then retry. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "Session 's9' not found. Capture a snapshot in that session, then retry.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "Session 's9' not found. Capture a snapshot in that session, then retry.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "CommanderError",
         .raise = [] { throw CommanderError::fsOutsideAllowRoot(); },
         .want = {.engineCode = "ERR_FS_OUTSIDE_ALLOW_ROOT", .engineMessage = "Resolved path escapes configured --allow-root jail or traverses a forbidden symlink.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] CommanderError ERR_FS_OUTSIDE_ALLOW_ROOT", .cliCode = "ERR_FS_OUTSIDE_ALLOW_ROOT", .cliMessage = "Resolved path escapes configured --allow-root jail or traverses a forbidden symlink.", .cliExit = 77,
                  .routerCode = "ERR_FS_OUTSIDE_ALLOW_ROOT", .routerMessage = "Resolved path escapes configured --allow-root jail or traverses a forbidden symlink.", .routerExit = 77,
                  .startupLine = "[ORVANTO_COMMANDER_FATAL] ERR_FS_OUTSIDE_ALLOW_ROOT: Resolved path escapes configured --allow-root jail or traverses a forbidden symlink.", .startupExit = 77,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "Resolved path escapes configured --allow-root jail or traverses a forbidden symlink.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "Resolved path escapes configured --allow-root jail or traverses a forbidden symlink.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "RemoteError",
         .raise = [] { throw RemoteError::selfTargetForbidden(); },
         .want = {.engineCode = "ERR_SELF_TARGET_FORBIDDEN", .engineMessage = "Targeting com.orvanto.kestrane or its approval HUD is forbidden.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] RemoteError ERR_SELF_TARGET_FORBIDDEN", .cliCode = "ERR_SELF_TARGET_FORBIDDEN", .cliMessage = "Targeting com.orvanto.kestrane or its approval HUD is forbidden.", .cliExit = 77,
                  .routerCode = "ERR_SELF_TARGET_FORBIDDEN", .routerMessage = "Targeting com.orvanto.kestrane or its approval HUD is forbidden.", .routerExit = 77,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: Targeting com.orvanto.kestrane or its approval HUD is forbidden. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 403, .httpCode = "ERR_SELF_TARGET_FORBIDDEN", .httpMessage = "Targeting com.orvanto.kestrane or its approval HUD is forbidden.",
                  .tunnelRpcCode = -32010, .tunnelCode = "ERR_SELF_TARGET_FORBIDDEN", .tunnelMessage = "Targeting com.orvanto.kestrane or its approval HUD is forbidden.",
                  .listenerStatus = 403, .listenerMessage = "Targeting com.orvanto.kestrane or its approval HUD is forbidden."}},
        {.name = "PermissionGrantError",
         .raise = [] { throw PermissionGrantError(PermissionGrantErrorCode::mcpMutationForbidden, "not here"); },
         .want = {.engineCode = "ERR_GRANT_MCP_MUTATION_FORBIDDEN", .engineMessage = "not here", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "ERR_GRANT_MCP_MUTATION_FORBIDDEN: not here Next: retry the command.", .cliExit = 1,
                  .routerCode = "ERR_GRANT_MCP_MUTATION_FORBIDDEN", .routerMessage = "not here", .routerExit = 78,
                  .startupLine = "[ORVANTO_GRANT_FATAL] ERR_GRANT_MCP_MUTATION_FORBIDDEN: not here", .startupExit = 78,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "ERR_GRANT_MCP_MUTATION_FORBIDDEN: not here",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "ERR_GRANT_MCP_MUTATION_FORBIDDEN: not here",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "WorkspaceMemoryError",
         .raise =
             [] {
                 throw WorkspaceMemoryError(WorkspaceMemoryErrorCode::secretRejected, "KEY-1",
                                            "the value looks like a token");
             },
         .want = {.engineCode = "ERR_MEMORY_SECRET_REJECTED", .engineMessage = "the value looks like a token", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "ERR_MEMORY_SECRET_REJECTED (KEY-1): the value looks like a token Next: retry the command.", .cliExit = 1,
                  .routerCode = "ERR_MEMORY_SECRET_REJECTED", .routerMessage = "the value looks like a token", .routerExit = 78,
                  .startupLine = "[ORVANTO_MEMORY_FATAL] ERR_MEMORY_SECRET_REJECTED: the value looks like a token", .startupExit = 78,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "ERR_MEMORY_SECRET_REJECTED (KEY-1): the value looks like a token",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "ERR_MEMORY_SECRET_REJECTED (KEY-1): the value looks like a token",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "AuditError",
         .raise = [] { throw AuditError::auditWriteFailed("short write"); },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "Audit stream write failed: short write.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "Audit stream write failed: short write. Next: retry the command.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "Audit stream write failed: short write.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: Audit stream write failed: short write. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "Audit stream write failed: short write.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "Audit stream write failed: short write.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "AuditError with its own step",
         .raise = [] { throw AuditError::auditWriteFailed("log damaged. Next: move it aside, then retry"); },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "Audit stream write failed: log damaged. Next: move it aside, then retry.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "Audit stream write failed: log damaged. Next: move it aside, then retry.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "Audit stream write failed: log damaged. Next: move it aside, then retry.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: Audit stream write failed: log damaged. Next: move it aside, then retry.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "Audit stream write failed: log damaged. Next: move it aside, then retry.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "Audit stream write failed: log damaged. Next: move it aside, then retry.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "BrokerError",
         .raise = [] { throw BrokerError::unavailable("no context file"); },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "[mcp_broker_unavailable] Broker unavailable: no context file. Next: fix the file named by ORVANTO_MCP_BROKER_CONTEXT so this user owns it and its mode is 0600, or unset ORVANTO_MCP_BROKER_CONTEXT. Orvanto Kestrane starts without a broker file. An invalid file stops startup.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "[mcp_broker_unavailable] Broker unavailable: no context file. Next: fix the file named by ORVANTO_MCP_BROKER_CONTEXT so this user owns it and its mode is 0600, or unset ORVANTO_MCP_BROKER_CONTEXT. Orvanto Kestrane starts without a broker file. An invalid file stops startup.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "[mcp_broker_unavailable] Broker unavailable: no context file. Next: fix the file named by ORVANTO_MCP_BROKER_CONTEXT so this user owns it and its mode is 0600, or unset ORVANTO_MCP_BROKER_CONTEXT. Orvanto Kestrane starts without a broker file. An invalid file stops startup.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: [mcp_broker_unavailable] Broker unavailable: no context file. Next: fix the file named by ORVANTO_MCP_BROKER_CONTEXT so this user owns it and its mode is 0600, or unset ORVANTO_MCP_BROKER_CONTEXT. Orvanto Kestrane starts without a broker file. An invalid file stops startup.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "[mcp_broker_unavailable] Broker unavailable: no context file. Next: fix the file named by ORVANTO_MCP_BROKER_CONTEXT so this user owns it and its mode is 0600, or unset ORVANTO_MCP_BROKER_CONTEXT. Orvanto Kestrane starts without a broker file. An invalid file stops startup.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "[mcp_broker_unavailable] Broker unavailable: no context file. Next: fix the file named by ORVANTO_MCP_BROKER_CONTEXT so this user owns it and its mode is 0600, or unset ORVANTO_MCP_BROKER_CONTEXT. Orvanto Kestrane starts without a broker file. An invalid file stops startup.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "KillSwitchError",
         .raise = [] { throw KillSwitchError::permissionDenied("/x/kill_switch"); },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "Permission denied accessing kill switch file at '/x/kill_switch'.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "Permission denied accessing kill switch file at '/x/kill_switch'. Next: retry the command.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "Permission denied accessing kill switch file at '/x/kill_switch'.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: Permission denied accessing kill switch file at '/x/kill_switch'. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "Permission denied accessing kill switch file at '/x/kill_switch'.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "Permission denied accessing kill switch file at '/x/kill_switch'.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "CLIError",
         .raise = [] { throw CLIError::unknownCommand("frobnicate"); },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "Unknown command: 'frobnicate'. Run with --help for usage.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "Unknown command: 'frobnicate'. Run with --help for usage. Next: retry the command.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "Unknown command: 'frobnicate'. Run with --help for usage.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: Unknown command: 'frobnicate'. Run with --help for usage. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "Unknown command: 'frobnicate'. Run with --help for usage.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "Unknown command: 'frobnicate'. Run with --help for usage.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "LockError",
         .raise = [] { throw POSIXFileLock::LockError("lock refused"); },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "lock refused", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "lock refused Next: retry the command.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "lock refused", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: lock refused Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "lock refused",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "lock refused",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "SystemError",
         .raise = [] { throw SystemError("open", "/x/y", ENOENT); },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "open /x/y: No such file or directory", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "open /x/y: No such file or directory Next: retry the command.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "open /x/y: No such file or directory", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: open /x/y: No such file or directory Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "open /x/y: No such file or directory",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "open /x/y: No such file or directory",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "std::runtime_error",
         .raise = [] { throw std::runtime_error("plain failure"); },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "plain failure", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "plain failure Next: retry the command.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "plain failure", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: plain failure Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "plain failure",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "plain failure",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
        {.name = "not a std::exception",
         .raise = [] { throw 42; },
         .want = {.engineCode = "INTERNAL_ERROR", .engineMessage = "The tool failed with an error that has no description.", .engineUncertain = false,
                  .cliDiagnostic = "[ERROR] Execution error INTERNAL_ERROR", .cliCode = "INTERNAL_ERROR", .cliMessage = "Unknown error. Next: retry the command.", .cliExit = 1,
                  .routerCode = "INTERNAL_ERROR", .routerMessage = "An unknown error occurred.", .routerExit = 1,
                  .startupLine = "[ORVANTO_FATAL] Desktop service could not start: an unknown error occurred. Next: read the reason, fix it, then start again.", .startupExit = 1,
                  .httpStatus = 500, .httpCode = "INTERNAL_ERROR", .httpMessage = "An unknown error occurred.",
                  .tunnelRpcCode = -32603, .tunnelCode = "ERR_REMOTE_TRANSPORT_FAILURE", .tunnelMessage = "An unknown error occurred.",
                  .listenerStatus = 400, .listenerMessage = "Malformed HTTP request"}},
    };
}

std::exception_ptr captured(const std::function<void()>& raise) {
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Runs `kestrane list-apps` over a service whose listing throws `error`.
void throughCommandLine(const std::exception_ptr& error, Shown& seen) {
    testing::TempDir dir("boundary");
    MapEnvironment env;
    env.set("TMPDIR", dir.path());
    env.set("HOME", dir.path());
    ManualClock clock;
    auto service = std::make_shared<::testing::NiceMock<testing::MockDesktopService>>();
    ON_CALL(*service, listApplications()).WillByDefault([error]() -> std::vector<AppInfo> {
        std::rethrow_exception(error);
    });
    std::vector<std::string> out;
    std::vector<std::string> err;
    CLIRunner runner(
        nullptr, service, [&](const std::string& text) { out.push_back(text); },
        [&](const std::string& text) { err.push_back(text); },
        CLIRunnerHost{.environment = &env, .clock = &clock, .uid = ::getuid()});
    seen.cliExit = runner.execute({"kestrane", "list-apps"});
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(err.size(), 1u);
    const Json doc = parseJson(out[0]);
    seen.cliDiagnostic = err[0];
    seen.cliCode = doc.value("error_code", "");
    seen.cliMessage = doc.value("message", "");
    // The object's other members follow from these three.
    EXPECT_EQ(doc.value("error", ""), seen.cliMessage);
    EXPECT_EQ(doc.value("exit_code", -1), seen.cliExit);
    EXPECT_EQ(doc.value("exitCode", -1), seen.cliExit);
    EXPECT_EQ(doc.value("code", ""), seen.cliCode);
    EXPECT_EQ(doc.size(), 7u);
}

// The HTTP endpoint, the tunnel and the listener. Each reply carries the
// request's id (7) where it has one.
void throughRemoteBoundaries(const std::exception_ptr& error, Shown& seen) {
    const RemoteOutboundResponse http = StreamableHTTPRouter::errorResponse(error, JSONRPCId::number(7));
    seen.httpStatus = http.statusCode;
    const Json body = parseJson(http.body);
    seen.httpCode = body.value("error_code", "");
    seen.httpMessage = body.value("message", "");
    if (seen.httpCode != "INTERNAL_ERROR") {
        EXPECT_EQ(body.at("id"), 7);
        EXPECT_EQ(body.at("error").at("message"), seen.httpMessage);
    }

    const Json reply = parseJson(ReverseWebSocketConnector::errorReply(error, Json(7)));
    EXPECT_EQ(reply.at("id"), 7);
    seen.tunnelRpcCode = reply.at("error").value("code", int64_t{0});
    seen.tunnelCode = reply.at("error").at("data").value("error_code", "");
    seen.tunnelMessage = reply.at("error").value("message", "");

    const RemoteOutboundResponse refusal = NWRemoteTransportDriver::frameRefusal(error, false);
    seen.listenerStatus = refusal.statusCode;
    seen.listenerMessage = parseJson(refusal.body).value("error", "");
}

Shown throughEveryBoundary(const std::function<void()>& raise) {
    const std::exception_ptr error = captured(raise);
    Shown seen;
    const MCPServerEngine::MappedError mapped = MCPServerEngine::mapServiceError(error);
    seen.engineCode = mapped.code;
    seen.engineMessage = mapped.message;
    seen.engineUncertain = mapped.uncertainOutcome;

    throughCommandLine(error, seen);

    std::ostringstream routerErr;
    seen.routerExit = RemoteCommands::reportHandlerError(error, routerErr);
    const Json routed = parseJson(routerErr.str());
    EXPECT_EQ(routed.size(), 3u);
    EXPECT_EQ(routed.value("ok", true), false);
    seen.routerCode = routed.value("error_code", "");
    seen.routerMessage = routed.value("message", "");

    const StartupFailure failure = describeStartupFailure(error);
    seen.startupLine = failure.line;
    seen.startupExit = failure.exitCode;

    throughRemoteBoundaries(error, seen);
    return seen;
}

TEST(ErrorBoundaryTest, EveryFamilyThroughEveryBoundary) {
    for (const BoundaryCase& c : cases()) {
        SCOPED_TRACE(c.name);
        const Shown seen = throughEveryBoundary(c.raise);
        const Shown& want = c.want;
        EXPECT_EQ(seen.engineCode, want.engineCode);
        EXPECT_EQ(seen.engineMessage, want.engineMessage);
        EXPECT_EQ(seen.engineUncertain, want.engineUncertain);
        EXPECT_EQ(seen.cliDiagnostic, want.cliDiagnostic);
        EXPECT_EQ(seen.cliCode, want.cliCode);
        EXPECT_EQ(seen.cliMessage, want.cliMessage);
        EXPECT_EQ(seen.cliExit, want.cliExit);
        EXPECT_EQ(seen.routerCode, want.routerCode);
        EXPECT_EQ(seen.routerMessage, want.routerMessage);
        EXPECT_EQ(seen.routerExit, want.routerExit);
        EXPECT_EQ(seen.startupLine, want.startupLine);
        EXPECT_EQ(seen.startupExit, want.startupExit);
        EXPECT_EQ(seen.httpStatus, want.httpStatus);
        EXPECT_EQ(seen.httpCode, want.httpCode);
        EXPECT_EQ(seen.httpMessage, want.httpMessage);
        EXPECT_EQ(seen.tunnelRpcCode, want.tunnelRpcCode);
        EXPECT_EQ(seen.tunnelCode, want.tunnelCode);
        EXPECT_EQ(seen.tunnelMessage, want.tunnelMessage);
        EXPECT_EQ(seen.listenerStatus, want.listenerStatus);
        EXPECT_EQ(seen.listenerMessage, want.listenerMessage);
    }
}

// A frame read that stopped at the size cap turns the listener's 400 answers
// into 413; other statuses stay.
TEST(ErrorBoundaryTest, ListenerAtTheSizeCap) {
    struct CapCase {
        std::string_view name;
        std::function<void()> raise;
        int64_t status;
        std::string message;
    };
    const CapCase capCases[] = {
        {.name = "RemoteError with 400",
         .raise = [] { throw RemoteError::plaintextNonLoopback(); },
         .status = 413,
         .message = RemoteError::plaintextNonLoopback().reason()},
        {.name = "RemoteError with 403",
         .raise = [] { throw RemoteError::originForbidden(); },
         .status = 403,
         .message = RemoteError::originForbidden().reason()},
        {.name = "another family",
         .raise = [] { throw ServiceError::ticketNotFound("T-1"); },
         .status = 413,
         .message = "Malformed HTTP request"},
    };
    for (const CapCase& c : capCases) {
        SCOPED_TRACE(c.name);
        const RemoteOutboundResponse refusal = NWRemoteTransportDriver::frameRefusal(captured(c.raise), true);
        EXPECT_EQ(refusal.statusCode, c.status);
        EXPECT_EQ(parseJson(refusal.body).value("error", ""), c.message);
    }
}

}  // namespace
}  // namespace kestrane
