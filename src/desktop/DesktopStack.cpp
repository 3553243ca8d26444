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

    const DesktopStackOptions::Stores& stores = options.stores;
    const std::string sessionDirectory =
        stores.sessionDirectory.value_or(KestraneIdentity::storageDirectoryURL(uid, environment));

    DesktopStack stack;
    stack.approvalStore = std::make_shared<ApprovalStore>(
        stores.approvalDirectory ? ApprovalStore::Location::explicitDirectory(*stores.approvalDirectory)
                                 : ApprovalStore::Location::runtimeDirectory(environment, uid),
        lifetimes.approvalTickets, clock, uid);
    stack.referenceStore = std::make_shared<ReferenceStore>(
        ReferenceStoreConfiguration(sessionDirectory, stores.referenceCapacity, lifetimes.elementReferences), clock,
        uid);
    stack.sessionLockManager = std::make_shared<SessionLockManager>(
        sessionDirectory, lifetimes.sessionLocks, SessionLockManager::processServerInstanceId(),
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
