#pragma once
// A DesktopServiceProtocol whose every operation is a GoogleMock method, for
// tests of the front ends over the service (the command line's dispatch, the
// error boundaries).

#include <gmock/gmock.h>

#include "core/DesktopServiceProtocol.h"

namespace kestrane::testing {

class MockDesktopService : public DesktopServiceProtocol {
  public:
    using DesktopServiceProtocol::click;
    using DesktopServiceProtocol::executeTicket;
    using DesktopServiceProtocol::focus;
    using DesktopServiceProtocol::permissions;
    using DesktopServiceProtocol::press;
    using DesktopServiceProtocol::setValue;
    using DesktopServiceProtocol::snapshot;
    using DesktopServiceProtocol::status;
    using DesktopServiceProtocol::type;
    using OptText = std::optional<std::string>;
    using OptMap = std::optional<StringMap>;

    MOCK_METHOD(DriverPermissionStatus, status, (bool), (override));
    MOCK_METHOD(DriverPermissionStatus, permissions, (bool), (override));
    MOCK_METHOD(std::vector<AppInfo>, listApplications, (), (override));
    MOCK_METHOD(std::vector<WindowInfo>, listWindows, (), (override));
    MOCK_METHOD(SnapshotResult, snapshot, (const std::string&, const SnapshotOptions&, const OptText&),
                (override));
    MOCK_METHOD(ServiceActionResult, performElementAction, (const DesktopActionRequest&, const OptText&),
                (override));
    MOCK_METHOD(ServiceActionResult, press,
                (const std::string&, const OptText&, const OptText&, const OptText&), (override));
    MOCK_METHOD(ApprovalTicket, approveTicket, (const std::string&, const OptText&), (override));
    MOCK_METHOD(ApprovalTicket, rejectTicket, (const std::string&, const OptText&, const OptText&),
                (override));
    MOCK_METHOD(ActionExecutionResult, executeTicket,
                (const std::string&, const OptText&, const OptText&, const OptMap&, const OptText&,
                 const OptText&, const OptText&),
                (override));
    MOCK_METHOD(std::optional<ApprovalTicket>, getTicket, (const std::string&), (override));
    MOCK_METHOD(std::vector<ApprovalTicket>, listTickets, (const std::optional<TicketStatus>&), (override));
    MOCK_METHOD(SnapshotDiffResult, diffSnapshots, (const SnapshotResult&, const SnapshotResult&),
                (override));
    MOCK_METHOD(std::vector<ElementQueryResult>, queryElements,
                (const SnapshotResult&, const ElementQueryCriteria&), (override));
    MOCK_METHOD(StateVerificationResult, verifyState,
                (const std::string&, const OptText&, const OptText&, const OptText&, const OptText&),
                (override));
    MOCK_METHOD(SessionLockRecord, initiateTakeover, (const std::string&, const std::string&, const OptText&),
                (override));
    MOCK_METHOD(SessionLockRecord, releaseTakeover, (const std::string&, const OptText&), (override));
    MOCK_METHOD(SessionLockRecord, getSessionControlStatus, (const std::string&), (override));
    MOCK_METHOD(ElementLocator, selfHealLocator, (const ElementLocator&, const OptText&), (override));
    MOCK_METHOD(CleanupSummary, cleanupExpiredState, (), (override));
};

}  // namespace kestrane::testing
