#pragma once
// Shared fixtures of the command-line tests.

#include <initializer_list>
#include <string>
#include <utility>

#include "support/Environment.h"

namespace kestrane::clitest {

inline MapEnvironment environmentOf(std::initializer_list<std::pair<std::string, std::string>> values) {
    MapEnvironment environment;
    for (const auto& [name, value] : values) environment.set(name, value);
    return environment;
}

}  // namespace kestrane::clitest
