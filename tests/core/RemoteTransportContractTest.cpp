#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/JsonDecoding.h"
#include "core/RemoteTransportContract.h"
#include "support/Json.h"

namespace kestrane {
namespace {

TEST(RemoteInboundRequestTest, MethodIsUpperCasedAndHeadersAreFoundInAnyCase) {
    const RemoteInboundRequest request("post", "/mcp?x=1", {{"Content-Type", "application/json"}, {"X-A", "1"}},
                                       "{}", "127.0.0.1:5000");
    EXPECT_EQ(request.method(), "POST");
    EXPECT_EQ(request.path(), "/mcp?x=1");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(request.header("x-b"), std::nullopt);
    EXPECT_EQ(RemoteInboundRequest("get", "/", {}, "", "").header("Host"), std::nullopt);
    // The first stored name (in the map's order) that matches wins.
    const RemoteInboundRequest twice("GET", "/", {{"HOST", "first"}, {"host", "second"}}, "", "");
    EXPECT_EQ(twice.header("Host"), "first");
}

TEST(RemoteInboundRequestTest, FieldsKeepTheirBytesAndCompareWhateverTheirOrder) {
    RemoteHeaderFields fields;
    fields.append("Mcp-Session-Id", "s");
    fields.append("accept", "a");
    fields.extendLastValue(", ");
    fields.extendLastValue("b");
    fields.append("Empty", "");
    const RemoteInboundRequest request = RemoteInboundRequest::withFields("get", "/", fields, "", "peer");
    EXPECT_EQ(request.method(), "GET");
    EXPECT_EQ(request.header("ACCEPT"), "a, b");
    EXPECT_EQ(request.headerView("mcp-session-id"), "s");
    EXPECT_EQ(request.headerView("empty"), "");
    EXPECT_EQ(request.headerView("Accep"), std::nullopt);
    // The same headers made from a map: equal, though stored in another order.
    EXPECT_EQ(request, RemoteInboundRequest("GET", "/", {{"accept", "a, b"}, {"Empty", ""}, {"Mcp-Session-Id", "s"}},
                                            "", "peer"));
    EXPECT_NE(request, RemoteInboundRequest("GET", "/", {{"Accept", "a, b"}, {"Empty", ""}, {"Mcp-Session-Id", "s"}},
                                            "", "peer"));
    EXPECT_NE(request, RemoteInboundRequest("GET", "/", {{"accept", "a, b"}, {"Mcp-Session-Id", "s"}}, "", "peer"));
    EXPECT_EQ(request.headers(), (RemoteInboundRequest::Headers{{"accept", "a, b"}, {"Empty", ""}, {"Mcp-Session-Id", "s"}}));
}

TEST(TransportKindTest, TextsRoundTrip) {
    for (const auto& [kind, text] : {std::pair{TransportKind::stdio, "stdio"},
                                     std::pair{TransportKind::streamableHTTP, "streamable_http"},
                                     std::pair{TransportKind::reverseWebSocket, "reverse_websocket"}}) {
        EXPECT_EQ(toString(kind), text);
        EXPECT_EQ(transportKindFromString(text), kind);
    }
    EXPECT_EQ(transportKindFromString("Stdio"), std::nullopt);
}

TEST(RemotePeerContextTest, JsonRoundTripsAndRequiresEveryKey) {
    const RemotePeerContext peer{.sessionId = "s1",
                                 .deviceId = "dev_ff73a0647bbc29aa",
                                 .operatorKeyId = "op_e64f81b24130",
                                 .transportKind = TransportKind::streamableHTTP,
                                 .remoteAddress = "[::1]:50000",
                                 .turnBudgetRemaining = -1};
    const Json json = toJson(peer);
    EXPECT_EQ(writeJson(json), R"({"deviceId":"dev_ff73a0647bbc29aa","operatorKeyId":"op_e64f81b24130",)"
                               R"("remoteAddress":"[::1]:50000","sessionId":"s1","transportKind":"streamable_http",)"
                               R"("turnBudgetRemaining":-1})");
    EXPECT_EQ(remotePeerContextFromJson(json), peer);
    for (const auto& [key, value] : json.items()) {
        SCOPED_TRACE(key);
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW((void)remotePeerContextFromJson(missing), JsonDecodeError);
    }
    Json unknownKind = json;
    unknownKind["transportKind"] = "carrier_pigeon";
    EXPECT_THROW((void)remotePeerContextFromJson(unknownKind), JsonDecodeError);
}

// The tracker's state table: from each state, each report, what it becomes
// and whether the queued callbacks run.
TEST(RemoteDeliveryTrackerTest, FollowsTheStateTable) {
    enum class Step { sending, peerEOF, transportFailure };
    struct Case {
        const char* label;
        std::vector<Step> before;  // brings the tracker into the state
        Step step;
        bool failedAfter;
        int callbackRuns;  // of one callback registered before `before`
    };
    const Case cases[] = {
        {"waiting, sending", {}, Step::sending, false, 0},
        {"waiting, peer EOF", {}, Step::peerEOF, true, 1},
        {"waiting, transport failure", {}, Step::transportFailure, true, 1},
        {"sending, sending", {Step::sending}, Step::sending, false, 0},
        {"sending, peer EOF", {Step::sending}, Step::peerEOF, false, 0},
        {"sending, transport failure", {Step::sending}, Step::transportFailure, true, 1},
        {"failed, sending", {Step::peerEOF}, Step::sending, true, 1},
        {"failed, peer EOF", {Step::transportFailure}, Step::peerEOF, true, 1},
        {"failed, transport failure", {Step::transportFailure}, Step::transportFailure, true, 1},
    };
    auto apply = [](RemoteDeliveryTracker& tracker, Step step) {
        switch (step) {
            case Step::sending:
                tracker.markSendingStarted();
                break;
            case Step::peerEOF:
                tracker.markPeerEOF();
                break;
            case Step::transportFailure:
                tracker.markTransportFailure();
                break;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RemoteDeliveryTracker tracker;
        EXPECT_FALSE(tracker.hasFailedBeforeOrDuringSend());
        int runs = 0;
        tracker.onDisconnectBeforeDelivery([&] { ++runs; });
        for (Step step : c.before) apply(tracker, step);
        apply(tracker, c.step);
        EXPECT_EQ(tracker.hasFailedBeforeOrDuringSend(), c.failedAfter);
        EXPECT_EQ(runs, c.callbackRuns);
    }
}

TEST(RemoteDeliveryTrackerTest, CallbacksRunOnceInOrderAndLateOnesRunAtOnce) {
    RemoteDeliveryTracker tracker;
    std::vector<std::string> order;
    tracker.onDisconnectBeforeDelivery([&] { order.push_back("first"); });
    tracker.onDisconnectBeforeDelivery([&] {
        order.push_back("second");
        // Outside the lock: a callback may report again (a no-op) and register more.
        tracker.markTransportFailure();
        tracker.onDisconnectBeforeDelivery([&] { order.push_back("nested"); });
    });
    tracker.markTransportFailure();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "nested"}));

    tracker.markTransportFailure();
    tracker.markPeerEOF();
    EXPECT_EQ(order.size(), 3u);

    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn;
    tracker.onDisconnectBeforeDelivery([&] {
        order.push_back("late");
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(order.back(), "late");
    EXPECT_EQ(ranOn, caller);
}

TEST(RemoteDeliveryTrackerTest, RegistrationsRacingFailureReportsRunEachCallbackOnce) {
    for (int round = 0; round < 50; ++round) {
        auto tracker = std::make_shared<RemoteDeliveryTracker>();
        constexpr int kRegistrars = 4;
        constexpr int kPerThread = 50;
        std::vector<std::atomic<int>> runs(kRegistrars * kPerThread);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kRegistrars; ++t) {
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < kPerThread; ++i) {
                    tracker->onDisconnectBeforeDelivery([&runs, index = t * kPerThread + i] { ++runs[index]; });
                }
            });
        }
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                if (t == 0) tracker->markPeerEOF();
                tracker->markTransportFailure();
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "callback " << i;
    }
}

// A driver that records what the plain operations handed to the tracked ones.
class RecordingDriver : public RemoteTransportDriver {
  public:
    void startServerWithDeliveryTracking(const RemoteServeConfig&, RemoteTrackedRequestHandler handler) override {
        requestHandler = std::move(handler);
    }
    void connectTunnelWithDeliveryTracking(const RemoteConnectConfig&, std::function<void()> disconnect,
                                           RemoteTrackedFrameHandler handler) override {
        frameHandler = std::move(handler);
        onDisconnect = std::move(disconnect);
    }
    void stop() override {}

    RemoteTrackedRequestHandler requestHandler;
    RemoteTrackedFrameHandler frameHandler;
    std::function<void()> onDisconnect;
};

TEST(RemoteTransportDriverTest, PlainOperationsAreTrackedOnesThatIgnoreTheTracker) {
    RecordingDriver driver;
    const RemoteServeConfig serve("127.0.0.1", 8765, std::nullopt, std::nullopt, {}, {},
                                  CapabilityProfile::accessibility, true, 300, 60, 1048576);
    driver.startServer(serve, [](const RemoteInboundRequest& request) {
        return RemoteOutboundResponse{.statusCode = 202, .headers = {}, .body = request.body()};
    });
    auto tracker = std::make_shared<RemoteDeliveryTracker>();
    const TrackedResponse answered =
        driver.requestHandler(RemoteInboundRequest("post", "/mcp", {}, "ping", ""), tracker);
    EXPECT_EQ(answered.response.statusCode, 202);
    EXPECT_EQ(answered.response.body, "ping");
    EXPECT_FALSE(answered.onDeliveryComplete);

    const RemoteConnectConfig connect("wss://relay.example/t", "token", false, true, 1, 30, std::nullopt);
    int disconnects = 0;
    driver.connectTunnel(connect, [&] { ++disconnects; },
                         [](const std::string& frame, const RemotePeerContext& peer) -> std::optional<std::string> {
                             if (frame.empty()) return std::nullopt;
                             return frame + "@" + peer.sessionId;
                         });
    const RemotePeerContext peer{.sessionId = "s1"};
    EXPECT_EQ(driver.frameHandler("hello", peer, tracker).reply, "hello@s1");
    EXPECT_EQ(driver.frameHandler("", peer, tracker).reply, std::nullopt);
    EXPECT_FALSE(driver.frameHandler("x", peer, tracker).onDeliveryComplete);
    driver.onDisconnect();
    EXPECT_EQ(disconnects, 1);
}

}  // namespace
}  // namespace kestrane
