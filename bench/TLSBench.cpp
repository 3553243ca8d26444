// The server's CPU for one TLS 1.3 connection of the listener, without
// sockets: a server on the listener's own context (makeServerTLSContext)
// and an OpenSSL client over an in-memory BIO pair, one small request and
// reply, close_notify. Only the server's calls are timed (thread CPU time),
// so the figures are what a connection costs the listener inside OpenSSL:
// a full handshake, a handshake resumed from the previous connection's
// ticket (what a returning client does), and the X25519 key exchange that
// every handshake runs (key generation plus the shared secret), its floor.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/TLSTestPKI.h"
#include "remote/tls/TLSIdentity.h"

namespace {

using namespace kestrane;

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("tls bench: ") + what);
}

// A self-signed EC P-256 identity for 127.0.0.1, made by the tests' in-memory PKI.
TLSServerIdentity benchIdentity() {
    kestrane::testing::TestKey key = kestrane::testing::makeKey();
    kestrane::testing::TestCert certificate =
        kestrane::testing::issueCertificate("127.0.0.1", key.get(), nullptr, key.get(), false, 1);
    TLSServerIdentity identity;
    identity.privateKey = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
    identity.leaf.emplace(certificate.release());
    return identity;
}

struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SSLPtr = kestrane::testing::SSLOwner;
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

class Connections {
  public:
    Connections()
        : server_(makeServerTLSContext(benchIdentity())), client_(SSL_CTX_new(TLS_client_method())) {
        require(client_ != nullptr, "client context");
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // One connection; returns the server's CPU seconds and, in `session`,
    // the ticket the client may offer next time. `resumed` tells what happened.
    double connect(SessionPtr& session, bool& resumed) {
        double serverSeconds = 0;
        const auto onServer = [&](auto&& call) {
            const double start = threadSeconds();
            auto result = call();
            serverSeconds += threadSeconds() - start;
            return result;
        };
        SSLPtr client(SSL_new(client_.get()));
        SSLPtr server(onServer([&] { return SSL_new(server_.get()); }));
        require(client != nullptr && server != nullptr, "SSL_new");
        if (session) SSL_set_session(client.get(), session.get());
        kestrane::testing::connectInMemory(server.get(), client.get());
        bool done = false;
        for (int round = 0; round < 10 && !done; ++round) {
            const int clientDone = SSL_do_handshake(client.get());
            const int serverDone = onServer([&] { return SSL_do_handshake(server.get()); });
            done = clientDone == 1 && serverDone == 1;
        }
        require(done, "handshake");
        constexpr std::string_view request = "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
        constexpr std::string_view reply =
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
        char buffer[1024];
        require(SSL_write(client.get(), request.data(), static_cast<int>(request.size())) > 0, "request");
        onServer([&] {
            const int read = SSL_read(server.get(), buffer, sizeof buffer);
            const int written = SSL_write(server.get(), reply.data(), static_cast<int>(reply.size()));
            SSL_set_shutdown(server.get(), SSL_get_shutdown(server.get()) | SSL_RECEIVED_SHUTDOWN);
            return read > 0 && written > 0 && SSL_shutdown(server.get()) == 1;
        });
        while (SSL_read(client.get(), buffer, sizeof buffer) > 0) {
        }
        (void)SSL_shutdown(client.get());
        resumed = SSL_session_reused(client.get()) == 1;
        session.reset(SSL_get1_session(client.get()));
        onServer([&] {
            server.reset();
            return 0;
        });
        ERR_clear_error();
        return serverSeconds;
    }

  private:
    SSLContextPtr server_;
    kestrane::testing::SSLCtxOwner client_;
};

// Arg 0: every connection a full handshake; 1: each resumes the previous one's ticket.
void BM_TLSServerConnection(benchmark::State& state) {
    const bool resume = state.range(0) == 1;
    Connections connections;
    SessionPtr session;
    bool resumed = false;
    connections.connect(session, resumed);
    int64_t resumedCount = 0;
    for (auto _ : state) {
        if (!resume) session.reset();
        state.SetIterationTime(connections.connect(session, resumed));
        resumedCount += resumed ? 1 : 0;
    }
    state.counters["resumed"] =
        benchmark::Counter(static_cast<double>(resumedCount), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TLSServerConnection)
    ->ArgName("resumed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The server's half of an X25519 exchange: its key share and the shared secret.
void BM_X25519ServerShare(benchmark::State& state) {
    EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    require(peer != nullptr, "peer key");
    for (auto _ : state) {
        EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(own, nullptr);
        unsigned char secret[32];
        size_t length = sizeof secret;
        require(derive != nullptr && EVP_PKEY_derive_init(derive) == 1 &&
                    EVP_PKEY_derive_set_peer(derive, peer) == 1 &&
                    EVP_PKEY_derive(derive, secret, &length) == 1,
                "derive");
        benchmark::DoNotOptimize(secret);
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(own);
    }
    EVP_PKEY_free(peer);
}
BENCHMARK(BM_X25519ServerShare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
