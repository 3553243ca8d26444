#include "remote/transport/NWRemoteTransportDriver.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RemoteTestSupport.h"
#include "TestSupport/LoopbackClient.h"
#include "core/RemoteError.h"
#include "remote/http/HTTPFrameCodec.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::LoopbackClient;

RemoteServeConfig loopbackConfig(std::string host = "127.0.0.1", uint16_t port = 0,
                                 std::optional<std::string> cert = std::nullopt,
                                 std::optional<std::string> key = std::nullopt, int64_t maxBody = 1048576) {
    return RemoteServeConfig(std::move(host), port, std::move(cert), std::move(key), {}, {},
                             CapabilityProfile::accessibility, true, 300, 10, maxBody);
}

RemoteOutboundResponse okReply(std::string body) {
    RemoteOutboundResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = std::move(body);
    return response;
}

using testing::eventually;

// A handler that echoes the path, except that "/slow" requests wait until
// the route opens. Declare it after the driver: it opens on every way out of
// a test, before the driver joins its handler threads.
class SlowRoute {
  public:
    SlowRoute() : released_(release_.get_future().share()) {}
    SlowRoute(const SlowRoute&) = delete;
    SlowRoute& operator=(const SlowRoute&) = delete;
    ~SlowRoute() { open(); }

    void open() {
        if (!opened_.exchange(true)) release_.set_value();
    }
    // How many "/slow" requests have reached the handler.
    [[nodiscard]] size_t waiting() const { return served_.load(); }

    [[nodiscard]] RemoteRequestHandler handler() {
        return [this](const RemoteInboundRequest& request) {
            if (request.path() == "/slow") {
                ++served_;
                released_.wait();
            }
            return okReply(request.path());
        };
    }

  private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::atomic<bool> opened_{false};
    std::atomic<size_t> served_{0};
};

std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

class NWRemoteTransportDriverTest : public ::testing::Test {
  protected:
    NWRemoteTransportDriver::Options quickOptions() {
        NWRemoteTransportDriver::Options options;
        options.logError = [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logged.emplace_back(line);
        };
        return options;
    }
    uint16_t startEcho(NWRemoteTransportDriver& driver, int64_t maxBody = 1048576) {
        driver.startServer(loopbackConfig("127.0.0.1", 0, std::nullopt, std::nullopt, maxBody),
                           [this](const RemoteInboundRequest& request) {
                               ++handled;
                               return okReply(request.method() + " " + request.path() + " " + request.body());
                           });
        return driver.boundPort().value();
    }

    std::atomic<int> handled{0};
    std::mutex logMutex;
    std::vector<std::string> logged;
};

TEST_F(NWRemoteTransportDriverTest, ARequestArrivingByteByByteIsAnsweredOnceAndClosed) {
    NWRemoteTransportDriver driver(quickOptions());
    const uint16_t port = startEcho(driver);
    ASSERT_NE(port, 0);

    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    for (const char c : request) client.send(std::string(1, c));
    EXPECT_EQ(client.readToEnd(),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 15\r\nContent-Type: text/plain\r\n\r\n"
              "POST /mcp hello");
    EXPECT_EQ(handled.load(), 1);
    EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));

    // Without Content-Length the header end is enough; bytes after it are
    // read and dropped (one request per connection).
    LoopbackClient second(port);
    second.send("GET /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
    const std::string reply = second.readToEnd();
    EXPECT_TRUE(reply.ends_with("GET /x ")) << reply;
    EXPECT_EQ(handled.load(), 2);
}

// A reply is written at once as far as the socket takes it and the rest as
// the peer reads: far larger than the socket's buffers, it must still arrive
// whole, in order and once, with the end after it.
TEST_F(NWRemoteTransportDriverTest, AReplyLargerThanTheSocketTakesAtOnceArrivesWholeAndInOrder) {
    NWRemoteTransportDriver driver(quickOptions());
    std::string body(size_t{16} << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    driver.startServer(loopbackConfig(), [&body](const RemoteInboundRequest&) { return okReply(body); });
    LoopbackClient client(driver.boundPort().value());
    ASSERT_TRUE(client.connected());
    client.send("GET / HTTP/1.1\r\n\r\n");
    const std::string reply = client.readToEnd();
    const std::string head =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 16777216\r\nContent-Type: text/plain\r\n\r\n";
    ASSERT_EQ(reply.size(), head.size() + body.size());
    EXPECT_EQ(reply.compare(0, head.size(), head), 0);
    EXPECT_EQ(reply.compare(head.size(), body.size(), body), 0);
}

TEST_F(NWRemoteTransportDriverTest, BadInputGetsItsErrorReplyAndTheListenerGoesOn) {
    NWRemoteTransportDriver driver(quickOptions());
    const uint16_t port = startEcho(driver, 1048576);
    struct Case {
        std::string_view name;
        std::string bytes;
        bool finishSending;
        std::string_view status;
        std::string_view message;
    };
    const Case cases[] = {
        {"garbage", "hello there\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "Malformed HTTP request line."},
        {"20 KiB header", "GET / HTTP/1.1\r\nX: " + std::string(20 * 1024, 'a'), false,
         "HTTP/1.1 429 Too Many Requests", "HTTP header block exceeds 16 KiB limit."},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", "Chunked or custom Transfer-Encoding is not supported."},
        {"2 MiB body", "POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + std::string(2097152, 'b'), false,
         "HTTP/1.1 413 Payload Too Large", "HTTP request body exceeds maximum allowed size."},
        {"2 MiB declared, none sent", "POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", false,
         "HTTP/1.1 413 Payload Too Large", "HTTP request body exceeds maximum allowed size."},
        {"odd length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         "Invalid Content-Length header value."},
        {"half a request", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, "HTTP/1.1 400 Bad Request",
         "Incomplete HTTP request frame."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackClient client(port);
        ASSERT_TRUE(client.connected());
        // The listener may answer before all of a large body is sent: a
        // failed send is not the point, the reply is.
        std::thread writer([&] {
            client.send(c.bytes);
            if (c.finishSending) client.finishSending();
        });
        const std::string reply = client.readToEnd();
        writer.join();
        EXPECT_EQ(statusLine(reply), c.status);
        const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(parseJson(body), (Json{{"error", c.message}}));
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(reply.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);

        LoopbackClient next(port);
        next.send("GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusLine(next.readToEnd()), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(handled.load(), static_cast<int>(std::size(cases)));

    // Connecting and leaving without a byte gets nothing and leaves the table.
    {
        LoopbackClient silent(port);
        silent.finishSending();
        EXPECT_EQ(silent.readToEnd(), "");
    }
    EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
}

TEST_F(NWRemoteTransportDriverTest, AtTheCapTheOldestIdleConnectionMakesRoomAndBusyOnesStay) {
    struct Case {
        const char* name;
        size_t total, perAddress;
    };
    // Loopback clients share one address: each cap alone decides.
    for (const Case c : {Case{"total cap", 3, 100}, Case{"per-address cap", 100, 3}}) {
        SCOPED_TRACE(c.name);
        NWRemoteTransportDriver::Options options = quickOptions();
        options.maxConnections = c.total;
        options.maxConnectionsPerAddress = c.perAddress;
        NWRemoteTransportDriver driver(options);
        SlowRoute route;
        driver.startServer(loopbackConfig(), route.handler());
        const uint16_t port = driver.boundPort().value();

        // Three idle connections (a stranger holding sockets open without a request).
        std::vector<std::unique_ptr<LoopbackClient>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<LoopbackClient>(port));
            ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == idle.size(); }));
        }
        // A real request still gets in; the oldest idle connection is closed for it.
        LoopbackClient caller(port);
        caller.send("GET /now HTTP/1.1\r\n\r\n");
        EXPECT_EQ(testing::replyBody(caller.readToEnd()), "/now");
        EXPECT_EQ(idle.front()->readToEnd(), "");

        // Connections being served are never shed: with all of them busy, a
        // newcomer is turned away.
        idle.clear();
        ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
        std::vector<std::unique_ptr<LoopbackClient>> busy;
        for (int i = 0; i < 3; ++i) {
            busy.push_back(std::make_unique<LoopbackClient>(port));
            busy.back()->send("GET /slow HTTP/1.1\r\n\r\n");
        }
        ASSERT_TRUE(eventually([&] { return route.waiting() == 3; }));
        LoopbackClient refused(port);
        refused.send("GET /now HTTP/1.1\r\n\r\n");
        // When its request was there before it was turned away, it is told to retry.
        const std::string turnedAway = refused.readToEnd();
        EXPECT_TRUE(turnedAway.empty() || (statusLine(turnedAway) == "HTTP/1.1 503 Service Unavailable" &&
                                           turnedAway.find("\r\nRetry-After: 1\r\n") != std::string::npos))
            << turnedAway;
        route.open();
        for (auto& client : busy) EXPECT_EQ(testing::replyBody(client->readToEnd()), "/slow");
    }
}

TEST_F(NWRemoteTransportDriverTest, ChurnFromManyAddressesLeavesASlowHoldersConnectionOpen) {
    NWRemoteTransportDriver::Options options = quickOptions();
    options.maxConnections = 8;
    options.maxConnectionsPerAddress = 4;
    NWRemoteTransportDriver driver(options);
    startEcho(driver);
    const uint16_t port = driver.boundPort().value();

    // The holder connects first and sends its request only after the churn:
    // the oldest connection, idle all along, yet not the one to go.
    LoopbackClient holder(port);
    ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 1; }));
    std::vector<std::unique_ptr<LoopbackClient>> churn;
    const char* const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    for (int i = 0; i < 40; ++i) {
        churn.push_back(std::make_unique<LoopbackClient>(port, "127.0.0.1", AF_INET, sources[i % 5]));
        ASSERT_TRUE(churn.back()->connected()) << i;
    }
    // Accepts are taken in order: once this last one is answered, every
    // churn connection before it has been let in.
    LoopbackClient last(port, "127.0.0.1", AF_INET, "127.0.0.6");
    last.send("GET /last HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::replyBody(last.readToEnd()), "GET /last ");
    EXPECT_LE(driver.openConnectionCount(), 8u);

    holder.send("GET /holder HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::replyBody(holder.readToEnd()), "GET /holder ");
}

TEST_F(NWRemoteTransportDriverTest, TheHolderIsAnsweredThroughAOneByteChurnFromFewOrManyAddresses) {
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        size_t heldPerSource;  // connections each address keeps open at most
        int calls;             // the holder's, each through the whole accept queue
    };
    std::vector<std::string> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    const Case cases[] = {
        // Each address under its own cap, together past the total: the
        // largest address gives way.
        {"four addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 6, 12},
        // No address holds more than another: the stalest slot gives way.
        {"a thousand addresses", thousand, 1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NWRemoteTransportDriver::Options options = quickOptions();
        options.maxConnections = 16;
        options.maxConnectionsPerAddress = 8;
        // The churn opens connections faster than any grace runs out.
        options.shedGraceSeconds = 3600;
        NWRemoteTransportDriver driver(options);
        const uint16_t port = startEcho(driver);

        // Another local process: four threads share the addresses, each
        // opening connections as fast as it can and sending one byte on
        // each. It keeps every connection the listener keeps, lets go of
        // those the listener closed, and opens another from an address that
        // holds fewer than its share.
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        std::vector<std::thread> churn;
        for (size_t thread = 0; thread < 4; ++thread) {
            churn.emplace_back([&, thread] {
                std::vector<std::string> mine;
                for (size_t i = thread; i < c.sources.size(); i += 4) mine.push_back(c.sources[i]);
                std::vector<std::vector<std::unique_ptr<LoopbackClient>>> held(mine.size());
                for (int made = 0; made < 6000 && !stop.load();) {
                    bool openedOne = false;
                    for (size_t source = 0; source < mine.size() && !stop.load(); ++source) {
                        std::erase_if(held[source], [](const std::unique_ptr<LoopbackClient>& client) {
                            char byte = 0;
                            return ::recv(client->fd(), &byte, 1, MSG_DONTWAIT) == 0;
                        });
                        if (held[source].size() >= c.heldPerSource) continue;
                        held[source].push_back(
                            std::make_unique<LoopbackClient>(port, "127.0.0.1", AF_INET, mine[source].c_str()));
                        (void)held[source].back()->send("P");
                        ++made;
                        ++opened;
                        openedOne = true;
                    }
                    if (!openedOne) std::this_thread::yield();
                }
            });
        }
        ASSERT_TRUE(eventually([&] { return opened.load() >= 64; }));
        for (int call = 0; call < c.calls; ++call) {
            LoopbackClient holder(port);
            holder.send("GET /holder HTTP/1.1\r\n\r\n");
            EXPECT_EQ(testing::replyBody(holder.readToEnd()), "GET /holder ") << call;
        }
        stop = true;
        for (std::thread& thread : churn) thread.join();
    }
}

TEST_F(NWRemoteTransportDriverTest, AClosedConnectionLeavesNoReadDeadlineBehindASilentOne) {
    NWRemoteTransportDriver driver(quickOptions());
    const uint16_t port = startEcho(driver);
    // The silent one is first: its deadline stays at the front of the queue.
    LoopbackClient silent(port);
    ASSERT_TRUE(eventually([&] { return driver.queuedReadDeadlineCount() == 1; }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            // Waiting ones close in every order: by going, by sending half a
            // request and going, and after their request was answered.
            std::vector<std::unique_ptr<LoopbackClient>> churn;
            for (int i = 0; i < 40; ++i) churn.push_back(std::make_unique<LoopbackClient>(port));
            ASSERT_TRUE(eventually([&] { return driver.queuedReadDeadlineCount() == 41; }));
            for (int i = 0; i < 40; i += 3) churn[i]->send("GET / HT");
            for (int i = 1; i < 40; i += 3) churn[i]->send("GET /done HTTP/1.1\r\n\r\n");
            for (int i = 1; i < 40; i += 3) EXPECT_EQ(testing::replyBody(churn[i]->readToEnd()), "GET /done ");
            std::reverse(churn.begin(), churn.end());
        }
        EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 1; }));
        EXPECT_EQ(driver.queuedReadDeadlineCount(), 1u);
    }
    // The silent one is still served.
    silent.send("GET /silent HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::replyBody(silent.readToEnd()), "GET /silent ");
    EXPECT_EQ(driver.queuedReadDeadlineCount(), 0u);
}

TEST_F(NWRemoteTransportDriverTest, AQuickRequestThatAsksForThePoolIsAnsweredThereWhileOthersAreServed) {
    NWRemoteTransportDriver::Options options = quickOptions();
    options.ioThreads = 1;
    NWRemoteTransportDriver driver(options);
    SlowRoute route;
    std::atomic<int> onReadingThread{0};
    std::atomic<int> onPool{0};
    std::string bodyOnPool;  // written before the reply it is read after
    driver.setQuickRequestTest([](const RemoteInboundRequest&) { return true; });
    driver.startServerWithDeliveryTracking(
        loopbackConfig(),
        [&, handler = route.handler()](const RemoteInboundRequest& request,
                                       const std::shared_ptr<RemoteDeliveryTracker>&) {
            if (RemoteReadingThread::active()) {
                ++onReadingThread;
                // As a store would whose lock another process holds.
                if (request.path() == "/slow") return TrackedResponse{.response = okReply("dropped"), .onDeliveryComplete = {}, .handOverToPool = true};
            } else {
                ++onPool;
                bodyOnPool = request.body();
            }
            return TrackedResponse{.response = handler(request), .onDeliveryComplete = {}};
        });
    const uint16_t port = driver.boundPort().value();

    LoopbackClient locked(port);
    locked.send("POST /slow HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    ASSERT_TRUE(eventually([&] { return route.waiting() == 1; }));
    // The reading thread is free: another connection is answered meanwhile,
    // there.
    for (int i = 0; i < 3; ++i) {
        LoopbackClient other(port);
        other.send("GET /other HTTP/1.1\r\n\r\n");
        EXPECT_EQ(testing::replyBody(other.readToEnd()), "/other") << i;
    }
    route.open();
    EXPECT_EQ(testing::replyBody(locked.readToEnd()), "/slow");
    EXPECT_EQ(onReadingThread.load(), 4);
    EXPECT_EQ(onPool.load(), 1);
    EXPECT_EQ(bodyOnPool, "body");
}

TEST_F(NWRemoteTransportDriverTest, AShedConnectionWhoseRequestArrivedIsToldToRetry) {
    NWRemoteTransportDriver::Options options = quickOptions();
    options.maxConnections = 1;
    options.shedGraceSeconds = 0;
    NWRemoteTransportDriver driver(options);
    const uint16_t port = startEcho(driver);

    struct Case {
        const char* name;
        std::string sent;  // by the connection that is shed
        std::string_view reply;
    };
    const Case cases[] = {
        {"nothing sent: closed without a word", "", ""},
        {"half a request sent: 503 with Retry-After", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
         "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 67\r\n"
         "Content-Type: application/json; charset=utf-8\r\nRetry-After: 1\r\n\r\n"
         R"({"error":"The listener is at its connection limit; retry shortly."})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
        LoopbackClient early(port);
        if (!c.sent.empty()) early.send(c.sent);
        ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 1; }));
        LoopbackClient next(port);
        next.send("GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(testing::replyBody(next.readToEnd()), "GET /next ");
        EXPECT_EQ(early.readToEnd(), c.reply);
    }
    EXPECT_EQ(handled.load(), 2);
}

TEST_F(NWRemoteTransportDriverTest, AWholeRequestNotYetReadWhenItsConnectionIsChosenIsAnswered) {
    NWRemoteTransportDriver::Options options = quickOptions();
    options.ioThreads = 1;
    options.maxConnections = 3;
    options.shedGraceSeconds = 0;
    // The blocking connection stays open (and holds its slot) this long after its reply.
    options.deliverySettleSeconds = 1;
    NWRemoteTransportDriver driver(options);
    SlowRoute route;
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
    driver.setQuickRequestTest([](const RemoteInboundRequest& request) { return request.path() == "/block"; });
    driver.startServerWithDeliveryTracking(
        loopbackConfig(), [&, handler = route.handler()](const RemoteInboundRequest& request,
                                                         const std::shared_ptr<RemoteDeliveryTracker>&) {
            if (request.path() == "/block") {
                unblocked.wait();  // holds the reading thread
                return TrackedResponse{.response = okReply("/block"), .onDeliveryComplete = [](bool) {}};
            }
            return TrackedResponse{.response = handler(request), .onDeliveryComplete = {}};
        });
    const uint16_t port = driver.boundPort().value();

    LoopbackClient slow(port);  // busy on the pool: never shed
    slow.send("GET /slow HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return route.waiting() == 1; }));
    LoopbackClient early(port);  // idle so far: the one to go at the cap
    ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 2; }));
    LoopbackClient blocker(port);
    blocker.send("GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 3; }));
    // While the reading thread is held: a newcomer waits to be accepted,
    // then the early connection's whole request arrives. Once the thread is
    // free the newcomer is accepted first and the early one is chosen.
    LoopbackClient next(port);
    next.send("GET /next HTTP/1.1\r\n\r\n");
    early.send("GET /early HTTP/1.1\r\n\r\n");
    unblock.set_value();
    EXPECT_EQ(testing::replyBody(early.readToEnd()), "/early");
    EXPECT_EQ(testing::replyBody(next.readToEnd()), "/next");
    EXPECT_EQ(testing::replyBody(blocker.readToEnd()), "/block");
    route.open();
    EXPECT_EQ(testing::replyBody(slow.readToEnd()), "/slow");
}

TEST_F(NWRemoteTransportDriverTest, QuickRequestsAreAnsweredWhileEveryHandlerThreadIsBusy) {
    NWRemoteTransportDriver::Options options = quickOptions();
    options.handlerThreads = 1;
    NWRemoteTransportDriver driver(options);
    SlowRoute route;
    driver.setQuickRequestTest([&](const RemoteInboundRequest& request) {
        if (request.path() == "/throws") throw std::runtime_error("test failed");
        return request.path() == "/quick";
    });
    driver.startServer(loopbackConfig(), route.handler());
    const uint16_t port = driver.boundPort().value();

    LoopbackClient slow(port);
    slow.send("GET /slow HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return route.waiting() == 1; }));
    for (int i = 0; i < 3; ++i) {
        LoopbackClient quick(port);
        quick.send("GET /quick HTTP/1.1\r\n\r\n");
        EXPECT_EQ(testing::replyBody(quick.readToEnd()), "/quick") << i;
    }
    // A test that throws counts as "not quick": the request waits for the pool.
    LoopbackClient thrown(port);
    thrown.send("GET /throws HTTP/1.1\r\n\r\n");
    route.open();
    EXPECT_EQ(testing::replyBody(slow.readToEnd()), "/slow");
    EXPECT_EQ(testing::replyBody(thrown.readToEnd()), "/throws");
}

TEST_F(NWRemoteTransportDriverTest, TheHeadScreenRefusesBeforeABodyIsRead) {
    NWRemoteTransportDriver driver(quickOptions());
    std::mutex mutex;
    std::vector<std::pair<std::string, uint64_t>> screened;  // path and body of the head, announced size
    driver.setHeadScreen(
        [&](const RemoteInboundRequest& head, uint64_t bodyBytes) -> std::optional<RemoteOutboundResponse> {
            {
                std::lock_guard lock(mutex);
                screened.emplace_back(head.path() + "|" + head.body(), bodyBytes);
            }
            if (head.header("Authorization")) return std::nullopt;
            RemoteOutboundResponse refusal;
            refusal.statusCode = 401;
            refusal.body = "who?";
            return refusal;
        });
    const uint16_t port = startEcho(driver);
    const auto screenedSoFar = [&] {
        std::lock_guard lock(mutex);
        return screened;
    };

    // A stranger's head announcing 1 MB is answered although no body byte was sent.
    {
        LoopbackClient client(port);
        client.send("POST /big HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
        EXPECT_EQ(client.readToEnd(),
                  "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 4\r\n\r\nwho?");
    }
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(screenedSoFar(), (std::vector<std::pair<std::string, uint64_t>>{{"/big|", 1000000}}));

    // A head the screen lets through has its body read and handled as usual.
    {
        LoopbackClient client(port);
        client.send("POST /big HTTP/1.1\r\nAuthorization: yes\r\nContent-Length: 10\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return screenedSoFar().size() == 2; }));
        client.send("0123456789");
        EXPECT_EQ(testing::replyBody(client.readToEnd()), "POST /big 0123456789");
    }
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(screenedSoFar().back(), (std::pair<std::string, uint64_t>{"/big|", 10}));

    // A head the codec refuses is answered at once too; one without a body
    // to wait for is not screened.
    {
        LoopbackClient client(port);
        client.send("POST /big HTTP/1.1\r\nBad Name: x\r\nContent-Length: 1000000\r\n\r\n");
        EXPECT_EQ(statusLine(client.readToEnd()), "HTTP/1.1 400 Bad Request");
        LoopbackClient plain(port);
        plain.send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(testing::replyBody(plain.readToEnd()), "GET /x ");
    }
    EXPECT_EQ(screenedSoFar().size(), 2u);
    EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
}

TEST_F(NWRemoteTransportDriverTest, ARequestThatNeverCompletesIsClosedWithoutAReply) {
    NWRemoteTransportDriver::Options options = quickOptions();
    options.requestReadTimeoutSeconds = 0.05;
    NWRemoteTransportDriver driver(options);
    const uint16_t port = startEcho(driver);
    LoopbackClient client(port);
    client.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(NWRemoteTransportDriverTest, DeliveryIsReportedOnceWithWhetherThePeerGotTheReply) {
    NWRemoteTransportDriver driver(quickOptions());
    std::promise<bool> delivered;
    std::promise<void> peerLeft;
    driver.startServerWithDeliveryTracking(loopbackConfig(), [&](const RemoteInboundRequest& request, const auto& tracker) {
        if (request.path() == "/leave") {
            tracker->onDisconnectBeforeDelivery([&] { peerLeft.set_value(); });
            EXPECT_EQ(peerLeft.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        return TrackedResponse{okReply("done"), [&](bool ok) { delivered.set_value(ok); }};
    });
    const uint16_t port = driver.boundPort().value();

    {
        LoopbackClient client(port);
        client.send("GET /stay HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(client.readToEnd().ends_with("done"));
        EXPECT_TRUE(delivered.get_future().get());
    }
    delivered = {};
    {
        // The client stops sending right after its request: the reply is not
        // written and the delivery counts as failed.
        LoopbackClient client(port);
        client.send("GET /leave HTTP/1.1\r\n\r\n");
        client.finishSending();
        EXPECT_EQ(client.readToEnd(), "");
        EXPECT_FALSE(delivered.get_future().get());
    }
}

TEST_F(NWRemoteTransportDriverTest, EventStreamsEndAfterTheirEvents) {
    NWRemoteTransportDriver driver(quickOptions());
    driver.startServer(loopbackConfig(), [](const RemoteInboundRequest&) {
        RemoteOutboundResponse response;
        response.isSSEStream = true;
        response.headers = {{"Content-Type", "text/event-stream"}};
        response.body = "id: 1\nevent: message\ndata: x\n\n";
        return response;
    });
    const uint16_t port = driver.boundPort().value();
    // A client that never closes its stream gets the events, then the end.
    {
        LoopbackClient client(port);
        client.send("GET /mcp HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.readToEnd(),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/event-stream\r\n\r\n"
                  "id: 1\nevent: message\ndata: x\n\n");
    }
    // One that keeps sending into it is closed all the same.
    {
        LoopbackClient client(port);
        client.send("GET /mcp HTTP/1.1\r\n\r\n");
        (void)client.send(std::string(256 * 1024, 'x'));
        (void)client.readToEnd();
    }
    EXPECT_TRUE(eventually([&] { return driver.openConnectionCount() == 0; }));
}

TEST_F(NWRemoteTransportDriverTest, StartingAgainMovesTheListenerAndAPortInUseFails) {
    NWRemoteTransportDriver first(quickOptions());
    const uint16_t port = startEcho(first);

    NWRemoteTransportDriver second(quickOptions());
    try {
        second.startServer(loopbackConfig("127.0.0.1", port), [](const RemoteInboundRequest&) { return okReply(""); });
        ADD_FAILURE() << "bound a port in use";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.code(), RemoteErrorCode::transportFailure);
        EXPECT_EQ(error.cliExitCode(), 74);
        EXPECT_EQ(error.reason(), "Listener failed: Address already in use");
    }

    // TLS material problems leave the running listener alone.
    struct TlsCase {
        std::optional<std::string> cert, key;
        std::string_view reason;
    };
    const TlsCase tls[] = {
        {std::nullopt, "key.pem", "Missing --tls-cert path for TLS 1.3 listener."},
        {" \n", "key.pem", "Missing --tls-cert path for TLS 1.3 listener."},
        {"cert.pem", "key.pem", "TLS certificate file is missing or unreadable: cert.pem"},
    };
    for (const TlsCase& c : tls) {
        SCOPED_TRACE(c.reason);
        testing::expectRemoteError(
            [&] {
                first.startServer(loopbackConfig("127.0.0.1", 0, c.cert, c.key),
                                  [](const RemoteInboundRequest&) { return okReply(""); });
            },
            RemoteError(RemoteErrorCode::transportFailure, 502, -32051, 78, std::string(c.reason)));
        EXPECT_EQ(first.boundPort(), port);
    }

    // A new start on the same driver replaces the listener.
    first.startServer(loopbackConfig("localhost", 0), [](const RemoteInboundRequest&) { return okReply("new"); });
    const uint16_t moved = first.boundPort().value();
    EXPECT_NE(moved, port);
    LoopbackClient gone(port);
    EXPECT_FALSE(gone.connected());
    LoopbackClient client(moved);
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.readToEnd().ends_with("new"));
}

TEST_F(NWRemoteTransportDriverTest, IPv6LoopbackPeersAreDescribedWithoutBrackets) {
    NWRemoteTransportDriver driver(quickOptions());
    driver.startServer(loopbackConfig("[::1]"), [](const RemoteInboundRequest& request) {
        return okReply(request.remoteAddress());
    });
    LoopbackClient client(driver.boundPort().value(), "::1", AF_INET6);
    ASSERT_TRUE(client.connected());
    client.send("GET / HTTP/1.1\r\n\r\n");
    const std::string reply = client.readToEnd();
    EXPECT_TRUE(reply.substr(reply.find("\r\n\r\n") + 4).starts_with("::1:")) << reply;
}

// A plain connection joins the reactor only when a read or a write has to
// wait: one whose request comes late, in pieces or never, and one closed by
// stop() while its handler runs, behave as every connection always did; so
// do many connections pending at once (the listener takes one per readiness
// report). With one I/O thread the connections share the I/O context instead
// of a strand each: every case runs with one and with two.
TEST_F(NWRemoteTransportDriverTest, ConnectionsThatWaitBehaveTheSameOnOneAndTwoIOThreads) {
    for (const size_t ioThreads : {size_t{1}, size_t{2}}) {
        SCOPED_TRACE(ioThreads);
        NWRemoteTransportDriver::Options options = quickOptions();
        options.ioThreads = ioThreads;
        // The route outlives the driver, which joins its handler threads
        // once the route has been opened.
        SlowRoute route;
        NWRemoteTransportDriver driver(options);
        const struct OpenFirst {
            SlowRoute& route;
            ~OpenFirst() { route.open(); }
        } openFirst{route};
        driver.startServer(loopbackConfig(), [handler = route.handler()](const RemoteInboundRequest& request) {
            RemoteOutboundResponse reply = handler(request);
            reply.body += " from " + request.remoteAddress();
            return reply;
        });
        const uint16_t port = driver.boundPort().value();

        {
            // Accepted and found empty first; the request follows in two pieces.
            LoopbackClient client(port, "127.0.0.1", AF_INET, "127.0.0.7");
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 1; }));
            client.send("GET /late HTTP/1.1\r\nHo");
            ASSERT_TRUE(eventually([&] { return driver.openConnectionCount() == 1; }));
            client.send("st: x\r\n\r\n");
            sockaddr_in local{};
            socklen_t localSize = sizeof local;
            ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &localSize), 0);
            EXPECT_EQ(testing::replyBody(client.readToEnd()),
                      "/late from 127.0.0.7:" + std::to_string(ntohs(local.sin_port)));
        }
        {
            // A peer that never sends is closed at the read deadline.
            NWRemoteTransportDriver::Options shortDeadline = options;
            shortDeadline.requestReadTimeoutSeconds = 0.05;
            NWRemoteTransportDriver quiet(shortDeadline);
            quiet.startServer(loopbackConfig(), route.handler());
            // The deadlines share one timer: the second is kept after the first.
            LoopbackClient first(quiet.boundPort().value());
            ASSERT_TRUE(first.connected());
            ASSERT_TRUE(eventually([&] { return quiet.openConnectionCount() == 1; }));
            LoopbackClient second(quiet.boundPort().value());
            ASSERT_TRUE(second.connected());
            EXPECT_EQ(first.readToEnd(), "");
            EXPECT_EQ(second.readToEnd(), "");
            EXPECT_TRUE(eventually([&] { return quiet.openConnectionCount() == 0; }));
        }
        {
            // Many connections pending at once are all taken and answered.
            std::vector<std::unique_ptr<LoopbackClient>> clients;
            for (int i = 0; i < 40; ++i) {
                clients.push_back(std::make_unique<LoopbackClient>(port));
                ASSERT_TRUE(clients.back()->connected());
            }
            for (size_t i = 0; i < clients.size(); ++i) {
                clients[i]->send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
            }
            for (size_t i = 0; i < clients.size(); ++i) {
                EXPECT_TRUE(testing::replyBody(clients[i]->readToEnd()).starts_with("/" + std::to_string(i) + " "));
            }
        }
        {
            // Its request and its end arrive at once, so nothing watches the
            // socket while the handler runs: stop() still closes it.
            LoopbackClient client(port);
            client.send("GET /slow HTTP/1.1\r\n\r\n");
            client.finishSending();
            ASSERT_TRUE(eventually([&] { return route.waiting() == 1; }));
            driver.stop();
            pollfd closed{.fd = client.fd(), .events = POLLIN, .revents = 0};
            ASSERT_EQ(::poll(&closed, 1, 10000), 1);  // bounded: the route is still shut
            EXPECT_EQ(client.readToEnd(), "");
            route.open();
        }
    }
}

// What the listener makes of `data` arriving in two pieces cut at `cut`:
// the first piece alone when the completeness test stops there, else both.
// "served <body>", or the refusal's status and reason.
std::string outcomeOfTwoPieces(std::string_view data, size_t cut) {
    std::string_view buffer = data.substr(0, cut);
    if (!NWRemoteTransportDriver::hasCompleteHTTPFrame(buffer)) buffer = data;
    try {
        const std::optional<RemoteInboundRequest> request = HTTPFrameCodec::parseRequest(buffer, "p", 1048576);
        return request ? "served " + request->body() : "incomplete";
    } catch (const RemoteError& error) {
        return std::to_string(error.httpStatus()) + " " + error.reason();
    }
}

TEST(NWRemoteTransportDriverFrameTest, ARequestCutAnywhereNearItsHeaderEndGetsTheSameAnswer) {
    // A header block of `size` bytes (delimiter excluded), then `tail`.
    const auto blockOf = [](size_t size, std::string_view tail = "") {
        std::string block = "POST / HTTP/1.1\r\nContent-Length: 2\r\nX: ";
        block += std::string(size - block.size(), 'v');
        return block + "\r\n\r\n" + std::string(tail);
    };
    struct Case {
        std::string name;
        std::string data;
        std::string outcome;
    };
    const Case cases[] = {
        {"block of 16381 bytes", blockOf(16381, "ok"), "served ok"},
        {"block of 16382 bytes", blockOf(16382, "ok"), "served ok"},
        {"block of 16383 bytes", blockOf(16383, "ok"), "served ok"},
        {"block of 16384 bytes", blockOf(16384, "ok"), "served ok"},
        {"block of 16385 bytes", blockOf(16385, "ok"), "429 HTTP header block exceeds 16 KiB limit."},
        {"space before the colon", "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\nok",
         "400 Invalid HTTP header name."},
        {"tab before the colon", "POST / HTTP/1.1\r\nHost\t: a\r\nContent-Length: 2\r\n\r\nok",
         "400 Invalid HTTP header name."},
        {"white space after the colon", "POST / HTTP/1.1\r\ncontent-length:\t 2 \r\n\r\nok", "served ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOfTwoPieces(c.data, c.data.size()), c.outcome);
        // Every cut around the end of the header block and in the body.
        const size_t headerEnd = c.data.find("\r\n\r\n");
        for (size_t cut = headerEnd > 24 ? headerEnd - 24 : 1; cut < c.data.size(); ++cut) {
            SCOPED_TRACE(cut);
            EXPECT_EQ(outcomeOfTwoPieces(c.data, cut), c.outcome);
        }
    }
}

TEST(NWRemoteTransportDriverFrameTest, CompletenessDecidesOnlyWhenToStopReading) {
    struct Case {
        std::string buffer;
        bool complete;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", false},
        {"GET / HTTP/1.1\r\nX: " + std::string(16384, 'a'), true},
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", false},
        {"POST / HTTP/1.1\r\ncontent-length:\t3 \r\n\r\nabc", true},
        {"POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nab", false},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\na", true},
        {"\xff\xfe\r\n\r\n", true},
        // A block the codec refuses for its bytes waits for no body.
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nX: \xff\r\n\r\nab", true},
        {"POST / HTTP/1.1\r\n\r\n", true},
        // Names are read as the codec reads them: this is no Content-Length
        // (the codec refuses it), so there is nothing to wait for.
        {"POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nab", true},
        // A block at its limit whose delimiter has begun waits for the rest.
        {"GET / HTTP/1.1\r\nX: " + std::string(16384 - 19, 'a') + "\r\n\r", false},
        {"GET / HTTP/1.1\r\nX: " + std::string(16384 - 18, 'a') + "\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer.substr(0, 60));
        EXPECT_EQ(NWRemoteTransportDriver::hasCompleteHTTPFrame(c.buffer), c.complete);
    }
    const RemoteOutboundResponse error = NWRemoteTransportDriver::errorHTTPResponse(413, "too big");
    EXPECT_EQ(error.body, R"({"error":"too big"})");
    EXPECT_EQ(error.headers, (std::map<std::string, std::string>{
                                 {"Connection", "close"}, {"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(NWRemoteTransportDriver::describeEndpoint("::1", 8765), "::1:8765");
}

}  // namespace
}  // namespace kestrane
