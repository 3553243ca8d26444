#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "CLITestSupport.h"
#include "cli/RemoteCommandHelpers.h"

namespace kestrane {
namespace {

using Args = std::vector<std::string>;

TEST(RemoteCommandHelpers, FirstSubcommandSkipsValuedFlagsAsPairs) {
    struct Case {
        Args args;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"kestrane"}, std::nullopt},
        {{}, std::nullopt},
        {{"kestrane", "status"}, "status"},
        {{"kestrane", "--session", "mcp", "status"}, "status"},
        {{"kestrane", "--session", "s1", "mcp"}, "mcp"},
        {{"kestrane", "--profile", "commander", "--mock", "pair"}, "pair"},
        // --mock is not valued: the word after it is the subcommand.
        {{"kestrane", "--mock", "value", "pair"}, "value"},
        {{"kestrane", "--mock", "-k"}, std::nullopt},
        {{"kestrane", "--session"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(RemoteCommands::firstSubcommand(c.args), c.want);
    }
    EXPECT_EQ(RemoteCommands::valuedFlags().size(), 51u);
}

TEST(RemoteCommandHelpers, FlagValueRefusesAnOptionAsValue) {
    EXPECT_EQ(RemoteCommands::flagValue("--ttl", {"handover", "--ttl", "-5"}), std::nullopt);
    EXPECT_EQ(RemoteCommands::flagValue("--ttl", {"handover", "--ttl"}), std::nullopt);
    EXPECT_EQ(RemoteCommands::flagValue("--ttl", {"--ttl", "1", "--ttl", "2"}), "1");
    // Only the first occurrence is looked at.
    EXPECT_EQ(RemoteCommands::flagValue("--ttl", {"--ttl", "-x", "--ttl", "2"}), std::nullopt);
}

TEST(RemoteCommandHelpers, PositionalAfterReadsFlagValuePairs) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"kestrane", "approve-signed", "T", "--operator", "X"}, "T"},
        {{"kestrane", "approve-signed", "--operator", "X", "--nonce", "N", "--signature", "S", "T"}, "T"},
        {{"kestrane", "--mock", "approve-signed", "--operator", "X", "T"}, "T"},
        // A flag without a value shifts the pairing: "--mock" takes "T" (or "--operator") as its value.
        {{"kestrane", "approve-signed", "--mock", "T", "--operator", "X"}, std::nullopt},
        {{"kestrane", "approve-signed", "--mock", "--operator", "X", "T"}, "X"},
        {{"kestrane", "approve-signed", "--operator", "X"}, std::nullopt},
        {{"kestrane", "approve-signed", "--operator"}, std::nullopt},
        {{"kestrane", "approve-signed"}, std::nullopt},
        {{"kestrane", "T", "--operator", "X"}, std::nullopt},
        // A single dash is not a flag.
        {{"kestrane", "approve-signed", "-T"}, "-T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(RemoteCommands::positionalAfter("approve-signed", c.args), c.want);
    }
}

TEST(RemoteCommandHelpers, FlagValuesSkipAnOccurrenceWithoutAValueButNotTheWordAfterIt) {
    using V = std::vector<std::string>;
    EXPECT_EQ(RemoteCommands::flagValues("--client", {"x", "--client", "AGY", "--client", "agy", "--client"}),
              (V{"AGY", "agy"}));
    // The skipped occurrence's next word is itself an occurrence with a value.
    EXPECT_EQ(RemoteCommands::flagValues("--client", {"--client", "--client", "codex"}), (V{"codex"}));
    EXPECT_EQ(RemoteCommands::flagValues("--allow-app", {"--allow-app", "-x", "--allow-app", "Mail"}), (V{"Mail"}));
    EXPECT_EQ(RemoteCommands::flagValues("--client", {"setup-agents"}), V{});
}

TEST(RemoteCommandHelpers, ApprovalWindowRequest) {
    const MapEnvironment none;
    EXPECT_TRUE(RemoteCommands::isApprovalHUDRequested({"mcp", "--approval-hud"}, none));
    EXPECT_FALSE(RemoteCommands::isApprovalHUDRequested({"mcp"}, none));
    EXPECT_TRUE(RemoteCommands::isApprovalHUDRequested(
        {"mcp"}, clitest::environmentOf({{"KESTRANE_APPROVAL_HUD", "1"}})));
    EXPECT_FALSE(RemoteCommands::isApprovalHUDRequested(
        {"mcp"}, clitest::environmentOf({{"KESTRANE_APPROVAL_HUD", "yes"}})));
}

TEST(RemoteCommandHelpers, WritersPrintPrettySortedJsonWithOneLineFeed) {
    std::ostringstream out;
    RemoteCommands::writeJSON(Json{{"z", 1}, {"a", "x/y"}}, out);
    EXPECT_EQ(out.str(), "{\n  \"a\" : \"x\\/y\",\n  \"z\" : 1\n}\n");

    std::ostringstream err;
    RemoteCommands::writeJSONError("REMOTE_DISABLED", "off", err);
    EXPECT_EQ(err.str(),
              "{\n  \"error_code\" : \"REMOTE_DISABLED\",\n  \"message\" : \"off\",\n  \"ok\" : false\n}\n");

    std::ostringstream nothing;
    RemoteCommands::writeJSON(Json{{"n", std::nan("")}}, nothing);
    EXPECT_EQ(nothing.str(), "");
}

}  // namespace
}  // namespace kestrane
