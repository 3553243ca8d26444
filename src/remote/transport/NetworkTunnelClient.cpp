#include "remote/transport/NetworkTunnelClient.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/KestraneIdentity.h"
#include "core/RemoteError.h"
#include "remote/tls/TLSIdentity.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kCancelledBeforeHandshake =
    "Tunnel connection cancelled before handshake completed.";

RemoteError tunnelError(int32_t exitCode, std::string reason) {
    return RemoteError(RemoteErrorCode::transportFailure, 502, -32051, exitCode, std::move(reason));
}

// The parts of the endpoint URL the connection needs.
struct Endpoint {
    bool secure = false;
    std::string host;           // without brackets
    std::string port;           // decimal
    std::string hostHeader;     // host (bracketed when IPv6) with ":port" when the URL names one
    std::string target;         // path and query, "/" at least
    std::string remoteAddress;  // describeURLHostPort
};

// The request target of an absolute URL the authority parser accepted: what
// follows the authority, without the fragment.
std::string requestTarget(std::string_view url) {
    const size_t authorityStart = url.find("//") + 2;
    const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) return "/";
    std::string_view rest = url.substr(authorityEnd);
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty()) return "/";
    if (rest.front() == '?') return "/" + std::string(rest);
    return std::string(rest);
}

Endpoint parseEndpoint(const std::string& endpointURL) {
    const std::optional<UrlAuthority> url = parseUrlAuthority(endpointURL);
    const std::string scheme = url ? Text::asciiLower(url->scheme) : std::string();
    if (!url || (scheme != "ws" && scheme != "wss") || url->host.empty()) {
        throw tunnelError(74, "Invalid tunnel endpoint URL: " + endpointURL);
    }
    if (url->port && *url->port == 0) throw tunnelError(74, "Invalid tunnel endpoint port: 0");
    Endpoint endpoint;
    endpoint.secure = scheme == "wss";
    endpoint.host = url->host;
    endpoint.port = std::to_string(url->port.value_or(endpoint.secure ? 443 : 80));
    const bool ipv6 = url->host.find(':') != std::string::npos;
    endpoint.hostHeader = ipv6 ? "[" + url->host + "]" : url->host;
    if (url->port) endpoint.hostHeader += ":" + std::to_string(*url->port);
    endpoint.target = requestTarget(endpointURL);
    endpoint.remoteAddress = NetworkTunnelClient::describeURLHostPort(*url, scheme);
    return endpoint;
}

bool isIPAddressLiteral(const std::string& host) {
    boost::system::error_code ec;
    (void)net::ip::make_address(host, ec);
    return !ec;
}

// The relay token header value: the variable trimmed, when something remains
// and it holds no line break (LF, VT, FF, CR, U+0085, U+2028, U+2029).
std::optional<std::string> relayTokenHeader(const Environment& environment) {
    const std::optional<std::string> raw = environment.get(NetworkTunnelClient::relayTokenVariable);
    if (!raw) return std::nullopt;
    const std::string value = Text::trimWhitespaceAndNewlines(*raw);
    if (value.empty()) return std::nullopt;
    for (const char32_t c : Text::toScalars(value)) {
        if (c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029) {
            return std::nullopt;
        }
    }
    return value;
}

// The TLS client context of a "wss" tunnel: TLS 1.3 at least, peer
// verification on, and as trust either exactly the certificates of the CA
// file (partial chains allowed, so an intermediate may anchor) or the
// system's default paths.
std::shared_ptr<ssl::context> makeTLSContext(const RemoteConnectConfig& config,
                                             const Environment& environment) {
    std::optional<std::string> caPath = config.tlsCACertPath();
    if (!caPath) caPath = environment.get(NetworkTunnelClient::caCertVariable);
    const std::string trimmed = caPath ? Text::trimWhitespaceAndNewlines(*caPath) : std::string();

    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) {
        throw tunnelError(74, "Tunnel connection failed: TLS 1.3 is not available");
    }
    context->set_verify_mode(ssl::verify_peer);

    if (trimmed.empty()) {
        SSL_CTX_set_default_verify_paths(native);
        return context;
    }
    const std::string path = KestraneIdentity::expandUserPath(trimmed, environment);
    const std::string data = loadReadableFileData(path, "CA certificate", 78);
    const std::vector<TLSCertificate> certificates =
        Text::isValidUtf8(data) ? parsePEMCertificates(data) : std::vector<TLSCertificate>{};
    if (certificates.empty())
        throw tunnelError(78, "CA certificate file contains no valid PEM blocks: " + path);

    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) throw tunnelError(78, "CA certificate could not be installed: " + path);
    for (const TLSCertificate& certificate : certificates) X509_STORE_add_cert(store, certificate.native());
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(native, store);  // the context owns the store from here
    return context;
}

// Resolved once with the first outcome: success (the handshake completed)
// or the error the connect operation throws.
class StartupLatch {
  public:
    void resolve(std::optional<RemoteError> failure) {
        {
            const std::lock_guard guard(lock_);
            if (resolved_) return;
            resolved_ = true;
            failure_ = std::move(failure);
        }
        changed_.notify_all();
    }
    // nullopt on timeout; else the outcome (an empty inner optional is success).
    std::optional<std::optional<RemoteError>> wait(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, timeout, [&] { return resolved_; })) return std::nullopt;
        return failure_;
    }
    [[nodiscard]] bool succeeded() {
        const std::lock_guard guard(lock_);
        return resolved_ && !failure_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool resolved_ = false;
    std::optional<RemoteError> failure_;
};

}  // namespace

// One tunnel, whatever its stream: closing it from outside.
class TunnelHandle {
  public:
    virtual ~TunnelHandle() = default;
    virtual void cancel() = 0;  // thread-safe; the work runs on the tunnel thread
    [[nodiscard]] virtual const std::string& tunnelId() const = 0;
};

struct NetworkTunnelClient::Impl {
    explicit Impl(Options o) : options(o), work(net::make_work_guard(io)) {
        thread = std::thread([this] { io.run(); });
    }
    ~Impl() {
        stopTunnel();
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }

    // Takes the running tunnel out of the state and closes it.
    void stopTunnel() {
        std::shared_ptr<TunnelHandle> tunnel;
        {
            const std::lock_guard guard(stateLock);
            tunnel = std::move(active);
            active.reset();
        }
        if (tunnel) tunnel->cancel();
    }
    // Clears the state when `tunnelId` is still the running tunnel.
    void clearIfActive(const std::string& tunnelId) {
        const std::lock_guard guard(stateLock);
        if (active && active->tunnelId() == tunnelId) active.reset();
    }

    Options options;
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work;
    std::thread thread;
    mutable std::mutex stateLock;
    std::shared_ptr<TunnelHandle> active;
};

namespace {

template <class NextLayer>
class TunnelSession final : public TunnelHandle,
                            public std::enable_shared_from_this<TunnelSession<NextLayer>> {
  public:
    struct Setup {
        NetworkTunnelClient::Impl* client = nullptr;
        Endpoint endpoint;
        std::string authorization;
        std::optional<std::string> relayToken;
        std::function<void()> onDisconnect;
        RemoteTrackedFrameHandler handler;
        std::shared_ptr<StartupLatch> latch;
        std::shared_ptr<ssl::context> tls;  // "wss" only; outlives the stream that uses it
    };

    explicit TunnelSession(Setup setup)
        : setup_(std::move(setup)),
          tunnelId_(uuidV4(UuidCase::upper)),
          resolver_(setup_.client->io),
          ws_(makeStream()),
          pingTimer_(setup_.client->io) {}

    [[nodiscard]] const std::string& tunnelId() const override { return tunnelId_; }

    void cancel() override {
        net::post(setup_.client->io, [self = this->shared_from_this()] {
            self->cancelled_ = true;
            self->end(tunnelError(74, std::string(kCancelledBeforeHandshake)));
        });
    }

    void start() {
        net::post(setup_.client->io, [self = this->shared_from_this()] { self->resolve(); });
    }

  private:
    websocket::stream<NextLayer> makeStream() {
        if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
            return websocket::stream<NextLayer>(setup_.client->io);
        } else {
            return websocket::stream<NextLayer>(setup_.client->io, *setup_.tls);
        }
    }

    void resolve() {
        if (ended_) return;
        resolver_.async_resolve(setup_.endpoint.host, setup_.endpoint.port,
                                [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                                  tcp::resolver::results_type results) {
                                    if (ec)
                                        return self->failBeforeReady(
                                            "Tunnel connection refused or unreachable: ", ec);
                                    self->connectTCP(results);
                                });
    }

    void connectTCP(const tcp::resolver::results_type& results) {
        if (ended_) return;
        beast::get_lowest_layer(ws_).async_connect(
            results,
            [self = this->shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
                if (ec) return self->failBeforeReady("Tunnel connection refused or unreachable: ", ec);
                self->afterTCP();
            });
    }

    void afterTCP() {
        if (ended_) return;
        if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
            upgrade();
        } else {
            SSL* ssl = ws_.next_layer().native_handle();
            const std::string& host = setup_.endpoint.host;
            static constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            SSL_set_alpn_protos(ssl, kALPN, sizeof(kALPN));
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (isIPAddressLiteral(host)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, host.c_str());
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            }
            ws_.next_layer().async_handshake(
                ssl::stream_base::client,
                [self = this->shared_from_this()](const boost::system::error_code& ec) {
                    if (ec) return self->failBeforeReady("Tunnel connection failed: ", ec);
                    self->upgrade();
                });
        }
    }

    void upgrade() {
        if (ended_) return;
        ws_.set_option(
            websocket::stream_base::decorator([authorization = setup_.authorization,
                                               relay = setup_.relayToken](websocket::request_type& request) {
                request.set(http::field::sec_websocket_protocol, NetworkTunnelClient::tunnelSubprotocol);
                request.insert(http::field::authorization, authorization);
                if (relay) request.insert("X-Kestrane-Relay-Token", *relay);
            }));
        ws_.async_handshake(setup_.endpoint.hostHeader, setup_.endpoint.target,
                            [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                if (ec) return self->failBeforeReady("Tunnel connection failed: ", ec);
                                self->setup_.latch->resolve(std::nullopt);
                                self->startLivenessCheck();
                                self->readNext();
                            });
    }

    // Liveness: every ping interval, a ping goes out while a read waits for
    // the relay; a relay that sends nothing, not even a pong, for two
    // intervals of waiting is gone, and the tunnel ends (its owner
    // reconnects). Time the handler spends on a frame does not count: no
    // read waits then, so no pong could be seen.
    void startLivenessCheck() {
        heardAt_ = std::chrono::steady_clock::now();
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) heardAt_ = std::chrono::steady_clock::now();
        });
        scheduleLivenessCheck();
    }

    void scheduleLivenessCheck() {
        pingTimer_.expires_after(setup_.client->options.pingInterval);
        pingTimer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->checkLiveness();
        });
    }

    void checkLiveness() {
        if (ended_) return;
        const auto now = std::chrono::steady_clock::now();
        if (reading_) {
            if (now - std::max(heardAt_, readSince_) >= 2 * setup_.client->options.pingInterval) {
                return end(std::nullopt);
            }
            if (!pinging_) {
                pinging_ = true;
                ws_.async_ping({}, [self = this->shared_from_this()](const boost::system::error_code& ec) {
                    self->pinging_ = false;
                    if (ec) self->end(std::nullopt);
                });
            }
        }
        scheduleLivenessCheck();
    }

    void failBeforeReady(std::string_view prefix, const boost::system::error_code& ec) {
        if (cancelled_) return end(tunnelError(74, std::string(kCancelledBeforeHandshake)));
        end(tunnelError(74, std::string(prefix) + ec.message()));
    }

    // The end of the tunnel, whatever ended it; runs once.
    void end(std::optional<RemoteError> latchFailure) {
        if (ended_) return;
        ended_ = true;
        if (latchFailure) setup_.latch->resolve(std::move(latchFailure));
        if (currentTracker_) currentTracker_->markTransportFailure();
        resolver_.cancel();
        pingTimer_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        setup_.client->clearIfActive(tunnelId_);
        if (setup_.latch->succeeded() && !disconnectFired_.exchange(true)) {
            std::function<void()> onDisconnect = std::move(setup_.onDisconnect);
            setup_.handler = nullptr;
            if (onDisconnect) onDisconnect();
        }
    }

    void readNext() {
        if (ended_) return;
        buffer_.clear();
        reading_ = true;
        readSince_ = std::chrono::steady_clock::now();
        ws_.async_read(buffer_, [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                                  size_t) { self->onRead(ec); });
    }

    RemotePeerContext peerContext() const {
        RemotePeerContext peer;
        peer.sessionId = tunnelId_;
        peer.deviceId = "remote-tunnel";
        peer.operatorKeyId = "pair-token";
        peer.transportKind = TransportKind::reverseWebSocket;
        peer.remoteAddress = setup_.endpoint.remoteAddress;
        peer.turnBudgetRemaining = 1000;
        return peer;
    }

    void clearTracker(const std::shared_ptr<RemoteDeliveryTracker>& tracker) {
        if (currentTracker_ == tracker) currentTracker_.reset();
    }

    void onRead(const boost::system::error_code& ec) {
        reading_ = false;
        heardAt_ = std::chrono::steady_clock::now();
        if (ended_) return;
        if (ec || buffer_.size() == 0) return end(std::nullopt);
        const std::string frame = beast::buffers_to_string(buffer_.data());
        const bool text = ws_.got_text();
        auto tracker = std::make_shared<RemoteDeliveryTracker>();
        currentTracker_ = tracker;

        TrackedReply answer;
        if (setup_.handler) answer = setup_.handler(frame, peerContext(), tracker);
        if (ended_) {
            // The handler stopped the tunnel: nothing more is written.
            if (answer.onDeliveryComplete) answer.onDeliveryComplete(false);
            return;
        }
        if (answer.reply && !tracker->hasFailedBeforeOrDuringSend()) {
            tracker->markSendingStarted();
            ws_.text(text);
            auto bytes = std::make_shared<std::string>(std::move(*answer.reply));
            ws_.async_write(net::buffer(*bytes), [self = this->shared_from_this(), bytes, tracker,
                                                  done = std::move(answer.onDeliveryComplete)](
                                                     const boost::system::error_code& wec, size_t) {
                self->onWrite(wec, tracker, done);
            });
            return;
        }
        if (answer.onDeliveryComplete)
            answer.onDeliveryComplete(!answer.reply && !tracker->hasFailedBeforeOrDuringSend());
        clearTracker(tracker);
        readNext();
    }

    void onWrite(const boost::system::error_code& ec, const std::shared_ptr<RemoteDeliveryTracker>& tracker,
                 const DeliveryCompletion& done) {
        if (ec || tracker->hasFailedBeforeOrDuringSend()) {
            tracker->markTransportFailure();
            if (done) done(false);
            clearTracker(tracker);
            if (ec) end(std::nullopt);
            return;
        }
        // Reading again at once lets a drop during the settle delay mark the
        // tracker before the delivery is reported.
        readNext();
        if (!done) return clearTracker(tracker);
        auto timer = std::make_shared<net::steady_timer>(setup_.client->io,
                                                         setup_.client->options.deliverySettleDelay);
        timer->async_wait(
            [self = this->shared_from_this(), timer, tracker, done](const boost::system::error_code&) {
                done(!tracker->hasFailedBeforeOrDuringSend());
                self->clearTracker(tracker);
            });
    }

    Setup setup_;
    const std::string tunnelId_;
    tcp::resolver resolver_;
    websocket::stream<NextLayer> ws_;
    net::steady_timer pingTimer_;
    std::chrono::steady_clock::time_point heardAt_{};    // the last frame or pong from the relay
    std::chrono::steady_clock::time_point readSince_{};  // when the waiting read began
    bool reading_ = false;
    bool pinging_ = false;
    beast::flat_buffer buffer_;
    std::shared_ptr<RemoteDeliveryTracker> currentTracker_;
    bool ended_ = false;
    bool cancelled_ = false;
    std::atomic<bool> disconnectFired_{false};
};

}  // namespace

NetworkTunnelClient::NetworkTunnelClient() : NetworkTunnelClient(Options{}) {}

NetworkTunnelClient::NetworkTunnelClient(Options options) : impl_(std::make_shared<Impl>(options)) {}

NetworkTunnelClient::~NetworkTunnelClient() = default;

std::string NetworkTunnelClient::describeURLHostPort(const UrlAuthority& url, std::string_view lowerScheme) {
    const std::string host = url.host.empty() ? std::string("unknown") : url.host;
    const uint16_t port = url.port.value_or(lowerScheme == "wss" ? 443 : 80);
    if (host.find(':') != std::string::npos && host.front() != '[') {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

std::optional<std::string> NetworkTunnelClient::activeTunnelId() const {
    const std::lock_guard guard(impl_->stateLock);
    if (!impl_->active) return std::nullopt;
    return impl_->active->tunnelId();
}

void NetworkTunnelClient::connect(const RemoteConnectConfig& config, std::function<void()> onDisconnect,
                                  RemoteTrackedFrameHandler handler) {
    if (std::this_thread::get_id() == impl_->thread.get_id()) {
        throw std::logic_error("NetworkTunnelClient::connect called on the tunnel thread");
    }
    config.validateStartupSecurity();
    const Endpoint endpoint = parseEndpoint(config.endpointURL());
    const Environment& environment = *impl_->options.environment;
    std::shared_ptr<ssl::context> tls;
    if (endpoint.secure) tls = makeTLSContext(config, environment);

    impl_->stopTunnel();

    auto latch = std::make_shared<StartupLatch>();
    auto setupFor = [&]<class Layer>() {
        typename TunnelSession<Layer>::Setup setup;
        setup.client = impl_.get();
        setup.endpoint = endpoint;
        setup.authorization = "Bearer " + config.pairToken();
        setup.relayToken = relayTokenHeader(environment);
        setup.onDisconnect = std::move(onDisconnect);
        setup.handler = std::move(handler);
        setup.latch = latch;
        setup.tls = tls;
        return setup;
    };
    std::shared_ptr<TunnelHandle> tunnel;
    std::function<void()> start;
    if (tls) {
        using Layer = ssl::stream<beast::tcp_stream>;
        auto session = std::make_shared<TunnelSession<Layer>>(setupFor.template operator()<Layer>());
        start = [session] { session->start(); };
        tunnel = session;
    } else {
        using Layer = beast::tcp_stream;
        auto session = std::make_shared<TunnelSession<Layer>>(setupFor.template operator()<Layer>());
        start = [session] { session->start(); };
        tunnel = session;
    }
    {
        const std::lock_guard guard(impl_->stateLock);
        impl_->active = tunnel;
    }
    start();

    std::optional<std::optional<RemoteError>> outcome = latch->wait(impl_->options.handshakeTimeout);
    if (!outcome) {
        // The first outcome wins: a handshake that completes right now still counts.
        latch->resolve(tunnelError(74, "Tunnel handshake timed out: " + config.endpointURL()));
        outcome = latch->wait(std::chrono::milliseconds(0));
    }
    if (!*outcome) return;
    impl_->clearIfActive(tunnel->tunnelId());
    tunnel->cancel();
    throw **outcome;
}

void NetworkTunnelClient::stop() {
    impl_->stopTunnel();
}

}  // namespace kestrane
