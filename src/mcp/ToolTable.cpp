#include "mcp/ToolTable.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/CommanderContracts.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "desktop/DesktopCommandRunner.h"
#include "mcp/MCPToolDispatcher.h"
#include "mcp/MCPTypes.h"
#include "mcp/ToolResultPayloads.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

namespace {

// ---------------------------------------------------------------------------
// Catalogue entries: the agent's only documentation of the core tools, so
// names, descriptions, property names and bounds are external interface.

using Property = std::pair<std::string, MCPToolProperty>;

Property text(std::string name, std::string description) {
    return {std::move(name), MCPToolProperty{"string", std::move(description), {}, {}, {}, {}}};
}

Property boolean(std::string name, std::string description) {
    return {std::move(name), MCPToolProperty{"boolean", std::move(description), {}, {}, {}, {}}};
}

Property integer(std::string name, std::string description, int64_t minimum, int64_t maximum) {
    return {std::move(name), MCPToolProperty{"integer", std::move(description), {}, minimum, maximum, {}}};
}

MCPTool tool(std::string name, bool readOnly, bool destructive, std::string description,
             std::vector<std::string> required, std::initializer_list<Property> properties) {
    MCPToolInputSchema schema;
    schema.type = "object";
    for (const Property& property : properties) schema.properties.insert(property);
    schema.required = std::move(required);
    schema.additionalProperties = false;
    return makeMCPTool(std::move(name), std::nullopt, std::move(description), std::move(schema), readOnly,
                       destructive);
}

// The shared property texts.
const std::string kRef = "Element reference ID (e.g. '@s1:e2').";
const std::string kTicket = "Pre-approved ticket ID if resuming an action that previously required approval.";
const std::string kActionSession = "Session identifier where the ref was captured (default 'default').";
const std::string kSession = "Session identifier (default 'default').";
const std::string kTargetApp = "Target application Name, PID, or bundle ID.";

MCPTool catalogueStatus() {
    return tool("desktop_status", true, false,
                "Show platform, CPU architecture, OS version, and whether accessibility control is trusted.",
                {}, {});
}

MCPTool cataloguePermissions() {
    return tool("desktop_permissions", true, false,
                "Check whether accessibility control is trusted. promptIfNeeded defaults to false. Linux has "
                "no system prompt that grants control, so setting it changes nothing there.",
                {},
                {boolean("promptIfNeeded",
                         "If true and accessibility control is not trusted, ask the system to show its "
                         "prompt where it has one (Linux has none). Defaults to false.")});
}

MCPTool catalogueListApps() {
    return tool("desktop_list_apps", true, false,
                "List running applications that have a localized name, with PID, bundle ID, the active "
                "flag, and the hidden flag.",
                {}, {});
}

MCPTool catalogueListWindows() {
    return tool("desktop_list_windows", true, false,
                "List on-screen windows at layer 0 that are at least 10 points wide and tall, with title, "
                "owner name, PID, and bounds.",
                {}, {});
}

MCPTool catalogueSnapshot() {
    return tool(
        "desktop_snapshot", true, false,
        "Capture one application's accessibility tree, bounded by depth and element count, and store @ref "
        "IDs for "
        "the session.",
        {"app"},
        {text("app", "Application localized name, bundle ID, or numeric PID."),
         boolean("skeleton", "If true, filter out non-actionable intermediate groups. Defaults to false."),
         integer("max_depth", "Maximum tree depth to traverse (default 12, cap 50).", 1, 50),
         integer("max_elements", "Maximum number of elements to capture (default 1000, cap 1000).", 1, 1000),
         text("window", "Optional window ID to capture a single window instead of the whole application."),
         text("session_id", "Session identifier for persisting locators (default 'default').")});
}

MCPTool catalogueClick() {
    return tool("desktop_click", false, true,
                "Press an element with AXPress or AXConfirm. No pointer click is sent. When approval is "
                "required, this returns a ticket instead of pressing.",
                {"ref"},
                {text("ref", kRef),
                 boolean("headed", "Optional flag recorded on the approval ticket (defaults to false)."),
                 text("approval_ticket", kTicket), text("session_id", kActionSession)});
}

MCPTool catalogueType() {
    return tool("desktop_type", false, true,
                "Type text into an element when typing is enabled. clearFirst clears the field first. When "
                "approval is required, this returns a ticket instead of typing.",
                {"ref", "text"},
                {text("ref", kRef), text("text", "Text to type into the element."),
                 boolean("clearFirst", "If true, clears existing field contents before typing."),
                 text("approval_ticket", kTicket), text("session_id", kActionSession)});
}

MCPTool catalogueSetValue() {
    return tool("desktop_set_value", false, true,
                "Set an element's accessibility value without sending keystrokes. When approval is "
                "required, this returns a ticket instead of writing.",
                {"ref", "value"},
                {text("ref", kRef), text("value", "New value to set."), text("approval_ticket", kTicket),
                 text("session_id", kActionSession)});
}

MCPTool cataloguePress() {
    return tool(
        "desktop_press", false, true,
        "Send one key combo to the named application. When window is set, that window must be focused. The "
        "combo "
        "is not sent to other apps. When approval is required, this returns a ticket instead of pressing.",
        {"combo", "app"},
        {text("combo", "Key shortcut combination (e.g. 'cmd+c', 'return', 'tab')."),
         text("app", "Target application name or PID (required for keyboard targeting guardrails)."),
         text("window",
              "Optional target window id. When set, that window must be the focused window in the named "
              "application."),
         text("approval_ticket", kTicket)});
}

MCPTool catalogueFocus() {
    return tool("desktop_focus", false, false,
                "Set the accessibility focused attribute on an element. When approval is required, this "
                "returns a ticket instead of focusing.",
                {"ref"},
                {text("ref", kRef), text("approval_ticket", kTicket), text("session_id", kActionSession)});
}

MCPTool catalogueRejectTicket() {
    return tool("desktop_reject_ticket", false, false,
                "Reject a pending approval ticket so it cannot be used.", {"ticket_id"},
                {text("ticket_id", "Approval ticket ID to reject."),
                 text("rejected_by", "Identity of the person rejecting."),
                 text("reason", "Reason for ticket rejection.")});
}

MCPTool catalogueGetTicket() {
    return tool("desktop_get_ticket", true, false,
                "Read a ticket's id, action, ref, role, status, target digest, arguments digest, expiry and "
                "target text. The target shows typed and set text whole, except a secure field's, which shows "
                "only its length.",
                {"ticket_id"}, {text("ticket_id", "Approval ticket ID to inspect.")});
}

MCPTool catalogueDiffSnapshots() {
    return tool("desktop_diff_snapshots", true, false,
                "Capture a snapshot and compare it with the previous snapshot of that app in this process. "
                "Reports added, removed, and modified elements. The first capture has no prior snapshot.",
                {"app"}, {text("app", kTargetApp), text("session_id", kSession)});
}

MCPTool catalogueFindElements() {
    return tool(
        "desktop_find_elements", true, false,
        "Capture a snapshot and return elements that match every filter that is set. A text filter must "
        "appear in the title or the description. The response is the matches, not the whole tree.",
        {"app"},
        {text("app", kTargetApp),
         text("role", "Optional role filter (e.g. 'AXButton', 'AXTextArea', 'button')."),
         text("text",
              "Optional case-insensitive text. When set, the title or the description must contain it."),
         text("value", "Optional case-insensitive text match in element value."),
         text("identifier", "Optional element accessibility identifier."),
         integer("limit", "Maximum number of results to return (default 25, cap 200).", 1, 200),
         text("session_id", kSession)});
}

MCPTool catalogueVerifyState() {
    return tool(
        "desktop_verify_state", true, false,
        "Compare a stored locator with the live element. expected_role is checked against the stored role. "
        "expected_value and expected_desc are not compared to live text. Outcomes are confirmed, "
        "not_completed, or "
        "outcome_unknown.",
        {"ref"},
        {text("ref", kRef),
         text("expected_role",
              "Optional role checked against the stored locator role, not a fresh accessibility read."),
         text("expected_value",
              "Optional substring checked case-insensitively against the live element value (refused on "
              "protected "
              "secure fields). When set, a missing locator returns not_completed."),
         text("expected_desc",
              "Optional substring checked case-insensitively against the live element description. When set, "
              "a "
              "missing locator returns not_completed."),
         text("session_id", kSession)});
}

MCPTool catalogueSessionStatus() {
    return tool("desktop_session_status", true, false,
                "Read the session control state (available, agent_locked, human_takeover, or suspended) and "
                "the lock holder.",
                {}, {text("session_id", kSession)});
}

MCPTool catalogueHumanTakeover() {
    return tool(
        "desktop_human_takeover", false, false,
        "initiate pauses mutating actions until release. release resumes them and can store a "
        "checkpoint.",
        {"action"},
        {text("action", "'initiate' or 'release'."), text("operator_id", "Identifier of the human operator."),
         text("reason", "Reason for taking over desktop control."),
         text("checkpoint", "Optional state checkpoint on release."), text("session_id", kSession)});
}

// ---------------------------------------------------------------------------
// MCP handlers

namespace payloads = ToolResultPayloads;
using Keys = std::initializer_list<std::string_view>;

// Argument readers: the first key that is present with the expected JSON type
// gives the value; a key with another type counts as absent.

const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> textArg(const Json& args, Keys keys) {
    for (std::string_view key : keys) {
        const Json* value = member(args, key);
        if (value != nullptr && value->is_string()) return value->get<std::string>();
    }
    return std::nullopt;
}

std::optional<bool> boolArg(const Json& args, Keys keys) {
    for (std::string_view key : keys) {
        const Json* value = member(args, key);
        if (value != nullptr && value->is_boolean()) return value->get<bool>();
    }
    return std::nullopt;
}

// JSON integers within int64 only: a fraction, a string or an integral value
// beyond the 64-bit range counts as absent.
std::optional<int64_t> integerArg(const Json& args, Keys keys) {
    for (std::string_view key : keys) {
        const Json* value = member(args, key);
        if (value == nullptr) continue;
        if (std::optional<int64_t> n = jsonInt64(*value)) return n;
    }
    return std::nullopt;
}

// Any JSON number (a boolean as 1 or 0), clamped to [lo, hi] in floating
// point before the fraction is dropped.
std::optional<int64_t> clampedNumberArg(const Json& args, std::string_view key, int64_t lo, int64_t hi) {
    const Json* value = member(args, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return std::clamp<int64_t>(value->get<bool>() ? 1 : 0, lo, hi);
    if (std::optional<int64_t> n = jsonInt64(*value)) return std::clamp(*n, lo, hi);
    if (std::optional<double> d = jsonDouble(*value)) return clampToInt64(*d, lo, hi, lo);
    return std::nullopt;
}

std::optional<std::string> sessionArg(const Json& args) {
    return textArg(args, {"session_id", "sessionId"});
}

std::string required(std::optional<std::string> value, std::string argument, std::string usage) {
    if (!value) throw ServiceError::missingArgument(std::move(argument), std::move(usage));
    return std::move(*value);
}

// One of the five actions; a ticket in the arguments turns it into ticket
// execution with the same arguments.
Json runAction(const DesktopToolCall& call, std::string_view command, DesktopActionRequest request,
               std::optional<std::string> sessionId) {
    return call.dispatcher.runAction(command, std::move(request), std::move(sessionId),
                                     textArg(call.args, {"approval_ticket", "approvalTicket"}));
}

Json runStatus(const DesktopToolCall& call) {
    return payloads::envelope("status", payloads::toJSONObject(call.dispatcher.service().status(false)));
}

Json runPermissions(const DesktopToolCall& call) {
    const Json& args = call.args;
    bool prompt = boolArg(args, {"promptIfNeeded"}).value_or(false);
    return payloads::envelope("permissions",
                              payloads::toJSONObject(call.dispatcher.service().permissions(prompt)));
}

Json runListApps(const DesktopToolCall& call) {
    return payloads::envelope(
        "list_apps", Json{{"apps", payloads::toJSONObject(call.dispatcher.service().listApplications())}});
}

Json runListWindows(const DesktopToolCall& call) {
    return payloads::envelope(
        "list_windows", Json{{"windows", payloads::toJSONObject(call.dispatcher.service().listWindows())}});
}

Json runSnapshot(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string app = required(textArg(args, {"app"}), "app", "Parameter 'app' is required");
    bool skeleton = boolArg(args, {"skeleton"}).value_or(false);
    int64_t depth = integerArg(args, {"max_depth", "maxDepth"}).value_or(12);
    int64_t elements = std::clamp<int64_t>(integerArg(args, {"max_elements", "maxElements"}).value_or(1000),
                                           1, SnapshotOptions::maxElementsCap);
    std::optional<std::string> window = textArg(args, {"window", "windowId"});
    std::optional<std::string> sessionId = sessionArg(args);
    SnapshotOptions options = SnapshotOptions::make(skeleton, depth, elements, 256, true, std::move(window));
    return payloads::envelope("snapshot",
                              payloads::toJSONObject(call.dispatcher.service().snapshot(app, options, sessionId)));
}

Json runClick(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string ref = required(textArg(args, {"ref", "refId"}), "ref", "Parameter 'ref' is required");
    bool headed = boolArg(args, {"headed"}).value_or(false);
    return runAction(call, "click", {.action = DesktopAction::click, .refId = ref, .headed = headed},
                     sessionArg(args));
}

Json runType(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::optional<std::string> ref = textArg(args, {"ref", "refId"});
    std::optional<std::string> text = textArg(args, {"text"});
    if (!ref || !text) {
        throw ServiceError::missingArgument("ref/text", "Parameters 'ref' and 'text' are required");
    }
    bool clearFirst = boolArg(args, {"clearFirst", "clear"}).value_or(false);
    return runAction(
        call, "type",
        {.action = DesktopAction::type, .refId = *ref, .text = *text, .clearExisting = clearFirst},
        sessionArg(args));
}

Json runSetValue(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::optional<std::string> ref = textArg(args, {"ref", "refId"});
    std::optional<std::string> value = textArg(args, {"value"});
    if (!ref || !value) {
        throw ServiceError::missingArgument("ref/value", "Parameters 'ref' and 'value' are required");
    }
    return runAction(call, "set_value", {.action = DesktopAction::setValue, .refId = *ref, .value = *value},
                     sessionArg(args));
}

Json runPress(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::optional<std::string> combo = textArg(args, {"combo", "keys"});
    std::optional<std::string> app = textArg(args, {"app"});
    if (!combo || !app) {
        throw ServiceError::missingArgument("combo/app", "Parameters 'combo' and 'app' are required");
    }
    std::optional<std::string> window = textArg(args, {"window", "windowId"});
    return runAction(call, "press",
                     {.action = DesktopAction::press, .combo = *combo, .app = *app, .windowId = window},
                     std::nullopt);
}

Json runFocus(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string ref = required(textArg(args, {"ref", "refId"}), "ref", "Parameter 'ref' is required");
    return runAction(call, "focus", {.action = DesktopAction::focus, .refId = ref}, sessionArg(args));
}

Json runApproveTicket(const DesktopToolCall&) {
    throw ServiceError::unsupportedOperation(
        "desktop_approve_ticket", "This server cannot approve its own tickets. Next: a person runs " +
                                      std::string(KestraneIdentity::command) +
                                      " approve <ticketId>, then retries with approval_ticket.");
}

Json runRejectTicket(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string ticketId =
        required(textArg(args, {"ticket_id", "ticketId"}), "ticket_id", "Parameter 'ticket_id' is required");
    std::optional<std::string> rejectedBy = textArg(args, {"rejected_by", "rejectedBy"});
    std::optional<std::string> reason = textArg(args, {"reason"});
    ApprovalTicket ticket = call.dispatcher.service().rejectTicket(ticketId, rejectedBy, reason);
    // Any client that knows a ticket id may reject it; the typed text and
    // field values stay out of the answer.
    return payloads::envelope("reject_ticket",
                              payloads::toJSONObject(payloads::withoutTypedValues(std::move(ticket))));
}

Json runGetTicket(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string ticketId =
        required(textArg(args, {"ticket_id", "ticketId"}), "ticket_id", "Parameter 'ticket_id' is required");
    const std::optional<ApprovalTicket> ticket = call.dispatcher.service().getTicket(ticketId);
    if (!ticket) throw ServiceError::ticketNotFound(ticketId);
    return payloads::envelope("get_ticket", payloads::toJSONObject(payloads::redactTicket(*ticket)));
}

Json runDiffSnapshots(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string app = required(textArg(args, {"app"}), "app", "Parameter 'app' is required");
    return payloads::envelope(
        "diff_snapshots", payloads::toJSONObject(diffLatest(call.dispatcher.service(), app, sessionArg(args))));
}

Json runFindElements(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string app = required(textArg(args, {"app"}), "app", "Parameter 'app' is required");
    std::optional<std::string> sessionId = sessionArg(args);
    ElementQueryCriteria criteria = findCriteria(textArg(args, {"role"}), textArg(args, {"text"}),
                                                 textArg(args, {"value"}), textArg(args, {"identifier"}));
    criteria.maxResults = clampedNumberArg(args, "limit", 1, 200).value_or(25);
    return payloads::envelope(
        "find_elements",
        payloads::toJSONObject(findElements(call.dispatcher.service(), app, criteria, sessionId)));
}

Json runVerifyState(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string ref = required(textArg(args, {"ref", "refId"}), "ref", "Parameter 'ref' is required");
    std::optional<std::string> role = textArg(args, {"expected_role", "expectedRole"});
    std::optional<std::string> value = textArg(args, {"expected_value", "expectedValue"});
    std::optional<std::string> desc = textArg(args, {"expected_desc", "expectedDesc"});
    return payloads::envelope(
        "verify_state",
        payloads::toJSONObject(call.dispatcher.service().verifyState(ref, role, value, desc, sessionArg(args))));
}

Json runSessionStatus(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string sessionId = sessionArg(args).value_or("default");
    return payloads::envelope("session_status",
                              payloads::toJSONObject(call.dispatcher.service().getSessionControlStatus(sessionId)));
}

// The dispatcher decides whether this engine may end a takeover.
Json runHumanTakeover(const DesktopToolCall& call) {
    const Json& args = call.args;
    std::string action =
        required(textArg(args, {"action"}), "action", "'action' ('initiate' or 'release') is required");
    MCPToolDispatcher::HumanTakeoverRequest request{
        .sessionId = sessionArg(args).value_or("default"),
        .operatorId = textArg(args, {"operator_id", "operatorId"}).value_or("human_operator"),
        .reason = textArg(args, {"reason"}),
        .checkpoint = textArg(args, {"checkpoint"}),
    };
    std::string lowered = Text::toLower(action);
    request.initiate = lowered == "initiate" || lowered == "takeover";
    if (!request.initiate && lowered != "release") {
        throw ServiceError::invalidParameter("action", "Action must be 'initiate' or 'release'");
    }
    return call.dispatcher.humanTakeover(request);
}

// ---------------------------------------------------------------------------
// The table

constexpr ToolProfile desktop = ToolProfile::desktop;
constexpr ToolProfile commander = ToolProfile::commander;
constexpr ToolMutation never = ToolMutation::never;
constexpr ToolMutation always = ToolMutation::always;
constexpr ToolMutation displayScope = ToolMutation::displayScope;

namespace Commander = CommanderToolNames;
namespace Memory = CommanderMemoryToolNames;

// Desktop tools first, in catalogue order; then the commander pack's tools,
// which the pack lists and runs (their names are the commander contract's).
constexpr ToolRecord kTools[] = {
    {"desktop_status", desktop, never, catalogueStatus, runStatus},
    {"desktop_permissions", desktop, never, cataloguePermissions, runPermissions},
    {"desktop_list_apps", desktop, never, catalogueListApps, runListApps},
    {"desktop_list_windows", desktop, never, catalogueListWindows, runListWindows},
    {"desktop_snapshot", desktop, never, catalogueSnapshot, runSnapshot},
    {"desktop_click", desktop, always, catalogueClick, runClick, DesktopAction::click},
    {"desktop_type", desktop, always, catalogueType, runType, DesktopAction::type},
    {"desktop_set_value", desktop, always, catalogueSetValue, runSetValue, DesktopAction::setValue},
    {"desktop_press", desktop, always, cataloguePress, runPress, DesktopAction::press},
    {"desktop_focus", desktop, always, catalogueFocus, runFocus, DesktopAction::focus},
    {"desktop_approve_ticket", desktop, never, nullptr, runApproveTicket},
    {"desktop_reject_ticket", desktop, never, catalogueRejectTicket, runRejectTicket},
    {"desktop_get_ticket", desktop, never, catalogueGetTicket, runGetTicket},
    {"desktop_diff_snapshots", desktop, never, catalogueDiffSnapshots, runDiffSnapshots},
    {"desktop_find_elements", desktop, never, catalogueFindElements, runFindElements},
    {"desktop_verify_state", desktop, never, catalogueVerifyState, runVerifyState},
    {"desktop_session_status", desktop, never, catalogueSessionStatus, runSessionStatus},
    {"desktop_human_takeover", desktop, never, catalogueHumanTakeover, runHumanTakeover},
    {Commander::fsRead, commander, never},
    {Commander::fsStat, commander, never},
    {Commander::fsList, commander, never},
    {Commander::fsSearch, commander, never},
    {Commander::fsWrite, commander, always},
    {Commander::fsEdit, commander, always},
    {Commander::procStart, commander, always},
    {Commander::procStdin, commander, always},
    {Commander::procStatus, commander, never},
    {Commander::procList, commander, never},
    {Commander::procKill, commander, never},
    {Commander::desktopScreenshot, commander, displayScope},
    {Commander::desktopClipboardRead, commander, never},
    {Commander::desktopClipboardWrite, commander, always},
    {Memory::memoryList, commander, never},
    {Memory::memoryUpsert, commander, never},
    {Memory::memoryDelete, commander, never},
};

}  // namespace

namespace ToolTable {

std::span<const ToolRecord> all() {
    return kTools;
}

const ToolRecord* find(std::string_view canonicalName) {
    for (const ToolRecord& record : kTools) {
        if (record.name == canonicalName) return &record;
    }
    return nullptr;
}

std::string inlineList(std::span<const std::string> names, std::string_view conjunction) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) text += std::string(conjunction) + " ";
        text += names[i];
    }
    return text;
}

bool isCommanderTool(std::string_view canonicalName) {
    const ToolRecord* record = find(canonicalName);
    return record != nullptr && record->profile == ToolProfile::commander;
}

std::string canonicalizeToolName(std::string_view name, NameSpelling spelling,
                                 const std::function<bool(const std::string&)>& isPackTool) {
    std::string folded = spelling == NameSpelling::folded
                             ? Text::toLower(Text::trimWhitespaceAndNewlines(name))
                             : std::string(name);
    std::replace(folded.begin(), folded.end(), '-', '_');
    if (isCommanderTool(folded)) return folded;
    if (isPackTool && isPackTool(folded)) return folded;
    std::string lowered = Text::toLower(folded);
    if (lowered.starts_with("kestrane_grant") || lowered.starts_with("kestrane_permission") ||
        lowered == "grants_write") {
        return lowered;
    }
    if (folded.starts_with("desktop_")) return folded;
    return "desktop_" + folded;
}

bool isMutatingCall(std::string_view canonicalName, const Json& arguments) {
    const ToolRecord* record = find(canonicalName);
    if (record == nullptr) return false;
    switch (record->mutation) {
        case ToolMutation::never:
            return false;
        case ToolMutation::always:
            return true;
        case ToolMutation::displayScope:
            break;
    }
    std::string scope = "window";
    if (arguments.is_object()) {
        const auto found = arguments.find("scope");
        if (found != arguments.end() && found->is_string()) scope = found->get<std::string>();
    }
    return Text::toLower(scope) == "display";
}

bool requiresCommanderProfile(std::string_view canonicalName) {
    constexpr std::string_view kReservedFamilies[] = {"fs_", "proc_", "desktop_clipboard_",
                                                      "kestrane_memory_"};
    if (isCommanderTool(canonicalName)) return true;
    return std::any_of(std::begin(kReservedFamilies), std::end(kReservedFamilies),
                       [&](std::string_view prefix) { return canonicalName.starts_with(prefix); });
}

}  // namespace ToolTable

}  // namespace kestrane
