#pragma once
// The question the MCP engine asks before it lists or runs a tool.

#include <string_view>

namespace kestrane {

class MCPToolFilter {
  public:
    virtual ~MCPToolFilter() = default;
    // Whether the tool of this name may be offered and called. Must not block
    // for long and must be callable from any thread.
    [[nodiscard]] virtual bool isToolAllowed(std::string_view toolName) const = 0;
};

}  // namespace kestrane
