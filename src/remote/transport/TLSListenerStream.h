#pragma once
// The TLS 1.3 form of a listener connection: OpenSSL, on the server context
// the TLS identity made (remote/tls/TLSIdentity.h), runs on the accepted
// non-blocking socket itself, and its records leave together where they can
// (the session ticket with the reply, the reply with close_notify and the TCP
// end). The handshake is the stream's start, so it
// runs on the connection's strand and inside the listener's limit for a
// request to arrive. Ending the sending side writes close_notify and then
// shuts the TCP send direction; the stream does not wait for the peer's
// close_notify. A peer that ends the TCP stream without close_notify reads as
// the end of its input, like a plain connection's end of file.
// Every completed handshake is counted, full or resumed, in the parameters'
// `handshakes`. The start reports each handshake read that brought bytes,
// and whether the server's flight through its Finished has been written (a
// HelloRetryRequest is not such an answer).

#include <memory>

#include "remote/tls/TLSIdentity.h"
#include "remote/transport/ListenerStream.h"

namespace kestrane {

// Listener parameters that serve TLS over `context` (must not be null). The
// context is shared by every connection of the listener and lives as long
// as the last of them.
[[nodiscard]] std::shared_ptr<const ListenerParameters> makeTLSListenerParameters(SSLContextPtr context);

}  // namespace kestrane
