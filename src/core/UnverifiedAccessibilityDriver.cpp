#include "core/UnverifiedAccessibilityDriver.h"

#include <utility>

#include "core/DriverError.h"
#include "core/KestraneIdentity.h"

namespace kestrane {

namespace {

std::string defaultDetails(const std::string& platformName) {
    return platformName + " accessibility adapter is explicitly UNVERIFIED. Next: run " +
           std::string(KestraneIdentity::displayName) + " on a Mac.";
}

}  // namespace

UnverifiedAccessibilityDriver::UnverifiedAccessibilityDriver(std::string platformName,
                                                             std::optional<std::string> details)
    : platformName_(std::move(platformName)) {
    details_ = details ? std::move(*details) : defaultDetails(platformName_);
}

DriverPermissionStatus UnverifiedAccessibilityDriver::checkPermissions(bool /*promptIfNeeded*/) {
    DriverPermissionStatus status;
    status.state = DriverPermissionStatus::State::denied;
    status.isGranted = false;
    status.canPrompt = false;
    status.platform = platformName_;
    status.osVersion = "unknown";
    status.architecture = "unknown";
    status.guidance = "UNVERIFIED: " + platformName_ + " accessibility permissions unverified. Next: run " +
                      std::string(KestraneIdentity::displayName) + " on a Mac.";
    return status;
}

void UnverifiedAccessibilityDriver::refuse() const {
    throw DriverError::unverifiedPlatform(platformName_, details_);
}

std::vector<AppInfo> UnverifiedAccessibilityDriver::listApplications() {
    refuse();
}

ResolvedApp UnverifiedAccessibilityDriver::resolveApplication(const AppQuery&) {
    refuse();
}

std::vector<WindowInfo> UnverifiedAccessibilityDriver::listWindows() {
    refuse();
}

SnapshotCapture UnverifiedAccessibilityDriver::captureSnapshot(const ResolvedApp&, const SnapshotOptions&) {
    refuse();
}

ActionExecutionResult UnverifiedAccessibilityDriver::performElementAction(const ElementActionRequest&) {
    refuse();
}

ActionExecutionResult UnverifiedAccessibilityDriver::performPress(const KeyCombo&, const ResolvedApp&,
                                                                  const std::optional<WindowInfo>&) {
    refuse();
}

VerificationOutcome UnverifiedAccessibilityDriver::verifyElement(const ElementLocator&) {
    refuse();
}

}  // namespace kestrane
