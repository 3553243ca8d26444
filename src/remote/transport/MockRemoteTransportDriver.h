#pragma once
// The in-memory transport: a RemoteTransportDriver that opens no socket.
// `serve`, `connect` and the app broker daemon use it with --mock, so that the
// router, the tunnel connector, sessions and the pause run without a network;
// tests feed it requests, tunnel frames and disconnects, a failed delivery
// included.
//
// Threads: one mutex guards the handlers, the flags and the last
// configurations. Handlers and callbacks always run outside it, so a handler
// may call back into the driver (stop() included).

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/RemoteContracts.h"
#include "core/RemoteTransportContract.h"

namespace kestrane {

class MockRemoteTransportDriver final : public RemoteTransportDriver {
  public:
    MockRemoteTransportDriver() = default;
    MockRemoteTransportDriver(const MockRemoteTransportDriver&) = delete;
    MockRemoteTransportDriver& operator=(const MockRemoteTransportDriver&) = delete;

    // Validates the configuration (its error passes through and nothing
    // changes), then keeps it and the handler (replacing the previous one).
    void startServerWithDeliveryTracking(const RemoteServeConfig& config,
                                         RemoteTrackedRequestHandler handler) override;
    void connectTunnelWithDeliveryTracking(const RemoteConnectConfig& config, std::function<void()> onDisconnect,
                                           RemoteTrackedFrameHandler handler) override;
    // Clears both flags and drops the handlers; never calls the disconnect handler.
    void stop() override;

    [[nodiscard]] bool isServerRunning() const;
    [[nodiscard]] bool isTunnelConnected() const;
    [[nodiscard]] std::optional<RemoteServeConfig> lastServeConfig() const;
    [[nodiscard]] std::optional<RemoteConnectConfig> lastConnectConfig() const;

    // Runs the request through the handler with a fresh tracker. With the
    // failure flag the tracker is marked as a failed transport and the
    // delivery callback gets false; otherwise the callback gets whether the
    // tracker failed meanwhile (negated). Throws RemoteError 503 -32051 74
    // "Mock HTTP server is not running.".
    RemoteOutboundResponse simulateHTTPRequest(const RemoteInboundRequest& request,
                                               bool simulateWriteFailureBeforeDelivery = false);
    // The same for a tunnel frame; the failure flag also drops the tunnel
    // (the disconnect handler runs once). Throws RemoteError 503 -32051 74
    // "Mock WebSocket tunnel is not connected.".
    std::optional<std::string> simulateTunnelMessage(const std::string& data, const RemotePeerContext& peer,
                                                     bool simulateWriteFailureBeforeDelivery = false);
    // Drops a connected tunnel and runs its disconnect handler; nothing when
    // not connected.
    void simulateTunnelDisconnect();

  private:
    void dropTunnel();

    mutable std::mutex lock_;
    RemoteTrackedRequestHandler httpHandler_;
    RemoteTrackedFrameHandler tunnelHandler_;
    std::function<void()> disconnectHandler_;
    bool isServerRunning_ = false;
    bool isTunnelConnected_ = false;
    std::optional<RemoteServeConfig> lastServeConfig_;
    std::optional<RemoteConnectConfig> lastConnectConfig_;
};

}  // namespace kestrane
