#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/RemoteError.h"
#include "remote/http/RebindAndBudgetGate.h"

namespace kestrane {
namespace {

RemoteServeConfig serveConfig(std::string host, std::vector<std::string> allowedHosts = {},
                              std::vector<std::string> allowedOrigins = {}, int64_t maxRequests = 300,
                              double window = 60, int64_t maxBody = 1048576) {
    return RemoteServeConfig(std::move(host), 8765, std::nullopt, std::nullopt, std::move(allowedHosts),
                             std::move(allowedOrigins), CapabilityProfile::accessibility, true, maxRequests, window,
                             maxBody);
}

RemoteInboundRequest request(RemoteInboundRequest::Headers headers, std::string body = "",
                             std::string address = "10.0.0.1:50000") {
    return RemoteInboundRequest("POST", "/mcp", std::move(headers), std::move(body), std::move(address));
}

// The code of the refusal, or "" when the request passes.
std::string hostOriginOutcome(const RebindAndBudgetGate& gate, const RemoteInboundRequest& r) {
    try {
        gate.validateHostAndOrigin(r);
        return "";
    } catch (const RemoteError& e) {
        return std::string(e.codeText());
    }
}

constexpr const char* kRebind = "ERR_HOST_REBIND_BLOCKED";
constexpr const char* kOrigin = "ERR_ORIGIN_FORBIDDEN";

TEST(RebindAndBudgetGateTest, HostsPermittedPerBindHost) {
    struct Case {
        std::string bind;
        std::vector<std::string> extra;
        std::string host;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {}, "127.0.0.1:8765", ""},
        {"127.0.0.1", {}, " 127.0.0.1 ", ""},
        {"127.0.0.1", {}, "localhost:8765", kRebind},
        {"127.0.0.1", {}, "127.0.0.1:8766", kRebind},
        {"localhost", {}, "LOCALHOST:8765", ""},
        {"localhost", {}, "127.0.0.1:8765", ""},
        {"localhost", {}, "[::1]:8765", kRebind},
        {"::1", {}, "[::1]:8765", ""},
        {"[::1]", {}, "::1", ""},
        {"::1", {}, "::1:8765", kRebind},
        {"Mac.Example", {}, "mac.example:8765", ""},
        {"0.0.0.0", {}, "0.0.0.0:8765", kRebind},
        {"::", {}, "127.0.0.1", kRebind},
        {"", {}, "", kRebind},
        {"0.0.0.0", {" Studio.Local "}, "studio.local", ""},
        {"0.0.0.0", {"studio.local"}, "studio.local:8765", kRebind},
        {"0.0.0.0", {"studio.local:8765"}, "studio.local:8765", ""},
        // Trimmed and lower-cased beyond ASCII as well.
        {"127.0.0.1", {}, "127.0.0.1:8765\t", ""},
        {"127.0.0.1", {}, "127.0.0.1:8765\u00a0", ""},
        {"127.0.0.1", {}, "\u3000127.0.0.1:8765", ""},
        {"Mac.\u00c9xample", {}, "MAC.\u00c9XAMPLE:8765", ""},
        {"mac.example", {}, "MAC.\u00c9XAMPLE:8765", kRebind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind + " <- " + c.host);
        const RebindAndBudgetGate gate(serveConfig(c.bind, c.extra));
        EXPECT_EQ(hostOriginOutcome(gate, request({{"Host", c.host}})), c.want);
    }
    const RebindAndBudgetGate gate(serveConfig("127.0.0.1", {}, {"https://app.example"}));
    EXPECT_EQ(hostOriginOutcome(gate, request({{"Origin", "https://app.example"}})), kRebind);
}

TEST(RebindAndBudgetGateTest, FetchMetadataAndOrigins) {
    struct Case {
        std::vector<std::string> origins;
        RemoteInboundRequest::Headers headers;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, {{"Sec-Fetch-Site", " Cross-Site "}}, kOrigin},
        {{"*"}, {{"Sec-Fetch-Site", "CROSS-SITE"}, {"Origin", "https://a.example"}}, kOrigin},
        {{}, {{"Sec-Fetch-Site", "same-origin"}}, ""},
        {{}, {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://a.example"}}, kOrigin},
        {{}, {{"Origin", "https://a.example"}}, kOrigin},
        {{" https://a.example "}, {{"Origin", "https://a.example"}}, ""},
        {{" https://a.example "}, {{"origin", " https://a.example\n"}}, ""},
        {{"https://a.example"}, {{"Origin", "https://A.example"}}, kOrigin},
        {{"https://a.example"}, {{"Origin", "   "}}, kOrigin},
        {{"https://a.example"}, {{"Origin", ""}}, kOrigin},
        {{"", " "}, {{"Origin", ""}}, kOrigin},
        {{" * "}, {{"Origin", "https://anything.example"}}, ""},
        {{"*", "https://a.example"}, {{"Origin", "null"}}, ""},
        {{"https://a.example"}, {{"Origin", "https://a.example\u3000"}}, ""},
        {{"https://a.example"}, {{"Origin", "\u0085https://a.example"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.headers));
        const RebindAndBudgetGate gate(serveConfig("127.0.0.1", {}, c.origins));
        RemoteInboundRequest::Headers headers = c.headers;
        headers["Host"] = "127.0.0.1:8765";
        EXPECT_EQ(hostOriginOutcome(gate, request(headers)), c.want);
    }
}

// The gate and the router read headers in place; they must find what the
// request's own lookup finds.
TEST(RebindAndBudgetGateTest, HeaderViewsFindWhatTheRequestsLookupFinds) {
    const RemoteInboundRequest r = request({{"HOST", "upper"},
                                            {"Host", "mixed"},
                                            {"host", "lower"},
                                            {"Authorization", "Bearer zvt_sess_x.y"},
                                            {"X-Empty", ""},
                                            {"Mcp-Session-Id", " 0b6f0c9e-6b1e-4a53-9f0e-2d8e5c1a7b3f "}});
    for (const std::string_view name : {"Host", "host", "HOST", "hOsT", "authorization", "AUTHORIZATION", "x-empty",
                                        "Mcp-Session-Id", "mcp-session-id", "Origin", "Hos", "Hostx", ""}) {
        SCOPED_TRACE(name);
        const std::optional<std::string> owned = r.header(name);
        const std::optional<std::string_view> viewed = r.headerView(name);
        ASSERT_EQ(viewed.has_value(), owned.has_value());
        if (owned) {
            EXPECT_EQ(*viewed, *owned);
        }
    }
}

TEST(RebindAndBudgetGateTest, RateWindowSlidesPerAddressAndRefusalsAreNotCounted) {
    ManualClock clock(0);
    RebindAndBudgetGate gate(serveConfig("127.0.0.1", {}, {}, 3, 10), clock);
    auto at = [&](double time, const std::string& address) {
        clock.set(time);
        try {
            gate.checkAddressRate(request({}, "", address));
            return 200;
        } catch (const RemoteError& e) {
            EXPECT_EQ(e, RemoteError::rateLimitExceeded());
            return e.httpStatus();
        }
    };
    EXPECT_EQ(at(0, "10.0.0.1:1"), 200);
    EXPECT_EQ(at(1, "10.0.0.1:2"), 200);
    EXPECT_EQ(at(2, "10.0.0.1:3"), 200);
    EXPECT_EQ(at(5, "10.0.0.1:4"), 429);
    EXPECT_EQ(at(5, "10.0.0.2:4"), 200);  // another address is unaffected
    EXPECT_EQ(at(10.0, "10.0.0.1:5"), 200);  // the request at 0 is exactly one window old
    EXPECT_EQ(at(10.5, "10.0.0.1:6"), 429);
    // An empty address shares the key "unknown".
    EXPECT_EQ(at(20, ""), 200);
    EXPECT_EQ(at(20, ""), 200);
    EXPECT_EQ(at(20, "unknown"), 200);
    EXPECT_EQ(at(20, ""), 429);
}

TEST(RebindAndBudgetGateTest, ANewPortEveryRequestStillMeetsTheLimit) {
    ManualClock clock(1000);
    RebindAndBudgetGate gate(serveConfig("127.0.0.1", {}, {}, 300, 60), clock);
    for (int port = 1; port <= 300; ++port) {
        ASSERT_NO_THROW(gate.checkAddressRate(request({}, "", "10.0.0.1:" + std::to_string(40000 + port))));
    }
    EXPECT_THROW(gate.checkAddressRate(request({}, "", "10.0.0.1:50001")), RemoteError);
    EXPECT_THROW(gate.checkAddressRate(request({}, "", "[10.0.0.1]:50002")), RemoteError);
    EXPECT_EQ(gate.trackedAddressCount(), 1u);
}

TEST(RebindAndBudgetGateTest, AddressesThatStoppedSendingAreSwept) {
    ManualClock clock(1000);
    RebindAndBudgetGate gate(serveConfig("127.0.0.1", {}, {}, 300, 60), clock);
    for (int i = 0; i < 10000; ++i) {
        const std::string address = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1:443";
        gate.checkAddressRate(request({}, "", address));
    }
    EXPECT_EQ(gate.trackedAddressCount(), 10000u);
    clock.advance(59.5);
    gate.checkAddressRate(request({}, "", "192.168.1.1:1"));
    EXPECT_EQ(gate.trackedAddressCount(), 10001u);  // still inside the window: nothing leaves
    clock.set(1060);
    gate.checkAddressRate(request({}, "", "192.168.1.2:1"));
    EXPECT_EQ(gate.trackedAddressCount(), 2u);
    clock.set(1120);
    gate.checkAddressRate(request({}, "", "192.168.1.3:1"));
    EXPECT_EQ(gate.trackedAddressCount(), 1u);
}

TEST(RebindAndBudgetGateTest, AddressKeysDropThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.1:50000", "10.0.0.1"}, {"::1:8765", "::1"},       {"[::1]:8765", "::1"},
        {"[::1]", "::1"},               {"fe80::1", "fe80::1"},     {"::1", "::1"},
        {"host.example:80", "host.example"}, {"10.0.0.1:123456", "10.0.0.1:123456"},
        {"10.0.0.1", "10.0.0.1"},       {":8765", ":8765"},         {"", "unknown"},
        {"[]", "unknown"},              {"[]:1", "unknown"},        {"a:", "a:"},
    };
    for (const auto& [address, key] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(RebindAndBudgetGate::addressKey(address), key);
    }
}

TEST(RebindAndBudgetGateTest, PayloadLimitComesFirstAndIsNotCounted) {
    ManualClock clock(0);
    RebindAndBudgetGate gate(serveConfig("127.0.0.1", {}, {}, 1, 10, 2048), clock);
    try {
        gate.checkPayload(request({}, std::string(2049, 'x')));
        ADD_FAILURE() << "no refusal";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e, RemoteError(RemoteErrorCode::rateLimitExceeded, 413, -32005, 75, "Payload exceeds 1 MiB cap."));
    }
    EXPECT_NO_THROW(gate.checkPayload(request({}, std::string(2048, 'x'))));
    // Neither check counted: the window of one still has its place.
    EXPECT_NO_THROW(gate.checkAddressRate(request({})));
    EXPECT_THROW(gate.checkAddressRate(request({})), RemoteError);
}

TEST(RebindAndBudgetGateTest, OperatorsAndAddressesHaveWindowsOfTheirOwn) {
    ManualClock clock(0);
    RebindAndBudgetGate gate(serveConfig("127.0.0.1", {}, {}, 2, 10), clock);
    for (int i = 0; i < 2; ++i) gate.checkAddressRate(request({}, "", "127.0.0.1:1"));
    EXPECT_THROW(gate.checkAddressRate(request({}, "", "127.0.0.1:2")), RemoteError);
    // A full address window does not touch the operators behind that address.
    for (int i = 0; i < 2; ++i) EXPECT_NO_THROW(gate.checkOperatorRate("op_a")) << i;
    EXPECT_THROW(gate.checkOperatorRate("op_a"), RemoteError);
    EXPECT_NO_THROW(gate.checkOperatorRate("op_b"));
    clock.set(10);
    EXPECT_NO_THROW(gate.checkOperatorRate("op_a"));
}

TEST(RebindAndBudgetGateTest, TurnBudgets) {
    RebindAndBudgetGate gate(serveConfig("127.0.0.1"));
    EXPECT_EQ(gate.consumeTurnBudget("tok_a", 2), 1);
    EXPECT_EQ(gate.consumeTurnBudget("tok_a", 2), 0);
    EXPECT_THROW(
        {
            try {
                (void)gate.consumeTurnBudget("tok_a", 2);
            } catch (const RemoteError& e) {
                EXPECT_EQ(e, RemoteError::turnBudgetExhausted());
                throw;
            }
        },
        RemoteError);
    EXPECT_EQ(gate.consumeTurnBudget("tok_b", 0), 0);
    EXPECT_THROW((void)gate.consumeTurnBudget("tok_b", 0), RemoteError);
    EXPECT_EQ(gate.consumeTurnBudget("tok_c", -5), 0);
    gate.clearSessionBudget("tok_a");
    EXPECT_EQ(gate.consumeTurnBudget("tok_a", 2), 1);
    // A refused turn changed nothing: a larger limit continues from the count.
    EXPECT_EQ(gate.consumeTurnBudget("tok_b", 3), 1);
}

}  // namespace
}  // namespace kestrane
