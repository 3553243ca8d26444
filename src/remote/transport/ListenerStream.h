#pragma once
// The byte stream of one accepted listener connection: plain TCP here; a TLS
// stream implements the same operations over the same socket. Every
// operation is started on the connection's strand (the executor the stream
// was made with), and its completion runs there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrane {

class ListenerStream {
  public:
    using ErrorHandler = std::function<void(const boost::system::error_code&)>;
    using IoHandler = std::function<void(const boost::system::error_code&, size_t)>;

    virtual ~ListenerStream() = default;

    // Any operation may call its handler before it returns when called on
    // the stream's strand (plain TCP: start, end, and a write the socket
    // takes whole).

    // Called on the strand each time a read of the stream's start brought
    // bytes (TLS: a step of the handshake); `answered` once this side has
    // answered the peer's first flight whole (TLS: its flight through its
    // Finished, for which it did the key exchange and signed).
    using StartProgress = std::function<void(bool answered)>;

    // Completes once the stream can carry the request (TLS: after the
    // handshake). Plain TCP reads nothing to start and reports no progress.
    virtual void asyncStart(ErrorHandler handler, StartProgress progress) = 0;
    // Some bytes that have arrived, without waiting: would_block when none
    // have (TLS: always, its reads go through asyncReadSome). Errors and eof
    // as asyncReadSome's.
    virtual size_t readSomeNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) = 0;
    // Some bytes, or boost::asio::error::eof once the peer finished sending.
    virtual void asyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    // The whole buffer.
    virtual void asyncWrite(boost::asio::const_buffer buffer, IoHandler handler) = 0;
    // The next write is followed at once by asyncShutdownSend: its bytes may
    // be held back and leave with the end (one segment instead of two or
    // three). The write still completes as soon as they are accepted.
    virtual void holdSendsUntilShutdown() = 0;
    // Ends the sending direction after what was written.
    virtual void asyncShutdownSend(ErrorHandler handler) = 0;
    // Closes the connection; outstanding operations complete with operation_aborted.
    virtual void close() = 0;
    // The connection's descriptor (-1 once closed), for calls that need no
    // reactor (FIONREAD, a dropping recv).
    [[nodiscard]] virtual int nativeHandle() = 0;
    // The socket as the reactor knows it. A plain stream hands its
    // descriptor to the reactor on the first call (a registration): call it
    // only to wait on the socket.
    [[nodiscard]] virtual boost::asio::ip::tcp::socket& socket() = 0;
};

// The TLS handshakes a listener's streams completed, full and resumed from a
// session ticket. Counted by the streams on their strands; read at any time.
struct TLSHandshakeTally {
    std::atomic<uint64_t> full{0};
    std::atomic<uint64_t> resumed{0};
};

// How the listener serves its connections.
struct ListenerParameters {
    bool isTLS = false;
    // TLS: wraps an accepted socket (bound to the connection's strand). A
    // plain listener's streams are makePlainListenerStream's
    // (remote/transport/PlainListenerStream.h).
    std::function<std::unique_ptr<ListenerStream>(boost::asio::ip::tcp::socket)> makeStream;
    // TLS only: the streams' handshakes.
    std::shared_ptr<TLSHandshakeTally> handshakes;
};

}  // namespace kestrane
