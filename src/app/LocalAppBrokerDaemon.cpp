#include "app/LocalAppBrokerBridge.h"

#include <iostream>

namespace kestrane::LocalAppBrokerBridge {

int32_t runDaemon(const std::vector<std::string>&, const std::shared_ptr<PlatformAccessibilityDriver>&, bool,
                  const DaemonHost& host) {
    std::ostream& err = host.err != nullptr ? *host.err : std::cerr;
    err << "[ERROR] The local app broker daemon is not available in this build yet.\n";
    return 1;
}

}  // namespace kestrane::LocalAppBrokerBridge
