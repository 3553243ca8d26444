#pragma once
// What a JSON-RPC request body asks for, read before the engine runs it. The
// HTTP router, the tunnel connector and the stdio-to-HTTP proxy all read
// requests through this one unit; the facts about each tool come from the
// tool table (mcp/ToolTable.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/MCPTypes.h"
#include "support/JsonFwd.h"

namespace kestrane {

struct RPCBodyInspection {
    std::optional<JSONRPCId> requestId{};                  // of the first message, when it has an "id" member
    bool isInitialize = false;                             // some message is "initialize"
    bool hasToolCall = false;                              // some message is "tools/call"
    bool hasMutatingToolCall = false;                      // some tools/call names a mutating tool
    std::optional<std::string> primaryMutatingToolName{};  // canonical name of the first one
    std::optional<std::string> approvalTicketId{};  // first "approval_ticket"/"approvalTicket" text of one
    std::vector<std::string> toolCallNames{};       // every tools/call "name", as written, in order

    friend bool operator==(const RPCBodyInspection&, const RPCBodyInspection&) = default;
};

namespace RPCRequestInspection {

// Never fails: a body that is not JSON, not an object or an array of
// objects gives the empty inspection.
[[nodiscard]] RPCBodyInspection inspectBody(std::string_view body);
// The tool table's canonical name of a name as a client wrote it, trimmed
// and lower-cased first (the engine's own reading keeps letter case).
[[nodiscard]] std::string canonicalToolName(std::string_view name);
// Whether a call of `name` (as written) with `arguments` is mutating.
[[nodiscard]] bool isMutatingToolCall(std::string_view name, const Json& arguments);
// Whether only a commander session may call `name` (as written).
[[nodiscard]] bool requiresCommanderProfile(std::string_view name);

}  // namespace RPCRequestInspection

}  // namespace kestrane
