#include "app/ProgramEntry.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/LocalAppBrokerBridge.h"
#include "app/OperatorContext.h"
#include "app/RemoteCommands.h"
#include "app/StdioServer.h"
#include "cli/CLIRunner.h"
#include "cli/RemoteCommandHelpers.h"
#include "core/CLIExitCode.h"
#include "platform/Platform.h"

namespace kestrane {

namespace {

bool hasArgument(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

}  // namespace

uid_t ProgramHost::effectiveUid() const {
    return uid.value_or(::getuid());
}

StartupDecision decideStartup(const std::vector<std::string>& arguments) {
    StartupDecision decision;
    decision.isMock = hasArgument(arguments, "--mock");
    decision.isDaemon = hasArgument(arguments, "--local-app-broker-daemon");
    decision.firstSubcommand = RemoteCommands::firstSubcommand(arguments);
    decision.hasHelpFlag = hasArgument(arguments, "--help") || hasArgument(arguments, "-h");
    decision.isMcpRequested = hasArgument(arguments, "--mcp") || decision.firstSubcommand == "mcp";
    decision.isMcp = decision.isMcpRequested && !decision.hasHelpFlag;
    return decision;
}

std::shared_ptr<PlatformAccessibilityDriver> makePlatformDriver(bool isMock, const Clock& clock,
                                                                const Environment& environment) {
    return platform::Platform::pick(isMock, environment, clock).desktopDriver();
}

namespace {

int32_t runRoad(const std::vector<std::string>& arguments, const ProgramHost& host) {
    std::ostream& err = *host.err;
    try {
        const StartupDecision decision = decideStartup(arguments);
        const std::shared_ptr<PlatformAccessibilityDriver> driver =
            host.makeDriver ? host.makeDriver(decision.isMock)
                            : makePlatformDriver(decision.isMock, *host.clock, *host.environment);

        if (decision.isDaemon)
            return LocalAppBrokerBridge::runDaemon(
                arguments, driver, decision.isMock,
                {.environment = host.environment, .clock = host.clock, .uid = host.effectiveUid(), .out = host.out,
                 .err = &err});
        if (decision.isMcp) return runStdioServer(arguments, decision.isMock, driver, host);

        const OperatorContext context{*host.environment, *host.clock, host.effectiveUid(), *host.out, err};
        if (const std::optional<int32_t> status =
                RemoteCommands::maybeExecute(arguments, driver, decision.isMock, context)) {
            return *status;
        }
        CLIRunner runner(
            driver, nullptr, CLIRunner::streamWriter(*host.out), CLIRunner::streamWriter(err),
            CLIRunnerHost{.environment = host.environment, .clock = host.clock, .uid = host.uid});
        return runner.execute(arguments);
    } catch (const std::exception& error) {
        // Every road reports its own failures; this is the last guard.
        err << "[ERROR] " << error.what() << '\n';
    } catch (...) {
        err << "[ERROR] An unknown error occurred.\n";
    }
    err.flush();
    return 1;
}

}  // namespace

int32_t finishStandardOutput(int32_t status, std::ostream& out, std::ostream& err, int writeError) {
    out.flush();
    if (out.good() && writeError == 0) return status;
    const std::string reason = writeError != 0 ? std::strerror(writeError) : "the output stream failed";
    err << "[ERROR] Could not write to standard output: " << reason << ".\n";
    err.flush();
    const bool claimedOutcome = status == toInt(CLIExitCode::success) || status == toInt(CLIExitCode::approvalRequired);
    return claimedOutcome ? toInt(CLIExitCode::internalError) : status;
}

int32_t runProgram(const std::vector<std::string>& arguments, const ProgramHost& host) {
    const int32_t status = runRoad(arguments, host);
    const StartupDecision decision = decideStartup(arguments);
    if (decision.isMcp || decision.isDaemon) return status;
    return finishStandardOutput(status, *host.out, *host.err, host.outputError ? host.outputError() : 0);
}

}  // namespace kestrane
