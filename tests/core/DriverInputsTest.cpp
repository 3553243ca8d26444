#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/DriverInputs.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(SnapshotOptionsTest, ClampsAtTheirLimits) {
    struct Case {
        int64_t depth, elements, strings;
        int64_t wantDepth, wantElements, wantStrings;
    };
    const Case cases[] = {
        {0, -5, 0, 1, 1, 1},         {80, 5000, 100000, 50, 1000, 100000},
        {1, 1, 1, 1, 1, 1},          {50, 1000, 256, 50, 1000, 256},
        {51, 1001, 2, 50, 1000, 2},  {49, 999, 257, 49, 999, 257},
        {kMin, kMin, kMin, 1, 1, 1}, {kMax, kMax, kMax, 50, 1000, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + "/" + std::to_string(c.elements) + "/" +
                     std::to_string(c.strings));
        SnapshotOptions a = SnapshotOptions::make(true, c.depth, c.elements, c.strings, false, std::nullopt);
        EXPECT_EQ(a.maxDepth, c.wantDepth);
        EXPECT_EQ(a.maxElementCount, c.wantElements);
        EXPECT_EQ(a.maxStringLength, c.wantStrings);
        EXPECT_TRUE(a.skeleton);
        EXPECT_FALSE(a.includeBounds);
        // The second initializer takes the same values in another order.
        SnapshotOptions b =
            SnapshotOptions::withLimits(c.depth, c.elements, false, true, c.strings, std::nullopt);
        EXPECT_EQ(a, b);
        EXPECT_TRUE(b.skeletonOnly());
        EXPECT_EQ(b.maxElements(), c.wantElements);
    }
}

TEST(SnapshotOptionsTest, DefaultsAndWindowId) {
    EXPECT_EQ(SnapshotOptions::defaults(), SnapshotOptions::make(false, 12, 1000, 256, true, std::nullopt));
    EXPECT_EQ(SnapshotOptions::defaults(), SnapshotOptions{});
    SnapshotOptions empty = SnapshotOptions::make(false, 12, 1000, 256, true, std::string());
    ASSERT_TRUE(empty.targetWindowId.has_value());
    EXPECT_EQ(*empty.targetWindowId, "");
    EXPECT_NE(empty, SnapshotOptions::defaults());
}

TEST(SnapshotOptionsTest, JsonKeepsDecodedNumbersUnclamped) {
    EXPECT_EQ(
        writeJson(toJson(SnapshotOptions::defaults())),
        R"({"includeBounds":true,"maxDepth":12,"maxElementCount":1000,"maxStringLength":256,"skeleton":false})");
    SnapshotOptions o = snapshotOptionsFromJson(parseJson(
        R"({"skeleton":false,"maxDepth":500,"maxElementCount":0,"maxStringLength":-3,"includeBounds":true,)"
        R"("targetWindowId":null,"unknown":1})"));
    EXPECT_EQ(o.maxDepth, 500);
    EXPECT_EQ(o.maxElementCount, 0);
    EXPECT_EQ(o.maxStringLength, -3);
    EXPECT_FALSE(o.targetWindowId.has_value());

    SnapshotOptions w = SnapshotOptions::make(false, 3, 4, 5, true, std::string("w-1"));
    EXPECT_EQ(snapshotOptionsFromJson(toJson(w)), w);
    SnapshotOptions numbered = w;
    numbered.snapshotNumber = 42;
    EXPECT_EQ(toJson(numbered)["snapshotNumber"], 42);
    EXPECT_EQ(snapshotOptionsFromJson(toJson(numbered)), numbered);

    for (const char* missing :
         {"skeleton", "maxDepth", "maxElementCount", "maxStringLength", "includeBounds"}) {
        SCOPED_TRACE(missing);
        Json j = toJson(w);
        j.erase(missing);
        EXPECT_THROW((void)snapshotOptionsFromJson(j), JsonDecodeError);
    }
    Json fractional = toJson(w);
    fractional["maxDepth"] = 1.5;
    EXPECT_THROW((void)snapshotOptionsFromJson(fractional), JsonDecodeError);
}

TEST(AppQueryTest, FromString) {
    enum Kind { pid, bundle, name };
    struct Case {
        std::string_view text;
        Kind kind;
        std::string_view text_ = {};
        int32_t pid_ = 0;
    };
    const Case cases[] = {
        {"1234", pid, {}, 1234},
        {"+1234", pid, {}, 1234},
        {"-1", pid, {}, -1},
        {"007", pid, {}, 7},
        {"0", pid, {}, 0},
        {"-0", pid, {}, 0},
        {" 42\n", pid, {}, 42},
        {"2147483647", pid, {}, 2147483647},
        {"-2147483648", pid, {}, std::numeric_limits<int32_t>::min()},
        {"2147483648", name, "2147483648"},
        {"-2147483649", name, "-2147483649"},
        {"00000000000000000000000000042", pid, {}, 42},
        {"99999999999999999999999", name, "99999999999999999999999"},
        {"+", name, "+"},
        {"-", name, "-"},
        {"+-1", name, "+-1"},
        {"12 34", name, "12 34"},
        {"\uFF11\uFF12", name, "\uFF11\uFF12"},  // fullwidth digits are not ASCII
        {"alpha.beta", bundle, "alpha.beta"},
        {"1.5", bundle, "1.5"},
        {"\u00851.5\u0085", bundle, "1.5"},
        {"com.x\tY", bundle, "com.x\tY"},      // a tab does not block a bundle id
        {"a.b\u00A0c", bundle, "a.b\u00A0c"},  // nor does another space separator
        {"My Editor", name, "My Editor"},
        {"Version 2.0", name, "Version 2.0"},
        {"   ", name, ""},
        {"", name, ""},
        {"  Editor\n", name, "Editor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        AppQuery q = AppQuery::fromString(c.text);
        switch (c.kind) {
            case pid:
                EXPECT_EQ(q, AppQuery::byPid(c.pid_));
                break;
            case bundle:
                EXPECT_EQ(q, AppQuery::byBundleId(std::string(c.text_)));
                break;
            case name:
                EXPECT_EQ(q, AppQuery::byName(std::string(c.text_)));
                break;
        }
    }
}

TEST(AppQueryTest, FactoriesNeverTrim) {
    EXPECT_EQ(*AppQuery::byName("  Editor ").name, "  Editor ");
    EXPECT_EQ(*AppQuery::byBundleId(" com.x ").bundleId, " com.x ");
}

TEST(AppQueryTest, TextNamingTheApplication) {
    struct Case {
        AppQuery query;
        std::string_view want;
    };
    const Case cases[] = {
        {AppQuery{std::string("Notes"), 77, std::string("com.notes")}, "Notes"},
        {AppQuery{std::nullopt, 77, std::string("com.notes")}, "77"},
        {AppQuery::byPid(-5), "-5"},
        {AppQuery::byBundleId("com.notes"), "com.notes"},
        {AppQuery::byName(""), ""},
        {AppQuery{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.want));
        EXPECT_EQ(appQueryText(c.query), c.want);
    }
}

TEST(AppQueryTest, StructuralRendering) {
    struct Case {
        AppQuery query;
        std::string_view want;
    };
    const Case cases[] = {
        {AppQuery::byName("MockEditor"),
         R"(AppQuery(name: Optional("MockEditor"), pid: nil, bundleId: nil))"},
        {AppQuery::byPid(1001), R"(AppQuery(name: nil, pid: Optional(1001), bundleId: nil))"},
        {AppQuery::byBundleId("com.x"), R"(AppQuery(name: nil, pid: nil, bundleId: Optional("com.x")))"},
        {AppQuery{}, R"(AppQuery(name: nil, pid: nil, bundleId: nil))"},
        {AppQuery{std::string(""), -1, std::string("b")},
         R"(AppQuery(name: Optional(""), pid: Optional(-1), bundleId: Optional("b")))"},
        {AppQuery::byName("q\"u\\o\nt\re\tx"),
         R"(AppQuery(name: Optional("q\"u\\o\nt\re\tx"), pid: nil, bundleId: nil))"},
        {AppQuery::byName(std::string("\x01\x7f'\u00e9", 5)),
         "AppQuery(name: Optional(\"\\u{1}\\u{7F}'\u00e9\"), pid: nil, bundleId: nil)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.want));
        EXPECT_EQ(describeStructurally(c.query), c.want);
    }
}

TEST(AppQueryTest, Json) {
    EXPECT_EQ(writeJson(toJson(AppQuery::byPid(1001))), R"({"pid":1001})");
    EXPECT_EQ(writeJson(toJson(AppQuery{})), "{}");
    AppQuery all{std::string("n"), 3, std::string("b")};
    EXPECT_EQ(writeJson(toJson(all)), R"({"bundleId":"b","name":"n","pid":3})");
    EXPECT_EQ(appQueryFromJson(toJson(all)), all);
    EXPECT_EQ(appQueryFromJson(parseJson(R"({"name":null,"pid":null,"other":1})")), AppQuery{});
    EXPECT_THROW((void)appQueryFromJson(parseJson(R"({"pid":2147483648})")), JsonDecodeError);
    EXPECT_THROW((void)appQueryFromJson(parseJson(R"({"pid":"12"})")), JsonDecodeError);
    EXPECT_THROW((void)appQueryFromJson(parseJson(R"([])")), JsonDecodeError);
}

TEST(TypeOptionsTest, DefaultsAndJsonWithoutDefaults) {
    EXPECT_EQ(TypeOptions::defaults(), (TypeOptions{false, 15, false}));
    EXPECT_EQ(writeJson(toJson(TypeOptions::defaults())),
              R"({"clearExisting":false,"pressReturnAfter":false,"typingIntervalMs":15.0})");
    EXPECT_EQ(typeOptionsFromJson(
                  parseJson(R"({"clearExisting":true,"typingIntervalMs":0,"pressReturnAfter":true})")),
              (TypeOptions{true, 0, true}));
    EXPECT_EQ(typeOptionsFromJson(
                  parseJson(R"({"clearExisting":true,"typingIntervalMs":-2.5,"pressReturnAfter":true})"))
                  .typingIntervalMs,
              -2.5);
    EXPECT_THROW((void)typeOptionsFromJson(parseJson(R"({"clearExisting":false,"pressReturnAfter":false})")),
                 JsonDecodeError);
    TypeOptions nan{false, std::numeric_limits<double>::quiet_NaN(), false};
    EXPECT_THROW((void)writeJson(toJson(nan)), JsonWriteError);
}

}  // namespace
}  // namespace kestrane
