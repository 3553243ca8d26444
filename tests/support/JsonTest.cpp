#include "support/Json.h"

#include "support/Text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <functional>
#include <map>
#include <string>

namespace kestrane {
namespace {

TEST(JsonWriterTest, SortsKeysByBytesAtEveryLevel) {
    const Json value = Json::parse(R"({
        "b": 1, "B": 2, "_": 3, "a": 4, "A": 5, "\u00e9": 6, "10": 7, "9": 8, "a_b": 9, "aB": 10,
        "nested": {"z": [{"y": 1, "X": 2, "_x": 3}], "Z": null}
    })");
    EXPECT_EQ(writeJson(value),
              "{\"10\":7,\"9\":8,\"A\":5,\"B\":2,\"_\":3,\"a\":4,\"aB\":10,\"a_b\":9,\"b\":1,"
              "\"nested\":{\"Z\":null,\"z\":[{\"X\":2,\"_x\":3,\"y\":1}]},\"\xc3\xa9\":6}");
}

struct StringCase {
    std::string_view name;
    std::string input;
    std::string want;  // the JSON text, quotes included
};

TEST(JsonWriterTest, EscapesStrings) {
    const StringCase cases[] = {
        {.name = "slash", .input = "a/b", .want = R"("a\/b")"},
        {.name = "url", .input = "https://x.test/p?q=1", .want = R"("https:\/\/x.test\/p?q=1")"},
        {.name = "quote and backslash", .input = "\"\\", .want = R"("\"\\")"},
        {.name = "short forms", .input = "\b\f\n\r\t", .want = R"("\b\f\n\r\t")"},
        {.name = "other controls", .input = std::string("\x01\x1f\x0b", 3), .want = R"("\u0001\u001f\u000b")"},
        {.name = "nul", .input = std::string("a\0b", 3), .want = R"("a\u0000b")"},
        {.name = "delete stays raw", .input = "\x7f", .want = "\"\x7f\""},
        {.name = "non-ASCII raw", .input = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", .want = "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {.name = "line separator raw", .input = "\xe2\x80\xa8", .want = "\"\xe2\x80\xa8\""},
        {.name = "invalid byte", .input = "a\xff" "b", .want = "\"a\xef\xbf\xbd" "b\""},
        {.name = "truncated sequence is one replacement", .input = "\xe2\x82", .want = "\"\xef\xbf\xbd\""},
        {.name = "surrogate bytes", .input = "\xed\xa0\x80", .want = "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {.name = "overlong slash", .input = "\xc0\xaf", .want = "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {.name = "empty", .input = "", .want = R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writeJsonString(c.input), c.want);
        EXPECT_EQ(writeJson(Json(c.input)), c.want);
        EXPECT_EQ(writeJson(Json{{c.input, 1}}), "{" + c.want + ":1}");
    }
}

TEST(JsonWriterTest, KeysWithInvalidUtf8SortByTheTextWritten) {
    // Raw bytes: "\xef\xbf\xbe" (U+FFFE) < "\xff". Written, "\xff" becomes U+FFFD,
    // which sorts before U+FFFE.
    Json value = Json::object();
    value["\xef\xbf\xbe"] = 1;
    value["\xff"] = 2;
    EXPECT_EQ(writeJson(value), "{\"\xef\xbf\xbd\":2,\"\xef\xbf\xbe\":1}");
}

struct NumberCase {
    Json value;
    std::string_view want;
};

TEST(JsonWriterTest, WritesNumbers) {
    const NumberCase cases[] = {
        {.value = Json(0), .want = "0"},
        {.value = Json(-5), .want = "-5"},
        {.value = Json(std::numeric_limits<int64_t>::min()), .want = "-9223372036854775808"},
        {.value = Json(std::numeric_limits<int64_t>::max()), .want = "9223372036854775807"},
        {.value = Json(std::numeric_limits<uint64_t>::max()), .want = "18446744073709551615"},
        {.value = Json(1.0), .want = "1.0"},
        {.value = Json(0.1), .want = "0.1"},
        {.value = Json(-0.0), .want = "-0.0"},
        {.value = Json(0.0), .want = "0.0"},
        {.value = Json(1718000000.5), .want = "1718000000.5"},
        {.value = Json(123.456), .want = "123.456"},
        {.value = Json(1.0 / 3.0), .want = "0.3333333333333333"},
        {.value = Json(999999999999999.0), .want = "999999999999999.0"},
        {.value = Json(1e15), .want = "1e+15"},
        {.value = Json(1e16), .want = "1e+16"},
        {.value = Json(1.5e20), .want = "1.5e+20"},
        {.value = Json(0.0001), .want = "0.0001"},
        {.value = Json(0.00012345), .want = "0.00012345"},
        {.value = Json(1e-5), .want = "1e-05"},
        {.value = Json(-2.5e-7), .want = "-2.5e-07"},
        {.value = Json(1e100), .want = "1e+100"},
        {.value = Json(5e-324), .want = "5e-324"},
        {.value = Json(std::numeric_limits<double>::max()), .want = "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(writeJson(c.value), c.want);
    }
}

TEST(JsonWriterTest, DoublesAreShortestAndReadBackExactly) {
    std::mt19937_64 generator(20240610);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = generator();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = writeJson(Json(value));
        SCOPED_TRACE(text);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
        // Same layout as the library's own output, never longer; where its
        // digit generator picks a different digit string of the same length,
        // ours is the one nearest the exact value.
        const std::string library = Json(value).dump();
        EXPECT_LE(text.size(), library.size()) << library;
        EXPECT_EQ(text.find('e') == std::string::npos, library.find('e') == std::string::npos) << library;
    }
}

// The pieces for hand-written encoders append exactly the writer's text for
// the same value, after whatever the buffer already holds.
TEST(JsonWriterTest, PiecesAppendWhatTheWriterWrites) {
    const std::string prefix = "{\"x\":";
    const auto appended = [&](const std::function<void(std::string&)>& append) {
        std::string out = prefix;
        append(out);
        return out.substr(0, prefix.size()) == prefix ? out.substr(prefix.size()) : "prefix lost: " + out;
    };
    for (const std::string& text : {std::string(), std::string("plain"), std::string("a/b\"\\\n\x01\x7f"),
                                   std::string("\0", 1), std::string("\xc3\xa9\xff\xe2\x82"),
                                   std::string(300, '/')}) {
        SCOPED_TRACE(writeJson(Json(Text::sanitizeUtf8(text))));
        EXPECT_EQ(appended([&](std::string& out) { appendJsonString(out, text); }), writeJson(Json(text)));
    }
    for (const double number : {0.0, -0.0, 1.0, -1718000000.5, 1e15, 1e-5, 5e-324, 1.7976931348623157e308}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(appended([&](std::string& out) { appendJsonDouble(out, number); }), writeJson(Json(number)));
    }
    for (const uint64_t number : {uint64_t{0}, uint64_t{9}, uint64_t{10}, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(appended([&](std::string& out) { appendJsonUnsigned(out, number); }), writeJson(Json(number)));
    }
    const std::map<std::string, std::string> objects[] = {
        {},
        {{"b", "1"}, {"a", "2/"}, {"\xc3\xa9", "3"}},
        {{"\xef\xbf\xbe", "1"}, {"\xff", "2"}, {"\xfe", "3"}, {"z\x01", "\xff"}},
    };
    for (const auto& object : objects) {
        SCOPED_TRACE(object.size());
        EXPECT_EQ(appended([&](std::string& out) { appendJsonObject(out, object); }), writeJson(Json(object)));
    }
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        std::string out;
        EXPECT_THROW(appendJsonDouble(out, bad), JsonWriteError);
    }
}

TEST(JsonWriterTest, RefusesNaNAndInfinityAnywhere) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Json cases[] = {
        Json(nan),
        Json(inf),
        Json(-inf),
        Json::array({1, Json::array({2, nan})}),
        Json{{"a", {{"b", inf}}}},
    };
    for (const auto& value : cases) {
        EXPECT_THROW((void)writeJson(value), JsonWriteError);
        EXPECT_THROW((void)writeJson(value, JsonStyle::pretty), JsonWriteError);
    }
}

TEST(JsonWriterTest, RefusesBinaryValues) {
    EXPECT_THROW((void)writeJson(Json::binary({1, 2, 3})), JsonWriteError);
}

TEST(JsonWriterTest, WritesScalarsAndEmptyContainers) {
    EXPECT_EQ(writeJson(Json()), "null");
    EXPECT_EQ(writeJson(Json(true)), "true");
    EXPECT_EQ(writeJson(Json(false)), "false");
    EXPECT_EQ(writeJson(Json::object()), "{}");
    EXPECT_EQ(writeJson(Json::array()), "[]");
    EXPECT_EQ(writeJson(Json::object(), JsonStyle::pretty), "{}");
    EXPECT_EQ(writeJson(Json::array(), JsonStyle::pretty), "[]");
    EXPECT_EQ(writeJson(Json("x/y"), JsonStyle::pretty), R"("x\/y")");
}

TEST(JsonWriterTest, PrettyFormUsesTwoSpacesAndSpacedColons) {
    const Json value = Json::parse(R"({"b":[1,2,{"d":{},"c":[]}],"a":1,"path":"/tmp","e":{"f":null}})");
    EXPECT_EQ(writeJson(value, JsonStyle::pretty),
              "{\n"
              "  \"a\" : 1,\n"
              "  \"b\" : [\n"
              "    1,\n"
              "    2,\n"
              "    {\n"
              "      \"c\" : [],\n"
              "      \"d\" : {}\n"
              "    }\n"
              "  ],\n"
              "  \"e\" : {\n"
              "    \"f\" : null\n"
              "  },\n"
              "  \"path\" : \"\\/tmp\"\n"
              "}");
    EXPECT_EQ(writeJson(value),
              R"({"a":1,"b":[1,2,{"c":[],"d":{}}],"e":{"f":null},"path":"\/tmp"})");
}

TEST(JsonWriterTest, OutputParsesBackToTheSameTree) {
    const Json value = Json::parse(R"({"s":"a/b\u0001\u00e9\ud83d\ude00","n":[-1,18446744073709551615,0.5,1e-300],
                                       "o":{"":{"k":[true,false,null]}}})");
    EXPECT_EQ(parseJson(writeJson(value)), value);
    EXPECT_EQ(parseJson(writeJson(value, JsonStyle::pretty)), value);
}

TEST(JsonReaderTest, ParsesOneTextWithSurroundingWhiteSpace) {
    EXPECT_EQ(parseJson(" \n\t{\"a\" : [1, 2.5, \"\\/\"]}\r\n "), Json::parse(R"({"a":[1,2.5,"/"]})"));
    EXPECT_EQ(parseJson("\"\xf0\x9f\x98\x80\""), Json("\xf0\x9f\x98\x80"));
    EXPECT_EQ(parseJson("\"\\ud83d\\ude00\""), Json("\xf0\x9f\x98\x80"));
    EXPECT_EQ(parseJson("-0"), Json(0));
}

TEST(JsonReaderTest, RefusesMalformedText) {
    const std::string cases[] = {
        "",
        "   ",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\":1}x",
        "[1] [2]",
        "{'a':1}",
        "NaN",
        "Infinity",
        "[1 2]",
        "/* comment */ 1",
        "\"unterminated",
        "\"tab\there\"",
        "\"\\ud800\"",
        "\"\\udc00\\ud800\"",
        "1e400",
        "01",
        "{\"a\"}",
        std::string("[1]\0", 4),
        std::string("[1]\0garbage", 11),
        std::string("\"a\0b\"", 5),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)parseJson(text), JsonParseError);
    }
}

TEST(JsonReaderTest, RefusesInvalidUtf8Anywhere) {
    const std::string cases[] = {
        "\"\xff\"",
        "\"a\xc3\"",
        "\"\xc0\xaf\"",
        "\"\xe0\x80\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "{\"\xfe\":1}",
        "[1]\xff",
        "\xff[1]",
        "[1,\x80]",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_THROW((void)parseJson(text), JsonParseError);
    }
}

std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "1") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonReaderTest, LimitsNestingDepth) {
    EXPECT_NO_THROW((void)parseJson(nested(kMaxJsonDepth, "[", "]")));
    EXPECT_THROW((void)parseJson(nested(kMaxJsonDepth + 1, "[", "]")), JsonParseError);
    EXPECT_NO_THROW((void)parseJson(nested(kMaxJsonDepth - 1, "{\"k\":", "}", "[]")));
    EXPECT_THROW((void)parseJson(nested(kMaxJsonDepth, "{\"k\":", "}", "[]")), JsonParseError);
    // Far deeper than any stack could recurse: refused cleanly.
    EXPECT_THROW((void)parseJson(std::string(100000, '[')), JsonParseError);
    EXPECT_THROW((void)parseJson(nested(100000, "[", "]")), JsonParseError);
    // Siblings do not add up.
    std::string wide = "[";
    for (int i = 0; i < 2000; ++i) wide += (i ? ",[[1]]" : "[[1]]");
    wide += "]";
    EXPECT_NO_THROW((void)parseJson(wide));
}

TEST(JsonReaderTest, BracketsInsideStringsDoNotCountTowardDepth) {
    const std::string brackets(5000, '[');
    EXPECT_EQ(parseJson("[\"" + brackets + "\"]"), Json::array({brackets}));
    // An escaped quote does not end the string.
    const std::string tricky = "[\"\\\"" + brackets + "\\\\\"]";
    EXPECT_EQ(parseJson(tricky), Json::array({"\"" + brackets + "\\"}));
}

}  // namespace
}  // namespace kestrane
