#pragma once
// Small helpers shared by the program entry, the operator-command router and
// the operator commands: finding the first subcommand of a command line,
// reading an option value, asking whether the approval window is requested,
// and writing one JSON result or error object.

#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/Environment.h"
#include "support/JsonFwd.h"

namespace kestrane::RemoteCommands {

// The 51 options whose next argument is their value ("--session", "-s",
// "--format", ...): skipped as a pair when looking for the first subcommand.
[[nodiscard]] std::span<const std::string_view> valuedFlags();
[[nodiscard]] bool isValuedFlag(std::string_view argument);

// The first subcommand of `arguments` (program path first): from the second
// argument on, a valued flag is skipped with the argument after it, any other
// argument beginning with "-" alone; the first remaining argument. nullopt for
// fewer than two arguments or when nothing remains.
[[nodiscard]] std::optional<std::string> firstSubcommand(const std::vector<std::string>& arguments);

// --approval-hud present, or KESTRANE_APPROVAL_HUD exactly "1".
[[nodiscard]] bool isApprovalHUDRequested(const std::vector<std::string>& arguments,
                                          const Environment& environment = ProcessEnvironment::instance());

// The argument after the first occurrence of `flag`; nullopt when the flag is
// absent, last, or followed by an argument that begins with "-". Later
// occurrences are never looked at. The operator commands' rule (the handover
// command and the other operator subcommands read with it); the start-up
// options use CommanderBootstrap::flagValue, which takes the next argument
// whatever it is. The two differ on purpose.
[[nodiscard]] std::optional<std::string> flagValue(std::string_view flag,
                                                   const std::vector<std::string>& arguments);

// The first positional argument after the first `marker`: the arguments after
// it are read two at a time, an argument that does not begin with "--" is the
// answer and one that does is a flag taken with one value. nullopt without the
// marker or when nothing is left. A flag without a value (such as "--mock")
// between the marker and the positional shifts the pairing.
[[nodiscard]] std::optional<std::string> positionalAfter(std::string_view marker,
                                                         const std::vector<std::string>& arguments);

// The argument after every occurrence of `flag`, in order. An occurrence that
// is last or followed by an argument beginning with "-" yields nothing, and
// that following argument is examined as an argument of its own.
[[nodiscard]] std::vector<std::string> flagValues(std::string_view flag, const std::vector<std::string>& arguments);

// `object` pretty-printed with sorted keys and one line feed, on `out`
// (standard output by default). A value that cannot be serialized writes
// nothing.
void writeJSON(const Json& object, std::ostream& out = std::cout);

// {"error_code": code, "message": message, "ok": false} in the same form, on
// `err` (standard error by default).
void writeJSONError(std::string_view code, std::string_view message, std::ostream& err = std::cerr);

}  // namespace kestrane::RemoteCommands
