#pragma once
// UTF-8 decoding and encoding used by the JSON writer and the Text helper.
// Invalid input is reported one maximal subpart at a time (the longest prefix of
// a well-formed sequence, at least one byte), so each one becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t scalar = kReplacement;  // U+FFFD when !valid
    size_t length = 1;               // bytes consumed, never 0
    bool valid = false;
};

// Decodes the sequence starting at text[pos]; pos must be < text.size().
[[nodiscard]] inline Decoded decodeAt(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};

    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {};
    }
    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= text.size()) return {kReplacement, i, false};
        const unsigned char b = byte(pos + i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {kReplacement, i, false};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, true};
}

// The code points of valid UTF-8 (its bytes that do not continue a
// sequence); of other text, a count that is not U+FFFD-exact.
[[nodiscard]] inline size_t codePointCount(std::string_view text) {
    size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// Appends the UTF-8 form of `scalar`; surrogates and values above U+10FFFF
// are written as U+FFFD.
inline void append(std::string& out, char32_t scalar) {
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = kReplacement;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

}  // namespace kestrane::utf8
