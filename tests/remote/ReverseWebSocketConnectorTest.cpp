// The tunnel connector over the real engine, desktop service (mock desktop),
// session coordinator and lock manager, all in a per-test directory. The
// transport is the in-memory mock, or a recording driver where a test needs
// to hold on to the callbacks a connection was given.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "TestSupport/TempDir.h"
#include "desktop/DesktopStack.h"
#include "desktop/SessionLockManager.h"
#include "governance/ApprovalStore.h"
#include "mock/MockAccessibilityDriver.h"
#include "remote/RemoteTestSupport.h"
#include "remote/transport/MockRemoteTransportDriver.h"
#include "remote/tunnel/ReverseWebSocketConnector.h"
#include "support/Files.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::TempDir;

constexpr double kNow = 1'750'000'000.0;

// Keeps every connection's callbacks so a test can report a disconnect late.
class RecordingDriver final : public RemoteTransportDriver {
  public:
    void startServerWithDeliveryTracking(const RemoteServeConfig&, RemoteTrackedRequestHandler) override {}
    void connectTunnelWithDeliveryTracking(const RemoteConnectConfig& config,
                                           std::function<void()> onDisconnect,
                                           RemoteTrackedFrameHandler handler) override {
        config.validateStartupSecurity();
        if (failNextConnect) {
            failNextConnect = false;
            throw RemoteError(RemoteErrorCode::transportFailure, 502, -32051, 74,
                              "Tunnel connection failed: test");
        }
        disconnects.push_back(std::move(onDisconnect));
        handlers.push_back(std::move(handler));
    }
    void stop() override { ++stops; }

    // Sends a frame on connection `index` and returns the reply and its
    // delivery callback without calling it.
    TrackedReply frame(size_t index, const std::string& data) {
        return handlers.at(index)(data, RemotePeerContext{}, std::make_shared<RemoteDeliveryTracker>());
    }

    std::vector<std::function<void()>> disconnects;
    std::vector<RemoteTrackedFrameHandler> handlers;
    int stops = 0;
    bool failNextConnect = false;
};

class ReverseWebSocketConnectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        environment.set("TMPDIR", dir.path());
        const DesktopStack stack = buildDesktopStack(
            {.driver = std::make_shared<MockAccessibilityDriver>(clock),
             .stores = {.approvalDirectory = dir / "approvals",
                        .sessionDirectory = dir / "runtime",
                        .referenceCapacity = 500},
             .host = {.environment = &environment, .clock = &clock, .uid = ::getuid()}});
        approvals = stack.approvalStore;
        locks = stack.sessionLockManager;
        const std::shared_ptr<DesktopService>& service = stack.service;
        MCPServerEngineOptions options;
        options.service = service;
        options.errorFd = log.get();
        options.environment = &environment;
        options.clock = &clock;
        engine = std::make_shared<MCPServerEngine>(std::move(options));
        ASSERT_TRUE(engine->processMessage(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
        ASSERT_FALSE(engine->processMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
        coordinator = std::make_shared<RemoteSessionCoordinator>(
            locks, nullptr,
            RemoteSessionCoordinator::Settings{.pauseOnDisconnect = true,
                                               .persistPauseAcrossRestarts = true,
                                               .maxConcurrentSessions = 4,
                                               .idleSessionTTLSeconds = 15},
            clock, clock, ::getuid());
        coordinator->setOperatorActiveValidator([this](const std::string&) { return paired; });
    }

    std::shared_ptr<ReverseWebSocketConnector> connector(
        std::shared_ptr<RemoteTransportDriver> driver, int64_t maxTurns = 200,
        ReverseWebSocketConnector::RandomSource random = {}) {
        return ReverseWebSocketConnector::create(config(), std::move(driver), engine, coordinator, approvals,
                                                 maxTurns, std::move(random));
    }
    static RemoteConnectConfig config() {
        return RemoteConnectConfig("wss://relay.example/t", "zvt_sess_x", false, true, 0.5, 15, std::nullopt);
    }
    static ScopedSessionTokenClaims claims(CapabilityProfile profile = CapabilityProfile::accessibility,
                                           int64_t maxTurns = 200) {
        ScopedSessionTokenClaims c;
        c.tokenId = "tok_1";
        c.deviceId = testing::kDeviceId;
        c.operatorKeyId = "op_tunnel";
        c.profile = profile;
        c.maxTurns = maxTurns;
        c.issuedAt = kNow;
        c.expiresAt = kNow + 900;
        return c;
    }
    std::function<void()> countDisconnects() {
        return [this] { ++disconnected; };
    }
    // One frame through the mock transport, its reply parsed.
    Json send(MockRemoteTransportDriver& driver, const std::string& data, bool failDelivery = false) {
        const std::optional<std::string> reply =
            driver.simulateTunnelMessage(data, RemotePeerContext{}, failDelivery);
        return reply ? parseJson(*reply) : Json();
    }
    static std::string toolCall(int64_t id, const std::string& name, const Json& arguments = Json::object()) {
        return writeJson(Json{{"jsonrpc", "2.0"},
                              {"id", id},
                              {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", arguments}}}});
    }
    static std::string request(int64_t id, const std::string& method) {
        return writeJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}});
    }
    // The connector's error code of a reply, "engine <code>" for an error of
    // the engine, "" for an answer.
    static std::string errorCodeOf(const Json& reply) {
        if (!reply.contains("error")) return "";
        const Json& error = reply["error"];
        if (error.contains("data") && error["data"].is_object() && error["data"].contains("error_code")) {
            return error["data"]["error_code"].get<std::string>();
        }
        return "engine " + writeJson(error["code"]);
    }

    TempDir dir{"connector"};
    ManualClock clock{kNow};
    MapEnvironment environment;
    UniqueFd log{::open((dir / "stderr.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600)};
    std::shared_ptr<ApprovalStore> approvals;
    std::shared_ptr<SessionLockManager> locks;
    std::shared_ptr<MCPServerEngine> engine;
    std::shared_ptr<RemoteSessionCoordinator> coordinator;
    bool paired = true;
    int disconnected = 0;
};

TEST_F(ReverseWebSocketConnectorTest, EachConnectionGetsTheSmallerOfTheTwoTurnLimits) {
    struct Case {
        int64_t connectorMax;
        int64_t tokenMax;
        int64_t allowed;
    };
    constexpr Case kCases[] = {
        {.connectorMax = 0, .tokenMax = 200, .allowed = 1},
        {.connectorMax = 1, .tokenMax = 200, .allowed = 1},
        {.connectorMax = 10, .tokenMax = 3, .allowed = 3},
        {.connectorMax = 10, .tokenMax = 0, .allowed = 10},
        {.connectorMax = 10, .tokenMax = 20, .allowed = 10},
        {.connectorMax = 10, .tokenMax = -5, .allowed = 10},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.connectorMax) + "/" + std::to_string(c.tokenMax));
        auto driver = std::make_shared<MockRemoteTransportDriver>();
        auto tunnel = connector(driver, c.connectorMax);
        tunnel->connect(claims(CapabilityProfile::accessibility, c.tokenMax), std::nullopt, nullptr);
        for (int64_t id = 1; id <= c.allowed; ++id) {
            EXPECT_EQ(errorCodeOf(send(*driver, toolCall(id, "desktop_list_apps"))), "") << id;
        }
        // The next tool call is refused with its own id; other requests go on.
        const Json refused = send(*driver, toolCall(99, "desktop_list_apps"));
        EXPECT_EQ(refused["id"], 99);
        EXPECT_EQ(refused["error"]["code"], -32006);
        EXPECT_EQ(refused["error"]["message"],
                  "Session turn budget exhausted; issue a new scoped session token to continue.");
        EXPECT_EQ(errorCodeOf(refused), "ERR_TURN_BUDGET_EXHAUSTED");
        const Json listed = send(*driver, request(100, "tools/list"));
        EXPECT_TRUE(listed["result"].contains("tools"));

        // A new connection starts with a full budget again.
        tunnel->connect(claims(CapabilityProfile::accessibility, c.tokenMax), std::nullopt, nullptr);
        EXPECT_EQ(tunnel->turnsRemaining(), c.allowed);
        tunnel->disconnect();
    }
}

TEST_F(ReverseWebSocketConnectorTest, CommanderToolsNeedACommanderToken) {
    auto driver = std::make_shared<MockRemoteTransportDriver>();
    auto tunnel = connector(driver);
    tunnel->connect(claims(CapabilityProfile::accessibility), std::nullopt, nullptr);
    const int64_t turns = tunnel->turnsRemaining();
    for (const std::string name :
         {"fs_read", " FS-Write ", "proc_start", "desktop_clipboard_read", "clipboard_write",
          "Desktop-Screenshot", "screenshot", "kestrane_memory_list"}) {
        SCOPED_TRACE(name);
        const Json refused = send(*driver, toolCall(7, name));
        EXPECT_EQ(refused["id"], 7);
        EXPECT_EQ(errorCodeOf(refused), "ERR_PROFILE_TOOL_DISABLED");
        EXPECT_EQ(refused["error"]["code"], -32601);
        EXPECT_NE(refused["error"]["message"].get<std::string>().find(name), std::string::npos);
    }
    EXPECT_EQ(tunnel->turnsRemaining(), turns);
    // In a batch the first offending name is reported with the first id.
    const Json batch = send(*driver, "[" + toolCall(1, "desktop_list_apps") + "," + toolCall(2, "proc_kill") +
                                         "," + toolCall(3, "fs_read") + "]");
    EXPECT_EQ(batch["id"], 1);
    EXPECT_NE(batch["error"]["message"].get<std::string>().find("proc_kill"), std::string::npos);
    // Desktop tools and memory-like names outside the commander set pass.
    EXPECT_EQ(errorCodeOf(send(*driver, toolCall(4, "desktop_list_apps"))), "");

    // A commander token passes the gate: the engine answers for itself.
    tunnel->connect(claims(CapabilityProfile::commander), std::nullopt, nullptr);
    const Json passed = send(*driver, toolCall(5, "fs_read"));
    EXPECT_NE(errorCodeOf(passed), "ERR_PROFILE_TOOL_DISABLED");
    EXPECT_EQ(passed["id"], 5);
}

TEST_F(ReverseWebSocketConnectorTest, AFrameThatIsNotJSONReachesTheEngineWithoutChecks) {
    auto driver = std::make_shared<MockRemoteTransportDriver>();
    auto tunnel = connector(driver, 1);
    tunnel->connect(claims(), std::nullopt, nullptr);
    for (int round = 0; round < 3; ++round) {
        const Json parseError = send(*driver, "this is { not json");
        EXPECT_EQ(parseError["error"]["code"], -32700);
        EXPECT_FALSE(parseError["error"].contains("data") &&
                     parseError["error"]["data"].contains("error_code"));
    }
    EXPECT_EQ(tunnel->turnsRemaining(), 1);
}

TEST_F(ReverseWebSocketConnectorTest, AnUndeliveredClickPausesAndEveryLaterFrameAnswersThePause) {
    auto driver = std::make_shared<RecordingDriver>();
    auto tunnel = connector(driver);
    tunnel->connect(claims(), std::nullopt, countDisconnects());

    TrackedReply click = driver->frame(0, toolCall(11, "click", {{"ref", "@s1:nothing"}}));
    ASSERT_TRUE(click.reply);
    ASSERT_TRUE(click.onDeliveryComplete);
    EXPECT_FALSE(coordinator->isPausedOnDisconnect());
    click.onDeliveryComplete(false);
    ASSERT_TRUE(coordinator->isPausedOnDisconnect());

    for (const std::string& frame : {request(12, "tools/list"), std::string("garbage")}) {
        SCOPED_TRACE(frame);
        const Json paused = parseJson(*driver->frame(0, frame).reply);
        EXPECT_FALSE(paused.contains("ok"));
        EXPECT_FALSE(paused.contains("error_code"));
        EXPECT_FALSE(paused.contains("message"));
        EXPECT_EQ(paused["error"]["code"], -32004);
        const Json& data = paused["error"]["data"];
        EXPECT_EQ(data["error_code"], "ERR_SESSION_PAUSED_ON_DISCONNECT");
        EXPECT_EQ(data["recovery_command"], "kestrane resume");
        EXPECT_EQ(data["interrupted_action"]["tool"], "desktop_click");
        EXPECT_EQ(data["interrupted_action"]["operator_key_id"], "op_tunnel");
    }
    EXPECT_EQ(parseJson(*driver->frame(0, request(12, "tools/list")).reply)["id"], 12);
    EXPECT_EQ(parseJson(*driver->frame(0, "garbage").reply)["id"], nullptr);
}

TEST_F(ReverseWebSocketConnectorTest, APausedCoordinatorRefusesToConnect) {
    auto driver = std::make_shared<RecordingDriver>();
    auto tunnel = connector(driver);
    tunnel->connect(claims(), std::nullopt, countDisconnects());
    TrackedReply click = driver->frame(0, toolCall(1, "desktop_click", {{"ref", "@s1:x"}}));
    click.onDeliveryComplete(false);
    ASSERT_TRUE(coordinator->isPausedOnDisconnect());

    try {
        tunnel->connect(claims(), std::nullopt, countDisconnects());
        ADD_FAILURE() << "connected while paused";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.code(), RemoteErrorCode::sessionPausedOnDisconnect);
        ASSERT_TRUE(e.interruptedMutation());
        EXPECT_EQ(e.interruptedMutation()->toolName, "desktop_click");
    }
    EXPECT_EQ(driver->handlers.size(), 1u);
    EXPECT_EQ(driver->stops, 0);
}

TEST_F(ReverseWebSocketConnectorTest, AFailedDeliveryOverTheMockDropsTheTunnelOnce) {
    auto driver = std::make_shared<MockRemoteTransportDriver>();
    auto tunnel = connector(driver);
    tunnel->connect(claims(), std::nullopt, countDisconnects());
    const Json answer = send(*driver, toolCall(3, "desktop_type", {{"ref", "@s1:x"}, {"text", "hi"}}), true);
    EXPECT_EQ(answer["id"], 3);
    EXPECT_TRUE(coordinator->isPausedOnDisconnect());
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(driver->isTunnelConnected());
    EXPECT_FALSE(tunnel->activeSessionId());
    EXPECT_EQ(coordinator->activeSessionCount(), 0);
    driver->simulateTunnelDisconnect();
    EXPECT_EQ(disconnected, 1);
}

TEST_F(ReverseWebSocketConnectorTest, LateDisconnectReportsOfReplacedConnectionsAreIgnored) {
    auto driver = std::make_shared<RecordingDriver>();
    auto tunnel = connector(driver);

    // Reported after disconnect().
    tunnel->connect(claims(), std::nullopt, countDisconnects());
    tunnel->disconnect();
    EXPECT_EQ(coordinator->activeSessionCount(), 0);
    driver->disconnects.at(0)();
    EXPECT_EQ(disconnected, 0);

    // Reported after a newer connect: the new session stays open.
    tunnel->connect(claims(), std::nullopt, countDisconnects());
    tunnel->connect(claims(), std::nullopt, countDisconnects());
    const std::optional<std::string> current = tunnel->activeSessionId();
    ASSERT_TRUE(current);
    EXPECT_EQ(coordinator->activeSessionCount(), 1);
    driver->disconnects.at(1)();
    EXPECT_EQ(disconnected, 0);
    EXPECT_EQ(tunnel->activeSessionId(), current);
    EXPECT_TRUE(coordinator->activeSession(*current));

    // The current connection's own report is handled once.
    driver->disconnects.at(2)();
    driver->disconnects.at(2)();
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(tunnel->activeSessionId());
    EXPECT_EQ(coordinator->activeSessionCount(), 0);
}

TEST_F(ReverseWebSocketConnectorTest, AFailedTunnelStartEndsTheNewSession) {
    auto driver = std::make_shared<RecordingDriver>();
    auto tunnel = connector(driver);
    driver->failNextConnect = true;
    EXPECT_THROW(tunnel->connect(claims(), std::nullopt, countDisconnects()), RemoteError);
    EXPECT_FALSE(tunnel->activeSessionId());
    EXPECT_EQ(coordinator->activeSessionCount(), 0);
    EXPECT_FALSE(locks->getStatus("default").lockedBy);

    // An insecure override is refused before any session is made.
    const RemoteConnectConfig insecure("ws://10.1.2.3/t", "zvt", true, true, 0.5, 15, std::nullopt);
    testing::expectRemoteError([&] { tunnel->connect(claims(), insecure, nullptr); },
                               RemoteError::insecureWsEndpoint());
    EXPECT_EQ(coordinator->activeSessionCount(), 0);
}

TEST_F(ReverseWebSocketConnectorTest, UnpairingTheOperatorCutsTheOpenTunnelAtItsNextFrame) {
    auto driver = std::make_shared<MockRemoteTransportDriver>();
    auto tunnel = connector(driver);
    tunnel->connect(claims(), std::nullopt, countDisconnects());
    EXPECT_EQ(errorCodeOf(send(*driver, toolCall(1, "desktop_list_apps"))), "");
    ASSERT_TRUE(locks->getStatus("default").lockedBy);

    paired = false;
    const Json refused = send(*driver, toolCall(2, "desktop_click", {{"ref", "@s1:x"}}));
    EXPECT_EQ(refused["id"], 2);
    EXPECT_EQ(refused["error"]["code"], -32003);
    EXPECT_EQ(refused["error"]["message"], "Operator key is no longer paired with this device.");
    EXPECT_EQ(errorCodeOf(refused), "ERR_AUTH_TOKEN_INVALID");

    // Ended as a drop would end it: tunnel closed, lock released, owner told.
    EXPECT_FALSE(driver->isTunnelConnected());
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(tunnel->activeSessionId());
    EXPECT_EQ(coordinator->activeSessionCount(), 0);
    EXPECT_FALSE(locks->getStatus("default").lockedBy);
    EXPECT_FALSE(coordinator->isPausedOnDisconnect());
    EXPECT_THROW((void)driver->simulateTunnelMessage(request(3, "tools/list"), RemotePeerContext{}),
                 RemoteError);

    // A reconnection with claims of an unpaired operator is refused by the
    // coordinator's own check on every frame again.
    tunnel->connect(claims(), std::nullopt, countDisconnects());
    EXPECT_EQ(errorCodeOf(send(*driver, request(4, "tools/list"))), "ERR_AUTH_TOKEN_INVALID");
    EXPECT_EQ(disconnected, 2);
}

TEST_F(ReverseWebSocketConnectorTest, ConnectorIsHeldWeaklyByItsCallbacks) {
    auto driver = std::make_shared<RecordingDriver>();
    auto tunnel = connector(driver);
    tunnel->connect(claims(), std::nullopt, countDisconnects());
    tunnel.reset();
    const TrackedReply orphan = driver->frame(0, request(1, "tools/list"));
    EXPECT_FALSE(orphan.reply);
    EXPECT_FALSE(orphan.onDeliveryComplete);
    driver->disconnects.at(0)();
    EXPECT_EQ(disconnected, 0);
}

TEST(ReverseWebSocketConnectorBackoffTest, DelaysGrowFromTheMinimumToTheCap) {
    struct Case {
        int64_t attempt;
        double fraction;
        double want;
    };
    const Case cases[] = {
        {.attempt = 0, .fraction = 1, .want = 0.5},  {.attempt = 3, .fraction = 1, .want = 4},
        {.attempt = 5, .fraction = 1, .want = 15},   {.attempt = 3, .fraction = 0.5, .want = 2},
        {.attempt = 3, .fraction = -1, .want = 0},   {.attempt = 100, .fraction = 1, .want = 15},
        {.attempt = -4, .fraction = 1, .want = 0.5}, {.attempt = 3, .fraction = 7, .want = 4},
        {.attempt = 3, .fraction = NAN, .want = 2},  {.attempt = INT64_MAX, .fraction = 1, .want = 15},
    };
    auto make = [](double minDelay, double maxDelay) {
        return ReverseWebSocketConnector::create(
            RemoteConnectConfig::unfloored("wss://r.example/", "t", false, true, minDelay, maxDelay,
                                           std::nullopt),
            std::make_shared<MockRemoteTransportDriver>(), nullptr, nullptr, nullptr, 1);
    };
    const auto connector = make(0.5, 15);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.attempt) + " " + std::to_string(c.fraction));
        EXPECT_DOUBLE_EQ(connector->computeBackoffDelay(c.attempt, c.fraction), c.want);
    }
    for (const auto& [minDelay, maxDelay] :
         {std::pair{0.5, 0.0}, std::pair{0.5, -3.0}, std::pair{0.5, double(NAN)}}) {
        const auto flat = make(minDelay, maxDelay);
        EXPECT_EQ(flat->computeBackoffDelay(4, 1), 0);
        EXPECT_EQ(flat->computeRandomBackoffDelay(4), 0);
    }
    EXPECT_DOUBLE_EQ(make(-1, 15)->computeBackoffDelay(3, 1), 0);
    EXPECT_DOUBLE_EQ(make(40, 15)->computeBackoffDelay(0, 1), 15);
}

TEST(ReverseWebSocketConnectorBackoffTest, RandomFractionCoversBothEndsWithoutBias) {
    // Each draw is 8 big-endian bytes of which the low 54 bits count; values
    // above 2^53 are drawn again.
    auto bytesOf = [](uint64_t value) {
        std::vector<uint8_t> bytes(8);
        for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        return bytes;
    };
    constexpr uint64_t kTop = uint64_t{1} << 53;
    struct Case {
        std::vector<uint64_t> draws;
        double wantFraction;
        size_t wantDraws;
    };
    const Case cases[] = {
        {.draws = {0}, .wantFraction = 0, .wantDraws = 1},
        {.draws = {kTop}, .wantFraction = 1, .wantDraws = 1},
        {.draws = {kTop / 2}, .wantFraction = 0.5, .wantDraws = 1},
        {.draws = {kTop + 1, (uint64_t{1} << 54) - 1, kTop / 4}, .wantFraction = 0.25, .wantDraws = 3},
        {.draws = {0xFFC0000000000000ull | (kTop / 2)}, .wantFraction = 0.5, .wantDraws = 1},
    };
    for (const Case& c : cases) {
        size_t next = 0;
        const auto connector = ReverseWebSocketConnector::create(
            RemoteConnectConfig("wss://r.example/", "t", false, true, 0.5, 15, std::nullopt),
            std::make_shared<MockRemoteTransportDriver>(), nullptr, nullptr, nullptr, 1, [&](size_t count) {
                EXPECT_EQ(count, 8u);
                return bytesOf(c.draws.at(next++));
            });
        EXPECT_DOUBLE_EQ(connector->computeRandomBackoffDelay(3), 4 * c.wantFraction);
        EXPECT_EQ(next, c.wantDraws);
    }
}

}  // namespace
}  // namespace kestrane
