#include "desktop/DesktopCommandRunner.h"

namespace kestrane {

namespace {

// Typing from a front end: 15 ms between keys, no return press afterwards.
TypeOptions frontEndTyping(bool clearExisting) {
    return TypeOptions{.clearExisting = clearExisting, .typingIntervalMs = 15.0, .pressReturnAfter = false};
}

}  // namespace

DesktopActionCommand actionCommand(const DesktopCommand::Click& click, std::string sessionId) {
    return {.request = {.action = DesktopAction::click, .refId = click.refId, .headed = click.headed},
            .approvalTicket = click.approvalTicket,
            .sessionId = std::move(sessionId)};
}

DesktopActionCommand actionCommand(const DesktopCommand::Type& type, std::string sessionId) {
    return {.request = {.action = DesktopAction::type,
                        .refId = type.refId,
                        .text = type.text,
                        .clearExisting = type.clear},
            .approvalTicket = type.approvalTicket,
            .sessionId = std::move(sessionId)};
}

DesktopActionCommand actionCommand(const DesktopCommand::SetValue& setValue, std::string sessionId) {
    return {.request = {.action = DesktopAction::setValue, .refId = setValue.refId, .value = setValue.value},
            .approvalTicket = setValue.approvalTicket,
            .sessionId = std::move(sessionId)};
}

DesktopActionCommand actionCommand(const DesktopCommand::Focus& focus, std::string sessionId) {
    return {.request = {.action = DesktopAction::focus, .refId = focus.refId},
            .approvalTicket = focus.approvalTicket,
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
    switch (r.action) {
        case DesktopAction::click: return service.click(r.refId, r.headed, session);
        case DesktopAction::setValue: return service.setValue(r.refId, r.value, session);
        case DesktopAction::focus: return service.focus(r.refId, session);
        case DesktopAction::type: return service.type(r.refId, r.text, frontEndTyping(r.clearExisting), session);
        case DesktopAction::press: return service.press(r.combo, r.app, r.windowId, session);
    }
    return service.click(r.refId, r.headed, session);  // not reached: every action is handled above
}

DesktopQueryOutcome runDesktopQuery(DesktopServiceProtocol& service, const DesktopQuery& query) {
    using Q = DesktopQuery;
    struct Ask {
        DesktopServiceProtocol& service;
        DesktopQueryOutcome operator()(const Q::Status&) const { return {service.status(false)}; }
        DesktopQueryOutcome operator()(const Q::Snapshot& q) const {
            return {service.snapshot(q.app, q.options, q.sessionId)};
        }
        DesktopQueryOutcome operator()(const Q::Diff& q) const {
            return {diffOrFirstCapture(q.app, service.inspectionSnapshot(q.app, q.sessionId))};
        }
        DesktopQueryOutcome operator()(const Q::Find& q) const {
            const SnapshotResult snapshot = service.inspectionSnapshot(q.app, q.sessionId);
            return {service.queryElements(snapshot, q.criteria)};
        }
        DesktopQueryOutcome operator()(const Q::Verify& q) const {
            return {service.verifyState(q.refId, q.expectedRole, q.expectedValue, q.expectedDesc, q.sessionId)};
        }
        DesktopQueryOutcome operator()(const Q::SessionStatus& q) const {
            return {service.getSessionControlStatus(q.sessionId)};
        }
        DesktopQueryOutcome operator()(const Q::Ticket& q) const { return {service.getTicket(q.ticketId)}; }
    };
    return std::visit(Ask{service}, query.what);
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
