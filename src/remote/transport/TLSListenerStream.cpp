#include "remote/transport/TLSListenerStream.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace kestrane {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class TLSListenerStream final : public ListenerStream {
  public:
    TLSListenerStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                      std::shared_ptr<TLSHandshakeTally> tally)
        : context_(std::move(context)), tally_(std::move(tally)), stream_(std::move(socket), *context_) {}

    void asyncStart(ErrorHandler handler) override {
        stream_.async_handshake(asio::ssl::stream_base::server,
                                [this, handler = std::move(handler)](const error_code& error) {
                                    if (!error) {
                                        const bool resumed = SSL_session_reused(stream_.native_handle()) == 1;
                                        ++(resumed ? tally_->resumed : tally_->full);
                                    }
                                    handler(error);
                                });
    }

    void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
        if (sendShutDown_) {
            // After our close_notify the TLS session reads nothing more; what
            // still arrives is read raw, so a drain sees it end, not a reset.
            stream_.next_layer().async_read_some(buffer, std::move(handler));
            return;
        }
        stream_.async_read_some(buffer, [this, buffer, handler = std::move(handler)](const error_code& error,
                                                                                    size_t size) mutable {
            if (error && error != asio::error::operation_aborted && sendShutDown_) {
                stream_.next_layer().async_read_some(buffer, std::move(handler));
                return;
            }
            // A TCP end without close_notify: the peer is done sending all the
            // same (a request carries its own length or ends with its header
            // block, so a cut is seen by the framing).
            handler(error == asio::ssl::error::stream_truncated ? error_code(asio::error::eof) : error, size);
        });
    }

    void asyncWrite(asio::const_buffer buffer, IoHandler handler) override {
        asio::async_write(stream_, buffer, std::move(handler));
    }

    void asyncShutdownSend(ErrorHandler handler) override {
        // Marked as if the peer's close_notify had arrived, SSL_shutdown
        // completes once ours is written instead of reading for the peer's.
        sendShutDown_ = true;
        SSL_set_shutdown(stream_.native_handle(), SSL_get_shutdown(stream_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
        stream_.async_shutdown([this, handler = std::move(handler)](const error_code& error) {
            error_code shutdownError;
            stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, shutdownError);
            handler(error ? error : shutdownError);
        });
    }

    void close() override {
        error_code ignored;
        stream_.next_layer().close(ignored);
    }

    [[nodiscard]] asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }

  private:
    std::shared_ptr<asio::ssl::context> context_;
    std::shared_ptr<TLSHandshakeTally> tally_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    bool sendShutDown_ = false;  // touched on the connection's strand only
};

}  // namespace

std::shared_ptr<const ListenerParameters> makeTLSListenerParameters(SSLContextPtr context) {
    auto shared = std::make_shared<asio::ssl::context>(context.release());
    auto tally = std::make_shared<TLSHandshakeTally>();
    auto parameters = std::make_shared<ListenerParameters>();
    parameters->isTLS = true;
    parameters->handshakes = tally;
    parameters->makeStream = [shared, tally](asio::ip::tcp::socket socket) -> std::unique_ptr<ListenerStream> {
        return std::make_unique<TLSListenerStream>(std::move(socket), shared, tally);
    };
    return parameters;
}

}  // namespace kestrane
