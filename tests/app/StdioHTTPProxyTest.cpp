// The stdio-to-HTTP relay: its command line, how standard input is cut into
// messages, failover, session recovery and the one output line per answer,
// over a scripted HTTP client.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/StdioHTTPProxy.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using namespace AgentIntegrationCommands;
using testing::argv;

constexpr std::string_view kPrimary = "http://127.0.0.1:7001/mcp";
constexpr std::string_view kFallback = "http://127.0.0.1:7002/mcp";

// ---- command line -------------------------------------------------------------

TEST(StdioHTTPProxyTest, EndpointsAreHTTPSOrPlainHTTPToLoopbackOnly) {
    struct Case {
        std::string_view url;
        ProxyEndpointCheck want;
    };
    constexpr Case kCases[] = {
        {"https://example.com/mcp", ProxyEndpointCheck::usable},
        {"HTTPS://Example.COM:8443/mcp", ProxyEndpointCheck::usable},
        {"http://127.0.0.1:8765/mcp", ProxyEndpointCheck::usable},
        {"http://localhost:8765/mcp", ProxyEndpointCheck::usable},
        {"HTTP://LocalHost:8765/mcp", ProxyEndpointCheck::usable},
        {"http://[::1]:8765/mcp", ProxyEndpointCheck::usable},
        {"http://example.com/mcp", ProxyEndpointCheck::plaintextNonLoopback},
        {"http://127.0.0.2:8765/mcp", ProxyEndpointCheck::plaintextNonLoopback},
        {"http://localhost.example.com/mcp", ProxyEndpointCheck::plaintextNonLoopback},
        {"http://127.0.0.1@example.com/mcp", ProxyEndpointCheck::plaintextNonLoopback},
        {"ws://127.0.0.1:8765/mcp", ProxyEndpointCheck::plaintextNonLoopback},
        {"", ProxyEndpointCheck::unparsable},
        {"127.0.0.1:8765/mcp", ProxyEndpointCheck::unparsable},
        {"http:///mcp", ProxyEndpointCheck::unparsable},
        {"http://local host/mcp", ProxyEndpointCheck::unparsable},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(checkProxyEndpoint(c.url), c.want);
    }
}

TEST(StdioHTTPProxyTest, OptionsComeBeforeTheirVariablesAndABadFallbackIsDropped) {
    const MapEnvironment environment({{"KESTRANE_REMOTE_URL", " https://env.example/mcp\n"},
                                      {"KESTRANE_REMOTE_FALLBACK_URL", "https://fallback.example/mcp"},
                                      {"KESTRANE_REMOTE_TOKEN", " zvt_sess_env "}});
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::string> endpoints;
        std::string token;
    };
    const Case cases[] = {
        {"variables only", argv({"proxy"}),
         {"https://env.example/mcp", "https://fallback.example/mcp"}, " zvt_sess_env "},
        {"--url first, then --endpoint", argv({"proxy", "--endpoint", "https://b.example/mcp", "--url",
                                               "https://a.example/mcp"}),
         {"https://a.example/mcp", "https://fallback.example/mcp"}, " zvt_sess_env "},
        {"--endpoint alone", argv({"proxy", "--endpoint", "https://b.example/mcp"}),
         {"https://b.example/mcp", "https://fallback.example/mcp"}, " zvt_sess_env "},
        {"a flag followed by another flag yields nothing", argv({"proxy", "--url", "--token", "t"}),
         {"https://env.example/mcp", "https://fallback.example/mcp"}, "t"},
        {"fallback equal to the primary", argv({"proxy", "--fallback-url", "https://env.example/mcp"}),
         {"https://env.example/mcp"}, " zvt_sess_env "},
        {"plain fallback off this machine", argv({"proxy", "--fallback-url", "http://other.example/mcp"}),
         {"https://env.example/mcp"}, " zvt_sess_env "},
        {"unparsable fallback", argv({"proxy", "--fallback-url", "not a url"}),
         {"https://env.example/mcp"}, " zvt_sess_env "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyConfiguration configuration =
            readProxyConfiguration(CommandLine(c.arguments), environment);
        EXPECT_EQ(configuration.endpoints, c.endpoints);
        EXPECT_EQ(configuration.token, c.token);
    }
}

TEST(StdioHTTPProxyTest, AMissingOrRefusedPrimaryIsAConfigurationError) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string, std::less<>> variables;
        std::string_view code;
        int32_t exitCode;
    };
    const Case cases[] = {
        {"nothing", argv({"proxy"}), {}, "INVALID_PARAMETER", 2},
        {"blank variable", argv({"proxy"}), {{"KESTRANE_REMOTE_URL", " \t"}}, "INVALID_PARAMETER", 2},
        {"no host", argv({"proxy", "--url", "https:///mcp"}), {}, "INVALID_PARAMETER", 2},
        {"not a URL", argv({"proxy", "--url", "mcp"}), {}, "INVALID_PARAMETER", 2},
        {"plain HTTP off this machine", argv({"proxy", "--url", "http://example.com/mcp"}), {},
         "ERR_PLAINTEXT_NON_LOOPBACK", 78},
        {"a good fallback does not rescue a bad primary",
         argv({"proxy", "--url", "http://example.com/mcp", "--fallback-url", "https://example.com/mcp"}), {},
         "ERR_PLAINTEXT_NON_LOOPBACK", 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MapEnvironment environment(c.variables);
        try {
            (void)readProxyConfiguration(CommandLine(c.arguments), environment);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.codeText(), c.code);
            EXPECT_EQ(e.exitCode(), c.exitCode);
            if (c.exitCode == 2) {
                EXPECT_NE(e.messageText().find(std::string(kProxyUsage)), std::string::npos);
            }
        }
    }
}

// ---- standard input -----------------------------------------------------------

TEST(StdioHTTPProxyTest, LinesAreTheSameHoweverTheInputIsCut) {
    const std::string input = "{\"a\":1}\r\n\n  \t \r\n\xff{\"b\":\"\xc3\xa9\"}  \n{\"c\":3}\r\r\n{\"unterminated\":1}";
    const std::vector<std::string> want = {"{\"a\":1}", "\xef\xbf\xbd{\"b\":\"\xc3\xa9\"}", "{\"c\":3}"};
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        SCOPED_TRACE(cut);
        ProxyLineReader reader;
        std::vector<std::string> got = reader.feed(std::string_view(input).substr(0, cut));
        for (std::string& message : reader.feed(std::string_view(input).substr(cut))) got.push_back(message);
        // Only one carriage return goes; the second is trimmed as white space.
        EXPECT_EQ(got, want);
    }
}

// ---- answer lines ----------------------------------------------------------------

TEST(StdioHTTPProxyTest, ALongAnswerIsWrittenAsItArrivesAndTheSameHoweverItIsCut) {
    struct Case {
        const char* name;
        std::string body;
        size_t holdLimit;
        std::string want;
    };
    const Case kCases[] = {
        // Held whole: written as a short reply always was.
        {"short JSON", "{ \"a\" : \"x/y\" }", 1024, "{\"a\":\"x\\/y\"}\n"},
        {"short text", "first\r\nsecond\n", 1024, "first second \n"},
        {"empty", "", 1024, ""},
        // Past the hold limit: streamed.
        {"long JSON keeps its strings", " {\"a\" : \"x y \\\" z\\\\\",\n \"b\": [1, 2]}\r\n", 4,
         "{\"a\":\"x y \\\" z\\\\\",\"b\":[1,2]}\n"},
        {"long not-quite JSON stays one line", "[\"a\r\nb\"]", 4, "[\"a b\"]\n"},
        {"long text", "first\r\nsecond \xc3\xa9\n", 4, "first second \xc3\xa9 \n"},
        {"long text with a bad byte", "a\xff b \xe2\x82", 4, "a\xef\xbf\xbd b \xef\xbf\xbd\n"},
    };
    for (const Case& c : kCases) {
        for (size_t cut = 0; cut <= c.body.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            std::ostringstream out;
            ProxyLineWriter line(out, c.holdLimit);
            ASSERT_TRUE(line.takes(200));
            line.write(std::string_view(c.body).substr(0, cut));
            line.write(std::string_view(c.body).substr(cut));
            line.finish();
            EXPECT_EQ(out.str(), c.want);
        }
    }
    std::ostringstream out;
    ProxyLineWriter line(out, 4);
    for (long status : {202L, 204L, 302L, 404L, 500L}) EXPECT_FALSE(line.takes(status)) << status;
    line.write("{\"partial\":");
    line.abandon();
    EXPECT_EQ(out.str(), "{\"partial\":\n") << "a cut-off answer still ends its line";
}

// ---- the relay -------------------------------------------------------------------

struct Sent {
    std::string method;
    std::string url;
    std::string body;
    std::string token;
    std::optional<std::string> sessionId;
    long timeoutMs;
};

// Endpoints by URL: a handler answers each request; a URL without one is
// unreachable ("connection refused").
class ScriptedClient final : public ProxyHTTPClient {
  public:
    using Handler = std::function<ProxyHTTPOutcome(const Sent&)>;

    ProxyHTTPOutcome send(const ProxyHTTPRequest& request) override {
        Sent sent{std::string(request.method), std::string(request.url), std::string(request.body),
                  std::string(request.token),
                  request.sessionId ? std::optional<std::string>(*request.sessionId) : std::nullopt,
                  request.timeoutMs};
        log.push_back(sent);
        const auto handler = handlers.find(sent.url);
        if (handler == handlers.end() || !handler->second) return {std::nullopt, "Connection refused"};
        return handler->second(sent);
    }

    std::map<std::string, Handler, std::less<>> handlers;
    std::vector<Sent> log;
};

ProxyHTTPOutcome reply(long status, std::string body = {}, std::optional<std::string> session = std::nullopt) {
    ProxyHTTPReply answer{status, {}, std::move(body), false};
    if (session) answer.headers.emplace_back("MCP-Session-Id", *session);
    return {answer, {}};
}

// An MCP endpoint that forgets its sessions on restart() and answers every
// request with its own session id in the body.
class FakeServer {
  public:
    ProxyHTTPOutcome operator()(const Sent& sent) {
        if (sent.method == "DELETE") return reply(200);
        const Json message = Json::parse(sent.body);
        if (message.value("method", "") == "initialize") {
            const std::string session = "s" + std::to_string(++opened_);
            live_.push_back(session);
            return reply(200, R"({"id":)" + message["id"].dump() + R"(,"result":{}})", session);
        }
        if (!sent.sessionId || std::find(live_.begin(), live_.end(), *sent.sessionId) == live_.end()) {
            return reply(404, "Session not found");
        }
        if (!message.contains("id")) return reply(202);
        return reply(200, R"({"id":)" + message["id"].dump() + R"(,"result":{"session":")" + *sent.sessionId +
                              R"("}})");
    }
    void restart() { live_.clear(); }

  private:
    int opened_ = 0;
    std::vector<std::string> live_;
};

bool isClick(std::string_view body) {
    return body.find("\"desktop_click\"") != std::string_view::npos;
}

class ProxySessionTest : public ::testing::Test {
  protected:
    StdioProxySession session(std::vector<std::string> endpoints, std::string token = "zvt_sess_t") {
        return StdioProxySession(std::move(endpoints), std::move(token), client, isClick, out);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    std::vector<std::string> urls() const {
        std::vector<std::string> result;
        for (const Sent& sent : client.log) result.push_back(sent.url);
        return result;
    }

    ScriptedClient client;
    std::ostringstream out;
};

TEST_F(ProxySessionTest, TheEndpointThatAnsweredIsTriedFirstNextTime) {
    const std::string primary(kPrimary);
    const std::string fallback(kFallback);
    client.handlers[fallback] = [](const Sent&) { return reply(200, R"({"id":1,"result":{}})"); };
    StdioProxySession relay = session({primary, fallback});

    relay.relay(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(urls(), (std::vector<std::string>{primary, fallback}));
    EXPECT_EQ(relay.preferredIndex(), 1U);

    client.log.clear();
    client.handlers[primary] = [](const Sent&) { return reply(200, R"({"id":2,"result":{}})"); };
    relay.relay(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    EXPECT_EQ(urls(), (std::vector<std::string>{fallback}));

    // The fallback goes down: the primary answers and is first again.
    client.log.clear();
    client.handlers.erase(fallback);
    relay.relay(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
    relay.relay(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
    EXPECT_EQ(urls(), (std::vector<std::string>{fallback, primary, primary}));
    EXPECT_EQ(lines().size(), 4U);
}

TEST_F(ProxySessionTest, WhenNoEndpointAnswersOnlyRequestsGetATransportError) {
    StdioProxySession relay = session({std::string(kPrimary), std::string(kFallback)});
    relay.relay(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    relay.relay(R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
    relay.relay(R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
    relay.relay("not json at all");
    relay.relay(R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])");
    const std::string error = R"("error":{"code":-32051,"message":"Remote Kestrane transport error: Connection refused"})";
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "{" + error + R"(,"id":"a","jsonrpc":"2.0"})",
                           "{" + error + R"(,"id":null,"jsonrpc":"2.0"})",
                           "{" + error + R"(,"id":null,"jsonrpc":"2.0"})",
                           "{" + error + R"(,"id":null,"jsonrpc":"2.0"})",
                       }));
    EXPECT_EQ(relay.preferredIndex(), 0U);
    // Every message was tried on both endpoints, the body unchanged.
    ASSERT_EQ(client.log.size(), 10U);
    EXPECT_EQ(client.log[6].body, "not json at all");
}

TEST_F(ProxySessionTest, EachAnswerIsOneLineOrNothing) {
    struct Case {
        std::string name;
        std::string message;
        ProxyHTTPOutcome outcome;
        std::string want;  // the whole output, "" for none
    };
    const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})";
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/cancelled"})";
    const Case cases[] = {
        {"JSON object, re-written compact", request, reply(200, "{ \"result\" : {\"a\": \"x/y\"},\n \"id\": 7 }"),
         "{\"id\":7,\"result\":{\"a\":\"x\\/y\"}}\n"},
        {"JSON array", request, reply(200, "[ 1, 2 ]"), "[1,2]\n"},
        {"two-line text", request, reply(200, "first\r\nsecond\n"), "first second \n"},
        {"invalid UTF-8 text", request, reply(200, "a\xff"), "a\xef\xbf\xbd\n"},
        {"a JSON string is text", request, reply(200, "\"quoted\""), "\"quoted\"\n"},
        {"accepted", request, reply(202, "ignored"), ""},
        {"no content", request, reply(204), ""},
        {"empty 200", request, reply(200), ""},
        {"notification answered", notification, reply(200, R"({"result":{}})"), ""},
        {"notification refused", notification, reply(500, "boom"), ""},
        {"HTTP error with a body", request, reply(403, "Forbidden\nreally"),
         R"({"error":{"code":-32050,"message":"Remote Kestrane HTTP 403: Forbidden\nreally"},"id":7,"jsonrpc":"2.0"})"
         "\n"},
        {"HTTP error without a body", request, reply(500),
         R"({"error":{"code":-32050,"message":"Remote Kestrane HTTP 500: HTTP 500"},"id":7,"jsonrpc":"2.0"})"
         "\n"},
        {"HTTP error with bytes that are not UTF-8", request, reply(502, "\xff\xfe"),
         R"({"error":{"code":-32050,"message":"Remote Kestrane HTTP 502: HTTP 502"},"id":7,"jsonrpc":"2.0"})"
         "\n"},
        {"a redirect is not followed", request, reply(302, "moved"), "moved\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.str("");
        client.handlers[std::string(kPrimary)] = [&](const Sent&) { return c.outcome; };
        StdioProxySession relay = session({std::string(kPrimary)});
        relay.relay(c.message);
        EXPECT_EQ(out.str(), c.want);
    }
}

TEST_F(ProxySessionTest, HeadersTimeoutsAndTheSessionLifecycle) {
    FakeServer server;
    client.handlers[std::string(kPrimary)] = std::ref(server);
    StdioProxySession relay = session({std::string(kPrimary)}, "");

    relay.relay(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    relay.relay(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    relay.relay(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"desktop_list_apps"}})");
    // A second initialize drops the held session first.
    relay.relay(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})");
    relay.relay(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
    relay.close();

    struct Want {
        std::string method;
        std::optional<std::string> sessionId;
        long timeoutMs;
    };
    const std::vector<Want> want = {
        {"POST", std::nullopt, 4000}, {"POST", "s1", 4000}, {"POST", "s1", 120000},
        {"POST", std::nullopt, 4000}, {"POST", "s2", 4000}, {"DELETE", "s2", 2000},
    };
    ASSERT_EQ(client.log.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client.log[i].method, want[i].method);
        EXPECT_EQ(client.log[i].sessionId, want[i].sessionId);
        EXPECT_EQ(client.log[i].timeoutMs, want[i].timeoutMs);
        EXPECT_EQ(client.log[i].token, "");
    }
    EXPECT_EQ(lines().size(), 4U);
}

TEST_F(ProxySessionTest, NoSessionMeansNoDelete) {
    client.handlers[std::string(kPrimary)] = [](const Sent&) { return reply(200, R"({"id":1,"result":{}})"); };
    StdioProxySession relay = session({std::string(kPrimary)});
    relay.relay(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    relay.close();
    ASSERT_EQ(client.log.size(), 1U);
    EXPECT_EQ(client.log[0].method, "POST");
}

TEST_F(ProxySessionTest, AForgottenSessionIsReopenedAndOnlyAReadIsSentAgain) {
    FakeServer server;
    client.handlers[std::string(kPrimary)] = std::ref(server);
    StdioProxySession relay = session({std::string(kPrimary)});
    relay.relay(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    server.restart();
    client.log.clear();

    relay.relay(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"desktop_list_apps"}})");
    EXPECT_EQ(lines().back(), R"({"id":2,"result":{"session":"s2"}})");
    ASSERT_EQ(client.log.size(), 4U);  // 404, initialize, initialized, the call again
    EXPECT_EQ(client.log[1].body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(client.log[1].sessionId, std::nullopt);
    EXPECT_EQ(client.log[1].timeoutMs, 4000);
    EXPECT_EQ(client.log[2].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(client.log[2].sessionId, "s2");
    EXPECT_EQ(client.log[3].sessionId, "s2");
    EXPECT_EQ(client.log[3].timeoutMs, 120000);

    server.restart();
    client.log.clear();
    relay.relay(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"desktop_click"}})");
    EXPECT_EQ(lines().back(),
              R"({"error":{"code":-32050,"message":"Remote Kestrane HTTP 404: Session not found"},"id":3,"jsonrpc":"2.0"})");
    ASSERT_EQ(client.log.size(), 3U);  // the click went once
    // The new session serves the next message.
    relay.relay(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
    EXPECT_EQ(lines().back(), R"({"id":4,"result":{"session":"s3"}})");
}

TEST_F(ProxySessionTest, ARecoveryThatFailsAnswersTheOriginal404) {
    struct Case {
        std::string name;
        ScriptedClient::Handler reinitialize;
    };
    const Case cases[] = {
        {"initialize refused", [](const Sent&) { return reply(401, "no"); }},
        {"initialize without a session id", [](const Sent&) { return reply(200, "{}"); }},
        {"initialize with a blank session id", [](const Sent&) { return reply(200, "{}", " \t"); }},
        {"endpoint unreachable", [](const Sent&) { return ProxyHTTPOutcome{std::nullopt, "timed out"}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.str("");
        client.log.clear();
        bool opened = false;
        client.handlers[std::string(kPrimary)] = [&](const Sent& sent) {
            if (!opened) {
                opened = true;
                return reply(200, R"({"id":1,"result":{}})", "old");
            }
            if (sent.sessionId == "old") return reply(404, "gone");
            return c.reinitialize(sent);
        };
        StdioProxySession relay = session({std::string(kPrimary)});
        relay.relay(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
        relay.relay(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
        EXPECT_EQ(lines().back(),
                  R"({"error":{"code":-32050,"message":"Remote Kestrane HTTP 404: gone"},"id":2,"jsonrpc":"2.0"})");
        EXPECT_EQ(client.log.size(), 3U);
        EXPECT_EQ(relay.sessionId(), "old");
    }
}

TEST_F(ProxySessionTest, RecoveryStartsAtTheEndpointThatAnswered404AndMovesToTheOneThatReopened) {
    const std::string primary(kPrimary);
    const std::string fallback(kFallback);
    FakeServer fallbackServer;
    bool primaryUp = true;
    client.handlers[primary] = [&](const Sent& sent) {
        if (!primaryUp) return ProxyHTTPOutcome{std::nullopt, "Connection refused"};
        if (Json::parse(sent.body).value("method", "") == "initialize") return reply(200, "{}", "p1");
        return reply(404, "gone");
    };
    client.handlers[fallback] = std::ref(fallbackServer);
    StdioProxySession relay = session({primary, fallback});
    relay.relay(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    ASSERT_EQ(relay.sessionId(), "p1");
    client.log.clear();

    // The primary forgets the session and goes down after its 404; the
    // fallback opens the new one.
    client.handlers[primary] = [&](const Sent&) {
        if (!primaryUp) return ProxyHTTPOutcome{std::nullopt, "Connection refused"};
        primaryUp = false;
        return reply(404, "gone");
    };
    relay.relay(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    EXPECT_EQ(urls(), (std::vector<std::string>{primary, primary, fallback, fallback, fallback}));
    EXPECT_EQ(relay.preferredIndex(), 1U);
    EXPECT_EQ(lines().back(), R"({"id":2,"result":{"session":"s1"}})");
}

TEST_F(ProxySessionTest, AnInitializeThatGets404IsNotRecovered) {
    client.handlers[std::string(kPrimary)] = [](const Sent&) { return reply(404, "nope"); };
    StdioProxySession relay = session({std::string(kPrimary)});
    relay.relay(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    relay.relay(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})");
    EXPECT_EQ(client.log.size(), 2U);
}

TEST(StdioHTTPProxyTest, TheJSONRPCErrorLineKeepsTheIdAsGiven) {
    std::ostringstream out;
    writeJSONRPCError(Json{{"k", 1}}, -32051, "a/b", out);
    EXPECT_EQ(out.str(), R"({"error":{"code":-32051,"message":"a\/b"},"id":{"k":1},"jsonrpc":"2.0"})"
                         "\n");
}

}  // namespace
}  // namespace kestrane
