#pragma once
// The capability profile a server process starts with: "accessibility" (the
// desktop tools only) or "commander" (with jailed file and process tools).
// This build reads the choice; the commander tool pack itself is not part of
// it yet, so a server that would start the commander profile stops instead.

#include <string>
#include <string_view>
#include <vector>

#include "support/Environment.h"

namespace kestrane::CommanderBootstrap {

enum class CapabilityProfile { accessibility, commander };

// "accessibility" or "commander".
[[nodiscard]] std::string_view toString(CapabilityProfile profile);

// The profile of a server process:
// - the value after the first --profile (taken whatever it is, also one that
//   begins with "-"), compared exactly: "accessibility" or "commander", any
//   other name throws ServiceError invalidParameter for "--profile" with the
//   reason "Unsupported profile '<name>'. Expected 'accessibility' or
//   'commander'.";
// - without --profile: commander when the grants switch is on (--use-grants
//   or KESTRANE_USE_GRANTS=1), because the active workspace grants would
//   decide it; otherwise accessibility.
[[nodiscard]] CapabilityProfile readCapabilityProfile(const std::vector<std::string>& arguments,
                                                      const Environment& environment);

}  // namespace kestrane::CommanderBootstrap
