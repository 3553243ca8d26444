#include "remote/transport/MockRemoteTransportDriver.h"

#include <memory>
#include <utility>

#include "core/RemoteError.h"

namespace kestrane {

namespace {

RemoteError notRunning(std::string reason) {
    return RemoteError(RemoteErrorCode::transportFailure, 503, -32051, 74, std::move(reason));
}

}  // namespace

void MockRemoteTransportDriver::startServerWithDeliveryTracking(const RemoteServeConfig& config,
                                                                RemoteTrackedRequestHandler handler) {
    config.validateStartupSecurity();
    RemoteTrackedRequestHandler previous;
    {
        std::lock_guard lock(lock_);
        lastServeConfig_ = config;
        previous = std::exchange(httpHandler_, std::move(handler));
        isServerRunning_ = true;
    }
    // `previous` is released here, outside the lock: its captures may call back in.
}

void MockRemoteTransportDriver::connectTunnelWithDeliveryTracking(const RemoteConnectConfig& config,
                                                                  std::function<void()> onDisconnect,
                                                                  RemoteTrackedFrameHandler handler) {
    config.validateStartupSecurity();
    RemoteTrackedFrameHandler previousHandler;
    std::function<void()> previousDisconnect;
    {
        std::lock_guard lock(lock_);
        lastConnectConfig_ = config;
        previousDisconnect = std::exchange(disconnectHandler_, std::move(onDisconnect));
        previousHandler = std::exchange(tunnelHandler_, std::move(handler));
        isTunnelConnected_ = true;
    }
}

void MockRemoteTransportDriver::stop() {
    RemoteTrackedRequestHandler http;
    RemoteTrackedFrameHandler tunnel;
    std::function<void()> disconnect;
    {
        std::lock_guard lock(lock_);
        isServerRunning_ = false;
        isTunnelConnected_ = false;
        http = std::move(httpHandler_);
        tunnel = std::move(tunnelHandler_);
        disconnect = std::move(disconnectHandler_);
        httpHandler_ = nullptr;
        tunnelHandler_ = nullptr;
        disconnectHandler_ = nullptr;
    }
}

bool MockRemoteTransportDriver::isServerRunning() const {
    std::lock_guard lock(lock_);
    return isServerRunning_;
}

bool MockRemoteTransportDriver::isTunnelConnected() const {
    std::lock_guard lock(lock_);
    return isTunnelConnected_;
}

std::optional<RemoteServeConfig> MockRemoteTransportDriver::lastServeConfig() const {
    std::lock_guard lock(lock_);
    return lastServeConfig_;
}

std::optional<RemoteConnectConfig> MockRemoteTransportDriver::lastConnectConfig() const {
    std::lock_guard lock(lock_);
    return lastConnectConfig_;
}

RemoteOutboundResponse MockRemoteTransportDriver::simulateHTTPRequest(const RemoteInboundRequest& request,
                                                                      bool simulateWriteFailureBeforeDelivery) {
    RemoteTrackedRequestHandler handler;
    {
        std::lock_guard lock(lock_);
        if (isServerRunning_) handler = httpHandler_;
    }
    if (!handler) throw notRunning("Mock HTTP server is not running.");

    auto tracker = std::make_shared<RemoteDeliveryTracker>();
    TrackedResponse tracked = handler(request, tracker);
    if (simulateWriteFailureBeforeDelivery) {
        tracker->markTransportFailure();
        if (tracked.onDeliveryComplete) tracked.onDeliveryComplete(false);
    } else if (tracked.onDeliveryComplete) {
        tracked.onDeliveryComplete(!tracker->hasFailedBeforeOrDuringSend());
    }
    return std::move(tracked.response);
}

std::optional<std::string> MockRemoteTransportDriver::simulateTunnelMessage(const std::string& data,
                                                                           const RemotePeerContext& peer,
                                                                           bool simulateWriteFailureBeforeDelivery) {
    RemoteTrackedFrameHandler handler;
    {
        std::lock_guard lock(lock_);
        if (isTunnelConnected_) handler = tunnelHandler_;
    }
    if (!handler) throw notRunning("Mock WebSocket tunnel is not connected.");

    auto tracker = std::make_shared<RemoteDeliveryTracker>();
    TrackedReply tracked = handler(data, peer, tracker);
    if (simulateWriteFailureBeforeDelivery) {
        tracker->markTransportFailure();
        if (tracked.onDeliveryComplete) tracked.onDeliveryComplete(false);
        dropTunnel();
    } else if (tracked.onDeliveryComplete) {
        tracked.onDeliveryComplete(!tracker->hasFailedBeforeOrDuringSend());
    }
    return std::move(tracked.reply);
}

void MockRemoteTransportDriver::simulateTunnelDisconnect() {
    dropTunnel();
}

void MockRemoteTransportDriver::dropTunnel() {
    std::function<void()> disconnect;
    {
        std::lock_guard lock(lock_);
        if (!isTunnelConnected_) return;
        isTunnelConnected_ = false;
        disconnect = disconnectHandler_;
    }
    if (disconnect) disconnect();
}

}  // namespace kestrane
