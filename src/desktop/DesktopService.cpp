// The desktop service's frame: construction, configuration, the allow-scope
// rule, reference resolution, the read operations and the pass-throughs to
// the stores. The actions, ticket execution and live verification live in
// DesktopServiceActions.cpp, DesktopServiceTickets.cpp and
// DesktopServiceVerification.cpp.

#include "desktop/DesktopService.h"

#include <unistd.h>

#include <stdexcept>
#include <unordered_map>

#include "desktop/DesktopServiceErrors.h"
#include "desktop/SelfTargetGuard.h"
#include "desktop/SnapshotAnalysis.h"
#include "governance/ApprovalStore.h"
#include "support/Text.h"

namespace kestrane {

using detail::convertingErrors;

DesktopService::DesktopService(std::shared_ptr<PlatformAccessibilityDriver> driver,
                               std::shared_ptr<ReferenceStore> referenceStore,
                               std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                               std::shared_ptr<SessionLockManager> sessionLockManager,
                               std::shared_ptr<HandoverConsentStore> handoverConsentStore,
                               DesktopServiceConfiguration configuration, const Clock& clock,
                               DesktopServiceHost host)
    : driver_(std::move(driver)),
      referenceStore_(std::move(referenceStore)),
      clock_(clock),
      selfPid_(host.selfPid.value_or(static_cast<int32_t>(::getpid()))) {
    if (!driver_) throw std::invalid_argument("DesktopService needs a platform driver.");
    if (!referenceStore_) throw std::invalid_argument("DesktopService needs a reference store.");
    const Environment& environment = host.environment ? *host.environment : ProcessEnvironment::instance();
    const uid_t uid = host.uid.value_or(::getuid());

    approvalStore_ = approvalStore ? std::move(approvalStore)
                                   : std::make_shared<ApprovalStore>(
                                         ApprovalStore::Location::runtimeDirectory(environment, uid),
                                         defaultTicketLifetime, clock_, uid);
    sessionLockManager_ =
        sessionLockManager
            ? std::move(sessionLockManager)
            : std::make_shared<SessionLockManager>(
                  referenceStore_->configuration().baseDirectory, defaultSessionLockLifetime,
                  SessionLockManager::processServerInstanceId(), SessionLockManager::PidProvider{},
                  SessionLockManager::ProcessAliveChecker{}, clock_, uid);
    handoverConsentStore_ = handoverConsentStore ? std::move(handoverConsentStore)
                                                 : std::make_shared<HandoverConsentStore>(
                                                       sessionLockManager_->baseDirectory(), clock_, uid);
    configuration_ = std::move(configuration);

    driver_->setAllowPhysicalKeyboard(configuration_.allowPhysicalKeyboard);
    driver_->setInteractionMode(configuration_.interactionMode);
    driver_->setHandoverConsentStore(handoverConsentStore_);
}

// ----- Configuration -----

DesktopServiceConfiguration DesktopService::configuration() const {
    const std::lock_guard guard(configurationLock_);
    return configuration_;
}

void DesktopService::setConfiguration(DesktopServiceConfiguration configuration) {
    updateConfiguration([&](DesktopServiceConfiguration& current) { current = std::move(configuration); });
}

void DesktopService::updateConfiguration(const std::function<void(DesktopServiceConfiguration&)>& change) {
    // The pushes happen under the lock so that of two concurrent assignments
    // the driver keeps the values of the one stored last.
    const std::lock_guard guard(configurationLock_);
    change(configuration_);
    driver_->setAllowPhysicalKeyboard(configuration_.allowPhysicalKeyboard);
    driver_->setInteractionMode(configuration_.interactionMode);
}

std::string DesktopService::sessionOrDefault(const Configuration& configuration,
                                             const std::optional<std::string>& sessionId) {
    return sessionId ? *sessionId : configuration.defaultSessionId;
}

// ----- Allow-scope -----

bool DesktopService::isAppWithinAllowScope(const std::vector<std::string>& allowedApps, int32_t pid,
                                           const std::optional<std::string>& name,
                                           const std::optional<std::string>& bundleId) {
    if (allowedApps.empty()) return true;
    const std::string pidText = std::to_string(pid);
    const std::optional<std::string> lowerBundle =
        bundleId ? std::optional(Text::toLower(*bundleId)) : std::nullopt;
    const std::string lowerName = name ? Text::toLower(*name) : std::string();
    for (const std::string& rawEntry : allowedApps) {
        const std::string entry = Text::toLower(rawEntry);
        if (entry == "*" || entry == pidText || entry == "pid:" + pidText) return true;
        if (lowerBundle && *lowerBundle == entry) return true;
        // Equality is a special case of containment; both only for a name.
        if (!lowerName.empty() && lowerName.find(entry) != std::string::npos) return true;
    }
    return false;
}

bool DesktopService::isAppWithinAllowScope(int32_t pid, const std::optional<std::string>& name,
                                           const std::optional<std::string>& bundleId) const {
    return isAppWithinAllowScope(configuration().allowedApps, pid, name, bundleId);
}

void DesktopService::assertAppInAllowScope(const Configuration& configuration, int32_t pid,
                                           const std::optional<std::string>& name,
                                           const std::optional<std::string>& bundleId) {
    if (isAppWithinAllowScope(configuration.allowedApps, pid, name, bundleId)) return;
    const std::string label = name ? *name : bundleId ? *bundleId : "PID " + std::to_string(pid);
    throw ServiceError::appOutOfScope(label, configuration.allowedApps);
}

// ----- References -----

ElementLocator DesktopService::resolveLocator(const std::string& refId, const std::string& sessionId) {
    std::optional<ElementLocator> locator;
    try {
        locator = referenceStore_->getLocator(refId, sessionId);
    } catch (const ReferenceStoreError& error) {
        if (error.kind == ReferenceStoreError::Kind::sessionNotFound ||
            error.kind == ReferenceStoreError::Kind::locatorNotFound) {
            throw ServiceError::elementNotFound(refId);
        }
        throw ServiceError::from(error);
    }
    if (!locator) throw ServiceError::elementNotFound(refId);
    SelfTargetGuard::assertNotSelfTarget(*locator, selfPid_);
    return *locator;
}

// ----- Reading -----

DriverPermissionStatus DesktopService::status(bool promptIfNeeded) {
    return driver_->checkPermissions(promptIfNeeded);
}

DriverPermissionStatus DesktopService::permissions(bool promptIfNeeded) {
    return driver_->checkPermissions(promptIfNeeded);
}

std::vector<AppInfo> DesktopService::listApplications() {
    return convertingErrors([&] {
        const Configuration config = configuration();
        std::vector<AppInfo> apps = driver_->listApplications();
        if (config.allowedApps.empty()) return apps;
        std::vector<AppInfo> admitted;
        for (AppInfo& app : apps) {
            if (isAppWithinAllowScope(config.allowedApps, app.pid, app.name, app.bundleId)) {
                admitted.push_back(std::move(app));
            }
        }
        return admitted;
    });
}

std::vector<WindowInfo> DesktopService::listWindows() {
    return convertingErrors([&] {
        const Configuration config = configuration();
        std::vector<WindowInfo> windows = driver_->listWindows();
        if (config.allowedApps.empty()) return windows;

        // Only the bundle id comes from the application list, so a failing
        // list still filters by pid and name.
        std::vector<AppInfo> apps;
        try {
            apps = driver_->listApplications();
        } catch (const std::exception&) {
            apps.clear();
        }
        std::unordered_map<int32_t, std::optional<std::string>> bundleByPid;
        for (const AppInfo& app : apps)
            bundleByPid.emplace(app.pid, app.bundleId);  // first entry of a pid wins

        std::vector<WindowInfo> admitted;
        for (WindowInfo& window : windows) {
            const auto found = bundleByPid.find(window.pid);
            const std::optional<std::string> bundleId =
                found == bundleByPid.end() ? std::nullopt : found->second;
            if (isAppWithinAllowScope(config.allowedApps, window.pid, window.appName, bundleId)) {
                admitted.push_back(std::move(window));
            }
        }
        return admitted;
    });
}

SnapshotResult DesktopService::snapshot(const std::string& app, const SnapshotOptions& options,
                                        const std::optional<std::string>& sessionId) {
    return captureAndStore(app, options, sessionId, true);
}

SnapshotResult DesktopService::inspectionSnapshot(const std::string& app,
                                                  const std::optional<std::string>& sessionId) {
    return captureAndStore(app, SnapshotOptions::defaults(), sessionId, false);
}

SnapshotResult DesktopService::captureAndStore(const std::string& app, const SnapshotOptions& options,
                                               const std::optional<std::string>& sessionId, bool forUser) {
    return convertingErrors([&] {
        const Configuration config = configuration();
        const std::string session = sessionOrDefault(config, sessionId);
        ReferenceStore::validateSessionId(session);

        const ResolvedApp resolved = driver_->resolveApplication(AppQuery::fromString(app));
        SelfTargetGuard::assertNotSelfTarget(resolved, selfPid_);
        if (!isAppWithinAllowScope(config.allowedApps, resolved.pid, resolved.name, resolved.bundleId)) {
            throw ServiceError::appOutOfScope(resolved.name, config.allowedApps);
        }

        // The number comes from the session's one sequence across processes,
        // so no other process can hand out these reference ids for other elements.
        SnapshotOptions numbered = options;
        numbered.snapshotNumber = referenceStore_->reserveSnapshotNumber(session);
        SnapshotCapture capture = driver_->captureSnapshot(resolved, numbered);
        referenceStore_->saveLocators(capture.locators, session, resolved.pid, resolved.bundleId,
                                      forUser ? std::optional(capture.snapshot.snapshotId) : std::nullopt);

        // Only a capture whose references are stored reaches the cache.
        SnapshotResult result = std::move(capture.snapshot);
        const std::string key = std::to_string(resolved.pid);
        const std::lock_guard guard(snapshotLock_);
        if (const auto previous = lastSnapshotByApp_.find(key); previous != lastSnapshotByApp_.end()) {
            result.diff = SnapshotAnalysis::diffSnapshots(previous->second, result);
        }
        lastSnapshotByApp_.insert_or_assign(key, result);
        return result;
    });
}

// ----- Tickets -----

ApprovalTicket DesktopService::approveTicket(const std::string& ticketId,
                                             const std::optional<std::string>& approvedBy) {
    return convertingErrors([&] { return approvalStore_->approveTicket(ticketId, approvedBy); });
}

ApprovalTicket DesktopService::rejectTicket(const std::string& ticketId,
                                            const std::optional<std::string>& rejectedBy,
                                            const std::optional<std::string>& reason) {
    return convertingErrors([&] { return approvalStore_->rejectTicket(ticketId, rejectedBy, reason); });
}

std::optional<ApprovalTicket> DesktopService::getTicket(const std::string& ticketId) {
    return convertingErrors([&] { return approvalStore_->getTicket(ticketId); });
}

std::vector<ApprovalTicket> DesktopService::listTickets(const std::optional<TicketStatus>& status) {
    return convertingErrors([&] { return approvalStore_->listTickets(status); });
}

// ----- Snapshot analysis -----

SnapshotDiffResult DesktopService::diffSnapshots(const SnapshotResult& base, const SnapshotResult& target) {
    return SnapshotAnalysis::diffSnapshots(base, target);
}

std::vector<ElementQueryResult> DesktopService::queryElements(const SnapshotResult& snapshot,
                                                              const ElementQueryCriteria& criteria) {
    return SnapshotAnalysis::queryElements(snapshot, criteria);
}

// ----- Takeover and clean-up -----

SessionLockRecord DesktopService::initiateTakeover(const std::string& sessionId,
                                                   const std::string& operatorId,
                                                   const std::optional<std::string>& reason) {
    return sessionLockManager_->initiateTakeover(sessionId, operatorId, reason);
}

SessionLockRecord DesktopService::releaseTakeover(const std::string& sessionId,
                                                  const std::optional<std::string>& checkpoint) {
    return sessionLockManager_->releaseTakeover(sessionId, checkpoint);
}

SessionLockRecord DesktopService::getSessionControlStatus(const std::string& sessionId) {
    return sessionLockManager_->getStatus(sessionId);
}

CleanupSummary DesktopService::cleanupExpiredState() {
    return convertingErrors([&] {
        CleanupSummary summary;
        summary.purgedTickets = approvalStore_->purgeExpiredTickets();
        summary.sweptSessions = referenceStore_->sweepExpiredSessions();
        sessionLockManager_->removeLeftoverTemporaries();
        return summary;
    });
}

}  // namespace kestrane
