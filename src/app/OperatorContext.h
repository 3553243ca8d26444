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

#include "cli/CommandLine.h"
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

// One call of an operator subcommand. Every reference outlives the call.
struct OperatorInvocation {
    const CommandLine& options;  // the program's command line, parsed at the entry
    std::string_view subcommand;
    const std::shared_ptr<PlatformAccessibilityDriver>& driver;
    bool isMock;
    const OperatorContext& context;
};

// Returns the exit status, or throws an error that the router reports.
using OperatorHandler = std::function<int32_t(const OperatorInvocation&)>;

}  // namespace kestrane
