#pragma once
// The result maps of the desktop tools: the envelope {"ok", "command",
// "data"}, the approval-required map, the first-capture diff map, and the JSON
// form of every service result that goes into "data".

#include <string_view>
#include <vector>

#include "core/ApprovalTicket.h"
#include "core/DesktopModel.h"
#include "core/DesktopServiceProtocol.h"
#include "core/DriverResults.h"
#include "core/ElementQuery.h"
#include "core/ElementTree.h"
#include "core/SessionLockRecord.h"
#include "mcp/MCPTypes.h"
#include "support/JsonFwd.h"

namespace kestrane::ToolResultPayloads {

// {"ok": true, "command": command, "data": data}.
[[nodiscard]] Json envelope(std::string_view command, Json data);

// The 13-key map a mutating tool answers with when the service created a
// pending ticket instead of acting: "ok" false, "status" "approval_required",
// ticket id, reference id, target digest and expiry under both camelCase and
// snake_case keys, the action, a message and the approval instructions.
[[nodiscard]] Json approvalRequired(const ApprovalTicket& ticket);

// The envelope of an executed action, or the approval-required map.
[[nodiscard]] Json actionResult(std::string_view command, const ServiceActionResult& result);

// The view of a ticket that the get-ticket tool and the command line's ticket
// command give out.
[[nodiscard]] RedactedTicketResponse redactTicket(const ApprovalTicket& ticket);

// The ticket as the reject tool answers it: every key kept, but the metadata
// entries "text" and "value" (typed text and field values) left out.
[[nodiscard]] ApprovalTicket withoutTypedValues(ApprovalTicket ticket);

// The JSON form of each result record, as it goes into "data". Each checks
// that the form can be written (no NaN or infinite number anywhere) and
// throws JsonWriteError otherwise, so a bad record fails the call instead of
// producing a partial answer. Session lock records use their snake_case form.
[[nodiscard]] Json toJSONObject(const DriverPermissionStatus& status);
[[nodiscard]] Json toJSONObject(const std::vector<AppInfo>& apps);
[[nodiscard]] Json toJSONObject(const std::vector<WindowInfo>& windows);
[[nodiscard]] Json toJSONObject(const std::vector<ElementQueryResult>& results);
[[nodiscard]] Json toJSONObject(const SnapshotResult& snapshot);
[[nodiscard]] Json toJSONObject(const SnapshotDiffResult& diff);
[[nodiscard]] Json toJSONObject(const ActionExecutionResult& result);
[[nodiscard]] Json toJSONObject(const ApprovalTicket& ticket);
[[nodiscard]] Json toJSONObject(const RedactedTicketResponse& ticket);
[[nodiscard]] Json toJSONObject(const StateVerificationResult& result);
[[nodiscard]] Json toJSONObject(const SessionLockRecord& record);

}  // namespace kestrane::ToolResultPayloads
