#pragma once
// A ready-made stdio MCP server for code that embeds kestrane: one engine
// over a desktop service, without the start-up options, broker context,
// audit log or commander pack of `kestrane mcp` (see StdioServer.h for that
// assembly). The program itself does not use it.

#include <memory>

#include "app/ProgramEntry.h"
#include "core/DesktopServiceProtocol.h"
#include "core/PlatformAccessibilityDriver.h"
#include "mcp/MCPServerEngine.h"

namespace kestrane {

class MCPServer {
  public:
    // Builds a DesktopService around `driver` (none: this platform's stand-by
    // driver) with approval required, the physical keyboard allowed, the
    // isolated interaction mode, no application limit, session "default" and
    // 900-second tickets and references, over its default stores in the
    // runtime directory of host.environment. Throws std::runtime_error
    // "Failed to initialize MCPServer: <reason>" when the service cannot be
    // built.
    explicit MCPServer(std::shared_ptr<PlatformAccessibilityDriver> driver = nullptr,
                       const ProgramHost& host = {});
    // An engine over a given service.
    explicit MCPServer(std::shared_ptr<DesktopServiceProtocol> service, const ProgramHost& host = {});

    MCPServer(const MCPServer&) = delete;
    MCPServer& operator=(const MCPServer&) = delete;

    // The engine's read loop over host.inputFd, until the input ends.
    void run();

  private:
    std::unique_ptr<MCPServerEngine> engine_;
};

}  // namespace kestrane
