#pragma once
// `kestrane handover`: a person grants, inspects and revokes the bounded
// shared-desktop handover consent of a session (one application, optionally
// one window, for a limited time). Granting also ends a human takeover of the
// session so that the agent can resume.
//
//   handover [--session <id> | -s <id>]                       report the grant
//   handover --grant --app <app> [--window <id>] [--ttl <s>] [--operator <name>]
//   handover --revoke-grant | --revoke-handover | --revoke [<session>] [--reason <text>]
//
// Option values follow the command line's common rule: a value that begins with "-" counts
// as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/OperatorContext.h"

namespace kestrane::RemoteCommands {

// The grant lifetime of `--ttl`: the value read as a decimal floating-point
// number; 120 seconds when absent, unreadable or not finite ("nan", "inf").
// The consent store clamps it to 1...900.
[[nodiscard]] double handoverLifetime(const std::optional<std::string>& ttlValue);

// Prints one pretty JSON object on context.out and returns 0; a missing --app
// with --grant prints the MISSING_ARGUMENT error object on context.err and
// returns 2. Store errors are thrown for the router to report.
int32_t runHandover(const CommandLine& options, const OperatorContext& context);

}  // namespace kestrane::RemoteCommands
