// Runs a fuzz target over saved inputs without libFuzzer. The first argument
// names the target; then every file named on the command line, and every file
// in every directory named, in name order. Used by the test suite so that an
// input that once broke a target is run again on every build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/ReplayTargets.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const kestrane::fuzz::ReplayTarget* target = nullptr;
    for (const auto& candidate : kestrane::fuzz::replayTargets()) {
        if (argc > 1 && candidate.name == argv[1]) target = &candidate;
    }
    if (target == nullptr) {
        std::fprintf(stderr, "usage: fuzz_replay <target> <file or directory>...; targets:");
        for (const auto& candidate : kestrane::fuzz::replayTargets()) {
            std::fprintf(stderr, " %.*s", static_cast<int>(candidate.name.size()), candidate.name.data());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        const fs::path path(argv[i]);
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else {
            inputs.push_back(path);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const fs::path& input : inputs) {
        std::ifstream file(input, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A copy of exactly the input's size, so a read past its end is caught.
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        target->run(copy.data(), copy.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
