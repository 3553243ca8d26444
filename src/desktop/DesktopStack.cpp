#include "desktop/DesktopStack.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "core/KestraneIdentity.h"

namespace kestrane {

DesktopStack buildDesktopStack(const DesktopStackOptions& options) {
    if (!options.driver) throw std::invalid_argument("The desktop stack needs a platform driver.");
    const Environment& environment =
        options.host.environment ? *options.host.environment : ProcessEnvironment::instance();
    const Clock& clock = options.host.clock ? *options.host.clock : SystemClock::instance();
    const uid_t uid = options.host.uid.value_or(::getuid());
    const DesktopStackOptions::Lifetimes& lifetimes = options.lifetimes;

    DesktopStack stack;
    stack.approvalStore = std::make_shared<ApprovalStore>(
        ApprovalStore::Location::runtimeDirectory(environment, uid), lifetimes.approvalTickets, clock, uid);
    stack.referenceStore = std::make_shared<ReferenceStore>(
        ReferenceStoreConfiguration(ReferenceStoreConfiguration::defaultStorageDirectory(environment),
                                    ReferenceStoreConfiguration::defaultCapacity,
                                    lifetimes.elementReferences),
        clock, uid);
    std::string lockDirectory = options.stores.sessionLocksInRuntimeDirectory
                                    ? KestraneIdentity::storageDirectoryURL(uid, environment)
                                    : stack.referenceStore->configuration().baseDirectory;
    stack.sessionLockManager = std::make_shared<SessionLockManager>(
        std::move(lockDirectory), lifetimes.sessionLocks, SessionLockManager::processServerInstanceId(),
        SessionLockManager::PidProvider{}, SessionLockManager::ProcessAliveChecker{}, clock, uid);

    if (options.hooks.storesBuilt) options.hooks.storesBuilt(stack);

    const DesktopStackOptions::Interaction& interaction = options.interaction;
    DesktopServiceConfiguration configuration = DesktopServiceConfiguration::make(
        true, interaction.allowPhysicalKeyboard, interaction.mode, interaction.allowedApps,
        interaction.defaultSessionId, lifetimes.approvalTickets, lifetimes.elementReferences);
    configuration.ticketTypingBeforeInputChecks = interaction.ticketTypingBeforeInputChecks;
    stack.service = std::make_shared<DesktopService>(
        options.driver, stack.referenceStore, stack.approvalStore, stack.sessionLockManager, nullptr,
        std::move(configuration), clock,
        DesktopServiceHost{.environment = &environment, .uid = uid, .selfPid = std::nullopt});
    return stack;
}

}  // namespace kestrane
