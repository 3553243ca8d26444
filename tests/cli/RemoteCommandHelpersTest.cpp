#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "CLITestSupport.h"
#include "cli/RemoteCommandHelpers.h"

namespace kestrane {
namespace {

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
