// The three conversions of lower-layer errors into service errors. Each is
// total: every case of the source family maps to exactly one service error.

#include "core/ApprovalError.h"
#include "core/DriverError.h"
#include "core/ReferenceStoreError.h"
#include "core/ServiceError.h"
#include "support/StoredRecord.h"

namespace kestrane {

ServiceError ServiceError::from(const DriverError& error) {
    using K = DriverError::Kind;
    switch (error.kind) {
        case K::unsupportedOperation:
            return unsupportedOperation(error.operation, error.reason);
        // The application is named by the query's name, else its pid, else its
        // bundle id, so a bundle-id query still tells the caller what was asked.
        case K::applicationNotFound:
            return applicationNotFound(appQueryText(error.query));
        case K::ambiguousApplicationName:
            return ambiguousApplication(appQueryText(error.query), error.candidates);
        case K::windowNotFound:
            return windowNotFound(error.windowId);
        case K::elementNotFound:
            return elementNotFound(error.refId);
        case K::targetVerificationFailed:
            return targetVerificationFailed(error.reason, "target_verification_failed");
        case K::permissionDenied:
            return permissionDenied(error.reason);
        case K::actionExecutionFailed:
            return actionExecutionFailed(error.action, error.reason);
        case K::invalidKeyCombo:
            return invalidKeyCombo(error.combo, error.reason);
        case K::destructiveShortcutBlocked:
            return destructiveShortcutBlocked(error.combo);
        case K::pilotKeyboardDisabled:
            return pilotKeyboardDisabled(error.action, error.reason);
        case K::sharedInputRequiresHandover:
            return sharedInputRequiresHandover(error.action, error.reason);
        case K::handoverConsentRequired:
            return handoverConsentRequired(error.action, error.app, error.reason);
        case K::handoverInterrupted:
            return handoverInterrupted(error.action, error.reason);
        case K::userInputActive:
            return userInputActive(error.action, error.reason);
        case K::unsupportedInputMode:
            return unsupportedInputMode(error.action, error.reason);
        case K::elementNotActionable:
            return elementNotActionable(error.refId, error.action, error.reason);
        // These reach clients word for word, inside an internal error.
        case K::unverifiedPlatform:
        case K::timeout:
        case K::internalError:
            return internalError(error.description());
    }
    return internalError(error.description());
}

ServiceError ServiceError::from(const ApprovalError& error) {
    using K = ApprovalError::Case;
    const std::string& id = error.ticketId();
    switch (error.kind()) {
        case K::ticketNotFound:
            return ticketNotFound(id);
        case K::ticketAlreadyExists:
            return storageIOError("Ticket '" + id + "' already exists on disk.");
        case K::ticketAlreadyConsumed:
            return ticketAlreadyConsumed(id, error.consumedAt());
        case K::ticketExpired:
            return ticketExpired(id, error.expiresAt());
        case K::ticketRejected:
            return ticketRejected(id, error.reason());
        case K::ticketInvalidated:
            return ticketInvalidated(id, error.reason().value_or(""));
        case K::ticketNotApproved:
            return ticketNotApproved(id, std::string(toString(error.currentStatus())));
        case K::invalidStatusTransition:
            return invalidStatusTransition(id, std::string(toString(error.from())),
                                           std::string(toString(error.to())));
        case K::tamperedTargetDigest:
            return tamperedTargetDigest(id, error.expected(), error.actual());
        case K::tamperedArgumentsDigest:
            return tamperedArgumentsDigest(id, error.expected(), error.actual());
        case K::actionMismatch:
            return actionMismatch(id, error.expected(), error.actual());
        case K::targetMismatch:
            return targetMismatch(id, error.expected(), error.actual());
        case K::sessionScopeMismatch:
            return sessionScopeMismatch(id, error.expected(), error.actual());
        case K::callerScopeMismatch:
            return callerScopeMismatch(id, error.expected(), error.actual());
        case K::spaceScopeMismatch:
            return spaceScopeMismatch(id, error.expected(), error.actual());
        case K::lockAcquisitionFailed:
            return lockAcquisitionFailed(id, error.errorNumber());
        case K::storagePermissionDenied:
            return storagePermissionDenied(error.path(), error.reason().value_or(""));
        case K::storageWriteFailed: {
            std::string reason = error.reason().value_or("");
            if (reason.empty() || reason.back() != '.') reason += '.';
            // With the failed call's errno, the step that fits it ("free
            // disk space on …", "make … writable"); the store's files lie
            // directly in the directory it names. A reason with its own step
            // (a lock file another user left) keeps that one alone.
            if (error.errorNumber() != 0 && reason.find("Next: ") == std::string::npos)
                reason += " " + storageWriteNextStep(error.errorNumber(), parentPath(error.path()));
            return storageIOError("Failed to write ticket storage at '" + error.path() + "': " + reason);
        }
        case K::unsafeDirectory:
            return unsafeDirectory(error.reason().value_or(""));
        case K::storageDirectoryOwnershipMismatch:
            return insecureStorage("UID mismatch: expected " + std::to_string(error.expectedUid()) +
                                   ", got " + std::to_string(error.actualUid()));
        case K::serializationError:
            return serializationError(error.reason().value_or(""));
        case K::targetVerificationFailed:
            return targetVerificationFailed(error.reason().value_or(""), error.verificationStatus());
    }
    return internalError(error.what());
}

ServiceError ServiceError::from(const ReferenceStoreError& error) {
    using K = ReferenceStoreError::Kind;
    switch (error.kind) {
        case K::invalidSessionId:
            return invalidSessionId(error.sessionId, error.reason);
        case K::insecureDirectoryOwner:
        case K::insecureDirectoryType:
        case K::insecureFileOwner:
        case K::insecureFileType:
            return insecureStorage(error.description());
        case K::insecureDirectoryPermissions:
        case K::insecureFilePermissions:
            return storagePermissionDenied("session", error.description());
        case K::sessionExpired:
            return sessionExpired(error.sessionId, error.expiredAt);
        case K::sessionNotFound:
            return sessionNotFound(error.sessionId);
        case K::locatorExpired:
            return locatorExpired(error.refId, error.expiredAt);
        case K::locatorNotFound:
            return elementNotFound(error.refId);
        case K::capacityExceeded:
            return internalError(error.description());
        case K::storageIOError:
            return storageIOError(error.reason);
        case K::serializationError:
            return serializationError(error.reason);
    }
    return internalError(error.description());
}

// The lower layers' errors are shown as the service errors they convert to.

std::string_view DriverError::codeText() const { return ServiceError::from(*this).code(); }
std::string DriverError::messageText() const { return ServiceError::from(*this).errorDescription(); }
int32_t DriverError::exitCode() const { return ServiceError::from(*this).exitCode(); }
bool DriverError::outcomeUncertain() const { return ServiceError::from(*this).outcomeUncertain(); }

std::string_view ApprovalError::codeText() const { return ServiceError::from(*this).code(); }
std::string ApprovalError::messageText() const { return ServiceError::from(*this).errorDescription(); }
int32_t ApprovalError::exitCode() const { return ServiceError::from(*this).exitCode(); }
bool ApprovalError::outcomeUncertain() const { return ServiceError::from(*this).outcomeUncertain(); }

std::string_view ReferenceStoreError::codeText() const { return ServiceError::from(*this).code(); }
std::string ReferenceStoreError::messageText() const { return ServiceError::from(*this).errorDescription(); }
int32_t ReferenceStoreError::exitCode() const { return ServiceError::from(*this).exitCode(); }
bool ReferenceStoreError::outcomeUncertain() const { return ServiceError::from(*this).outcomeUncertain(); }

}  // namespace kestrane
