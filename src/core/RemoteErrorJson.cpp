// The JSON form of RemoteError and of the interrupted mutation it can carry.

#include "core/RemoteError.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json InterruptedMutationRecord::toDictionary() const {
    Json out = toJson(*this);
    if (!ticketId || ticketId->empty()) out.erase("ticket_id");
    return out;
}

Json toJson(const InterruptedMutationRecord& record) {
    Json out = Json::object();
    out["session_id"] = record.sessionId;
    out["operator_key_id"] = record.operatorKeyId;
    out["tool"] = record.toolName;
    jsonwrite::putOptional(out, "ticket_id", record.ticketId);
    out["outcome"] = std::string(toString(record.outcome));
    out["interrupted_at"] = record.interruptedAt;
    return out;
}

InterruptedMutationRecord interruptedMutationRecordFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "InterruptedMutationRecord");
    InterruptedMutationRecord record;
    record.sessionId = readString(json, "session_id");
    record.operatorKeyId = readString(json, "operator_key_id");
    record.toolName = readString(json, "tool");
    record.ticketId = readOptionalString(json, "ticket_id");
    record.outcome = readEnum<InterruptedActionOutcome>(json, "outcome", interruptedActionOutcomeFromString);
    record.interruptedAt = readDouble(json, "interrupted_at");
    return record;
}

Json toJson(const RemoteError& error) {
    Json out = Json::object();
    out["code"] = std::string(error.codeText());
    out["httpStatus"] = error.httpStatus();
    out["jsonRpcCode"] = error.jsonRpcCode();
    out["cliExitCode"] = error.cliExitCode();
    out["reason"] = error.reason();
    if (error.interruptedMutation()) out["interruptedMutation"] = toJson(*error.interruptedMutation());
    return out;
}

RemoteError remoteErrorFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "RemoteError");
    const RemoteErrorCode code = readEnum<RemoteErrorCode>(json, "code", remoteErrorCodeFromString);
    std::optional<InterruptedMutationRecord> record;
    if (const Json* member = optionalMember(json, "interruptedMutation")) {
        record = interruptedMutationRecordFromJson(*member);
    }
    return {code,
            readInt32(json, "httpStatus"),
            readInt32(json, "jsonRpcCode"),
            readInt32(json, "cliExitCode"),
            readString(json, "reason"),
            std::move(record)};
}

}  // namespace kestrane
