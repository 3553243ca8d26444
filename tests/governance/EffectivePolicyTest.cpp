#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "governance/BrokerContext.h"
#include "support/Json.h"

namespace kestrane {
namespace {

EffectivePolicy read(std::string_view json) {
    return effectivePolicyFromJson(parseJson(json));
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(EffectivePolicyTest, BudgetReaderTruncatesClampsAndRaises) {
    struct Case {
        std::string_view json;
        int64_t budget;
    };
    constexpr Case kCases[] = {
        {R"({})", 32},
        {R"({"per_turn_call_budget":7})", 7},
        {R"({"per_turn_call_budget":0})", 1},
        {R"({"per_turn_call_budget":-5})", 1},
        {R"({"per_turn_call_budget":"40"})", 40},
        {R"({"per_turn_call_budget":"+40"})", 40},
        {R"({"per_turn_call_budget":12.9})", 12},
        {R"({"per_turn_call_budget":-0.9})", 1},
        {R"({"per_turn_call_budget":true})", 1},
        {R"({"per_turn_call_budget":false})", 1},
        // Out of the int64 range: the guarded conversion clamps instead of
        // hitting an undefined cast.
        {R"({"per_turn_call_budget":1e300})", INT64_MAX},
        {R"({"per_turn_call_budget":-1e300})", 1},
        {R"({"per_turn_call_budget":18446744073709551615})", INT64_MAX},
        // Unparseable texts yield nothing and the camelCase member is asked.
        {R"({"per_turn_call_budget":"4 0","perTurnCallBudget":9})", 9},
        {R"({"per_turn_call_budget":" 40","perTurnCallBudget":9})", 9},
        {R"({"per_turn_call_budget":"99999999999999999999","perTurnCallBudget":9})", 9},
        {R"({"per_turn_call_budget":null,"perTurnCallBudget":"-3"})", 1},
        {R"({"per_turn_call_budget":[1]})", 32},
        {R"({"perTurnCallBudget":5})", 5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read(c.json).perTurnCallBudget(), c.budget);
    }
}

TEST(EffectivePolicyTest, KillFlagReaderTakesNumbersAndOnlyTheTwoTexts) {
    struct Case {
        std::string_view json;
        bool engaged;
    };
    constexpr Case kCases[] = {
        {R"({})", false},
        {R"({"kill_switch_engaged":true})", true},
        {R"({"kill_switch_engaged":1})", true},
        {R"({"kill_switch_engaged":0})", false},
        {R"({"kill_switch_engaged":-2})", true},
        {R"({"kill_switch_engaged":0.5})", true},
        {R"({"kill_switch_engaged":0.0})", false},
        {R"({"kill_switch_engaged":"true"})", true},
        {R"({"kill_switch_engaged":"false","killSwitchEngaged":true})", false},
        // Any other text yields nothing, so the camelCase member decides.
        {R"({"kill_switch_engaged":"yes","killSwitchEngaged":true})", true},
        {R"({"kill_switch_engaged":"TRUE","killSwitchEngaged":false})", false},
        {R"({"kill_switch_engaged":"1"})", false},
        {R"({"kill_switch_engaged":null,"killSwitchEngaged":"true"})", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read(c.json).killSwitchEngaged(), c.engaged);
    }
}

TEST(EffectivePolicyTest, AllowlistAndToolsReader) {
    struct Case {
        std::string_view json;
        std::vector<std::string> allowlist;  // compared sorted
        std::vector<std::string> tools;
    };
    const Case kCases[] = {
        {R"({"allowlist":["a","b"]})", {"a", "b"}, {}},
        {R"({"allowlist":["a",1],"allowed_tools":["c"]})", {"c"}, {}},
        {R"({"allowlist":"a","allowed_tools":null,"allowedTools":["d"]})", {"d"}, {}},
        {R"({"allowlist":[],"allowed_tools":["c"]})", {}, {}},
        // A non-empty tools map fills an empty allowlist.
        {R"({"allowlist":[],"tools":{"x":{"k":1},"y":{}}})", {"x", "y"}, {"x", "y"}},
        {R"({"allowlist":["a"],"tools":{"x":{}}})", {"a"}, {"x"}},
        // "tools" holding a non-object member is not a tools map.
        {R"({"allowlist":["a"],"tools":{"x":1}})", {"a"}, {}},
        // A policy made only of objects is itself the tools map.
        {R"({"click":{"limit":3},"type":{}})", {"click", "type"}, {"click", "type"}},
        {R"({"click":{},"per_turn_call_budget":3})", {}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        const EffectivePolicy policy = read(c.json);
        EXPECT_EQ(sorted(policy.allowlist()), sorted(c.allowlist));
        std::vector<std::string> tools;
        for (const auto& [name, arguments] : policy.tools()) tools.push_back(name);
        EXPECT_EQ(tools, c.tools);
    }
}

TEST(EffectivePolicyTest, ToolArgumentsKeepTheirJsonShape) {
    const EffectivePolicy policy = read(R"({"tools":{"x":{"n":3,"f":1.5,"l":[1,"a"],"o":{"k":null}}}})");
    const auto* arguments = policy["x"];
    ASSERT_NE(arguments, nullptr);
    EXPECT_TRUE(arguments->at("n").holds<int64_t>());
    EXPECT_TRUE(arguments->at("f").holds<double>());
    EXPECT_TRUE(arguments->at("l").holds<AnyCodable::Array>());
    EXPECT_TRUE(arguments->at("o").holds<AnyCodable::Object>());
    EXPECT_EQ(policy["y"], nullptr);

    EXPECT_EQ(writeJson(toJson(policy)),
              R"({"allowlist":["x"],"kill_switch_engaged":false,"per_turn_call_budget":32,)"
              R"("tools":{"x":{"f":1.5,"l":[1,"a"],"n":3,"o":{"k":null}}}})");
    EXPECT_EQ(effectivePolicyFromJson(toJson(policy)), policy);
}

TEST(EffectivePolicyTest, NonObjectsGiveTheDefaultPolicy) {
    for (std::string_view json : {"null", "[]", "\"x\"", "3"}) {
        SCOPED_TRACE(json);
        EXPECT_EQ(read(json), EffectivePolicy());
    }
    EXPECT_EQ(EffectivePolicy().perTurnCallBudget(), 32);
    EXPECT_EQ(EffectivePolicy(false, -3, {}).perTurnCallBudget(), 1);
}

TEST(EffectivePolicyTest, ToolNamesMatchThroughPrefixedBareAndDashedVariants) {
    struct Case {
        std::vector<std::string> allowlist;
        std::string_view name;
        bool allowed;
    };
    const Case kCases[] = {
        {{"click"}, "desktop_click", true},  // bare variant
        {{"click"}, "click", true},
        {{"click"}, "desktop-click", false},         // no "desktop_" prefix, so no variant matches
        {{"set-value"}, "desktop_set_value", true},  // dashed variant
        {{"set-value"}, "set_value", true},
        {{"desktop_type"}, "type", true},    // prefixed variant
        {{"desktop_type"}, "Type", false},   // case matters
        {{"desktop_type"}, " type", false},  // nothing is trimmed
        {{"a"}, "b", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EffectivePolicy(false, 5, c.allowlist).isToolAllowed(c.name), c.allowed);
    }
}

TEST(EffectivePolicyTest, ToolsEntriesAllowByExactPrefixedOrBareName) {
    EffectivePolicy::Tools tools;
    tools["desktop_scroll"] = {};
    tools["set_value"] = {};
    // The allowlist is given, so the tools are not copied into it.
    const EffectivePolicy policy(false, 5, {"other"}, tools);
    EXPECT_TRUE(policy.isToolAllowed("desktop_scroll"));
    EXPECT_TRUE(policy.isToolAllowed("scroll"));
    EXPECT_TRUE(policy.isToolAllowed("desktop_set_value"));
    EXPECT_FALSE(policy.isToolAllowed("set-value"));  // tools are not matched by the dashed variant
}

TEST(EffectivePolicyTest, KillFlagRefusesEveryName) {
    const EffectivePolicy policy(true, 5, {"desktop_click"});
    EXPECT_FALSE(policy.isToolAllowed("desktop_click"));
    const MCPToolFilter& filter = policy;
    EXPECT_FALSE(filter.isToolAllowed("click"));
}

}  // namespace
}  // namespace kestrane
