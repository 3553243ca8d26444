#pragma once
// `kestrane mcp`: assembles the stdio MCP server and runs its read loop until
// standard input ends. In order: the hand-over to a running app broker, the
// broker context and its tool gate (ORVANTO_MCP_BROKER_CONTEXT), the audit
// log, the interaction settings, the approval store, the approval window, the
// capability profile, the desktop service (approval required for every
// mutation), and the engine with the commander tool pack when the commander
// profile is chosen.
//
// Every start-up failure writes exactly one tagged line to the error stream
// and returns a fixed status (describeStartupFailure); after the read loop
// ends the status is 0.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/ProgramEntry.h"
#include "cli/CommandLine.h"
#include "core/PlatformAccessibilityDriver.h"

namespace kestrane {

// The fatal line (without line feed) and exit status of a failure while the
// interaction settings, approval store, approval window, capability profile
// or desktop service were being built:
//   PermissionGrantError   "[ORVANTO_GRANT_FATAL] <code>: <reason>", 78
//   WorkspaceMemoryError   "[ORVANTO_MEMORY_FATAL] <code>: <reason>", 78
//   ServiceError           "[ORVANTO_FATAL] <code>: <description>", its exit code
//   CommanderError         "[ORVANTO_COMMANDER_FATAL] <code>: <reason>", its exit code
//   anything else          "[ORVANTO_FATAL] Desktop service could not start: <description> Next: ...", 1
struct StartupFailure {
    std::string line;
    int32_t exitCode = 1;
};
[[nodiscard]] StartupFailure describeStartupFailure(const std::exception_ptr& error);

// Assembles and runs the server over host.inputFd/outputFd/errorFd; fatal
// lines go to *host.err. Returns the exit status. Never throws.
[[nodiscard]] int32_t runStdioServer(const CommandLine& commandLine, bool isMock,
                                     const std::shared_ptr<PlatformAccessibilityDriver>& driver,
                                     const ProgramHost& host);

}  // namespace kestrane
