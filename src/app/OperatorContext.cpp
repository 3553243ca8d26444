#include "app/OperatorContext.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "cli/RemoteCommandHelpers.h"
#include "support/Text.h"

namespace kestrane {

const OperatorContext& OperatorContext::process() {
    static const OperatorContext context{ProcessEnvironment::instance(), SystemClock::instance(), ::getuid(),
                                         std::cout, std::cerr};
    return context;
}

OperatorOptions::OperatorOptions(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    for (size_t i = 1; i < arguments_.size(); ++i) {
        if (!Text::startsWith(arguments_[i], "-")) continue;
        std::optional<std::string> value;
        if (i + 1 < arguments_.size() && !Text::startsWith(arguments_[i + 1], "-")) value = arguments_[i + 1];
        occurrences_[arguments_[i]].push_back(std::move(value));
    }
}

bool OperatorOptions::has(std::string_view word) const {
    return arguments_.size() > 1 &&
           std::find(arguments_.begin() + 1, arguments_.end(), word) != arguments_.end();
}

std::optional<std::string> OperatorOptions::value(std::string_view option) const {
    const auto found = occurrences_.find(option);
    if (found == occurrences_.end()) return std::nullopt;
    return found->second.front();
}

std::vector<std::string> OperatorOptions::values(std::string_view option) const {
    std::vector<std::string> values;
    const auto found = occurrences_.find(option);
    if (found == occurrences_.end()) return values;
    for (const std::optional<std::string>& value : found->second) {
        if (value) values.push_back(*value);
    }
    return values;
}

std::optional<std::string> OperatorOptions::positionalAfter(std::string_view marker) const {
    return RemoteCommands::positionalAfter(marker, arguments_);
}

const std::string& OperatorOptions::programPath() const {
    static const std::string kNone;
    return arguments_.empty() ? kNone : arguments_.front();
}

}  // namespace kestrane
