#include "remote/transport/MockRemoteTransportDriver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "RemoteTestSupport.h"

namespace kestrane {
namespace {

RemoteServeConfig loopback(uint16_t port = 8765) {
    return RemoteServeConfig("127.0.0.1", port, std::nullopt, std::nullopt, {}, {},
                             CapabilityProfile::accessibility, true, 300, 10, 1048576);
}

RemoteConnectConfig tunnelConfig(std::string url = "wss://relay.example/t") {
    return RemoteConnectConfig(std::move(url), "pair", false, true, 1, 30, std::nullopt);
}

RemoteInboundRequest get() {
    return RemoteInboundRequest("GET", "/", {}, "", "mock");
}

RemoteOutboundResponse reply(int64_t status) {
    RemoteOutboundResponse response;
    response.statusCode = status;
    return response;
}

const RemoteError kNotRunning(RemoteErrorCode::transportFailure, 503, -32051, 74, "Mock HTTP server is not running.");
const RemoteError kNotConnected(RemoteErrorCode::transportFailure, 503, -32051, 74,
                                "Mock WebSocket tunnel is not connected.");

TEST(MockRemoteTransportDriverTest, ServesTheLatestHandlerUntilStopped) {
    MockRemoteTransportDriver driver;
    testing::expectRemoteError([&] { (void)driver.simulateHTTPRequest(get()); }, kNotRunning);

    driver.startServer(loopback(1), [](const RemoteInboundRequest&) { return reply(201); });
    driver.startServer(loopback(2), [](const RemoteInboundRequest&) { return reply(202); });
    EXPECT_TRUE(driver.isServerRunning());
    EXPECT_EQ(driver.simulateHTTPRequest(get()).statusCode, 202);

    // An insecure configuration fails the start and changes nothing.
    const RemoteServeConfig open("0.0.0.0", 3, std::nullopt, std::nullopt, {}, {}, CapabilityProfile::accessibility,
                                 true, 300, 10, 1048576);
    testing::expectRemoteError([&] { driver.startServer(open, [](const auto&) { return reply(500); }); },
                               RemoteError::plaintextNonLoopback());
    EXPECT_EQ(driver.simulateHTTPRequest(get()).statusCode, 202);
    EXPECT_EQ(driver.lastServeConfig()->port(), 2);

    driver.stop();
    EXPECT_FALSE(driver.isServerRunning());
    testing::expectRemoteError([&] { (void)driver.simulateHTTPRequest(get()); }, kNotRunning);
    EXPECT_EQ(driver.lastServeConfig()->port(), 2);
}

TEST(MockRemoteTransportDriverTest, DeliveryCallbacksLearnWhetherTheReplyArrived) {
    struct Case {
        std::string_view name;
        bool failWrite;
        bool peerLeftDuringHandler;
        bool wantDelivered;
        bool wantInterrupted;
    };
    const Case cases[] = {
        {"written", false, false, true, false},
        {"write failed", true, false, false, true},
        {"peer left while the handler ran", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockRemoteTransportDriver driver;
        std::vector<bool> delivered;
        bool interrupted = false;
        driver.startServerWithDeliveryTracking(loopback(), [&](const RemoteInboundRequest&, const auto& tracker) {
            tracker->onDisconnectBeforeDelivery([&] { interrupted = true; });
            if (c.peerLeftDuringHandler) tracker->markPeerEOF();
            return TrackedResponse{reply(200), [&](bool ok) { delivered.push_back(ok); }};
        });
        EXPECT_EQ(driver.simulateHTTPRequest(get(), c.failWrite).statusCode, 200);
        EXPECT_EQ(delivered, std::vector<bool>{c.wantDelivered});
        EXPECT_EQ(interrupted, c.wantInterrupted);
    }
}

TEST(MockRemoteTransportDriverTest, AHandlerMayStopTheDriverItRunsIn) {
    MockRemoteTransportDriver driver;
    driver.startServer(loopback(), [&](const RemoteInboundRequest&) {
        driver.stop();
        return reply(200);
    });
    EXPECT_EQ(driver.simulateHTTPRequest(get()).statusCode, 200);
    EXPECT_FALSE(driver.isServerRunning());
}

TEST(MockRemoteTransportDriverTest, TheTunnelDropsOnceAndStopDoesNotReportIt) {
    MockRemoteTransportDriver driver;
    const RemotePeerContext peer{.sessionId = "s", .remoteAddress = "relay"};
    testing::expectRemoteError([&] { (void)driver.simulateTunnelMessage("x", peer); }, kNotConnected);
    testing::expectRemoteError(
        [&] { driver.connectTunnel(tunnelConfig("ws://relay.example/t"), [] {}, [](const auto&, const auto&) {
            return std::optional<std::string>();
        }); },
        RemoteError::insecureWsEndpoint());
    EXPECT_FALSE(driver.lastConnectConfig());

    int disconnects = 0;
    std::vector<bool> delivered;
    bool interrupted = false;
    driver.connectTunnelWithDeliveryTracking(tunnelConfig(), [&] { ++disconnects; },
                                             [&](const std::string& frame, const RemotePeerContext& from,
                                                 const auto& tracker) {
                                                 tracker->onDisconnectBeforeDelivery([&] { interrupted = true; });
                                                 return TrackedReply{frame + "@" + from.remoteAddress,
                                                                     [&](bool ok) { delivered.push_back(ok); }};
                                             });
    EXPECT_EQ(driver.simulateTunnelMessage("hi", peer), "hi@relay");
    EXPECT_EQ(delivered, std::vector<bool>{true});

    EXPECT_EQ(driver.simulateTunnelMessage("lost", peer, true), "lost@relay");
    EXPECT_EQ(delivered, (std::vector<bool>{true, false}));
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(driver.isTunnelConnected());
    driver.simulateTunnelDisconnect();
    EXPECT_EQ(disconnects, 1);

    driver.connectTunnel(tunnelConfig(), [&] { ++disconnects; },
                         [](const auto&, const auto&) { return std::optional<std::string>(); });
    driver.stop();
    driver.simulateTunnelDisconnect();
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(driver.lastConnectConfig());
}

}  // namespace
}  // namespace kestrane
