#pragma once
// What an operator subcommand (handover, pair, serve, ...) runs with: the
// environment it reads, the clock it stamps records with, the user whose
// runtime and configuration directories it uses, and the two streams its JSON
// results and JSON errors go to. Production uses the process's own; tests pass
// a MapEnvironment, a ManualClock and string streams.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/PlatformAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {

struct OperatorContext {
    const Environment& environment;
    const Clock& clock;
    uid_t uid;
    std::ostream& out;  // results: one pretty JSON object per command
    std::ostream& err;  // errors: one JSON error object

    // The process environment, the system clock, the real uid, std::cout and std::cerr.
    [[nodiscard]] static const OperatorContext& process();
};

// The command line of one operator subcommand, read once when the call is
// made; handlers ask it for their options and never walk the argument list.
// Every argument after the program path that begins with "-" is an occurrence
// of that option; its value is the argument after it unless that one is
// missing or begins with "-" too (so an option never takes another as its
// value).
class OperatorOptions {
  public:
    // `arguments` is the full argument list, program path first.
    explicit OperatorOptions(std::vector<std::string> arguments);

    // Whether `word` is one of the arguments after the program path.
    [[nodiscard]] bool has(std::string_view word) const;
    // The value of the first occurrence of `option`; nullopt when the option
    // is absent or its first occurrence has no value (later ones are not
    // looked at).
    [[nodiscard]] std::optional<std::string> value(std::string_view option) const;
    // The values of every occurrence of `option` that has one, in order.
    [[nodiscard]] std::vector<std::string> values(std::string_view option) const;
    // The first positional argument after the first `marker`, by the rule of
    // RemoteCommands::positionalAfter.
    [[nodiscard]] std::optional<std::string> positionalAfter(std::string_view marker) const;
    // The first argument (the program path as started); "" when there is none.
    [[nodiscard]] const std::string& programPath() const;
    // The whole list, for the readers that the servers share with the stdio
    // server (interaction settings, the commander profile, whose rule lets a
    // value begin with "-") and for the commands that check every word
    // (setup-agents' unknown options, the governance and proxy parsers).
    [[nodiscard]] const std::vector<std::string>& arguments() const { return arguments_; }

  private:
    std::vector<std::string> arguments_;
    // Each option's occurrences in order, with the value each one took.
    std::map<std::string, std::vector<std::optional<std::string>>, std::less<>> occurrences_;
};

// One call of an operator subcommand. Every reference outlives the call.
struct OperatorInvocation {
    const OperatorOptions& options;
    std::string_view subcommand;
    const std::shared_ptr<PlatformAccessibilityDriver>& driver;
    bool isMock;
    const OperatorContext& context;
};

// Returns the exit status, or throws an error that the router reports.
using OperatorHandler = std::function<int32_t(const OperatorInvocation&)>;

}  // namespace kestrane
