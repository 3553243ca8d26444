#pragma once
// Small helpers shared by the program entry, the operator-command router and
// the operator commands: the options that take a value, asking whether the
// approval window is requested, and writing one JSON result or error object.

#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"
#include "support/Environment.h"
#include "support/JsonFwd.h"

namespace kestrane::RemoteCommands {

// The 51 options whose next argument is their value ("--session", "-s",
// "--format", ...): skipped as a pair when looking for the first subcommand.
[[nodiscard]] std::span<const std::string_view> valuedFlags();
[[nodiscard]] bool isValuedFlag(std::string_view argument);

// --approval-hud present, or KESTRANE_APPROVAL_HUD exactly "1".
[[nodiscard]] bool isApprovalHUDRequested(const CommandLine& commandLine,
                                          const Environment& environment = ProcessEnvironment::instance());

// `object` pretty-printed with sorted keys and one line feed, on `out`
// (standard output by default). A value that cannot be serialized writes
// nothing.
void writeJSON(const Json& object, std::ostream& out = std::cout);

// {"error_code": code, "message": message, "ok": false} in the same form, on
// `err` (standard error by default).
void writeJSONError(std::string_view code, std::string_view message, std::ostream& err = std::cerr);

}  // namespace kestrane::RemoteCommands
