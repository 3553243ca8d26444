#pragma once
// Shared fixtures of the command-line tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cli/CLIRunner.h"
#include "support/Environment.h"
#include "support/Json.h"

namespace kestrane::clitest {

inline MapEnvironment environmentOf(std::initializer_list<std::pair<std::string, std::string>> values) {
    MapEnvironment environment;
    for (const auto& [name, value] : values) environment.set(name, value);
    return environment;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        std::string pattern = "/tmp/kestrane-cli-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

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
