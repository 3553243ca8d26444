#include "mcp/ToolRegistry.h"

#include "mcp/ToolTable.h"

namespace kestrane::ToolRegistry {

namespace {

std::vector<MCPTool> buildCatalogue() {
    std::vector<MCPTool> tools;
    for (const ToolRecord& record : ToolTable::all()) {
        if (record.catalogueEntry != nullptr) tools.push_back(record.catalogueEntry());
    }
    return tools;
}

}  // namespace

const std::vector<MCPTool>& allTools() {
    // A function-local static: initialised exactly once, safely under
    // concurrent first use.
    static const std::vector<MCPTool> tools = buildCatalogue();
    return tools;
}

bool isCoreToolName(std::string_view name) {
    for (const MCPTool& tool : allTools()) {
        if (tool.name == name) return true;
    }
    return false;
}

}  // namespace kestrane::ToolRegistry
