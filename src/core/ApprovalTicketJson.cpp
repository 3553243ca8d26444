// The JSON form of ApprovalTicket, as stored in the ticket files.

#include <stdexcept>

#include "core/ApprovalTicket.h"
#include "core/JsonDecoding.h"
#include "support/Numbers.h"

namespace kestrane {

namespace {

[[noreturn]] void fail(std::string_view key, std::string_view what) {
    throw std::invalid_argument("ticket key '" + std::string(key) + "' " + std::string(what));
}

const Json& required(const Json& json, std::string_view key) {
    auto it = json.find(key);
    if (it == json.end()) fail(key, "is missing");
    return *it;
}

// Present and not null.
const Json* optionalValue(const Json& json, std::string_view key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string textOf(const Json& value, std::string_view key) {
    if (!value.is_string()) fail(key, "is not a string");
    return value.get<std::string>();
}

double numberOf(const Json& value, std::string_view key) {
    auto number = jsonDouble(value);
    if (!number) fail(key, "is not a number");
    return *number;
}

std::optional<std::string> optionalText(const Json& json, std::string_view key) {
    const Json* value = optionalValue(json, key);
    if (value == nullptr) return std::nullopt;
    return textOf(*value, key);
}

}  // namespace

Json toJson(const ApprovalTicket& ticket) {
    Json json = Json::object();
    json["ticketId"] = ticket.ticketId;
    json["action"] = ticket.action;
    json["targetDigest"] = ticket.targetDigest;
    json["argumentsDigest"] = ticket.argumentsDigest;
    json["refId"] = ticket.refId;
    json["locator"] = toJson(ticket.locator);
    json["status"] = std::string(toString(ticket.status));
    json["createdAt"] = ticket.createdAt;
    json["expiresAt"] = ticket.expiresAt;
    json["sessionId"] = ticket.sessionId;
    jsonwrite::putOptional(json, "callerId", ticket.callerId);
    jsonwrite::putOptional(json, "spaceId", ticket.spaceId);
    Json metadata = Json::object();
    for (const auto& [key, value] : ticket.metadata) metadata[key] = value;
    json["metadata"] = std::move(metadata);
    jsonwrite::putOptional(json, "approvedBy", ticket.approvedBy);
    jsonwrite::putOptional(json, "rejectedBy", ticket.rejectedBy);
    jsonwrite::putOptional(json, "rejectionReason", ticket.rejectionReason);
    return json;
}

ApprovalTicket approvalTicketFromJson(const Json& json, const Clock& clock) {
    if (!json.is_object()) throw std::invalid_argument("ticket is not a JSON object");

    ApprovalTicket ticket;
    ticket.ticketId = textOf(required(json, "ticketId"), "ticketId");
    ticket.action = textOf(required(json, "action"), "action");
    ticket.targetDigest = textOf(required(json, "targetDigest"), "targetDigest");
    ticket.argumentsDigest = optionalText(json, "argumentsDigest").value_or("");
    ticket.refId = textOf(required(json, "refId"), "refId");

    const Json& locator = required(json, "locator");
    if (!locator.is_object()) fail("locator", "is not an object");
    ticket.locator = elementLocatorFromJson(locator, clock);

    const std::string statusText = textOf(required(json, "status"), "status");
    auto status = ticketStatusFromString(statusText);
    if (!status) fail("status", "holds the unknown status '" + statusText + "'");
    ticket.status = *status;

    ticket.createdAt = numberOf(required(json, "createdAt"), "createdAt");
    ticket.expiresAt = numberOf(required(json, "expiresAt"), "expiresAt");
    ticket.sessionId = optionalText(json, "sessionId").value_or("default");
    ticket.callerId = optionalText(json, "callerId");
    ticket.spaceId = optionalText(json, "spaceId");

    if (const Json* metadata = optionalValue(json, "metadata")) {
        if (!metadata->is_object()) fail("metadata", "is not an object");
        for (const auto& [key, value] : metadata->items()) {
            if (!value.is_string()) fail("metadata", "holds a value that is not a string");
            ticket.metadata.emplace(key, value.get<std::string>());
        }
    }

    ticket.approvedBy = optionalText(json, "approvedBy");
    ticket.rejectedBy = optionalText(json, "rejectedBy");
    ticket.rejectionReason = optionalText(json, "rejectionReason");
    return ticket;
}

}  // namespace kestrane
