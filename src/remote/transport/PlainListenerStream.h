#pragma once
// The plain TCP form of a listener connection. It works on the accepted
// non-blocking descriptor with its own calls where nothing has to wait, so a
// request read whole by the first read whose reply the socket takes whole
// never reaches the reactor; what has to wait goes through the reactor on the
// connection's strand. A reply that is followed by the end leaves with the
// FIN (MSG_MORE, or TCP_CORK when the socket takes it in parts).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "remote/transport/ListenerStream.h"

namespace kestrane {

// A plain stream over `descriptor` (accepted non-blocking; the stream owns
// it), whose operations run on `executor`.
[[nodiscard]] std::unique_ptr<ListenerStream> makePlainListenerStream(boost::asio::any_io_executor executor,
                                                                      int descriptor,
                                                                      boost::asio::ip::tcp protocol);

}  // namespace kestrane
