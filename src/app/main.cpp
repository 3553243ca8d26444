// kestrane: the MCP server and desktop command line. A thin main: see
// app/ProgramEntry.h for the roads it takes.

#include <csignal>
#include <string>
#include <vector>

#include "app/ProgramEntry.h"

int main(int argc, char** argv) {
    // A client that goes away must end a write with EPIPE, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    return kestrane::runProgram(arguments);
}
