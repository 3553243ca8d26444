#include "app/MCPServer.h"

#include <stdexcept>

#include "desktop/DesktopService.h"
#include "desktop/ReferenceStore.h"

namespace kestrane {

namespace {

std::unique_ptr<MCPServerEngine> makeEngine(std::shared_ptr<DesktopServiceProtocol> service,
                                            const ProgramHost& host) {
    MCPServerEngineOptions options;
    options.service = std::move(service);
    options.inputFd = host.inputFd;
    options.outputFd = host.outputFd;
    options.errorFd = host.errorFd;
    options.environment = host.environment;
    options.clock = host.clock;
    return std::make_unique<MCPServerEngine>(std::move(options));
}

std::shared_ptr<DesktopServiceProtocol> makeService(std::shared_ptr<PlatformAccessibilityDriver> driver,
                                                    const ProgramHost& host) {
    try {
        if (!driver) driver = makePlatformDriver(false, *host.clock, *host.environment);
        const uid_t uid = host.effectiveUid();
        const DesktopServiceConfiguration configuration = DesktopServiceConfiguration::make(
            true, true, DesktopInteractionMode::isolated, {}, "default", 900, 900);
        auto referenceStore = std::make_shared<ReferenceStore>(
            ReferenceStoreConfiguration::defaults(*host.environment), *host.clock, uid);
        return std::make_shared<DesktopService>(
            std::move(driver), std::move(referenceStore), nullptr, nullptr, nullptr, configuration,
            *host.clock,
            DesktopServiceHost{.environment = host.environment, .uid = uid, .selfPid = std::nullopt});
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Failed to initialize MCPServer: ") + error.what());
    }
}

}  // namespace

MCPServer::MCPServer(std::shared_ptr<PlatformAccessibilityDriver> driver, const ProgramHost& host)
    : engine_(makeEngine(makeService(std::move(driver), host), host)) {}

MCPServer::MCPServer(std::shared_ptr<DesktopServiceProtocol> service, const ProgramHost& host)
    : engine_(makeEngine(std::move(service), host)) {}

void MCPServer::run() {
    engine_->run();
}

}  // namespace kestrane
