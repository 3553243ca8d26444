#pragma once
// Fixtures of the start-up and operator-command tests: a private temporary
// directory per test that serves as TMPDIR and HOME, a manual clock, and two
// string streams that stand in for standard output and standard error.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "app/OperatorContext.h"
#include "support/Environment.h"
#include "support/Json.h"
#include "support/Time.h"

namespace kestrane::testing {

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
