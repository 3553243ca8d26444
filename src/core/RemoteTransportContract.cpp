#include "core/RemoteTransportContract.h"

#include <algorithm>

#include <utility>

#include "support/Text.h"

namespace kestrane {

namespace {

void runAll(const std::vector<RemoteDeliveryTracker::Callback>& callbacks) {
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

}  // namespace

std::string_view toString(TransportKind kind) {
    switch (kind) {
        case TransportKind::stdio:
            return "stdio";
        case TransportKind::streamableHTTP:
            return "streamable_http";
        case TransportKind::reverseWebSocket:
            return "reverse_websocket";
    }
    return "stdio";
}

std::optional<TransportKind> transportKindFromString(std::string_view text) {
    for (TransportKind kind :
         {TransportKind::stdio, TransportKind::streamableHTTP, TransportKind::reverseWebSocket}) {
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

RemoteInboundRequest::RemoteInboundRequest(std::string method, std::string path, Headers headers,
                                           std::string body, std::string remoteAddress)
    : method_(Text::asciiUpper(method)),
      path_(std::move(path)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      remoteAddress_(std::move(remoteAddress)) {}

std::optional<std::string> RemoteInboundRequest::header(std::string_view name) const {
    // Compared in place: a request's headers are looked up dozens of times.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [key, value] : headers_) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

bool RemoteDeliveryTracker::hasFailedBeforeOrDuringSend() const {
    const std::lock_guard guard(lock_);
    return failedBeforeOrDuringSend_;
}

void RemoteDeliveryTracker::markSendingStarted() {
    const std::lock_guard guard(lock_);
    sendingStarted_ = true;
}

std::vector<RemoteDeliveryTracker::Callback> RemoteDeliveryTracker::failLocked(bool onlyBeforeSending) {
    if (failedBeforeOrDuringSend_ || (onlyBeforeSending && sendingStarted_)) return {};
    failedBeforeOrDuringSend_ = true;
    return std::exchange(callbacks_, {});
}

void RemoteDeliveryTracker::markPeerEOF() {
    std::vector<Callback> due;
    {
        const std::lock_guard guard(lock_);
        due = failLocked(true);
    }
    runAll(due);
}

void RemoteDeliveryTracker::markTransportFailure() {
    std::vector<Callback> due;
    {
        const std::lock_guard guard(lock_);
        due = failLocked(false);
    }
    runAll(due);
}

void RemoteDeliveryTracker::onDisconnectBeforeDelivery(Callback callback) {
    {
        const std::lock_guard guard(lock_);
        if (!failedBeforeOrDuringSend_) {
            callbacks_.push_back(std::move(callback));
            return;
        }
    }
    if (callback) callback();
}

void RemoteTransportDriver::startServer(const RemoteServeConfig& config, RemoteRequestHandler handler) {
    startServerWithDeliveryTracking(
        config, [handler = std::move(handler)](const RemoteInboundRequest& request,
                                               const std::shared_ptr<RemoteDeliveryTracker>&) {
            return TrackedResponse{handler(request), nullptr};
        });
}

void RemoteTransportDriver::connectTunnel(const RemoteConnectConfig& config, std::function<void()> onDisconnect,
                                          RemoteFrameHandler handler) {
    connectTunnelWithDeliveryTracking(
        config, std::move(onDisconnect),
        [handler = std::move(handler)](const std::string& frame, const RemotePeerContext& peer,
                                       const std::shared_ptr<RemoteDeliveryTracker>&) {
            return TrackedReply{handler(frame, peer), nullptr};
        });
}

}  // namespace kestrane
