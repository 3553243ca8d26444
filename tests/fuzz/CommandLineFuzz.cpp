// The command-line grammar: the input split at NUL bytes is the argument
// list (command word first). Every list parses to a command or is refused
// with a command-line error; nothing else escapes the parser.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cli/CLICommand.h"
#include "cli/CLIRunner.h"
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
    (void)CLIRunner::extractOption(copy, "session", "s");
    (void)CLIRunner::extractPositional(copy);
    return 0;
}
