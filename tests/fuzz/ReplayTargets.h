#pragma once
// The fuzz targets linked into the replay program: each target's entry point
// under its own name (the build renames LLVMFuzzerTestOneInput per target).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrane::fuzz {

struct ReplayTarget {
    std::string_view name;
    int (*run)(const uint8_t* data, size_t size) = nullptr;
};

// Every target, in the order the build lists them; generated.
const std::vector<ReplayTarget>& replayTargets();

}  // namespace kestrane::fuzz
