#include "remote/transport/PlainListenerStream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <cerrno>
#include <optional>
#include <utility>

namespace kestrane {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class PlainListenerStream final : public ListenerStream {
  public:
    // Takes a descriptor accepted in non-blocking mode. It is handed to the
    // reactor (a registration) only when an operation has to wait; a request
    // read whole by the first read whose reply the socket takes whole never is.
    PlainListenerStream(asio::any_io_executor executor, int descriptor, tcp protocol)
        : executor_(std::move(executor)), descriptor_(descriptor), protocol_(protocol) {}
    ~PlainListenerStream() override { close(); }
    PlainListenerStream(const PlainListenerStream&) = delete;
    PlainListenerStream& operator=(const PlainListenerStream&) = delete;

    // Plain TCP has nothing to set up: on the connection's strand this
    // completes at once.
    void asyncStart(ErrorHandler handler, StartProgress) override { handler(error_code()); }
    // A read that finds nothing makes the next asynchronous read wait for
    // readability before it reads (asio's would first try again in vain).
    size_t readSomeNow(asio::mutable_buffer buffer, error_code& ec) override {
        ec = {};
        if (descriptor_ < 0) {
            ec = asio::error::bad_descriptor;
            return 0;
        }
        const size_t count = receive(buffer, ec);
        if (wouldBlock(ec)) {
            ec = asio::error::would_block;
            waitBeforeRead_ = true;
        }
        return count;
    }
    // Through the reactor, so a peer that keeps sending never nests
    // completions.
    void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
        if (!std::exchange(waitBeforeRead_, false) || descriptor_ < 0) {
            socket().async_read_some(buffer, std::move(handler));
            return;
        }
        socket().async_wait(tcp::socket::wait_read,
                            [this, buffer, handler = std::move(handler)](const error_code& waited) mutable {
                                if (waited) {
                                    handler(waited, 0);
                                    return;
                                }
                                error_code readError;
                                const size_t read = receive(buffer, readError);
                                if (wouldBlock(readError)) {
                                    socket().async_read_some(buffer, std::move(handler));
                                    return;
                                }
                                handler(readError, read);
                            });
    }
    // What the socket takes at once is written before this returns; when it
    // takes everything (a reply fits its buffer), the completion runs here
    // too. A write never starts another write from its completion, so this
    // nests at most once.
    void asyncWrite(asio::const_buffer buffer, IoHandler handler) override {
        if (descriptor_ < 0) {
            asio::async_write(socket(), buffer, std::move(handler));
            return;
        }
        error_code ec;
        const size_t sent = send(buffer, ec);
        if (!ec && sent == buffer.size()) {
            handler(ec, sent);
            return;
        }
        if (ec && !wouldBlock(ec)) {
            handler(ec, sent);
            return;
        }
        // The rest waits for the socket: held back by TCP_CORK instead, so
        // that it still leaves with the end.
        if (holdSends_) setCork();
        asio::async_write(socket(), buffer + sent,
                          [sent, handler = std::move(handler)](const error_code& error, size_t count) {
                              handler(error, sent + count);
                          });
    }
    // The next write is sent with MSG_MORE: the kernel holds its bytes until
    // the sending direction ends, which pushes them out with the FIN (one
    // segment; without it the bytes and the FIN leave in two or three). Only
    // a write the socket does not take whole needs TCP_CORK (a call).
    void holdSendsUntilShutdown() override { holdSends_ = true; }
    void asyncShutdownSend(ErrorHandler handler) override {
        error_code ec;
        if (descriptor_ < 0) {
            ec = asio::error::bad_descriptor;
        } else if (::shutdown(descriptor_, SHUT_WR) != 0) {
            ec = error_code(errno, boost::system::system_category());
        }
        handler(ec);
    }
    void close() override {
        if (descriptor_ < 0) return;
        if (socket_ && socket_->is_open()) {
            error_code ignored;
            socket_->close(ignored);
        } else {
            (void)::close(descriptor_);
        }
        descriptor_ = -1;
    }
    int nativeHandle() override { return descriptor_; }
    tcp::socket& socket() override {
        if (!socket_) {
            socket_.emplace(executor_);
            if (descriptor_ >= 0) {
                // The descriptor is non-blocking already; asio does not know
                // and makes its one call to set it before its first wait,
                // read or write. No synchronous asio call is made on it.
                error_code ec;
                socket_->assign(protocol_, descriptor_, ec);
            }
        }
        return *socket_;
    }

  private:
    static bool wouldBlock(const error_code& ec) {
        return ec == asio::error::would_block || ec == asio::error::try_again;
    }
    size_t receive(asio::mutable_buffer buffer, error_code& ec) const {
        for (;;) {
            const ssize_t got = ::recv(descriptor_, buffer.data(), buffer.size(), 0);
            if (got > 0) return static_cast<size_t>(got);
            if (got == 0) {
                ec = buffer.size() == 0 ? error_code() : error_code(asio::error::eof);
                return 0;
            }
            if (errno == EINTR) continue;
            ec = error_code(errno, boost::system::system_category());
            return 0;
        }
    }
    void setCork() const {
        const int on = 1;
        (void)::setsockopt(descriptor_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
    size_t send(asio::const_buffer buffer, error_code& ec) const {
        if (buffer.size() == 0) return 0;
        for (;;) {
            const ssize_t put =
                ::send(descriptor_, buffer.data(), buffer.size(), MSG_NOSIGNAL | (holdSends_ ? MSG_MORE : 0));
            if (put >= 0) return static_cast<size_t>(put);
            if (errno == EINTR) continue;
            ec = error_code(errno, boost::system::system_category());
            return 0;
        }
    }

    asio::any_io_executor executor_;
    int descriptor_;
    tcp protocol_;
    std::optional<tcp::socket> socket_;  // once the reactor is needed
    bool waitBeforeRead_ = false;  // the last read found nothing
    bool holdSends_ = false;
};

}  // namespace

std::unique_ptr<ListenerStream> makePlainListenerStream(asio::any_io_executor executor, int descriptor,
                                                        tcp protocol) {
    return std::make_unique<PlainListenerStream>(std::move(executor), descriptor, protocol);
}

}  // namespace kestrane
