#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/JsonDecoding.h"
#include "core/RemoteContracts.h"
#include "core/RemoteError.h"

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs the start-up check and expects it to pass or to throw exactly `refusal`.
void expectCheck(const std::function<void()>& check, bool accepted, const RemoteError& refusal) {
    if (accepted) {
        EXPECT_NO_THROW(check());
        return;
    }
    try {
        check();
        ADD_FAILURE() << "accepted";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e, refusal);
    }
}

RemoteServeConfig serve(std::string host, std::optional<std::string> cert = std::nullopt,
                        std::optional<std::string> key = std::nullopt, int64_t requests = 300,
                        double window = 10.0, int64_t body = 1048576) {
    return RemoteServeConfig(std::move(host), 8443, std::move(cert), std::move(key), {}, {},
                             CapabilityProfile::accessibility, true, requests, window, body);
}

RemoteConnectConfig connect(std::string url, bool optIn, double minDelay = 0.5, double maxDelay = 15.0) {
    return RemoteConnectConfig(std::move(url), "pair", optIn, true, minDelay, maxDelay, std::nullopt);
}

TEST(RemoteContractsTest, CapabilityProfileTextsAreExact) {
    EXPECT_EQ(capabilityProfileFromString("commander"), CapabilityProfile::commander);
    EXPECT_EQ(toString(CapabilityProfile::accessibility), "accessibility");
    EXPECT_EQ(capabilityProfileFromString("Commander"), std::nullopt);
    EXPECT_EQ(capabilityProfileFromString(""), std::nullopt);
}

TEST(RemoteContractsTest, OnlyTheFourLoopbackSpellingsAreALoopbackBind) {
    for (std::string_view host : {"127.0.0.1", "::1", "[::1]", "localhost", " LocalHost\n", "\tLOCALHOST "}) {
        EXPECT_TRUE(serve(std::string(host)).isLoopbackBind()) << host;
    }
    for (std::string_view host : {"127.0.0.2", "0.0.0.0", "::", "[::]", "localhost.", "", "192.168.1.2"}) {
        EXPECT_FALSE(serve(std::string(host)).isLoopbackBind()) << host;
    }
}

TEST(RemoteContractsTest, NonLoopbackServeNeedsTlsPathTexts) {
    struct Case {
        std::string_view label;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        bool accepted;
    };
    const Case kCases[] = {
        {"p12 alone", "/k/id.P12", std::nullopt, true},
        {"pfx alone, spaces around", "  /k/id.pFx \n", std::nullopt, true},
        {"pem with key", "/k/c.pem", "/k/k.pem", true},
        {"pem alone", "/k/c.pem", std::nullopt, false},
        {"pem with blank key", "/k/c.pem", "   ", false},
        {"key alone", std::nullopt, "/k/k.pem", false},
        {"blank cert with key", "   ", "/k/k.pem", false},
        {"nothing", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const RemoteServeConfig config = serve("0.0.0.0", c.cert, c.key);
        expectCheck([&] { config.validateStartupSecurity(); }, c.accepted,
                    RemoteError::plaintextNonLoopback());
    }
    EXPECT_NO_THROW(serve("localhost").validateStartupSecurity());
}

TEST(RemoteContractsTest, ConstructorsRaiseLimitsToTheirFloors) {
    EXPECT_EQ(serve("h", {}, {}, 0).maxRequestsPerWindow(), 1);
    EXPECT_EQ(serve("h", {}, {}, -5).maxRequestsPerWindow(), 1);
    EXPECT_EQ(serve("h", {}, {}, 7).maxRequestsPerWindow(), 7);
    EXPECT_EQ(serve("h", {}, {}, 1, 0).rateWindowSeconds(), 0.1);
    EXPECT_EQ(serve("h", {}, {}, 1, kNaN).rateWindowSeconds(), 0.1);
    EXPECT_EQ(serve("h", {}, {}, 1, 0.25).rateWindowSeconds(), 0.25);
    EXPECT_EQ(serve("h", {}, {}, 1, 1, 100).maxBodyBytes(), 1024);
    EXPECT_EQ(serve("h", {}, {}, 1, 1, 4096).maxBodyBytes(), 4096);

    struct Delay {
        double min, max, wantMin, wantMax;
    };
    constexpr Delay kDelays[] = {
        {0, 0.05, 0.1, 0.1}, {0.5, 15.0, 0.5, 15.0}, {kNaN, kNaN, 0.1, 0.1},
        {2, 1, 2, 2},        {0.1, 0.1, 0.1, 0.1},
    };
    for (const Delay& d : kDelays) {
        SCOPED_TRACE(::testing::Message() << d.min << " " << d.max);
        const RemoteConnectConfig config = connect("wss://relay", false, d.min, d.max);
        EXPECT_EQ(config.reconnectMinDelay(), d.wantMin);
        EXPECT_EQ(config.reconnectMaxDelay(), d.wantMax);
    }
}

TEST(RemoteContractsTest, PlainWebSocketOnlyToAParsedLoopbackHostWithTheOptIn) {
    struct Case {
        std::string_view url;
        bool optIn;
        bool accepted;
    };
    constexpr Case kCases[] = {
        {"WSS://relay.example/x", false, true},
        {"  wss://anything ", false, true},
        {"ws://localhost:9000/t", true, true},
        {"ws://localhost:9000/t", false, false},
        {"ws://127.0.0.1/", true, true},
        {"ws://[::1]:9/x", true, true},
        {"WS://LOCALHOST/", true, true},
        {"ws://127.0.0.1@evil.example/", true, false},
        {"ws://localhost.evil.example", true, false},
        {"ws://local host/", true, false},
        {"ws://evil.example/", true, false},
        {"ws:///nohost", true, false},
        {" ws://localhost/", true, false},  // the untrimmed text does not parse
        {"http://localhost/", true, false},
        {"https://relay.example/", true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        const RemoteConnectConfig config = connect(std::string(c.url), c.optIn);
        expectCheck([&] { config.validateStartupSecurity(); }, c.accepted, RemoteError::insecureWsEndpoint());
    }
}

TEST(RemoteContractsTest, ConfigurationJsonRoundTripsWithoutFloors) {
    const RemoteServeConfig withPaths("0.0.0.0", 443, "/c.pem", "/k.pem", {"a.example"},
                                      {"https://o.example"}, CapabilityProfile::commander, false, 300, 10.0,
                                      1048576);
    EXPECT_EQ(remoteServeConfigFromJson(parseJson(writeJson(toJson(withPaths)))), withPaths);
    const Json bare = toJson(serve("localhost"));
    EXPECT_FALSE(bare.contains("tlsCertPath"));
    EXPECT_EQ(remoteServeConfigFromJson(bare), serve("localhost"));

    Json below = toJson(serve("localhost"));
    below["maxRequestsPerWindow"] = 0;
    below["rateWindowSeconds"] = 0.0;
    below["maxBodyBytes"] = 1;
    const RemoteServeConfig unfloored = remoteServeConfigFromJson(below);
    EXPECT_EQ(unfloored.maxRequestsPerWindow(), 0);
    EXPECT_EQ(unfloored.rateWindowSeconds(), 0.0);
    EXPECT_EQ(unfloored.maxBodyBytes(), 1);

    const RemoteConnectConfig tunnel("wss://r", "tok", true, false, 1, 30, "/ca.pem");
    EXPECT_EQ(remoteConnectConfigFromJson(parseJson(writeJson(toJson(tunnel)))), tunnel);
    Json inverted = toJson(tunnel);
    inverted["reconnectMinDelay"] = 5.0;
    inverted["reconnectMaxDelay"] = 0.0;
    EXPECT_EQ(remoteConnectConfigFromJson(inverted).reconnectMaxDelay(), 0.0);

    Json badProfile = toJson(withPaths);
    badProfile["profile"] = "admin";
    EXPECT_THROW((void)remoteServeConfigFromJson(badProfile), JsonDecodeError);
    Json noToken = toJson(tunnel);
    noToken.erase("pairToken");
    EXPECT_THROW((void)remoteConnectConfigFromJson(noToken), JsonDecodeError);
}

TEST(RemoteContractsTest, CredentialRecordsRoundTripAndRequireEveryKey) {
    const PairedOperatorRecord paired{"op_1", "phone", "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=", "F8A2",
                                      5.5};
    EXPECT_EQ(pairedOperatorRecordFromJson(parseJson(writeJson(toJson(paired)))), paired);
    const ScopedSessionTokenClaims claims{"tok_1", "dev_1", "op_1", CapabilityProfile::commander,
                                          "",      200,     1.5,    2.5, "ab12"};
    EXPECT_EQ(scopedSessionTokenClaimsFromJson(parseJson(writeJson(toJson(claims)))), claims);
    const SignedApprovalRequest request{"dev_1", "tkt", "op_1", "00ff", "sig="};
    EXPECT_EQ(signedApprovalRequestFromJson(parseJson(writeJson(toJson(request)))), request);

    Json unknownProfile = toJson(claims);
    unknownProfile["profile"] = "root";
    EXPECT_THROW((void)scopedSessionTokenClaimsFromJson(unknownProfile), JsonDecodeError);
    for (const char* key : {"allowRootsSha256", "operatorKeySha256"}) {
        Json missing = toJson(claims);
        missing.erase(key);
        EXPECT_THROW((void)scopedSessionTokenClaimsFromJson(missing), JsonDecodeError) << key;
    }
    Json fractionalTurns = toJson(claims);
    fractionalTurns["maxTurns"] = 2.5;
    EXPECT_THROW((void)scopedSessionTokenClaimsFromJson(fractionalTurns), JsonDecodeError);
}

TEST(RemoteContractsTest, PreimageTruncatesTheExpiryAndKeepsFieldsVerbatim) {
    struct Case {
        double expiresAt;
        std::optional<std::string_view> want;
    };
    const Case kCases[] = {
        {1700000900.999, "orvanto-approval-v1|dev|tkt||t|a|1700000900|abcd"},
        {1700000900.0, "orvanto-approval-v1|dev|tkt||t|a|1700000900|abcd"},
        {-1.5, "orvanto-approval-v1|dev|tkt||t|a|-1|abcd"},
        {-0.5, "orvanto-approval-v1|dev|tkt||t|a|0|abcd"},
        {kNaN, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {1e19, std::nullopt},
        {-1e19, std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expiresAt);
        const std::optional<std::string> got =
            SignedApprovalRequest::canonicalPreimage("dev", "tkt", "", "t", "a", c.expiresAt, "abcd");
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
    EXPECT_EQ(SignedApprovalRequest::canonicalPreimage("d|x", " t ", "A", "", "", 1, "N"),
              "orvanto-approval-v1|d|x| t |A|||1|N");
}

}  // namespace
}  // namespace kestrane
