#pragma once
// The catalogue of the 17 core desktop tools, read from the tool table
// (mcp/ToolTable.h): the agent's only documentation of them, so names,
// descriptions, property names and bounds are part of the external interface.

#include <string_view>
#include <vector>

#include "core/MCPTool.h"

namespace kestrane::ToolRegistry {

// The 17 tools in catalogue order. Built once, on first use, thread-safely;
// never changes afterwards.
[[nodiscard]] const std::vector<MCPTool>& allTools();

// Whether `name` is exactly one of the 17 catalogue names.
[[nodiscard]] bool isCoreToolName(std::string_view name);

}  // namespace kestrane::ToolRegistry
