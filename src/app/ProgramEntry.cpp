#include "app/ProgramEntry.h"

#include <unistd.h>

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

uid_t ProgramHost::effectiveUid() const {
    return uid.value_or(::getuid());
}

StartupDecision decideStartup(const CommandLine& commandLine) {
    StartupDecision decision;
    decision.isMock = commandLine.has("--mock");
    decision.isDaemon = commandLine.has("--local-app-broker-daemon");
    decision.firstSubcommand = commandLine.firstSubcommand();
    decision.hasHelpFlag = commandLine.has("--help") || commandLine.has("-h");
    decision.isMcpRequested = commandLine.has("--mcp") || decision.firstSubcommand == "mcp";
    decision.isMcp = decision.isMcpRequested && !decision.hasHelpFlag;
    return decision;
}

std::shared_ptr<PlatformAccessibilityDriver> makePlatformDriver(bool isMock, const Clock& clock,
                                                                const Environment& environment) {
    return platform::Platform::pick(isMock, environment, clock).desktopDriver();
}

namespace {

int32_t runRoad(const CommandLine& commandLine, const ProgramHost& host) {
    std::ostream& err = *host.err;
    try {
        const StartupDecision decision = decideStartup(commandLine);
        const std::shared_ptr<PlatformAccessibilityDriver> driver =
            host.makeDriver ? host.makeDriver(decision.isMock)
                            : makePlatformDriver(decision.isMock, *host.clock, *host.environment);

        if (decision.isDaemon)
            return LocalAppBrokerBridge::runDaemon(commandLine, driver, decision.isMock,
                                                   {.environment = host.environment,
                                                    .clock = host.clock,
                                                    .uid = host.effectiveUid(),
                                                    .out = host.out,
                                                    .err = &err});
        if (decision.isMcp) return runStdioServer(commandLine, decision.isMock, driver, host);

        const OperatorContext context{*host.environment, *host.clock, host.effectiveUid(), *host.out, err};
        if (const std::optional<int32_t> status =
                RemoteCommands::maybeExecute(commandLine, driver, decision.isMock, context)) {
            return *status;
        }
        CLIRunner runner(
            driver, nullptr, CLIRunner::streamWriter(*host.out), CLIRunner::streamWriter(err),
            CLIRunnerHost{.environment = host.environment, .clock = host.clock, .uid = host.uid});
        runner.moreCommands = RemoteCommands::commandListing();
        return runner.execute(commandLine);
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

int32_t runProgram(const CommandLine& commandLine, const ProgramHost& host) {
    const int32_t status = runRoad(commandLine, host);
    const StartupDecision decision = decideStartup(commandLine);
    if (decision.isMcp || decision.isDaemon) return status;
    return finishStandardOutput(status, *host.out, *host.err, host.outputError ? host.outputError() : 0);
}

}  // namespace kestrane
