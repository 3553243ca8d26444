#pragma once
// After the engine has answered a mutating tool call: did the call complete?
// The transports record the answer with the interrupted-turn bookkeeping, so a
// connection that drops before the reply arrives still tells the operator
// whether the action ran.

#include <optional>
#include <string>
#include <string_view>

#include "core/ApprovalStoreProtocol.h"
#include "core/RemoteError.h"

namespace kestrane::MCPExecutionOutcomeInspector {

// completed when the answer is a JSON object whose "result" is an object
// without "isError": true and whose first content item's text is a JSON
// object with "ok": true; else completed when `ticketId` is non-empty and the
// store holds that ticket as consumed (a failing lookup counts as not found);
// else unknown. Never throws.
[[nodiscard]] InterruptedActionOutcome classifyOutcome(const std::optional<std::string>& responseBytes,
                                                       const std::optional<std::string>& ticketId,
                                                       ApprovalStoreProtocol* approvalStore);

}  // namespace kestrane::MCPExecutionOutcomeInspector
