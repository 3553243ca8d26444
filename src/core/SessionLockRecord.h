#pragma once
// One session's control state: whether the agent may act, holds the lock, or a
// person has taken over. The answer of the service's takeover operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Json.h"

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

// Keys are the field names; absent optionals are left out; the state is its
// text. Readers require "sessionId" and "controlState" and throw
// JsonDecodeError. A NaN or infinite time fails in writeJson.
[[nodiscard]] Json toJson(SessionControlState state);
[[nodiscard]] Json toJson(const SessionLockRecord& record);
[[nodiscard]] SessionLockRecord sessionLockRecordFromJson(const Json& json);

}  // namespace kestrane
