#include <gtest/gtest.h>

#include <cerrno>

#include "core/ApprovalError.h"
#include "core/DriverError.h"
#include "core/ReferenceStoreError.h"
#include "core/ServiceError.h"

namespace kestrane {
namespace {

struct ConversionCase {
    std::string_view name;
    ServiceError got;
    ServiceError want;
};

void check(const std::vector<ConversionCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want) << "got: " << c.got.errorDescription()
                                 << "\nwant: " << c.want.errorDescription();
        EXPECT_EQ(c.got.errorDescription(), c.want.errorDescription());
    }
}

const AppInfo kEditor{.pid = 1001, .name = "MockEditor", .bundleId = "com.orvanto.mock.editor"};
const AppInfo kTerminal{.pid = 1002, .name = "MockTerminal", .bundleId = std::nullopt};

TEST(ServiceErrorConversionTest, EveryDriverErrorCase) {
    using D = DriverError;
    using S = ServiceError;
    const std::vector<ConversionCase> cases = {
        {"unsupportedOperation", S::from(D::unsupportedOperation("drag", "no.")),
         S::unsupportedOperation("drag", "no.")},
        {"applicationNotFound by name", S::from(D::applicationNotFound(AppQuery::byName("Notes"))),
         S::applicationNotFound("Notes")},
        {"applicationNotFound by name and pid",
         S::from(D::applicationNotFound(AppQuery{.name = "Notes", .pid = 77, .bundleId = std::nullopt})),
         S::applicationNotFound("Notes")},
        {"applicationNotFound by pid", S::from(D::applicationNotFound(AppQuery::byPid(77))),
         S::applicationNotFound("77")},
        // Neither name nor pid: the bundle id names the application.
        {"applicationNotFound by bundle id",
         S::from(D::applicationNotFound(AppQuery::byBundleId("com.x.notes"))),
         S::applicationNotFound("com.x.notes")},
        {"ambiguousApplicationName",
         S::from(D::ambiguousApplicationName(AppQuery::byName("Mock"), {kEditor, kTerminal})),
         S::ambiguousApplication("Mock", {kEditor, kTerminal})},
        {"ambiguousApplicationName by bundle id",
         S::from(D::ambiguousApplicationName(AppQuery::byBundleId("com.x"), {})),
         S::ambiguousApplication("com.x", {})},
        {"windowNotFound", S::from(D::windowNotFound("w1")), S::windowNotFound("w1")},
        {"elementNotFound", S::from(D::elementNotFound("r1")), S::elementNotFound("r1")},
        {"targetVerificationFailed", S::from(D::targetVerificationFailed("moved")),
         S::targetVerificationFailed("moved", "target_verification_failed")},
        {"permissionDenied", S::from(D::permissionDenied("untrusted.")), S::permissionDenied("untrusted.")},
        {"actionExecutionFailed", S::from(D::actionExecutionFailed("click", "busy.")),
         S::actionExecutionFailed("click", "busy.")},
        {"invalidKeyCombo", S::from(D::invalidKeyCombo("cmd+", "empty.")),
         S::invalidKeyCombo("cmd+", "empty.")},
        {"destructiveShortcutBlocked", S::from(D::destructiveShortcutBlocked("cmd+q")),
         S::destructiveShortcutBlocked("cmd+q")},
        {"pilotKeyboardDisabled", S::from(D::pilotKeyboardDisabled("type", "off.")),
         S::pilotKeyboardDisabled("type", "off.")},
        {"sharedInputRequiresHandover", S::from(D::sharedInputRequiresHandover("press", "bg.")),
         S::sharedInputRequiresHandover("press", "bg.")},
        {"handoverConsentRequired", S::from(D::handoverConsentRequired("type", "Notes", "none.")),
         S::handoverConsentRequired("type", "Notes", "none.")},
        {"handoverInterrupted", S::from(D::handoverInterrupted("type", "lost.")),
         S::handoverInterrupted("type", "lost.")},
        {"userInputActive", S::from(D::userInputActive("press", "keys.")),
         S::userInputActive("press", "keys.")},
        {"unsupportedInputMode", S::from(D::unsupportedInputMode("click", "no press action.")),
         S::unsupportedInputMode("click", "no press action.")},
        {"elementNotActionable", S::from(D::elementNotActionable("r1", "press", "disabled")),
         S::elementNotActionable("r1", "press", "disabled")},
        // Three cases reach clients word for word inside an internal error.
        {"unverifiedPlatform", S::from(D::unverifiedPlatform("mock", "")),
         S::internalError("UNVERIFIED: [mock] ")},
        {"timeout", S::from(D::timeout("snapshot")),
         S::internalError("TIMEOUT: Operation 'snapshot' timed out.")},
        {"internalError", S::from(D::internalError("oops")), S::internalError("INTERNAL_ERROR: oops")},
    };
    check(cases);
    EXPECT_EQ(ServiceError::from(DriverError::timeout("snapshot")).errorDescription(),
              "INTERNAL_ERROR: TIMEOUT: Operation 'snapshot' timed out. Next: retry the command. If it keeps "
              "failing, "
              "quit and start kestrane again.");
}

TEST(ServiceErrorConversionTest, EveryApprovalErrorCase) {
    using A = ApprovalError;
    using S = ServiceError;
    const std::vector<ConversionCase> cases = {
        {"ticketNotFound", S::from(A::ticketNotFound("abc")), S::ticketNotFound("abc")},
        {"ticketAlreadyExists", S::from(A::ticketAlreadyExists("abc")),
         S::storageIOError("Ticket 'abc' already exists on disk.")},
        {"ticketAlreadyConsumed at", S::from(A::ticketAlreadyConsumed("abc", 12.5)),
         S::ticketAlreadyConsumed("abc", 12.5)},
        {"ticketAlreadyConsumed", S::from(A::ticketAlreadyConsumed("abc", std::nullopt)),
         S::ticketAlreadyConsumed("abc", std::nullopt)},
        {"ticketExpired", S::from(A::ticketExpired("abc", 900)), S::ticketExpired("abc", 900)},
        {"ticketRejected", S::from(A::ticketRejected("abc", "no")), S::ticketRejected("abc", "no")},
        {"ticketRejected without reason", S::from(A::ticketRejected("abc", std::nullopt)),
         S::ticketRejected("abc", std::nullopt)},
        {"ticketInvalidated", S::from(A::ticketInvalidated("abc", "moved")),
         S::ticketInvalidated("abc", "moved")},
        {"ticketNotApproved", S::from(A::ticketNotApproved("abc", TicketStatus::pending)),
         S::ticketNotApproved("abc", "pending")},
        {"invalidStatusTransition",
         S::from(A::invalidStatusTransition("abc", TicketStatus::consumed, TicketStatus::approved)),
         S::invalidStatusTransition("abc", "consumed", "approved")},
        {"tamperedTargetDigest", S::from(A::tamperedTargetDigest("abc", "E", "A")),
         S::tamperedTargetDigest("abc", "E", "A")},
        {"tamperedArgumentsDigest", S::from(A::tamperedArgumentsDigest("abc", "E", "A")),
         S::tamperedArgumentsDigest("abc", "E", "A")},
        {"actionMismatch", S::from(A::actionMismatch("abc", "E", "A")), S::actionMismatch("abc", "E", "A")},
        {"targetMismatch", S::from(A::targetMismatch("abc", "E", "A")), S::targetMismatch("abc", "E", "A")},
        {"sessionScopeMismatch", S::from(A::sessionScopeMismatch("abc", "E", "A")),
         S::sessionScopeMismatch("abc", "E", "A")},
        {"callerScopeMismatch", S::from(A::callerScopeMismatch("abc", "E", "A")),
         S::callerScopeMismatch("abc", "E", "A")},
        {"spaceScopeMismatch", S::from(A::spaceScopeMismatch("abc", "E", "A")),
         S::spaceScopeMismatch("abc", "E", "A")},
        {"lockAcquisitionFailed", S::from(A::lockAcquisitionFailed("abc", 11)),
         S::lockAcquisitionFailed("abc", 11)},
        {"storagePermissionDenied", S::from(A::storagePermissionDenied("/tmp/p", "link.")),
         S::storagePermissionDenied("/tmp/p", "link.")},
        // A full disk is a storage I/O problem, not a permission one.
        {"storageWriteFailed",
         S::from(A::storageWriteFailed("fd:7", "Failed to write complete data: errno 28")),
         S::storageIOError(
             "Failed to write ticket storage at 'fd:7': Failed to write complete data: errno 28.")},
        {"storageWriteFailed (reason with a full stop)",
         S::from(A::storageWriteFailed("/a/t.json", "Failed to commit ticket file (errno: 28).")),
         S::storageIOError(
             "Failed to write ticket storage at '/a/t.json': Failed to commit ticket file (errno: 28).")},
        // With the failed call's errno, the step that fits it, naming the store's folder.
        {"storageWriteFailed (a read-only disk)",
         S::from(A::storageWriteFailed(
             "/a/.lock", "Failed to open the lock file (Read-only file system, errno 30).", EROFS)),
         S::storageIOError(
             "Failed to write ticket storage at '/a/.lock': Failed to open the lock file (Read-only "
             "file system, errno 30). Next: mount the file system that holds '/a' read-write (it is read-only "
             "now), then retry.")},
        {"storageWriteFailed (a full disk)",
         S::from(A::storageWriteFailed(
             "/a/t.json", "Failed to commit ticket file (No space left on device, errno 28).", ENOSPC)),
         S::storageIOError(
             "Failed to write ticket storage at '/a/t.json': Failed to commit ticket file (No space "
             "left on device, errno 28). Next: free disk space on the file system that holds '/a', "
             "then retry.")},
        {"storageDirectoryOwnershipMismatch", S::from(A::storageDirectoryOwnershipMismatch("/tmp/p", 501, 0)),
         S::insecureStorage("UID mismatch: expected 501, got 0")},
        {"serializationError", S::from(A::serializationError("abc", "bad")), S::serializationError("bad")},
        {"targetVerificationFailed", S::from(A::targetVerificationFailed("abc", "gone", "stale")),
         S::targetVerificationFailed("gone", "stale")},
    };
    check(cases);
    ServiceError exists = ServiceError::from(ApprovalError::ticketAlreadyExists("abc"));
    EXPECT_EQ(
        exists.errorDescription(),
        "STORAGE_IO_ERROR: Ticket 'abc' already exists on disk. Next: free disk space, confirm this user can "
        "write the temporary directory, then retry.");
    EXPECT_EQ(exists.exitCode(), 1);
    EXPECT_EQ(ServiceError::from(ApprovalError::storageDirectoryOwnershipMismatch("/p", 501, 0)).exitCode(),
              4);
}

TEST(ServiceErrorConversionTest, EveryReferenceStoreErrorCase) {
    using R = ReferenceStoreError;
    using S = ServiceError;
    const std::vector<ConversionCase> cases = {
        {"invalidSessionId", S::from(R::invalidSessionId("a b", "space")),
         S::invalidSessionId("a b", "space")},
        {"insecureDirectoryOwner", S::from(R::insecureDirectoryOwner(501, 0)),
         S::insecureStorage("Insecure storage directory: expected UID 501, got 0.")},
        {"insecureDirectoryPermissions", S::from(R::insecureDirectoryPermissions(0755)),
         S::storagePermissionDenied("session",
                                    "Insecure storage directory permissions: 0o0755 (expected 0700).")},
        {"insecureDirectoryType", S::from(R::insecureDirectoryType("a link")),
         S::insecureStorage("Insecure storage directory: a link")},
        {"insecureFileOwner", S::from(R::insecureFileOwner(501, 65534)),
         S::insecureStorage("Insecure session file: expected UID 501, got 65534.")},
        {"insecureFilePermissions", S::from(R::insecureFilePermissions(0644)),
         S::storagePermissionDenied("session", "Insecure session file permissions: 0o0644 (expected 0600).")},
        {"insecureFileType", S::from(R::insecureFileType("a fifo")),
         S::insecureStorage("Insecure session file: a fifo")},
        {"sessionExpired", S::from(R::sessionExpired("s1", 100.5)), S::sessionExpired("s1", 100.5)},
        {"sessionNotFound", S::from(R::sessionNotFound("s1")), S::sessionNotFound("s1")},
        {"locatorExpired", S::from(R::locatorExpired("e1", 7)), S::locatorExpired("e1", 7)},
        {"locatorNotFound", S::from(R::locatorNotFound("e1", "s1")), S::elementNotFound("e1")},
        {"locatorNotFound without session", S::from(R::locatorNotFound("e1", std::nullopt)),
         S::elementNotFound("e1")},
        {"capacityExceeded", S::from(R::capacityExceeded(500, 501)),
         S::internalError("Session locator capacity exceeded: max 500, requested 501.")},
        {"storageIOError", S::from(R::storageIOError("disk")), S::storageIOError("disk")},
        {"serializationError", S::from(R::serializationError("bad")), S::serializationError("bad")},
    };
    check(cases);
    EXPECT_NE(ServiceError::from(ReferenceStoreError::insecureFilePermissions(0644))
                  .errorDescription()
                  .find("Storage permission denied for 'session': "),
              std::string::npos);
}

}  // namespace
}  // namespace kestrane
