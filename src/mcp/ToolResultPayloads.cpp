#include "mcp/ToolResultPayloads.h"

#include <cmath>

#include "core/KestraneIdentity.h"
#include "core/SessionLockRecord.h"
#include "core/TicketTarget.h"
#include "support/Json.h"

namespace kestrane::ToolResultPayloads {

namespace {

// Throws JsonWriteError when the tree holds a number the writer refuses.
void requireWritable(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) {
                throw JsonWriteError("Result holds a number that JSON cannot represent");
            }
            return;
        case Json::value_t::array:
        case Json::value_t::object:
            for (const Json& item : value) requireWritable(item);
            return;
        default:
            return;
    }
}

Json checked(Json value) {
    requireWritable(value);
    return value;
}

template <class T>
Json list(const std::vector<T>& items) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(toJson(item));
    return checked(std::move(out));
}

}  // namespace

Json envelope(std::string_view command, Json data) {
    return Json{{"ok", true}, {"command", std::string(command)}, {"data", std::move(data)}};
}

Json approvalRequired(const ApprovalTicket& ticket) {
    Json answer = Json{
        {"ok", false},
        {"status", "approval_required"},
        {"ticketId", ticket.ticketId},
        {"ticket_id", ticket.ticketId},
        {"action", ticket.action},
        {"refId", ticket.refId},
        {"ref_id", ticket.refId},
        {"targetDigest", ticket.targetDigest},
        {"target_digest", ticket.targetDigest},
        {"message", "Action '" + ticket.action + "' requires approval before execution."},
        {"expiresAt", ticket.expiresAt},
        {"expires_at", ticket.expiresAt},
        {"instructions", KestraneIdentity::approveInstruction(ticket.ticketId)},
    };
    if (std::optional<std::string> target = TicketTarget::of(ticket)) answer["target"] = std::move(*target);
    return checked(std::move(answer));
}

Json actionResult(std::string_view command, const ServiceActionResult& result) {
    if (const ApprovalTicket* ticket = result.ticket()) return approvalRequired(*ticket);
    return envelope(command, toJSONObject(*result.execution()));
}

RedactedTicketResponse redactTicket(const ApprovalTicket& ticket) {
    return RedactedTicketResponse{
        .ticketId = ticket.ticketId,
        .action = ticket.action,
        .refId = ticket.refId,
        .role = ticket.locator.role,
        .status = std::string(toString(ticket.status)),
        .targetDigest = ticket.targetDigest,
        .argumentsDigest = ticket.argumentsDigest,
        .createdAt = ticket.createdAt,
        .expiresAt = ticket.expiresAt,
        .instructions = KestraneIdentity::approveInstruction(ticket.ticketId),
        .target = TicketTarget::of(ticket),
    };
}

ApprovalTicket withoutTypedValues(ApprovalTicket ticket) {
    ticket.metadata.erase("text");
    ticket.metadata.erase("value");
    return ticket;
}

Json toJSONObject(const DriverPermissionStatus& status) {
    return checked(toJson(status));
}
Json toJSONObject(const std::vector<AppInfo>& apps) {
    return list(apps);
}
Json toJSONObject(const std::vector<WindowInfo>& windows) {
    return list(windows);
}
Json toJSONObject(const std::vector<ElementQueryResult>& results) {
    return list(results);
}
Json toJSONObject(const SnapshotResult& snapshot) {
    return checked(toJson(snapshot));
}
Json toJSONObject(const SnapshotDiffResult& diff) {
    return checked(toJson(diff));
}
Json toJSONObject(const ActionExecutionResult& result) {
    return checked(toJson(result));
}
Json toJSONObject(const ApprovalTicket& ticket) {
    return checked(toJson(ticket));
}
Json toJSONObject(const RedactedTicketResponse& ticket) {
    return checked(toJson(ticket));
}
Json toJSONObject(const StateVerificationResult& result) {
    return checked(toJson(result));
}
Json toJSONObject(const SessionLockRecord& record) {
    return checked(toJson(record));
}

}  // namespace kestrane::ToolResultPayloads
