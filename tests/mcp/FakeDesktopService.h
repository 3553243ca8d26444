#pragma once
// A desktop service for the engine's unit tests: it records every call with
// its arguments as a JSON object and answers from fields the test sets. The
// takeover operations go to a real SessionLockManager over a per-test
// directory when one is given (so a second manager can play a person at the
// command line), else to an in-memory record.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/DesktopServiceProtocol.h"
#include "core/ServiceError.h"
#include "desktop/SessionLockManager.h"
#include "support/Json.h"

namespace kestrane::testing {

class FakeDesktopService final : public DesktopServiceProtocol {
  public:
    using DesktopServiceProtocol::executeTicket;
    using DesktopServiceProtocol::permissions;
    using DesktopServiceProtocol::press;
    using DesktopServiceProtocol::snapshot;
    using DesktopServiceProtocol::status;

    // ----- Answers -----
    DriverPermissionStatus permissionStatus{
        DriverPermissionStatus::State::granted, true, false, "linux", "6.1", "x86_64", std::nullopt};
    std::vector<AppInfo> apps;
    std::vector<WindowInfo> windows;
    SnapshotResult snapshotResult;
    // When set, the five actions answer with this pending ticket.
    std::optional<ApprovalTicket> pendingTicket;
    std::map<std::string, ApprovalTicket> tickets;
    std::vector<ElementQueryResult> queryResults;
    StateVerificationResult verification;
    SessionLockManager* locks = nullptr;
    SessionLockRecord lockRecord;  // the in-memory record when `locks` is null
    // Runs first in every operation with its name; may throw.
    std::function<void(const std::string&)> beforeEach;

    // ----- Calls -----
    [[nodiscard]] std::vector<Json> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    [[nodiscard]] std::vector<std::string> operations() const {
        std::vector<std::string> names;
        for (const Json& call : calls()) names.push_back(call["op"].get<std::string>());
        return names;
    }
    [[nodiscard]] Json lastCall() const {
        std::vector<Json> all = calls();
        return all.empty() ? Json() : all.back();
    }

    DriverPermissionStatus status(bool promptIfNeeded) override {
        record({{"op", "status"}, {"promptIfNeeded", promptIfNeeded}});
        return permissionStatus;
    }
    DriverPermissionStatus permissions(bool promptIfNeeded) override {
        record({{"op", "permissions"}, {"promptIfNeeded", promptIfNeeded}});
        return permissionStatus;
    }
    std::vector<AppInfo> listApplications() override {
        record({{"op", "listApplications"}});
        return apps;
    }
    std::vector<WindowInfo> listWindows() override {
        record({{"op", "listWindows"}});
        return windows;
    }
    SnapshotResult snapshot(const std::string& app, const SnapshotOptions& options,
                            const std::optional<std::string>& sessionId) override {
        record({{"op", "snapshot"},
                {"app", app},
                {"skeleton", options.skeleton},
                {"maxDepth", options.maxDepth},
                {"maxElementCount", options.maxElementCount},
                {"maxStringLength", options.maxStringLength},
                {"includeBounds", options.includeBounds},
                {"targetWindowId", opt(options.targetWindowId)},
                {"sessionId", opt(sessionId)}});
        return snapshotResult;
    }
    // Recorded as the element action's own operation, with its own fields.
    ServiceActionResult performElementAction(const DesktopActionRequest& r,
                                             const std::optional<std::string>& sessionId) override {
        switch (r.action) {
            case DesktopAction::click:
                record({{"op", "click"},
                        {"refId", r.refId},
                        {"headed", r.headed},
                        {"sessionId", opt(sessionId)}});
                break;
            case DesktopAction::setValue:
                record({{"op", "setValue"},
                        {"refId", r.refId},
                        {"value", r.value},
                        {"sessionId", opt(sessionId)}});
                break;
            case DesktopAction::focus:
                record({{"op", "focus"}, {"refId", r.refId}, {"sessionId", opt(sessionId)}});
                break;
            case DesktopAction::type:
                record({{"op", "type"},
                        {"refId", r.refId},
                        {"text", r.text},
                        {"clearExisting", r.clearExisting},
                        {"typingIntervalMs", r.typingIntervalMs},
                        {"pressReturnAfter", r.pressReturnAfter},
                        {"sessionId", opt(sessionId)}});
                break;
            case DesktopAction::press:
                record({{"op", "press"}, {"sessionId", opt(sessionId)}});
                break;
        }
        return action(std::string(toString(r.action)), r.refId);
    }
    ServiceActionResult press(const std::string& combo, const std::optional<std::string>& app,
                              const std::optional<std::string>& windowId,
                              const std::optional<std::string>& sessionId) override {
        record({{"op", "press"},
                {"combo", combo},
                {"app", opt(app)},
                {"windowId", opt(windowId)},
                {"sessionId", opt(sessionId)}});
        return action("press", std::nullopt);
    }
    ApprovalTicket approveTicket(const std::string& ticketId,
                                 const std::optional<std::string>& approvedBy) override {
        record({{"op", "approveTicket"}, {"ticketId", ticketId}, {"approvedBy", opt(approvedBy)}});
        return ticketOrThrow(ticketId);
    }
    ApprovalTicket rejectTicket(const std::string& ticketId, const std::optional<std::string>& rejectedBy,
                                const std::optional<std::string>& reason) override {
        record({{"op", "rejectTicket"},
                {"ticketId", ticketId},
                {"rejectedBy", opt(rejectedBy)},
                {"reason", opt(reason)}});
        ApprovalTicket ticket = ticketOrThrow(ticketId);
        ticket.status = TicketStatus::rejected;
        ticket.rejectedBy = rejectedBy;
        ticket.rejectionReason = reason;
        return ticket;
    }
    ActionExecutionResult executeTicket(const std::string& ticketId,
                                        const std::optional<std::string>& expectedAction,
                                        const std::optional<std::string>& expectedRefId,
                                        const std::optional<StringMap>& expectedArguments,
                                        const std::optional<std::string>& sessionId,
                                        const std::optional<std::string>& callerId,
                                        const std::optional<std::string>& spaceId) override {
        Json arguments = expectedArguments ? Json(*expectedArguments) : Json();
        record({{"op", "executeTicket"},
                {"ticketId", ticketId},
                {"expectedAction", opt(expectedAction)},
                {"expectedRefId", opt(expectedRefId)},
                {"expectedArguments", arguments},
                {"sessionId", opt(sessionId)},
                {"callerId", opt(callerId)},
                {"spaceId", opt(spaceId)}});
        ActionExecutionResult result;
        result.outcome = ActionOutcomeStatus::confirmed;
        result.action = expectedAction.value_or("");
        result.targetRefId = expectedRefId;
        result.message = "ran from ticket";
        return result;
    }
    std::optional<ApprovalTicket> getTicket(const std::string& ticketId) override {
        record({{"op", "getTicket"}, {"ticketId", ticketId}});
        auto it = tickets.find(ticketId);
        if (it == tickets.end()) return std::nullopt;
        return it->second;
    }
    std::vector<ApprovalTicket> listTickets(const std::optional<TicketStatus>&) override {
        record({{"op", "listTickets"}});
        return {};
    }
    SnapshotDiffResult diffSnapshots(const SnapshotResult&, const SnapshotResult&) override {
        record({{"op", "diffSnapshots"}});
        return {};
    }
    std::vector<ElementQueryResult> queryElements(const SnapshotResult& snapshot,
                                                  const ElementQueryCriteria& criteria) override {
        record({{"op", "queryElements"},
                {"snapshotId", snapshot.snapshotId},
                {"role", opt(criteria.role)},
                {"titleContains", opt(criteria.titleContains)},
                {"descContains", opt(criteria.descContains)},
                {"textContains", opt(criteria.textContains)},
                {"valueContains", opt(criteria.valueContains)},
                {"identifier", opt(criteria.identifier)},
                {"isFocused", criteria.isFocused ? Json(*criteria.isFocused) : Json()},
                {"isEnabled", criteria.isEnabled ? Json(*criteria.isEnabled) : Json()},
                {"maxResults", criteria.maxResults ? Json(*criteria.maxResults) : Json()}});
        return queryResults;
    }
    StateVerificationResult verifyState(const std::string& refId,
                                        const std::optional<std::string>& expectedRole,
                                        const std::optional<std::string>& expectedValue,
                                        const std::optional<std::string>& expectedDesc,
                                        const std::optional<std::string>& sessionId) override {
        record({{"op", "verifyState"},
                {"refId", refId},
                {"expectedRole", opt(expectedRole)},
                {"expectedValue", opt(expectedValue)},
                {"expectedDesc", opt(expectedDesc)},
                {"sessionId", opt(sessionId)}});
        return verification;
    }
    SessionLockRecord initiateTakeover(const std::string& sessionId, const std::string& operatorId,
                                       const std::optional<std::string>& reason) override {
        record({{"op", "initiateTakeover"},
                {"sessionId", sessionId},
                {"operatorId", operatorId},
                {"reason", opt(reason)}});
        if (locks != nullptr) return locks->initiateTakeover(sessionId, operatorId, reason);
        lockRecord = SessionLockRecord{};
        lockRecord.sessionId = sessionId;
        lockRecord.controlState = SessionControlState::humanTakeover;
        lockRecord.lockedBy = operatorId;
        lockRecord.takeoverReason = reason.value_or("Human operator initiated manual control.");
        lockRecord.takeoverAt = ++takeoverCounter_;
        lockRecord.serverInstanceId = "fake-instance";
        return lockRecord;
    }
    SessionLockRecord releaseTakeover(const std::string& sessionId,
                                      const std::optional<std::string>& checkpoint) override {
        record({{"op", "releaseTakeover"}, {"sessionId", sessionId}, {"checkpoint", opt(checkpoint)}});
        if (locks != nullptr) return locks->releaseTakeover(sessionId, checkpoint);
        lockRecord = SessionLockRecord{};
        lockRecord.sessionId = sessionId;
        lockRecord.lastVerifiedCheckpoint = checkpoint;
        return lockRecord;
    }
    SessionLockRecord getSessionControlStatus(const std::string& sessionId) override {
        record({{"op", "getSessionControlStatus"}, {"sessionId", sessionId}});
        if (locks != nullptr) return locks->getStatus(sessionId);
        SessionLockRecord answer = lockRecord;
        answer.sessionId = sessionId;
        return answer;
    }
    ElementLocator selfHealLocator(const ElementLocator& locator,
                                   const std::optional<std::string>&) override {
        record({{"op", "selfHealLocator"}});
        return locator;
    }
    CleanupSummary cleanupExpiredState() override {
        record({{"op", "cleanupExpiredState"}});
        return {};
    }

  private:
    static Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

    void record(Json call) {
        std::string op = call["op"].get<std::string>();
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        if (beforeEach) beforeEach(op);
    }

    ServiceActionResult action(std::string name, std::optional<std::string> refId) {
        if (pendingTicket) return ServiceActionResult::approvalRequired(*pendingTicket);
        ActionExecutionResult result;
        result.outcome = ActionOutcomeStatus::confirmed;
        result.action = std::move(name);
        result.targetRefId = std::move(refId);
        result.message = "done";
        result.sideEffectState = "applied";
        result.durationMs = 1.5;
        return ServiceActionResult::executed(std::move(result));
    }

    ApprovalTicket ticketOrThrow(const std::string& ticketId) {
        auto it = tickets.find(ticketId);
        if (it == tickets.end()) throw ServiceError::ticketNotFound(ticketId);
        return it->second;
    }

    mutable std::mutex mutex_;
    std::vector<Json> calls_;
    double takeoverCounter_ = 1'700'000'000.0;
};

}  // namespace kestrane::testing
