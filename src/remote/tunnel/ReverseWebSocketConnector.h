#pragma once
// Serves the MCP engine over a reverse tunnel that this machine opens towards
// a relay: every inbound message is one JSON-RPC request, its answer goes
// back as one message. Each connection is one remote session of the
// coordinator (desktop lock "default"); commander tools need a commander
// token; each message that calls tools spends one turn of the connection's
// budget; mutating calls are tracked with their delivery so that a dropped
// tunnel can pause remote work. Failures become JSON-RPC error replies and
// never reach the transport.
//
// Every frame first asks the coordinator for the connection's session, which
// runs its operator check: once the operator has been unpaired, the frame is
// answered with ERR_AUTH_TOKEN_INVALID and then the connection is ended as a
// transport drop would end it (the coordinator told, the disconnect callback
// run), so revoking a pairing cuts an open tunnel at its next message.
//
// The connector holds no thread. The transport calls the frame handler and
// the disconnect callback on its own thread; connect() and disconnect() are
// called by the owner from another one. `stateLock_` guards the session id,
// the turn budget and the generation counter, and is never held across a
// call into the driver, the coordinator or the engine. The callbacks given to
// the driver hold the connector weakly: once it is gone, a frame gets no
// reply and a disconnect report is dropped. The generation counter drops
// late disconnect reports of a connection that disconnect() or a newer
// connect() already replaced.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ApprovalStoreProtocol.h"
#include "core/RemoteContracts.h"
#include "core/RemoteError.h"
#include "core/RemoteTransportContract.h"
#include "mcp/MCPServerEngine.h"
#include "remote/http/StreamableHTTPRouter.h"
#include "remote/tunnel/RemoteSessionCoordinator.h"
#include "support/JsonFwd.h"

namespace kestrane {

class ReverseWebSocketConnector : public std::enable_shared_from_this<ReverseWebSocketConnector> {
  public:
    static constexpr std::string_view subprotocol = "orvanto.kestrane.tunnel.v1";
    // `count` cryptographically secure random bytes.
    using RandomSource = std::function<std::vector<uint8_t>(size_t count)>;

    // maxTurns below 2 is stored as 1. `approvalStore` may be null.
    static std::shared_ptr<ReverseWebSocketConnector> create(
        RemoteConnectConfig config, std::shared_ptr<RemoteTransportDriver> driver,
        std::shared_ptr<MCPServerEngine> engine, std::shared_ptr<RemoteSessionCoordinator> coordinator,
        std::shared_ptr<ApprovalStoreProtocol> approvalStore, int64_t maxTurns, RandomSource random = {});

    ReverseWebSocketConnector(const ReverseWebSocketConnector&) = delete;
    ReverseWebSocketConnector& operator=(const ReverseWebSocketConnector&) = delete;

    // Opens the tunnel for verified claims; `overrideConfig` replaces the
    // stored configuration for this connection; `onDisconnected` runs after
    // the transport reported the loss of this connection. In order: the
    // configuration's validateStartupSecurity; a held pause throws
    // ERR_SESSION_PAUSED_ON_DISCONNECT before any tunnel opens; the previous
    // connection is stopped and its session terminated; a new session; the
    // turn budget (the token's maxTurns when it is above 0 and below the
    // connector's, else the connector's; at least 1); the driver's connect.
    // Errors of the coordinator and the driver pass through; a failed
    // tunnel start terminates the new session first.
    void connect(const ScopedSessionTokenClaims& claims,
                 const std::optional<RemoteConnectConfig>& overrideConfig,
                 std::function<void()> onDisconnected);
    // Closes the tunnel and ends the current session. Never fails.
    void disconnect();

    // Seconds to wait before reconnection `attempt`, from the stored
    // configuration: min(2^attempt x min delay, max delay) x jitterFraction,
    // with the attempt limited to 0...62, the fraction to 0...1 (NaN: 0.5)
    // and a max delay not above 0 giving 0.
    [[nodiscard]] double computeBackoffDelay(int64_t attempt, double jitterFraction) const;
    // The same with a fraction drawn uniformly from [0, 1], both ends
    // included: an integer from 0 to 2^53 inclusive (rejection sampling over
    // the random source, no modulo bias) times 2^-53.
    [[nodiscard]] double computeRandomBackoffDelay(int64_t attempt) const;

    [[nodiscard]] int64_t maxTurns() const { return maxTurns_; }
    // The current connection's session and turns left (tests).
    [[nodiscard]] std::optional<std::string> activeSessionId() const;
    [[nodiscard]] int64_t turnsRemaining() const;

    // The compact JSON-RPC error reply for `error`: "jsonrpc", "id", "error"
    // {"code", "message", "data" {"error_code"[, "interrupted_action",
    // "recovery_command"]}}.
    [[nodiscard]] static std::string encodeJSONRPCError(const Json& requestId, const RemoteError& error);
    // The tunnel's error boundary: the reply to an error that escaped an
    // inbound frame. A family in the tunnel's row table (RemoteError) is
    // encoded as itself; anything else as ERR_REMOTE_TRANSPORT_FAILURE with
    // JSON-RPC code -32603 and what() ("An unknown error occurred." for a
    // throw that is no std::exception).
    [[nodiscard]] static std::string errorReply(const std::exception_ptr& error, const Json& requestId);

  private:
    ReverseWebSocketConnector(RemoteConnectConfig config, std::shared_ptr<RemoteTransportDriver> driver,
                              std::shared_ptr<MCPServerEngine> engine,
                              std::shared_ptr<RemoteSessionCoordinator> coordinator,
                              std::shared_ptr<ApprovalStoreProtocol> approvalStore, int64_t maxTurns,
                              RandomSource random);

    // What each connection's callbacks need to know about it.
    struct Connection {
        std::string sessionId;
        uint64_t generation = 0;
        ScopedSessionTokenClaims claims;
        std::function<void()> onDisconnected;
    };

    TrackedReply processInboundFrame(const std::string& data, const Connection& connection,
                                     const std::shared_ptr<RemoteDeliveryTracker>& tracker);
    // The frame's pause, profile, turn and engine steps; throws what they throw.
    TrackedReply serveFrame(const std::string& data, const RPCBodyInspection& inspection,
                            const Connection& connection,
                            const std::shared_ptr<RemoteDeliveryTracker>& tracker);
    void handleTransportDisconnect(const Connection& connection);
    // Ends a connection whose operator was unpaired, as a transport drop would.
    void dropRevokedConnection(const Connection& connection);
    void consumeOneTurn();

    const RemoteConnectConfig config_;
    const std::shared_ptr<RemoteTransportDriver> driver_;
    const std::shared_ptr<MCPServerEngine> engine_;
    const std::shared_ptr<RemoteSessionCoordinator> coordinator_;
    const std::shared_ptr<ApprovalStoreProtocol> approvalStore_;
    const int64_t maxTurns_;
    const RandomSource random_;

    mutable std::mutex stateLock_;
    std::optional<std::string> activeSessionId_;
    int64_t turnsRemaining_ = 0;
    uint64_t connectionGeneration_ = 0;
};

}  // namespace kestrane
