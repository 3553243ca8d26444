#include "cli/CommandLine.h"

#include <algorithm>

#include "cli/RemoteCommandHelpers.h"
#include "support/Text.h"

namespace kestrane {

bool CommandWord::isOption() const {
    return Text::startsWith(text, "-");
}

CommandLine::CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    for (size_t i = 1; i < arguments_.size(); ++i) {
        if (!Text::startsWith(arguments_[i], "-")) continue;
        std::optional<std::string> value;
        if (i + 1 < arguments_.size() && !Text::startsWith(arguments_[i + 1], "-")) value = arguments_[i + 1];
        occurrences_[arguments_[i]].push_back(std::move(value));
    }
}

CommandLine::CommandLine(std::initializer_list<std::string> arguments)
    : CommandLine(std::vector<std::string>(arguments)) {}

bool CommandLine::empty() const {
    return arguments_.size() < 2;
}

const std::string& CommandLine::programPath() const {
    static const std::string kNone;
    return arguments_.empty() ? kNone : arguments_.front();
}

std::optional<size_t> CommandLine::position(std::string_view word) const {
    if (arguments_.size() < 2) return std::nullopt;
    const auto found = std::find(arguments_.begin() + 1, arguments_.end(), word);
    if (found == arguments_.end()) return std::nullopt;
    return static_cast<size_t>(found - arguments_.begin());
}

bool CommandLine::has(std::string_view word) const {
    return position(word).has_value();
}

std::optional<std::string> CommandLine::value(std::string_view option) const {
    const auto found = occurrences_.find(option);
    if (found == occurrences_.end()) return std::nullopt;
    return found->second.front();
}

std::vector<std::string> CommandLine::values(std::string_view option) const {
    std::vector<std::string> values;
    const auto found = occurrences_.find(option);
    if (found == occurrences_.end()) return values;
    for (const std::optional<std::string>& value : found->second) {
        if (value) values.push_back(*value);
    }
    return values;
}

std::optional<std::string> CommandLine::positionalAfter(std::string_view marker) const {
    const std::optional<size_t> at = position(marker);
    if (!at) return std::nullopt;
    for (size_t i = *at + 1; i < arguments_.size(); i += 2) {
        if (!Text::startsWith(arguments_[i], "--")) return arguments_[i];
    }
    return std::nullopt;
}

std::optional<std::string> CommandLine::firstSubcommand() const {
    for (size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& argument = arguments_[i];
        if (RemoteCommands::isValuedFlag(argument)) {
            ++i;
            continue;
        }
        if (Text::startsWith(argument, "-")) continue;
        return argument;
    }
    return std::nullopt;
}

std::optional<std::string> CommandLine::startupValue(std::string_view option) const {
    const std::optional<size_t> at = position(option);
    if (!at || *at + 1 >= arguments_.size()) return std::nullopt;
    return arguments_[*at + 1];
}

std::vector<std::string> CommandLine::startupValues(std::string_view option) const {
    std::vector<std::string> values;
    for (size_t i = 1; i < arguments_.size(); ++i) {
        if (arguments_[i] != option || i + 1 >= arguments_.size()) continue;
        values.push_back(arguments_[i + 1]);
        ++i;  // the value is never read as an option
    }
    return values;
}

namespace {

// The row named `word` exactly, or the joined row `word` begins with
// ("--name="): the row and, for the joined form, the value after "=".
std::pair<const CommandOption*, std::optional<std::string>> matchRow(std::span<const CommandOption> table,
                                                                     const std::string& word) {
    for (const CommandOption& row : table) {
        if (word == row.name) return {&row, std::nullopt};
    }
    for (const CommandOption& row : table) {
        if (row.joined && word.size() > row.name.size() && word.compare(0, row.name.size(), row.name) == 0 &&
            word[row.name.size()] == '=') {
            return {&row, word.substr(row.name.size() + 1)};
        }
    }
    return {nullptr, std::nullopt};
}

}  // namespace

std::vector<CommandWord> CommandLine::scan(std::span<const CommandOption> table) const {
    std::vector<CommandWord> words;
    for (size_t i = 1; i < arguments_.size(); ++i) {
        CommandWord word;
        word.position = i;
        word.text = arguments_[i];
        auto [row, joinedValue] = matchRow(table, word.text);
        word.option = row;
        if (joinedValue) {
            word.value = std::move(joinedValue);
            word.joined = true;
        } else if (row != nullptr && row->value != OptionValue::none && i + 1 < arguments_.size() &&
                   (row->value == OptionValue::always || !Text::startsWith(arguments_[i + 1], "-"))) {
            word.value = arguments_[++i];
        }
        words.push_back(std::move(word));
    }
    return words;
}

namespace CommandWords {

std::optional<std::string> takeOption(std::vector<std::string>& words, std::string_view name,
                                      std::optional<std::string_view> shortName) {
    const auto isPrefixed = [](const std::string& word, std::string_view option) {
        return word.size() > option.size() && word.compare(0, option.size(), option) == 0 &&
               word[option.size()] == '=';
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == name || (shortName && word == *shortName)) {
            // A bare option in last position has no value; nothing is consumed.
            if (i + 1 >= words.size()) return std::nullopt;
            std::string value = words[i + 1];
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                        words.begin() + static_cast<std::ptrdiff_t>(i + 2));
            return value;
        }
        for (const std::optional<std::string_view> option :
             {std::optional<std::string_view>(name), shortName}) {
            if (option && isPrefixed(word, *option)) {
                std::string value = word.substr(option->size() + 1);
                words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
                return value;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> takePositional(std::vector<std::string>& words) {
    const auto it = std::find_if(words.begin(), words.end(),
                                 [](const std::string& word) { return !Text::startsWith(word, "-"); });
    if (it == words.end()) return std::nullopt;
    std::string value = *it;
    words.erase(it);
    return value;
}

bool takeFlag(std::vector<std::string>& words, std::initializer_list<std::string_view> names) {
    const auto it = std::find_if(words.begin(), words.end(), [&](const std::string& word) {
        return std::find(names.begin(), names.end(), word) != names.end();
    });
    if (it == words.end()) return false;
    words.erase(it);
    return true;
}

std::optional<std::string> joinedPositionals(const std::vector<std::string>& words) {
    std::optional<std::string> joined;
    for (const std::string& word : words) {
        if (Text::startsWith(word, "-")) continue;
        if (joined) {
            *joined += ' ';
            *joined += word;
        } else {
            joined = word;
        }
    }
    return joined;
}

bool containsAny(const std::vector<std::string>& words, std::initializer_list<std::string_view> names) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
        return std::find(names.begin(), names.end(), word) != names.end();
    });
}

}  // namespace CommandWords

}  // namespace kestrane
