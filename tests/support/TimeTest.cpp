#include "support/Time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrane {
namespace {

struct IsoCase {
    double seconds;
    std::string_view text;
};

TEST(TimeTest, WritesIso8601InUtc) {
    const IsoCase cases[] = {
        {.seconds = 0.0, .text = "1970-01-01T00:00:00Z"},
        {.seconds = 0.999, .text = "1970-01-01T00:00:00Z"},
        {.seconds = -0.5, .text = "1969-12-31T23:59:59Z"},
        {.seconds = 951782400.0, .text = "2000-02-29T00:00:00Z"},
        {.seconds = 1718000000.5, .text = "2024-06-10T06:13:20Z"},
        {.seconds = 1769850900.0, .text = "2026-01-31T09:15:00Z"},
        {.seconds = 253402300799.0, .text = "9999-12-31T23:59:59Z"},
        {.seconds = 1e300, .text = "9999-12-31T23:59:59Z"},
        {.seconds = -1e300, .text = "0001-01-01T00:00:00Z"},
        {.seconds = std::numeric_limits<double>::quiet_NaN(), .text = "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(iso8601(c.seconds), c.text);
    }
}

struct ParseCase {
    std::string_view text;
    std::optional<double> seconds;
};

TEST(TimeTest, ParsesIso8601) {
    const ParseCase cases[] = {
        {.text = "1970-01-01T00:00:00Z", .seconds = 0.0},
        {.text = "2024-06-10T06:13:20Z", .seconds = 1718000000.0},
        {.text = "2024-06-10T06:13:20.5Z", .seconds = 1718000000.5},
        {.text = "2024-06-10T08:13:20+02:00", .seconds = 1718000000.0},
        {.text = "2024-06-10T00:43:20-05:30", .seconds = 1718000000.0},
        {.text = "2000-02-29T00:00:00Z", .seconds = 951782400.0},
        {.text = "1969-12-31T23:59:59Z", .seconds = -1.0},
        {.text = "2024-06-10T06:13:20", .seconds = std::nullopt},
        {.text = "2023-02-29T00:00:00Z", .seconds = std::nullopt},
        {.text = "1900-02-29T00:00:00Z", .seconds = std::nullopt},
        {.text = "2024-04-31T00:00:00Z", .seconds = std::nullopt},
        {.text = "2024-13-01T00:00:00Z", .seconds = std::nullopt},
        {.text = "2024-00-01T00:00:00Z", .seconds = std::nullopt},
        {.text = "2024-06-10T24:00:00Z", .seconds = std::nullopt},
        {.text = "2024-06-10T06:60:00Z", .seconds = std::nullopt},
        {.text = "2024-06-10T06:13:60Z", .seconds = std::nullopt},
        {.text = "2024-6-10T06:13:20Z", .seconds = std::nullopt},
        {.text = "2024-06-10 06:13:20Z", .seconds = std::nullopt},
        {.text = "2024-06-10T06:13:20Zx", .seconds = std::nullopt},
        {.text = "2024-06-10T06:13:20.Z", .seconds = std::nullopt},
        {.text = "2024-06-10T06:13:20+2:00", .seconds = std::nullopt},
        {.text = "2024-06-10T06:13:20+0200", .seconds = std::nullopt},
        {.text = "2024-06-10T06:13:20+24:00", .seconds = std::nullopt},
        {.text = "", .seconds = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIso8601(c.text), c.seconds);
    }
}

TEST(TimeTest, WholeSecondsSurviveARoundTrip) {
    for (double t = -86400.0 * 365 * 400; t < 86400.0 * 365 * 400; t += 86400.0 * 7 + 3661.0) {
        SCOPED_TRACE(t);
        EXPECT_EQ(parseIso8601(iso8601(t)), t);
    }
}

TEST(TimeTest, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(100.0);
    const Clock& asClock = clock;
    EXPECT_EQ(asClock.now(), 100.0);
    clock.advance(2.5);
    EXPECT_EQ(asClock.now(), 102.5);
    clock.set(7.0);
    EXPECT_EQ(asClock.now(), 7.0);
}

}  // namespace
}  // namespace kestrane
