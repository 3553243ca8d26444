#pragma once
// The tool description that the MCP "tools/list" answer carries. Plain records;
// their wire mapping and the constructors that derive titles live with the MCP
// engine.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/AnyCodable.h"

namespace kestrane {

// One property of a tool's argument schema.
struct MCPToolProperty {
    std::string type;
    std::string description;
    std::optional<AnyCodable> defaultValue;  // JSON key "default"
    std::optional<int64_t> minimum;
    std::optional<int64_t> maximum;
    std::optional<std::vector<std::string>> enumValues;  // JSON key "enum"

    friend bool operator==(const MCPToolProperty&, const MCPToolProperty&) = default;
};

// The JSON Schema object of a tool's arguments.
struct MCPToolInputSchema {
    std::string type = "object";
    std::map<std::string, MCPToolProperty> properties;
    std::optional<std::vector<std::string>> required;
    std::optional<bool> additionalProperties;

    friend bool operator==(const MCPToolInputSchema&, const MCPToolInputSchema&) = default;
};

struct MCPToolAnnotations {
    std::string title;
    std::optional<bool> readOnlyHint;
    std::optional<bool> destructiveHint;
    std::optional<bool> idempotentHint;
    std::optional<bool> openWorldHint;

    friend bool operator==(const MCPToolAnnotations&, const MCPToolAnnotations&) = default;
};

// One entry of the tools list. Each hint is announced twice, at the top level
// and inside `annotations`; whoever builds a tool keeps the two in step and
// keeps `annotations.title` equal to `title`.
struct MCPTool {
    std::string name;
    std::string title;
    std::string description;
    MCPToolInputSchema inputSchema;
    MCPToolAnnotations annotations;
    std::optional<bool> readOnlyHint;
    std::optional<bool> destructiveHint;
    std::optional<bool> idempotentHint;
    std::optional<bool> openWorldHint;

    friend bool operator==(const MCPTool&, const MCPTool&) = default;
};

}  // namespace kestrane
