#include "support/Json.h"
#include "support/Numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr double kTwo63 = 9223372036854775808.0;

struct ClassifyCase {
    std::string_view name;
    Json value;
    JsonNumberKind kind;
    std::optional<int64_t> asInt;
    std::optional<double> asDouble;
};

TEST(NumbersTest, ClassifiesJsonNumbers) {
    const ClassifyCase cases[] = {
        {.name = "parsed 5", .value = Json::parse("5"), .kind = JsonNumberKind::integer, .asInt = 5, .asDouble = 5.0},
        {.name = "parsed -5", .value = Json::parse("-5"), .kind = JsonNumberKind::integer, .asInt = -5, .asDouble = -5.0},
        {.name = "int64 max", .value = Json::parse("9223372036854775807"), .kind = JsonNumberKind::integer,
         .asInt = kMax, .asDouble = 9223372036854775807.0},
        {.name = "int64 min", .value = Json::parse("-9223372036854775808"), .kind = JsonNumberKind::integer,
         .asInt = kMin, .asDouble = -kTwo63},
        {.name = "above int64 max", .value = Json::parse("9223372036854775808"), .kind = JsonNumberKind::floating,
         .asInt = std::nullopt, .asDouble = kTwo63},
        {.name = "uint64 max", .value = Json(std::numeric_limits<uint64_t>::max()), .kind = JsonNumberKind::floating,
         .asInt = std::nullopt, .asDouble = 18446744073709551615.0},
        {.name = "below int64 min", .value = Json::parse("-9223372036854775809"), .kind = JsonNumberKind::floating,
         .asInt = std::nullopt, .asDouble = -kTwo63},
        // The value decides, not the spelling.
        {.name = "1.0", .value = Json::parse("1.0"), .kind = JsonNumberKind::integer, .asInt = 1, .asDouble = 1.0},
        {.name = "1e1", .value = Json::parse("1e1"), .kind = JsonNumberKind::integer, .asInt = 10, .asDouble = 10.0},
        {.name = "-0.0", .value = Json::parse("-0.0"), .kind = JsonNumberKind::integer, .asInt = 0, .asDouble = -0.0},
        {.name = "9.2e18", .value = Json::parse("9.2e18"), .kind = JsonNumberKind::integer,
         .asInt = 9200000000000000000, .asDouble = 9.2e18},
        {.name = "1e19", .value = Json::parse("1e19"), .kind = JsonNumberKind::floating, .asInt = std::nullopt,
         .asDouble = 1e19},
        // Reads as 2^63, beyond int64, though the text itself would fit.
        {.name = "int64 max spelt with a fraction", .value = Json::parse("9223372036854775807.0"),
         .kind = JsonNumberKind::floating, .asInt = std::nullopt, .asDouble = kTwo63},
        {.name = "1.5", .value = Json::parse("1.5"), .kind = JsonNumberKind::floating, .asInt = std::nullopt, .asDouble = 1.5},
        {.name = "-1.5", .value = Json::parse("-1.5"), .kind = JsonNumberKind::floating, .asInt = std::nullopt,
         .asDouble = -1.5},
        {.name = "1e-300", .value = Json::parse("1e-300"), .kind = JsonNumberKind::floating, .asInt = std::nullopt,
         .asDouble = 1e-300},
        {.name = "string", .value = Json("5"), .kind = JsonNumberKind::notNumber, .asInt = std::nullopt, .asDouble = std::nullopt},
        {.name = "bool", .value = Json(true), .kind = JsonNumberKind::notNumber, .asInt = std::nullopt, .asDouble = std::nullopt},
        {.name = "null", .value = Json(), .kind = JsonNumberKind::notNumber, .asInt = std::nullopt, .asDouble = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyJsonNumber(c.value), c.kind);
        EXPECT_EQ(jsonInt64(c.value), c.asInt);
        EXPECT_EQ(jsonDouble(c.value), c.asDouble);
    }
    // Values a parsed text never holds but a built DOM can.
    for (const double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(classifyJsonNumber(Json(d)), JsonNumberKind::floating);
        EXPECT_EQ(jsonInt64(Json(d)), std::nullopt);
    }
}

struct TruncateCase {
    double value;
    std::optional<int64_t> want;
};

TEST(NumbersTest, TruncatesOnlyWhatFitsInt64) {
    const TruncateCase cases[] = {
        {.value = 0.0, .want = 0},
        {.value = -0.0, .want = 0},
        {.value = 1.9, .want = 1},
        {.value = -1.9, .want = -1},
        {.value = 1718000000.75, .want = 1718000000},
        {.value = kTwo63, .want = std::nullopt},
        {.value = std::nextafter(kTwo63, 0.0), .want = 9223372036854774784},
        {.value = -kTwo63, .want = kMin},
        {.value = std::nextafter(-kTwo63, -kInf), .want = std::nullopt},
        {.value = 1e300, .want = std::nullopt},
        {.value = -1e300, .want = std::nullopt},
        {.value = kInf, .want = std::nullopt},
        {.value = -kInf, .want = std::nullopt},
        {.value = kNaN, .want = std::nullopt},
        {.value = -kNaN, .want = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(truncateToInt64(c.value), c.want);
    }
}

struct ClampCase {
    double value;
    int64_t lo;
    int64_t hi;
    int64_t want;
};

TEST(NumbersTest, ClampsWithNaNGuarded) {
    const ClampCase cases[] = {
        {.value = 5.7, .lo = 0, .hi = 10, .want = 5},
        {.value = -5.7, .lo = -10, .hi = 10, .want = -5},
        {.value = 11.0, .lo = 0, .hi = 10, .want = 10},
        {.value = -1.0, .lo = 0, .hi = 10, .want = 0},
        {.value = kTwo63, .lo = kMin, .hi = kMax, .want = kMax},
        {.value = 1e300, .lo = kMin, .hi = kMax, .want = kMax},
        {.value = -1e300, .lo = kMin, .hi = kMax, .want = kMin},
        {.value = kInf, .lo = 0, .hi = 100, .want = 100},
        {.value = -kInf, .lo = 0, .hi = 100, .want = 0},
        {.value = kNaN, .lo = 0, .hi = 100, .want = 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(clampToInt64(c.value, c.lo, c.hi, 42), c.want);
    }
}

struct FormatCase {
    double value;
    std::string_view want;
};

TEST(NumbersTest, FormatsMessageNumbers) {
    const FormatCase cases[] = {
        {.value = 900.0, .want = "900.0"},
        {.value = 1718000000.5, .want = "1718000000.5"},
        {.value = 0.5, .want = "0.5"},
        {.value = -2.5, .want = "-2.5"},
        {.value = 0.1, .want = "0.1"},
        {.value = 1.0 / 3.0, .want = "0.3333333333333333"},
        {.value = 0.0, .want = "0.0"},
        {.value = -0.0, .want = "-0.0"},
        {.value = 0.0001, .want = "0.0001"},
        {.value = 0.00015, .want = "0.00015"},
        {.value = 9.99e-5, .want = "9.99e-05"},
        {.value = 1e-5, .want = "1e-05"},
        {.value = -1e-5, .want = "-1e-05"},
        {.value = 1e-100, .want = "1e-100"},
        {.value = 5e-324, .want = "5e-324"},
        {.value = 1e15, .want = "1000000000000000.0"},
        {.value = 9999999999999998.0, .want = "9999999999999998.0"},
        {.value = 1e16, .want = "1e+16"},
        {.value = -1e16, .want = "-1e+16"},
        {.value = 1.5e20, .want = "1.5e+20"},
        {.value = 1.7976931348623157e308, .want = "1.7976931348623157e+308"},
        {.value = kNaN, .want = "nan"},
        {.value = kInf, .want = "inf"},
        {.value = -kInf, .want = "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(formatMessageNumber(c.value), c.want);
    }
}

TEST(NumbersTest, MessageNumbersReadBackExactly) {
    std::mt19937_64 generator(7);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = generator();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = formatMessageNumber(value);
        SCOPED_TRACE(text);
        EXPECT_EQ(parseDouble(text), value);
        const bool exponent = text.find('e') != std::string::npos;
        EXPECT_EQ(exponent, std::fabs(value) >= 1e16 || std::fabs(value) < 1e-4);
        if (!exponent) {
            EXPECT_NE(text.find('.'), std::string::npos);
        }
    }
}

TEST(NumbersTest, FormatsJsonDoubles) {
    EXPECT_EQ(formatJsonDouble(1e15), "1e+15");
    EXPECT_EQ(formatJsonDouble(999999999999999.0), "999999999999999.0");
    EXPECT_EQ(formatJsonDouble(1.0), "1.0");
    EXPECT_THROW((void)formatJsonDouble(kNaN), std::invalid_argument);
    EXPECT_THROW((void)formatJsonDouble(-kInf), std::invalid_argument);
}

TEST(NumbersTest, FormatsFixed) {
    EXPECT_EQ(formatFixed(1.5, 6), "1.500000");
    EXPECT_EQ(formatFixed(3.14159, 2), "3.14");
    EXPECT_EQ(formatFixed(-0.000001, 6), "-0.000001");
    EXPECT_EQ(formatFixed(1e20, 1), "100000000000000000000.0");
    EXPECT_EQ(formatFixed(2.0, 0), "2");
}

struct IntCase {
    std::string_view text;
    std::optional<int64_t> signedValue;
    std::optional<uint64_t> unsignedValue;
};

TEST(NumbersTest, ParsesDecimalIntegers) {
    const IntCase cases[] = {
        {.text = "0", .signedValue = 0, .unsignedValue = 0},
        {.text = "42", .signedValue = 42, .unsignedValue = 42},
        {.text = "+42", .signedValue = 42, .unsignedValue = 42},
        {.text = "-42", .signedValue = -42, .unsignedValue = std::nullopt},
        {.text = "-0", .signedValue = 0, .unsignedValue = std::nullopt},
        {.text = "007", .signedValue = 7, .unsignedValue = 7},
        {.text = "9223372036854775807", .signedValue = kMax, .unsignedValue = 9223372036854775807u},
        {.text = "-9223372036854775808", .signedValue = kMin, .unsignedValue = std::nullopt},
        {.text = "9223372036854775808", .signedValue = std::nullopt, .unsignedValue = 9223372036854775808u},
        {.text = "18446744073709551615", .signedValue = std::nullopt, .unsignedValue = 18446744073709551615u},
        {.text = "18446744073709551616", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "-", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "+", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "+-5", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "--5", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = " 5", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "5 ", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "1e3", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "1.0", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "0x10", .signedValue = std::nullopt, .unsignedValue = std::nullopt},
        {.text = "\xd9\xa3", .signedValue = std::nullopt, .unsignedValue = std::nullopt},  // Arabic-Indic three
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseInt64(c.text), c.signedValue);
        EXPECT_EQ(parseUInt64(c.text), c.unsignedValue);
    }
}

TEST(NumbersTest, ParsesDoubles) {
    EXPECT_EQ(parseDouble("1.5"), 1.5);
    EXPECT_EQ(parseDouble("-2e-3"), -0.002);
    EXPECT_EQ(parseDouble("1e308"), 1e308);
    EXPECT_EQ(parseDouble("1718000000.5"), 1718000000.5);
    EXPECT_TRUE(std::signbit(*parseDouble("-0")));
    EXPECT_TRUE(std::isnan(*parseDouble("nan")));
    EXPECT_EQ(parseDouble("inf"), kInf);
    for (std::string_view bad : {"", "abc", "1.5x", " 1", "1 ", "1e400", "0x1p3", "1,5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parseDouble(bad), std::nullopt);
    }
}

}  // namespace
}  // namespace kestrane
