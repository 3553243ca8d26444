// The network listener with TLS material: real loopback connections from a
// blocking OpenSSL client, every read bounded by a socket timeout.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RemoteTestSupport.h"
#include "TestSupport/LoopbackClient.h"
#include "TestSupport/TempDir.h"
#include "core/RemoteError.h"
#include "remote/TLSTestPKI.h"
#include "remote/transport/NWRemoteTransportDriver.h"

namespace kestrane {
namespace {

using testing::TempDir;
using testing::TestPKI;

// Closing `fd` then resets the connection instead of ending it.
void resetOnClose(int fd) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// A blocking TLS client that trusts only the test root and checks the name
// 127.0.0.1. Reads give up after 10 seconds.
class TLSClient {
  public:
    // `resume`: a session of an earlier connection to offer.
    TLSClient(uint16_t port, X509* trustedRoot, int maxVersion = TLS1_3_VERSION, SSL_SESSION* resume = nullptr)
        : socket_(port), context_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context_.get(), maxVersion);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()), trustedRoot);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(context_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(context_.get(), [](SSL* ssl, SSL_SESSION*) {
            ++static_cast<TLSClient*>(SSL_get_app_data(ssl))->tickets_;
            return 0;  // not kept: finishAndKeepSession takes the newest
        });
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_app_data(ssl_.get(), this);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
        SSL_set_fd(ssl_.get(), socket_.fd());
        if (resume != nullptr) SSL_set_session(ssl_.get(), resume);
    }
    ~TLSClient() {
        ssl_.reset();
        ERR_clear_error();
    }
    TLSClient(const TLSClient&) = delete;
    TLSClient& operator=(const TLSClient&) = delete;

    // The TLS 1.3 suites offered, in the client's order (before handshake()).
    void offerSuites(const char* suites) { SSL_set_ciphersuites(ssl_.get(), suites); }
    bool handshake() { return socket_.connected() && SSL_connect(ssl_.get()) == 1; }
    [[nodiscard]] std::string suite() const {
        return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get()));
    }
    [[nodiscard]] int version() const { return SSL_version(ssl_.get()); }
    [[nodiscard]] bool resumed() const { return SSL_session_reused(ssl_.get()) == 1; }
    // Session tickets read so far.
    [[nodiscard]] int tickets() const { return tickets_; }
    // Ends the exchange with our own close_notify (a connection freed without
    // one has its session marked unusable) and returns the session to offer
    // next time, owned by the caller.
    [[nodiscard]] SSL_SESSION* finishAndKeepSession() {
        (void)SSL_shutdown(ssl_.get());
        return SSL_get1_session(ssl_.get());
    }
    [[nodiscard]] std::vector<std::string> presentedNames() const { return testing::presentedNames(ssl_.get()); }
    // `recordSize`: the most each TLS record carries.
    bool send(std::string_view bytes, size_t recordSize = 16384) {
        while (!bytes.empty()) {
            const int n =
                SSL_write(ssl_.get(), bytes.data(), static_cast<int>(std::min(bytes.size(), recordSize)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Closing the socket then resets the connection instead of ending it.
    void resetOnClose() { kestrane::resetOnClose(socket_.fd()); }
    // Everything until the listener ends the TLS stream; `closeNotify` tells
    // whether it ended with close_notify rather than a bare TCP end or error.
    std::string readToEnd(bool* closeNotify = nullptr) {
        std::string out;
        char chunk[16384];
        for (;;) {
            const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
            if (n <= 0) {
                if (closeNotify) *closeNotify = SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN;
                return out;
            }
            out.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    testing::LoopbackClient socket_;
    testing::SSLCtxOwner context_;
    testing::SSLOwner ssl_;
    int tickets_ = 0;
};

RemoteServeConfig tlsConfig(std::optional<std::string> cert, std::optional<std::string> key,
                            int64_t maxBody = 1048576) {
    return RemoteServeConfig("127.0.0.1", 0, std::move(cert), std::move(key), {}, {},
                             CapabilityProfile::accessibility, true, 300, 10, maxBody);
}

RemoteOutboundResponse echo(const RemoteInboundRequest& request) {
    RemoteOutboundResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = request.method() + " " + request.path() + " " + request.body();
    return response;
}

constexpr std::string_view kRequest = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 15\r\nContent-Type: text/plain\r\n\r\nPOST /mcp hello";

using testing::eventually;

class TLSListenerTest : public ::testing::Test {
  protected:
    // A listener that closes early must fail the client's write, not kill
    // the test process.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        testing::writeFile(dir / "chain.pem", pki.chainPEM());
        testing::writeFile(dir / "key.pem", testing::pemOf(pki.leafKey.get()));
        testing::writeFile(dir / "stray.pem", testing::pemOf(pki.strayKey.get()));
        testing::writeFile(dir / "bundle.pfx", pki.bundle(""));
    }
    NWRemoteTransportDriver::Options options(double readTimeout = 30) {
        NWRemoteTransportDriver::Options options;
        options.requestReadTimeoutSeconds = readTimeout;
        options.logError = [](std::string_view) {};
        return options;
    }

    TestPKI pki;
    TempDir dir{"tls-listener"};
};

TEST_F(TLSListenerTest, OneRequestOverTLS13WithTheChainThenCloseNotify) {
    struct Case {
        const char* name;
        std::string cert;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {.name = "PEM chain and key", .cert = dir / "chain.pem", .key = dir / "key.pem"},
        {.name = "PKCS#12 bundle", .cert = dir / "bundle.pfx", .key = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NWRemoteTransportDriver driver(options());
        std::atomic<int> delivered{-1};
        driver.startServerWithDeliveryTracking(
            tlsConfig(c.cert, c.key), [&](const RemoteInboundRequest& request, const std::shared_ptr<RemoteDeliveryTracker>&) {
                return TrackedResponse{echo(request), [&](bool ok) { delivered = ok ? 1 : 0; }};
            });
        const uint16_t port = driver.boundPort().value();

        TLSClient client(port, pki.root.get());
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ(client.version(), TLS1_3_VERSION);
        EXPECT_EQ(client.presentedNames(), (std::vector<std::string>{"127.0.0.1", "Kestrane Test Intermediate"}));
        ASSERT_TRUE(client.send(kRequest));
        bool closeNotify = false;
        EXPECT_EQ(client.readToEnd(&closeNotify), kReply);
        EXPECT_TRUE(closeNotify) << "the reply ends with the listener's close_notify";
        EXPECT_TRUE(eventually([&] { return delivered.load() == 1; }));
        EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
    }
}

// A client that comes back with the ticket of its last connection skips the
// full handshake; each connection still carries one request and ends with
// close_notify. A ticket means nothing to another listener.
TEST_F(TLSListenerTest, AReturningClientResumesItsSessionAndEachConnectionStillCloses) {
    NWRemoteTransportDriver driver(options());
    driver.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem"), echo);
    const uint16_t port = driver.boundPort().value();
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(nullptr, &SSL_SESSION_free);
    for (int connection = 0; connection < 3; ++connection) {
        SCOPED_TRACE(connection);
        TLSClient client(port, pki.root.get(), TLS1_3_VERSION, session.get());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.send(kRequest));
        bool closeNotify = false;
        EXPECT_EQ(client.readToEnd(&closeNotify), kReply);
        EXPECT_TRUE(closeNotify);
        EXPECT_EQ(client.resumed(), connection > 0);
        // One ticket per connection, resumed or not (OpenSSL's default is two).
        EXPECT_EQ(client.tickets(), 1);
        session.reset(client.finishAndKeepSession());
        ASSERT_NE(session, nullptr);
    }
    EXPECT_EQ(driver.tlsHandshakeCounts().full, 1U);
    EXPECT_EQ(driver.tlsHandshakeCounts().resumed, 2U);

    NWRemoteTransportDriver other(options());
    other.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem"), echo);
    TLSClient stranger(other.boundPort().value(), pki.root.get(), TLS1_3_VERSION, session.get());
    ASSERT_TRUE(stranger.handshake());
    EXPECT_FALSE(stranger.resumed());
    ASSERT_TRUE(stranger.send(kRequest));
    EXPECT_EQ(stranger.readToEnd(), kReply);
    EXPECT_EQ(stranger.tickets(), 1);
    EXPECT_EQ(other.tlsHandshakeCounts().full, 1U);
    EXPECT_EQ(other.tlsHandshakeCounts().resumed, 0U);
}

// Requests cut into many records and replies of many records, some larger
// than the socket buffers hold, cross whole and end with close_notify, with
// and without delivery tracking.
TEST_F(TLSListenerTest, RequestsAndRepliesOfManyRecordsCrossWhole) {
    struct Case {
        const char* name;
        size_t requestRecord;
        size_t replySize;
        bool tracked;
    };
    const Case cases[] = {
        {.name = "a request in one-byte records", .requestRecord = 1, .replySize = 10, .tracked = false},
        {.name = "a reply of many records", .requestRecord = 16384, .replySize = 100000, .tracked = false},
        {.name = "a reply beyond the socket buffers",
         .requestRecord = 16384,
         .replySize = 8 << 20,
         .tracked = false},
        {.name = "a tracked reply beyond the socket buffers",
         .requestRecord = 7,
         .replySize = 8 << 20,
         .tracked = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NWRemoteTransportDriver driver(options());
        std::atomic<int> delivered{-1};
        const std::string body(c.replySize, 'r');
        auto reply = [&](const RemoteInboundRequest& request) {
            RemoteOutboundResponse response;
            response.body = request.body() == "hello" ? body : "wrong body: " + request.body();
            return response;
        };
        driver.startServerWithDeliveryTracking(
            tlsConfig(dir / "chain.pem", dir / "key.pem"),
            [&](const RemoteInboundRequest& request, const std::shared_ptr<RemoteDeliveryTracker>&) {
                if (!c.tracked) return TrackedResponse{reply(request), nullptr};
                return TrackedResponse{reply(request), [&](bool ok) { delivered = ok ? 1 : 0; }};
            });
        TLSClient client(driver.boundPort().value(), pki.root.get());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.send(kRequest, c.requestRecord));
        bool closeNotify = false;
        const std::string received = client.readToEnd(&closeNotify);
        const size_t head = received.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << received.substr(0, 200);
        EXPECT_EQ(received.substr(0, received.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_TRUE(received.compare(head + 4, std::string::npos, body) == 0)
            << received.size() - head - 4 << " body bytes: " << received.substr(head + 4, 100);
        EXPECT_TRUE(closeNotify);
        if (c.tracked) {
            EXPECT_TRUE(eventually([&] { return delivered.load() == 1; }));
        }
        EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
    }
}

// A client that ends or resets its connection during the handshake or before
// its request costs the listener that connection only, well before the
// request time runs out.
TEST_F(TLSListenerTest, AClientThatLeavesEarlyEndsOnlyItsConnection) {
    // The start of a ClientHello record: the listener waits for the rest.
    constexpr std::string_view kPartialHello{"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11};
    struct Case {
        const char* name;
        bool handshake;  // else a partial ClientHello
        bool reset;
    };
    const Case cases[] = {
        {.name = "ends in the handshake", .handshake = false, .reset = false},
        {.name = "resets in the handshake", .handshake = false, .reset = true},
        {.name = "ends before its request", .handshake = true, .reset = false},
        {.name = "resets before its request", .handshake = true, .reset = true},
    };
    NWRemoteTransportDriver driver(options(600));
    std::atomic<int> handled{0};
    driver.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem"),
                       [&](const RemoteInboundRequest& request) {
                           ++handled;
                           return echo(request);
                       });
    const uint16_t port = driver.boundPort().value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.handshake) {
            TLSClient leaving(port, pki.root.get());
            ASSERT_TRUE(leaving.handshake());
            if (c.reset) leaving.resetOnClose();
        } else {
            testing::LoopbackClient leaving(port);
            ASSERT_TRUE(leaving.connected());
            ASSERT_TRUE(leaving.send(kPartialHello));
            ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 1; }));
            if (c.reset) resetOnClose(leaving.fd());
        }
        EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
    }
    TLSClient staying(port, pki.root.get());
    ASSERT_TRUE(staying.handshake());
    ASSERT_TRUE(staying.send(kRequest));
    EXPECT_EQ(staying.readToEnd(), kReply);
    EXPECT_EQ(handled.load(), 1);
}

// At the connection cap, a client whose handshake has begun keeps its grace
// while it is slow to send its request; a connection that sent nothing goes.
TEST_F(TLSListenerTest, AHandshakeBegunEarnsTheGraceAtTheConnectionCap) {
    NWRemoteTransportDriver::Options capped = options();
    capped.maxConnections = 2;
    capped.shedGraceSeconds = 600;
    NWRemoteTransportDriver driver(capped);
    driver.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem"), echo);
    const uint16_t port = driver.boundPort().value();

    TLSClient slow(port, pki.root.get());
    ASSERT_TRUE(slow.handshake());  // the oldest connection, its request still to come
    testing::LoopbackClient silent(port);
    ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 2; }));
    TLSClient newcomer(port, pki.root.get());
    ASSERT_TRUE(newcomer.handshake());
    ASSERT_TRUE(newcomer.send(kRequest));
    EXPECT_EQ(newcomer.readToEnd(), kReply);
    EXPECT_EQ(silent.readToEnd(), "");

    ASSERT_TRUE(slow.send(kRequest));
    EXPECT_EQ(slow.readToEnd(), kReply);
}

// The listener's own order picks the suite; a client that offers one suite
// only is served with it.
TEST_F(TLSListenerTest, TheListenerPrefersAES128AndServesAnyStandardSuite) {
    struct Case {
        const char* offered;
        const char* chosen;
    };
    const Case cases[] = {
        {.offered = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
         .chosen = "TLS_AES_128_GCM_SHA256"},
        {.offered = "TLS_AES_256_GCM_SHA384", .chosen = "TLS_AES_256_GCM_SHA384"},
        {.offered = "TLS_CHACHA20_POLY1305_SHA256", .chosen = "TLS_CHACHA20_POLY1305_SHA256"},
    };
    NWRemoteTransportDriver driver(options());
    driver.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem"), echo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        TLSClient client(driver.boundPort().value(), pki.root.get());
        client.offerSuites(c.offered);
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ(client.suite(), c.chosen);
        ASSERT_TRUE(client.send(kRequest));
        EXPECT_EQ(client.readToEnd(), kReply);
    }
}

TEST_F(TLSListenerTest, OlderProtocolsAndPlainTextGetNoAnswerAndTheListenerGoesOn) {
    NWRemoteTransportDriver driver(options());
    std::atomic<int> handled{0};
    driver.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem"), [&](const RemoteInboundRequest& request) {
        ++handled;
        return echo(request);
    });
    const uint16_t port = driver.boundPort().value();

    TLSClient old(port, pki.root.get(), TLS1_2_VERSION);
    EXPECT_FALSE(old.handshake());

    // Plain HTTP on the TLS port: the handshake fails, nothing is answered.
    testing::LoopbackClient plain(port);
    ASSERT_TRUE(plain.connected());
    plain.send(kRequest);
    const std::string received = plain.readToEnd();
    EXPECT_EQ(received.find("HTTP/1.1"), std::string::npos) << received;

    TLSClient modern(port, pki.root.get());
    ASSERT_TRUE(modern.handshake());
    ASSERT_TRUE(modern.send(kRequest));
    EXPECT_EQ(modern.readToEnd(), kReply);
    EXPECT_EQ(handled.load(), 1);
    EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
}

TEST_F(TLSListenerTest, AHandshakeCountsInTheTimeForARequestToArrive) {
    NWRemoteTransportDriver driver(options(0.2));
    driver.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem"), echo);
    // Connected, and silent: neither a ClientHello nor a request comes.
    testing::LoopbackClient silent(driver.boundPort().value());
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(silent.readToEnd(), "") << "the listener closed the connection";
    EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
}

TEST_F(TLSListenerTest, AnErrorReplyToAnUnreadBodyIsReadByTheClientNotReset) {
    NWRemoteTransportDriver driver(options());
    driver.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem", 1024), echo);
    TLSClient client(driver.boundPort().value(), pki.root.get());
    ASSERT_TRUE(client.handshake());
    // Far more than the socket buffers hold: the listener stops reading at its
    // cap, answers, and must keep draining so this write can finish.
    const std::string body(4 * 1024 * 1024, 'b');
    EXPECT_TRUE(client.send("POST /mcp HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string reply = client.readToEnd();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 413 Payload Too Large") << reply;
}

TEST_F(TLSListenerTest, TLSMaterialThatFailsLeavesTheRunningListenerServing) {
    NWRemoteTransportDriver driver(options());
    driver.startServer(tlsConfig(dir / "chain.pem", dir / "key.pem"), echo);
    const uint16_t port = driver.boundPort().value();

    testing::expectRemoteError(
        [&] { driver.startServer(tlsConfig(dir / "chain.pem", dir / "stray.pem"), echo); },
        RemoteError(RemoteErrorCode::transportFailure, 502, -32051, 78,
                    "Failed to pair --tls-cert and --tls-key into a valid TLS 1.3 server identity (verify key "
                    "matches certificate)."));
    EXPECT_EQ(driver.boundPort(), port);
    TLSClient client(port, pki.root.get());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send(kRequest));
    EXPECT_EQ(client.readToEnd(), kReply);
}

}  // namespace
}  // namespace kestrane
