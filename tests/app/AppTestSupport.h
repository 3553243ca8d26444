#pragma once
// Fixtures of the start-up and operator-command tests: a private temporary
// directory per test that serves as TMPDIR and HOME, a manual clock, and two
// string streams that stand in for standard output and standard error.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/OperatorContext.h"
#include "support/Environment.h"
#include "support/Json.h"
#include "support/Time.h"

namespace kestrane::testing {

// mkdtemp under /tmp; removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        std::string pattern = "/tmp/kestrane-app-test-XXXXXX";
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
    [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A command line: the program path, then `words`.
inline std::vector<std::string> argv(std::initializer_list<std::string> words) {
    std::vector<std::string> arguments{"/usr/local/bin/kestrane"};
    arguments.insert(arguments.end(), words);
    return arguments;
}

// An environment, clock and streams for one operator command, rooted in a
// private directory: TMPDIR (the runtime directory's parent) and HOME.
class OperatorFixture {
  public:
    OperatorFixture() {
        environment.set("TMPDIR", dir.path());
        environment.set("HOME", dir / "home");
        std::filesystem::create_directories(dir / "home");
    }

    [[nodiscard]] OperatorContext context() {
        return OperatorContext{environment, clock, ::getuid(), out, err};
    }

    // The one JSON document written to a stream (throws when it is not one).
    [[nodiscard]] static Json document(const std::ostringstream& stream) { return Json::parse(stream.str()); }

    void clearStreams() {
        out.str("");
        err.str("");
    }

    TempDir dir;
    MapEnvironment environment;
    ManualClock clock{1'750'000'000.0};
    std::ostringstream out;
    std::ostringstream err;
};

}  // namespace kestrane::testing
