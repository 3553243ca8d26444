#pragma once
// The program's command line, parsed once by the program entry and handed to
// every road: the stdio server's start-up readers, the app broker, the
// operator commands and the desktop command line. Nothing else reads the
// argument list; each reader asks this record by the rule it needs:
//
// - the common rule (`has`, `value`, `values`): every argument after the
//   program path that begins with "-" is an occurrence of that option; its
//   value is the argument after it unless that one is missing or begins with
//   "-" too (so an option never takes another as its value);
// - the start-up rule (`startupValue`, `startupValues`): the value is the
//   argument after the option whatever it is, "-x" included;
// - a command's own option table (`scan`): which words are options, which of
//   them take a value and by which rule, and whether "--name=value" is
//   accepted. Commands whose rules differ on purpose (the desktop runner's
//   global options, governance, setup-agents) describe them this way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// How an option of a command's table takes its value.
enum class OptionValue : uint8_t {
    none,          // a switch
    unlessOption,  // the next argument, unless it is missing or begins with "-"
    always,        // the next argument whatever it is; missing only in last place
};

struct CommandOption {
    std::string_view name;
    OptionValue value = OptionValue::none;
    bool joined = false;  // "--name=value" is accepted too
};

// One word of a scan, in command-line order: an option of the table with the
// value it took, or another argument (a positional word or an option the
// table does not know).
struct CommandWord {
    size_t position = 0;                    // in the argument list; the program path is 0
    std::string text;                       // the argument as given
    const CommandOption* option = nullptr;  // the table row it matched; null for other words
    std::optional<std::string> value;       // a valued option's value; nullopt when it has none
    bool joined = false;                    // the value came from "--name=value"

    [[nodiscard]] bool isOption() const;  // begins with "-"
};

class CommandLine {
  public:
    // No arguments at all.
    CommandLine() = default;
    // `arguments` is the full argument list, program path first.
    explicit CommandLine(std::vector<std::string> arguments);
    CommandLine(std::initializer_list<std::string> arguments);

    // No argument after the program path.
    [[nodiscard]] bool empty() const;
    // The first argument (the program path as started); "" when there is none.
    [[nodiscard]] const std::string& programPath() const;
    // Whether `word` is one of the arguments after the program path.
    [[nodiscard]] bool has(std::string_view word) const;
    // The position of the first argument after the program path equal to
    // `word`; nullopt when there is none.
    [[nodiscard]] std::optional<size_t> position(std::string_view word) const;

    // The common rule. The value of the first occurrence of `option`; nullopt
    // when the option is absent or its first occurrence has no value (later
    // ones are not looked at).
    [[nodiscard]] std::optional<std::string> value(std::string_view option) const;
    // The values of every occurrence of `option` that has one, in order. An
    // occurrence without a value yields nothing, and the word after it is
    // examined as an argument of its own.
    [[nodiscard]] std::vector<std::string> values(std::string_view option) const;
    // The first positional argument after the first `marker`: the arguments
    // after it are read two at a time, one that does not begin with "--" is
    // the answer and one that does is a flag taken with one value. nullopt
    // without the marker or when nothing is left. A flag without a value (such
    // as "--mock") between the marker and the positional shifts the pairing.
    [[nodiscard]] std::optional<std::string> positionalAfter(std::string_view marker) const;
    // The first subcommand: from the second argument on, an option that takes
    // a value anywhere in the program (RemoteCommands::valuedFlags) is skipped
    // with the argument after it, any other argument beginning with "-" alone;
    // the first remaining argument. nullopt when nothing remains.
    [[nodiscard]] std::optional<std::string> firstSubcommand() const;

    // The start-up rule. The argument after the first occurrence of `option`,
    // whatever it is; nullopt when the option is absent or last.
    [[nodiscard]] std::optional<std::string> startupValue(std::string_view option) const;
    // The argument after each occurrence of `option`, in order. A taken value
    // is never itself read as an option; an occurrence in last place gives
    // nothing.
    [[nodiscard]] std::vector<std::string> startupValues(std::string_view option) const;

    // The arguments after the program path read against a command's own
    // option table: a word equal to a row's name is that option, taking its
    // value by the row's rule; "--name=value" matches a row that accepts the
    // joined form; every other argument is a word of its own (`option` null).
    // A valued option with no value to take has `value` nullopt.
    [[nodiscard]] std::vector<CommandWord> scan(std::span<const CommandOption> table) const;

  private:
    std::vector<std::string> arguments_;
    // Each option's occurrences by the common rule, in order, with the value
    // each one took.
    std::map<std::string, std::vector<std::optional<std::string>>, std::less<>> occurrences_;
};

// The words of one desktop verb (after the command word), read by taking:
// each reader removes what it consumes, so an option's value is never read
// again as a positional word.
namespace CommandWords {

// The value of `--name value`, `--name=value`, `-x value` or `-x=value`; the
// first match is removed from `words` (a bare option in last position is left
// in place and gives nullopt).
[[nodiscard]] std::optional<std::string> takeOption(std::vector<std::string>& words, std::string_view name,
                                                    std::optional<std::string_view> shortName = {});
// Removes and returns the first word that does not begin with "-".
[[nodiscard]] std::optional<std::string> takePositional(std::vector<std::string>& words);
// Removes the first word equal to one of `names`; true when there was one.
[[nodiscard]] bool takeFlag(std::vector<std::string>& words, std::initializer_list<std::string_view> names);
// The words that do not begin with "-", joined with one blank; nullopt when
// there is none.
[[nodiscard]] std::optional<std::string> joinedPositionals(const std::vector<std::string>& words);
// Whether any word equals one of `names`.
[[nodiscard]] bool containsAny(const std::vector<std::string>& words,
                               std::initializer_list<std::string_view> names);

}  // namespace CommandWords

}  // namespace kestrane
