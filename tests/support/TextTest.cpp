#include "support/Text.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrane {
namespace {

struct CharCase {
    char32_t c;
    bool whitespaceOrNewline;
    bool spaceOrTab;
};

TEST(TextTest, ClassifiesTheTwoTrimSets) {
    const CharCase cases[] = {
        {.c = U' ', .whitespaceOrNewline = true, .spaceOrTab = true},
        {.c = U'\t', .whitespaceOrNewline = true, .spaceOrTab = true},
        {.c = U'\n', .whitespaceOrNewline = true, .spaceOrTab = false},
        {.c = U'\v', .whitespaceOrNewline = true, .spaceOrTab = false},
        {.c = U'\f', .whitespaceOrNewline = true, .spaceOrTab = false},
        {.c = U'\r', .whitespaceOrNewline = true, .spaceOrTab = false},
        {.c = 0x85, .whitespaceOrNewline = true, .spaceOrTab = false},    // next line
        {.c = 0xA0, .whitespaceOrNewline = true, .spaceOrTab = true},     // no-break space
        {.c = 0x1680, .whitespaceOrNewline = true, .spaceOrTab = true},   // Ogham space mark
        {.c = 0x2000, .whitespaceOrNewline = true, .spaceOrTab = true},   // en quad
        {.c = 0x200A, .whitespaceOrNewline = true, .spaceOrTab = true},   // hair space
        {.c = 0x202F, .whitespaceOrNewline = true, .spaceOrTab = true},   // narrow no-break space
        {.c = 0x205F, .whitespaceOrNewline = true, .spaceOrTab = true},   // medium mathematical space
        {.c = 0x3000, .whitespaceOrNewline = true, .spaceOrTab = true},   // ideographic space
        {.c = 0x2028, .whitespaceOrNewline = false, .spaceOrTab = false}, // line separator
        {.c = 0x2029, .whitespaceOrNewline = false, .spaceOrTab = false}, // paragraph separator
        {.c = 0x200B, .whitespaceOrNewline = false, .spaceOrTab = false}, // zero width space (Cf)
        {.c = 0x180E, .whitespaceOrNewline = false, .spaceOrTab = false}, // Mongolian vowel separator (Cf)
        {.c = 0xFEFF, .whitespaceOrNewline = false, .spaceOrTab = false},
        {.c = 0x1C, .whitespaceOrNewline = false, .spaceOrTab = false},
        {.c = 0x00, .whitespaceOrNewline = false, .spaceOrTab = false},
        {.c = U'a', .whitespaceOrNewline = false, .spaceOrTab = false},
        {.c = 0x110000, .whitespaceOrNewline = false, .spaceOrTab = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_EQ(Text::isWhitespaceOrNewline(c.c), c.whitespaceOrNewline);
        EXPECT_EQ(Text::isSpaceOrTab(c.c), c.spaceOrTab);
    }
    // ASCII is classified without ICU; ICU's categories must agree.
    for (char32_t c = 0; c < 0x80; ++c) {
        const bool separator = u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
        const bool control = c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D;
        EXPECT_EQ(Text::isSpaceOrTab(c), c == 0x09 || separator) << static_cast<uint32_t>(c);
        EXPECT_EQ(Text::isWhitespaceOrNewline(c), control || separator) << static_cast<uint32_t>(c);
    }
}

struct TrimCase {
    std::string_view name;
    std::string input;
    std::string whitespaceAndNewlines;
    std::string spacesAndTabs;
};

TEST(TextTest, TrimsEachSetAndLeavesTheRest) {
    const TrimCase cases[] = {
        {.name = "plain", .input = "  a b  ", .whitespaceAndNewlines = "a b", .spacesAndTabs = "a b"},
        {.name = "empty", .input = "", .whitespaceAndNewlines = "", .spacesAndTabs = ""},
        {.name = "only white space", .input = " \t\n ", .whitespaceAndNewlines = "", .spacesAndTabs = "\n"},
        {.name = "line breaks", .input = "\r\n\v\fx\n",
         .whitespaceAndNewlines = "x", .spacesAndTabs = "\r\n\v\fx\n"},
        {.name = "next line", .input = "\xc2\x85x\xc2\x85",
         .whitespaceAndNewlines = "x", .spacesAndTabs = "\xc2\x85x\xc2\x85"},
        {.name = "no-break and ideographic spaces", .input = "\xc2\xa0\xe3\x80\x80x\xe3\x80\x80\xc2\xa0",
         .whitespaceAndNewlines = "x", .spacesAndTabs = "x"},
        {.name = "line and paragraph separators stay", .input = "\xe2\x80\xa8x\xe2\x80\xa9",
         .whitespaceAndNewlines = "\xe2\x80\xa8x\xe2\x80\xa9", .spacesAndTabs = "\xe2\x80\xa8x\xe2\x80\xa9"},
        {.name = "separator behind a space stays", .input = " \xe2\x80\xa8 x ",
         .whitespaceAndNewlines = "\xe2\x80\xa8 x", .spacesAndTabs = "\xe2\x80\xa8 x"},
        {.name = "zero width space stays", .input = "\xe2\x80\x8bx ",
         .whitespaceAndNewlines = "\xe2\x80\x8bx", .spacesAndTabs = "\xe2\x80\x8bx"},
        {.name = "inner white space kept", .input = "\ta \n\xc2\xa0 b\t",
         .whitespaceAndNewlines = "a \n\xc2\xa0 b", .spacesAndTabs = "a \n\xc2\xa0 b"},
        {.name = "combining mark after space kept", .input = " \xcc\x81x",
         .whitespaceAndNewlines = "\xcc\x81x", .spacesAndTabs = "\xcc\x81x"},
        {.name = "invalid bytes read as U+FFFD", .input = " \xff ",
         .whitespaceAndNewlines = "\xef\xbf\xbd", .spacesAndTabs = "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::trimWhitespaceAndNewlines(c.input), c.whitespaceAndNewlines);
        EXPECT_EQ(Text::trimSpacesAndTabs(c.input), c.spacesAndTabs);
        // The view keeps the same bytes of valid text.
        if (Text::isValidUtf8(c.input)) {
            EXPECT_EQ(Text::trimSpacesAndTabsView(c.input), c.spacesAndTabs);
        }
    }
}

struct CaseMappingCase {
    std::string_view input;
    std::string_view lower;
    std::string_view folded;
};

TEST(TextTest, LowerCasesAndFoldsFully) {
    const CaseMappingCase cases[] = {
        {.input = "MockEditor", .lower = "mockeditor", .folded = "mockeditor"},
        {.input = "\xc3\x84\xc3\x96\xc3\x9c", .lower = "\xc3\xa4\xc3\xb6\xc3\xbc", .folded = "\xc3\xa4\xc3\xb6\xc3\xbc"},
        // Capital I with dot above lower-cases to i + combining dot, whatever the process locale.
        {.input = "\xc4\xb0", .lower = "i\xcc\x87", .folded = "i\xcc\x87"},
        // Final sigma in lower case; folding maps every sigma alike.
        {.input = "\xce\xa3\xce\x91\xce\xa3", .lower = "\xcf\x83\xce\xb1\xcf\x82", .folded = "\xcf\x83\xce\xb1\xcf\x83"},
        {.input = "Stra\xc3\x9f" "e", .lower = "stra\xc3\x9f" "e", .folded = "strasse"},
        {.input = "\xe1\xba\x9e", .lower = "\xc3\x9f", .folded = "ss"},            // capital sharp s
        {.input = "\xef\xac\x81", .lower = "\xef\xac\x81", .folded = "fi"},        // fi ligature
        {.input = "\xff", .lower = "\xef\xbf\xbd", .folded = "\xef\xbf\xbd"},
        {.input = "", .lower = "", .folded = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Text::toLower(c.input), c.lower);
        EXPECT_EQ(Text::foldCase(c.input), c.folded);
    }
}

struct ContainsCase {
    std::string_view haystack;
    std::string_view needle;
    bool contains;
};

TEST(TextTest, AsciiCaseChangesOnlyAsciiLetters) {
    EXPECT_EQ(Text::asciiLower("Content-Type: \xC3\x89T\xC3\x89"), "content-type: \xC3\x89t\xC3\x89");
    EXPECT_EQ(Text::asciiUpper("post \xC3\xA9z[]"), "POST \xC3\xA9Z[]");
    // Only A-Z fold: '@' and '`' sit next to the letters, and non-ASCII stays apart.
    EXPECT_TRUE(Text::asciiEqualIgnoringCase("Content-LENGTH", "content-length"));
    EXPECT_TRUE(Text::asciiEqualIgnoringCase("", ""));
    EXPECT_FALSE(Text::asciiEqualIgnoringCase("content-length", "content-lengt"));
    EXPECT_FALSE(Text::asciiEqualIgnoringCase("@", "`"));
    EXPECT_FALSE(Text::asciiEqualIgnoringCase("\xC3\x89", "\xC3\xA9"));
}

TEST(TextTest, ContainsAndEqualsIgnoringCase) {
    const ContainsCase cases[] = {
        {.haystack = "Hello World", .needle = "WOR", .contains = true},
        {.haystack = "Hello World", .needle = "word", .contains = false},
        {.haystack = "Stra\xc3\x9f" "e", .needle = "STRASSE", .contains = true},
        {.haystack = "STRASSE", .needle = "stra\xc3\x9f", .contains = true},
        {.haystack = "\xce\x8c\xce\xbd\xce\xbf\xce\xbc\xce\xb1", .needle = "\xcf\x8c\xce\xbd", .contains = true},
        // Canonically equivalent spellings match either way round.
        {.haystack = "Cafe\xcc\x81 noir", .needle = "CAF\xc3\x89", .contains = true},
        {.haystack = "caf\xc3\xa9", .needle = "E\xcc\x81", .contains = true},
        {.haystack = "abc", .needle = "", .contains = true},
        {.haystack = "", .needle = "", .contains = true},
        {.haystack = "", .needle = "a", .contains = false},
        {.haystack = "abc", .needle = "abcd", .contains = false},
        // Upper-case accented letters fold to the lower-case ones.
        {.haystack = "\xc3\x89t\xc3\xa9", .needle = "\xc3\xa9t\xc3\xa9", .contains = true},
        // A stray byte is read as U+FFFD, never as part of another character.
        {.haystack = "\xe3\x81\x82", .needle = "\x81", .contains = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.haystack) + " / " + std::string(c.needle));
        EXPECT_EQ(Text::containsCaseInsensitive(c.haystack, c.needle), c.contains);
    }
    EXPECT_TRUE(Text::equalsCaseInsensitive("mockeditor", "MockEditor"));
    EXPECT_TRUE(Text::equalsCaseInsensitive("\xc3\x9f", "SS"));
    EXPECT_TRUE(Text::equalsCaseInsensitive("\xc3\xa9", "E\xcc\x81"));
    EXPECT_FALSE(Text::equalsCaseInsensitive("\xc3\xa9", "e"));
    EXPECT_FALSE(Text::equalsCaseInsensitive("MockEditor", "MockEditors"));
    // Plain ASCII takes a shorter road than other text; both must agree.
    EXPECT_TRUE(Text::equalsCaseInsensitive("\xe2\x84\xaa", "k"));  // KELVIN SIGN
    EXPECT_TRUE(Text::containsCaseInsensitive("Okay", "\xe2\x84\xaa"));
    EXPECT_TRUE(Text::containsCaseInsensitive("\xc5\xbfome", "SOME"));  // LATIN SMALL LETTER LONG S
}

// Every pair of ASCII characters: equal ignoring case exactly when they are
// the same letter in either case, or the same character.
TEST(TextTest, AsciiCharactersFoldOnlyLettersToLowerCase) {
    for (int a = 0; a < 128; ++a) {
        for (int b = 0; b < 128; ++b) {
            const auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
            const std::string x(1, static_cast<char>(a)), y(1, static_cast<char>(b));
            ASSERT_EQ(Text::equalsCaseInsensitive(x, y), lower(a) == lower(b)) << a << " " << b;
        }
    }
}

// Pure ASCII text skips ICU; a trailing "é" sends the same character through
// ICU. Each function must treat every ASCII character alike either way.
TEST(TextTest, AsciiTextGetsWhatIcuGivesIt) {
    const std::string accent = "\xc3\xa9";
    const struct {
        const char* name;
        std::string (*apply)(std::string_view);
        std::string accentResult;
    } functions[] = {
        {"toLower", Text::toLower, accent},
        {"foldCase", Text::foldCase, accent},
        {"nfc", Text::nfc, accent},
        {"nfd", Text::nfd, "e\xcc\x81"},
    };
    for (const auto& f : functions) {
        for (int c = 0; c < 128; ++c) {
            const std::string ascii(1, static_cast<char>(c));
            ASSERT_EQ(f.apply(ascii) + f.accentResult, f.apply(ascii + accent)) << f.name << " " << c;
        }
    }
}

// Lower-casing, NFC, the grapheme helpers and the category test take a short
// road for ASCII; on every ASCII text of one and two characters (and CR/LF
// runs) they must answer as ICU does.
TEST(TextTest, AsciiShortRoadsAnswerAsIcu) {
    std::vector<std::string> texts;
    for (int a = 0; a < 128; ++a) {
        texts.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 128; ++b) texts.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    for (const char* run : {"\r\n\r\n", "\r\r\n", "\n\r\n\r", "a\r\nb", "A\r\n\x01Z\r"}) texts.emplace_back(run);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    ASSERT_TRUE(U_SUCCESS(status));
    for (const std::string& text : texts) {
        const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
        icu::UnicodeString lower = u;
        lower.toLower(icu::Locale::getRoot());
        std::string want;
        lower.toUTF8String(want);
        ASSERT_EQ(Text::toLower(text), want) << static_cast<int>(text[0]);
        std::string normalized;
        nfc->normalize(u, status).toUTF8String(normalized);
        ASSERT_EQ(Text::nfc(text), normalized) << static_cast<int>(text[0]);
        characters->setText(u);
        std::vector<std::string> clusters;
        for (int32_t start = 0, end = characters->next(); end != icu::BreakIterator::DONE;
             start = end, end = characters->next()) {
            clusters.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
        }
        ASSERT_EQ(Text::graphemeCount(text), clusters.size()) << static_cast<int>(text[0]) << " " << text.size();
        ASSERT_EQ(Text::graphemeClusters(text), clusters) << static_cast<int>(text[0]) << " " << text.size();
        ASSERT_EQ(Text::graphemePrefix(text, 1), clusters.front()) << static_cast<int>(text[0]);
    }
    for (char32_t c = 0; c < 0x80; ++c) {
        const bool want = (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        ASSERT_EQ(Text::isLetterMarkOrNumber(c), want) << static_cast<uint32_t>(c);
    }
}

// The white-space tests answer from their own list of space separators; ICU's
// table is the reference, over every scalar value.
TEST(TextTest, WhiteSpaceAnswersAsIcuForEveryScalar) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const bool separator = u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
        const bool newline = c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85;
        ASSERT_EQ(Text::isWhitespaceOrNewline(c), separator || newline || c == 0x09) << static_cast<uint32_t>(c);
        ASSERT_EQ(Text::isSpaceOrTab(c), separator || c == 0x09) << static_cast<uint32_t>(c);
    }
    EXPECT_EQ(Text::trimWhitespaceAndNewlines("\u3000 Editor \u2014 notes\u00A0\n"), "Editor \u2014 notes");
}

struct GraphemeCase {
    std::string_view name;
    std::string text;
    size_t count;
};

TEST(TextTest, CountsGraphemeClusters) {
    const GraphemeCase cases[] = {
        {.name = "empty", .text = "", .count = 0},
        {.name = "ASCII", .text = "abc", .count = 3},
        {.name = "combining acute", .text = "e\xcc\x81", .count = 1},
        {.name = "two marks", .text = "a\xcc\x88\xcc\xa3", .count = 1},
        {.name = "CR LF", .text = "\r\n", .count = 1},
        {.name = "thumbs up with skin tone", .text = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", .count = 1},
        {.name = "family joined by ZWJ",
         .text = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6",
         .count = 1},
        {.name = "technologist with skin tone",
         .text = "\xf0\x9f\x91\xa9\xf0\x9f\x8f\xbd\xe2\x80\x8d\xf0\x9f\x92\xbb", .count = 1},
        {.name = "rainbow flag", .text = "\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88", .count = 1},
        {.name = "two flags", .text = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", .count = 2},
        {.name = "flag and a lone indicator", .text = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9", .count = 2},
        {.name = "conjoining jamo", .text = "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", .count = 1},
        {.name = "mixed", .text = "a\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" "b", .count = 3},
        {.name = "invalid bytes", .text = "\xff\xfe", .count = 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::graphemeCount(c.text), c.count);
        const std::vector<std::string> clusters = Text::graphemeClusters(c.text);
        EXPECT_EQ(clusters.size(), c.count);
        std::string joined;
        for (const std::string& cluster : clusters) joined += cluster;
        if (Text::isValidUtf8(c.text)) {
            EXPECT_EQ(joined, c.text);
        }
    }
}

TEST(TextTest, TakesWholeGraphemeClusters) {
    const std::string thumbs = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";
    EXPECT_EQ(Text::graphemePrefix(thumbs + "ab", 1), thumbs);
    EXPECT_EQ(Text::graphemePrefix(thumbs + "ab", 2), thumbs + "a");
    EXPECT_EQ(Text::graphemePrefix("e\xcc\x81x", 1), "e\xcc\x81");
    EXPECT_EQ(Text::graphemePrefix("abc", 10), "abc");
    EXPECT_EQ(Text::graphemePrefix("abc", 0), "");
    EXPECT_EQ(Text::graphemePrefix("", 3), "");
}

struct CategoryCase {
    char32_t c;
    bool want;
};

TEST(TextTest, TestsLetterMarkOrNumber) {
    const CategoryCase cases[] = {
        {.c = U'a', .want = true},      {.c = U'Z', .want = true},      {.c = U'5', .want = true},
        {.c = 0x0301, .want = true},    // Mn
        {.c = 0x0903, .want = true},    // Mc
        {.c = 0x20DD, .want = true},    // Me
        {.c = 0x00BD, .want = true},    // No: one half
        {.c = 0x2163, .want = true},    // Nl: roman numeral four
        {.c = 0x0663, .want = true},    // Nd: Arabic-Indic three
        {.c = 0x02B0, .want = true},    // Lm
        {.c = 0x4E2D, .want = true},    // Lo
        {.c = U'_', .want = false},     {.c = U' ', .want = false},     {.c = U'-', .want = false},
        {.c = 0x1F600, .want = false},  // emoji (So)
        {.c = 0x200D, .want = false},   // ZWJ (Cf)
        {.c = 0xD800, .want = false},   // surrogate (Cs)
        {.c = 0x110000, .want = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_EQ(Text::isLetterMarkOrNumber(c.c), c.want);
    }
}

TEST(TextTest, FindsWhatReadsRightToLeft) {
    struct Case {
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"", false},
        {"mv a 1", false},
        {"caf\u00e9 \u4e2d\u6587 \u0391", false},  // left-to-right scripts
        {"\u2066x\u2069", false},                  // an isolate alone is neutral
        {"mv '\u05d0' 1", true},                    // Hebrew (R)
        {"\u0628", true},                           // Arabic (AL)
        {"x \u0661 \u0662", true},                  // Arabic-Indic digits (AN)
        {"x \u06f1", false},                        // Extended Arabic-Indic digits are EN
        {"\U00010800", true},                       // Cypriot (R), beyond the BMP
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Text::hasRightToLeft(c.text), c.want);
    }
    EXPECT_EQ(Text::bidiKindOf(0x05D0), Text::BidiKind::rightToLeft);
    EXPECT_EQ(Text::bidiKindOf(0x05B8), Text::BidiKind::nonSpacingMark);  // Hebrew qamats
    EXPECT_EQ(Text::bidiKindOf(0x0301), Text::BidiKind::nonSpacingMark);
    EXPECT_EQ(Text::bidiKindOf(U'\''), Text::BidiKind::other);
    EXPECT_EQ(Text::bidiKindOf(0x4E2D), Text::BidiKind::other);
}

TEST(TextTest, ComposesCanonically) {
    EXPECT_EQ(Text::nfc("e\xcc\x81"), "\xc3\xa9");
    EXPECT_EQ(Text::nfc("\xe2\x84\xab"), "\xc3\x85");  // angstrom sign
    EXPECT_EQ(Text::nfc("\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"), "\xed\x95\x9c");
    EXPECT_EQ(Text::nfc("\xef\xac\x81"), "\xef\xac\x81");  // compatibility forms stay
    EXPECT_EQ(Text::nfc("plain"), "plain");
    EXPECT_EQ(Text::nfc("a\xff"), "a\xef\xbf\xbd");
    EXPECT_TRUE(Text::canonicallyEqual("\xc3\xa9", "e\xcc\x81"));
    EXPECT_TRUE(Text::canonicallyEqual("a\xcc\xa3\xcc\x88", "a\xcc\x88\xcc\xa3"));  // mark reordering
    EXPECT_FALSE(Text::canonicallyEqual("\xc3\xa9", "e"));
    EXPECT_FALSE(Text::canonicallyEqual("\xef\xac\x81", "fi"));
}

TEST(TextTest, DecomposesCanonically) {
    EXPECT_EQ(Text::nfd("\xc3\xa9"), "e\xcc\x81");
    EXPECT_EQ(Text::nfd("\xed\x95\x9c"), "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab");  // Hangul syllable
    EXPECT_EQ(Text::nfd("a\xcc\x88\xcc\xa3"), "a\xcc\xa3\xcc\x88");  // marks in canonical order
    EXPECT_EQ(Text::nfd("\xef\xac\x81"), "\xef\xac\x81");  // compatibility forms stay
    EXPECT_EQ(Text::nfd("a\xff"), "a\xef\xbf\xbd");
    EXPECT_EQ(Text::nfc(Text::nfd("\xc3\x85ngstr\xc3\xb6m")), "\xc3\x85ngstr\xc3\xb6m");
}

TEST(TextTest, OrdersByNfcScalarsWithByteTieBreak) {
    const std::string decomposed = "e\xcc\x81";
    const std::string precomposed = "\xc3\xa9";
    // Raw bytes would put the decomposed form before "f"; its NFC form is after.
    EXPECT_TRUE(Text::nfcLess("f", decomposed));
    EXPECT_FALSE(Text::nfcLess(decomposed, "f"));
    // Canonically equal texts still have a strict order.
    EXPECT_TRUE(Text::nfcLess(decomposed, precomposed));
    EXPECT_FALSE(Text::nfcLess(precomposed, decomposed));
    EXPECT_FALSE(Text::nfcLess(precomposed, precomposed));

    std::vector<std::string> texts = {"b", precomposed, "e", decomposed, "Z", "_", "a", "z", "\xf0\x9f\x98\x80", "\xef\xbd\x81"};
    Text::sortNfc(texts);
    const std::vector<std::string> want = {"Z", "_", "a", "b", "e", "z", decomposed, precomposed, "\xef\xbd\x81",
                                           "\xf0\x9f\x98\x80"};
    EXPECT_EQ(texts, want);
    // The order does not depend on where the texts started.
    std::vector<std::string> reversed(want.rbegin(), want.rend());
    Text::sortNfc(reversed);
    EXPECT_EQ(reversed, want);
}

struct Utf8Case {
    std::string_view name;
    std::string bytes;
    bool valid;
    std::string sanitized;
};

TEST(TextTest, ValidatesAndRepairsUtf8) {
    const std::string fffd = "\xef\xbf\xbd";
    const Utf8Case cases[] = {
        {.name = "empty", .bytes = "", .valid = true, .sanitized = ""},
        {.name = "ASCII with NUL", .bytes = std::string("a\0b", 3), .valid = true, .sanitized = std::string("a\0b", 3)},
        {.name = "two to four bytes", .bytes = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", .valid = true,
         .sanitized = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {.name = "noncharacter U+FFFF", .bytes = "\xef\xbf\xbf", .valid = true, .sanitized = "\xef\xbf\xbf"},
        {.name = "U+10FFFF", .bytes = "\xf4\x8f\xbf\xbf", .valid = true, .sanitized = "\xf4\x8f\xbf\xbf"},
        {.name = "lone continuation", .bytes = "a\x80" "b", .valid = false, .sanitized = "a" + fffd + "b"},
        {.name = "truncated three-byte", .bytes = "a\xe2\x82" "b", .valid = false, .sanitized = "a" + fffd + "b"},
        {.name = "truncated at end", .bytes = "\xf0\x9f\x98", .valid = false, .sanitized = fffd},
        {.name = "overlong two-byte", .bytes = "\xc0\xaf", .valid = false, .sanitized = fffd + fffd},
        {.name = "overlong three-byte", .bytes = "\xe0\x80\xaf", .valid = false, .sanitized = fffd + fffd + fffd},
        {.name = "surrogate", .bytes = "\xed\xa0\x80", .valid = false, .sanitized = fffd + fffd + fffd},
        {.name = "above U+10FFFF", .bytes = "\xf4\x90\x80\x80", .valid = false, .sanitized = fffd + fffd + fffd + fffd},
        {.name = "F5 lead", .bytes = "\xf5\x80", .valid = false, .sanitized = fffd + fffd},
        {.name = "FF", .bytes = "\xff", .valid = false, .sanitized = fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::isValidUtf8(c.bytes), c.valid);
        EXPECT_EQ(Text::sanitizeUtf8(c.bytes), c.sanitized);
        EXPECT_EQ(Text::fromScalars(Text::toScalars(c.bytes)), c.sanitized);
        // ASCII is read several bytes at a time: each case at every offset
        // inside ASCII runs longer than one such step, and ASCII on its own
        // end, reads the same; so does the trim of a text holding it.
        for (size_t before = 0; before <= 41; ++before) {
            for (const size_t after : {size_t{0}, size_t{1}, size_t{9}}) {
                SCOPED_TRACE(before);
                SCOPED_TRACE(after);
                const std::string head(before, 'x');
                const std::string tail(after, 'y');
                EXPECT_EQ(Text::isValidUtf8(head + c.bytes + tail), c.valid);
                EXPECT_EQ(Text::sanitizeUtf8(head + c.bytes + tail), head + c.sanitized + tail);
                EXPECT_EQ(Text::trimSpacesAndTabs(" " + head + c.bytes + tail + "\t"),
                          Text::trimSpacesAndTabs(head + c.sanitized + tail));
            }
        }
    }
}

TEST(TextTest, EncodesScalars) {
    EXPECT_EQ(Text::toScalars("a\xc3\xa9\xf0\x9f\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
    EXPECT_EQ(Text::fromScalar(0x7F), "\x7f");
    EXPECT_EQ(Text::fromScalar(0x80), "\xc2\x80");
    EXPECT_EQ(Text::fromScalar(0x7FF), "\xdf\xbf");
    EXPECT_EQ(Text::fromScalar(0x800), "\xe0\xa0\x80");
    EXPECT_EQ(Text::fromScalar(0xFFFF), "\xef\xbf\xbf");
    EXPECT_EQ(Text::fromScalar(0x10000), "\xf0\x90\x80\x80");
    EXPECT_EQ(Text::fromScalar(0x10FFFF), "\xf4\x8f\xbf\xbf");
    EXPECT_EQ(Text::fromScalar(0xD800), "\xef\xbf\xbd");
    EXPECT_EQ(Text::fromScalar(0x110000), "\xef\xbf\xbd");
}

TEST(TextTest, ComparesPrefixesAndSuffixesAsBytes) {
    EXPECT_TRUE(Text::startsWith("abc", "ab"));
    EXPECT_TRUE(Text::startsWith("abc", ""));
    EXPECT_FALSE(Text::startsWith("ab", "abc"));
    EXPECT_FALSE(Text::startsWith("\xc3\xa9", "e"));
    EXPECT_TRUE(Text::endsWith("abc", "bc"));
    EXPECT_TRUE(Text::endsWith("abc", ""));
    EXPECT_FALSE(Text::endsWith("bc", "abc"));
}

}  // namespace
}  // namespace kestrane
