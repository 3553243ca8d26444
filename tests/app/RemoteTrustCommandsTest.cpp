#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/RemoteCommands.h"

namespace kestrane {
namespace {

using testing::OperatorFixture;

constexpr const char* kOperatorKey = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=";

class RemoteTrustCommandsTest : public ::testing::Test {
  protected:
    int32_t run(std::initializer_list<std::string> words) {
        std::vector<std::string> arguments{"kestrane"};
        arguments.insert(arguments.end(), words);
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        return RemoteCommands::maybeExecute(arguments, nullptr, true, context).value_or(-1);
    }

    OperatorFixture fixture;
};

TEST_F(RemoteTrustCommandsTest, PairingAndTokensUseTheInvocationsClockAndDirectories) {
    ASSERT_EQ(run({"pair", "--pubkey", kOperatorKey, "--operator-id", " phone\n"}), 0) << fixture.err.str();
    const Json paired = OperatorFixture::document(fixture.out);
    EXPECT_EQ(paired["operatorKeyId"], "phone");
    EXPECT_EQ(paired["label"], "Operator");

    ASSERT_EQ(run({"pair", "--list"}), 0);
    const Json listed = OperatorFixture::document(fixture.out);
    EXPECT_EQ(listed["deviceId"], paired["deviceId"]);
    EXPECT_EQ(listed["operators"][0]["pairedAt"], 1'750'000'000.0);

    fixture.clock.set(1'750'000'100.25);
    ASSERT_EQ(run({"token", "--operator", "phone", "--ttl", "-10", "--max-turns", "+7"}), 0)
        << fixture.err.str();
    const Json token = OperatorFixture::document(fixture.out);
    EXPECT_EQ(token["expiresAt"], 1'750'000'100.25 + 900);
    EXPECT_EQ(token["maxTurns"], 7);
    EXPECT_EQ(token["operatorKeyId"], "phone");
    EXPECT_EQ(token["deviceId"], paired["deviceId"]);

    const std::string runtime = fixture.dir / ("orvanto-kestrane-" + std::to_string(::getuid()));
    EXPECT_FALSE(testing::readFile(runtime + "/remote/paired_operators.json").empty());
}

TEST_F(RemoteTrustCommandsTest, ListWinsThenRevokeThenPubkeyIsRequired) {
    ASSERT_EQ(run({"pair", "--list", "--pubkey", kOperatorKey}), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["operators"], Json::array());

    ASSERT_EQ(run({"pair", "--revoke", "op_e64f81b24130", "--pubkey", kOperatorKey}), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out),
              (Json{{"ok", true}, {"revoked", false}, {"operatorKeyId", "op_e64f81b24130"}}));

    EXPECT_EQ(run({"pair", "--revoke", "--label", "x"}), 2);
    EXPECT_EQ(OperatorFixture::document(fixture.err)["message"],
              "Missing --pubkey <base64-ed25519-public-key>.");
    EXPECT_EQ(fixture.out.str(), "");
}

}  // namespace
}  // namespace kestrane
