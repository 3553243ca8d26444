#include "remote/http/RPCRequestInspection.h"

#include <exception>
#include <type_traits>
#include <variant>

#include "mcp/PlainRequest.h"
#include "mcp/ToolTable.h"
#include "support/Json.h"

namespace kestrane::RPCRequestInspection {

namespace {

std::optional<std::string> textMemberOf(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string canonicalToolName(std::string_view name) {
    return ToolTable::canonicalizeToolName(name, ToolTable::NameSpelling::folded);
}

bool isMutatingToolCall(std::string_view name, const Json& arguments) {
    return ToolTable::isMutatingCall(canonicalToolName(name), arguments);
}

bool requiresCommanderProfile(std::string_view name) {
    return ToolTable::requiresCommanderProfile(canonicalToolName(name));
}

RPCBodyInspection inspectBody(std::string_view body) {
    RPCBodyInspection inspection;
    if (body.empty()) return inspection;
    // The plain form of a small request carries no parameters this reading
    // needs unless it is "initialize" or "tools/call": its id is all there is
    // to read, without a DOM. The scan reads what the strict parser would.
    if (const std::optional<PlainRequest> plain = scanPlainRequest(body);
        plain && plain->method != "initialize" && plain->method != "tools/call") {
        inspection.requestId = plainRequestId(*plain);
        return inspection;
    }
    Json parsed;
    try {
        parsed = parseJson(body);
    } catch (const std::exception&) {
        return inspection;
    }
    std::vector<const Json*> messages;
    if (parsed.is_object()) {
        messages.push_back(&parsed);
    } else if (parsed.is_array()) {
        for (const Json& element : parsed) {
            if (!element.is_object()) return inspection;
            messages.push_back(&element);
        }
    } else {
        return inspection;
    }
    if (messages.empty()) return inspection;

    inspection.requestId = extractJSONRPCId(*messages.front());
    static const Json kNoArguments = Json::object();
    for (const Json* message : messages) {
        const std::optional<std::string> method = textMemberOf(*message, "method");
        if (!method) continue;
        if (*method == "initialize") {
            inspection.isInitialize = true;
            continue;
        }
        if (*method != "tools/call") continue;
        inspection.hasToolCall = true;
        const auto params = message->find("params");
        if (params == message->end() || !params->is_object()) continue;
        const std::optional<std::string> name = textMemberOf(*params, "name");
        if (!name) continue;
        inspection.toolCallNames.push_back(*name);
        const auto found = params->find("arguments");
        const Json& arguments = found != params->end() && found->is_object() ? *found : kNoArguments;
        if (!isMutatingToolCall(*name, arguments)) continue;
        inspection.hasMutatingToolCall = true;
        if (!inspection.primaryMutatingToolName)
            inspection.primaryMutatingToolName = canonicalToolName(*name);
        if (!inspection.approvalTicketId) {
            inspection.approvalTicketId = textMemberOf(arguments, "approval_ticket");
            if (!inspection.approvalTicketId)
                inspection.approvalTicketId = textMemberOf(arguments, "approvalTicket");
        }
    }
    return inspection;
}

}  // namespace kestrane::RPCRequestInspection
