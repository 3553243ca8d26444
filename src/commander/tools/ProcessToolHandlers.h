#pragma once
// The handlers of the five process tools inside the commander pack's
// dispatch frame: each reads its arguments (in a fixed order, the first
// failure ends the call), applies the defaults, calls the supervisor once and
// answers {"ok": true, "command": <tool>, "data": ...}, or the ticket gate's
// approval-required payload for a start or an input that needs a person.
//
// Arguments: proc_start "executable" (required), "arguments" (a list of
// strings; any other value, or a list holding a non-string, is the empty
// list), "cwd" ("."), "pty" (false), "ttl_seconds" (an integer, 300; the
// supervisor clamps it); proc_stdin "proc_session_id" then "input" (both
// required; the input's UTF-8 bytes are written); proc_status
// "proc_session_id" and "cursor_offset" (absent or below 1: 0); proc_list
// nothing; proc_kill "proc_session_id" (an approval ticket is ignored).

#include <optional>
#include <string>
#include <string_view>

#include "commander/process/ProcessSupervisor.h"
#include "support/JsonFwd.h"

namespace kestrane {

// proc_start, proc_stdin, proc_status, proc_list and proc_kill.
[[nodiscard]] bool isProcessToolName(std::string_view toolName);

// Throws the supervisor's errors and ServiceError missingArgument unchanged.
[[nodiscard]] Json dispatchProcessTool(ProcessSupervisor& supervisor, std::string_view toolName, const Json& args,
                                       const std::string& sessionId, const std::optional<std::string>& ticketId);

}  // namespace kestrane
