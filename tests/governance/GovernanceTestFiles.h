#pragma once
// The shared temporary directory and file helpers, plus line helpers for the
// governance tests' line-oriented files.

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"

namespace kestrane::testing {

// The lines of a text split at "\n" (nothing after a final "\n" is a line).
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace kestrane::testing
