#include "mcp/MCPTypes.h"

#include <functional>

#include "core/JsonDecoding.h"
#include "support/Numbers.h"

namespace kestrane {

// ---------------------------------------------------------------------------
// Request id

Json JSONRPCId::toJson() const {
    switch (kind()) {
        case Kind::string:
            return Json(std::get<std::string>(value_));
        case Kind::number:
            return Json(std::get<int64_t>(value_));
        case Kind::null:
            break;
    }
    return Json(nullptr);
}

JSONRPCId JSONRPCId::fromJson(const Json& json) {
    if (json.is_string()) return string(json.get<std::string>());
    if (std::optional<int64_t> n = jsonInt64(json)) return number(*n);
    return null();
}

size_t JSONRPCIdHash::operator()(const JSONRPCId& id) const noexcept {
    const auto& raw = id.rawValue();
    size_t payload = 0;
    if (const auto* text = std::get_if<std::string>(&raw)) payload = std::hash<std::string>{}(*text);
    if (const auto* n = std::get_if<int64_t>(&raw)) payload = std::hash<int64_t>{}(*n);
    return payload * 31 + raw.index();
}

std::optional<JSONRPCId> extractJSONRPCId(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find("id");
    if (it == message.end()) return std::nullopt;
    const Json& id = *it;
    if (id.is_string()) return JSONRPCId::string(id.get<std::string>());
    if (id.is_boolean()) return JSONRPCId::number(id.get<bool>() ? 1 : 0);
    if (std::optional<int64_t> n = jsonInt64(id)) return JSONRPCId::number(*n);
    if (std::optional<double> d = jsonDouble(id)) {
        if (std::optional<int64_t> truncated = truncateToInt64(*d)) return JSONRPCId::number(*truncated);
    }
    return JSONRPCId::null();
}

// ---------------------------------------------------------------------------
// Errors and envelopes

const JSONRPCError& JSONRPCError::parseError() {
    static const JSONRPCError error{-32700, "Parse error: Invalid JSON", std::nullopt};
    return error;
}

const JSONRPCError& JSONRPCError::invalidRequest() {
    static const JSONRPCError error{-32600, "Invalid Request: Malformed JSON-RPC 2.0 envelope", std::nullopt};
    return error;
}

JSONRPCError JSONRPCError::messageTooLarge(size_t limit) {
    return {-32600, "Invalid Request: Message longer than " + std::to_string(limit) + " bytes", std::nullopt};
}

const JSONRPCError& JSONRPCError::serverNotInitialized() {
    static const JSONRPCError error{-32002, "Server not initialized: 'initialize' must precede tool requests",
                                    std::nullopt};
    return error;
}

JSONRPCError JSONRPCError::methodNotFound(std::string_view method) {
    return {-32601, "Method not found: '" + std::string(method) + "'", std::nullopt};
}

JSONRPCError JSONRPCError::internalError(std::string_view detail) {
    return {-32603, "Internal error: " + std::string(detail), std::nullopt};
}

JSONRPCError JSONRPCError::invalidParams(std::string_view detail) {
    return {-32602, "Invalid params: " + std::string(detail), std::nullopt};
}

JSONRPCResponse JSONRPCResponse::withResult(std::optional<JSONRPCId> id, AnyCodable result) {
    return {"2.0", std::move(id), std::move(result), std::nullopt};
}

JSONRPCResponse JSONRPCResponse::withError(std::optional<JSONRPCId> id, JSONRPCError error) {
    return {"2.0", std::move(id), std::nullopt, std::move(error)};
}

namespace {

Json anyCodableMapToJson(const AnyCodableMap& map) {
    Json out = Json::object();
    for (const auto& [key, value] : map) out[key] = value.toJson();
    return out;
}

AnyCodableMap anyCodableMapFromJson(const Json& json, std::string_view key) {
    if (!json.is_object()) {
        throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, std::string(key),
                              "Expected an object for key '" + std::string(key) + "'.");
    }
    AnyCodableMap out;
    for (const auto& [name, value] : json.items()) out.emplace(name, AnyCodable::fromJson(value));
    return out;
}

// An "id" member: missing or null reads as absent.
std::optional<JSONRPCId> readOptionalId(const Json& object) {
    const Json* id = jsonread::optionalMember(object, "id");
    if (id == nullptr) return std::nullopt;
    return JSONRPCId::fromJson(*id);
}

std::vector<std::string> stringList(const Json& json, std::string_view key) {
    if (!json.is_array()) {
        throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, std::string(key),
                              "Expected an array for key '" + std::string(key) + "'.");
    }
    std::vector<std::string> out;
    for (const Json& item : json) out.push_back(jsonread::asString(item, key));
    return out;
}

}  // namespace

Json toJson(const JSONRPCError& error) {
    Json j = {{"code", error.code}, {"message", error.message}};
    if (error.data) j["data"] = error.data->toJson();
    return j;
}

Json toJson(const JSONRPCRequest& request) {
    Json j = {{"jsonrpc", request.jsonrpc}, {"method", request.method}};
    if (request.id) j["id"] = request.id->toJson();
    if (request.params) j["params"] = anyCodableMapToJson(*request.params);
    return j;
}

Json toJson(const JSONRPCResponse& response) {
    Json j = {{"jsonrpc", response.jsonrpc}};
    if (response.id) j["id"] = response.id->toJson();
    if (response.result) j["result"] = response.result->toJson();
    if (response.error) j["error"] = toJson(*response.error);
    return j;
}

JSONRPCError jsonRpcErrorFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "JSONRPCError");
    JSONRPCError error;
    error.code = readInt64(json, "code");
    error.message = readString(json, "message");
    if (const Json* data = optionalMember(json, "data")) error.data = AnyCodable::fromJson(*data);
    return error;
}

JSONRPCRequest jsonRpcRequestFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "JSONRPCRequest");
    JSONRPCRequest request;
    request.jsonrpc = readString(json, "jsonrpc");
    request.id = readOptionalId(json);
    request.method = readString(json, "method");
    if (const Json* params = optionalMember(json, "params"))
        request.params = anyCodableMapFromJson(*params, "params");
    return request;
}

JSONRPCResponse jsonRpcResponseFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "JSONRPCResponse");
    JSONRPCResponse response;
    response.jsonrpc = readString(json, "jsonrpc");
    response.id = readOptionalId(json);
    if (const Json* result = optionalMember(json, "result")) response.result = AnyCodable::fromJson(*result);
    if (const Json* error = optionalMember(json, "error")) response.error = jsonRpcErrorFromJson(*error);
    return response;
}

// ---------------------------------------------------------------------------
// Tool descriptions

std::string humanizeToolName(std::string_view name) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('_', start);
        if (end == std::string_view::npos) end = name.size();
        if (end > start) segments.emplace_back(name.substr(start, end - start));
        start = end + 1;
    }
    if (segments.empty()) return std::string(name);

    // Tool names are ASCII; letters outside ASCII pass unchanged.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    std::string out;
    for (std::string& segment : segments) {
        for (char& c : segment) c = lower(c);
        std::string word;
        if (segment == "proc") {
            word = "Process";
        } else if (segment == "fs" || segment == "pty" || segment == "id" || segment == "ui" || segment == "os" ||
                   segment == "mcp") {
            word = segment;
            for (char& c : word) c = upper(c);
        } else {
            word = segment;
            word[0] = upper(word[0]);
        }
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

MCPTool makeMCPTool(std::string name, std::optional<std::string> title, std::string description,
                    MCPToolInputSchema inputSchema, std::optional<bool> readOnlyHint,
                    std::optional<bool> destructiveHint, std::optional<bool> idempotentHint,
                    std::optional<bool> openWorldHint) {
    MCPTool tool;
    tool.title = title ? std::move(*title) : humanizeToolName(name);
    tool.name = std::move(name);
    tool.description = std::move(description);
    tool.inputSchema = std::move(inputSchema);
    tool.annotations =
        MCPToolAnnotations{tool.title, readOnlyHint, destructiveHint, idempotentHint, openWorldHint};
    tool.readOnlyHint = readOnlyHint;
    tool.destructiveHint = destructiveHint;
    tool.idempotentHint = idempotentHint;
    tool.openWorldHint = openWorldHint;
    return tool;
}

Json toJson(const MCPToolProperty& property) {
    Json j = {{"type", property.type}, {"description", property.description}};
    if (property.defaultValue) j["default"] = property.defaultValue->toJson();
    jsonwrite::putOptional(j, "minimum", property.minimum);
    jsonwrite::putOptional(j, "maximum", property.maximum);
    jsonwrite::putOptional(j, "enum", property.enumValues);
    return j;
}

Json toJson(const MCPToolInputSchema& schema) {
    Json properties = Json::object();
    for (const auto& [name, property] : schema.properties) properties[name] = toJson(property);
    Json j = {{"type", schema.type}, {"properties", std::move(properties)}};
    jsonwrite::putOptional(j, "required", schema.required);
    jsonwrite::putOptional(j, "additionalProperties", schema.additionalProperties);
    return j;
}

Json toJson(const MCPToolAnnotations& annotations) {
    Json j = {{"title", annotations.title}};
    jsonwrite::putOptional(j, "readOnlyHint", annotations.readOnlyHint);
    jsonwrite::putOptional(j, "destructiveHint", annotations.destructiveHint);
    jsonwrite::putOptional(j, "idempotentHint", annotations.idempotentHint);
    jsonwrite::putOptional(j, "openWorldHint", annotations.openWorldHint);
    return j;
}

Json toJson(const MCPTool& tool) {
    Json j = {{"name", tool.name},
              {"title", tool.title},
              {"description", tool.description},
              {"inputSchema", toJson(tool.inputSchema)},
              {"annotations", toJson(tool.annotations)}};
    jsonwrite::putOptional(j, "readOnlyHint", tool.readOnlyHint);
    jsonwrite::putOptional(j, "destructiveHint", tool.destructiveHint);
    jsonwrite::putOptional(j, "idempotentHint", tool.idempotentHint);
    jsonwrite::putOptional(j, "openWorldHint", tool.openWorldHint);
    return j;
}

MCPToolProperty mcpToolPropertyFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "MCPToolProperty");
    MCPToolProperty property;
    property.type = readString(json, "type");
    property.description = readString(json, "description");
    if (const Json* value = optionalMember(json, "default"))
        property.defaultValue = AnyCodable::fromJson(*value);
    property.minimum = readOptionalInt64(json, "minimum");
    property.maximum = readOptionalInt64(json, "maximum");
    if (const Json* values = optionalMember(json, "enum")) property.enumValues = stringList(*values, "enum");
    return property;
}

MCPToolInputSchema mcpToolInputSchemaFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "MCPToolInputSchema");
    MCPToolInputSchema schema;
    schema.type = readString(json, "type");
    const Json& properties = requiredMember(json, "properties");
    requireObject(properties, "properties");
    for (const auto& [name, value] : properties.items())
        schema.properties.emplace(name, mcpToolPropertyFromJson(value));
    if (const Json* required = optionalMember(json, "required"))
        schema.required = stringList(*required, "required");
    schema.additionalProperties = readOptionalBool(json, "additionalProperties");
    return schema;
}

MCPToolAnnotations mcpToolAnnotationsFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "MCPToolAnnotations");
    MCPToolAnnotations annotations;
    annotations.title = readString(json, "title");
    annotations.readOnlyHint = readOptionalBool(json, "readOnlyHint");
    annotations.destructiveHint = readOptionalBool(json, "destructiveHint");
    annotations.idempotentHint = readOptionalBool(json, "idempotentHint");
    annotations.openWorldHint = readOptionalBool(json, "openWorldHint");
    return annotations;
}

MCPTool mcpToolFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "MCPTool");
    MCPTool tool;
    tool.name = readString(json, "name");
    tool.title = readString(json, "title");
    tool.description = readString(json, "description");
    tool.inputSchema = mcpToolInputSchemaFromJson(requiredMember(json, "inputSchema"));
    tool.annotations = mcpToolAnnotationsFromJson(requiredMember(json, "annotations"));
    tool.readOnlyHint = readOptionalBool(json, "readOnlyHint");
    tool.destructiveHint = readOptionalBool(json, "destructiveHint");
    tool.idempotentHint = readOptionalBool(json, "idempotentHint");
    tool.openWorldHint = readOptionalBool(json, "openWorldHint");
    return tool;
}

// ---------------------------------------------------------------------------
// Tool-call result

CallToolResult CallToolResult::text(std::string text, bool isError) {
    return CallToolResult{{MCPToolContent{"text", std::move(text)}}, isError};
}

Json toJson(const MCPToolContent& content) {
    return Json{{"type", content.type}, {"text", content.text}};
}

Json toJson(const CallToolResult& result) {
    Json content = Json::array();
    for (const MCPToolContent& item : result.content) content.push_back(toJson(item));
    return Json{{"content", std::move(content)}, {"isError", result.isError}};
}

MCPToolContent mcpToolContentFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "MCPToolContent");
    return MCPToolContent{readString(json, "type"), readString(json, "text")};
}

CallToolResult callToolResultFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "CallToolResult");
    CallToolResult result;
    result.content = readArray<MCPToolContent>(json, "content", mcpToolContentFromJson);
    result.isError = readBool(json, "isError");
    return result;
}

// ---------------------------------------------------------------------------
// Redacted ticket

Json toJson(const RedactedTicketResponse& r) {
    Json j = {{"ticket_id", r.ticketId},
              {"action", r.action},
              {"ref_id", r.refId},
              {"status", r.status},
              {"target_digest", r.targetDigest},
              {"arguments_digest", r.argumentsDigest},
              {"created_at", r.createdAt},
              {"expires_at", r.expiresAt},
              {"instructions", r.instructions}};
    jsonwrite::putOptional(j, "role", r.role);
    jsonwrite::putOptional(j, "target", r.target);
    return j;
}

RedactedTicketResponse redactedTicketResponseFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "RedactedTicketResponse");
    RedactedTicketResponse r;
    r.ticketId = readString(json, "ticket_id");
    r.action = readString(json, "action");
    r.refId = readString(json, "ref_id");
    r.role = readOptionalString(json, "role");
    r.status = readString(json, "status");
    r.targetDigest = readString(json, "target_digest");
    r.argumentsDigest = readString(json, "arguments_digest");
    r.createdAt = readDouble(json, "created_at");
    r.expiresAt = readDouble(json, "expires_at");
    r.instructions = readString(json, "instructions");
    r.target = readOptionalString(json, "target");
    return r;
}

}  // namespace kestrane
