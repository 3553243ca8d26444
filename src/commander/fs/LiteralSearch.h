#pragma once
// Byte-exact substring search in time linear in the text and the needle.
// std::string_view::find compares the needle at every position, so a long
// needle that almost matches everywhere costs text x needle steps; glibc's
// memmem switches to the Two-Way algorithm for such needles and never does.

#include <string.h>

#include <cstddef>
#include <string_view>

namespace kestrane::LiteralSearch {

// The offset of the first occurrence of `needle` at or after `from`, or npos.
// An empty needle is found at `from` (when within the text).
[[nodiscard]] inline size_t find(std::string_view text, std::string_view needle, size_t from = 0) {
    if (from > text.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (hit == nullptr) return std::string_view::npos;
    return static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

[[nodiscard]] inline bool contains(std::string_view text, std::string_view needle) {
    return find(text, needle) != std::string_view::npos;
}

}  // namespace kestrane::LiteralSearch
