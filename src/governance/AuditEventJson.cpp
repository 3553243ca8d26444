// The JSON form of an audit event, one line of the audit log.

#include "governance/AuditEvent.h"

#include <stdexcept>

#include "support/Json.h"
#include "support/Numbers.h"

namespace kestrane {

Json toJson(const AuditEvent& event) {
    Json out = Json::object();
    out["eventId"] = event.eventId;
    out["sequenceNumber"] = event.sequenceNumber;
    out["eventType"] = std::string(toString(event.eventType));
    out["timestamp"] = event.timestamp;
    out["timestampIso"] = event.timestampIso;
    out["tenantId"] = event.tenantId;
    out["spaceId"] = event.spaceId;
    out["conversationId"] = event.conversationId;
    out["turnId"] = event.turnId;
    out["runId"] = event.runId;
    out["agentId"] = event.agentId;
    out["correlationId"] = event.correlationId;
    if (event.fencingToken) out["fencingToken"] = *event.fencingToken;
    out["toolName"] = event.toolName;
    out["action"] = event.action;
    if (event.refId) out["refId"] = *event.refId;
    if (event.targetDigest) out["targetDigest"] = *event.targetDigest;
    if (event.argumentsDigest) out["argumentsDigest"] = *event.argumentsDigest;
    out["outcome"] = event.outcome;
    if (event.errorCode) out["errorCode"] = *event.errorCode;
    if (event.executionTimeMs) out["executionTimeMs"] = *event.executionTimeMs;
    if (event.sanitizedSummary) out["sanitizedSummary"] = *event.sanitizedSummary;
    out["previousEventHash"] = event.previousEventHash;
    out["eventHash"] = event.eventHash;
    return out;
}

std::string encodeAuditEvent(const AuditEvent& event) {
    std::string out;
    out.reserve(1024);
    // The members in the byte order of their keys, as writeJson sorts them.
    char separator = '{';
    const auto key = [&](std::string_view name) {
        out.push_back(separator);
        separator = ',';
        out.push_back('"');
        out += name;
        out += "\":";
    };
    const auto text = [&](std::string_view name, std::string_view value) {
        key(name);
        appendJsonString(out, value);
    };
    const auto optionalText = [&](std::string_view name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
    };
    text("action", event.action);
    text("agentId", event.agentId);
    optionalText("argumentsDigest", event.argumentsDigest);
    text("conversationId", event.conversationId);
    text("correlationId", event.correlationId);
    optionalText("errorCode", event.errorCode);
    text("eventHash", event.eventHash);
    text("eventId", event.eventId);
    text("eventType", toString(event.eventType));
    if (event.executionTimeMs) {
        key("executionTimeMs");
        appendJsonDouble(out, *event.executionTimeMs);
    }
    optionalText("fencingToken", event.fencingToken);
    text("outcome", event.outcome);
    text("previousEventHash", event.previousEventHash);
    optionalText("refId", event.refId);
    text("runId", event.runId);
    if (event.sanitizedSummary) {
        key("sanitizedSummary");
        appendJsonObject(out, *event.sanitizedSummary);
    }
    key("sequenceNumber");
    appendJsonUnsigned(out, event.sequenceNumber);
    text("spaceId", event.spaceId);
    optionalText("targetDigest", event.targetDigest);
    text("tenantId", event.tenantId);
    key("timestamp");
    appendJsonDouble(out, event.timestamp);
    text("timestampIso", event.timestampIso);
    text("toolName", event.toolName);
    text("turnId", event.turnId);
    out.push_back('}');
    return out;
}

namespace {

[[noreturn]] void fail(std::string_view key, std::string_view problem) {
    throw std::invalid_argument("AuditEvent member \"" + std::string(key) + "\" " + std::string(problem) +
                                ".");
}

const Json* find(const Json& json, std::string_view key) {
    auto it = json.find(std::string(key));
    return it == json.end() ? nullptr : &*it;
}

std::string requiredText(const Json& json, std::string_view key) {
    const Json* value = find(json, key);
    if (value == nullptr) fail(key, "is missing");
    if (!value->is_string()) fail(key, "is not a string");
    return value->get<std::string>();
}

std::optional<std::string> optionalText(const Json& json, std::string_view key) {
    const Json* value = find(json, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) fail(key, "is not a string");
    return value->get<std::string>();
}

double requiredNumber(const Json& json, std::string_view key) {
    const Json* value = find(json, key);
    if (value == nullptr) fail(key, "is missing");
    auto number = jsonDouble(*value);
    if (!number) fail(key, "is not a number");
    return *number;
}

}  // namespace

AuditEvent auditEventFromJson(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("AuditEvent is not a JSON object.");
    AuditEvent event;
    event.eventId = requiredText(json, "eventId");

    const Json* sequence = find(json, "sequenceNumber");
    if (sequence == nullptr) fail("sequenceNumber", "is missing");
    if (sequence->is_number_unsigned()) {
        event.sequenceNumber = sequence->get<uint64_t>();
    } else if (const auto whole = jsonInt64(*sequence); whole && *whole >= 0) {
        event.sequenceNumber = static_cast<uint64_t>(*whole);
    } else {
        fail("sequenceNumber", "is not an unsigned integer");
    }

    auto type = auditEventTypeFromString(requiredText(json, "eventType"));
    if (!type) fail("eventType", "is not a known event type");
    event.eventType = *type;

    event.timestamp = requiredNumber(json, "timestamp");
    event.timestampIso = requiredText(json, "timestampIso");
    event.tenantId = requiredText(json, "tenantId");
    event.spaceId = requiredText(json, "spaceId");
    event.conversationId = requiredText(json, "conversationId");
    event.turnId = requiredText(json, "turnId");
    event.runId = requiredText(json, "runId");
    event.agentId = requiredText(json, "agentId");
    event.correlationId = requiredText(json, "correlationId");
    event.fencingToken = optionalText(json, "fencingToken");
    event.toolName = requiredText(json, "toolName");
    event.action = requiredText(json, "action");
    event.refId = optionalText(json, "refId");
    event.targetDigest = optionalText(json, "targetDigest");
    event.argumentsDigest = optionalText(json, "argumentsDigest");
    event.outcome = requiredText(json, "outcome");
    event.errorCode = optionalText(json, "errorCode");
    if (const Json* ms = find(json, "executionTimeMs"); ms != nullptr && !ms->is_null()) {
        auto number = jsonDouble(*ms);
        if (!number) fail("executionTimeMs", "is not a number");
        event.executionTimeMs = *number;
    }
    if (const Json* summary = find(json, "sanitizedSummary"); summary != nullptr && !summary->is_null()) {
        if (!summary->is_object()) fail("sanitizedSummary", "is not an object");
        std::map<std::string, std::string> entries;
        for (const auto& [key, value] : summary->items()) {
            if (!value.is_string()) fail("sanitizedSummary", "holds a value that is not a string");
            entries.emplace(key, value.get<std::string>());
        }
        event.sanitizedSummary = std::move(entries);
    }
    event.previousEventHash = requiredText(json, "previousEventHash");
    event.eventHash = requiredText(json, "eventHash");
    return event;
}

// ---------------------------------------------------------------------------

}  // namespace kestrane
