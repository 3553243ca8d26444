#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/AppTestSupport.h"
#include "app/MCPServer.h"
#include "core/KestraneIdentity.h"
#include "core/UnverifiedAccessibilityDriver.h"

namespace kestrane {
namespace {

using testing::TempDir;

class MCPServerTest : public ::testing::Test {
  protected:
    MCPServerTest() {
        environment.set("TMPDIR", dir.path());
        host.environment = &environment;
        host.clock = &clock;
    }

    TempDir dir;
    MapEnvironment environment;
    ManualClock clock;
    ProgramHost host;
};

TEST_F(MCPServerTest, ServesTheDesktopServiceItBuiltUntilInputEnds) {
    testing::overwriteFile(
        dir / "in",
        R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n");
    host.inputFd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    host.outputFd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    host.errorFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    auto driver = std::make_shared<UnverifiedAccessibilityDriver>("test");
    {
        MCPServer server(driver, host);
        server.run();
    }
    ::close(host.inputFd);
    ::close(host.outputFd);
    ::close(host.errorFd);
    const Json reply = Json::parse(testing::readFile(dir / "out"));
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], KestraneIdentity::packageId);
    // The service it built hands the driver its isolated, keyboard-on settings.
    EXPECT_EQ(driver->interactionMode(), DesktopInteractionMode::isolated);
    EXPECT_TRUE(driver->allowPhysicalKeyboard());
}

TEST_F(MCPServerTest, AServiceThatCannotBeBuiltNamesTheServerInItsError) {
    // The runtime directory's parent is a regular file: the approval store cannot start.
    testing::overwriteFile(dir / "file", "");
    environment.set("TMPDIR", dir / "file");
    try {
        MCPServer server(std::make_shared<UnverifiedAccessibilityDriver>("test"), host);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Failed to initialize MCPServer: ", 0), 0u) << error.what();
    }
}

}  // namespace
}  // namespace kestrane
