// The tunnel client against an in-test WebSocket relay on loopback, with TLS
// material made when the test starts. Every wait is bounded (10 s) and ends
// as soon as its event arrives; nothing sleeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "TestSupport/TempDir.h"
#include "remote/RemoteTestSupport.h"
#include "remote/TLSTestPKI.h"
#include "remote/transport/NetworkTunnelClient.h"
#include "support/Text.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestPKI;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr auto kWait = 30s;

// The far end of the tunnel: accepts connections one at a time and plays
// the relay with synchronous-looking steps, each driven on the relay's own
// io_context for at most kWait.
class TestRelay {
  public:
    // `pki` null: plain WebSocket.
    explicit TestRelay(const TestPKI* pki) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        if (pki != nullptr) {
            tls_.emplace(ssl::context::tls_server);
            SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_3_VERSION);
            const std::string chain = pki->chainPEM();
            const std::string key = testing::pemOf(pki->leafKey.get());
            tls_->use_certificate_chain(net::buffer(chain));
            tls_->use_private_key(net::buffer(key), ssl::context::pem);
        }
    }

    [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }
    [[nodiscard]] std::string url() const {
        return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/t?x=1";
    }

    // Accepts one connection and answers its upgrade with the tunnel
    // subprotocol; records the request's header lines in order. Returns
    // false when a step failed (the client gave up, TLS refused).
    bool acceptOne() {
        headers.clear();
        target.clear();
        plain_.reset();
        secure_.reset();
        tcp::socket socket(io_);
        if (run([&](auto done) { acceptor_.async_accept(socket, done); })) return false;
        if (tls_) {
            secure_ = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(socket), *tls_);
            if (run([&](auto done) {
                    secure_->next_layer().async_handshake(ssl::stream_base::server, done);
                })) {
                return false;
            }
        } else {
            plain_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
        }
        return withStream([&](auto& ws) {
            http::request<http::string_body> request;
            beast::flat_buffer buffer;
            if (run([&](auto done) { http::async_read(ws.next_layer(), buffer, request, done); }))
                return false;
            target = std::string(request.target());
            for (const auto& field : request) headers.emplace_back(field.name_string(), field.value());
            ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
                response.set(http::field::sec_websocket_protocol, NetworkTunnelClient::tunnelSubprotocol);
            }));
            ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::pong) ++pongs;
                if (kind == websocket::frame_type::ping) ++pings;
            });
            return !run([&](auto done) { ws.async_accept(request, done); });
        });
    }

    // Accepts a TCP connection and never answers.
    void acceptSilently() {
        silent_.emplace(io_);
        (void)run([&](auto done) { acceptor_.async_accept(*silent_, done); });
    }

    void send(const std::string& message, bool text = true) {
        withStream([&](auto& ws) {
            ws.text(text);
            EXPECT_FALSE(run([&](auto done) { ws.async_write(net::buffer(message), done); }));
            return true;
        });
    }
    // The next message and whether it was text; nullopt on a read error.
    std::optional<std::pair<std::string, bool>> read() {
        std::optional<std::pair<std::string, bool>> out;
        withStream([&](auto& ws) {
            beast::flat_buffer buffer;
            if (!run([&](auto done) { ws.async_read(buffer, done); })) {
                out.emplace(beast::buffers_to_string(buffer.data()), ws.got_text());
            }
            return true;
        });
        return out;
    }
    // Waits for a message for `duration` (answering pings meanwhile), then
    // stops driving the relay with that read still pending: from then on the
    // client's pings go unanswered.
    void listenFor(std::chrono::milliseconds duration) {
        withStream([&](auto& ws) {
            auto buffer = std::make_shared<beast::flat_buffer>();
            ws.async_read(*buffer, [buffer](const boost::system::error_code&, size_t) {});
            io_.restart();
            io_.run_for(duration);
            return true;
        });
    }
    void ping() {
        withStream([&](auto& ws) {
            EXPECT_FALSE(run([&](auto done) { ws.async_ping({}, done); }));
            return true;
        });
    }
    void closeHandshake() {
        withStream([&](auto& ws) {
            (void)run([&](auto done) { ws.async_close(websocket::close_code::normal, done); });
            return true;
        });
    }
    // Drops the TCP connection without a close message.
    void drop() {
        withStream([&](auto& ws) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).close(ignored);
            return true;
        });
    }

    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    int pongs = 0;
    int pings = 0;

  private:
    // Starts one operation and drives the relay until it completes; returns
    // its error (timed_out after kWait).
    template <class Start>
    boost::system::error_code run(Start start) {
        std::optional<boost::system::error_code> result;
        start([&result](const boost::system::error_code& ec, auto&&...) { result = ec; });
        io_.restart();
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!result && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
        if (!result) {
            ADD_FAILURE() << "relay step did not complete";
            return net::error::timed_out;
        }
        return *result;
    }
    template <class F>
    bool withStream(F f) {
        if (secure_) return f(*secure_);
        if (plain_) return f(*plain_);
        ADD_FAILURE() << "no relay connection";
        return false;
    }

    net::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::optional<ssl::context> tls_;
    std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> secure_;
    std::unique_ptr<websocket::stream<tcp::socket>> plain_;
    std::optional<tcp::socket> silent_;
};

// What the client's callbacks reported.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> frames;
    std::vector<RemotePeerContext> peers;
    std::vector<std::pair<std::string, bool>> deliveries;
    int disconnects = 0;

    template <class Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kWait, [&] { return predicate(); });
    }
    int disconnectCount() {
        const std::lock_guard guard(lock);
        return disconnects;
    }
};

// Answers "echo:" + frame, nothing for frames starting with "silent"; every
// delivery and disconnect is recorded.
RemoteTrackedFrameHandler echoHandler(const std::shared_ptr<Events>& events) {
    return [events](const std::string& frame, const RemotePeerContext& peer,
                    const std::shared_ptr<RemoteDeliveryTracker>&) {
        {
            const std::lock_guard guard(events->lock);
            events->frames.push_back(frame);
            events->peers.push_back(peer);
        }
        TrackedReply reply;
        if (frame.rfind("silent", 0) != 0) reply.reply = "echo:" + frame;
        reply.onDeliveryComplete = [events, frame](bool delivered) {
            const std::lock_guard guard(events->lock);
            events->deliveries.emplace_back(frame, delivered);
            events->changed.notify_all();
        };
        return reply;
    };
}
std::function<void()> countDisconnects(const std::shared_ptr<Events>& events) {
    return [events] {
        const std::lock_guard guard(events->lock);
        ++events->disconnects;
        events->changed.notify_all();
    };
}

RemoteConnectConfig tunnelConfig(const std::string& url, std::optional<std::string> caPath = std::nullopt,
                                 const std::string& token = "zvt_sess_test") {
    return RemoteConnectConfig(url, token, true, true, 0.5, 15, std::move(caPath));
}

class NetworkTunnelClientTest : public ::testing::Test {
  protected:
    NetworkTunnelClient::Options options() {
        NetworkTunnelClient::Options o;
        o.environment = &environment;
        return o;
    }
    std::string caFile(const std::string& pem, const std::string& name = "ca.pem") {
        testing::writeFile(dir / name, pem);
        return dir / name;
    }
    // Connects `client` to `relay`, which accepts on a thread of its own.
    void connect(NetworkTunnelClient& client, TestRelay& relay, const RemoteConnectConfig& config) {
        bool accepted = false;
        std::thread acceptor([&] { accepted = relay.acceptOne(); });
        try {
            client.connect(config, countDisconnects(events), echoHandler(events));
        } catch (...) {
            acceptor.join();
            throw;
        }
        acceptor.join();
        ASSERT_TRUE(accepted);
    }
    // The message of the error a connect throws (empty when it succeeds).
    std::string connectError(NetworkTunnelClient& client, TestRelay* relay, const RemoteConnectConfig& config,
                             int32_t* exitCode = nullptr) {
        std::thread acceptor;
        if (relay != nullptr) acceptor = std::thread([&] { (void)relay->acceptOne(); });
        std::string message;
        try {
            client.connect(config, countDisconnects(events), echoHandler(events));
        } catch (const RemoteError& e) {
            message = e.reason();
            EXPECT_EQ(e.code(), RemoteErrorCode::transportFailure);
            EXPECT_EQ(e.httpStatus(), 502);
            EXPECT_EQ(e.jsonRpcCode(), -32051);
            if (exitCode != nullptr) *exitCode = e.cliExitCode();
        }
        if (acceptor.joinable()) acceptor.join();
        return message;
    }

    TempDir dir{"tunnel"};
    MapEnvironment environment;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    static inline TestPKI pki;
};

TEST_F(NetworkTunnelClientTest, DescribesTheRemoteAddressWithDefaultPortsAndBracketedIPv6) {
    struct Case {
        std::string_view url;
        std::string_view want;
    };
    constexpr Case kCases[] = {
        {.url = "wss://relay.example/t", .want = "relay.example:443"},
        {.url = "ws://localhost/t", .want = "localhost:80"},
        {.url = "wss://relay.example:8443", .want = "relay.example:8443"},
        {.url = "wss://[::1]:9000/t", .want = "[::1]:9000"},
        {.url = "ws://[::1]/", .want = "[::1]:80"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        const auto url = parseUrlAuthority(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(NetworkTunnelClient::describeURLHostPort(*url, Text::asciiLower(url->scheme)), c.want);
    }
}

TEST_F(NetworkTunnelClientTest, RefusesBadEndpointsBeforeTouchingTheRunningTunnel) {
    TestRelay relay(&pki);
    NetworkTunnelClient client(options());
    connect(client, relay, tunnelConfig(relay.url(), caFile(testing::pemOf(pki.root.get()))));
    const std::optional<std::string> running = client.activeTunnelId();
    ASSERT_TRUE(running);

    struct Case {
        std::string url;
        std::string want;
        int32_t exitCode = 74;
    };
    const Case cases[] = {
        {.url = "wss://127.0.0.1:0/t", .want = "Invalid tunnel endpoint port: 0"},
        {.url = "wss:///t", .want = "Invalid tunnel endpoint URL: wss:///t"},
        {.url = "wss://bad host/t", .want = "Invalid tunnel endpoint URL: wss://bad host/t"},
        {.url = "wss://127.0.0.1:70000/t", .want = "Invalid tunnel endpoint URL: wss://127.0.0.1:70000/t"},
        {.url = "wss://127.0.0.1:1/t",
         .want = "CA certificate file contains no valid PEM blocks: " + (dir / "empty.pem"),
         .exitCode = 78},
    };
    testing::writeFile(dir / "empty.pem", "no certificate here\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        int32_t exitCode = 0;
        EXPECT_EQ(connectError(client, nullptr, tunnelConfig(c.url, dir / "empty.pem"), &exitCode), c.want);
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(client.activeTunnelId(), running);
    }
    // An insecure endpoint fails with the configuration's own error.
    testing::expectRemoteError(
        [&] { client.connect(tunnelConfig("ws://10.0.0.1/t"), {}, echoHandler(events)); },
        RemoteError::insecureWsEndpoint());
    EXPECT_EQ(events->disconnectCount(), 0);
}

TEST_F(NetworkTunnelClientTest, UpgradeCarriesTheSubprotocolThenAuthorizationThenTheRelayToken) {
    struct Case {
        std::optional<std::string> relayToken;
        std::optional<std::string> wantHeader;
    };
    const Case cases[] = {
        {.relayToken = "  relay-secret \t", .wantHeader = "relay-secret"},
        {.relayToken = std::nullopt, .wantHeader = std::nullopt},
        {.relayToken = " \n ", .wantHeader = std::nullopt},
        {.relayToken = "a\nb", .wantHeader = std::nullopt},
        {.relayToken = "a\rb", .wantHeader = std::nullopt},
        {.relayToken = "a\u2028b", .wantHeader = std::nullopt},
        {.relayToken = "a\u0085b", .wantHeader = std::nullopt},
    };
    TestRelay relay(&pki);
    const std::string ca = caFile(testing::pemOf(pki.root.get()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relayToken.value_or("<unset>"));
        if (c.relayToken) {
            environment.set(std::string(NetworkTunnelClient::relayTokenVariable), *c.relayToken);
        } else {
            environment.unset(NetworkTunnelClient::relayTokenVariable);
        }
        NetworkTunnelClient client(options());
        connect(client, relay, tunnelConfig(relay.url(), ca, "zvt_sess_abc"));
        EXPECT_EQ(relay.target, "/t?x=1");

        std::vector<std::string> names;
        std::map<std::string, std::string> values;
        for (const auto& [name, value] : relay.headers) {
            names.push_back(Text::asciiLower(name));
            values[Text::asciiLower(name)] = value;
        }
        EXPECT_EQ(values["sec-websocket-version"], "13");
        EXPECT_EQ(values["sec-websocket-protocol"], NetworkTunnelClient::tunnelSubprotocol);
        EXPECT_EQ(values["authorization"], "Bearer zvt_sess_abc");
        EXPECT_EQ(values["host"], "127.0.0.1:" + std::to_string(relay.port()));
        const auto authorization = std::find(names.begin(), names.end(), "authorization");
        const auto relayHeader = std::find(names.begin(), names.end(), "x-kestrane-relay-token");
        if (c.wantHeader) {
            ASSERT_NE(relayHeader, names.end());
            EXPECT_LT(authorization, relayHeader);
            EXPECT_EQ(values["x-kestrane-relay-token"], *c.wantHeader);
        } else {
            EXPECT_EQ(relayHeader, names.end());
        }
    }
}

TEST_F(NetworkTunnelClientTest, TrustsExactlyTheConfiguredCertificates) {
    TestPKI otherAuthority;
    const std::string root = testing::pemOf(pki.root.get());
    const std::string intermediate = testing::pemOf(pki.intermediate.get());
    std::string damaged = testing::pemOf(otherAuthority.root.get());
    damaged.replace(damaged.find('\n') + 10, 8, "!!!!####");

    struct Case {
        std::string name;
        std::optional<std::string> configured = std::nullopt;  // the config's path (nullopt: absent)
        std::optional<std::string> variable = std::nullopt;    // KESTRANE_TLS_CA_CERT
        bool connects;
        std::string errorPrefix = {};
        int32_t exitCode = 74;
    };
    const std::string rootFile = caFile(root, "root.pem");
    const Case cases[] = {
        {.name = "root", .configured = rootFile, .connects = true},
        {.name = "intermediate alone anchors",
         .configured = caFile(intermediate, "mid.pem"),
         .connects = true},
        {.name = "damaged block then good block",
         .configured = caFile(damaged + root, "mixed.pem"),
         .connects = true},
        {.name = "variable used when no path is configured",
         .variable = "  " + rootFile + "\n",
         .connects = true},
        {.name = "another authority",
         .configured = caFile(testing::pemOf(otherAuthority.root.get()), "other.pem"),
         .connects = false,
         .errorPrefix = "Tunnel connection failed: "},
        {.name = "blank path: default trust, variable not read",
         .configured = "   ",
         .variable = dir / "missing.pem",
         .connects = false,
         .errorPrefix = "Tunnel connection failed: "},
        {.name = "missing file from the variable",
         .variable = dir / "missing.pem",
         .connects = false,
         .errorPrefix = "CA certificate",
         .exitCode = 78},
        {.name = "only a damaged block",
         .configured = caFile(damaged, "damaged.pem"),
         .connects = false,
         .errorPrefix = "CA certificate file contains no valid PEM blocks: ",
         .exitCode = 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<Events>();
        if (c.variable) {
            environment.set(std::string(NetworkTunnelClient::caCertVariable), *c.variable);
        } else {
            environment.unset(NetworkTunnelClient::caCertVariable);
        }
        TestRelay relay(&pki);
        NetworkTunnelClient client(options());
        int32_t exitCode = 0;
        const bool reachesRelay = c.exitCode != 78;
        const std::string error = connectError(client, reachesRelay ? &relay : nullptr,
                                               tunnelConfig(relay.url(), c.configured), &exitCode);
        if (c.connects) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(client.activeTunnelId());
        } else {
            EXPECT_EQ(error.rfind(c.errorPrefix, 0), 0u) << error;
            EXPECT_EQ(exitCode, c.exitCode);
            EXPECT_FALSE(client.activeTunnelId());
        }
        // Stopping ends a tunnel that was up with one disconnect; one that
        // never came up has none. (Left to the destructor, the stop races
        // the tunnel thread's end and the callback may or may not run.)
        client.stop();
        if (c.connects) {
            EXPECT_TRUE(events->waitFor([&] { return events->disconnects == 1; }));
        }
        TestRelay probe(nullptr);
        connect(client, probe, tunnelConfig(probe.url()));
        client.stop();
        EXPECT_TRUE(events->waitFor([&] { return events->disconnects == (c.connects ? 2 : 1); }));
        EXPECT_EQ(events->disconnectCount(), c.connects ? 2 : 1);
    }
}

TEST_F(NetworkTunnelClientTest, RepliesWithTheInboundOpcodeAndReportsDelivery) {
    TestRelay relay(&pki);
    NetworkTunnelClient client(options());
    connect(client, relay, tunnelConfig(relay.url(), caFile(testing::pemOf(pki.root.get()))));

    relay.send("hello", true);
    EXPECT_EQ(relay.read(), std::make_optional(std::make_pair(std::string("echo:hello"), true)));
    relay.send(std::string("\x00\x01bin", 5), false);
    EXPECT_EQ(relay.read(),
              std::make_optional(std::make_pair("echo:" + std::string("\x00\x01bin", 5), false)));

    // No reply: nothing is written, the next answer is the next frame's.
    relay.send("silent one");
    relay.send("after");
    EXPECT_EQ(relay.read(), std::make_optional(std::make_pair(std::string("echo:after"), true)));

    // A ping is answered by the WebSocket layer and reaches no handler.
    relay.ping();
    relay.send("after ping");
    EXPECT_EQ(relay.read(), std::make_optional(std::make_pair(std::string("echo:after ping"), true)));
    EXPECT_EQ(relay.pongs, 1);

    ASSERT_TRUE(events->waitFor([&] { return events->deliveries.size() == 5; }));
    const std::lock_guard guard(events->lock);
    EXPECT_EQ(events->frames, (std::vector<std::string>{"hello", std::string("\x00\x01bin", 5), "silent one",
                                                        "after", "after ping"}));
    for (const auto& [frame, delivered] : events->deliveries) EXPECT_TRUE(delivered) << frame;
    const RemotePeerContext& peer = events->peers.front();
    EXPECT_EQ(peer.sessionId, client.activeTunnelId());
    EXPECT_EQ(peer.sessionId.size(), 36u);
    EXPECT_EQ(peer.sessionId, Text::asciiUpper(peer.sessionId));
    EXPECT_EQ(peer.deviceId, "remote-tunnel");
    EXPECT_EQ(peer.operatorKeyId, "pair-token");
    EXPECT_EQ(peer.transportKind, TransportKind::reverseWebSocket);
    EXPECT_EQ(peer.remoteAddress, "127.0.0.1:" + std::to_string(relay.port()));
    EXPECT_EQ(peer.turnBudgetRemaining, 1000);
    for (const RemotePeerContext& p : events->peers) EXPECT_EQ(p.sessionId, peer.sessionId);
    EXPECT_EQ(events->disconnects, 0);
}

TEST_F(NetworkTunnelClientTest, EveryWayATunnelEndsCallsTheDisconnectCallbackOnce) {
    struct Case {
        std::string name;
        std::function<void(TestRelay&, NetworkTunnelClient&)> end;
    };
    const Case cases[] = {
        {.name = "empty message", .end = [](TestRelay& relay, NetworkTunnelClient&) { relay.send(""); }},
        {.name = "close message",
         .end = [](TestRelay& relay, NetworkTunnelClient&) { relay.closeHandshake(); }},
        {.name = "dropped connection", .end = [](TestRelay& relay, NetworkTunnelClient&) { relay.drop(); }},
        {.name = "stop", .end = [](TestRelay&, NetworkTunnelClient& client) { client.stop(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<Events>();
        TestRelay relay(nullptr);
        NetworkTunnelClient client(options());
        connect(client, relay, tunnelConfig(relay.url()));
        c.end(relay, client);
        EXPECT_TRUE(events->waitFor([&] { return events->disconnects == 1; }));
        client.stop();
        EXPECT_FALSE(client.activeTunnelId());
        // A round trip on a new tunnel of the same client runs after every
        // callback the old one queued: the count stays one.
        TestRelay second(nullptr);
        connect(client, second, tunnelConfig(second.url()));
        second.send("probe");
        EXPECT_TRUE(second.read());
        EXPECT_EQ(events->disconnectCount(), 1);
    }
}

TEST_F(NetworkTunnelClientTest, PingsKeepAnAnsweringRelayAndEndATunnelWhoseRelayFellSilent) {
    NetworkTunnelClient::Options o = options();
    o.pingInterval = 150ms;
    NetworkTunnelClient client(o);
    TestRelay relay(nullptr);
    connect(client, relay, tunnelConfig(relay.url()));
    // A relay that reads answers each ping: the tunnel stays.
    relay.listenFor(1200ms);
    EXPECT_GE(relay.pings, 2);
    EXPECT_EQ(events->disconnectCount(), 0);
    // It stops reading (the connection stays open): the pings go unanswered,
    // and the tunnel ends as a dropped one does, so its owner reconnects.
    EXPECT_TRUE(events->waitFor([&] { return events->disconnects == 1; }));
    EXPECT_EQ(client.activeTunnelId(), std::nullopt);
}

TEST_F(NetworkTunnelClientTest, AReplyToAPeerThatLeftCountsAsUndelivered) {
    TestRelay relay(nullptr);
    NetworkTunnelClient client(options());
    connect(client, relay, tunnelConfig(relay.url()));
    relay.send("last words");
    relay.drop();
    ASSERT_TRUE(events->waitFor([&] { return events->deliveries.size() == 1 && events->disconnects == 1; }));
    EXPECT_EQ(events->deliveries.front(), std::make_pair(std::string("last words"), false));
}

TEST_F(NetworkTunnelClientTest, FailedHandshakesNeverCallTheDisconnectCallback) {
    // A port nothing listens on.
    uint16_t closedPort = 0;
    {
        TestRelay probe(nullptr);
        closedPort = probe.port();
    }
    NetworkTunnelClient client(options());
    const std::string refused =
        connectError(client, nullptr, tunnelConfig("ws://127.0.0.1:" + std::to_string(closedPort) + "/t"));
    EXPECT_EQ(refused.rfind("Tunnel connection refused or unreachable: ", 0), 0u) << refused;

    // A peer that accepts TCP and never answers the upgrade.
    NetworkTunnelClient::Options quick = options();
    quick.handshakeTimeout = 300ms;
    NetworkTunnelClient impatient(quick);
    TestRelay mute(nullptr);
    std::thread acceptor([&] { mute.acceptSilently(); });
    const std::string timedOut = connectError(impatient, nullptr, tunnelConfig(mute.url()));
    acceptor.join();
    EXPECT_EQ(timedOut, "Tunnel handshake timed out: " + mute.url());
    EXPECT_FALSE(impatient.activeTunnelId());

    impatient.stop();
    client.stop();
    EXPECT_EQ(events->disconnectCount(), 0);
}

TEST_F(NetworkTunnelClientTest, ReconnectingEndsThePreviousTunnelAndKeepsTheNewOne) {
    TestRelay relay(nullptr);
    NetworkTunnelClient client(options());
    connect(client, relay, tunnelConfig(relay.url()));
    const std::optional<std::string> first = client.activeTunnelId();

    connect(client, relay, tunnelConfig(relay.url()));
    EXPECT_TRUE(events->waitFor([&] { return events->disconnects == 1; }));
    const std::optional<std::string> second = client.activeTunnelId();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);

    relay.send("on the new tunnel");
    EXPECT_EQ(relay.read(), std::make_optional(std::make_pair(std::string("echo:on the new tunnel"), true)));
    const std::lock_guard guard(events->lock);
    EXPECT_EQ(events->peers.back().sessionId, *second);
    EXPECT_EQ(events->disconnects, 1);
}

}  // namespace
}  // namespace kestrane
