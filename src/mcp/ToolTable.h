#pragma once
// The one table of tools: a record per desktop, commander and workspace-note
// tool, holding every fact that a front end or a boundary asks about it —
// which sessions may call it, whether a call changes anything, its catalogue
// entry and the function that runs it over MCP. The catalogue, the MCP
// dispatch and the request inspection of the HTTP router, the tunnel and the
// proxy all read this table; none keeps a list of its own.
//
// A commander or workspace-note record carries only its facts: those tools
// are listed and run by the commander pack, which sits above this layer.
//
// The table is immutable static data; every function here is thread-safe.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/DesktopAction.h"
#include "core/MCPTool.h"
#include "support/JsonFwd.h"

namespace kestrane {

class MCPToolDispatcher;

// Which sessions may call a tool.
enum class ToolProfile {
    desktop,    // every session
    commander,  // only a session of the commander profile (over HTTP and the tunnel)
};

// Whether a call changes the desktop or the machine, which brackets it as a
// mutating turn on the remote transports.
enum class ToolMutation {
    never,
    always,
    displayScope,  // only when its "scope" argument is "display" (any letter case)
};

// What a desktop tool's MCP handler is given.
struct DesktopToolCall {
    MCPToolDispatcher& dispatcher;
    const Json& args;
};

struct ToolRecord {
    std::string_view name;  // canonical
    ToolProfile profile = ToolProfile::desktop;
    ToolMutation mutation = ToolMutation::never;
    // The tools/list entry of a core desktop tool; null for a tool the
    // catalogue does not show or that the commander pack lists.
    MCPTool (*catalogueEntry)() = nullptr;
    // Runs the tool over MCP; null for a tool of the commander pack.
    Json (*mcpHandler)(const DesktopToolCall&) = nullptr;
    // The desktop action whose approval ticket the tool asks for and
    // executes; none for a tool that takes no ticket of its own.
    std::optional<DesktopAction> approvalKind = std::nullopt;
};

namespace ToolTable {

// Every record, core desktop tools first in catalogue order.
[[nodiscard]] std::span<const ToolRecord> all();
// The record of exactly this canonical name, or null.
[[nodiscard]] const ToolRecord* find(std::string_view canonicalName);

// The names in the order given, as prose: "a", "a or b", "a, b, or c"
// (with `conjunction` "or").
[[nodiscard]] std::string inlineList(std::span<const std::string> names, std::string_view conjunction);

// How a tool name as a client wrote it is read.
enum class NameSpelling {
    // As the engine runs a call: letter case is kept, except that the grant
    // families are lower-cased; a name the extension pack claims is kept.
    asWritten,
    // As a boundary inspects a request before the engine sees it: trimmed and
    // lower-cased first, so that no spelling slips past the profile and
    // mutation questions.
    folded,
};

// The canonical name: "-" becomes "_"; commander and workspace-note names,
// the grant families ("kestrane_grant…", "kestrane_permission…",
// "grants_write"), names `isPackTool` accepts and "desktop_" names stay;
// any other name gets the "desktop_" prefix. Never fails.
[[nodiscard]] std::string canonicalizeToolName(
    std::string_view name, NameSpelling spelling,
    const std::function<bool(const std::string&)>& isPackTool = {});

// Whether a call of `canonicalName` with `arguments` is mutating.
[[nodiscard]] bool isMutatingCall(std::string_view canonicalName, const Json& arguments);

// Whether only a commander session may call `canonicalName`: a commander
// record, or any name in a family the commander profile reserves ("fs_",
// "proc_", "desktop_clipboard_", "kestrane_memory_"), so that an unknown
// name of those families is refused before the engine sees it.
[[nodiscard]] bool requiresCommanderProfile(std::string_view canonicalName);

// Whether `canonicalName` is a commander or workspace-note tool (run by the pack).
[[nodiscard]] bool isCommanderTool(std::string_view canonicalName);

}  // namespace ToolTable

}  // namespace kestrane
