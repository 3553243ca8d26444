#pragma once
// The outbound reverse WebSocket tunnel: one WebSocket connection from this
// machine to a relay, "wss" over TLS 1.3 or a plain "ws" one to a loopback
// host, on which every inbound message is one frame for the handler and the
// handler's reply goes back as one message.
//
// connect() blocks its caller until the WebSocket handshake has completed,
// for at most the handshake timeout (5 s). All tunnel work runs on the
// client's own thread, one frame at a time in arrival order: the handler,
// the delivery callbacks and the disconnect callback are called there, so
// they must not call connect() (which would wait on that thread; it throws
// std::logic_error instead). stop() may be called from anywhere, that thread
// included.
//
// Per frame: a fresh RemoteDeliveryTracker; the reply (if any) is written as
// one message with the inbound opcode (text answers text, binary answers
// binary); with a delivery callback, it runs 20 ms after the write with
// !hasFailedBeforeOrDuringSend(), so that a connection that drops right after
// the write still counts the reply as undelivered. A read that fails during
// that window marks the tracker failed. Without a reply nothing is sent and
// the callback gets !hasFailedBeforeOrDuringSend() at once. Pings are
// answered by the WebSocket layer and reach no handler.
//
// Liveness: while it waits for the relay, the client pings it every ping
// interval; a relay that sends nothing, not even a pong, for two intervals
// of waiting is taken as gone and the tunnel ends (the owner reconnects).
//
// The disconnect callback runs at most once per tunnel, and only for a tunnel
// whose handshake succeeded: on the first of a close message, a read or write
// error, an empty message, an unanswered ping, or stop() (a new connect stops
// the previous tunnel, so its callback runs too).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/RemoteContracts.h"
#include "core/RemoteTransportContract.h"
#include "support/Environment.h"
#include "support/Url.h"

namespace kestrane {

class NetworkTunnelClient {
  public:
    static constexpr std::string_view tunnelSubprotocol = "orvanto.kestrane.tunnel.v1";
    static constexpr std::string_view relayTokenVariable = "KESTRANE_RELAY_TOKEN";
    static constexpr std::string_view caCertVariable = "KESTRANE_TLS_CA_CERT";

    struct Options {
        // Read at each connect (the CA and relay-token variables); must
        // outlive the client.
        const Environment* environment = &ProcessEnvironment::instance();
        std::chrono::milliseconds handshakeTimeout{5000};
        std::chrono::milliseconds deliverySettleDelay{20};
        // A ping every interval while waiting for the relay; two intervals of
        // waiting without a frame or pong end the tunnel.
        std::chrono::milliseconds pingInterval{15000};
    };

    NetworkTunnelClient();
    explicit NetworkTunnelClient(Options options);
    // Stops the tunnel and joins the tunnel thread. Callbacks of a tunnel
    // that is still running are not called after this.
    ~NetworkTunnelClient();

    NetworkTunnelClient(const NetworkTunnelClient&) = delete;
    NetworkTunnelClient& operator=(const NetworkTunnelClient&) = delete;

    // In order: the configuration's validateStartupSecurity() (its error
    // unchanged); the endpoint as given must parse with a "ws" or "wss"
    // scheme and a host ("Invalid tunnel endpoint URL: " + endpoint), a port
    // when given 1..65535 ("Invalid tunnel endpoint port: " + port); the TLS
    // settings of "wss" (CA file errors, exit 78); then the previous tunnel is
    // stopped and the new one opened. Connection errors are
    // ERR_REMOTE_TRANSPORT_FAILURE (502, -32051, exit 74): "Tunnel connection
    // refused or unreachable: ...", "Tunnel connection failed: ..." (TLS or
    // upgrade), "Tunnel handshake timed out: " + endpoint. A failure before
    // the previous tunnel was stopped leaves it running.
    void connect(const RemoteConnectConfig& config, std::function<void()> onDisconnect,
                 RemoteTrackedFrameHandler handler);
    // Closes the current tunnel, if any. Never blocks, never fails.
    void stop();

    // host:port of an endpoint: the port the URL names, else 443 for "wss"
    // and 80 otherwise; a host with ":" not already in brackets is
    // bracketed.
    [[nodiscard]] static std::string describeURLHostPort(const UrlAuthority& url,
                                                         std::string_view lowerScheme);

    // The session id of the running tunnel, if any (tests).
    [[nodiscard]] std::optional<std::string> activeTunnelId() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrane
