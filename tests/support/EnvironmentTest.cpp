#include "support/Environment.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

TEST(EnvironmentTest, MapEnvironmentKeepsPresentButEmptyValues) {
    MapEnvironment env({{"TMPDIR", ""}, {"HOME", "/home/x"}});
    EXPECT_EQ(env.get("TMPDIR"), std::optional<std::string>(""));
    EXPECT_EQ(env.get("HOME"), std::optional<std::string>("/home/x"));
    EXPECT_EQ(env.get("MISSING"), std::nullopt);
    env.set("MISSING", "now");
    EXPECT_EQ(env.get("MISSING"), std::optional<std::string>("now"));
    env.unset("MISSING");
    env.unset("NEVER_SET");
    EXPECT_EQ(env.get("MISSING"), std::nullopt);
}

TEST(EnvironmentTest, FlagIsSetOnlyByExactlyOne) {
    struct Case {
        std::optional<std::string> value;
        bool flag;
    };
    const Case cases[] = {
        {.value = "1", .flag = true},   {.value = "true", .flag = false}, {.value = "", .flag = false},
        {.value = " 1", .flag = false}, {.value = "01", .flag = false},   {.value = std::nullopt, .flag = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        MapEnvironment env;
        if (c.value) env.set("CI", *c.value);
        EXPECT_EQ(env.flag("CI"), c.flag);
    }
}

TEST(EnvironmentTest, ProcessEnvironmentRefusesNamesThatCannotExist) {
    const Environment& env = ProcessEnvironment::instance();
    EXPECT_EQ(env.get(""), std::nullopt);
    EXPECT_EQ(env.get("PATH=x"), std::nullopt);
    EXPECT_EQ(env.get(std::string_view("PATH\0x", 6)), std::nullopt);
}

}  // namespace
}  // namespace kestrane
