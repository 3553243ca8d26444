// The command-line grammar: the input split at NUL bytes is the argument
// list (command word first). Every list parses to a command or is refused
// with a command-line error; nothing else escapes the parser. The same list
// read as the program's command line never throws, and its scan visits every
// argument once.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cli/CLICommand.h"
#include "cli/CLIRunner.h"
#include "cli/CommandLine.h"
#include "core/Error.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> pieces = fuzz::splitAt(fuzz::asText(data, size), '\0', 32);
    std::vector<std::string> arguments(pieces.begin(), pieces.end());
    try {
        (void)CLIRunner::parseCommand(arguments, "default");
    } catch (const Error& error) {
        // Refusals come from the grammar and from the values it reads (a key
        // combo, a number); each carries its stable code.
        fuzz::require(!error.codeText().empty(), "a refusal without a code");
    }
    std::vector<std::string> copy = arguments;
    (void)CommandWords::takeOption(copy, "session", "s");
    (void)CommandWords::takePositional(copy);

    // The same list as a whole command line: every reader answers, and a
    // scan gives each argument once, in order.
    const CommandLine commandLine(arguments);
    (void)commandLine.firstSubcommand();
    (void)commandLine.positionalAfter("approve-signed");
    (void)commandLine.values("--session");
    (void)commandLine.startupValues("--allow-app");
    constexpr CommandOption kTable[] = {
        {.name = "-s", .value = OptionValue::always, .joined = true},
        {.name = "--ttl", .value = OptionValue::unlessOption},
        {.name = "--mock"},
    };
    size_t next = 1;
    for (const CommandWord& word : commandLine.scan(kTable)) {
        fuzz::require(word.position == next && word.position < arguments.size(),
                      "a scan skipped or repeated a word");
        next = word.position + (word.value && !word.joined ? 2 : 1);
    }
    fuzz::require(arguments.empty() || next == arguments.size(), "a scan did not reach the end");
    return 0;
}
