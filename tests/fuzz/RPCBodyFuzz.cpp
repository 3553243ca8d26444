// What the router reads from a request body before the engine runs it: the
// JSON-RPC inspection never fails and is consistent with itself, tool names
// canonicalize to a fixed point, and the /mcp/approve body is a signed
// approval request that writes back to itself, or a decoding refusal.

#include "FuzzSupport.h"
#include "core/RemoteContracts.h"
#include "remote/http/StreamableHTTPRouter.h"
#include "support/Json.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    const RPCBodyInspection inspection = StreamableHTTPRouter::inspectRPCBodyDetailed(text);
    if (inspection.hasMutatingToolCall) {
        fuzz::require(inspection.hasToolCall, "a mutating tool call that is no tool call");
        fuzz::require(inspection.primaryMutatingToolName.has_value(), "a mutating tool call without its name");
    }
    fuzz::require(inspection.hasToolCall || inspection.toolCallNames.empty(), "tool names without a tool call");
    for (const std::string& name : inspection.toolCallNames) {
        const std::string canonical = StreamableHTTPRouter::canonicalizeToolName(name);
        fuzz::require(StreamableHTTPRouter::canonicalizeToolName(canonical) == canonical,
                      "a canonical tool name changes when canonicalized again");
    }
    fuzz::require(StreamableHTTPRouter::canonicalizeToolName(StreamableHTTPRouter::canonicalizeToolName(text)) ==
                      StreamableHTTPRouter::canonicalizeToolName(text),
                  "canonicalizing a tool name twice changes it");

    Json json;
    try {
        json = parseJson(text);
    } catch (const JsonParseError&) {
        return 0;
    }
    SignedApprovalRequest request;
    try {
        request = signedApprovalRequestFromJson(json);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::require(signedApprovalRequestFromJson(toJson(request)) == request,
                  "an approval request does not read back from its written form");
    return 0;
}
