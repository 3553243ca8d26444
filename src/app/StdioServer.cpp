#include "app/StdioServer.h"

#include <mutex>
#include <optional>
#include <ostream>

#include "app/CommanderProfile.h"
#include "app/LocalAppBrokerBridge.h"
#include "app/RemoteCommands.h"
#include "app/TerminationSignalWatcher.h"
#include "cli/InteractionSettings.h"
#include "cli/RemoteCommandHelpers.h"
#include "core/CommanderError.h"
#include "core/DesktopServiceProtocol.h"
#include "core/ServiceError.h"
#include "desktop/DesktopStack.h"
#include "governance/ApprovalStore.h"
#include "governance/AuditEmitter.h"
#include "governance/BrokerAllowlistGate.h"
#include "governance/BrokerContext.h"
#include "governance/PermissionGrant.h"
#include "governance/WorkspaceMemorySecretGuard.h"
#include "mcp/MCPServerEngine.h"

namespace kestrane {

namespace {

std::string describe(const std::exception& error) {
    return error.what();
}

// Whether the error's text already ends with its own "Next:" step, so that
// no generic step follows it.
bool hasOwnStep(const std::exception& error) {
    const auto* family = dynamic_cast<const Error*>(&error);
    return family != nullptr && family->hasOwnStep();
}

int32_t fatal(std::ostream& err, std::string_view line, int32_t exitCode) {
    err << line << '\n';
    err.flush();
    return exitCode;
}

}  // namespace

namespace {

// The families start-up names in its fatal line, each behind its own prefix:
// "<prefix><code>: <message>", exiting with the family's exit status. Every
// other error (remote, the lower layers' unconverted errors, ...) is the
// generic "could not start" line with what() and exit status 1.
constexpr BoundaryRow kStartupRows[] = {
    {ErrorFamily::permissionGrant, "[ORVANTO_GRANT_FATAL] "},
    {ErrorFamily::workspaceMemory, "[ORVANTO_MEMORY_FATAL] "},
    {ErrorFamily::service, "[ORVANTO_FATAL] "},
    {ErrorFamily::commander, "[ORVANTO_COMMANDER_FATAL] "},
};

StartupFailure couldNotStart(const std::exception& error) {
    return {"[ORVANTO_FATAL] Desktop service could not start: " + describe(error) +
                (hasOwnStep(error) ? "" : " Next: read the reason, fix it, then start again."),
            1};
}

}  // namespace

StartupFailure describeStartupFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        const BoundaryRow* row = findBoundaryRow(kStartupRows, e.family());
        if (row == nullptr) return couldNotStart(e);
        return {std::string(row->prefix) + std::string(e.codeText()) + ": " + e.messageText(), e.exitCode()};
    } catch (const std::exception& e) {
        return couldNotStart(e);
    } catch (...) {
        return {
            "[ORVANTO_FATAL] Desktop service could not start: an unknown error occurred. Next: read the "
            "reason, fix it, then start again.",
            1};
    }
}

int32_t runStdioServer(const CommandLine& commandLine, bool isMock,
                       const std::shared_ptr<PlatformAccessibilityDriver>& driver, const ProgramHost& host) {
    std::ostream& err = *host.err;
    const Environment& environment = *host.environment;
    const Clock& clock = *host.clock;
    const uid_t uid = host.effectiveUid();

    // 1. A running app broker takes the whole session.
    if (const std::optional<int32_t> relayed = LocalAppBrokerBridge::maybeDelegateMCPToRunningAppBroker(
            commandLine, isMock, environment, uid, host.inputFd, host.outputFd, err)) {
        return *relayed;
    }

    // 2. The broker context and its tool gate. Present but blank still counts
    // as set: loading then fails, which is the point.
    std::optional<BrokerContext> brokerContext;
    std::shared_ptr<MCPToolFilter> toolFilter;
    const std::optional<std::string> contextFile = environment.get("ORVANTO_MCP_BROKER_CONTEXT");
    if (contextFile && !contextFile->empty()) {
        try {
            brokerContext = BrokerContext::loadFromEnvironment(environment, uid);
            toolFilter = std::make_shared<BrokerAllowlistGate>(brokerContext->effectivePolicy);
        } catch (const std::exception& e) {
            return fatal(err, "[ORVANTO_BROKER_FATAL] " + describe(e), 1);
        } catch (...) {
            return fatal(err, "[ORVANTO_BROKER_FATAL] The broker context could not be loaded.", 1);
        }
    }

    // 3. The audit log.
    std::shared_ptr<AuditEmitter> auditEmitter;
    try {
        auditEmitter = std::make_shared<AuditEmitter>(std::nullopt, uid, clock, environment);
    } catch (const std::exception& e) {
        return fatal(err,
                     "[ORVANTO_FATAL] Audit logging could not start: " + describe(e) +
                         (hasOwnStep(e) ? ""
                                        : " Next: confirm this user can write the temporary directory, then start "
                                          "again."),
                     1);
    }

    // From here on threads may start (the process supervisor's): the
    // termination signals go to one watcher, which ends the children and
    // removes their scratch directory before the process dies.
    TerminationSignalWatcher signalWatcher;

    // 4.-8. Settings, stores and the desktop service.
    std::shared_ptr<DesktopService> service;
    std::shared_ptr<CommanderMCPToolPack> commanderPack;
    // The children end with the input: on every path the watcher forgets the
    // pack, then the pack goes (its supervisor kills the running groups,
    // reaps, joins its threads and removes the scratch directory) before the
    // server returns.
    struct PackRelease {
        TerminationSignalWatcher& watcher;
        std::shared_ptr<CommanderMCPToolPack>& pack;
        ~PackRelease() {
            watcher.setCleanup({});
            pack.reset();
        }
    } packRelease{signalWatcher, commanderPack};

    // The window writes its one line from its own thread when it stops.
    auto warnMutex = std::make_shared<std::mutex>();
    auto warnLine = [&err, warnMutex](const std::string& line) {
        std::lock_guard guard(*warnMutex);
        err << line << '\n';
        err.flush();
    };
    // The window ends here, on this thread, before the stores it decides in:
    // the store lets go of its hook, which holds the window.
    std::shared_ptr<ApprovalHUDPresenter> approvalWindow;
    struct WindowRelease {
        std::shared_ptr<ApprovalHUDPresenter>& window;
        std::shared_ptr<ApprovalStore> store;
        ~WindowRelease() {
            if (store) store->setOnTicketCreated({});
            window.reset();
        }
    } windowRelease{approvalWindow, nullptr};

    try {
        const InteractionSettings interaction = CommanderBootstrap::parseInteractionConfig(
            commandLine, isMock, environment, host.machineModelProbe);

        // The window and the commander pack take the approval store before
        // the service is built.
        const auto attachToStores = [&](const DesktopStack& stores) {
            approvalWindow = RemoteCommands::attachLiveApprovalHUDIfRequested(
                commandLine, isMock, stores.approvalStore,
                std::string(RemoteCommands::kLocalMCPOperatorLabel),
                RemoteCommands::ApprovalHUDHost{
                    .environment = &environment, .warn = warnLine, .makeWindow = host.makeApprovalWindow});
            if (approvalWindow) windowRelease.store = stores.approvalStore;

            commanderPack =
                CommanderBootstrap::parseAndBuildPack(
                    commandLine, isMock, stores.approvalStore,
                    CommanderPackHost{
                        .environment = &environment, .clock = &clock, .uid = uid, .warnings = &err})
                    .pack;
            if (commanderPack) {
                signalWatcher.setCleanup(
                    [pack = commanderPack.get()] { pack->processSupervisor().killAllNow(); });
            }
        };
        service =
            buildDesktopStack(DesktopStackOptions{
                                  .driver = driver,
                                  .interaction = interaction.forStack(),
                                  .hooks = {.storesBuilt = attachToStores},
                                  .host = {.environment = &environment, .clock = &clock, .uid = uid}})
                .service;
    } catch (...) {
        const StartupFailure failure = describeStartupFailure(std::current_exception());
        return fatal(err, failure.line, failure.exitCode);
    }

    // 9. The engine, until standard input ends.
    try {
        MCPServerEngine engine(MCPServerEngineOptions{.service = service,
                                                      .extensionPack = commanderPack,
                                                      .toolFilter = toolFilter,
                                                      .brokerContext = brokerContext,
                                                      .auditEmitter = auditEmitter,
                                                      .inputFd = host.inputFd,
                                                      .outputFd = host.outputFd,
                                                      .errorFd = host.errorFd,
                                                      .environment = &environment,
                                                      .clock = &clock});
        engine.run();
    } catch (const std::exception& e) {
        const StartupFailure failure = describeStartupFailure(std::current_exception());
        return fatal(err, failure.line, failure.exitCode);
    }
    return 0;
}

}  // namespace kestrane
