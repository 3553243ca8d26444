#pragma once
// The network transport: a Streamable HTTP/1.1 listener on Boost.Asio (plain
// TCP; TLS plugs in through the listener parameters). One driver serves at
// most one listener at a time.
//
// Each connection carries exactly one request: the driver reads until the
// header block and the declared body are present (or the read cap is
// reached, or the peer stops sending), frames it with HTTPFrameCodec, calls
// the handler with a fresh RemoteDeliveryTracker while a one-byte read
// watches the socket (bytes the peer sends after its request are read in
// large chunks and dropped), writes one reply and closes; a Server-Sent
// Events reply ends after its events too. Every reply gets "Connection:
// close" unless the handler set a Connection header. With a delivery callback the callback learns, 0.02 s after the
// write completed, whether the reply was delivered; a peer that went away
// first gets nothing written and the callback false.
//
// Limits the peer cannot stretch: at most maxBodyBytes + 16384 bytes are
// buffered per connection; a connection without a complete request after
// 30 s is closed without a reply; a declared body over the limit is refused
// (413) as soon as the header block is read, and so is one the head screen
// refuses (setHeadScreen); after an error reply the send side is shut and
// unread input drained (dropped by the kernel, uncopied) for up to 2 s
// before the close, so the client reads the reply rather than a reset; open connections are
// capped in all and per address (Options); an accept error (out of
// descriptors) logs an "[ERROR] ..." line at most once a second and
// accepting resumes after 100 ms. Starting a listener raises the soft limit
// of open descriptors to the hard limit.
//
// Threads: one I/O thread (unless Options::ioThreads asks for more) runs
// the sockets (with more, one strand per connection, so a connection's
// completions never run at once; with one nothing runs at once anyway and
// connections do without) and a pool runs the handlers,
// so handlers of different connections run concurrently and must be safe for
// that. Requests the quick-request test accepts are handled on the I/O
// thread instead (RemoteReadingThread marks it; a handler that would wait
// there hands the request to the pool). start blocks its caller only while binding. Callbacks hold the driver
// weakly: once it is destroyed they drop their connection. Destroying the
// driver stops it and joins its threads.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/RemoteContracts.h"
#include "core/RemoteTransportContract.h"
#include "remote/transport/NetworkTunnelClient.h"
#include "support/Environment.h"

namespace kestrane {

// How the listener turns an accepted socket into a byte stream (plain TCP, or
// TLS); see remote/transport/ListenerStream.h.
struct ListenerParameters;

class NWRemoteTransportDriver final : public RemoteTransportDriver {
  public:
    struct Options {
        double deliverySettleSeconds = 0.02;
        double requestReadTimeoutSeconds = 30;
        double errorDrainSeconds = 2;
        double acceptRetrySeconds = 0.1;
        // Open connections, in all and from one address (IPv6: its /64). At
        // a cap a connection still reading its request (or draining after an
        // error reply) is closed for the new one, from the new one's address
        // at its own cap and from the address holding the most at the total
        // cap (remote/transport/ConnectionShedding.h); a connection whose
        // peer has begun sending is spared for shedGraceSeconds after its
        // first byte, unless at the total cap nothing else could go and the
        // newcomer's address holds fewer than the largest group: that
        // group's youngest goes; or, with no larger group and more than half
        // of the slots in their grace, the connection that has made no
        // progress (accept, bytes of its request or TLS handshake, the
        // handshake's end) for the longest time goes. A TLS connection
        // whose ClientHello was answered (the server's flight through its
        // Finished sent) goes only when none still in its first flight
        // could. A plain connection chosen while its whole request waits in
        // the socket, read or not, is answered instead. One whose request bytes have arrived is answered 503
        // with "Retry-After" first. With nothing to close the new one is
        // turned away (with that 503 when its request is already there on a
        // plain listener).
        size_t maxConnections = 512;
        size_t maxConnectionsPerAddress = 256;
        double shedGraceSeconds = 2;
        // 0: one, which hands nothing between threads; more are for
        // comparison (tests, benchmarks).
        size_t ioThreads = 0;
        // Handlers that write the audit log wait for its flush, and every
        // handler waiting at once shares one: a larger pool means fewer
        // flushes per call under load.
        size_t handlerThreads = 32;
        // Receives each "[ERROR] ..." line (no line feed); standard error when empty.
        std::function<void(std::string_view)> logError;
        NetworkTunnelClient::Options tunnel;
    };

    NWRemoteTransportDriver();
    explicit NWRemoteTransportDriver(Options options);
    ~NWRemoteTransportDriver() override;

    NWRemoteTransportDriver(const NWRemoteTransportDriver&) = delete;
    NWRemoteTransportDriver& operator=(const NWRemoteTransportDriver&) = delete;

    // In order: the configuration's validateStartupSecurity (its error passes
    // through); makeServerParameters; the local endpoint (host trimmed:
    // "0.0.0.0" IPv4 any, "::" and "[::]" IPv6 any and IPv6 only,
    // "localhost" 127.0.0.1, an address literal, else the resolver's first
    // address); then the previous listener stops and the new one binds (with
    // SO_REUSEADDR) and listens; port 0 takes a free port. A failure before
    // the previous listener stopped leaves it serving. Throws RemoteError
    // ERR_REMOTE_TRANSPORT_FAILURE (502, -32051): exit 78 for TLS material,
    // exit 74 "Listener failed: <system text>" for resolving, binding or
    // listening.
    void startServerWithDeliveryTracking(const RemoteServeConfig& config,
                                         RemoteTrackedRequestHandler handler) override;
    // A request the test calls quick is handled on the I/O thread that read
    // it (no hand-off to the pool and back); every other one on the pool.
    void setQuickRequestTest(RemoteQuickRequestTest test) override;
    // Asked when a request's header block is in and its body is not: a
    // refusal is written at once and the body drained (read and dropped) as
    // after any error reply. A head the codec refuses is answered at once too.
    void setHeadScreen(RemoteHeadScreen screen) override;
    // The outbound WebSocket tunnel (NetworkTunnelClient.h says how it
    // behaves and fails); at most one at a time.
    void connectTunnelWithDeliveryTracking(const RemoteConnectConfig& config, std::function<void()> onDisconnect,
                                           RemoteTrackedFrameHandler handler) override;
    // Closes the listener and every open connection, clears boundPort, and
    // closes the tunnel. Never fails.
    void stop() override;

    // The port the listener bound, while it listens.
    [[nodiscard]] std::optional<uint16_t> boundPort() const override;
    // Connections accepted and not yet closed (tests).
    [[nodiscard]] size_t openConnectionCount() const;
    // Plain connections whose read deadline is queued: open ones still
    // waiting for their request (tests).
    [[nodiscard]] size_t queuedReadDeadlineCount() const;

    struct TLSHandshakeCounts {
        uint64_t full = 0;
        uint64_t resumed = 0;
    };
    // The TLS handshakes the current listener completed, full and resumed
    // from a session ticket (benchmarks, tests); zeros without a TLS listener.
    [[nodiscard]] TLSHandshakeCounts tlsHandshakeCounts() const;

    // Plain TCP without certificate and key; with a certificate, TLS 1.3
    // only, with the identity of remote/tls/TLSIdentity.h (the passphrase
    // from KESTRANE_TLS_PASSPHRASE in `environment`). Throws RemoteError
    // ERR_REMOTE_TRANSPORT_FAILURE (502, -32051, 78): "Missing --tls-cert
    // path for TLS 1.3 listener." for a key path alone, and the TLS
    // identity's errors.
    [[nodiscard]] static std::shared_ptr<const ListenerParameters> makeServerParameters(
        const RemoteServeConfig& config, const Environment& environment = ProcessEnvironment::instance());

    // Whether to stop reading and hand the buffer to the codec: a header
    // block the codec already knows to be past its limit
    // (HTTPFrameCodec::headerBlockPastLimit: a delimiter still arriving in
    // pieces is waited for), or the block has ended and, when the first
    // Content-Length line (names read as the codec reads them) holds a
    // non-negative decimal number (optional sign), that many body bytes are
    // there. Lenient on purpose: anything odd counts as complete, and the
    // codec then refuses it.
    // A Content-Length above `maxBodyBytes` counts as complete at once (the
    // codec refuses it with 413).
    [[nodiscard]] static bool hasCompleteHTTPFrame(std::string_view buffer,
                                                   uint64_t maxBodyBytes = UINT64_MAX);
    // "<address>:<port>"; IPv6 addresses without brackets ("::1:8765").
    [[nodiscard]] static std::string describeEndpoint(std::string_view address, uint16_t port);
    // The transport's own error reply: {"error": message}, "Content-Type"
    // JSON and "Connection: close".
    [[nodiscard]] static RemoteOutboundResponse errorHTTPResponse(int64_t statusCode, std::string_view message);
    // The listener's error boundary: the refusal of a request whose frame
    // could not be parsed. A family in the listener's row table (RemoteError)
    // answers with its own status and reason, except that its 400 becomes 413
    // when the read stopped at the size cap (`reachedCap`); anything else is
    // "Malformed HTTP request" with 400 (413 at the cap).
    [[nodiscard]] static RemoteOutboundResponse frameRefusal(const std::exception_ptr& error,
                                                             bool reachedCap);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    std::unique_ptr<NetworkTunnelClient> tunnel_;
};

}  // namespace kestrane
