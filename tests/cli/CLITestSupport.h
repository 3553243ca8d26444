#pragma once
// Shared fixtures of the command-line tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/TempDir.h"
#include "cli/CLIRunner.h"
#include "support/Environment.h"
#include "support/Json.h"

namespace kestrane::clitest {

inline MapEnvironment environmentOf(std::initializer_list<std::pair<std::string, std::string>> values) {
    MapEnvironment environment;
    for (const auto& [name, value] : values) environment.set(name, value);
    return environment;
}

using kestrane::testing::TempDir;

// What one runner wrote: each writer call is one entry.
struct Captured {
    std::vector<std::string> out;
    std::vector<std::string> err;

    [[nodiscard]] CLIRunner::Writer outWriter() {
        return [this](const std::string& text) { out.push_back(text); };
    }
    [[nodiscard]] CLIRunner::Writer errWriter() {
        return [this](const std::string& text) { err.push_back(text); };
    }
    // The single JSON document on standard output.
    [[nodiscard]] Json document() const {
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? Json() : parseJson(out.back());
    }
    void clear() {
        out.clear();
        err.clear();
    }
};

}  // namespace kestrane::clitest
