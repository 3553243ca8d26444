// The AT-SPI back end's rules that tell toolkits apart, as tables over
// element states recorded from GTK 3.24, GTK 4.8, Qt 6.4 and Firefox: no
// bus is needed, so the browser's cases run in every build.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/linux/AtspiBackend.h"

namespace kestrane::platform {
namespace {

using linux_host::AtspiBackend;

constexpr int kFailed = AXResult::failure;  // a read the application refuses ("Get failed")

// A number field's value is its number; an element that keeps its value
// apart from its text (Qt's date and time edits) is its text.
TEST(AtspiValueRuleTest, TheValueIsANumberWhereTheToolkitHoldsOne) {
    struct Case {
        const char* name;
        std::variant<double, int> minimum, maximum, current;
        bool editable;
        std::variant<std::string, int> text;
        std::variant<bool, int> want;  // number, text, or the code of a read that decides nothing
        bool hasText = true;
    };
    const Case cases[] = {
        {"GTK 3 spin button 0..10 holding 3", 0.0, 10.0, 3.0, true, std::string("3"), true},
        {"GTK 3 spin button of 0..0", 0.0, 0.0, 0.0, true, std::string("0"), true},
        {"GTK 3 spin button without an adjustment", 0.0, 0.0, 0.0, true, std::string(""), true},
        {"GTK 4 spin button of 0..0", 0.0, 0.0, 0.0, true, std::string("0"), true},
        {"Qt spin box 0..10 holding 3", 0.0, 10.0, 3.0, false, std::string("3"), true},
        {"Qt spin box of 0..0", 0.0, 0.0, 0.0, false, std::string("0"), false},
        {"Qt double spin box of 0..0", 0.0, 0.0, 0.0, false, std::string("0.00"), false},
        {"Qt date edit", 0.0, 0.0, 0.0, false, std::string("17 Dec 2026"), false},
        {"Qt time edit at midnight", 0.0, 0.0, 0.0, false, std::string("0000"), false},
        {"Firefox number field without min", kFailed, 0.0, 5.0, true, std::string("5"), true},
        {"Firefox number field with only max", kFailed, 10.0, 5.0, true, std::string("5"), true},
        {"Firefox number field with only min", 0.0, 0.0, 5.0, true, std::string("5"), true},
        {"Firefox number field with min and max", 0.0, 10.0, 5.0, true, std::string("5"), true},
        {"Firefox empty number field without min", kFailed, 0.0, 0.0, true, std::string(""), false},
        {"Firefox number field without min holding 0", kFailed, 0.0, 0.0, true, std::string("0"), true},
        {"Firefox number field of 0..0", 0.0, 0.0, 0.0, true, std::string("0"), true},
        {"no maximum known", 0.0, kFailed, 4.0, false, std::string("4"), true},
        {"equal ends shown as the value", 5.0, 5.0, 5.0, false, std::string(" 5 "), true},
        {"equal ends shown as something else", 5.0, 5.0, 5.0, false, std::string("five"), false},
        {"a current value that cannot be read", 0.0, 10.0, kFailed, true, std::string("3"), false},
        {"no range and no current value", kFailed, kFailed, kFailed, true, std::string("3"), false},
        {"a minimum that ran out of time", AXResult::timedOut, 10.0, 3.0, true, std::string("3"),
         AXResult::timedOut},
        {"a current value of an element that is gone", 0.0, 10.0, AXResult::invalidElement, true,
         std::string("3"), AXResult::invalidElement},
        {"a text that ran out of time", 5.0, 5.0, 5.0, false, AXResult::timedOut, AXResult::timedOut},
        {"a slider of 0..0 (no text)", 0.0, 0.0, 0.0, false, kFailed, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int textReads = 0;
        const AtspiBackend::ValueAnswers answers{
            .minimum = c.minimum,
            .maximum = c.maximum,
            .current = c.current,
            .hasText = c.hasText,
            .editable = c.editable,
            .text =
                [&] {
                    ++textReads;
                    return c.text;
                },
        };
        EXPECT_EQ(AtspiBackend::valueIsNumber(answers), c.want);
        // The text is read only where the answer turns on it: equal ends
        // that are not all 0, or a 0 without a known range.
        const auto zero = [](const std::variant<double, int>& read) {
            return std::holds_alternative<double>(read) && std::get<double>(read) == 0;
        };
        const bool rangeKnown =
            std::holds_alternative<double>(c.minimum) && std::holds_alternative<double>(c.maximum);
        const bool equalEnds = rangeKnown && std::get<double>(c.minimum) == std::get<double>(c.maximum);
        const bool turnsOnText =
            c.hasText && std::holds_alternative<double>(c.current) &&
            ((equalEnds && !(zero(c.minimum) && zero(c.current))) || (!rangeKnown && zero(c.current)));
        if (!turnsOnText) {
            EXPECT_EQ(textReads, 0);
        }
    }
}

// A container that says it is disabled greys the controls inside that mark
// themselves ENABLED only where the toolkit does not mark them itself.
TEST(AtspiGreyingRuleTest, OnlyFirefoxsAriaDisabledGreysMarkedControls) {
    struct Case {
        const char* name;
        std::string_view toolkit;
        std::string_view tag;
        bool greysMarked;
    };
    constexpr Case kCases[] = {
        {"Firefox's disabled fieldset", "Gecko 153.9.0", "fieldset", false},
        {"Firefox's aria-disabled group", "Gecko 153.9.0", "div", true},
        {"Firefox's aria-disabled list", "Gecko 115.9.1", "ul", true},
        {"Firefox, tag unknown", "Gecko 115.9.1", "", true},
        {"GTK 4's insensitive box", "GTK 4.8.3", "", false},
        {"GTK 3's insensitive box", "gtk 3.24.38", "", false},
        {"Qt's disabled group box", "Qt 6.4.2", "", false},
        {"a fieldset outside Firefox", "Chromium 120", "fieldset", false},
        {"no toolkit named", "", "div", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AtspiBackend::greysMarkedInside(c.toolkit, c.tag), c.greysMarked);
    }
}

}  // namespace
}  // namespace kestrane::platform
