#pragma once
// `kestrane serve`: this machine's MCP engine behind a Streamable HTTP
// listener for remote clients holding a scoped session token.
//
//   serve [--host <address>] [--port <n>] [--tls-cert <path>] [--tls-key <path>]
//         [--allow-host <host>]... [--allow-origin <origin>]... [--profile accessibility|commander]
//         [--dry-run] [--mock] [--approval-hud]
//
// Defaults: 127.0.0.1, port 8765 (also for a value that is not a 16-bit
// decimal number), the accessibility profile. A refused --profile prints
// INVALID_ARGUMENTS and returns 2; --dry-run prints the plan and returns 0
// without touching a file; otherwise the stack is started, the "listening"
// object printed (with the port the listener bound), and the thread parks for
// the life of the process. With --mock the transport is in memory, unless
// KESTRANE_TEST_REAL_TRANSPORT is exactly "1" (the real listener over the
// mock desktop, for tests). Other failures are thrown for the router to
// report.

#include <cstdint>
#include <functional>

#include "app/OperatorContext.h"

namespace kestrane::RemoteCommands {

int32_t runServe(const OperatorInvocation& call);

// The same, with what the command does once it listens: production parks the
// thread forever; tests return, after which the listener is stopped and 0
// returned.
int32_t runServe(const OperatorInvocation& call, const std::function<void()>& park);

}  // namespace kestrane::RemoteCommands
