#include "desktop/DesktopCommandRunner.h"

namespace kestrane {

DesktopActionCommand actionCommand(const DesktopCommand::ElementAction& action, std::string sessionId) {
    return {.request = action.request,
            .approvalTicket = action.approvalTicket,
            .sessionId = std::move(sessionId)};
}

DesktopActionCommand actionCommand(const DesktopCommand::Press& press) {
    return {.request = {.action = DesktopAction::press,
                        .combo = press.combo,
                        .app = press.app,
                        .windowId = press.windowId},
            .approvalTicket = press.approvalTicket};
}

ServiceActionResult runDesktopAction(DesktopServiceProtocol& service, const DesktopActionCommand& command) {
    const DesktopActionRequest& r = command.request;
    const bool element = targetsElement(r.action);
    const std::optional<std::string> session = element ? command.sessionId : std::nullopt;
    if (command.approvalTicket) {
        return ServiceActionResult::executed(service.executeTicket(
            *command.approvalTicket, std::string(toString(r.action)),
            element ? std::optional<std::string>(r.refId) : std::nullopt, approvalArguments(r), session,
            command.callerId, command.spaceId));
    }
    if (element) return service.performElementAction(r, session);
    return service.press(r.combo, r.app, r.windowId, session);
}

SnapshotDiffResult diffLatest(DesktopServiceProtocol& service, const std::string& app,
                              const std::optional<std::string>& sessionId) {
    return diffOrFirstCapture(app, service.inspectionSnapshot(app, sessionId));
}

std::vector<ElementQueryResult> findElements(DesktopServiceProtocol& service, const std::string& app,
                                             const ElementQueryCriteria& criteria,
                                             const std::optional<std::string>& sessionId) {
    const SnapshotResult snapshot = service.inspectionSnapshot(app, sessionId);
    return service.queryElements(snapshot, criteria);
}

ElementQueryCriteria findCriteria(std::optional<std::string> role, std::optional<std::string> text,
                                  std::optional<std::string> value, std::optional<std::string> identifier) {
    ElementQueryCriteria criteria;
    criteria.role = std::move(role);
    criteria.textContains = std::move(text);
    criteria.valueContains = std::move(value);
    criteria.identifier = std::move(identifier);
    return criteria;
}

SnapshotDiffResult diffOrFirstCapture(const std::string& app, const SnapshotResult& snapshot) {
    if (snapshot.diff) return *snapshot.diff;
    SnapshotDiffResult first;
    first.targetSnapshotId = snapshot.snapshotId;
    first.summary = "First snapshot captured for '" + app + "' (" + std::to_string(snapshot.elementCount) +
                    " elements). No prior snapshot to diff against.";
    return first;
}

}  // namespace kestrane
