#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "RouterTestSupport.h"
#include "remote/RemoteTestSupport.h"
#include "core/RemoteTransportContract.h"
#include "remote/http/HTTPFrameCodec.h"
#include "remote/transport/MockRemoteTransportDriver.h"
#include "support/Files.h"

namespace kestrane {
namespace {

using testing::bodyOf;
using testing::RouterFixture;

TEST(StreamableHTTPRouterTest, RefusalsBeforeRoutingCarryTheRequestIdAndBothEnvelopes) {
    RouterFixture f;
    // No token, even on an unknown route: 401 with the JSON-RPC id.
    for (const auto& [method, path] : std::initializer_list<std::pair<std::string, std::string>>{
             {"POST", "/mcp"}, {"PUT", "/nowhere"}, {"POST", "/mcp/approve"}}) {
        SCOPED_TRACE(method + " " + path);
        const RemoteOutboundResponse reply = f.router->handle(
            RouterFixture::request(method, path, R"({"jsonrpc":"2.0","id":"req-9","method":"ping"})", {}, std::nullopt));
        EXPECT_EQ(reply.statusCode, 401);
        EXPECT_EQ(reply.headers, (std::map<std::string, std::string>{
                                     {"Content-Type", "application/json; charset=utf-8"}}));
        EXPECT_EQ(reply.body,
                  R"({"error":{"code":-32003,"data":{"error_code":"ERR_AUTH_TOKEN_INVALID"},)"
                  R"("message":"Missing, expired, or invalid scoped bearer session token."},)"
                  R"("error_code":"ERR_AUTH_TOKEN_INVALID","id":"req-9","jsonrpc":"2.0",)"
                  R"("message":"Missing, expired, or invalid scoped bearer session token.","ok":false})");
    }
    // The gate comes first: a foreign Host is refused even with a token.
    const RemoteOutboundResponse rebound =
        f.router->handle(RemoteInboundRequest("POST", "/mcp", {{"Host", "evil.example"}, {"Authorization", "Bearer alice"}},
                                              R"({"id":4})", "127.0.0.1:1"));
    EXPECT_EQ(rebound.statusCode, 403);
    EXPECT_EQ(bodyOf(rebound)["id"], 4);

    const RemoteOutboundResponse unknown = f.router->handle(RouterFixture::request("PUT", "/mcp?x=1", ""));
    EXPECT_EQ(unknown.statusCode, 404);
    EXPECT_EQ(bodyOf(unknown),
              (Json{{"ok", false}, {"error_code", "NOT_FOUND"}, {"message", "Unknown Streamable HTTP route 'PUT /mcp'."}}));
}

TEST(StreamableHTTPRouterTest, ARefusalsLocalDetailStaysOffTheWireAndIsLoggedOnceASecond) {
    RouterFixture f;
    const std::string detail =
        "Token signing secret file '/run/user/7/remote/token_secret.key' cannot be read (it holds 31 bytes, not "
        "32). Next: move the file aside.";
    f.tokens->refuse("damaged", RemoteError::authTokenInvalid("Invalid token signing secret length.").withLocalDetail(detail));
    std::vector<std::string> logged;
    f.router->setErrorLog([&](std::string_view line) { logged.emplace_back(line); });
    const auto call = [&](const std::string& path) {
        return f.router->handle(RouterFixture::request("POST", path, RouterFixture::rpc(3, "ping"), {}, "damaged"));
    };
    for (const std::string path : {"/mcp", "/mcp/approve"}) {
        SCOPED_TRACE(path);
        const RemoteOutboundResponse refused = call(path);
        EXPECT_EQ(refused.statusCode, 401);
        EXPECT_EQ(bodyOf(refused)["message"], "Invalid token signing secret length.");
        EXPECT_EQ(bodyOf(refused)["error"]["message"], "Invalid token signing secret length.");
        EXPECT_EQ(refused.body.find("token_secret"), std::string::npos) << refused.body;
        EXPECT_EQ(refused.body.find("31 bytes"), std::string::npos) << refused.body;
    }
    // The person reads it in the server's log: once, however often it is asked.
    EXPECT_EQ(logged, std::vector<std::string>{"[ERROR] A remote request was refused with ERR_AUTH_TOKEN_INVALID: "
                                               "Invalid token signing secret length. " +
                                               detail});
    f.clock.advance(1);
    (void)call("/mcp");
    EXPECT_EQ(logged.size(), 2u);
    // A refusal without local detail logs nothing.
    (void)f.router->handle(RouterFixture::request("POST", "/mcp", RouterFixture::rpc(4, "ping"), {}, "forged"));
    f.clock.advance(1);
    (void)f.router->handle(RouterFixture::request("POST", "/mcp", RouterFixture::rpc(5, "ping"), {}, "forged"));
    EXPECT_EQ(logged.size(), 2u);
}

TEST(StreamableHTTPRouterTest, AStrangersTokenlessFloodThrottlesOnlyItself) {
    RouterFixture f({.maxRequestsPerWindow = 5});
    const std::string id = f.openSession();  // two of alice's five
    // Another process on the same loopback address, without a token or with a forged one.
    std::vector<int64_t> strangers;
    for (int i = 0; i < 8; ++i) {
        const std::optional<std::string> token = i % 2 ? std::optional<std::string>("forged") : std::nullopt;
        strangers.push_back(f.router->handle(RouterFixture::request("POST", "/mcp", RouterFixture::rpc(i, "ping"), {}, token))
                                .statusCode);
    }
    EXPECT_EQ(strangers, (std::vector<int64_t>{401, 401, 401, 401, 401, 429, 429, 429}));
    // The token holder on the same address is untouched by it, until her own window fills.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.post(id, RouterFixture::rpc(10 + i, "ping")).statusCode, 200) << i;
    const RemoteOutboundResponse own = f.post(id, RouterFixture::rpc(20, "ping"));
    EXPECT_EQ(own.statusCode, 429);
    EXPECT_EQ(bodyOf(own)["error_code"], "ERR_RATE_LIMIT_EXCEEDED");
    // Another operator has a window of its own.
    EXPECT_EQ(f.router->handle(RouterFixture::request("POST", "/mcp", RouterFixture::initializeBody(), {}, "bob"))
                  .statusCode,
              200);
    f.clock.advance(10);
    EXPECT_EQ(f.post(id, RouterFixture::rpc(21, "ping")).statusCode, 200);
}

TEST(StreamableHTTPRouterTest, ALargeBodyIsParsedOnlyOnceItsCallerIsKnown) {
    RouterFixture f;
    // The id of a refusal shows whether the body was read: a small body's
    // refusal carries it, a large one's is refused unread (id null) until the
    // token has verified.
    const std::string small = RouterFixture::toolCall(7, "desktop_status");
    const std::string large = small + std::string(StreamableHTTPRouter::quickRequestBodyLimit, ' ');
    struct Case {
        const char* label;
        const std::string& body;
        std::map<std::string, std::string> headers;
        std::optional<std::string> token;
        int64_t status;
        Json id;
    };
    const Case cases[] = {
        {"small, no token", small, {}, std::nullopt, 401, 7},
        {"large, no token", large, {}, std::nullopt, 401, nullptr},
        {"large, forged token", large, {}, "forged", 401, nullptr},
        {"large, foreign origin", large, {{"Origin", "https://evil.example"}}, "alice", 403, nullptr},
        {"large, valid token, no session", large, {}, "alice", 404, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RemoteOutboundResponse reply =
            f.router->handle(RouterFixture::request("POST", "/mcp", c.body, c.headers, c.token));
        EXPECT_EQ(reply.statusCode, c.status) << reply.body;
        EXPECT_EQ(bodyOf(reply)["id"], c.id);
    }
    // A large body of the token holder is served.
    const std::string id = f.openSession();
    const RemoteOutboundResponse served = f.post(id, large);
    EXPECT_EQ(served.statusCode, 200) << served.body;
    EXPECT_EQ(bodyOf(served)["id"], 7);
}

TEST(StreamableHTTPRouterTest, TheHeadScreenRefusesOnlyUnknownCallersOfLargeBodies) {
    RouterFixture f({.maxRequestsPerWindow = 3});
    constexpr uint64_t kLarge = StreamableHTTPRouter::quickRequestBodyLimit + 1;
    const auto screen = [&](std::optional<std::string> token, uint64_t bodyBytes,
                            std::map<std::string, std::string> headers = {}) {
        return f.router->refuseBeforeBody(
            RouterFixture::request("POST", "/mcp", "", std::move(headers), token), bodyBytes);
    };
    struct Case {
        const char* label;
        std::optional<RemoteOutboundResponse> refusal;
        std::optional<int64_t> status;
    };
    const Case cases[] = {
        {"small body, no token", screen(std::nullopt, kLarge - 1), std::nullopt},
        {"valid token", screen("alice", kLarge), std::nullopt},
        {"foreign host", screen("alice", kLarge, {{"Host", "evil.example"}}), 403},
        {"no token", screen(std::nullopt, kLarge), 401},
        {"forged token", screen("forged", kLarge), 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(c.refusal.has_value(), c.status.has_value());
        if (!c.refusal) continue;
        EXPECT_EQ(c.refusal->statusCode, *c.status);
        EXPECT_EQ(bodyOf(*c.refusal)["id"], nullptr);
    }
    // Refused heads count in their address's window (two of three so far);
    // admitted ones in no window: the holder's own requests are counted when
    // routed.
    EXPECT_FALSE(screen(std::nullopt, kLarge - 1).has_value());
    EXPECT_EQ(screen(std::nullopt, kLarge)->statusCode, 401);
    EXPECT_EQ(screen(std::nullopt, kLarge)->statusCode, 429);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(screen("alice", kLarge).has_value()) << i;
    EXPECT_EQ(
        f.router->handle(RouterFixture::request("POST", "/mcp", RouterFixture::initializeBody())).statusCode,
        200);
}

TEST(StreamableHTTPRouterTest, OnlyTokenlessRequestsPingsAndNotificationsAreQuick) {
    using F = RouterFixture;
    const std::string ping = F::rpc(1, "ping");
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    struct Case {
        const char* label;
        RemoteInboundRequest request;
        bool quick;
    };
    const Case cases[] = {
        {"token-less tool call",
         F::request("POST", "/mcp", F::toolCall(1, "desktop_click"), {}, std::nullopt), true},
        {"empty bearer header",
         F::request("POST", "/mcp", F::toolCall(1, "desktop_click"), {{"Authorization", ""}}, std::nullopt),
         true},
        {"ping", F::request("POST", "/mcp", ping), true},
        {"ping with a query", F::request("POST", "/mcp?x=1", ping), true},
        {"notification", F::request("POST", "/mcp", notification), true},
        {"batch of pings and notifications",
         F::request("POST", "/mcp", "[" + ping + "," + notification + "]"), true},
        {"batch with a tool call",
         F::request("POST", "/mcp", "[" + ping + "," + F::toolCall(2, "desktop_status") + "]"), false},
        {"empty batch", F::request("POST", "/mcp", "[]"), false},
        {"tools/list", F::request("POST", "/mcp", F::rpc(1, "tools/list")), false},
        {"tool call", F::request("POST", "/mcp", F::toolCall(1, "desktop_status")), false},
        {"initialize", F::request("POST", "/mcp", F::initializeBody()), false},
        {"a reply without a method", F::request("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"result":{}})"),
         false},
        {"not JSON", F::request("POST", "/mcp", "ping"), false},
        {"ping to the approval route", F::request("POST", "/mcp/approve", ping), false},
        {"token-less request with a large body",
         F::request("POST", "/mcp", F::toolCall(1, "desktop_click") + std::string(5000, ' '), {},
                    std::nullopt),
         true},
        {"ping padded past the quick size", F::request("POST", "/mcp", ping + std::string(5000, ' ')), false},
        {"GET", F::request("GET", "/mcp", ""), false},
        {"DELETE", F::request("DELETE", "/mcp", ""), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamableHTTPRouter::answersAtOnce(c.request), c.quick) << c.label;
    }
}

// A message in the plain form clients send is read without a DOM; the same
// message with one character escaped ("2\u002e0" is "2.0") needs the full
// parser. Both readings must agree on whether it is quick and on what the
// router inspects, for every kind of message and id.
TEST(StreamableHTTPRouterTest, APlainMessageReadsAsTheSameMessageWrittenWithAnEscape) {
    using F = RouterFixture;
    struct Case {
        std::string_view body;  // plain form; its "2.0" is escaped for the other reading
        bool quick;
        std::optional<JSONRPCId> id;
    };
    const Case cases[] = {
        {.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})", .quick = true, .id = JSONRPCId::number(1)},
        {.body = R"({ "method" : "ping", "id" : -7, "jsonrpc" : "2.0" })", .quick = true,
         .id = JSONRPCId::number(-7)},
        {.body = R"({"jsonrpc":"2.0","id":999999999999999999,"method":"ping"})", .quick = true,
         .id = JSONRPCId::number(999999999999999999)},
        {.body = R"({"jsonrpc":"2.0","id":"a-1","method":"ping","params":{"x":[1,{"y":null}]}})", .quick = true,
         .id = JSONRPCId::string("a-1")},
        {.body = R"({"jsonrpc":"2.0","id":"","method":"ping"})", .quick = true, .id = JSONRPCId::string("")},
        {.body = R"({"jsonrpc":"2.0","id":2,"method":"notifications/cancelled"})", .quick = true,
         .id = JSONRPCId::number(2)},
        {.body = R"({"jsonrpc":"2.0","id":3,"method":"Ping"})", .quick = false, .id = JSONRPCId::number(3)},
        {.body = R"({"jsonrpc":"2.0","id":4,"method":"notifications"})", .quick = false,
         .id = JSONRPCId::number(4)},
        {.body = R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", .quick = false, .id = JSONRPCId::number(5)},
        {.body = R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{}})", .quick = false,
         .id = JSONRPCId::number(6)},
        {.body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"click","arguments":{"approval_ticket":"t"}}})",
         .quick = false, .id = JSONRPCId::number(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string escaped(c.body);
        escaped.replace(escaped.find("\"2.0\""), 5, R"("2\u002e0")");
        const RPCBodyInspection plain = StreamableHTTPRouter::inspectRPCBodyDetailed(c.body);
        EXPECT_EQ(plain, StreamableHTTPRouter::inspectRPCBodyDetailed(escaped));
        EXPECT_EQ(plain.requestId, c.id);
        EXPECT_EQ(StreamableHTTPRouter::answersAtOnce(F::request("POST", "/mcp", std::string(c.body))), c.quick);
        EXPECT_EQ(StreamableHTTPRouter::answersAtOnce(F::request("POST", "/mcp", escaped)), c.quick);
    }
}

TEST(StreamableHTTPRouterTest, ProtocolVersionHeaderAndLockScopeAreChecked) {
    RouterFixture f({.withCoordinator = true});
    const std::string id = f.openSession("alice", {{"MCP-Protocol-Version", "2025-06-18"}});
    for (const char* version : {"2024-11-05", "2025-03-26", " 2025-06-18 "}) {
        EXPECT_EQ(f.post(id, RouterFixture::rpc(2, "ping"), "alice", {{"MCP-Protocol-Version", version}}).statusCode,
                  200)
            << version;
    }
    for (const char* version : {"garbage", "", "2025-06-19"}) {
        SCOPED_TRACE(version);
        const RemoteOutboundResponse refused =
            f.post(id, RouterFixture::rpc(3, "ping"), "alice", {{"MCP-Protocol-Version", version}});
        EXPECT_EQ(refused.statusCode, 400);
        EXPECT_EQ(bodyOf(refused)["id"], 3);
        EXPECT_EQ(bodyOf(refused)["error"]["code"], -32600);
    }
    (void)f.router->handle(RouterFixture::request("DELETE", "/mcp", "", {{"Mcp-Session-Id", id}}));

    // An initialize negotiates from its body whatever its header names (a
    // client may send its own newest revision there); the header then binds
    // the session's later requests.
    for (const char* version : {"2025-11-25", "garbage", ""}) {
        SCOPED_TRACE(version);
        const std::string body = RouterFixture::rpc(
            7, "initialize",
            Json{{"protocolVersion", "2025-11-25"},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
        const RemoteOutboundResponse opened =
            f.router->handle(RouterFixture::request("POST", "/mcp", body, {{"MCP-Protocol-Version", version}}));
        ASSERT_EQ(opened.statusCode, 200) << opened.body;
        EXPECT_EQ(bodyOf(opened)["result"]["protocolVersion"], "2025-06-18");
        const std::string session = opened.headers.at("Mcp-Session-Id");
        EXPECT_EQ(f.post(session, RouterFixture::rpc(8, "ping"), "alice", {{"MCP-Protocol-Version", version}})
                      .statusCode,
                  400);
        EXPECT_EQ(f.post(session, RouterFixture::rpc(9, "ping"), "alice", {{"MCP-Protocol-Version", "2025-06-18"}})
                      .statusCode,
                  200);
        (void)f.router->handle(RouterFixture::request("DELETE", "/mcp", "", {{"Mcp-Session-Id", session}}));
    }

    // Lock scopes are plain bytes: no letters outside ASCII, nothing longer than 128.
    const std::string scopes[] = {std::string(129, 'a'), "caf\xc3\xa9", "a/b", "a.b", std::string(601, 'x')};
    for (const std::string& scope : scopes) {
        SCOPED_TRACE(scope.size());
        const RemoteOutboundResponse refused = f.router->handle(
            RouterFixture::request("POST", "/mcp", RouterFixture::initializeBody(), {{"X-Kestrane-Lock-Scope", scope}}));
        EXPECT_EQ(refused.statusCode, 400);
        EXPECT_EQ(bodyOf(refused)["message"], "Invalid X-Kestrane-Lock-Scope header.");
    }
    const RemoteOutboundResponse accepted = f.router->handle(RouterFixture::request(
        "POST", "/mcp", RouterFixture::initializeBody(), {{"X-Kestrane-Lock-Scope", std::string(128, 'A') }}));
    EXPECT_EQ(accepted.statusCode, 200) << accepted.body;
}

TEST(StreamableHTTPRouterTest, LocalSessionsAreBoundToTheirOperatorAndNeverReused) {
    RouterFixture f;
    const std::string id = f.openSession();
    ASSERT_FALSE(id.empty());

    const RemoteOutboundResponse listed = f.post(id, RouterFixture::rpc(2, "tools/list"));
    EXPECT_EQ(listed.statusCode, 200);
    EXPECT_EQ(listed.headers.at("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(listed.headers.at("Mcp-Session-Id"), id);
    EXPECT_TRUE(bodyOf(listed)["result"]["tools"].is_array());

    struct Case {
        std::string_view name;
        RemoteOutboundResponse reply;
        int status;
        std::string_view message;
    };
    const Case before[] = {
        {"other operator", f.post(id, RouterFixture::rpc(3, "ping"), "bob"), 401,
         "Mcp-Session-Id belongs to a different operator."},
        {"no header", f.router->handle(RouterFixture::request("POST", "/mcp", RouterFixture::rpc(3, "ping"))), 404,
         "Missing Mcp-Session-Id header."},
        {"unknown", f.post("nope", RouterFixture::rpc(3, "ping")), 404, "Unknown Mcp-Session-Id 'nope'."},
        {"initialize reusing an id", f.post(id, RouterFixture::initializeBody()), 404,
         "Initialize must not reuse a closed or unknown Mcp-Session-Id."},
        {"delete by another operator",
         f.router->handle(RouterFixture::request("DELETE", "/mcp", "", {{"Mcp-Session-Id", id}}, "bob")), 401,
         "Mcp-Session-Id belongs to a different operator."},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.statusCode, c.status);
        EXPECT_EQ(bodyOf(c.reply)["message"], c.message);
    }

    const RemoteOutboundResponse deleted =
        f.router->handle(RouterFixture::request("DELETE", "/mcp", "", {{"Mcp-Session-Id", " " + id + "\n"}}));
    EXPECT_EQ(deleted.statusCode, 204);
    EXPECT_TRUE(deleted.headers.empty());
    EXPECT_TRUE(deleted.body.empty());

    const RemoteOutboundResponse again =
        f.router->handle(RouterFixture::request("DELETE", "/mcp", "", {{"Mcp-Session-Id", id}}));
    EXPECT_EQ(bodyOf(again)["message"], "Mcp-Session-Id '" + id + "' has already been closed.");
    const RemoteOutboundResponse later = f.post(id, RouterFixture::rpc(4, "ping"));
    EXPECT_EQ(later.statusCode, 404);
    EXPECT_EQ(bodyOf(later)["message"], "Mcp-Session-Id '" + id + "' has been closed.");
    EXPECT_EQ(bodyOf(f.router->handle(RouterFixture::request("DELETE", "/mcp", "")))["message"],
              "Missing Mcp-Session-Id header on DELETE /mcp.");

    // A blank session header does not stop an initialize.
    EXPECT_EQ(f.post(" \t", RouterFixture::initializeBody()).statusCode, 200);
}

TEST(StreamableHTTPRouterTest, EventStreamAnswersAndTheirReplay) {
    RouterFixture f;
    const std::string id = f.openSession();
    const std::map<std::string, std::string> sseOnly = {{"Accept", "Text/Event-Stream"}};

    const RemoteOutboundResponse both =
        f.post(id, RouterFixture::rpc(2, "ping"), "alice", {{"Accept", "application/json, text/event-stream"}});
    EXPECT_FALSE(both.isSSEStream);
    const RemoteOutboundResponse first = f.post(id, RouterFixture::rpc(3, "ping"), "alice", sseOnly);
    EXPECT_TRUE(first.isSSEStream);
    EXPECT_EQ(first.headers, (std::map<std::string, std::string>{{"Cache-Control", "no-cache"},
                                                                  {"Content-Type", "text/event-stream"},
                                                                  {"Mcp-Session-Id", id}}));
    // The initialize answer was event 1 and the plain JSON ping event 2.
    EXPECT_TRUE(first.body.starts_with("id: 3\nevent: message\ndata: {")) << first.body;

    for (int64_t n = 4; n <= 70; ++n) (void)f.post(id, RouterFixture::rpc(n, "ping"));
    auto replay = [&](std::optional<std::string> lastEventId) {
        std::map<std::string, std::string> headers = {{"Mcp-Session-Id", id}};
        if (lastEventId) headers["Last-Event-ID"] = *lastEventId;
        return f.router->handle(RouterFixture::request("GET", "/mcp?stream=1", "", headers));
    };
    const RemoteOutboundResponse all = replay("0");
    EXPECT_EQ(all.statusCode, 200);
    EXPECT_TRUE(all.isSSEStream);
    EXPECT_TRUE(all.body.starts_with("id: 7\n")) << all.body.substr(0, 40);
    EXPECT_NE(all.body.find("id: 70\n"), std::string::npos);
    EXPECT_EQ(f.router->bufferedEventIds(id).size(), 64u);
    EXPECT_EQ(replay(" not a number ").body, all.body);
    // Without Last-Event-ID there is nothing to resume: answers already
    // delivered are not sent again.
    for (const std::optional<std::string>& absent : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        const RemoteOutboundResponse refused = replay(absent);
        EXPECT_EQ(refused.statusCode, 405);
        EXPECT_FALSE(refused.isSSEStream);
        EXPECT_EQ(refused.headers.at("Allow"), "POST, DELETE");
        EXPECT_EQ(bodyOf(refused)["error_code"], "METHOD_NOT_ALLOWED");
    }
    EXPECT_TRUE(replay("70").body.empty());
    EXPECT_TRUE(replay("69").body.starts_with("id: 70\n"));
}

TEST(StreamableHTTPRouterTest, CommanderToolsNeedTheCommanderProfileOnBothSides) {
    RouterFixture accessibility;
    // Refused before any session check: no session header at all.
    for (const std::string name : {"fs_read", "fs-read", "clipboard_read", "screenshot", "kestrane_memory_list"}) {
        SCOPED_TRACE(name);
        const RemoteOutboundResponse reply = accessibility.router->handle(
            RouterFixture::request("POST", "/mcp", RouterFixture::toolCall(5, name), {}, "boss"));
        EXPECT_EQ(reply.statusCode, 403);
        EXPECT_EQ(bodyOf(reply)["error_code"], "ERR_PROFILE_TOOL_DISABLED");
        EXPECT_EQ(bodyOf(reply)["error"]["code"], -32601);
        EXPECT_EQ(bodyOf(reply)["id"], 5);
    }

    RouterFixture commander({.profile = CapabilityProfile::commander});
    const std::string id = commander.openSession("alice");
    EXPECT_EQ(commander.post(id, RouterFixture::toolCall(6, "fs_read"), "alice").statusCode, 403);
    // A commander token on a commander server gets past the gate to the engine.
    const std::string bossSession = commander.openSession("boss");
    EXPECT_EQ(commander.post(bossSession, RouterFixture::toolCall(7, "fs_read"), "boss").statusCode, 200);
}

TEST(StreamableHTTPRouterTest, DeletingASessionGivesTheTokenAFreshTurnBudget) {
    RouterFixture f;
    f.tokens->add("once", "op_once", CapabilityProfile::accessibility, 1);
    const std::string first = f.openSession("once");
    EXPECT_EQ(f.post(first, RouterFixture::toolCall(2, "status"), "once").statusCode, 200);
    const RemoteOutboundResponse spent = f.post(first, RouterFixture::toolCall(3, "status"), "once");
    EXPECT_EQ(spent.statusCode, 429);
    EXPECT_EQ(bodyOf(spent)["error_code"], "ERR_TURN_BUDGET_EXHAUSTED");
    // Requests without a tool call do not count.
    EXPECT_EQ(f.post(first, RouterFixture::rpc(4, "tools/list"), "once").statusCode, 200);

    EXPECT_EQ(f.router->handle(RouterFixture::request("DELETE", "/mcp", "", {{"Mcp-Session-Id", first}}, "once"))
                  .statusCode,
              204);
    const std::string second = f.openSession("once");
    EXPECT_EQ(f.post(second, RouterFixture::toolCall(5, "status"), "once").statusCode, 200);
}

TEST(StreamableHTTPRouterTest, TheEngineRunsWithoutTheReplayLock) {
    RouterFixture f;
    const std::string id = f.openSession();
    size_t seenInside = 0;
    // Taking the router's lock from inside the engine deadlocks if the router holds it there.
    f.service->beforeEach = [&](const std::string&) { seenInside = f.router->bufferedSessionCount(); };
    EXPECT_EQ(f.post(id, RouterFixture::toolCall(2, "status")).statusCode, 200);
    EXPECT_EQ(seenInside, 1u);
}

TEST(StreamableHTTPRouterTest, SignedApprovals) {
    RouterFixture f;
    const RemoteOutboundResponse approved = f.router->handle(RouterFixture::request(
        "POST", "/mcp/approve",
        R"({"deviceId":"d","ticketId":"t-1","operatorKeyId":"op","nonceHex":"00","signatureBase64":"AA=="})"));
    EXPECT_EQ(approved.statusCode, 200);
    EXPECT_EQ(bodyOf(approved), (Json{{"ok", true}, {"status", "approved"}, {"ticketId", "t-1"}}));

    const RemoteOutboundResponse malformed =
        f.router->handle(RouterFixture::request("POST", "/mcp/approve", R"({"ticketId":"t-1"})"));
    EXPECT_EQ(malformed.statusCode, 403);
    EXPECT_EQ(bodyOf(malformed)["message"], "Malformed signed approval request payload.");

    // An approval is parsed only within the size one can have.
    const std::string approval =
        R"({"deviceId":"d","ticketId":"t-2","operatorKeyId":"op","nonceHex":"00","signatureBase64":"AA=="})";
    const std::string padded =
        approval + std::string(StreamableHTTPRouter::maxSignedApprovalBodyBytes - approval.size(), ' ');
    EXPECT_EQ(f.router->handle(RouterFixture::request("POST", "/mcp/approve", padded)).statusCode, 200);
    const RemoteOutboundResponse oversized =
        f.router->handle(RouterFixture::request("POST", "/mcp/approve", padded + " "));
    EXPECT_EQ(oversized.statusCode, 413);
    EXPECT_EQ(bodyOf(oversized)["message"], "A signed approval request is at most 8192 bytes.");

    auto tokens = std::make_shared<testing::FakeTokens>();
    tokens->add("alice", "op_alice");
    StreamableHTTPRouter withoutVerifier(testing::testServeConfig(), f.engine, tokens, nullptr, nullptr, nullptr,
                                         nullptr, f.clock);
    const RemoteOutboundResponse refused =
        withoutVerifier.handle(RouterFixture::request("POST", "/mcp/approve", "{}"));
    EXPECT_EQ(refused.statusCode, 403);
    EXPECT_EQ(bodyOf(refused)["message"], "Signed approval verifier is not configured.");
}

// ---------------------------------------------------------------------------
// With the session coordinator

TEST(StreamableHTTPRouterTest, AnUndeliveredMutatingCallPausesEverythingButSignedApprovals) {
    RouterFixture f({.withCoordinator = true});
    MockRemoteTransportDriver transport;
    transport.startServerWithDeliveryTracking(testing::testServeConfig(),
                                              [&](const RemoteInboundRequest& request, const auto& tracker) {
                                                  return f.router->handleWithDeliveryTracking(request, tracker);
                                              });
    auto send = [&](const std::string& sessionId, const std::string& body, bool failWrite = false) {
        std::map<std::string, std::string> headers;
        if (!sessionId.empty()) headers["Mcp-Session-Id"] = sessionId;
        return transport.simulateHTTPRequest(RouterFixture::request("POST", "/mcp", body, headers), failWrite);
    };
    const RemoteOutboundResponse opened = send("", RouterFixture::initializeBody());
    ASSERT_EQ(opened.statusCode, 200) << opened.body;
    const std::string id = opened.headers.at("Mcp-Session-Id");
    EXPECT_TRUE(f.coordinator->isSessionOpen(id));

    // Delivered: nothing happens.
    EXPECT_EQ(send(id, RouterFixture::toolCall(2, "click", {{"ref", "r1"}})).statusCode, 200);
    EXPECT_FALSE(f.coordinator->isPausedOnDisconnect());

    (void)send(id, RouterFixture::toolCall(3, "click", {{"ref", "r1"}}), true);
    EXPECT_TRUE(f.coordinator->isPausedOnDisconnect());

    const RemoteOutboundResponse paused = send(id, RouterFixture::rpc(4, "ping"));
    EXPECT_EQ(paused.statusCode, 503);
    const Json body = bodyOf(paused);
    EXPECT_EQ(body["error_code"], "ERR_SESSION_PAUSED_ON_DISCONNECT");
    EXPECT_EQ(body["id"], 4);
    EXPECT_EQ(body["recovery_command"], "kestrane resume");
    EXPECT_EQ(body["interrupted_action"]["tool"], "desktop_click");
    EXPECT_EQ(body["error"]["data"]["recovery_command"], "kestrane resume");
    EXPECT_EQ(body["error"]["data"]["interrupted_action"], body["interrupted_action"]);

    const RemoteOutboundResponse approve = transport.simulateHTTPRequest(RouterFixture::request(
        "POST", "/mcp/approve",
        R"({"deviceId":"d","ticketId":"t-2","operatorKeyId":"op","nonceHex":"00","signatureBase64":"AA=="})"));
    EXPECT_EQ(approve.statusCode, 200);

    f.coordinator->resumeFromDisconnectPause("me");
    EXPECT_EQ(send(id, RouterFixture::rpc(5, "ping")).statusCode, 200);
}

TEST(StreamableHTTPRouterTest, ARestartedClientGetsItsScopeAtOnceAndOthersAreToldWhenToRetry) {
    RouterFixture f({.withCoordinator = true});
    f.tokens->add("alice-again", "op_alice");
    const std::string first = f.openSession("alice");
    ASSERT_EQ(f.post(first, RouterFixture::rpc(2, "tools/list")).statusCode, 200);

    // The same operator's next client, without DELETE, under another token:
    // the earlier session ends and the new one holds "default".
    const std::string second = f.openSession("alice-again");
    EXPECT_NE(second, first);
    EXPECT_EQ(f.coordinator->activeSession(second)->localLockSessionId, "default");
    const RemoteOutboundResponse gone = f.post(first, RouterFixture::rpc(3, "ping"));
    EXPECT_EQ(gone.statusCode, 404);

    // Another operator waits out the idle limit, and is told how long.
    for (const auto& [elapsed, seconds] : {std::pair<double, std::string>{0, "15"}, {6.2, "9"}}) {
        SCOPED_TRACE(seconds);
        f.clock.advance(elapsed);
        const RemoteOutboundResponse refused = f.router->handle(
            RouterFixture::request("POST", "/mcp", RouterFixture::initializeBody(5), {}, "bob"));
        EXPECT_EQ(refused.statusCode, 409);
        EXPECT_EQ(refused.headers, (std::map<std::string, std::string>{
                                       {"Content-Type", "application/json; charset=utf-8"}, {"Retry-After", seconds}}));
        const Json body = bodyOf(refused);
        EXPECT_EQ(body["error_code"], "ERR_SESSION_LOCKED");
        EXPECT_EQ(body["message"], "Remote desktop session is currently locked by active operator 'op_alice'. Retry in " +
                                       seconds + " seconds.");
        EXPECT_EQ(body["id"], 5);
    }
    // Errors without a retry time carry no such header.
    EXPECT_EQ(gone.headers.count("Retry-After"), 0u);
}

TEST(StreamableHTTPRouterTest, LockScopeHeadersMustBeLockIds) {
    RouterFixture f({.withCoordinator = true});
    const std::string runtime = f.dir / "runtime";
    for (const std::string& scope : std::vector<std::string>{"../../x", "a/b", "lock-x", std::string(129, 's'),
                                                             std::string("a\0b", 3)}) {
        SCOPED_TRACE(scope);
        const RemoteOutboundResponse reply = f.router->handle(RouterFixture::request(
            "POST", "/mcp", RouterFixture::initializeBody(7), {{"X-Kestrane-Lock-Scope", scope}}));
        EXPECT_EQ(reply.statusCode, 400);
        const Json body = bodyOf(reply);
        EXPECT_EQ(body["error_code"], "ERR_SESSION_NOT_FOUND");
        EXPECT_EQ(body["message"], "Invalid X-Kestrane-Lock-Scope header.");
        EXPECT_EQ(body["error"]["code"], -32007);
        EXPECT_EQ(body["id"], 7);
    }
    EXPECT_FALSE(testing::exists(runtime));
    EXPECT_EQ(f.coordinator->activeSessionCount(), 0);

    const std::string id = f.openSession("alice", {{"X-Kestrane-Lock-Scope", " team_1\t"}});
    EXPECT_TRUE(testing::exists(runtime + "/session-lock-team_1.json"));
    EXPECT_EQ(f.coordinator->activeSession(id)->localLockSessionId, "team_1");
    // Without the header, the accessibility profile shares "default".
    const std::string other = f.openSession("alice");
    EXPECT_EQ(f.coordinator->activeSession(other)->localLockSessionId, "default");

    RouterFixture commander({.withCoordinator = true, .profile = CapabilityProfile::commander});
    const std::string mine = commander.openSession("alice");
    const std::string scope = commander.coordinator->activeSession(mine)->localLockSessionId;
    EXPECT_TRUE(scope.starts_with("commander-op_alice-")) << scope;
    EXPECT_EQ(scope.size(), std::string("commander-op_alice-").size() + 36);
}

TEST(StreamableHTTPRouterTest, BuffersOfEndedSessionsAreSweptAtMostOncePerSecond) {
    RouterFixture f({.withCoordinator = true});
    const std::string kept = f.openSession("alice", {{"X-Kestrane-Lock-Scope", "one"}});
    const std::string ended = f.openSession("alice", {{"X-Kestrane-Lock-Scope", "two"}});
    (void)f.post(ended, RouterFixture::rpc(2, "ping"));
    EXPECT_EQ(f.router->bufferedSessionCount(), 2u);

    f.coordinator->terminateSession(ended);
    f.clock.advance(0.5);
    (void)f.post(kept, RouterFixture::rpc(3, "ping"));
    EXPECT_EQ(f.router->bufferedSessionCount(), 2u);  // swept less than a second ago
    f.clock.advance(0.6);
    (void)f.post(kept, RouterFixture::rpc(4, "ping"));
    EXPECT_EQ(f.router->bufferedSessionCount(), 1u);
    EXPECT_TRUE(f.router->bufferedEventIds(ended).empty());
    EXPECT_EQ(f.router->bufferedEventIds(kept).size(), 3u);

    // A DELETE sweeps at once.
    const std::string third = f.openSession("alice", {{"X-Kestrane-Lock-Scope", "three"}});
    f.coordinator->terminateSession(third);
    EXPECT_EQ(f.router->handle(RouterFixture::request("DELETE", "/mcp", "", {{"Mcp-Session-Id", kept}})).statusCode,
              204);
    EXPECT_EQ(f.router->bufferedSessionCount(), 0u);
}

TEST(StreamableHTTPRouterTest,
     OnTheReadingThreadALockHeldElsewhereHandsThePingOverAndStrangersAreStillRefused) {
    RouterFixture f({.withCoordinator = true});
    const std::string session = f.openSession();
    const auto ping = [&](int64_t id, std::optional<std::string> token = "alice") {
        return RouterFixture::request("POST", "/mcp", RouterFixture::rpc(id, "ping"),
                                      {{"Mcp-Session-Id", session}}, std::move(token));
    };
    ASSERT_EQ(f.router->handle(ping(2)).statusCode, 200);

    // The session's lock file changed, so the next renewal reads it under the
    // lock another process holds (here: another open file description).
    const std::string runtime = f.dir / "runtime";
    const std::string lockFile = runtime + "/session-lock-default.json";
    const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lockFile.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const int held = ::open((runtime + "/" + std::string(SessionLockManager::companionLockFileName)).c_str(),
                            O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    {
        const RemoteReadingThread::Scope readingThread;
        const TrackedResponse handedOver = f.router->handleWithDeliveryTracking(ping(3), nullptr);
        EXPECT_TRUE(handedOver.handOverToPool);
        // Strangers are refused from the reading thread as ever.
        for (const std::optional<std::string>& token :
             {std::optional<std::string>(), std::optional<std::string>("x.y")}) {
            const TrackedResponse refused = f.router->handleWithDeliveryTracking(ping(4, token), nullptr);
            EXPECT_FALSE(refused.handOverToPool);
            EXPECT_EQ(refused.response.statusCode, 401);
        }
        EXPECT_TRUE(f.router->handleWithDeliveryTracking(ping(5), nullptr).handOverToPool);
    }
    // On a pool thread the same request waits for the lock and is answered.
    std::future<TrackedResponse> pooled = std::async(
        std::launch::async, [&] { return f.router->handleWithDeliveryTracking(ping(6), nullptr); });
    // While it waits it holds the coordinator's lock: a stranger on the
    // reading thread is still refused at once, with the sweep of ended
    // sessions' buffers (which asks the coordinator) due again.
    struct stat lockStat {};
    ASSERT_EQ(::fstat(held, &lockStat), 0);
    ASSERT_TRUE(testing::eventually([&] {
        std::ifstream locks("/proc/locks");
        const std::string inode = ":" + std::to_string(lockStat.st_ino) + " ";
        for (std::string line; std::getline(locks, line);) {
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
        }
        return false;
    }));
    f.clock.advance(2);
    std::future<TrackedResponse> stranger = std::async(std::launch::async, [&] {
        const RemoteReadingThread::Scope readingThread;
        return f.router->handleWithDeliveryTracking(ping(8, std::nullopt), nullptr);
    });
    EXPECT_EQ(stranger.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(::flock(held, LOCK_UN), 0);
    EXPECT_EQ(stranger.get().response.statusCode, 401);
    const TrackedResponse answered = pooled.get();
    EXPECT_FALSE(answered.handOverToPool);
    EXPECT_EQ(answered.response.statusCode, 200) << answered.response.body;
    EXPECT_EQ(bodyOf(answered.response)["id"], 6);
    ::close(held);
    // With the lock free the reading thread answers itself.
    const RemoteReadingThread::Scope readingThread;
    const TrackedResponse quick = f.router->handleWithDeliveryTracking(ping(7), nullptr);
    EXPECT_FALSE(quick.handOverToPool);
    EXPECT_EQ(quick.response.statusCode, 200);
}

}  // namespace
}  // namespace kestrane
