#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/CaseEnvelopeJson.h"
#include "support/Json.h"

namespace kestrane {
namespace {

enum class Fruit { apple, pear };

std::optional<Fruit> fruitNamed(std::string_view name) {
    if (name == "apple") return Fruit::apple;
    if (name == "pear") return Fruit::pear;
    return std::nullopt;
}

TEST(CaseEnvelopeJsonTest, FindsExactlyOneCaseKeyIgnoringOthers) {
    struct Case {
        std::string_view json;
        std::optional<Fruit> want;
        std::string_view payload = {};
    };
    const Case cases[] = {
        {.json = R"({})", .want = std::nullopt},
        {.json = R"({"plum":{}})", .want = std::nullopt},
        {.json = R"({"apple":{"n":1}})", .want = Fruit::apple, .payload = R"({"n":1})"},
        {.json = R"({"extra":true,"pear":[1]})", .want = Fruit::pear, .payload = "[1]"},
        {.json = R"({"pear":null})", .want = Fruit::pear, .payload = "null"},
        {.json = R"({"apple":{},"pear":{}})", .want = std::nullopt},
        {.json = R"({"pear":{},"apple":{},"plum":{}})", .want = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        const Json envelope = parseJson(c.json);
        const auto member = findSingleCase(envelope, fruitNamed);
        ASSERT_EQ(member.has_value(), c.want.has_value());
        if (!member) continue;
        EXPECT_EQ(member->found, c.want);
        EXPECT_EQ(writeJson(*member->payload), c.payload);
    }
}

TEST(CaseEnvelopeJsonTest, WrapReadsBack) {
    const Json envelope = wrapCase("pear", Json{{"why", "ripe"}});
    EXPECT_EQ(writeJson(envelope), R"({"pear":{"why":"ripe"}})");
    const auto member = findSingleCase(envelope, fruitNamed);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->found, Fruit::pear);
}

}  // namespace
}  // namespace kestrane
