#include "commander/tools/CommanderToolRegistry.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "mcp/MCPTypes.h"

namespace kestrane::CommanderToolRegistry {

namespace {

using Property = std::pair<std::string, MCPToolProperty>;

Property property(std::string name, std::string type, std::string description,
                  std::optional<int64_t> minimum = std::nullopt, std::optional<int64_t> maximum = std::nullopt,
                  std::optional<std::vector<std::string>> enumValues = std::nullopt) {
    return {std::move(name),
            MCPToolProperty{std::move(type), std::move(description), std::nullopt, minimum, maximum,
                            std::move(enumValues)}};
}

Property text(std::string name, std::string description) {
    return property(std::move(name), "string", std::move(description));
}
Property boolean(std::string name, std::string description) {
    return property(std::move(name), "boolean", std::move(description));
}
Property integer(std::string name, std::string description, std::optional<int64_t> minimum,
                 std::optional<int64_t> maximum = std::nullopt) {
    return property(std::move(name), "integer", std::move(description), minimum, maximum);
}
Property array(std::string name, std::string description) {
    return property(std::move(name), "array", std::move(description));
}
Property choice(std::string name, std::string description, std::vector<std::string> values) {
    return property(std::move(name), "string", std::move(description), std::nullopt, std::nullopt,
                    std::move(values));
}

Property session() {
    return text("session_id", "Logical commander session identifier scoping approval tickets and child processes.");
}
Property ticket() {
    return text("approval_ticket", "Single-use approval ticket identifier authorizing a gated operation.");
}

struct Hints {
    bool readOnly;
    bool destructive;
    bool idempotent;
    bool openWorld;
};

MCPTool tool(std::string name, std::string description, Hints hints, std::vector<std::string> required,
             std::initializer_list<Property> properties) {
    MCPToolInputSchema schema;
    schema.type = "object";
    for (const Property& p : properties) schema.properties.insert(p);
    if (!required.empty()) schema.required = std::move(required);
    schema.additionalProperties = false;
    return makeMCPTool(std::move(name), std::nullopt, std::move(description), std::move(schema), hints.readOnly,
                       hints.destructive, hints.idempotent, hints.openWorld);
}

constexpr Hints kReadOnly{true, false, true, false};
const std::string kWorkspace = "Optional allowed workspace directory path (defaults to primary allowed root).";

std::vector<MCPTool> buildAllTools() {
    std::vector<MCPTool> tools;
    tools.push_back(tool("fs_read",
                         "Read bytes or UTF-8 text from a jailed file inside an allowed root directory (<= 2 MiB "
                         "per call).",
                         kReadOnly, {"path"},
                         {text("path", "File path relative to or inside an allowed root."),
                          integer("offset", "Zero-based byte offset to start reading from.", 0),
                          integer("length", "Maximum number of bytes to read.", 1, 2097152), session()}));
    tools.push_back(tool("fs_stat", "Inspect metadata, byte size, permissions, and SHA-256 digest of a jailed path.",
                         kReadOnly, {"path"},
                         {text("path", "Target file or directory path inside an allowed root."), session()}));
    tools.push_back(tool("fs_list",
                         "List directory entries inside an allowed root with bounded depth and optional glob "
                         "filtering.",
                         kReadOnly, {},
                         {text("path", "Directory path inside an allowed root (defaults to '.')."),
                          integer("max_depth", "Maximum traversal depth (defaults to 3).", 1, 16),
                          text("glob", "Optional filename glob filter such as '*.cpp'."), session()}));
    tools.push_back(tool("fs_search",
                         "Search UTF-8 text files inside an allowed root by literal pattern or regular expression.",
                         kReadOnly, {"pattern"},
                         {text("pattern", "Literal substring or regular expression to match."),
                          text("path", "Subdirectory or file path inside an allowed root (defaults to '.')."),
                          boolean("is_regex", "Interpret pattern as a regular expression when true."),
                          integer("max_results", "Maximum matches to return (defaults to 100).", 1, 500),
                          session()}));
    tools.push_back(tool("fs_write",
                         "Atomically write UTF-8 or Base64 data to a non-secret file inside an allowed root.",
                         {false, true, true, false}, {"path", "content"},
                         {text("path", "Destination file path inside an allowed root."),
                          text("content", "Payload encoded as UTF-8 text or Base64."),
                          choice("encoding", "Content encoding ('utf-8' or 'base64').", {"utf-8", "base64"}),
                          session(), ticket()}));
    tools.push_back(tool("fs_edit", "Atomically replace text in an existing jailed file verified by expected SHA-256.",
                         {false, true, false, false}, {"path", "old_text", "new_text", "expected_sha256"},
                         {text("path", "Target file path inside an allowed root."),
                          text("old_text", "Exact existing text span to replace."),
                          text("new_text", "Replacement text span."),
                          text("expected_sha256", "Expected lowercase hex SHA-256 digest before editing."),
                          boolean("replace_all", "Replace all occurrences when true; otherwise require unique match."),
                          session(), ticket()}));
    tools.push_back(tool("proc_start",
                         "Start a policy-gated child process with scrubbed environment inside an allowed root.",
                         {false, true, false, true}, {"executable"},
                         {text("executable", "Executable name or path to launch."),
                          array("arguments", "Command-line argument strings."),
                          text("cwd", "Working directory inside an allowed root (defaults to '.')."),
                          boolean("pty", "Allocate a pseudoterminal for interactive output when true."),
                          integer("ttl_seconds", "Maximum lifetime in seconds before termination.", 1, 1800),
                          session(), ticket()}));
    tools.push_back(tool("proc_stdin", "Write UTF-8 text to standard input of a running managed process.",
                         {false, true, false, false}, {"proc_session_id", "input"},
                         {text("proc_session_id", "Identifier of the target managed process."),
                          text("input", "UTF-8 input payload to write to standard input."), session(), ticket()}));
    tools.push_back(tool("proc_status",
                         "Poll execution state and output chunks from a managed process starting at cursor_offset.",
                         kReadOnly, {"proc_session_id"},
                         {text("proc_session_id", "Identifier of the target managed process."),
                          integer("cursor_offset", "Byte offset cursor into the process output buffer.", 0),
                          session()}));
    tools.push_back(tool("proc_list", "List active and completed managed processes scoped to the session.", kReadOnly,
                         {}, {session()}));
    tools.push_back(tool("proc_kill", "Terminate a managed process group belonging to the session.",
                         {false, true, true, false}, {"proc_session_id"},
                         {text("proc_session_id", "Identifier of the managed process to terminate."), session()}));
    tools.push_back(tool("desktop_screenshot",
                         "Capture a downscaled PNG screenshot of a specific window or ticket-approved display.",
                         kReadOnly, {},
                         {choice("scope", "Capture scope ('window' or 'display').", {"window", "display"}),
                          text("window_id", "Target window identifier required when scope is 'window'."),
                          integer("display_id", "Target display identifier when scope is 'display'.", 0),
                          integer("max_edge", "Maximum longest-edge pixel size (64..1920).", 64, 1920), session(),
                          ticket()}));
    tools.push_back(tool("desktop_clipboard_read",
                         "Read plain text from the general clipboard after ticket approval and concealed-data "
                         "checks.",
                         {true, false, false, false}, {},
                         {text("nonce", "Optional caller nonce bound to the single-use approval ticket."), session(),
                          ticket()}));
    tools.push_back(tool("desktop_clipboard_write", "Write UTF-8 plain text to the general clipboard after ticket approval.",
                         {false, true, true, false}, {"text"},
                         {text("text", "Plain text content to place on the general clipboard."), session(), ticket()}));
    return tools;
}

std::vector<MCPTool> buildMemoryTools() {
    std::vector<MCPTool> tools;
    tools.push_back(tool("kestrane_memory_list",
                         "List non-authoritative workspace setup notes (e.g. test command, Python path) scoped to an "
                         "allowed folder.",
                         kReadOnly, {},
                         {text("workspace", kWorkspace), text("tag", "Optional tag filter."), session()}));
    tools.push_back(tool("kestrane_memory_upsert",
                         "Save a benign, non-authoritative workspace setup note. Rejects credentials, keys, tokens, "
                         "and secrets under KEY-1.",
                         {false, false, true, false}, {"key", "value"},
                         {text("key", "Benign preference key name (e.g. 'python_path', 'test_cmd')."),
                          text("value", "Non-secret note value (<= 2048 bytes)."),
                          array("tags", "Optional classification tags."), text("workspace", kWorkspace), session()}));
    tools.push_back(tool("kestrane_memory_delete", "Delete a non-authoritative workspace setup note by key.",
                         {false, true, true, false}, {"key"},
                         {text("key", "Memory note key to remove."), text("workspace", kWorkspace), session()}));
    return tools;
}

}  // namespace

const std::vector<MCPTool>& allTools() {
    static const std::vector<MCPTool> tools = buildAllTools();
    return tools;
}

const std::vector<MCPTool>& memoryTools() {
    static const std::vector<MCPTool> tools = buildMemoryTools();
    return tools;
}

}  // namespace kestrane::CommanderToolRegistry
