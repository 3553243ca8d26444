#include "core/SessionLockRecord.h"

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

}  // namespace kestrane
