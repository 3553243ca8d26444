#include "app/LocalAppBrokerBridge.h"

namespace kestrane::LocalAppBrokerBridge {

int32_t runDaemon(const std::vector<std::string>& /*arguments*/,
                  const std::shared_ptr<PlatformAccessibilityDriver>& /*driver*/, bool /*isMock*/,
                  std::ostream& err) {
    err << "[ERROR] The local app broker daemon is not available in this build yet.\n";
    err.flush();
    return 1;
}

std::optional<int32_t> maybeDelegateMCPToRunningAppBroker(const std::vector<std::string>& /*arguments*/,
                                                          bool /*isMock*/,
                                                          const Environment& /*environment*/) {
    // Without a daemon there is never a live broker record to relay to.
    return std::nullopt;
}

}  // namespace kestrane::LocalAppBrokerBridge
