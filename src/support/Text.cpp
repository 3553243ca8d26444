#include "support/Text.h"

#include "support/LazyLibrary.h"
#include "support/Utf8.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace kestrane::Text {
namespace {

// The length of the ASCII run that starts `text`, read eight bytes at a time.
size_t asciiPrefixLength(std::string_view text) {
    size_t pos = 0;
    // Thirty-two bytes a step while they are all ASCII, then eight.
    for (; pos + 32 <= text.size(); pos += 32) {
        uint64_t a, b, c, d;
        std::memcpy(&a, text.data() + pos, sizeof a);
        std::memcpy(&b, text.data() + pos + 8, sizeof b);
        std::memcpy(&c, text.data() + pos + 16, sizeof c);
        std::memcpy(&d, text.data() + pos + 24, sizeof d);
        if (((a | b | c | d) & 0x8080808080808080ULL) != 0) break;
    }
    for (; pos + 8 <= text.size(); pos += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + pos, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    return pos;
}

// ASCII text is its own NFC and NFD, and its lower case and case folding map
// A-Z to a-z alone: such text needs no trip through ICU, so the common case
// neither loads nor waits for it.
bool isAscii(std::string_view text) { return asciiPrefixLength(text) == text.size(); }

// Every use of ICU starts here: a library that cannot be loaded is then an
// error naming it, which the caller answers, not the end of the process.
void requireIcu() {
    if (const std::optional<std::string> failure = loadTextLibraries()) {
        throw LibraryUnavailableError(
            describeUnloadableLibrary("The Unicode library ICU, needed for non-ASCII text,", *failure));
    }
}

icu::UnicodeString toUnicode(std::string_view text) {
    requireIcu();
    // fromUTF8 replaces each invalid sequence with U+FFFD; sanitising first
    // keeps the replacement policy identical to the rest of this file.
    const std::string clean = isValidUtf8(text) ? std::string(text) : sanitizeUtf8(text);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
}

// UTF-8 of the text, an unpaired surrogate as U+FFFD (as toUTF8String does).
// Through the C conversion: no ByteSink, whose type information is data that
// a library loaded on first use cannot provide.
std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    if (text.isEmpty()) return out;
    const UChar* units = text.getBuffer();
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(nullptr, 0, &length, units, text.length(), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        throw std::runtime_error(std::string("ICU UTF-8 conversion: ") + u_errorName(status));
    out.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), length, &length, units, text.length(), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU UTF-8 conversion: ") + u_errorName(status));
    return out;
}

// Normalizer2's one-argument normalize builds its result with UnicodeString's
// inline constructor, which refers to the class's virtual table: data, which a
// library loaded on first use cannot provide (support/LazyLibrary.h). This
// form writes into a string made by an out-of-line constructor instead.
icu::UnicodeString normalized(const icu::Normalizer2& form, const icu::UnicodeString& text, UErrorCode& status) {
    icu::UnicodeString result(u"", 0);
    form.normalize(text, result, status);
    return result;
}

// One character break iterator per thread; creating one is expensive.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error(std::string("ICU character break iterator: ") + u_errorName(status));
        return it;
    }();
    return *iterator;
}

const icu::Normalizer2& nfcInstance() {
    requireIcu();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error(std::string("ICU NFC: ") + u_errorName(status));
    return *instance;
}

template <typename Predicate>
std::string trim(std::string_view text, Predicate isTrimmed) {
    // ASCII (header lines, identifiers) is its own scalars and needs no
    // sanitizing: trimmed byte by byte without a copy first.
    if (isAscii(text)) {
        size_t begin = 0;
        size_t end = text.size();
        while (begin < end && isTrimmed(static_cast<char32_t>(text[begin]))) ++begin;
        while (end > begin && isTrimmed(static_cast<char32_t>(text[end - 1]))) --end;
        return std::string(text.substr(begin, end - begin));
    }
    const std::string clean = sanitizeUtf8(text);
    const std::string_view view(clean);
    size_t begin = 0;
    size_t end = 0;  // one past the last kept byte
    bool seenKept = false;
    for (size_t pos = 0; pos < view.size();) {
        const utf8::Decoded d = utf8::decodeAt(view, pos);
        if (!isTrimmed(d.scalar)) {
            if (!seenKept) begin = pos;
            seenKept = true;
            end = pos + d.length;
        }
        pos += d.length;
    }
    if (!seenKept) return {};
    return std::string(view.substr(begin, end - begin));
}

}  // namespace

namespace {

// Whether c is a space separator (general category Zs). The category holds
// these seventeen characters and no others (unchanged since U+180E left it in
// Unicode 6.3; a test compares the list with ICU over every scalar), so
// trimming a title such as "Editor — notes" never loads ICU.
bool isSpaceSeparator(char32_t c) {
    switch (c) {
        case 0x0020: case 0x00A0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85:
            return true;
        default:
            return isSpaceSeparator(c);
    }
}

bool isSpaceOrTab(char32_t c) { return c == 0x09 || isSpaceSeparator(c); }

std::string trimWhitespaceAndNewlines(std::string_view text) { return trim(text, isWhitespaceOrNewline); }
std::string trimSpacesAndTabs(std::string_view text) { return trim(text, isSpaceOrTab); }

std::string_view trimSpacesAndTabsView(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end) {
        const char c = text[begin];
        if (c == ' ' || c == '\t') {
            ++begin;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) break;
        const utf8::Decoded d = utf8::decodeAt(text.substr(0, end), begin);
        if (!d.valid || !isSpaceSeparator(d.scalar)) break;
        begin += d.length;
    }
    while (end > begin) {
        const char c = text[end - 1];
        if (c == ' ' || c == '\t') {
            --end;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) break;
        // The lead byte of the last sequence: at most three continuation
        // bytes back.
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const utf8::Decoded d = utf8::decodeAt(text.substr(0, end), start);
        if (!d.valid || start + d.length != end || !isSpaceSeparator(d.scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string toLower(std::string_view text) {
    // ASCII lower-cases to ASCII, letter by letter, in every locale's full
    // mapping: the common case needs no trip through ICU.
    if (isAscii(text)) return asciiLower(text);
    icu::UnicodeString u = toUnicode(text);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string foldCase(std::string_view text) {
    if (isAscii(text)) return asciiLower(text);
    icu::UnicodeString u = toUnicode(text);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return toUtf8(u);
}

namespace {

// The canonical caseless form: decompose, fold, compose. Two texts are equal
// ignoring case exactly when these forms are equal, whichever normalisation
// form each text arrived in.
std::string caselessKey(std::string_view text) {
    // ASCII text is its own NFD and NFC, and folds to its lower case: the
    // common case needs no trip through ICU.
    if (isAscii(text)) return asciiLower(text);
    requireIcu();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) throw std::runtime_error(std::string("ICU NFD: ") + u_errorName(status));
    icu::UnicodeString u = normalized(*nfd, toUnicode(text), status);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    u = normalized(nfcInstance(), u, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalisation: ") + u_errorName(status));
    return toUtf8(u);
}

}  // namespace

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    // UTF-8 is self-synchronising, so a byte match of the caseless forms is a
    // match of whole scalar values.
    return caselessKey(haystack).find(caselessKey(needle)) != std::string::npos;
}

bool equalsCaseInsensitive(std::string_view a, std::string_view b) { return caselessKey(a) == caselessKey(b); }

size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    if (isAscii(text)) {
        // Among ASCII characters only CR LF joins into one cluster; every
        // other character, control or not, is a cluster of its own.
        size_t count = text.size();
        for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string_view::npos; pos += 2) --count;
        return count;
    }
    const icu::UnicodeString u = toUnicode(text);
    icu::BreakIterator& it = characterIterator();
    it.setText(u);
    size_t count = 0;
    for (int32_t p = it.next(); p != icu::BreakIterator::DONE; p = it.next()) ++count;
    return count;
}

std::string graphemePrefix(std::string_view text, size_t count) {
    if (count == 0 || text.empty()) return {};
    if (isAscii(text)) {
        size_t end = 0;
        for (size_t i = 0; i < count && end < text.size(); ++i) end += text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        return std::string(text.substr(0, end));
    }
    const icu::UnicodeString u = toUnicode(text);
    icu::BreakIterator& it = characterIterator();
    it.setText(u);
    int32_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        const int32_t p = it.next();
        if (p == icu::BreakIterator::DONE) break;
        end = p;
    }
    return toUtf8(u.tempSubString(0, end));
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    if (isAscii(text)) {
        for (size_t start = 0; start < text.size();) {
            const size_t length = text.compare(start, 2, "\r\n") == 0 ? 2 : 1;
            out.emplace_back(text.substr(start, length));
            start += length;
        }
        return out;
    }
    const icu::UnicodeString u = toUnicode(text);
    icu::BreakIterator& it = characterIterator();
    it.setText(u);
    int32_t start = it.first();
    for (int32_t p = it.next(); p != icu::BreakIterator::DONE; start = p, p = it.next()) {
        out.push_back(toUtf8(u.tempSubString(start, p - start)));
    }
    return out;
}

bool isLetterMarkOrNumber(char32_t c) {
    // Among ASCII characters the letters and the digits, and nothing else.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c > 0x10FFFF) return false;
    requireIcu();
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isControlFormatOrBreak(char32_t c) {
    // Among ASCII characters the C0 controls and DEL (Cc); no Cf, Zl or Zp.
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    if (c > 0x10FFFF) return false;
    requireIcu();
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) != 0;
}

bool isHiddenOrUnassigned(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    if (c > 0x10FFFF) return true;
    requireIcu();
    constexpr uint32_t kHidden = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_CN_MASK |
                                 U_GC_CO_MASK | U_GC_CS_MASK | U_GC_ZS_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kHidden) != 0 ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

BidiKind bidiKindOf(char32_t c) {
    if (c < 0x80 || c > 0x10FFFF) return BidiKind::other;
    requireIcu();
    switch (u_charDirection(static_cast<UChar32>(c))) {
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
        case U_ARABIC_NUMBER:
            return BidiKind::rightToLeft;
        case U_DIR_NON_SPACING_MARK:
            return BidiKind::nonSpacingMark;
        default:
            return BidiKind::other;
    }
}

bool hasRightToLeft(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const utf8::Decoded d = utf8::decodeAt(text, pos);
        pos += d.length;
        if (d.valid && bidiKindOf(d.scalar) == BidiKind::rightToLeft) return true;
    }
    return false;
}

std::u32string toScalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const utf8::Decoded d = utf8::decodeAt(text, pos);
        out.push_back(d.scalar);
        pos += d.length;
    }
    return out;
}

std::string fromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) utf8::append(out, c);
    return out;
}

std::string fromScalar(char32_t scalar) {
    std::string out;
    utf8::append(out, scalar);
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            pos += asciiPrefixLength(text.substr(pos));
            continue;
        }
        const utf8::Decoded d = utf8::decodeAt(text, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view text) {
    // The ASCII run at the start (often the whole text) is copied as it is.
    const size_t ascii = asciiPrefixLength(text);
    if (ascii == text.size()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, ascii));
    for (size_t pos = ascii; pos < text.size();) {
        const utf8::Decoded d = utf8::decodeAt(text, pos);
        if (d.valid) {
            out.append(text.substr(pos, d.length));
        } else {
            utf8::append(out, utf8::kReplacement);
        }
        pos += d.length;
    }
    return out;
}

std::string nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);  // ASCII is its own NFC
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result = normalized(nfcInstance(), toUnicode(text), status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFC: ") + u_errorName(status));
    return toUtf8(result);
}

std::string nfd(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    requireIcu();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFD: ") + u_errorName(status));
    const icu::UnicodeString result = normalized(*instance, toUnicode(text), status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFD: ") + u_errorName(status));
    return toUtf8(result);
}

bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

bool nfcLess(std::string_view a, std::string_view b) {
    const std::string na = nfc(a);
    const std::string nb = nfc(b);
    // std::string compares through char_traits<char>, which orders as unsigned
    // bytes: the byte order of UTF-8 is the order of scalar values.
    if (na != nb) return na < nb;
    return a < b;
}

void sortNfc(std::vector<std::string>& texts) {
    std::vector<std::string> keys;
    keys.reserve(texts.size());
    for (const auto& t : texts) keys.push_back(nfc(t));
    std::vector<size_t> order(texts.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        if (keys[x] != keys[y]) return keys[x] < keys[y];
        return texts[x] < texts[y];
    });
    std::vector<std::string> sorted;
    sorted.reserve(texts.size());
    for (size_t i : order) sorted.push_back(std::move(texts[i]));
    texts = std::move(sorted);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string endSentence(std::string_view text) {
    std::string sentence(text);
    if (sentence.empty() || (sentence.back() != '.' && sentence.back() != '!' && sentence.back() != '?')) {
        sentence += '.';
    }
    return sentence;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace kestrane::Text
