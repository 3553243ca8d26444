// The Kestrane side of the HTTP benchmark: the same endpoint `kestrane serve`
// builds (startRemoteServeStack over the network listener), on the mock
// desktop, bound to 127.0.0.1 on a free port. The one difference from serve:
// the per-address request budget is lifted, since one loopback load
// generator sends everything from a single address.
//   http_bench_server [--tls-cert <cert.pem> --tls-key <key.pem>]
// Prints {"port": N} on one line once it listens; stops on SIGTERM or SIGINT,
// and then prints {"tlsFull": N, "tlsResumed": M}: the TLS handshakes it
// completed, full and resumed from a session ticket (zeros without TLS).

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RemoteServeStack.h"
#include "core/RemoteContracts.h"
#include "mock/MockAccessibilityDriver.h"
#include "remote/transport/NWRemoteTransportDriver.h"
#include "support/Time.h"

namespace {

std::optional<std::string> option(const std::vector<std::string>& arguments, const std::string& flag) {
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == flag) return arguments[i + 1];
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane;
    const std::vector<std::string> arguments(argv, argv + argc);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread starts, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        const RemoteServeConfig config("127.0.0.1", 0, option(arguments, "--tls-cert"),
                                       option(arguments, "--tls-key"), {}, {}, CapabilityProfile::accessibility,
                                       true, std::numeric_limits<int32_t>::max(), 10.0, 1048576);
        auto driver = std::make_shared<MockAccessibilityDriver>(SystemClock::instance());
        NWRemoteTransportDriver transport;
        RemoteServeStackOptions options;
        options.packArguments = {arguments[0], "--mock"};
        options.isMock = true;
        const std::shared_ptr<RemoteServeStack> stack = startRemoteServeStack(config, driver, transport, options);
        std::printf("{\"port\": %u}\n", static_cast<unsigned>(transport.boundPort().value_or(0)));
        std::fflush(stdout);

        int received = 0;
        sigwait(&stopSignals, &received);
        const NWRemoteTransportDriver::TLSHandshakeCounts handshakes = transport.tlsHandshakeCounts();
        transport.stop();
        std::printf("{\"tlsFull\": %llu, \"tlsResumed\": %llu}\n", static_cast<unsigned long long>(handshakes.full),
                    static_cast<unsigned long long>(handshakes.resumed));
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "http_bench_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
