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
    std::string_view text = fuzz::asText(data, size);
    std::vector<std::string> arguments;
    while (arguments.size() < 32) {
        const size_t end = text.find('\0');
        arguments.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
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
