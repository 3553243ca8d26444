#pragma once
// Shared pieces of the fuzz targets: the input as text, a scratch directory
// per process (removed at exit), files written with the modes the stores
// demand, and a loud stop when an invariant breaks.
//
// Every target defines LLVMFuzzerTestOneInput. Built with clang and
// -fsanitize=fuzzer it is a libFuzzer target (`make fuzz`); built with the
// replay driver (ReplayMain.cpp) it runs the saved corpus under `make test`.
// A target returns normally for every input its code under test answers
// with a documented error; anything else (a sanitizer report, an escaping
// exception, a broken invariant) stops the process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport/TempDir.h"
#include "support/Files.h"

namespace kestrane::fuzz {

[[nodiscard]] inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The first `most` pieces of `text` between `separator`s (the last one
// without a separator after it when the text does not end with one).
[[nodiscard]] inline std::vector<std::string_view> splitAt(std::string_view text, char separator, size_t most) {
    std::vector<std::string_view> pieces;
    while (!text.empty() && pieces.size() < most) {
        const size_t end = text.find(separator);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

[[nodiscard]] inline std::vector<std::string_view> linesOf(std::string_view text, size_t most) {
    return splitAt(text, '\n', most);
}

// Ends the run with a message naming the broken invariant.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void require(bool condition, std::string_view what) {
    if (!condition) fail(what);
}

// The process's scratch directory.
[[nodiscard]] inline const std::string& scratch() {
    static const testing::TempDir dir("fuzz");
    return dir.path();
}

// An empty directory (mode 0700) under the scratch directory, emptied first
// when it is there from the previous input.
[[nodiscard]] inline std::string freshDirectory(std::string_view name) {
    const std::string path = scratch() + "/" + std::string(name);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    if (::mkdir(path.c_str(), 0700) != 0) fail("mkdir " + path);
    return path;
}

// Creates or replaces `path` with `data`, mode `mode` exactly.
inline void writeFile(const std::string& path, std::string_view data, mode_t mode = 0600) {
    ::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) fail("open " + path);
    if (::fchmod(fd.get(), mode) != 0 || writeAll(fd.get(), data) != 0) fail("write " + path);
}

// The bytes of `path`.
[[nodiscard]] inline std::string readFile(const std::string& path) {
    std::string bytes;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || readAll(fd.get(), bytes) != 0) fail("read " + path);
    return bytes;
}

}  // namespace kestrane::fuzz
