#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/DesktopModel.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(WindowBoundsTest, EdgesAndCentre) {
    WindowBounds b{10, 20, 100, 50};
    EXPECT_EQ(b.minX(), 10);
    EXPECT_EQ(b.maxX(), 110);
    EXPECT_EQ(b.minY(), 20);
    EXPECT_EQ(b.maxY(), 70);
    EXPECT_EQ(b.centerX(), 60);
    EXPECT_EQ(b.centerY(), 45);
    EXPECT_FALSE(b.isEmpty());
    WindowBounds negative{10, 10, -4, -6};
    EXPECT_EQ(negative.maxX(), 6);
    EXPECT_EQ(negative.centerY(), 7);
}

TEST(WindowBoundsTest, ContainsWithInclusiveEdgesAndNaN) {
    struct Case {
        WindowBounds rect;
        double px, py;
        bool want;
    };
    const WindowBounds r{10, 20, 100, 50};
    const Case cases[] = {
        {r, 10, 20, true},
        {r, 110, 70, true},
        {r, 110, 20, true},
        {r, 60, 70, true},
        {r, 60, 45, true},
        {r, 110.000001, 45, false},
        {r, 9.999999, 45, false},
        {r, 60, 19.999, false},
        {r, 60, 70.001, false},
        {r, kNaN, 45, false},
        {r, 60, kNaN, false},
        {{kNaN, 20, 100, 50}, 60, 45, false},
        {{10, kNaN, 100, 50}, 60, 45, false},
        {{10, 20, kNaN, 50}, 60, 45, false},
        {{10, 20, 100, kNaN}, 60, 45, false},
        {WindowBounds::zero, 0, 0, true},
        {WindowBounds::zero, 0, 0.1, false},
        {{5, 5, 0, 10}, 5, 10, true},  // zero width still holds its segment
        {{5, 5, 0, 10}, 5, 15, true},
        {{5, 5, 0, 10}, 5.1, 10, false},
        {{0, 0, -5, 10}, 0, 5, false},  // negative width holds nothing
        {{0, 0, -5, 10}, -2, 5, false},
        {{0, 0, kInf, kInf}, 1e300, 1e300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.px) + "," + std::to_string(c.py) + " in " + std::to_string(c.rect.x) +
                     "," + std::to_string(c.rect.y) + "," + std::to_string(c.rect.width) + "," +
                     std::to_string(c.rect.height));
        EXPECT_EQ(c.rect.contains(c.px, c.py), c.want);
    }
}

TEST(WindowBoundsTest, IsEmptyUsesOrderedComparisons) {
    struct Case {
        double w, h;
        bool want;
    };
    const Case cases[] = {
        {0, 10, true},     {10, 0, true},       {-5, 10, true},  {1, 1, false},    {-0.0, 1, true},
        {kNaN, 10, false}, {kNaN, kNaN, false}, {kNaN, 0, true}, {kInf, 1, false}, {-kInf, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ((WindowBounds{0, 0, c.w, c.h}).isEmpty(), c.want);
    }
    EXPECT_TRUE(WindowBounds::zero.isEmpty());
}

TEST(WindowBoundsTest, IntersectsIsStrictSymmetricAndNeverSeparatedByNaN) {
    struct Case {
        WindowBounds a, b;
        bool want;
    };
    const WindowBounds unit{0, 0, 10, 10};
    const Case cases[] = {
        {unit, {10, 0, 10, 10}, false},  // shared vertical edge
        {unit, {0, 10, 10, 10}, false},  // shared horizontal edge
        {unit, {10, 10, 5, 5}, false},   // shared corner
        {unit, {9.5, 0, 10, 10}, true},
        {unit, {-5, -5, 5.5, 5.5}, true},
        {unit, {2, 2, 1, 1}, true},  // inside
        {unit, {20, 20, 1, 1}, false},
        {unit, {5, 5, 0, 0}, true},   // zero size strictly inside
        {unit, {0, 5, 0, 0}, false},  // zero size on the edge
        {unit, {5, 2, 0, 4}, true},   // zero width strictly inside
        {{kNaN, kNaN, 10, 10}, {1000, 1000, 1, 1}, true},
        {{0, 0, kNaN, 10}, {100, 0, 1, 1}, true},
        {unit, {-20, 0, 10, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.b.x) + "," + std::to_string(c.b.y) + "," + std::to_string(c.b.width) +
                     "," + std::to_string(c.b.height));
        EXPECT_EQ(c.a.intersects(c.b), c.want);
        EXPECT_EQ(c.b.intersects(c.a), c.want);
    }
}

TEST(DesktopModelEquality, CanonicalTextsAndNumericDoubles) {
    const std::string composed = "Caf\u00e9";
    const std::string decomposed = "Cafe\u0301";
    AppInfo a{1, composed, std::string(composed), true, false};
    AppInfo b{1, decomposed, std::string(decomposed), true, false};
    EXPECT_EQ(a, b);
    b.bundleId.reset();
    EXPECT_NE(a, b);

    EXPECT_EQ((WindowBounds{0, 0, 1, 1}), (WindowBounds{-0.0, 0, 1, 1}));
    WindowBounds nan{kNaN, 0, 1, 1};
    EXPECT_NE(nan, nan);

    const WindowInfo base{"w1", composed, "Editor", 7, {1, 2, 3, 4}, true, true};
    WindowInfo same = base;
    same.title = decomposed;
    EXPECT_EQ(base, same);
    const std::function<void(WindowInfo&)> changes[] = {
        [](WindowInfo& w) { w.id = "w2"; },
        [](WindowInfo& w) { w.title = "x"; },
        [](WindowInfo& w) { w.appName = "x"; },
        [](WindowInfo& w) { w.pid = 8; },
        [](WindowInfo& w) { w.bounds.height = 5; },
        [](WindowInfo& w) { w.isFocused = false; },
        [](WindowInfo& w) { w.isAccessible = false; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        WindowInfo changed = base;
        changes[i](changed);
        EXPECT_NE(base, changed);
    }
}

TEST(DesktopModelJson, GoldenFormsUseFieldNames) {
    AppInfo app{1001, "MockEditor", std::nullopt, true, false};
    EXPECT_EQ(writeJson(toJson(app)), R"({"isActive":true,"isHidden":false,"name":"MockEditor","pid":1001})");
    app.bundleId = "com.orvanto.mock.editor";
    EXPECT_EQ(
        writeJson(toJson(app)),
        R"({"bundleId":"com.orvanto.mock.editor","isActive":true,"isHidden":false,"name":"MockEditor","pid":1001})");
    WindowInfo w{"w-1", "Doc", "MockEditor", 1001, {0, 0.5, 800, 600}, false, true};
    EXPECT_EQ(writeJson(toJson(w)),
              R"({"appName":"MockEditor","bounds":{"height":600.0,"width":800.0,"x":0.0,"y":0.5},"id":"w-1",)"
              R"("isAccessible":true,"isFocused":false,"pid":1001,"title":"Doc"})");
    EXPECT_EQ(windowInfoFromJson(parseJson(writeJson(toJson(w)))), w);
    EXPECT_EQ(appInfoFromJson(parseJson(writeJson(toJson(app)))), app);
}

TEST(DesktopModelJson, ReadingRules) {
    const std::string appBase = R"("pid":1,"name":"n","isActive":false,"isHidden":true)";
    EXPECT_FALSE(appInfoFromJson(parseJson("{" + appBase + R"(,"bundleId":null})")).bundleId.has_value());
    EXPECT_FALSE(appInfoFromJson(parseJson("{" + appBase + R"(,"BundleId":"x"})")).bundleId.has_value());
    // A whole number is an integer however it is written.
    EXPECT_EQ(appInfoFromJson(parseJson(R"({"pid":1e1,"name":"n","isActive":false,"isHidden":true})")).pid, 10);
    EXPECT_EQ(windowBoundsFromJson(parseJson(R"({"x":1,"y":2,"width":3,"height":4})")),
              (WindowBounds{1, 2, 3, 4}));

    struct Failure {
        std::string_view json;
        JsonDecodeError::Kind kind;
    };
    const Failure failures[] = {
        {R"({"pid":1,"name":"n","isActive":false})", JsonDecodeError::Kind::keyNotFound},
        {R"({"pid":1,"name":"n","isActive":false,"isHidden":null})", JsonDecodeError::Kind::valueNotFound},
        {R"({"pid":"1","name":"n","isActive":false,"isHidden":true})", JsonDecodeError::Kind::typeMismatch},
        {R"({"pid":1,"name":5,"isActive":false,"isHidden":true})", JsonDecodeError::Kind::typeMismatch},
        {R"({"pid":2147483648,"name":"n","isActive":false,"isHidden":true})",
         JsonDecodeError::Kind::dataCorrupted},
        {R"({"pid":1.5,"name":"n","isActive":false,"isHidden":true})", JsonDecodeError::Kind::dataCorrupted},
        {R"({"pid":1,"name":"n","is_active":false,"isHidden":true})", JsonDecodeError::Kind::keyNotFound},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(std::string(f.json));
        try {
            (void)appInfoFromJson(parseJson(f.json));
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodeError& e) {
            EXPECT_EQ(e.kind(), f.kind);
        }
    }
    EXPECT_THROW((void)windowInfoFromJson(
                     parseJson(R"({"id":"w","title":"t","appName":"a","pid":1,)"
                               R"("bounds":{"x":0,"y":0,"width":1},"isFocused":true,"isAccessible":true})")),
                 JsonDecodeError);
}

TEST(DesktopModelJson, NonFiniteBoundsFailToWrite) {
    for (double bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)writeJson(toJson(WindowBounds{0, 0, bad, 1})), JsonWriteError);
        WindowInfo w{"w", "t", "a", 1, {bad, 0, 1, 1}, false, false};
        EXPECT_THROW((void)writeJson(toJson(w)), JsonWriteError);
    }
}

TEST(ResolvedAppTest, ToAppInfoAndJson) {
    ResolvedApp r{42, "Editor", std::string("com.e"), 1718000000.25, true, true};
    EXPECT_EQ(r.toAppInfo(), (AppInfo{42, "Editor", std::string("com.e"), true, true}));
    EXPECT_EQ(writeJson(toJson(r)),
              R"({"bundleId":"com.e","isActive":true,"isHidden":true,"name":"Editor","pid":42,)"
              R"("processStartTime":1718000000.25})");
    EXPECT_EQ(resolvedAppFromJson(toJson(r)), r);
    Json missing = toJson(r);
    missing.erase("processStartTime");
    EXPECT_THROW((void)resolvedAppFromJson(missing), JsonDecodeError);
    Json noBundle = toJson(r);
    noBundle.erase("bundleId");
    EXPECT_FALSE(resolvedAppFromJson(noBundle).bundleId.has_value());
}

}  // namespace
}  // namespace kestrane
