#include "app/RemoteServeStack.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "app/ApprovalHUDAttachment.h"
#include "app/CommanderProfile.h"
#include "app/StdioServer.h"
#include "commander/process/ManagedProcess.h"
#include "core/KestraneIdentity.h"
#include "core/ReadingThreadHandOver.h"
#include "desktop/DesktopStack.h"
#include "support/FileChangeWatch.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/LargeWorkScope.h"
#include "support/LazyLibrary.h"

namespace kestrane {

namespace {

constexpr double kLifetime = 900;  // signed approvals' nonces, seconds

// The router the transport's handler forwards to. It is set once the
// transport listens, so that the request gate knows the port a port of 0
// turned into (clients name it in their Host header). Until then, which is
// before anyone could have learnt the port, requests are refused.
class RouterSlot {
  public:
    void set(std::shared_ptr<StreamableHTTPRouter> router) {
        std::lock_guard lock(mutex_);
        router_ = std::move(router);
    }
    [[nodiscard]] std::shared_ptr<StreamableHTTPRouter> get() {
        std::lock_guard lock(mutex_);
        return router_;
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<StreamableHTTPRouter> router_;
};

RemoteServeConfig withPort(const RemoteServeConfig& config, uint16_t port) {
    return RemoteServeConfig::unfloored(config.host(), port, config.tlsCertPath(), config.tlsKeyPath(),
                                        config.allowedHosts(), config.allowedOrigins(), config.profile(),
                                        config.pauseOnDisconnect(), config.maxRequestsPerWindow(),
                                        config.rateWindowSeconds(), config.maxBodyBytes());
}

RemoteOutboundResponse startingUp() {
    RemoteOutboundResponse response;
    response.statusCode = 503;
    response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    response.body = writeJson(Json{{"ok", false},
                                   {"error_code", "ERR_REMOTE_TRANSPORT_FAILURE"},
                                   {"message", "The remote endpoint is still starting."}});
    return response;
}

}  // namespace

std::optional<std::string> unloadableCryptoLibrary() {
    if (const std::optional<std::string> failure = loadCryptoLibraries()) {
        return describeUnloadableLibrary("The cryptography library OpenSSL, needed for keys, tokens and TLS,",
                                         *failure);
    }
    return std::nullopt;
}

std::optional<std::string> unloadableRemoteLibrary() {
    if (std::optional<std::string> missing = unloadableCryptoLibrary()) return missing;
    if (const std::optional<std::string> failure = loadTextLibraries()) {
        return describeUnloadableLibrary("The Unicode library ICU, needed for non-ASCII text,", *failure);
    }
    return std::nullopt;
}

std::shared_ptr<RemoteServeStack> buildRemoteDesktopStack(
    const std::shared_ptr<PlatformAccessibilityDriver>& driver, const RemoteServeStackOptions& options,
    const RemoteServeHost& host) {
    const Environment& environment = *host.environment;
    const Clock& clock = *host.clock;
    const uid_t uid = host.uid;
    auto stack = std::make_shared<RemoteServeStack>();
    stack->writeErrorLine = [err = host.err != nullptr ? host.err : &std::cerr,
                             mutex = std::make_shared<std::mutex>()](std::string_view line) {
        const std::lock_guard guard(*mutex);
        *err << line << '\n';
        err->flush();
    };

    // The device identity (created on first use) and the token authority.
    stack->identityStore = std::make_shared<DeviceIdentityStore>(
        DeviceIdentityStore::Location::runtimeDirectory(environment, uid), clock, uid);
    (void)stack->identityStore->loadOrCreateDeviceIdentity();
    stack->tokenAuthority = std::make_shared<ScopedTokenAuthority>(stack->identityStore, clock);

    // The window, the commander pack and the audit log come up once the
    // stores stand, before the desktop service. The stack takes the stores
    // first, so that a failure from here on still lets go of the window in
    // the stack's order.
    const auto attachToStores = [&](const DesktopStack& stores) {
        stack->approvalStore = stores.approvalStore;
        stack->sessionLockManager = stores.sessionLockManager;
        if (!options.isMock && options.approvalHUDRequested) {
            // The window writes its one line from its own thread when it stops.
            const auto warn = [write = stack->writeErrorLine](const std::string& line) { write(line); };
            // The caller already decided that the window is asked for (flag or
            // environment), so the request is passed on as the flag.
            stack->approvalWindow = RemoteCommands::attachLiveApprovalHUDIfRequested(
                CommandLine({"kestrane", "--approval-hud"}), false, stack->approvalStore,
                options.approvalHUDLabel,
                RemoteCommands::ApprovalHUDHost{.environment = &environment, .warn = std::move(warn)});
        }
        stack->commanderPack =
            CommanderBootstrap::parseAndBuildPack(options.packArguments, options.isMock, stack->approvalStore,
                                                  CommanderPackHost{&environment, &clock, uid})
                .pack;
        stack->auditEmitter = std::make_shared<AuditEmitter>(std::nullopt, uid, clock, environment);
    };
    stack->service =
        buildDesktopStack(
            DesktopStackOptions{.driver = driver,
                                .interaction = options.interaction.forStack(),
                                .hooks = {.storesBuilt = attachToStores},
                                .host = {.environment = &environment, .clock = &clock, .uid = uid}})
            .service;

    MCPServerEngineOptions engineOptions;
    engineOptions.service = stack->service;
    engineOptions.extensionPack = stack->commanderPack;
    engineOptions.auditEmitter = stack->auditEmitter;
    engineOptions.environment = &environment;
    engineOptions.clock = &clock;
    stack->engine = std::make_shared<MCPServerEngine>(std::move(engineOptions));

    stack->coordinator = std::make_shared<RemoteSessionCoordinator>(
        stack->sessionLockManager, stack->auditEmitter, options.coordinatorSettings, clock, clock, uid);
    if (options.checkOperatorStillPaired) {
        stack->coordinator->setOperatorActiveValidator(
            [store = std::weak_ptr<DeviceIdentityStore>(stack->identityStore)](const std::string& operatorKeyId) {
                const std::shared_ptr<DeviceIdentityStore> identities = store.lock();
                if (!identities) return false;
                try {
                    return identities->isOperatorPaired(operatorKeyId);
                } catch (const HandOverToPool&) {
                    throw;  // the request goes to the pool, which asks again
                } catch (...) {
                    return false;  // a lookup that fails does not vouch for anyone
                }
            });
    }
    // Each request's trust-file checks cost one look at the watch instead of
    // an lstat or open per file.
    stack->changeWatch = FileChangeWatch::create();
    if (stack->changeWatch) {
        // The runtime folder, TMPDIR's folder and those above them that
        // anyone but root could move aside or swap for a copy (every one when
        // the server runs as root): after any such move the
        // paths name another tree, which no subject's count speaks for. The
        // remote folder itself is the identity subject's own watch.
        (void)stack->changeWatch->guardFolders(parentPath(stack->identityStore->baseDirectory()), uid);
        stack->identityStore->useChangeWatch(stack->changeWatch);
        stack->sessionLockManager->useChangeWatch(stack->changeWatch);
        stack->coordinator->useChangeWatch(stack->changeWatch);
    }
    if (stack->commanderPack) {
        // A person approved these processes: a reconnecting client does not
        // end them by taking its old session's place (see the coordinator).
        stack->coordinator->setRunningProcessQuery([pack = std::weak_ptr<CommanderMCPToolPack>(
                                                        stack->commanderPack)](const std::string& sessionId) {
            std::vector<RemoteSessionCoordinator::RunningProcess> running;
            const std::shared_ptr<CommanderMCPToolPack> live = pack.lock();
            if (!live) return running;
            for (const ManagedProcessSnapshot& process : live->processSupervisor().listProcesses(sessionId)) {
                if (!process.isRunning) continue;
                // As ps shows it: the program's own name, not the path it was found at.
                running.push_back(
                    {.pid = process.pid, .program = lastComponent(process.executable), .arguments = process.arguments});
            }
            return running;
        });
        stack->coordinator->setProcessCleanupHook(
            [pack = std::weak_ptr<CommanderMCPToolPack>(stack->commanderPack)](const std::string& sessionId) {
                if (const std::shared_ptr<CommanderMCPToolPack> live = pack.lock()) {
                    live->processSupervisor().terminateAllForSession(sessionId);
                }
            });
    }

    return stack;
}

std::shared_ptr<RemoteServeStack> startRemoteServeStack(const RemoteServeConfig& config,
                                                        const std::shared_ptr<PlatformAccessibilityDriver>& driver,
                                                        RemoteTransportDriver& transport,
                                                        const RemoteServeStackOptions& options,
                                                        const RemoteServeHost& host) {
    const std::shared_ptr<RemoteServeStack> stack = buildRemoteDesktopStack(driver, options, host);
    const Clock& clock = *host.clock;
    const uid_t uid = host.uid;
    const std::string runtimeDirectory = KestraneIdentity::storageDirectoryURL(uid, *host.environment);
    if (options.withSignedApprovalVerifier) {
        stack->nonceCache = std::make_shared<NonceReplayCache>(
            4096, kLifetime, joinPath(joinPath(runtimeDirectory, "remote"), "used-nonces.json"), uid);
        stack->approvalVerifier = std::make_shared<SignedApprovalVerifier>(
            stack->identityStore, stack->approvalStore, stack->nonceCache, stack->auditEmitter, clock);
    }

    LargeWorkScope::reuseLargeBlocks();
    auto slot = std::make_shared<RouterSlot>();
    transport.setQuickRequestTest(&StreamableHTTPRouter::answersAtOnce);
    // A body is read only for a caller the router would not refuse from the head.
    // A request looks at the watch once, however many stores ask it.
    FileChangeWatch* const watch = stack->changeWatch.get();
    transport.setHeadScreen([slot, watch](const RemoteInboundRequest& head, uint64_t bodyBytes) {
        const std::shared_ptr<StreamableHTTPRouter> router = slot->get();
        const FileChangeWatch::Pass pass(watch);
        return router ? router->refuseBeforeBody(head, bodyBytes) : std::nullopt;
    });
    transport.startServerWithDeliveryTracking(
        config,
        [slot, watch](const RemoteInboundRequest& request, const std::shared_ptr<RemoteDeliveryTracker>& tracker) {
            const std::shared_ptr<StreamableHTTPRouter> router = slot->get();
            if (!router) return TrackedResponse{startingUp(), nullptr};
            const FileChangeWatch::Pass pass(watch);
            return router->handleWithDeliveryTracking(request, tracker);
        });
    const RemoteServeConfig served = withPort(config, transport.boundPort().value_or(config.port()));
    stack->router = std::make_shared<StreamableHTTPRouter>(served, stack->engine, stack->tokenAuthority, nullptr,
                                                           stack->approvalVerifier, stack->coordinator,
                                                           stack->approvalStore, clock);
    stack->router->setErrorLog(stack->writeErrorLine);
    slot->set(stack->router);
    return stack;
}

}  // namespace kestrane
