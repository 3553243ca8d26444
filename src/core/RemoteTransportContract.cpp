#include "core/RemoteTransportContract.h"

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

namespace {

// `text` with a-z turned to A-Z, in its own storage.
std::string asciiUpperInPlace(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

void RemoteHeaderFields::reserve(size_t count, size_t textBytes) {
    entries_.reserve(count);
    text_.reserve(textBytes);
}

std::string_view RemoteHeaderFields::name(size_t index) const {
    const Entry& entry = entries_[index];
    return std::string_view(text_).substr(entry.nameAt, entry.nameSize);
}

std::string_view RemoteHeaderFields::value(size_t index) const {
    const Entry& entry = entries_[index];
    return std::string_view(text_).substr(entry.nameAt + entry.nameSize, entry.valueSize);
}

std::optional<std::string_view> RemoteHeaderFields::find(std::string_view name) const {
    const std::string_view text(text_);
    for (const Entry& entry : entries_) {
        if (entry.nameSize != name.size()) continue;
        const std::string_view candidate = text.substr(entry.nameAt, entry.nameSize);
        // Most clients spell names as their lookups do: bytes first.
        if (candidate == name || Text::asciiEqualIgnoringCase(candidate, name)) {
            return text.substr(entry.nameAt + entry.nameSize, entry.valueSize);
        }
    }
    return std::nullopt;
}

bool operator==(const RemoteHeaderFields& a, const RemoteHeaderFields& b) {
    if (a.size() != b.size()) return false;
    // Quadratic, but only equality in tests and tools compares requests.
    for (size_t i = 0; i < a.size(); ++i) {
        bool found = false;
        for (size_t j = 0; j < b.size() && !found; ++j) {
            found = a.name(i) == b.name(j) && a.value(i) == b.value(j);
        }
        if (!found) return false;
    }
    return true;
}

RemoteInboundRequest::RemoteInboundRequest(std::string method, std::string path, std::string body,
                                           std::string remoteAddress)
    : method_(asciiUpperInPlace(std::move(method))),
      path_(std::move(path)),
      body_(std::move(body)),
      remoteAddress_(std::move(remoteAddress)) {}

RemoteInboundRequest::RemoteInboundRequest(std::string method, std::string path, Headers headers,
                                           std::string body, std::string remoteAddress)
    : RemoteInboundRequest(std::move(method), std::move(path), std::move(body), std::move(remoteAddress)) {
    size_t textBytes = 0;
    for (const auto& [name, value] : headers) textBytes += name.size() + value.size();
    fields_.reserve(headers.size(), textBytes);
    for (const auto& [name, value] : headers) fields_.append(name, value);
}

RemoteInboundRequest RemoteInboundRequest::withFields(std::string method, std::string path,
                                                      RemoteHeaderFields fields, std::string body,
                                                      std::string remoteAddress) {
    RemoteInboundRequest request(std::move(method), std::move(path), std::move(body), std::move(remoteAddress));
    request.fields_ = std::move(fields);
    return request;
}

RemoteInboundRequest::Headers RemoteInboundRequest::headers() const {
    Headers headers;
    for (size_t i = 0; i < fields_.size(); ++i) headers.emplace(fields_.name(i), fields_.value(i));
    return headers;
}

std::optional<std::string> RemoteInboundRequest::header(std::string_view name) const {
    if (const std::optional<std::string_view> value = fields_.find(name)) return std::string(*value);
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
