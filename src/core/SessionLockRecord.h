#pragma once
// One session's control state: whether the agent may act, holds the lock, or a
// person has taken over. The answer of the service's takeover operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/JsonFwd.h"

namespace kestrane {

enum class SessionControlState { available, agentLocked, humanTakeover, suspended };

// "available", "agent_locked", "human_takeover", "suspended".
[[nodiscard]] std::string_view toString(SessionControlState state);
[[nodiscard]] std::optional<SessionControlState> sessionControlStateFromString(std::string_view text);

struct SessionLockRecord {
    std::string sessionId;
    SessionControlState controlState = SessionControlState::available;
    std::optional<std::string> lockedBy;
    std::optional<double> lockedAt;  // seconds since 1970
    std::optional<double> expiresAt;
    std::optional<int32_t> ownerPID;
    std::optional<std::string> serverInstanceId;
    std::optional<std::string> takeoverReason;
    std::optional<double> takeoverAt;
    std::optional<std::string> lastVerifiedCheckpoint;

    // Exact; times numerically.
    friend bool operator==(const SessionLockRecord& a, const SessionLockRecord& b) = default;
};

// The one JSON form of the record, used by the lock files and every answer
// that carries a record: snake_case keys ("session_id", "control_state",
// "locked_by", "locked_at", "expires_at", "owner_pid", "server_instance_id",
// "takeover_reason", "takeover_at", "last_verified_checkpoint"), absent
// optionals left out, the state as its text. The reader requires
// "session_id" and "control_state" (one of the four state texts) and throws
// JsonDecodeError. A NaN or infinite time fails in writeJson.
[[nodiscard]] Json toJson(SessionControlState state);
[[nodiscard]] Json toJson(const SessionLockRecord& record);
[[nodiscard]] SessionLockRecord sessionLockRecordFromJson(const Json& json);

}  // namespace kestrane
