#pragma once
// The catalogue of the commander tools as tools/list shows them: name,
// description, argument schema and the four hints. The pack filters these
// lists and may lower two hints; the lists themselves never change.

#include <vector>

#include "core/MCPTool.h"

namespace kestrane::CommanderToolRegistry {

// The fourteen file, process, screenshot and clipboard tools, catalogue order.
// Built once on first use (thread-safe); later reads return the same list.
[[nodiscard]] const std::vector<MCPTool>& allTools();
// The three workspace-note tools, catalogue order.
[[nodiscard]] const std::vector<MCPTool>& memoryTools();

}  // namespace kestrane::CommanderToolRegistry
