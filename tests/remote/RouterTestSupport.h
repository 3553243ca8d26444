#pragma once
// A Streamable HTTP router over a real engine (with the fake desktop
// service), fixed test tokens and, when asked, a real session coordinator on
// a per-test runtime directory; with helpers that build requests and read
// reply bodies.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TestSupport/TempDir.h"
#include "core/RemoteError.h"
#include "desktop/SessionLockManager.h"
#include "mcp/FakeDesktopService.h"
#include "mcp/MCPServerEngine.h"
#include "remote/http/StreamableHTTPRouter.h"
#include "remote/tunnel/RemoteSessionCoordinator.h"
#include "support/Json.h"
#include "support/Time.h"

namespace kestrane::testing {

// Tokens are their own names: "Bearer alice" is alice's token.
class FakeTokens final : public SessionTokenVerifying {
  public:
    ScopedSessionTokenClaims verifyToken(std::string_view token) override {
        std::string_view bare = token;
        if (bare.starts_with("Bearer ")) bare.remove_prefix(7);
        std::lock_guard lock(mutex_);
        if (const auto refused = refusals_.find(std::string(bare)); refused != refusals_.end()) throw refused->second;
        const auto found = claims_.find(std::string(bare));
        if (found == claims_.end()) throw RemoteError::authTokenInvalid();
        return found->second;
    }
    // The token is refused with `error`, as the real verifier refuses it.
    void refuse(const std::string& token, RemoteError error) {
        std::lock_guard lock(mutex_);
        refusals_.insert_or_assign(token, std::move(error));
    }
    void add(const std::string& token, const std::string& operatorKeyId,
             CapabilityProfile profile = CapabilityProfile::accessibility, int64_t maxTurns = 1000) {
        ScopedSessionTokenClaims claims;
        claims.tokenId = "tok-" + token;
        claims.deviceId = "dev";
        claims.operatorKeyId = operatorKeyId;
        claims.profile = profile;
        claims.maxTurns = maxTurns;
        std::lock_guard lock(mutex_);
        claims_[token] = claims;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, ScopedSessionTokenClaims> claims_;
    std::map<std::string, RemoteError> refusals_;
};

class FakeApprovalVerifier final : public SignedApprovalVerifying {
  public:
    ApprovalTicket verifyAndApprove(const SignedApprovalRequest& request) override {
        ApprovalTicket ticket;
        ticket.ticketId = request.ticketId;
        ticket.status = TicketStatus::approved;
        return ticket;
    }
};

inline RemoteServeConfig testServeConfig(CapabilityProfile profile = CapabilityProfile::accessibility,
                                         int64_t maxRequests = 100000) {
    return RemoteServeConfig("127.0.0.1", 8765, std::nullopt, std::nullopt, {}, {}, profile, true, maxRequests,
                             10.0, 1048576);
}

struct RouterFixture {
    struct Settings {
        bool withCoordinator = false;
        CapabilityProfile profile = CapabilityProfile::accessibility;
        int64_t maxRequestsPerWindow = 100000;
    };

    RouterFixture() : RouterFixture(Settings{}) {}
    explicit RouterFixture(Settings settings) {
        tokens->add("alice", "op_alice");
        tokens->add("bob", "op_bob");
        tokens->add("boss", "op_alice", CapabilityProfile::commander);
        MCPServerEngineOptions options;
        options.service = service;
        options.errorFd = -1;
        engine = std::make_shared<MCPServerEngine>(std::move(options));
        if (settings.withCoordinator) {
            locks = std::make_shared<SessionLockManager>(dir / "runtime", 900, "instance", nullptr, nullptr, clock,
                                                         ::getuid());
            coordinator = std::make_shared<RemoteSessionCoordinator>(
                locks, nullptr,
                RemoteSessionCoordinator::Settings{.pauseOnDisconnect = true,
                                                   .persistPauseAcrossRestarts = true,
                                                   .maxConcurrentSessions = 32,
                                                   .idleSessionTTLSeconds = 15},
                clock, clock, ::getuid());
        }
        router = std::make_shared<StreamableHTTPRouter>(testServeConfig(settings.profile, settings.maxRequestsPerWindow), engine, tokens, nullptr,
                                                        std::make_shared<FakeApprovalVerifier>(), coordinator,
                                                        nullptr, clock);
    }

    static RemoteInboundRequest request(std::string method, std::string path, std::string body,
                                        std::map<std::string, std::string> headers = {},
                                        std::optional<std::string> token = "alice") {
        headers.emplace("Host", "127.0.0.1:8765");
        if (token) headers.emplace("Authorization", "Bearer " + *token);
        return RemoteInboundRequest(std::move(method), std::move(path), std::move(headers), std::move(body),
                                    "127.0.0.1:50000");
    }
    static std::string rpc(int64_t id, const std::string& method, const Json& params = Json::object()) {
        return writeJson(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    }
    static std::string toolCall(int64_t id, const std::string& name, const Json& arguments = Json::object()) {
        return rpc(id, "tools/call", Json{{"name", name}, {"arguments", arguments}});
    }
    static std::string initializeBody(int64_t id = 1) {
        return rpc(id, "initialize",
                   Json{{"protocolVersion", "2025-06-18"},
                        {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    }

    // Initializes a session (and sends the initialized notification); returns its id.
    std::string openSession(const std::string& token = "alice", std::map<std::string, std::string> headers = {}) {
        const RemoteOutboundResponse reply = router->handle(request("POST", "/mcp", initializeBody(), headers, token));
        EXPECT_EQ(reply.statusCode, 200) << reply.body;
        const std::string sessionId = reply.headers.count("Mcp-Session-Id") ? reply.headers.at("Mcp-Session-Id") : "";
        const RemoteOutboundResponse notified = router->handle(request(
            "POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
            {{"Mcp-Session-Id", sessionId}}, token));
        EXPECT_EQ(notified.statusCode, 202) << notified.body;
        return sessionId;
    }
    RemoteOutboundResponse post(const std::string& sessionId, const std::string& body, const std::string& token = "alice",
                                std::map<std::string, std::string> headers = {}) {
        headers.emplace("Mcp-Session-Id", sessionId);
        return router->handle(request("POST", "/mcp", body, std::move(headers), token));
    }

    TempDir dir{"router"};
    ManualClock clock;
    std::shared_ptr<FakeDesktopService> service = std::make_shared<FakeDesktopService>();
    std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
    std::shared_ptr<MCPServerEngine> engine;
    std::shared_ptr<SessionLockManager> locks;
    std::shared_ptr<RemoteSessionCoordinator> coordinator;
    std::shared_ptr<StreamableHTTPRouter> router;
};

inline Json bodyOf(const RemoteOutboundResponse& response) {
    return parseJson(response.body);
}

}  // namespace kestrane::testing
