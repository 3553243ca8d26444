// The JSON form of session control states and session lock records.

#include "core/SessionLockRecord.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(SessionControlState state) {
    return std::string(toString(state));
}

Json toJson(const SessionLockRecord& r) {
    Json j = {{"session_id", r.sessionId}, {"control_state", std::string(toString(r.controlState))}};
    jsonwrite::putOptional(j, "locked_by", r.lockedBy);
    jsonwrite::putOptional(j, "locked_at", r.lockedAt);
    jsonwrite::putOptional(j, "expires_at", r.expiresAt);
    jsonwrite::putOptional(j, "owner_pid", r.ownerPID);
    jsonwrite::putOptional(j, "server_instance_id", r.serverInstanceId);
    jsonwrite::putOptional(j, "takeover_reason", r.takeoverReason);
    jsonwrite::putOptional(j, "takeover_at", r.takeoverAt);
    jsonwrite::putOptional(j, "last_verified_checkpoint", r.lastVerifiedCheckpoint);
    return j;
}

SessionLockRecord sessionLockRecordFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "SessionLockRecord");
    SessionLockRecord r;
    r.sessionId = readString(json, "session_id");
    r.controlState = readEnum<SessionControlState>(json, "control_state", sessionControlStateFromString);
    r.lockedBy = readOptionalString(json, "locked_by");
    r.lockedAt = readOptionalDouble(json, "locked_at");
    r.expiresAt = readOptionalDouble(json, "expires_at");
    r.ownerPID = readOptionalInt32(json, "owner_pid");
    r.serverInstanceId = readOptionalString(json, "server_instance_id");
    r.takeoverReason = readOptionalString(json, "takeover_reason");
    r.takeoverAt = readOptionalDouble(json, "takeover_at");
    r.lastVerifiedCheckpoint = readOptionalString(json, "last_verified_checkpoint");
    return r;
}

}  // namespace kestrane
