#pragma once
// Unicode text rules over ICU. All texts are UTF-8; invalid sequences are read
// as U+FFFD. Nothing here depends on the process locale.
// ASCII text never needs ICU. Where a text does and ICU cannot be loaded, the
// function throws LibraryUnavailableError (support/LazyLibrary.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::Text {

// "White space and line breaks": Unicode space separators (Zs), tab, line feed,
// vertical tab, form feed, carriage return and next line (U+0085). Not U+2028/9.
[[nodiscard]] bool isWhitespaceOrNewline(char32_t c);
// "Spaces and tabs": Zs and tab.
[[nodiscard]] bool isSpaceOrTab(char32_t c);

[[nodiscard]] std::string trimWhitespaceAndNewlines(std::string_view text);
[[nodiscard]] std::string trimSpacesAndTabs(std::string_view text);
// The part of `text` that trimSpacesAndTabs keeps, as a view into `text`:
// the same bytes whenever `text` is valid UTF-8 (an invalid sequence is not
// replaced here, and trimming stops at it). Never allocates.
[[nodiscard]] std::string_view trimSpacesAndTabsView(std::string_view text);

// A-Z to a-z (and the reverse), every other byte as it is: for names that are
// ASCII by their protocol (hosts, schemes, header names, HTTP methods).
[[nodiscard]] std::string asciiLower(std::string_view text);
[[nodiscard]] std::string asciiUpper(std::string_view text);
// Whether `a` and `b` are the same once A-Z are read as a-z; never allocates.
[[nodiscard]] inline bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Full (not per-character) lower-casing, locale independent.
[[nodiscard]] std::string toLower(std::string_view text);
// Full case folding.
[[nodiscard]] std::string foldCase(std::string_view text);
// Whether `haystack` contains `needle` when both are case folded (and
// canonically composed, so "e" + U+0301 matches U+00E9). An empty needle is
// contained in everything; callers whose rule says otherwise check first.
[[nodiscard]] bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);
// Case-folded equality, canonical equivalents equal.
[[nodiscard]] bool equalsCaseInsensitive(std::string_view a, std::string_view b);

// Number of extended grapheme clusters (user-perceived characters).
[[nodiscard]] size_t graphemeCount(std::string_view text);
// The first `count` grapheme clusters of `text` (all of it when shorter).
[[nodiscard]] std::string graphemePrefix(std::string_view text, size_t count);
// The extended grapheme clusters of `text`, in order, each as its UTF-8 bytes.
[[nodiscard]] std::vector<std::string> graphemeClusters(std::string_view text);

// Unicode general category L*, M* or N*.
[[nodiscard]] bool isLetterMarkOrNumber(char32_t c);
// Unicode general category Cc, Cf, Zl or Zp: controls, invisible format
// characters (U+200B, U+FEFF, …) and the line and paragraph separators.
[[nodiscard]] bool isControlFormatOrBreak(char32_t c);
// What a reader cannot tell apart on screen: Cc, Cf, Zl, Zp, unassigned (Cn),
// private-use (Co) and surrogate code points, every space separator but
// U+0020 (U+00A0 and U+3000 look like a plain space), and every
// Default_Ignorable_Code_Point, which draws as nothing whatever its category
// (U+034F, the variation selectors, the Hangul fillers, U+17B4, U+180B…).
// ASCII answers without ICU.
[[nodiscard]] bool isHiddenOrUnassigned(char32_t c);
// The bidirectional class of a code point as far as drawing a left-to-right
// line needs it: right-to-left (R, AL, AN: a right-to-left letter or an
// Arabic digit, which pulls neighbouring neutral characters and digits into
// a right-to-left run), a non-spacing mark (NSM, which follows its base), or
// anything else. ASCII answers without ICU.
enum class BidiKind { rightToLeft, nonSpacingMark, other };
[[nodiscard]] BidiKind bidiKindOf(char32_t c);
// Whether `text` (UTF-8) holds a right-to-left code point (bidiKindOf).
[[nodiscard]] bool hasRightToLeft(std::string_view text);

// Decoding and encoding of scalar values.
[[nodiscard]] std::u32string toScalars(std::string_view text);
[[nodiscard]] std::string fromScalars(std::u32string_view scalars);
[[nodiscard]] std::string fromScalar(char32_t scalar);

[[nodiscard]] bool isValidUtf8(std::string_view text);
// Replaces each invalid sequence by U+FFFD.
[[nodiscard]] std::string sanitizeUtf8(std::string_view text);

// Canonical composition (NFC).
[[nodiscard]] std::string nfc(std::string_view text);
// Canonical decomposition (NFD).
[[nodiscard]] std::string nfd(std::string_view text);
// Canonical equivalence.
[[nodiscard]] bool canonicallyEqual(std::string_view a, std::string_view b);
// Order by Unicode scalar values after NFC (the byte order of the NFC UTF-8),
// ties between canonically equivalent texts broken by their own bytes, so the
// order is total and deterministic.
[[nodiscard]] bool nfcLess(std::string_view a, std::string_view b);
void sortNfc(std::vector<std::string>& texts);

// Does `text` start / end with `prefix` (bytes).
[[nodiscard]] bool startsWith(std::string_view text, std::string_view prefix);
[[nodiscard]] bool endsWith(std::string_view text, std::string_view suffix);
// `text` ended with a full stop: unchanged when it already ends with ".",
// "!" or "?", else with "." added (so "" becomes ".").
[[nodiscard]] std::string endSentence(std::string_view text);
// The parts with `separator` between each two.
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace kestrane::Text
