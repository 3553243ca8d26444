// Where `connect` gets its session token: a given token, the environment, or
// one issued for a paired operator, at start and before every reconnection.

#include <gtest/gtest.h>

#include "app/ConnectCommand.h"
#include "remote/RemoteTestSupport.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {
namespace {

constexpr double kNow = 1'750'000'000.0;

class ResolveConnectTokenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store = directory.open(clock);
        operatorKeyId =
            store->pairOperator(testing::kOperatorPublic, "ops", std::nullopt, kNow).operatorKeyId;
        authority.emplace(store, clock);
    }

    std::optional<std::string> resolve(std::vector<std::string> flags,
                                       CapabilityProfile profile = CapabilityProfile::accessibility) {
        std::vector<std::string> arguments = {"kestrane", "connect"};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        return KestraneUpCommand::resolveConnectToken(CommandLine(arguments), *authority, profile,
                                                      environment);
    }

    testing::RemoteDirectory directory{true};
    ManualClock clock{kNow};
    std::shared_ptr<DeviceIdentityStore> store;
    std::optional<ScopedTokenAuthority> authority;
    MapEnvironment environment;
    std::string operatorKeyId;
};

TEST_F(ResolveConnectTokenTest, AGivenTokenWinsThenTheEnvironmentThenTheOperator) {
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::optional<std::string> variable;
        std::optional<std::string> want;  // "issued": a token issued for the operator
    };
    const std::string op = operatorKeyId;
    const Case cases[] = {
        {.name = "flag trimmed",
         .flags = {"--token", " zvt_given\n", "--operator", op},
         .variable = "zvt_env",
         .want = "zvt_given"},
        {.name = "environment trimmed",
         .flags = {"--operator", op},
         .variable = "\tzvt_env ",
         .want = "zvt_env"},
        {.name = "blank flag: the environment is not read",
         .flags = {"--token", "  ", "--operator", op},
         .variable = "zvt_env",
         .want = "issued"},
        {.name = "blank environment falls through",
         .flags = {"--operator", " " + op + " "},
         .variable = " \n",
         .want = "issued"},
        {.name = "nothing", .flags = {}, .variable = std::nullopt, .want = std::nullopt},
        {.name = "blank operator",
         .flags = {"--operator", "  "},
         .variable = std::nullopt,
         .want = std::nullopt},
        {.name = "a flag value may not look like a flag",
         .flags = {"--token", "--operator", op},
         .variable = std::nullopt,
         .want = "issued"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.variable) {
            environment.set("KESTRANE_REMOTE_TOKEN", *c.variable);
        } else {
            environment.unset("KESTRANE_REMOTE_TOKEN");
        }
        const std::optional<std::string> token = resolve(c.flags);
        if (c.want == std::optional<std::string>("issued")) {
            ASSERT_TRUE(token);
            EXPECT_EQ(authority->verifyToken(*token).operatorKeyId, operatorKeyId);
        } else {
            EXPECT_EQ(token, c.want);
        }
    }
}

TEST_F(ResolveConnectTokenTest, IssuedTokensTakeTheLifetimeTurnsAndProfileAsked) {
    struct Case {
        std::vector<std::string> flags;
        double lifetime;
        int64_t maxTurns;
    };
    const Case cases[] = {
        {.flags = {}, .lifetime = 900, .maxTurns = 200},
        {.flags = {"--ttl", "60", "--max-turns", "5"}, .lifetime = 60, .maxTurns = 5},
        {.flags = {"--ttl", "soon", "--max-turns", "many"}, .lifetime = 900, .maxTurns = 200},
        {.flags = {"--ttl", "120.5", "--max-turns", "2.5"}, .lifetime = 120.5, .maxTurns = 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        std::vector<std::string> flags = {"--operator", operatorKeyId};
        flags.insert(flags.end(), c.flags.begin(), c.flags.end());
        const std::optional<std::string> token = resolve(flags, CapabilityProfile::commander);
        ASSERT_TRUE(token);
        const ScopedSessionTokenClaims claims = authority->verifyToken(*token);
        EXPECT_EQ(claims.profile, CapabilityProfile::commander);
        EXPECT_DOUBLE_EQ(claims.expiresAt - claims.issuedAt, c.lifetime);
        EXPECT_EQ(claims.maxTurns, c.maxTurns);
    }

    // An operator that is not paired is refused by the authority.
    EXPECT_THROW((void)resolve({"--operator", "op_nobody"}), RemoteError);
}

}  // namespace
}  // namespace kestrane
