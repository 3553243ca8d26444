// kestrane: the MCP server and desktop command line. A thin main: see
// app/ProgramEntry.h for the roads it takes.

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/ProgramEntry.h"
#include "platform/Platform.h"
#include "support/FdOutputBuffer.h"

int main(int argc, char** argv) {
    // The platform's helper processes (the approval window's) are this
    // program again, started with an internal argument.
    if (const std::optional<int> status = kestrane::platform::runPlatformHelperIfAsked(argc, argv)) return *status;
    // A client that goes away must end a write with EPIPE, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const kestrane::CommandLine commandLine(std::vector<std::string>(argv, argv + argc));
    // Command results go through a buffer that remembers why a write failed.
    kestrane::FdOutputBuffer standardOutput(STDOUT_FILENO);
    std::streambuf* const previous = std::cout.rdbuf(&standardOutput);
    kestrane::ProgramHost host;
    host.outputError = [&standardOutput] { return standardOutput.error(); };
    const int status = kestrane::runProgram(commandLine, host);
    std::cout.rdbuf(previous);
    return status;
}
