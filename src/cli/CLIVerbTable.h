#pragma once
// The desktop verbs of the command line, one record each: the word, its help
// line and the reader of its options. The parser and the help read this
// table; a verb that fronts a tool names it, so the two tables stay in step
// with each other (the tool's other facts live in mcp/ToolTable.h).
//
// The command line's own words (mcp, help, version) and the operator
// commands are not in it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/CLICommand.h"
#include "cli/CommandLine.h"

namespace kestrane {

// The words after the verb; each reader removes what it consumes.
class CLIVerbArguments {
  public:
    CLIVerbArguments(std::vector<std::string> rest, const std::string& defaultSession)
        : rest_(std::move(rest)), defaultSession_(defaultSession) {}

    // "--name value", "--name=value" or the short form; see CommandWords::takeOption.
    [[nodiscard]] std::optional<std::string> value(std::string_view name,
                                                   std::optional<std::string_view> shortName = {});
    // The first word that does not begin with "-".
    [[nodiscard]] std::optional<std::string> positional();
    // Removes the first argument equal to any of `names`; true when one was found.
    [[nodiscard]] bool flag(std::initializer_list<std::string_view> names);
    // --session/-s, else --session-id where the verb takes it, else the default.
    [[nodiscard]] std::string session(bool withSessionId);
    // --app/-a, else the first positional word; missing is a CLIError.
    [[nodiscard]] std::string app();
    // The remaining words that do not begin with "-", joined with one blank.
    [[nodiscard]] std::optional<std::string> remainingWords() const;

  private:
    std::vector<std::string> rest_;
    const std::string& defaultSession_;
};

class CLIRunner;
class DesktopServiceProtocol;

// What a verb's run function is given.
struct CLIVerb;

struct CLIVerbRun {
    const CLIVerb& verb;
    CLIRunner& runner;          // the output forms and diagnostics
    const CLICommand& command;  // holds the verb's own case
    DesktopServiceProtocol& service;
    const std::string& session;  // the runner's session, for a command that names none
};

struct CLIVerb {
    std::string_view word;
    std::string_view usage;    // the help's left column
    std::string_view summary;  // the help's right column
    std::string_view tool;     // the MCP tool this verb fronts, or empty
    size_t commandCase;        // the CLICommand case `parse` makes and `run` takes
    // Throws CLIError for a missing required argument.
    CLICommand (*parse)(CLIVerbArguments&);
    // Prints the outcome; returns the exit code. Throws what the service throws.
    int32_t (*run)(const CLIVerbRun&);
};

// One line of the help's COMMANDS list for a command the runner does not run
// itself (the operator commands): its two columns, as helpLine takes them.
struct CLIHelpEntry {
    std::string_view usage;
    std::string_view summary;
};

namespace CLIVerbTable {

// The index of `Case` among the cases of CLICommand.
template <class Case>
[[nodiscard]] consteval size_t caseOf() {
    return []<class... Cases>(std::variant<Cases...>*) {
        constexpr bool matches[] = {std::is_same_v<Case, Cases>...};
        for (size_t i = 0; i < sizeof...(Cases); ++i) {
            if (matches[i]) return i;
        }
        return sizeof...(Cases);
    }(static_cast<CLICommand::Value*>(nullptr));
}

// The desktop verbs in help order.
[[nodiscard]] std::span<const CLIVerb> all();
// The verb of exactly this word, or null.
[[nodiscard]] const CLIVerb* find(std::string_view word);
// The verb whose case `command` holds, or null (mcp, help, version).
[[nodiscard]] const CLIVerb* ofCommand(const CLICommand& command);
// "  <usage>  <summary>\n": the usage padded to the help's second column.
[[nodiscard]] std::string helpLine(std::string_view usage, std::string_view summary);

}  // namespace CLIVerbTable

}  // namespace kestrane
