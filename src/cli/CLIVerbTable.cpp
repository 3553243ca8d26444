#include "cli/CLIVerbTable.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cli/CLIResultRecords.h"
#include "cli/CLIRunner.h"
#include "cli/LeftoverSweep.h"
#include "core/KeyCombo.h"
#include "desktop/DesktopCommandRunner.h"
#include "governance/AuditEmitter.h"
#include "mcp/MCPTypes.h"
#include "mcp/ToolResultPayloads.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

std::optional<std::string> CLIVerbArguments::value(std::string_view name,
                                                   std::optional<std::string_view> shortName) {
    return CommandWords::takeOption(rest_, name, shortName);
}

std::optional<std::string> CLIVerbArguments::positional() {
    return CommandWords::takePositional(rest_);
}

bool CLIVerbArguments::flag(std::initializer_list<std::string_view> names) {
    return CommandWords::takeFlag(rest_, names);
}

std::string CLIVerbArguments::session(bool withSessionId) {
    if (auto s = value("--session", "-s")) return *s;
    if (withSessionId) {
        if (auto s = value("--session-id")) return *s;
    }
    return defaultSession_;
}

namespace {

template <class T>
T require(std::optional<T> value, std::string_view missingName) {
    if (!value) throw CLIError::missingRequiredArgument(std::string(missingName));
    return std::move(*value);
}

std::optional<int64_t> readInteger(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parseInt64(*text);
}

// --ref/-r, else the first positional word.
std::string refArgument(CLIVerbArguments& a) {
    auto ref = a.value("--ref", "-r");
    if (!ref) ref = a.positional();
    return require(std::move(ref), "<refId>");
}

}  // namespace

std::string CLIVerbArguments::app() {
    auto a = value("--app", "-a");
    if (!a) a = positional();
    return require(std::move(a), "--app <Name|PID|bundleId>");
}

std::optional<std::string> CLIVerbArguments::remainingWords() const {
    return CommandWords::joinedPositionals(rest_);
}

namespace {

// ----- The readers of each verb's options -----

CLICommand parseStatus(CLIVerbArguments&) {
    return {CLICommand::Status{}};
}

CLICommand parseDoctor(CLIVerbArguments&) {
    return {CLICommand::Doctor{}};
}

CLICommand parsePermissions(CLIVerbArguments& a) {
    return {CLICommand::Permissions{.prompt = a.flag({"--prompt"})}};
}

CLICommand parseListApps(CLIVerbArguments&) {
    return {CLICommand::ListApps{}};
}

CLICommand parseListWindows(CLIVerbArguments&) {
    return {CLICommand::ListWindows{}};
}

CLICommand parseSnapshot(CLIVerbArguments& a) {
    CLICommand::Snapshot c;
    c.app = a.app();
    c.maxDepth = readInteger(a.value("--depth", "-d"));
    if (!c.maxDepth) c.maxDepth = readInteger(a.value("--max-depth"));
    c.skeleton = a.flag({"--skeleton", "-s"}) || a.flag({"--interactive-only"});
    c.windowId = a.value("--window", "-w");
    c.session = a.session(true);
    return {std::move(c)};
}

CLICommand parseClick(CLIVerbArguments& a) {
    CLICommand::ElementAction c{.request = {.action = DesktopAction::click}};
    c.request.refId = refArgument(a);
    c.request.headed = a.flag({"--headed"});
    c.approvalTicket = a.value("--approval-ticket", "-t");
    c.session = a.session(true);
    return {std::move(c)};
}

CLICommand parseType(CLIVerbArguments& a) {
    CLICommand::ElementAction c{.request = {.action = DesktopAction::type}};
    auto ref = a.value("--ref", "-r");
    auto text = a.value("--text");
    c.request.clearExisting = a.flag({"--clear"});
    c.approvalTicket = a.value("--approval-ticket", "-t");
    c.session = a.session(true);
    if (!ref) ref = a.positional();
    c.request.refId = require(std::move(ref), "<refId>");
    if (!text) text = a.remainingWords();
    c.request.text = require(std::move(text), "<text>");
    return {std::move(c)};
}

CLICommand parseSetValue(CLIVerbArguments& a) {
    CLICommand::ElementAction c{.request = {.action = DesktopAction::setValue}};
    auto ref = a.value("--ref", "-r");
    auto text = a.value("--value", "-v");
    c.approvalTicket = a.value("--approval-ticket", "-t");
    c.session = a.session(true);
    if (!ref) ref = a.positional();
    c.request.refId = require(std::move(ref), "<refId>");
    if (!text) text = a.remainingWords();
    c.request.value = require(std::move(text), "<value>");
    return {std::move(c)};
}

CLICommand parsePress(CLIVerbArguments& a) {
    CLICommand::Press c;
    c.combo = require(a.positional(), "<combo>");
    c.app = require(a.value("--app", "-a"),
                    "--app <Name|PID|bundleId> (keyboard targeting requires explicit app bound)");
    c.windowId = a.value("--window", "-w");
    c.approvalTicket = a.value("--approval-ticket", "-t");
    return {std::move(c)};
}

CLICommand parseFocus(CLIVerbArguments& a) {
    CLICommand::ElementAction c{.request = {.action = DesktopAction::focus}};
    c.request.refId = refArgument(a);
    c.approvalTicket = a.value("--approval-ticket", "-t");
    c.session = a.session(true);
    return {std::move(c)};
}

CLICommand parseApprove(CLIVerbArguments& a) {
    CLICommand::Approve c;
    c.ticketId = require(a.positional(), "<ticketId>");
    c.approvedBy = a.value("--by", "-b");
    return {std::move(c)};
}

CLICommand parseReject(CLIVerbArguments& a) {
    CLICommand::Reject c;
    c.ticketId = require(a.positional(), "<ticketId>");
    c.reason = a.value("--reason", "-r");
    c.rejectedBy = a.value("--by", "-b");
    return {std::move(c)};
}

CLICommand parseTicket(CLIVerbArguments& a) {
    return {CLICommand::Ticket{.ticketId = require(a.positional(), "<ticketId>")}};
}

CLICommand parseDiff(CLIVerbArguments& a) {
    CLICommand::Diff c;
    c.app = a.app();
    c.session = a.session(false);
    return {std::move(c)};
}

CLICommand parseFind(CLIVerbArguments& a) {
    CLICommand::Find c;
    c.app = a.app();
    c.role = a.value("--role", "-r");
    c.text = a.value("--text", "-t");
    c.value = a.value("--value", "-v");
    c.identifier = a.value("--id", "-i");
    c.limit = readInteger(a.value("--limit", "-l"));
    c.session = a.session(false);
    return {std::move(c)};
}

CLICommand parseVerify(CLIVerbArguments& a) {
    CLICommand::Verify c;
    c.refId = refArgument(a);
    c.expectedRole = a.value("--expected-role");
    c.expectedValue = a.value("--expected-value");
    c.expectedDesc = a.value("--expected-desc");
    c.session = a.session(false);
    return {std::move(c)};
}

CLICommand parseTakeover(CLIVerbArguments& a) {
    CLICommand::Takeover c;
    c.session = a.session(false);
    c.operatorId = a.value("--by", "-b");
    c.reason = a.value("--reason", "-r");
    return {std::move(c)};
}

CLICommand parseReleaseTakeover(CLIVerbArguments& a) {
    CLICommand::ReleaseTakeover c;
    c.session = a.session(false);
    c.checkpoint = a.value("--checkpoint", "-c");
    return {std::move(c)};
}

CLICommand parseSessionStatus(CLIVerbArguments& a) {
    return {CLICommand::SessionStatus{.session = a.session(false)}};
}

CLICommand parseAuditVerify(CLIVerbArguments&) {
    return {CLICommand::AuditVerify{}};
}

CLICommand parseCleanup(CLIVerbArguments&) {
    return {CLICommand::Cleanup{}};
}

// ----- What each verb runs -----

constexpr int32_t kSuccess = toInt(CLIExitCode::success);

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

// The command's own session when it names one, else the runner's.
std::string resolveSession(const std::optional<std::string>& own, const std::string& session) {
    return own.value_or(session);
}

// One of the five actions, with or without an approval ticket: prints what
// ran, or the ticket a person must approve.
int32_t runAction(const CLIVerbRun& r, std::string_view name, std::string_view warnPrefix,
                  const DesktopActionCommand& action) {
    const ServiceActionResult result = runDesktopAction(r.service, action);
    if (const ActionExecutionResult* executed = result.execution()) {
        r.runner.printJSONEnvelope(name, toJson(*executed));
        return kSuccess;
    }
    const ApprovalTicket& ticket = *result.ticket();
    r.runner.diagnostic("[WARN] " + std::string(warnPrefix) + ticket.ticketId);
    r.runner.printApprovalRequired(ticket);
    return toInt(CLIExitCode::approvalRequired);
}

int32_t runStatus(const CLIVerbRun& r) {
    const DriverPermissionStatus status = r.service.status(false);
    r.runner.diagnostic("[INFO] Accessibility permission: " + permissionWord(status));
    r.runner.printJSONEnvelope("status",
                               toJson(CLIStatusData{permissionWord(status), status.platform, status.osVersion,
                                                    status.architecture, status.isGranted}));
    return permissionExit(status);
}

int32_t runDoctor(const CLIVerbRun& r) {
    const DriverPermissionStatus status = r.service.status(false);
    const std::string binaryPath = CLIRunner::currentBinaryPath();
    r.runner.diagnostic("[INFO] Accessibility trust: " + permissionWord(status));
    r.runner.printJSONEnvelope("doctor",
                               toJson(CLIDoctorData{binaryPath, permissionWord(status), status.isGranted}));
    return permissionExit(status);
}

int32_t runPermissions(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Permissions>();
    const DriverPermissionStatus status = r.service.permissions(c->prompt);
    r.runner.printJSONEnvelope(
        "permissions", toJson(CLIPermissionsData{permissionWord(status), status.isGranted, status.canPrompt,
                                                 status.statusDescription()}));
    return permissionExit(status);
}

int32_t runListApps(const CLIVerbRun& r) {
    r.runner.printJSONEnvelope("list-apps", Json{{"apps", jsonList(r.service.listApplications())}});
    return kSuccess;
}

int32_t runListWindows(const CLIVerbRun& r) {
    r.runner.printJSONEnvelope("list-windows", Json{{"windows", jsonList(r.service.listWindows())}});
    return kSuccess;
}

int32_t runSnapshot(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Snapshot>();
    const int64_t depth = c->maxDepth ? std::clamp<int64_t>(*c->maxDepth, 1, 50) : 12;
    const SnapshotOptions options = SnapshotOptions::make(c->skeleton, depth, 1000, 256, true, c->windowId);
    r.runner.printJSONEnvelope("snapshot",
                               toJson(r.service.snapshot(c->app, options, resolveSession(c->session, r.session))));
    return kSuccess;
}

int32_t runDiff(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Diff>();
    r.runner.printJSONEnvelope("diff", toJson(diffLatest(r.service, c->app, resolveSession(c->session, r.session))));
    return kSuccess;
}

int32_t runFind(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Find>();
    ElementQueryCriteria criteria = findCriteria(c->role, c->text, c->value, c->identifier);
    // The query takes no negative limit; "--limit -5" asks for nothing.
    if (c->limit) criteria.maxResults = std::max<int64_t>(*c->limit, 0);
    r.runner.printJSONEnvelope(
        "find", jsonList(findElements(r.service, c->app, criteria, resolveSession(c->session, r.session))));
    return kSuccess;
}

int32_t runVerify(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Verify>();
    r.runner.printJSONEnvelope(
        "verify", toJson(r.service.verifyState(c->refId, c->expectedRole, c->expectedValue, c->expectedDesc,
                                               resolveSession(c->session, r.session))));
    return kSuccess;  // whatever the outcome: it is in the envelope
}

int32_t runTakeover(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Takeover>();
    r.runner.printJSONEnvelope("takeover", toJson(r.service.initiateTakeover(
                                               c->session, c->operatorId.value_or("operator"), c->reason)));
    return kSuccess;
}

int32_t runReleaseTakeover(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::ReleaseTakeover>();
    r.runner.printJSONEnvelope("release-takeover",
                               toJson(r.service.releaseTakeover(c->session, c->checkpoint)));
    return kSuccess;
}

int32_t runSessionStatus(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::SessionStatus>();
    r.runner.printJSONEnvelope("session-status", toJson(r.service.getSessionControlStatus(c->session)));
    return kSuccess;
}

int32_t runAuditVerify(const CLIVerbRun& r) {
    AuditEmitter emitter(std::nullopt, r.runner.host().uid.value_or(::getuid()),
                         r.runner.host().clock ? *r.runner.host().clock : SystemClock::instance(),
                         r.runner.environment());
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
        r.runner.diagnostic("[ERROR] AuditError " + code);
        r.runner.printJSONError(code,
                                e.messageText() + " Next: move '" + log +
                                    "' aside (a new log is started on the next write), then run audit-verify again.",
                                toInt(CLIExitCode::internalError));
        return toInt(CLIExitCode::internalError);
    }
    if (verification.isValid) {
        r.runner.printJSONEnvelope("audit-verify",
                                   toJson(CLIAuditVerifyData{true, verification.eventCount, std::nullopt}));
        return kSuccess;
    }
    const std::string message = verification.error.value_or("Audit log integrity verification failed.");
    r.runner.diagnostic("[ERROR] AUDIT_INTEGRITY_FAILED: " + message);
    r.runner.printJSONError("AUDIT_INTEGRITY_FAILED", message, toInt(CLIExitCode::internalError));
    return toInt(CLIExitCode::internalError);
}

int32_t runCleanup(const CLIVerbRun& r) {
    const CleanupSummary summary = r.service.cleanupExpiredState();
    const Clock& clock = r.runner.host().clock ? *r.runner.host().clock : SystemClock::instance();
    LeftoverSweep::sweep(r.runner.environment(), r.runner.host().uid.value_or(::getuid()), clock.now());
    r.runner.printJSONEnvelope("cleanup", toJson(summary));
    return kSuccess;
}

// The element actions (click, type, set-value, focus), reported under the
// verb's own word. A type without a ticket gets its ticket from the reference
// alone (ticketTypingBeforeInputChecks).
int32_t runElementAction(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::ElementAction>();
    const std::string word(r.verb.word);
    return runAction(r, word, "Action '" + word + "' requires human approval. Ticket created: ",
                     actionCommand(*c, resolveSession(c->session, r.session)));
}

int32_t runPress(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Press>();
    // The command line's own refusal, before a ticket is used or the
    // service is asked: quit, close and force-quit shortcuts stay
    // blocked with this message (the service refuses them too, with
    // its own).
    if (KeyCombo::parse(c->combo).isDestructive()) {
        r.runner.diagnostic("[ERROR] DESTRUCTIVE_SHORTCUT_BLOCKED");
        r.runner.printJSONError("DESTRUCTIVE_SHORTCUT_BLOCKED",
                                "Shortcut '" + c->combo +
                                    "' stays blocked. Next: choose a shortcut that does not quit, close, or "
                                    "force-quit, then retry.",
                                toInt(CLIExitCode::internalError));
        return toInt(CLIExitCode::internalError);
    }
    return runAction(r, "press", "Action 'press' requires human approval. Ticket: ", actionCommand(*c));
}

int32_t runApprove(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Approve>();
    const ApprovalTicket ticket =
        r.service.approveTicket(c->ticketId, c->approvedBy.value_or("cli_operator"));
    r.runner.printJSONEnvelope("approve",
                               toJson(CLIApproveData{c->ticketId, std::string(toString(ticket.status))}));
    return kSuccess;
}

int32_t runReject(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Reject>();
    const ApprovalTicket ticket =
        r.service.rejectTicket(c->ticketId, c->rejectedBy.value_or("cli_operator"), c->reason);
    r.runner.printJSONEnvelope(
        "reject",
        toJson(CLIRejectData{c->ticketId, std::string(toString(ticket.status)), c->reason.value_or("")}));
    return kSuccess;
}

int32_t runTicket(const CLIVerbRun& r) {
    const auto* c = r.command.as<CLICommand::Ticket>();
    const std::optional<ApprovalTicket> ticket = r.service.getTicket(c->ticketId);
    if (!ticket) {
        r.runner.printJSONError("TICKET_NOT_FOUND", "Approval ticket '" + c->ticketId + "' not found.",
                                toInt(CLIExitCode::notFound));
        return toInt(CLIExitCode::notFound);
    }
    r.runner.printJSONEnvelope("ticket", toJson(ToolResultPayloads::redactTicket(*ticket)));
    return kSuccess;
}

// ----- The table -----

// Every element action's verb makes and runs this one case.
constexpr size_t kElementActionCase = CLIVerbTable::caseOf<CLICommand::ElementAction>();

constexpr CLIVerb kVerbs[] = {
    {"status", "status", "Show platform and whether accessibility control is trusted", "desktop_status",
     CLIVerbTable::caseOf<CLICommand::Status>(), parseStatus, runStatus},
    {"doctor", "doctor", "Report this binary path and Accessibility trust", "",
     CLIVerbTable::caseOf<CLICommand::Doctor>(), parseDoctor, runDoctor},
    {"permissions", "permissions [--prompt]", "Check accessibility control (Linux has no prompt to show)",
     "desktop_permissions", CLIVerbTable::caseOf<CLICommand::Permissions>(), parsePermissions,
     runPermissions},
    {"list-apps", "list-apps", "List running applications that have a name", "desktop_list_apps",
     CLIVerbTable::caseOf<CLICommand::ListApps>(), parseListApps, runListApps},
    {"list-windows", "list-windows", "List on-screen windows with title, PID, and bounds",
     "desktop_list_windows", CLIVerbTable::caseOf<CLICommand::ListWindows>(), parseListWindows,
     runListWindows},
    {"snapshot", "snapshot --app <Name> [options]", "Capture an accessibility tree and store @ref IDs",
     "desktop_snapshot", CLIVerbTable::caseOf<CLICommand::Snapshot>(), parseSnapshot, runSnapshot},
    {"click", "click <refId> [options]", "Press an element with AXPress or AXConfirm", "desktop_click",
     kElementActionCase, parseClick, runElementAction},
    {"type", "type <refId> <text> [options]",
     "Type text. mcp needs --interaction-mode handover or isolated; other commands need --enable-keyboard",
     "desktop_type", kElementActionCase, parseType, runElementAction},
    {"set-value", "set-value <refId> <value> [options]", "Set an accessibility value without keystrokes",
     "desktop_set_value", kElementActionCase, parseSetValue, runElementAction},
    {"press", "press <combo> --app <Name> [options]", "Send a key combo to one named application",
     "desktop_press", CLIVerbTable::caseOf<CLICommand::Press>(), parsePress, runPress},
    {"focus", "focus <refId> [options]", "Set the accessibility focused attribute", "desktop_focus",
     kElementActionCase, parseFocus, runElementAction},
    {"approve", "approve <ticketId>", "Approve a pending ticket. A person runs this", "",
     CLIVerbTable::caseOf<CLICommand::Approve>(), parseApprove, runApprove},
    {"reject", "reject <ticketId> [--reason <text>]", "Reject a pending ticket so it cannot be used",
     "desktop_reject_ticket", CLIVerbTable::caseOf<CLICommand::Reject>(), parseReject, runReject},
    {"ticket", "ticket <ticketId>", "Read ticket status, digests and target: typed and set text, a secure field's by length only",
     "desktop_get_ticket", CLIVerbTable::caseOf<CLICommand::Ticket>(), parseTicket, runTicket},
    {"diff", "diff --app <Name>", "Compare a new snapshot with the previous one", "desktop_diff_snapshots",
     CLIVerbTable::caseOf<CLICommand::Diff>(), parseDiff, runDiff},
    {"find", "find --app <Name> [options]", "Return elements that match every filter that is set",
     "desktop_find_elements", CLIVerbTable::caseOf<CLICommand::Find>(), parseFind, runFind},
    {"verify", "verify <refId> [options]", "Compare a stored locator with the live element",
     "desktop_verify_state", CLIVerbTable::caseOf<CLICommand::Verify>(), parseVerify, runVerify},
    {"takeover", "takeover [--session <id>] [--by <name>]",
     "Pause mutating actions until a person releases takeover", "desktop_human_takeover",
     CLIVerbTable::caseOf<CLICommand::Takeover>(), parseTakeover, runTakeover},
    {"release-takeover", "release-takeover [--session <id>]", "Resume mutating actions after takeover",
     "desktop_human_takeover", CLIVerbTable::caseOf<CLICommand::ReleaseTakeover>(), parseReleaseTakeover,
     runReleaseTakeover},
    {"session-status", "session-status [--session <id>]", "Read the session control state and lock holder",
     "desktop_session_status", CLIVerbTable::caseOf<CLICommand::SessionStatus>(), parseSessionStatus,
     runSessionStatus},
    {"audit-verify", "audit-verify", "Verify the SHA-256 hash chain of audit.jsonl", "",
     CLIVerbTable::caseOf<CLICommand::AuditVerify>(), parseAuditVerify, runAuditVerify},
    {"cleanup", "cleanup", "Purge expired approval tickets and session locators", "",
     CLIVerbTable::caseOf<CLICommand::Cleanup>(), parseCleanup, runCleanup},
};

}  // namespace

namespace CLIVerbTable {

std::span<const CLIVerb> all() {
    return kVerbs;
}

const CLIVerb* find(std::string_view word) {
    for (const CLIVerb& verb : kVerbs) {
        if (verb.word == word) return &verb;
    }
    return nullptr;
}

const CLIVerb* ofCommand(const CLICommand& command) {
    // The element actions share one case; each one's verb is its action's text.
    if (const auto* action = command.as<CLICommand::ElementAction>())
        return find(toString(action->request.action));
    for (const CLIVerb& verb : kVerbs) {
        if (verb.commandCase == command.value.index()) return &verb;
    }
    return nullptr;
}

std::string helpLine(std::string_view usage, std::string_view summary) {
    constexpr size_t kSecondColumn = 44;
    std::string line = "  " + std::string(usage);
    line.append(line.size() < kSecondColumn ? kSecondColumn - line.size() : 1, ' ');
    line += summary;
    line += '\n';
    return line;
}

}  // namespace CLIVerbTable

}  // namespace kestrane
