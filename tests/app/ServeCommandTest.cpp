#include "app/ServeCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/LoopbackClient.h"
#include "app/AppTestSupport.h"
#include "app/RemoteCommands.h"
#include "app/RemoteServeStack.h"
#include "mock/MockAccessibilityDriver.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/ScopedTokenAuthority.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::argv;
using testing::OperatorFixture;

// The files under the fixture's directory, HOME excluded.
std::vector<std::string> filesBelow(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        if (path.find("/home") == std::string::npos) found.push_back(path);
    }
    return found;
}

class ServeCommandTest : public ::testing::Test {
  protected:
    int32_t route(const std::vector<std::string>& arguments) {
        fixture.clearStreams();
        return RemoteCommands::maybeExecute(CommandLine(arguments), driver, true, fixture.context())
            .value_or(-1);
    }
    // Runs serve (mocked) and calls `whileListening` with the printed object before it stops.
    int32_t serve(const std::vector<std::string>& arguments, const std::function<void(const Json&)>& whileListening) {
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        const CommandLine options(arguments);
        const OperatorInvocation call{options, "serve", driver, true, context};
        return RemoteCommands::runServe(call, [&] { whileListening(OperatorFixture::document(fixture.out)); });
    }

    OperatorFixture fixture;
    std::shared_ptr<PlatformAccessibilityDriver> driver = std::make_shared<MockAccessibilityDriver>();
};

TEST_F(ServeCommandTest, DryRunsPrintThePlanAndCreateNothing) {
    struct Case {
        std::vector<std::string> arguments;
        std::string host = "127.0.0.1";
        int port = 8765;
    };
    const Case cases[] = {
        {argv({"serve", "--dry-run"})},
        {argv({"serve", "--port", "70000", "--dry-run"})},
        {argv({"serve", "--port", "abc", "--dry-run"})},
        {argv({"serve", "--port", "-1", "--dry-run"})},
        {argv({"serve", "--host", "--dry-run"})},
        {argv({"serve", "--host", "localhost", "--port", "0", "--dry-run"}), "localhost", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(route(c.arguments), 0);
        EXPECT_EQ(OperatorFixture::document(fixture.out), (Json{{"ok", true},
                                                                {"mode", "serve_dry_run"},
                                                                {"host", c.host},
                                                                {"port", c.port},
                                                                {"profile", "accessibility"},
                                                                {"interactionMode", "background"},
                                                                {"isLoopbackBind", true}}));
        EXPECT_EQ(fixture.err.str(), "");
    }
    EXPECT_EQ(filesBelow(fixture.dir.path()), std::vector<std::string>{});
}

TEST_F(ServeCommandTest, AnAskedForWindowWithoutADisplayIsOneWarningAndTheStackServes) {
    // The fixture's environment has no DISPLAY, so the window cannot start.
    const OperatorContext context = fixture.context();
    for (const bool isMock : {false, true}) {
        SCOPED_TRACE(isMock);
        RemoteServeStackOptions options;
        options.isMock = isMock;
        options.approvalHUDRequested = true;
        std::ostringstream err;
        const auto stack = buildRemoteDesktopStack(
            driver, options,
            RemoteServeHost{.environment = &context.environment, .clock = &context.clock, .uid = context.uid, .err = &err});
        ASSERT_NE(stack->engine, nullptr);
        EXPECT_EQ(stack->approvalWindow, nullptr);
        if (isMock) {
            EXPECT_EQ(err.str(), "");
        } else {
            const std::string written = err.str();
            EXPECT_EQ(written.rfind("[WARN] The approval window cannot be shown: ", 0), 0u) << written;
            EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
        }
    }
}

TEST_F(ServeCommandTest, RefusalsComeBeforeAnythingIsCreated) {
    EXPECT_EQ(route(argv({"serve", "--profile", "Commander"})), 2);
    EXPECT_EQ(OperatorFixture::document(fixture.err),
              (Json{{"ok", false}, {"error_code", "INVALID_ARGUMENTS"}, {"message", "Unsupported --profile 'Commander'."}}));

    for (const bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun);
        std::vector<std::string> arguments = argv({"serve", "--host", "0.0.0.0"});
        if (dryRun) arguments.push_back("--dry-run");
        EXPECT_EQ(route(arguments), 78);
        EXPECT_EQ(OperatorFixture::document(fixture.err)["error_code"], "ERR_PLAINTEXT_NON_LOOPBACK");
    }
    EXPECT_EQ(filesBelow(fixture.dir.path()), std::vector<std::string>{});
}

TEST_F(ServeCommandTest, MockedServeListensInMemory) {
    bool listened = false;
    EXPECT_EQ(serve(argv({"--mock", "serve", "--approval-hud"}),
                    [&](const Json& printed) {
                        listened = true;
                        EXPECT_EQ(printed, (Json{{"ok", true},
                                                 {"status", "listening"},
                                                 {"host", "127.0.0.1"},
                                                 {"port", 8765},
                                                 {"profile", "accessibility"},
                                                 {"interactionMode", "background"}}));
                    }),
              0);
    EXPECT_TRUE(listened);
    // No approval window warning with --mock; the identity exists.
    EXPECT_EQ(fixture.err.str(), "");
    EXPECT_TRUE(testing::exists(fixture.dir / ("orvanto-kestrane-" + std::to_string(::getuid()) +
                                               "/remote/device_identity.json")));
}

TEST_F(ServeCommandTest, TheTestSwitchServesTheRealListenerOnTheBoundPort) {
    fixture.environment.set("KESTRANE_TEST_REAL_TRANSPORT", "1");
    EXPECT_EQ(serve(argv({"--mock", "serve", "--port", "0"}),
                    [&](const Json& printed) {
                        const int port = printed["port"].get<int>();
                        ASSERT_NE(port, 0);
                        auto store = std::make_shared<DeviceIdentityStore>(
                            DeviceIdentityStore::Location::runtimeDirectory(fixture.environment, ::getuid()),
                            fixture.clock, ::getuid());
                        const PairedOperatorRecord paired = store->pairOperator(
                            "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=", "phone", std::string("op_test"),
                            fixture.clock.now());
                        ScopedTokenAuthority authority(store, fixture.clock);
                        const std::string token =
                            authority.issueToken(paired.operatorKeyId, CapabilityProfile::accessibility, "", 900, 10, false)
                                .token;

                        const std::string body =
                            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                            R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
                        auto post = [&](const std::string& authorization) {
                            testing::LoopbackClient client(static_cast<uint16_t>(port));
                            client.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + authorization +
                                        "\r\n" + body);
                            return client.readToEnd();
                        };
                        const std::string refused = post("");
                        EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
                        EXPECT_EQ(parseJson(testing::replyBody(refused))["id"], 1);
                        const std::string opened = post("Authorization: Bearer " + token + "\r\n");
                        EXPECT_TRUE(opened.starts_with("HTTP/1.1 200 OK\r\n")) << opened;
                        EXPECT_NE(opened.find("\r\nMcp-Session-Id: "), std::string::npos);
                        EXPECT_NE(opened.find("\r\nConnection: close\r\n"), std::string::npos);
                    }),
              0);
}

}  // namespace
}  // namespace kestrane
