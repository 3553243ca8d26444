// The desktop commands: one parsed command against the desktop service, its
// outcome printed with the runner's output forms, and the error report that
// every failing command ends in.

#include <unistd.h>

#include <algorithm>

#include "cli/CLIResultRecords.h"
#include "cli/CLIRunner.h"
#include "cli/LeftoverSweep.h"
#include "core/ApprovalError.h"
#include "core/CommanderError.h"
#include "core/DriverError.h"
#include "core/KeyCombo.h"
#include "core/ReferenceStoreError.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "desktop/DesktopCommandRunner.h"
#include "governance/AuditEmitter.h"
#include "mcp/MCPTypes.h"
#include "mcp/ToolResultPayloads.h"
#include "support/Json.h"

namespace kestrane {

namespace {

std::string permissionWord(const DriverPermissionStatus& status) {
    return status.isGranted ? "granted" : "denied";
}

int32_t permissionExit(const DriverPermissionStatus& status) {
    return toInt(status.isGranted ? CLIExitCode::success : CLIExitCode::permissionsMissing);
}

template <class List>
Json jsonList(const List& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(toJson(item));
    return array;
}

}  // namespace

namespace {

// The families a failed desktop command reports as themselves: the service
// family and the lower layers' errors (as the service errors they convert
// to), and the commander and remote families with their own exit codes (69,
// 77, 78, ...; the error object states the status the process exits with).
// Grant, memory, audit, broker and kill-switch errors are internal errors here.
constexpr BoundaryRow kCommandLineRows[] = {
    {ErrorFamily::service},        {ErrorFamily::driver},    {ErrorFamily::approval},
    {ErrorFamily::referenceStore}, {ErrorFamily::commander}, {ErrorFamily::remote},
};

}  // namespace

int32_t CLIRunner::reportError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (findBoundaryRow(kCommandLineRows, e.family()) != nullptr) {
            const std::string code(e.codeText());
            diagnostic("[ERROR] " + std::string(familyName(e.family())) + " " + code);
            printJSONError(code, e.messageText(), e.exitCode());
            return e.exitCode();
        }
        diagnostic("[ERROR] Execution error INTERNAL_ERROR");
        printJSONError("INTERNAL_ERROR", std::string(e.what()) + " Next: retry the command.",
                       toInt(CLIExitCode::internalError));
    } catch (const std::exception& e) {
        diagnostic("[ERROR] Execution error INTERNAL_ERROR");
        printJSONError("INTERNAL_ERROR", std::string(e.what()) + " Next: retry the command.",
                       toInt(CLIExitCode::internalError));
    } catch (...) {
        diagnostic("[ERROR] Execution error INTERNAL_ERROR");
        printJSONError("INTERNAL_ERROR", "Unknown error. Next: retry the command.",
                       toInt(CLIExitCode::internalError));
    }
    return toInt(CLIExitCode::internalError);
}

namespace {

// The command's own session when it names one, else the runner's.
std::string resolveSession(const std::optional<std::string>& own, const std::string& session) {
    return own.value_or(session);
}

}  // namespace

int32_t CLIRunner::dispatchCommand(const CLICommand& command, DesktopServiceProtocol& service,
                                   const std::string& session) {
    constexpr int32_t ok = toInt(CLIExitCode::success);
    // Prints the outcome of a mutating action that ran or needs a ticket.
    const auto actionOutcome = [this](std::string_view name, std::string_view warnPrefix,
                                      const ServiceActionResult& result) {
        if (const ActionExecutionResult* executed = result.execution()) {
            printJSONEnvelope(name, toJson(*executed));
            return toInt(CLIExitCode::success);
        }
        const ApprovalTicket& ticket = *result.ticket();
        diagnostic("[WARN] " + std::string(warnPrefix) + ticket.ticketId);
        printApprovalRequired(ticket);
        return toInt(CLIExitCode::approvalRequired);
    };
    // One of the five actions, with or without an approval ticket.
    const auto runAction = [&](std::string_view name, std::string_view warnPrefix,
                               const DesktopActionCommand& action) {
        return actionOutcome(name, warnPrefix, runDesktopAction(service, action));
    };

    try {
        if (command.as<CLICommand::Status>()) {
            const DriverPermissionStatus status = service.status(false);
            diagnostic("[INFO] Accessibility permission: " + permissionWord(status));
            printJSONEnvelope("status",
                              toJson(CLIStatusData{permissionWord(status), status.platform, status.osVersion,
                                                   status.architecture, status.isGranted}));
            return permissionExit(status);
        }
        if (command.as<CLICommand::Doctor>()) {
            const DriverPermissionStatus status = service.status(false);
            const std::string binaryPath = currentBinaryPath();
            diagnostic("[INFO] Accessibility trust: " + permissionWord(status));
            printJSONEnvelope("doctor",
                              toJson(CLIDoctorData{binaryPath, permissionWord(status), status.isGranted}));
            return permissionExit(status);
        }
        if (const auto* c = command.as<CLICommand::Permissions>()) {
            const DriverPermissionStatus status = service.permissions(c->prompt);
            printJSONEnvelope("permissions",
                              toJson(CLIPermissionsData{permissionWord(status), status.isGranted,
                                                        status.canPrompt, status.statusDescription()}));
            return permissionExit(status);
        }
        if (command.as<CLICommand::ListApps>()) {
            printJSONEnvelope("list-apps", Json{{"apps", jsonList(service.listApplications())}});
            return ok;
        }
        if (command.as<CLICommand::ListWindows>()) {
            printJSONEnvelope("list-windows", Json{{"windows", jsonList(service.listWindows())}});
            return ok;
        }
        if (const auto* c = command.as<CLICommand::Snapshot>()) {
            const int64_t depth = c->maxDepth ? std::clamp<int64_t>(*c->maxDepth, 1, 50) : 12;
            const SnapshotOptions options =
                SnapshotOptions::make(c->skeleton, depth, 1000, 256, true, c->windowId);
            printJSONEnvelope("snapshot",
                              toJson(service.snapshot(c->app, options, resolveSession(c->session, session))));
            return ok;
        }
        if (const auto* c = command.as<CLICommand::Diff>()) {
            printJSONEnvelope("diff",
                              toJson(diffLatest(service, c->app, resolveSession(c->session, session))));
            return ok;
        }
        if (const auto* c = command.as<CLICommand::Find>()) {
            ElementQueryCriteria criteria = findCriteria(c->role, c->text, c->value, c->identifier);
            // The query takes no negative limit; "--limit -5" asks for nothing.
            if (c->limit) criteria.maxResults = std::max<int64_t>(*c->limit, 0);
            printJSONEnvelope("find", jsonList(findElements(service, c->app, criteria,
                                                            resolveSession(c->session, session))));
            return ok;
        }
        if (const auto* c = command.as<CLICommand::Verify>()) {
            printJSONEnvelope(
                "verify", toJson(service.verifyState(c->refId, c->expectedRole, c->expectedValue,
                                                     c->expectedDesc, resolveSession(c->session, session))));
            return ok;  // whatever the outcome: it is in the envelope
        }
        if (const auto* c = command.as<CLICommand::Takeover>()) {
            printJSONEnvelope("takeover", toJson(service.initiateTakeover(
                                              c->session, c->operatorId.value_or("operator"), c->reason)));
            return ok;
        }
        if (const auto* c = command.as<CLICommand::ReleaseTakeover>()) {
            printJSONEnvelope("release-takeover", toJson(service.releaseTakeover(c->session, c->checkpoint)));
            return ok;
        }
        if (const auto* c = command.as<CLICommand::SessionStatus>()) {
            printJSONEnvelope("session-status", toJson(service.getSessionControlStatus(c->session)));
            return ok;
        }
        if (command.as<CLICommand::AuditVerify>()) {
            AuditEmitter emitter(std::nullopt, host_.uid.value_or(::getuid()),
                                 host_.clock ? *host_.clock : SystemClock::instance(), environment());
            AuditVerification verification;
            try {
                verification = emitter.verifyAuditLogIntegrity();
            } catch (const AuditError& e) {
                // A log that is not ours to read (another owner, a link, not
                // a file): retrying cannot help, setting it aside does.
                const std::string& log = emitter.auditFilePath();
                const bool theLogItself =
                    (e.errorCase() == AuditError::Case::fileOwnershipMismatch && e.text() == log) ||
                    (e.errorCase() == AuditError::Case::storagePermissionDenied &&
                     e.text().find("'" + log + "'") != std::string::npos);
                if (!theLogItself) throw;
                const std::string code(e.codeText());
                diagnostic("[ERROR] AuditError " + code);
                printJSONError(code,
                               e.messageText() + " Next: move '" + log +
                                   "' aside (a new log is started on the next write), then run audit-verify again.",
                               toInt(CLIExitCode::internalError));
                return toInt(CLIExitCode::internalError);
            }
            if (verification.isValid) {
                printJSONEnvelope("audit-verify",
                                  toJson(CLIAuditVerifyData{true, verification.eventCount, std::nullopt}));
                return ok;
            }
            const std::string message =
                verification.error.value_or("Audit log integrity verification failed.");
            diagnostic("[ERROR] AUDIT_INTEGRITY_FAILED: " + message);
            printJSONError("AUDIT_INTEGRITY_FAILED", message, toInt(CLIExitCode::internalError));
            return toInt(CLIExitCode::internalError);
        }
        if (command.as<CLICommand::Cleanup>()) {
            const CleanupSummary summary = service.cleanupExpiredState();
            const Clock& clock = host_.clock ? *host_.clock : SystemClock::instance();
            LeftoverSweep::sweep(environment(), host_.uid.value_or(::getuid()), clock.now());
            printJSONEnvelope("cleanup", toJson(summary));
            return ok;
        }

        // ----- Actions and tickets -----
        if (const auto* c = command.as<CLICommand::Click>()) {
            return runAction("click", "Action 'click' requires human approval. Ticket created: ",
                             actionCommand(*c, resolveSession(c->session, session)));
        }
        if (const auto* c = command.as<CLICommand::Type>()) {
            // Without a ticket the runner's own service makes the ticket from
            // the reference alone (ticketTypingBeforeInputChecks).
            return runAction("type", "Action 'type' requires human approval. Ticket created: ",
                             actionCommand(*c, resolveSession(c->session, session)));
        }
        if (const auto* c = command.as<CLICommand::SetValue>()) {
            return runAction("set-value", "Action 'set-value' requires human approval. Ticket created: ",
                             actionCommand(*c, resolveSession(c->session, session)));
        }
        if (const auto* c = command.as<CLICommand::Focus>()) {
            return runAction("focus", "Action 'focus' requires human approval. Ticket created: ",
                             actionCommand(*c, resolveSession(c->session, session)));
        }
        if (const auto* c = command.as<CLICommand::Press>()) {
            // The command line's own refusal, before a ticket is used or the
            // service is asked: quit, close and force-quit shortcuts stay
            // blocked with this message (the service refuses them too, with
            // its own).
            if (KeyCombo::parse(c->combo).isDestructive()) {
                diagnostic("[ERROR] DESTRUCTIVE_SHORTCUT_BLOCKED");
                printJSONError("DESTRUCTIVE_SHORTCUT_BLOCKED",
                               "Shortcut '" + c->combo +
                                   "' stays blocked. Next: choose a shortcut that does not quit, close, or "
                                   "force-quit, then retry.",
                               toInt(CLIExitCode::internalError));
                return toInt(CLIExitCode::internalError);
            }
            return runAction("press", "Action 'press' requires human approval. Ticket: ", actionCommand(*c));
        }
        if (const auto* c = command.as<CLICommand::Approve>()) {
            const ApprovalTicket ticket =
                service.approveTicket(c->ticketId, c->approvedBy.value_or("cli_operator"));
            printJSONEnvelope("approve",
                              toJson(CLIApproveData{c->ticketId, std::string(toString(ticket.status))}));
            return ok;
        }
        if (const auto* c = command.as<CLICommand::Reject>()) {
            const ApprovalTicket ticket =
                service.rejectTicket(c->ticketId, c->rejectedBy.value_or("cli_operator"), c->reason);
            printJSONEnvelope("reject",
                              toJson(CLIRejectData{c->ticketId, std::string(toString(ticket.status)),
                                                   c->reason.value_or("")}));
            return ok;
        }
        if (const auto* c = command.as<CLICommand::Ticket>()) {
            const std::optional<ApprovalTicket> ticket = service.getTicket(c->ticketId);
            if (!ticket) {
                printJSONError("TICKET_NOT_FOUND", "Approval ticket '" + c->ticketId + "' not found.",
                               toInt(CLIExitCode::notFound));
                return toInt(CLIExitCode::notFound);
            }
            printJSONEnvelope("ticket", toJson(ToolResultPayloads::redactTicket(*ticket)));
            return ok;
        }
    } catch (...) {
        return reportError(std::current_exception());
    }
    // mcp, help and version are answered before dispatching.
    return ok;
}

}  // namespace kestrane
