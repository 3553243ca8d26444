#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommanderProfile.h"
#include "core/ServiceError.h"

namespace kestrane {
namespace {

using CommanderBootstrap::CapabilityProfile;

TEST(CommanderProfileTest, TheProfileComesFromTheOptionElseFromTheGrantsSwitch) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> useGrantsVariable;
        CapabilityProfile want;
    };
    const Case cases[] = {
        {{"kestrane", "mcp"}, std::nullopt, CapabilityProfile::accessibility},
        {{"kestrane", "mcp", "--profile", "accessibility"}, std::nullopt, CapabilityProfile::accessibility},
        {{"kestrane", "--profile", "commander", "mcp"}, std::nullopt, CapabilityProfile::commander},
        {{"kestrane", "mcp", "--use-grants"}, std::nullopt, CapabilityProfile::commander},
        {{"kestrane", "mcp"}, "1", CapabilityProfile::commander},
        {{"kestrane", "mcp"}, "true", CapabilityProfile::accessibility},
        {{"kestrane", "mcp"}, "", CapabilityProfile::accessibility},
        // An explicit profile decides even with the grants switch on.
        {{"kestrane", "mcp", "--use-grants", "--profile", "accessibility"},
         std::nullopt,
         CapabilityProfile::accessibility},
        // Only the first --profile counts; one in last position has no value.
        {{"kestrane", "mcp", "--profile", "accessibility", "--profile", "commander"},
         std::nullopt,
         CapabilityProfile::accessibility},
        {{"kestrane", "mcp", "--profile"}, std::nullopt, CapabilityProfile::accessibility},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) +
                     " KESTRANE_USE_GRANTS=" + c.useGrantsVariable.value_or("<unset>"));
        MapEnvironment environment;
        if (c.useGrantsVariable) environment.set("KESTRANE_USE_GRANTS", *c.useGrantsVariable);
        EXPECT_EQ(CommanderBootstrap::readCapabilityProfile(c.arguments, environment), c.want);
    }
}

TEST(CommanderProfileTest, AnyOtherNameIsAnUnsupportedProfile) {
    // The value after --profile is taken whatever it is, also another option.
    for (std::string_view name : {"Commander", "ACCESSIBILITY", "", "--mock", "commander "}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> arguments{"kestrane", "--profile", std::string(name), "mcp"};
        try {
            (void)CommanderBootstrap::readCapabilityProfile(arguments, MapEnvironment{});
            ADD_FAILURE() << "no error";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error, ServiceError::invalidParameter("--profile", "Unsupported profile '" +
                                                                             std::string(name) +
                                                                             "'. Expected 'accessibility' or "
                                                                             "'commander'."));
            EXPECT_EQ(error.exitCode(), 2);
        }
    }
}

}  // namespace
}  // namespace kestrane
