#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/DriverError.h"
#include "core/JsonDecoding.h"
#include "core/KeyCombo.h"
#include "support/Json.h"

namespace kestrane {
namespace {

constexpr int64_t kCmd = 1, kShift = 2, kOpt = 4, kCtrl = 8, kFn = 16;

struct ParseCase {
    std::string_view text;
    std::string_view raw = {};
    int64_t modifiers = 0;
    std::string_view key = {};
    std::string_view error = {};  // the reason, when parsing must fail
};

// Accepted texts: whole input trimmed of white space and line breaks, pieces
// and the key of spaces and tabs only; every modifier spelling; doubles once.
const ParseCase kAccepted[] = {
    {.text = "cmd+shift+t", .raw = "cmd+shift+t", .modifiers = kCmd | kShift, .key = "t"},
    {.text = "Cmd + Shift + T", .raw = "Cmd + Shift + T", .modifiers = kCmd | kShift, .key = "t"},
    {.text = "  cmd+c \r\n", .raw = "cmd+c", .modifiers = kCmd, .key = "c"},
    {.text = "\u0085\u00A0\v\fcmd+c\t\u3000", .raw = "cmd+c", .modifiers = kCmd, .key = "c"},
    {.text = "cmd\u00A0+\u2003c\t", .raw = "cmd\u00A0+\u2003c", .modifiers = kCmd, .key = "c"},
    {.text = "x", .raw = "x", .modifiers = 0, .key = "x"},
    {.text = "Return", .raw = "Return", .modifiers = 0, .key = "return"},
    {.text = "cmd+\u00C4", .raw = "cmd+\u00C4", .modifiers = kCmd, .key = "\u00E4"},
    {.text = "a+cmd", .raw = "a+cmd", .modifiers = kCmd, .key = "a"},
    {.text = "cmd+command+k", .raw = "cmd+command+k", .modifiers = kCmd, .key = "k"},
    {.text = "super+L", .raw = "super+L", .modifiers = kCmd, .key = "l"},
    {.text = "win+l", .raw = "win+l", .modifiers = kCmd, .key = "l"},
    {.text = "META+l", .raw = "META+l", .modifiers = kCmd, .key = "l"},
    {.text = "Command+l", .raw = "Command+l", .modifiers = kCmd, .key = "l"},
    {.text = "shift+tab", .raw = "shift+tab", .modifiers = kShift, .key = "tab"},
    {.text = "Option+ALT+opt+x", .raw = "Option+ALT+opt+x", .modifiers = kOpt, .key = "x"},
    {.text = "ctrl+Control+x", .raw = "ctrl+Control+x", .modifiers = kCtrl, .key = "x"},
    {.text = "fn+FUNCTION+f1", .raw = "fn+FUNCTION+f1", .modifiers = kFn, .key = "f1"},
    {.text = "ctrl+opt+shift+cmd+fn+k",
     .raw = "ctrl+opt+shift+cmd+fn+k",
     .modifiers = kCtrl | kOpt | kShift | kCmd | kFn,
     .key = "k"},
    // The plus key itself.
    {.text = "cmd++", .raw = "cmd++", .modifiers = kCmd, .key = "+"},
    {.text = "cmd + +", .raw = "cmd + +", .modifiers = kCmd, .key = "+"},
    {.text = "ctrl+shift++", .raw = "ctrl+shift++", .modifiers = kCtrl | kShift, .key = "+"},
    {.text = " Shift\t+\tCtrl ++\n", .raw = "Shift\t+\tCtrl ++", .modifiers = kCtrl | kShift, .key = "+"},
};

TEST(KeyComboParse, AcceptsAndNormalises) {
    for (const ParseCase& c : kAccepted) {
        SCOPED_TRACE(std::string(c.text));
        KeyCombo combo = KeyCombo::parse(c.text);
        EXPECT_EQ(combo.rawString, c.raw);
        EXPECT_EQ(combo.modifiers.rawValue, c.modifiers);
        EXPECT_EQ(combo.key, c.key);
        // Every accepted combo's canonical text reads back as the same keys.
        const KeyCombo again = KeyCombo::parse(canonicalKeyComboText(combo.modifiers, combo.key));
        EXPECT_EQ(again.modifiers, combo.modifiers);
        EXPECT_EQ(again.key, combo.key);
    }
}

constexpr std::string_view kEmpty = "Key combo cannot be empty.";
constexpr std::string_view kTrailing = "Malformed key combo: trailing '+' delimiter.";
constexpr std::string_view kRepeated = "Malformed key combo: repeated '+' delimiter or missing modifier.";
constexpr std::string_view kLeading = "Malformed key combo: leading '+' delimiter.";
constexpr std::string_view kEmptyToken = "Malformed key combo: empty token or repeated '+' delimiter.";
constexpr std::string_view kControlInKey =
    "Invalid key in combo: control, format and line or paragraph separator characters (Unicode categories Cc, "
    "Cf, Zl, Zp) are not allowed.";

const ParseCase kRejected[] = {
    {.text = "", .error = kEmpty},
    {.text = " \n\t\u0085\u00A0", .error = kEmpty},
    {.text = "+", .error = kTrailing},
    {.text = "cmd+", .error = kTrailing},
    {.text = " cmd+ \n", .error = kTrailing},
    {.text = "++", .error = kRepeated},
    {.text = "cmd+++", .error = kRepeated},
    {.text = "cmd+shift+ ++", .error = kRepeated},
    {.text = " + +", .error = kRepeated},
    {.text = "+cmd", .error = kLeading},
    {.text = "+cmd++", .error = kLeading},
    {.text = "+ cmd ++", .error = kLeading},
    {.text = "cmd++a", .error = kEmptyToken},
    {.text = "cmd+ +a", .error = kEmptyToken},
    {.text = "cmd+\t+a", .error = kEmptyToken},
    {.text = "shift+ +cmd++", .error = kEmptyToken},
    // Emptiness is checked for every piece before any piece is interpreted.
    {.text = "a+b++c", .error = kEmptyToken},
    {.text = "a++", .error = "Invalid modifier in combo: 'a'"},
    {.text = "cmd+ Hyper ++", .error = "Invalid modifier in combo: 'Hyper'"},
    {.text = "cmd+A+B", .error = "Multiple target keys specified in combo: 'a' and 'B'"},
    {.text = "X + shift + Y", .error = "Multiple target keys specified in combo: 'x' and 'Y'"},
    {.text = "cmd+shift", .error = "No target key specified in combo 'cmd+shift'"},
    {.text = " cmd+shift \n", .error = "No target key specified in combo ' cmd+shift \n'"},
    // Inside the text only spaces and tabs are trimmed, so a control
    // character would stay in the key, where its text could not parse back.
    {.text = std::string_view("\0\0\0\r+function", 13), .error = kControlInKey},
    {.text = "cmd+\nx", .error = kControlInKey},
    {.text = "cmd+a\x7F", .error = kControlInKey},
    {.text = "\x1B+ctrl", .error = kControlInKey},
    {.text = "cmd+\x01", .error = kControlInKey},
    {.text = "cmd+\x1F ", .error = kControlInKey},
    // C1 controls, invisible format characters and the line and paragraph
    // separators name no key either.
    // U+2028 is not white space for either trimming rule, so it stays in the key.
    {.text = "cmd+c\u2028", .error = kControlInKey},
    {.text = "cmd+\u0080", .error = kControlInKey},
    {.text = "cmd+a\u009F", .error = kControlInKey},
    {.text = "cmd+\u2028", .error = kControlInKey},
    {.text = "cmd+\u2029", .error = kControlInKey},
    {.text = "cmd+\u200Bx", .error = kControlInKey},
    {.text = "\uFEFFa+cmd", .error = kControlInKey},
    {.text = "cmd+\u200E", .error = kControlInKey},
    // A control in a modifier's place is an unknown modifier before a plus key.
    {.text = "cmd\x01++", .error = "Invalid modifier in combo: 'cmd\x01'"},
    // Only the one key is looked at: two keys fail as before.
    {.text = "a+\x01", .error = "Multiple target keys specified in combo: 'a' and '\x01'"},
};

TEST(KeyComboParse, RejectsWithExactReasonAndUntrimmedInput) {
    for (const ParseCase& c : kRejected) {
        SCOPED_TRACE(std::string(c.text));
        try {
            (void)KeyCombo::parse(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const DriverError& e) {
            EXPECT_EQ(e.kind, DriverError::Kind::invalidKeyCombo);
            EXPECT_EQ(e.combo, c.text);
            EXPECT_EQ(e.reason, c.error);
            // what() is a C string: it ends at the first NUL of the input.
            const std::string whole =
                "INVALID_KEY_COMBO: Invalid key combo '" + std::string(c.text) + "': " + std::string(c.error);
            EXPECT_EQ(std::string(e.what()), whole.substr(0, whole.find('\0')));
        }
    }
}

TEST(KeyComboParse, SpellingsAreDifferentCombosThatPressTheSameKeys) {
    KeyCombo a = KeyCombo::parse("cmd+c");
    KeyCombo b = KeyCombo::parse("command+c");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.modifiers, b.modifiers);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(KeyCombo::parse("cmd+a").modifiers, KeyCombo::parse("a+cmd").modifiers);
}

TEST(KeyModifierParse, AcceptedNamesAfterLowerCasingAndTrimming) {
    struct Case {
        std::string_view name;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {"Option", kOpt}, {"ALT", kOpt},         {"opt", kOpt}, {" alt\t", kOpt},
        {"SUPER", kCmd},  {"\u00A0ctrl", kCtrl}, {"Fn", kFn},   {"shift", kShift},
        {"hyper", {}},    {"cmd\n", {}},         {"", {}},      {"c md", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::optional<KeyModifier> m = KeyModifier::parse(c.name);
        ASSERT_EQ(m.has_value(), c.want.has_value());
        if (m) {
            EXPECT_EQ(m->rawValue, *c.want);
        }
    }
}

TEST(KeyModifierSet, Operations) {
    KeyModifier cs{KeyModifier::command, KeyModifier::shift};
    EXPECT_EQ(cs.rawValue, 3);
    EXPECT_TRUE(cs.contains(KeyModifier::shift));
    EXPECT_FALSE(cs.contains(KeyModifier::command | KeyModifier::option));
    EXPECT_EQ((cs - KeyModifier::shift), KeyModifier::command);
    EXPECT_EQ((cs ^ KeyModifier{KeyModifier::shift, KeyModifier::option}).rawValue, kCmd | kOpt);
    EXPECT_EQ((cs & KeyModifier::shift), KeyModifier::shift);
    EXPECT_TRUE(KeyModifier::shift.isSubset(cs));
    EXPECT_TRUE(cs.isDisjoint(KeyModifier::control));
    KeyModifier m;
    EXPECT_TRUE(m.isEmpty());
    m.insert(KeyModifier::function);
    m.update(KeyModifier::control);
    m.remove(KeyModifier::function);
    EXPECT_EQ(m, KeyModifier::control);
}

TEST(KeyComboFormat, CanonicalTextOrderAndTrailingKey) {
    struct Case {
        int64_t modifiers;
        std::string_view key;
        std::string_view want;
    };
    const Case cases[] = {
        {kFn | kCmd | kShift | kOpt | kCtrl, "k", "ctrl+opt+shift+cmd+fn+k"},
        {kCmd | kCtrl, "", "ctrl+cmd+"},
        {0, "k", "k"},
        {0, "", ""},
        {32 | kCmd, "k", "cmd+k"},  // unnamed bits never appear
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.want));
        EXPECT_EQ(canonicalKeyComboText(KeyModifier(c.modifiers), c.key), c.want);
        KeyCombo built = KeyCombo::make(KeyModifier(c.modifiers), c.key);
        EXPECT_EQ(built.rawString, c.want);
    }
}

TEST(KeyComboFormat, ConstructionNormalisesTheKeyAndKeepsAGivenRawString) {
    KeyCombo built = KeyCombo::make(KeyModifier::command, " T\t");
    EXPECT_EQ(built.key, "t");
    EXPECT_EQ(built.rawString, "cmd+t");
    EXPECT_EQ(KeyCombo::make(KeyModifier::command, "T", std::string("  As Typed ")).rawString, "  As Typed ");

    KeyCombo named = KeyCombo::make("S", {"cmd", "bogus", "Shift"});
    EXPECT_EQ(named.modifiers.rawValue, kCmd | kShift);
    EXPECT_EQ(named.rawString, "shift+cmd+s");

    // A parsed combination formats back to its canonical text.
    KeyCombo parsed = KeyCombo::parse("T + SHIFT + Cmd");
    EXPECT_EQ(canonicalKeyComboText(parsed.modifiers, parsed.key), "shift+cmd+t");
}

TEST(KeyComboDestructive, WholeRule) {
    struct Case {
        int64_t modifiers;
        std::string_view key;
        bool destructive;
    };
    const Case cases[] = {
        // quit and close
        {kCmd, "q", true},
        {kCmd | kShift, "w", true},
        {kCmd | kOpt | kCtrl | kFn, "q", true},
        {kCmd, "Q", true},  // decoded keys are lower-cased for the test
        {kCmd, "qq", false},
        {kCmd, "q ", false},  // not trimmed
        {0, "q", false},
        {kCtrl, "w", false},
        {kCmd, "e", false},
        // force quit
        {kCmd | kOpt, "esc", true},
        {kCmd | kOpt, "escape", true},
        {kCmd | kOpt | kShift, "ESC", true},
        {kOpt, "esc", false},
        {kCmd, "esc", false},
        {kCmd | kCtrl, "escape", false},
        // ctrl+opt with delete or backspace, with or without cmd
        {kCtrl | kOpt, "delete", true},
        {kCtrl | kOpt, "backspace", true},
        {kCtrl | kOpt | kCmd, "backspace", true},
        {kCtrl | kOpt | kCmd, "delete", true},
        {kCtrl | kOpt | kShift, "delete", true},
        {kCtrl, "delete", false},
        {kOpt, "backspace", false},
        {kCmd, "delete", false},
        {kCmd | kOpt, "delete", false},
        {kCtrl | kCmd, "backspace", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(canonicalKeyComboText(KeyModifier(c.modifiers), c.key));
        KeyCombo combo{"raw", KeyModifier(c.modifiers), std::string(c.key)};
        EXPECT_EQ(combo.isDestructive(), c.destructive);
    }
    EXPECT_TRUE(KeyCombo::parse("ctrl+opt+cmd+backspace").isDestructive());
    EXPECT_TRUE(KeyCombo::parse("Command+Alt+Escape").isDestructive());
    EXPECT_FALSE(KeyCombo::parse("q").isDestructive());
}

TEST(KeyComboJson, GoldenFormAndUnchangedDecoding) {
    KeyCombo combo = KeyCombo::parse("cmd+shift+t");
    EXPECT_EQ(writeJson(toJson(combo)), R"({"key":"t","modifiers":3,"rawString":"cmd+shift+t"})");
    EXPECT_EQ(keyComboFromJson(toJson(combo)), combo);
    EXPECT_EQ(writeJson(toJson(KeyModifier::control | KeyModifier::command)), "9");

    KeyCombo decoded = keyComboFromJson(parseJson(R"({"rawString":" X ","modifiers":1,"key":" Q "})"));
    EXPECT_EQ(decoded.key, " Q ");
    EXPECT_EQ(decoded.rawString, " X ");
    EXPECT_FALSE(decoded.isDestructive());  // " q " is not q
    EXPECT_TRUE(keyComboFromJson(parseJson(R"({"rawString":"","modifiers":1,"key":"Q"})")).isDestructive());
    EXPECT_EQ(keyComboFromJson(parseJson(R"({"rawString":"","modifiers":96,"key":""})")).modifiers.rawValue,
              96);

    for (std::string_view missing : {"rawString", "modifiers", "key"}) {
        SCOPED_TRACE(std::string(missing));
        Json j = toJson(combo);
        j.erase(std::string(missing));
        EXPECT_THROW((void)keyComboFromJson(j), JsonDecodeError);
    }
    EXPECT_THROW((void)keyComboFromJson(parseJson(R"({"rawString":"","modifiers":"1","key":"q"})")),
                 JsonDecodeError);
}

}  // namespace
}  // namespace kestrane
