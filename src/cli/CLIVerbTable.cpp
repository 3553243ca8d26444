#include "cli/CLIVerbTable.h"

#include <algorithm>
#include <utility>

#include "cli/CLIRunner.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

std::optional<std::string> CLIVerbArguments::value(std::string_view name,
                                                   std::optional<std::string_view> shortName) {
    return CLIRunner::extractOption(rest_, name, shortName);
}

std::optional<std::string> CLIVerbArguments::positional() {
    return CLIRunner::extractPositional(rest_);
}

bool CLIVerbArguments::flag(std::initializer_list<std::string_view> names) {
    const auto it = std::find_if(rest_.begin(), rest_.end(), [&](const std::string& argument) {
        return std::find(names.begin(), names.end(), argument) != names.end();
    });
    if (it == rest_.end()) return false;
    rest_.erase(it);
    return true;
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
    std::optional<std::string> joined;
    for (const std::string& argument : rest_) {
        if (Text::startsWith(argument, "-")) continue;
        if (joined) {
            *joined += ' ';
            *joined += argument;
        } else {
            joined = argument;
        }
    }
    return joined;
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
    CLICommand::Click c;
    c.refId = refArgument(a);
    c.headed = a.flag({"--headed"});
    c.approvalTicket = a.value("--approval-ticket", "-t");
    c.session = a.session(true);
    return {std::move(c)};
}

CLICommand parseType(CLIVerbArguments& a) {
    CLICommand::Type c;
    auto ref = a.value("--ref", "-r");
    auto text = a.value("--text");
    c.clear = a.flag({"--clear"});
    c.approvalTicket = a.value("--approval-ticket", "-t");
    c.session = a.session(true);
    if (!ref) ref = a.positional();
    c.refId = require(std::move(ref), "<refId>");
    if (!text) text = a.remainingWords();
    c.text = require(std::move(text), "<text>");
    return {std::move(c)};
}

CLICommand parseSetValue(CLIVerbArguments& a) {
    CLICommand::SetValue c;
    auto ref = a.value("--ref", "-r");
    auto text = a.value("--value", "-v");
    c.approvalTicket = a.value("--approval-ticket", "-t");
    c.session = a.session(true);
    if (!ref) ref = a.positional();
    c.refId = require(std::move(ref), "<refId>");
    if (!text) text = a.remainingWords();
    c.value = require(std::move(text), "<value>");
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
    CLICommand::Focus c;
    c.refId = refArgument(a);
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

// ----- The table -----

constexpr CLIVerb kVerbs[] = {
    {"status", "status", "Show platform and whether accessibility control is trusted", "desktop_status",
     parseStatus},
    {"doctor", "doctor", "Report this binary path and Accessibility trust", "", parseDoctor},
    {"permissions", "permissions [--prompt]", "Check accessibility control (Linux has no prompt to show)",
     "desktop_permissions", parsePermissions},
    {"list-apps", "list-apps", "List running applications that have a name", "desktop_list_apps",
     parseListApps},
    {"list-windows", "list-windows", "List on-screen windows with title, PID, and bounds",
     "desktop_list_windows", parseListWindows},
    {"snapshot", "snapshot --app <Name> [options]", "Capture an accessibility tree and store @ref IDs",
     "desktop_snapshot", parseSnapshot},
    {"click", "click <refId> [options]", "Press an element with AXPress or AXConfirm", "desktop_click",
     parseClick},
    {"type", "type <refId> <text> [options]",
     "Type text. mcp needs --interaction-mode handover or isolated; other commands need --enable-keyboard",
     "desktop_type", parseType},
    {"set-value", "set-value <refId> <value> [options]", "Set an accessibility value without keystrokes",
     "desktop_set_value", parseSetValue},
    {"press", "press <combo> --app <Name> [options]", "Send a key combo to one named application",
     "desktop_press", parsePress},
    {"focus", "focus <refId> [options]", "Set the accessibility focused attribute", "desktop_focus",
     parseFocus},
    {"approve", "approve <ticketId>", "Approve a pending ticket. A person runs this", "", parseApprove},
    {"reject", "reject <ticketId> [--reason <text>]", "Reject a pending ticket so it cannot be used",
     "desktop_reject_ticket", parseReject},
    {"ticket", "ticket <ticketId>", "Read ticket status and digests. Typed text is omitted",
     "desktop_get_ticket", parseTicket},
    {"diff", "diff --app <Name>", "Compare a new snapshot with the previous one", "desktop_diff_snapshots",
     parseDiff},
    {"find", "find --app <Name> [options]", "Return elements that match every filter that is set",
     "desktop_find_elements", parseFind},
    {"verify", "verify <refId> [options]", "Compare a stored locator with the live element",
     "desktop_verify_state", parseVerify},
    {"takeover", "takeover [--session <id>] [--by <name>]",
     "Pause mutating actions until a person releases takeover", "desktop_human_takeover", parseTakeover},
    {"release-takeover", "release-takeover [--session <id>]", "Resume mutating actions after takeover",
     "desktop_human_takeover", parseReleaseTakeover},
    {"session-status", "session-status [--session <id>]", "Read the session control state and lock holder",
     "desktop_session_status", parseSessionStatus},
    {"audit-verify", "audit-verify", "Verify the SHA-256 hash chain of audit.jsonl", "", parseAuditVerify},
    {"cleanup", "cleanup", "Purge expired approval tickets and session locators", "", parseCleanup},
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
