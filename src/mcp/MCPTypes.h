#pragma once
// The records in which the server speaks JSON-RPC 2.0 and MCP: the request id,
// the request, response and error envelopes with the standard errors, the
// wire form of the tool descriptions (records in core/MCPTool.h), the tool-call
// result and the redacted view of an approval ticket.
//
// JSON rules shared by every record here: keys are the field names
// (RedactedTicketResponse alone uses snake_case); an optional field without a
// value is left out, never written as null; readers throw JsonDecodeError for
// a missing or mistyped required member, read null or a missing optional as
// absent, and ignore unknown keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/AnyCodable.h"
#include "core/JsonDecodeError.h"
#include "core/MCPTool.h"
#include "support/JsonFwd.h"

namespace kestrane {

// ---------------------------------------------------------------------------
// Request id

class JSONRPCId {
  public:
    enum class Kind { string, number, null };
    using RawValue = std::variant<std::string, int64_t, std::nullptr_t>;

    [[nodiscard]] static JSONRPCId string(std::string text) { return JSONRPCId(RawValue(std::move(text))); }
    [[nodiscard]] static JSONRPCId number(int64_t value) { return JSONRPCId(RawValue(value)); }
    [[nodiscard]] static JSONRPCId null() { return JSONRPCId(RawValue(nullptr)); }

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The id as a plain value: the text, the integer or the null marker.
    [[nodiscard]] const RawValue& rawValue() const { return value_; }

    // A JSON string, a JSON integer or null.
    [[nodiscard]] Json toJson() const;
    // The strict decoding of an id: null, an int64 integer or a string; any
    // other value (a fraction, a boolean, an array, an object) reads as null.
    // Never throws.
    [[nodiscard]] static JSONRPCId fromJson(const Json& json);

    friend bool operator==(const JSONRPCId&, const JSONRPCId&) = default;

  private:
    explicit JSONRPCId(RawValue value) : value_(std::move(value)) {}
    RawValue value_;
};

// Hash over the case index (0 string, 1 number, 2 null) and the payload.
struct JSONRPCIdHash {
    [[nodiscard]] size_t operator()(const JSONRPCId& id) const noexcept;
};

// The id as the engine reads it out of an incoming message: no "id" key gives
// nullopt; null, an object or an array gives the null id; a string its text;
// a number its integer value with the fraction dropped, JSON true and false
// counting as 1 and 0. A number whose integer part lies outside int64 gives
// the null id (a cast would be undefined). Never throws; a non-object
// message has no id.
[[nodiscard]] std::optional<JSONRPCId> extractJSONRPCId(const Json& message);

// ---------------------------------------------------------------------------
// Errors and envelopes

struct JSONRPCError {
    int64_t code = 0;
    std::string message;
    std::optional<AnyCodable> data;

    // -32700, -32600 and -32002: the constant errors.
    [[nodiscard]] static const JSONRPCError& parseError();
    [[nodiscard]] static const JSONRPCError& invalidRequest();
    [[nodiscard]] static const JSONRPCError& serverNotInitialized();
    // -32601 "Method not found: '<method>'".
    [[nodiscard]] static JSONRPCError methodNotFound(std::string_view method);
    // -32603 "Internal error: <detail>".
    [[nodiscard]] static JSONRPCError internalError(std::string_view detail);
    // -32602 "Invalid params: <detail>".
    [[nodiscard]] static JSONRPCError invalidParams(std::string_view detail);
    // -32600 "Invalid Request: Message longer than <limit> bytes", for a line
    // the stdio loop refuses to read.
    [[nodiscard]] static JSONRPCError messageTooLarge(size_t limit);

    friend bool operator==(const JSONRPCError&, const JSONRPCError&) = default;
};

struct JSONRPCRequest {
    std::string jsonrpc = "2.0";
    std::optional<JSONRPCId> id;
    std::string method;
    std::optional<AnyCodableMap> params;

    friend bool operator==(const JSONRPCRequest&, const JSONRPCRequest&) = default;
};

struct JSONRPCResponse {
    std::string jsonrpc = "2.0";
    std::optional<JSONRPCId> id;  // absent: no "id" key; the null id: "id": null
    std::optional<AnyCodable> result;
    std::optional<JSONRPCError> error;

    [[nodiscard]] static JSONRPCResponse withResult(std::optional<JSONRPCId> id, AnyCodable result);
    [[nodiscard]] static JSONRPCResponse withError(std::optional<JSONRPCId> id, JSONRPCError error);

    friend bool operator==(const JSONRPCResponse&, const JSONRPCResponse&) = default;
};

[[nodiscard]] Json toJson(const JSONRPCError& error);
[[nodiscard]] Json toJson(const JSONRPCRequest& request);
[[nodiscard]] Json toJson(const JSONRPCResponse& response);
// A JSON null "id" reads as an absent id, not as the null id.
[[nodiscard]] JSONRPCError jsonRpcErrorFromJson(const Json& json);
[[nodiscard]] JSONRPCRequest jsonRpcRequestFromJson(const Json& json);
[[nodiscard]] JSONRPCResponse jsonRpcResponseFromJson(const Json& json);

// ---------------------------------------------------------------------------
// Tool descriptions (records in core/MCPTool.h)

// The title of a tool name: the "_"-separated words, each capitalised, joined
// with single spaces; "proc" reads "Process" and fs, pty, id, ui, os and mcp
// are upper-cased. A name without words comes back unchanged.
[[nodiscard]] std::string humanizeToolName(std::string_view name);

// Builds a tool that keeps the invariants: a missing title is the humanized
// name, annotations carry the title and the same four hints as the top level.
[[nodiscard]] MCPTool makeMCPTool(std::string name, std::optional<std::string> title, std::string description,
                                  MCPToolInputSchema inputSchema,
                                  std::optional<bool> readOnlyHint = std::nullopt,
                                  std::optional<bool> destructiveHint = std::nullopt,
                                  std::optional<bool> idempotentHint = std::nullopt,
                                  std::optional<bool> openWorldHint = std::nullopt);

[[nodiscard]] Json toJson(const MCPToolProperty& property);
[[nodiscard]] Json toJson(const MCPToolInputSchema& schema);
[[nodiscard]] Json toJson(const MCPToolAnnotations& annotations);
[[nodiscard]] Json toJson(const MCPTool& tool);
[[nodiscard]] MCPToolProperty mcpToolPropertyFromJson(const Json& json);
[[nodiscard]] MCPToolInputSchema mcpToolInputSchemaFromJson(const Json& json);
[[nodiscard]] MCPToolAnnotations mcpToolAnnotationsFromJson(const Json& json);
// Derives nothing: name, title, description, inputSchema and annotations must
// all be present.
[[nodiscard]] MCPTool mcpToolFromJson(const Json& json);

// ---------------------------------------------------------------------------
// Tool-call result

struct MCPToolContent {
    std::string type = "text";
    std::string text;

    friend bool operator==(const MCPToolContent&, const MCPToolContent&) = default;
};

struct CallToolResult {
    std::vector<MCPToolContent> content;
    bool isError = false;

    // One "text" item holding `text`.
    [[nodiscard]] static CallToolResult text(std::string text, bool isError);

    friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};

[[nodiscard]] Json toJson(const MCPToolContent& content);
[[nodiscard]] Json toJson(const CallToolResult& result);
[[nodiscard]] MCPToolContent mcpToolContentFromJson(const Json& json);
[[nodiscard]] CallToolResult callToolResultFromJson(const Json& json);

// ---------------------------------------------------------------------------
// Redacted ticket

// What may be shown of an approval ticket: no typed text, field values,
// metadata or locator.
struct RedactedTicketResponse {
    std::string ticketId;
    std::string action;
    std::string refId;
    std::optional<std::string> role;
    std::string status;
    std::string targetDigest;
    std::string argumentsDigest;
    double createdAt = 0;
    double expiresAt = 0;
    std::string instructions;
    std::optional<std::string> target;  // what the ticket is for, in words (its metadata's "target")

    friend bool operator==(const RedactedTicketResponse&, const RedactedTicketResponse&) = default;
};

// Keys "ticket_id", "action", "ref_id", "role" (only when present), "status",
// "target_digest", "arguments_digest", "created_at", "expires_at",
// "instructions", "target" (only when present).
[[nodiscard]] Json toJson(const RedactedTicketResponse& response);
[[nodiscard]] RedactedTicketResponse redactedTicketResponseFromJson(const Json& json);

}  // namespace kestrane
