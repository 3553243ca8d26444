#include "remote/transport/TLSListenerStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <new>
#include <string>
#include <utility>

namespace kestrane {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// OpenSSL's output goes to a string the stream owns, so the stream decides
// when bytes leave and can send several records (a ticket, the reply,
// close_notify) with one call. Writes into it never block.
int appendOutput(BIO* bio, const char* data, size_t size, size_t* written) {
    static_cast<std::string*>(BIO_get_data(bio))->append(data, size);
    *written = size;
    return 1;
}

long outputControl(BIO*, int command, long, void*) {  // NOLINT(google-runtime-int): OpenSSL's signature
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int startOutput(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* outputMethod() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "listener output");
        if (made == nullptr || BIO_meth_set_write_ex(made, appendOutput) != 1 ||
            BIO_meth_set_ctrl(made, outputControl) != 1 || BIO_meth_set_create(made, startOutput) != 1) {
            throw std::bad_alloc();
        }
        return made;
    }();
    return method;
}

// The error of a failed SSL call, as Boost.Asio's TLS stream reported it.
error_code sslError(int status) {
    const unsigned long queued = ERR_get_error();  // NOLINT(google-runtime-int)
    if (status == SSL_ERROR_SYSCALL && queued == 0) {
        return errno != 0 ? error_code(errno, boost::system::system_category())
                          : error_code(asio::ssl::error::stream_truncated);
    }
    if (status == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
    }
    if (queued == 0) return asio::error::operation_not_supported;
    return {static_cast<int>(queued), asio::error::get_ssl_category()};
}

// OpenSSL runs on the non-blocking socket itself: it reads with recv, its
// records are sent from the stream's own buffer, and asio only waits for the
// socket to become readable or writable. Output waits in the buffer until a
// handshake needs an answer, a write is done, or the stream ends, so a ticket
// leaves with the reply.
class TLSListenerStream final : public ListenerStream {
  public:
    TLSListenerStream(asio::ip::tcp::socket socket, std::shared_ptr<SSL_CTX> context,
                      std::shared_ptr<TLSHandshakeTally> tally)
        : context_(std::move(context)), tally_(std::move(tally)), socket_(std::move(socket)) {
        ssl_ = SSL_new(context_.get());
        BIO* input = BIO_new_socket(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
        BIO* output = BIO_new(outputMethod());
        if (ssl_ == nullptr || input == nullptr || output == nullptr) {
            BIO_free(input);
            BIO_free(output);
            SSL_free(ssl_);
            throw std::bad_alloc();
        }
        BIO_set_data(output, &pending_);
        SSL_set_bio(ssl_, input, output);
        SSL_set_msg_callback(ssl_, &TLSListenerStream::onMessage);
        SSL_set_msg_callback_arg(ssl_, this);
        SSL_set_accept_state(ssl_);
        SSL_set_read_ahead(ssl_, 1);  // one recv for a record's header and body, and what follows
        error_code ignored;
        socket_.native_non_blocking(true, ignored);
    }
    ~TLSListenerStream() override { SSL_free(ssl_); }
    TLSListenerStream(const TLSListenerStream&) = delete;
    TLSListenerStream& operator=(const TLSListenerStream&) = delete;

    void asyncStart(ErrorHandler handler, StartProgress progress) override {
        handshake(std::move(handler), std::make_shared<StartProgress>(std::move(progress)));
    }

    void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
        if (closed_) {
            complete(std::move(handler), asio::error::operation_aborted, 0);
            return;
        }
        if (sendShutDown_) {
            // After our close_notify the TLS session reads nothing more; what
            // still arrives is read raw, so a drain sees it end, not a reset.
            socket_.async_read_some(buffer, std::move(handler));
            return;
        }
        ERR_clear_error();
        size_t size = 0;
        if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &size) == 1) {
            complete(std::move(handler), {}, size);
            return;
        }
        const int status = SSL_get_error(ssl_, 0);
        if (status == SSL_ERROR_WANT_READ || status == SSL_ERROR_WANT_WRITE) {
            // Anything OpenSSL produced meanwhile (a ticket) waits for the
            // reply: the peer needs nothing from us to send its request.
            socket_.async_wait(
                status == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                [this, buffer, handler = std::move(handler)](const error_code& error) mutable {
                    if (error || closed_) {
                        handler(error ? error : error_code(asio::error::operation_aborted), 0);
                        return;
                    }
                    asyncReadSome(buffer, std::move(handler));
                });
            return;
        }
        // The peer's close_notify, or a TCP end without one: the peer is done
        // sending all the same (a request carries its own length or ends with
        // its header block, so a cut is seen by the framing).
        error_code error = status == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::eof) : sslError(status);
        if (error == asio::ssl::error::stream_truncated) error = asio::error::eof;
        complete(std::move(handler), error, 0);
    }

    void asyncWrite(asio::const_buffer buffer, IoHandler handler) override {
        if (closed_) {
            complete(std::move(handler), asio::error::operation_aborted, 0);
            return;
        }
        ERR_clear_error();
        size_t written = 0;
        if (buffer.size() > 0 && SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written) != 1) {
            complete(std::move(handler), sslError(SSL_get_error(ssl_, 0)), 0);
            return;
        }
        const size_t size = buffer.size();
        if (holdUntilShutdown_) {
            // asyncShutdownSend sends it with close_notify.
            complete(std::move(handler), {}, size);
            return;
        }
        flush(false, [this, size, handler = std::move(handler)](const error_code& error) mutable {
            complete(std::move(handler), error, error ? 0 : size);
        });
    }

    void holdSendsUntilShutdown() override { holdUntilShutdown_ = true; }

    void asyncShutdownSend(ErrorHandler handler) override {
        if (closed_) {
            handler(asio::error::operation_aborted);
            return;
        }
        // Marked as if the peer's close_notify had arrived, SSL_shutdown
        // completes once ours is written instead of reading for the peer's.
        sendShutDown_ = true;
        SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_RECEIVED_SHUTDOWN);
        ERR_clear_error();
        const int status = SSL_shutdown(ssl_);
        const error_code shutdownError = status < 0 ? sslError(SSL_get_error(ssl_, status)) : error_code();
        // Everything still buffered leaves with the TCP end in one segment.
        flush(true, [this, shutdownError, handler = std::move(handler)](const error_code& error) {
            error_code endError;
            if (!closed_) socket_.shutdown(asio::ip::tcp::socket::shutdown_send, endError);
            handler(shutdownError ? shutdownError : error ? error : endError);
        });
    }

    void close() override {
        closed_ = true;
        error_code ignored;
        socket_.close(ignored);
    }

    size_t readSomeNow(asio::mutable_buffer, error_code& ec) override {
        ec = asio::error::would_block;
        return 0;
    }
    [[nodiscard]] int nativeHandle() override { return socket_.is_open() ? socket_.native_handle() : -1; }
    [[nodiscard]] asio::ip::tcp::socket& socket() override { return socket_; }

  private:
    // OpenSSL's report of each message it reads or writes: this side's
    // Finished ends its answer to the ClientHello. A HelloRetryRequest,
    // which costs nothing to provoke, is no such answer.
    static void onMessage(int writing, int, int contentType, const void* data, size_t size, SSL*, void* self) {
        if (writing == 1 && contentType == SSL3_RT_HANDSHAKE && size > 0 &&
            static_cast<const unsigned char*>(data)[0] == SSL3_MT_FINISHED) {
            static_cast<TLSListenerStream*>(self)->sentFinished_ = true;
        }
    }

    // `progress` hears of every step that read bytes: a handshake whose
    // peer keeps answering is making progress, however long it takes.
    void handshake(ErrorHandler handler, std::shared_ptr<StartProgress> progress) {
        if (closed_) {
            handler(asio::error::operation_aborted);
            return;
        }
        ERR_clear_error();
        BIO* const input = SSL_get_rbio(ssl_);
        const uint64_t readBefore = BIO_number_read(input);
        const int result = SSL_do_handshake(ssl_);
        if (BIO_number_read(input) != readBefore && *progress) (*progress)(sentFinished_);
        if (result == 1) {
            ++(SSL_session_reused(ssl_) == 1 ? tally_->resumed : tally_->full);
            handler({});  // the ticket stays buffered until the reply
            return;
        }
        const int status = SSL_get_error(ssl_, result);
        if (status != SSL_ERROR_WANT_READ && status != SSL_ERROR_WANT_WRITE) {
            const error_code error = sslError(status);
            sendWhatFits();  // the alert, if the socket takes it
            handler(error);
            return;
        }
        // The peer waits for our flight before it answers.
        flush(false, [this, status, handler = std::move(handler), progress](const error_code& error) mutable {
            if (error) {
                handler(error);
                return;
            }
            socket_.async_wait(
                status == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                [this, handler = std::move(handler), progress](const error_code& waited) mutable {
                    if (waited || closed_) {
                        handler(waited ? waited : error_code(asio::error::operation_aborted));
                        return;
                    }
                    handshake(std::move(handler), progress);
                });
        });
    }

    // Sends what the socket takes now; the error of a send that failed.
    error_code sendWhatFits(bool more = false) {
        const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
        while (sent_ < pending_.size()) {
            const ssize_t n = ::send(static_cast<int>(socket_.native_handle()), pending_.data() + sent_,
                                     pending_.size() - sent_, flags);
            if (n >= 0) {
                sent_ += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
            return {errno, boost::system::system_category()};
        }
        pending_.clear();
        sent_ = 0;
        return {};
    }

    // Sends the buffered output, waiting for room as needed; `then` may run
    // before this returns. `more`: the TCP end follows at once and leaves
    // with these bytes.
    void flush(bool more, ErrorHandler then) {
        if (closed_) {
            then(asio::error::operation_aborted);
            return;
        }
        const error_code error = sendWhatFits(more);
        if (error != asio::error::would_block) {
            then(error);
            return;
        }
        socket_.async_wait(asio::socket_base::wait_write,
                           [this, more, then = std::move(then)](const error_code& waited) mutable {
                               if (waited) {
                                   then(waited);
                                   return;
                               }
                               flush(more, std::move(then));
                           });
    }

    // Completes an I/O operation through the strand, never inside the call
    // that started it. Deferred: it runs on this thread once the current
    // handler returns, without waking another.
    void complete(IoHandler handler, const error_code& error, size_t size) {
        asio::defer(socket_.get_executor(),
                    [handler = std::move(handler), error, size] { handler(error, size); });
    }

    std::shared_ptr<SSL_CTX> context_;
    std::shared_ptr<TLSHandshakeTally> tally_;
    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    std::string pending_;  // OpenSSL's output not yet sent, from `sent_` on
    size_t sent_ = 0;
    // Touched on the connection's strand only.
    bool sendShutDown_ = false;
    bool holdUntilShutdown_ = false;
    bool closed_ = false;
    bool sentFinished_ = false;  // the handshake's answer to the ClientHello is complete
};

}  // namespace

std::shared_ptr<const ListenerParameters> makeTLSListenerParameters(SSLContextPtr context) {
    std::shared_ptr<SSL_CTX> shared(context.release(), SSL_CTX_free);
    auto tally = std::make_shared<TLSHandshakeTally>();
    auto parameters = std::make_shared<ListenerParameters>();
    parameters->isTLS = true;
    parameters->handshakes = tally;
    parameters->makeStream = [shared,
                              tally](asio::ip::tcp::socket socket) -> std::unique_ptr<ListenerStream> {
        return std::make_unique<TLSListenerStream>(std::move(socket), shared, tally);
    };
    return parameters;
}

}  // namespace kestrane
