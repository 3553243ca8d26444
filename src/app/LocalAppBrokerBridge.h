#pragma once
// The local app broker: a long-running daemon that owns the desktop for other
// kestrane processes, and the hand-over of `kestrane mcp` to a running one.
// This build has no broker daemon: the daemon flag answers with one error
// line, and `kestrane mcp` always serves locally.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/PlatformAccessibilityDriver.h"
#include "support/Environment.h"

namespace kestrane::LocalAppBrokerBridge {

// Runs the daemon until it stops and returns its exit status. In this build:
// writes "[ERROR] The local app broker daemon is not available in this build
// yet." and one line feed to `err` and returns 1.
[[nodiscard]] int32_t runDaemon(const std::vector<std::string>& arguments,
                                const std::shared_ptr<PlatformAccessibilityDriver>& driver, bool isMock,
                                std::ostream& err);

// The exit status of a stdio session relayed to a running broker, or nullopt
// to serve locally: when mocked, with --no-app-broker or
// KESTRANE_DISABLE_APP_BROKER=1, when this process already has the
// accessibility permission, or when no live broker is recorded. No broker can
// be running in this build, so the answer is always nullopt.
[[nodiscard]] std::optional<int32_t> maybeDelegateMCPToRunningAppBroker(
    const std::vector<std::string>& arguments, bool isMock, const Environment& environment);

}  // namespace kestrane::LocalAppBrokerBridge
