#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "core/AnyCodable.h"
#include "support/Json.h"

namespace kestrane {
namespace {

enum class Kind { null, boolean, integer, floating, text, array, object };

Kind kindOf(const AnyCodable& value) {
    if (value.isNull()) return Kind::null;
    if (value.holds<bool>()) return Kind::boolean;
    if (value.holds<int64_t>()) return Kind::integer;
    if (value.holds<double>()) return Kind::floating;
    if (value.holds<std::string>()) return Kind::text;
    if (value.holds<AnyCodable::Array>()) return Kind::array;
    return Kind::object;
}

TEST(AnyCodableTest, StoresEachJsonNumberByItsValue) {
    struct Case {
        std::string_view json;
        Kind kind;
        std::string_view description;
    };
    constexpr Case kCases[] = {
        {"null", Kind::null, "null"},
        {"true", Kind::boolean, "true"},
        {"false", Kind::boolean, "false"},
        {"7", Kind::integer, "7"},
        {"-7", Kind::integer, "-7"},
        {"9223372036854775807", Kind::integer, "9223372036854775807"},
        {"-9223372036854775808", Kind::integer, "-9223372036854775808"},
        // Above INT64_MAX: no longer an integer of 64 signed bits.
        {"9223372036854775808", Kind::floating, "9.223372036854776e+18"},
        // A whole value is an integer whatever its spelling; a fraction or a
        // value beyond 64 bits stays a double.
        {"1", Kind::integer, "1"},
        {"1.0", Kind::integer, "1"},
        {"1e1", Kind::integer, "10"},
        {"9.2e18", Kind::integer, "9200000000000000000"},
        {"1e19", Kind::floating, "1e+19"},
        {"1.5", Kind::floating, "1.5"},
        {"\"1\"", Kind::text, "1"},
        {"\"x\"", Kind::text, "x"},
        {"[]", Kind::array, "[]"},
        {"{}", Kind::object, "[:]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        const AnyCodable value = AnyCodable::fromJson(parseJson(c.json));
        EXPECT_EQ(kindOf(value), c.kind);
        EXPECT_EQ(value.description(), c.description);
    }
}

TEST(AnyCodableTest, NestedValuesAreStoredPlainAndWrittenBackUnchanged) {
    const std::string text = R"({"a":[1,2.5,"x",null,true,{"b":[]}],"c":{"d":-3,"e":1.0}})";
    const AnyCodable value = AnyCodable::fromJson(parseJson(text));

    const auto* object = value.get<AnyCodable::Object>();
    ASSERT_NE(object, nullptr);
    const auto* list = object->at("a").get<AnyCodable::Array>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 6u);
    EXPECT_EQ(kindOf((*list)[0]), Kind::integer);
    EXPECT_EQ(kindOf((*list)[1]), Kind::floating);
    EXPECT_EQ(kindOf((*list)[5]), Kind::object);
    EXPECT_EQ(kindOf(object->at("c").get<AnyCodable::Object>()->at("e")), Kind::integer);

    // The whole 1.0 comes back as the integer it holds; everything else as read.
    EXPECT_EQ(writeJson(value.toJson()), R"({"a":[1,2.5,"x",null,true,{"b":[]}],"c":{"d":-3,"e":1}})");
}

TEST(AnyCodableTest, EqualityComparesTheTextOfTheHeldValues) {
    struct Case {
        std::string_view label;
        AnyCodable a;
        AnyCodable b;
        bool equal;
    };
    const Case kCases[] = {
        {"integer and text of the same digits", AnyCodable(int64_t{1}), AnyCodable("1"), true},
        {"boolean and its text", AnyCodable(true), AnyCodable("true"), true},
        {"double and integer of the same value", AnyCodable(1.0), AnyCodable(int64_t{1}), false},
        {"double and its text", AnyCodable(1.0), AnyCodable("1.0"), true},
        {"texts nested in a list stay texts", AnyCodable(AnyCodable::Array{int64_t{1}}),
         AnyCodable(AnyCodable::Array{"1"}), false},
        {"maps compare by content, not insertion", AnyCodable::fromJson(parseJson(R"({"b":2,"a":1})")),
         AnyCodable::fromJson(parseJson(R"({"a":1,"b":2})")), true},
        {"maps with different values", AnyCodable::fromJson(parseJson(R"({"a":1})")),
         AnyCodable::fromJson(parseJson(R"({"a":2})")), false},
        {"different texts", AnyCodable("a"), AnyCodable("b"), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(AnyCodableTest, RefusesValuesJsonTextCannotHold) {
    const Json binary = Json::binary({1, 2, 3});
    try {
        (void)AnyCodable::fromJson(binary);
        FAIL() << "binary accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unsupported AnyCodable value");
    }
    // Also when nested.
    Json nested = Json::array();
    nested.push_back(binary);
    EXPECT_THROW((void)AnyCodable::fromJson(nested), std::invalid_argument);
}

}  // namespace
}  // namespace kestrane
