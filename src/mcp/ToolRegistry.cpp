#include "mcp/ToolRegistry.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "mcp/MCPTypes.h"

namespace kestrane::ToolRegistry {

namespace {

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

std::vector<MCPTool> buildCatalogue() {
    std::vector<MCPTool> tools;
    tools.push_back(
        tool("desktop_status", true, false,
             "Show platform, CPU architecture, OS version, and whether accessibility control is trusted.", {},
             {}));
    tools.push_back(
        tool("desktop_permissions", true, false,
             "Check whether accessibility control is trusted. promptIfNeeded defaults to false. Linux has "
             "no system prompt that grants control, so setting it changes nothing there.",
             {},
             {boolean("promptIfNeeded",
                      "If true and accessibility control is not trusted, ask the system to show its "
                      "prompt where it has one (Linux has none). Defaults to false.")}));
    tools.push_back(
        tool("desktop_list_apps", true, false,
             "List running applications that have a localized name, with PID, bundle ID, the active "
             "flag, and the hidden flag.",
             {}, {}));
    tools.push_back(
        tool("desktop_list_windows", true, false,
             "List on-screen windows at layer 0 that are at least 10 points wide and tall, with title, "
             "owner name, PID, and bounds.",
             {}, {}));
    tools.push_back(tool(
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
         text("session_id", "Session identifier for persisting locators (default 'default').")}));
    tools.push_back(
        tool("desktop_click", false, true,
             "Press an element with AXPress or AXConfirm. No pointer click is sent. When approval is "
             "required, this returns a ticket instead of pressing.",
             {"ref"},
             {text("ref", kRef),
              boolean("headed", "Optional flag recorded on the approval ticket (defaults to false)."),
              text("approval_ticket", kTicket), text("session_id", kActionSession)}));
    tools.push_back(
        tool("desktop_type", false, true,
             "Type text into an element when typing is enabled. clearFirst clears the field first. When "
             "approval is required, this returns a ticket instead of typing.",
             {"ref", "text"},
             {text("ref", kRef), text("text", "Text to type into the element."),
              boolean("clearFirst", "If true, clears existing field contents before typing."),
              text("approval_ticket", kTicket), text("session_id", kActionSession)}));
    tools.push_back(tool("desktop_set_value", false, true,
                         "Set an element's accessibility value without sending keystrokes. When approval is "
                         "required, this returns a ticket instead of writing.",
                         {"ref", "value"},
                         {text("ref", kRef), text("value", "New value to set."),
                          text("approval_ticket", kTicket), text("session_id", kActionSession)}));
    tools.push_back(tool(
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
         text("approval_ticket", kTicket)}));
    tools.push_back(tool(
        "desktop_focus", false, false,
        "Set the accessibility focused attribute on an element. When approval is required, this "
        "returns a ticket instead of focusing.",
        {"ref"}, {text("ref", kRef), text("approval_ticket", kTicket), text("session_id", kActionSession)}));
    tools.push_back(tool("desktop_reject_ticket", false, false,
                         "Reject a pending approval ticket so it cannot be used.", {"ticket_id"},
                         {text("ticket_id", "Approval ticket ID to reject."),
                          text("rejected_by", "Identity of the person rejecting."),
                          text("reason", "Reason for ticket rejection.")}));
    tools.push_back(
        tool("desktop_get_ticket", true, false,
             "Read a ticket's id, action, ref, role, status, target digest, arguments digest, and "
             "expiry. Typed text and field values are not included.",
             {"ticket_id"}, {text("ticket_id", "Approval ticket ID to inspect.")}));
    tools.push_back(
        tool("desktop_diff_snapshots", true, false,
             "Capture a snapshot and compare it with the previous snapshot of that app in this process. "
             "Reports added, removed, and modified elements. The first capture has no prior snapshot.",
             {"app"}, {text("app", kTargetApp), text("session_id", kSession)}));
    tools.push_back(tool(
        "desktop_find_elements", true, false,
        "Capture a snapshot and return elements that match every filter that is set. A text filter must "
        "appear in the title or the description. The response is the matches, not the whole tree.",
        {"app"},
        {text("app", kTargetApp),
         text("role", "Optional role filter (e.g. 'AXButton', 'AXTextArea', 'button')."),
         text(
             "text",
             "Optional case-insensitive text. When set, the title or the description must contain it."),
         text("value", "Optional case-insensitive text match in element value."),
         text("identifier", "Optional element accessibility identifier."),
         integer("limit", "Maximum number of results to return (default 25, cap 200).", 1, 200),
         text("session_id", kSession)}));
    tools.push_back(tool(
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
         text("session_id", kSession)}));
    tools.push_back(
        tool("desktop_session_status", true, false,
             "Read the session control state (available, agent_locked, human_takeover, or suspended) and "
             "the lock holder.",
             {}, {text("session_id", kSession)}));
    tools.push_back(tool(
        "desktop_human_takeover", false, false,
        "initiate pauses mutating actions until release. release resumes them and can store a "
        "checkpoint.",
        {"action"},
        {text("action", "'initiate' or 'release'."), text("operator_id", "Identifier of the human operator."),
         text("reason", "Reason for taking over desktop control."),
         text("checkpoint", "Optional state checkpoint on release."), text("session_id", kSession)}));
    return tools;
}

}  // namespace

const std::vector<MCPTool>& allTools() {
    // A function-local static: initialised exactly once, safely under
    // concurrent first use.
    static const std::vector<MCPTool> tools = buildCatalogue();
    return tools;
}

bool isCoreToolName(std::string_view name) {
    for (const MCPTool& tool : allTools()) {
        if (tool.name == name) return true;
    }
    return false;
}

}  // namespace kestrane::ToolRegistry
