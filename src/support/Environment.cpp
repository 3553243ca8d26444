#include "support/Environment.h"

#include <cstdlib>

namespace kestrane {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    const std::string key(name);
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) return std::nullopt;
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

const ProcessEnvironment& ProcessEnvironment::instance() {
    static const ProcessEnvironment environment;
    return environment;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MapEnvironment::unset(std::string_view name) {
    const auto it = values_.find(name);
    if (it != values_.end()) values_.erase(it);
}

}  // namespace kestrane
