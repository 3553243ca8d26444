// Parsing of the desktop command line: the command word and its options into a
// CLICommand, the terminal sanitizer and the path of the running executable.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/CLIRunner.h"
#include "cli/CLIVerbTable.h"
#include "core/KestraneIdentity.h"
#include "support/Text.h"

namespace kestrane {

CLIError CLIError::missingRequiredArgument(std::string name) {
    std::string description = "Missing required argument: " + name;
    return CLIError(Kind::missingRequiredArgument, std::move(name), std::move(description));
}

CLIError CLIError::unknownCommand(std::string word) {
    std::string description = "Unknown command: '" + word + "'. Run with --help for usage.";
    return CLIError(Kind::unknownCommand, std::move(word), std::move(description));
}

CLICommand CLIRunner::parseCommand(std::vector<std::string> arguments, const std::string& defaultSession) {
    if (arguments.empty() || CommandWords::containsAny(arguments, {"--help", "-h"}))
        return CLICommand{CLICommand::Help{}};

    const std::string word = arguments.front();
    if (const CLIVerb* verb = CLIVerbTable::find(word)) {
        CLIVerbArguments rest(std::vector<std::string>(arguments.begin() + 1, arguments.end()), defaultSession);
        return verb->parse(rest);
    }
    if (word == "mcp") return {CLICommand::Mcp{}};
    if (word == "help" || word == "--help" || word == "-h") return {CLICommand::Help{}};
    if (word == "version" || word == "--version" || word == "-v") return {CLICommand::Version{}};
    throw CLIError::unknownCommand(word);
}

std::string CLIRunner::sanitizeTerminalOutput(const std::string& text, const Environment& environment) {
    if (!KestraneIdentity::isNoColorEnabled(environment) || text.find("\x1B[") == std::string::npos)
        return text;
    // Removes every ESC "[" [0-9;]* [A-Za-z]; an introducer that does not end
    // in a letter is kept as it is.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j < text.size() &&
                ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
                i = j + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

std::string CLIRunner::currentBinaryPath() {
    // The kernel's link to the running executable; grow the buffer until the
    // whole path fits.
    std::vector<char> buffer(1024, '\0');
    std::string path;
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) break;
        if (static_cast<size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(n));
            break;
        }
        buffer.assign(buffer.size() * 2, '\0');
    }
    if (path.empty()) return path;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::string(resolved.get()) : path;
}

}  // namespace kestrane
