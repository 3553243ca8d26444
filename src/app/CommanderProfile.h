#pragma once
// The second half of a server process's start-up settings: the capability
// profile, and for the commander profile a ready commander tool pack. The
// stdio server calls it before it builds its desktop service and engine, and
// turns what it throws into its fatal line.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"
#include "commander/tools/CommanderMCPToolPack.h"
#include "core/ApprovalStoreProtocol.h"
#include "core/CapabilityProfile.h"
#include "core/CommanderContracts.h"
#include "support/Environment.h"

namespace kestrane::CommanderBootstrap {

// The profile type lives in core beside the remote records that carry it.
using kestrane::CapabilityProfile;

struct CommanderStartup {
    CapabilityProfile profile = CapabilityProfile::accessibility;
    std::shared_ptr<CommanderMCPToolPack> pack;  // set for the commander profile only
};

// In order:
// 1. the grants switch (--use-grants, else KESTRANE_USE_GRANTS=1), the memory
//    switch (--enable-memory, else KESTRANE_ENABLE_MEMORY=1), the value after
//    the first --profile;
// 2. with the grants switch, the default grant ledger is opened (its failure
//    is thrown) and its active workspace roots read (a failing read only
//    means no roots);
// 3. the profile: --profile's value; else commander when the grants switch is
//    on and there are grant roots; else accessibility;
// 4. any other name than "accessibility" or "commander" (exact) throws
//    ServiceError invalidParameter "--profile";
// 5. accessibility: no pack;
// 6. commander: KESTRANE_DISABLE_COMMANDER=1 throws profileToolDisabled
//    ("commander"); the roots are every --allow-root, then each grant root not
//    yet listed that exists on disk; no root at all gives the accessibility
//    profile when the grants switch is on and otherwise throws
//    invalidAllowRoot; then the configuration, the commander driver
//    (MockCommanderDriver when mocked, else the X11 commander driver when
//    DISPLAY opens, else UnsupportedCommanderDriver) and
//    the pack, whose failures (a refused root, a store that cannot open) are
//    thrown. With processes allowed, proc_start not filtered out and
//    children to run in the sandbox, the allow-roots must pass
//    ProcessSandbox::checkAllowRoots (its invalidAllowRoot is thrown).
//    Writes no file of its own. With processes allowed and the
//    automatic sandbox mode unable to confine children here, prints
//    ProcessSandbox::kUnsandboxedWarning once on host.warnings, or
//    ProcessSandbox::kUnfilteredWarning when it confines them without the
//    socket filter.
[[nodiscard]] CommanderStartup parseAndBuildPack(const CommandLine& commandLine, bool isMock,
                                                 std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                                                 CommanderPackHost host = {});

// Step 6's configuration alone (no file is touched): the auto-approval
// switches, --allow-tools, the capability switches and the sandbox mode.
[[nodiscard]] CommanderProfileConfig readProfileConfig(const CommandLine& commandLine,
                                                       std::vector<std::string> allowRoots, bool enableMemory,
                                                       bool useGrants, const Environment& environment);

}  // namespace kestrane::CommanderBootstrap
