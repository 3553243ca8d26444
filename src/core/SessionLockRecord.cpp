#include "core/SessionLockRecord.h"

#include "core/JsonDecoding.h"

namespace kestrane {

std::string_view toString(SessionControlState state) {
    switch (state) {
        case SessionControlState::available:
            return "available";
        case SessionControlState::agentLocked:
            return "agent_locked";
        case SessionControlState::humanTakeover:
            return "human_takeover";
        case SessionControlState::suspended:
            return "suspended";
    }
    return "available";
}

std::optional<SessionControlState> sessionControlStateFromString(std::string_view text) {
    for (auto s : {SessionControlState::available, SessionControlState::agentLocked,
                   SessionControlState::humanTakeover, SessionControlState::suspended}) {
        if (toString(s) == text) return s;
    }
    return std::nullopt;
}

Json toJson(SessionControlState state) {
    return std::string(toString(state));
}

Json toJson(const SessionLockRecord& r) {
    Json j = {{"sessionId", r.sessionId}, {"controlState", std::string(toString(r.controlState))}};
    jsonwrite::putOptional(j, "lockedBy", r.lockedBy);
    jsonwrite::putOptional(j, "lockedAt", r.lockedAt);
    jsonwrite::putOptional(j, "expiresAt", r.expiresAt);
    jsonwrite::putOptional(j, "ownerPID", r.ownerPID);
    jsonwrite::putOptional(j, "serverInstanceId", r.serverInstanceId);
    jsonwrite::putOptional(j, "takeoverReason", r.takeoverReason);
    jsonwrite::putOptional(j, "takeoverAt", r.takeoverAt);
    jsonwrite::putOptional(j, "lastVerifiedCheckpoint", r.lastVerifiedCheckpoint);
    return j;
}

SessionLockRecord sessionLockRecordFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "SessionLockRecord");
    SessionLockRecord r;
    r.sessionId = readString(json, "sessionId");
    r.controlState = readEnum<SessionControlState>(json, "controlState", sessionControlStateFromString);
    r.lockedBy = readOptionalString(json, "lockedBy");
    r.lockedAt = readOptionalDouble(json, "lockedAt");
    r.expiresAt = readOptionalDouble(json, "expiresAt");
    r.ownerPID = readOptionalInt32(json, "ownerPID");
    r.serverInstanceId = readOptionalString(json, "serverInstanceId");
    r.takeoverReason = readOptionalString(json, "takeoverReason");
    r.takeoverAt = readOptionalDouble(json, "takeoverAt");
    r.lastVerifiedCheckpoint = readOptionalString(json, "lastVerifiedCheckpoint");
    return r;
}

}  // namespace kestrane
