#pragma once
// `kestrane connect`: serves this machine's MCP engine to a remote operator
// through an outbound reverse WebSocket tunnel to a relay, without a
// listening socket.
//
//   connect --endpoint <wss://...> (--operator <operatorKeyId> | --token <zvt_sess_...>)
//           [--allow-insecure-loopback-ws] [--ttl <s>] [--max-turns <n>] [--extended-ttl]
//           [--profile accessibility|commander] [--ca-cert <path>] [--once | --no-reconnect]
//           [--max-reconnects <n>] [--dry-run] [--mock] [--approval-hud]
//
// Returns 2 for refused arguments (INVALID_ARGUMENTS on the error stream) and
// 0 after a dry run; every other failure before the first connection is
// thrown for the router to report. Once connected it prints "connected" and
// parks the calling thread; a reconnect worker thread waits for the tunnel to
// drop, re-resolves and re-verifies the token before each try (so a revoked
// operator never gets back in), waits out a disconnect pause (printing the
// paused object every second) and the randomized back-off, prints
// "reconnected" with the count of reconnections, and gives up with exit 74
// after "--once", or once "--max-reconnects" reconnections have been used.
// With --mock the transport is in memory, unless KESTRANE_TEST_REAL_TRANSPORT
// is exactly "1" (the real tunnel over the mock desktop, for tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/OperatorContext.h"
#include "core/CapabilityProfile.h"
#include "core/RemoteTransportContract.h"
#include "remote/auth/ScopedTokenAuthority.h"

namespace kestrane {

namespace KestraneUpCommand {

// The session token `connect` presents, at start and before every
// reconnection: "--token" (else KESTRANE_REMOTE_TOKEN) trimmed, when not
// empty; else a token issued for "--operator" (trimmed, not empty) with the
// requested profile, "--ttl" (900 when absent or not a number),
// "--max-turns" (200 when absent or not an integer) and "--extended-ttl";
// else nullopt. The authority's refusal is thrown.
[[nodiscard]] std::optional<std::string> resolveConnectToken(const CommandLine& options,
                                                             ScopedTokenAuthority& authority,
                                                             CapabilityProfile requestedProfile,
                                                             const Environment& environment);

}  // namespace KestraneUpCommand

namespace RemoteCommands {

// What the command does around the tunnel; production values by default.
struct ConnectRuntime {
    // The transport; none: the mock with --mock (unless the test switch),
    // else the network driver.
    std::shared_ptr<RemoteTransportDriver> transport;
    // Runs once "connected" is printed; production never returns. When it
    // returns, the worker is stopped, the tunnel closed and 0 returned.
    std::function<void()> park;
    // Ends the process after the giving-up object was printed and both
    // streams flushed; production calls _exit (exit() would run static
    // destructors under the running transport threads).
    std::function<void(int32_t status)> exit;
    // Waits that many seconds (the pause re-check, the back-off).
    std::function<void(double seconds)> sleep;
};

int32_t runConnect(const OperatorInvocation& call);
int32_t runConnect(const OperatorInvocation& call, ConnectRuntime runtime);

}  // namespace RemoteCommands

}  // namespace kestrane
