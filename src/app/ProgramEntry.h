#pragma once
// The entry point of `kestrane`: from the command line parsed once
// (CommandLine), picks the desktop driver (--mock: the in-memory mock
// desktop; otherwise the Linux desktop driver, chosen on its first operation)
// and takes exactly one road:
//   1. --local-app-broker-daemon anywhere: the app broker daemon;
//   2. --mcp anywhere, or the first subcommand "mcp", without --help or -h:
//      the stdio MCP server (StdioServer.h), until standard input ends;
//   3. anything else: the operator-command router, and when it declines, the
//      desktop command-line runner.
// The returned status is the process's exit status.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/ApprovalHUDAttachment.h"
#include "cli/CommandLine.h"
#include "core/PlatformAccessibilityDriver.h"
#include "desktop/IsolationAttestor.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {

// What the program runs against. The defaults are the process's own; tests
// replace them. Pointed-to objects outlive the run.
struct ProgramHost {
    const Environment* environment = &ProcessEnvironment::instance();
    const Clock* clock = &SystemClock::instance();
    std::optional<uid_t> uid;  // the real uid when absent
    // The stdio server's JSON-RPC streams and its diagnostics.
    int inputFd = 0;
    int outputFd = 1;
    int errorFd = 2;
    // Everything else the program writes: command results (out), fatal
    // start-up lines, diagnostics and operator errors (err).
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    // The errno of the first write to `out` that failed (0: none, or not
    // known); absent: only the stream's own state tells.
    std::function<int()> outputError;
    // The virtual-machine detection behind the isolated interaction mode.
    IsolationAttestor::MachineModelProbe machineModelProbe = IsolationAttestor::readDmiMachineModel;
    // Builds the platform driver; absent: makePlatformDriver.
    std::function<std::shared_ptr<PlatformAccessibilityDriver>(bool isMock)> makeDriver;
    // Builds the approval window when one is asked for; absent: the
    // platform's own (a helper process on the X11 display).
    RemoteCommands::ApprovalWindowFactory makeApprovalWindow = {};

    [[nodiscard]] uid_t effectiveUid() const;
};

// The decisions of the entry point, made once from the arguments.
struct StartupDecision {
    bool isMock = false;    // "--mock" anywhere
    bool isDaemon = false;  // "--local-app-broker-daemon" anywhere
    std::optional<std::string> firstSubcommand;
    bool hasHelpFlag = false;     // "--help" or "-h" anywhere
    bool isMcpRequested = false;  // "--mcp" anywhere, or first subcommand "mcp"
    bool isMcp = false;           // requested and no help flag: start the stdio server

    friend bool operator==(const StartupDecision&, const StartupDecision&) = default;
};

[[nodiscard]] StartupDecision decideStartup(const CommandLine& commandLine);

// The platform entry's desktop driver (platform/Platform.h): a new
// MockAccessibilityDriver over `clock` when mocked, otherwise one that chooses
// the native or the stand-by driver on its first operation. `clock` and
// `environment` outlive the driver.
[[nodiscard]] std::shared_ptr<PlatformAccessibilityDriver> makePlatformDriver(
    bool isMock, const Clock& clock = SystemClock::instance(),
    const Environment& environment = ProcessEnvironment::instance());

// Ends a command whose results went to `out`: flushes it, and when a write to
// it failed (the stream went bad, or `writeError` is an errno), writes
// "[ERROR] Could not write to standard output: <reason>." to `err` and returns
// 1 in place of a status that claimed an outcome the lost output carried
// (0, or 5 with its approval ticket); any other failing status stays.
[[nodiscard]] int32_t finishStandardOutput(int32_t status, std::ostream& out, std::ostream& err, int writeError);

// Runs one of the three roads for the command line main parsed; every road
// is handed that record and none reads the argument list. The command roads
// end with finishStandardOutput; the stdio server and the daemon answer for
// their own output. Never throws.
[[nodiscard]] int32_t runProgram(const CommandLine& commandLine, const ProgramHost& host = {});

}  // namespace kestrane
