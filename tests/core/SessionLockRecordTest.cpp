#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/InteractionMode.h"
#include "core/JsonDecoding.h"
#include "core/SessionLockRecord.h"
#include "support/Json.h"

namespace kestrane {
namespace {

TEST(DesktopInteractionModeTest, BuiltOnlyByExactMatch) {
    struct Case {
        std::string_view text;
        std::optional<DesktopInteractionMode> want;
    };
    const Case cases[] = {
        {"background", DesktopInteractionMode::background},
        {"handover", DesktopInteractionMode::handover},
        {"isolated", DesktopInteractionMode::isolated},
        {"Background", std::nullopt},
        {" handover", std::nullopt},
        {"isolated\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(desktopInteractionModeFromString(c.text), c.want);
        if (c.want) {
            EXPECT_EQ(toString(*c.want), c.text);
            EXPECT_EQ(desktopInteractionModeFromJson(toJson(*c.want)), *c.want);
        } else {
            EXPECT_THROW((void)desktopInteractionModeFromJson(Json(std::string(c.text))), JsonDecodeError);
        }
    }
}

TEST(SessionLockRecordTest, StatesAndJson) {
    struct StateCase {
        SessionControlState state;
        std::string_view text;
    };
    const StateCase states[] = {
        {SessionControlState::available, "available"},
        {SessionControlState::agentLocked, "agent_locked"},
        {SessionControlState::humanTakeover, "human_takeover"},
        {SessionControlState::suspended, "suspended"},
    };
    for (const StateCase& s : states) {
        SCOPED_TRACE(std::string(s.text));
        EXPECT_EQ(toString(s.state), s.text);
        EXPECT_EQ(sessionControlStateFromString(s.text), s.state);
    }
    EXPECT_FALSE(sessionControlStateFromString("agentLocked").has_value());

    SessionLockRecord minimal;
    minimal.sessionId = "s1";
    EXPECT_EQ(writeJson(toJson(minimal)), R"({"control_state":"available","session_id":"s1"})");

    SessionLockRecord full{"s1",
                           SessionControlState::humanTakeover,
                           std::string("agent"),
                           10.5,
                           910.5,
                           4242,
                           std::string("srv"),
                           std::string("typing"),
                           11.0,
                           std::string("cp-3")};
    EXPECT_EQ(
        writeJson(toJson(full)),
        R"({"control_state":"human_takeover","expires_at":910.5,"last_verified_checkpoint":"cp-3",)"
        R"("locked_at":10.5,"locked_by":"agent","owner_pid":4242,"server_instance_id":"srv","session_id":"s1",)"
        R"("takeover_at":11.0,"takeover_reason":"typing"})");
    EXPECT_EQ(sessionLockRecordFromJson(parseJson(writeJson(toJson(full)))), full);
    EXPECT_THROW((void)sessionLockRecordFromJson(parseJson(R"({"session_id":"s","control_state":"locked"})")),
                 JsonDecodeError);

    SessionLockRecord nan = minimal;
    nan.lockedAt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)writeJson(toJson(nan)), JsonWriteError);
}

}  // namespace
}  // namespace kestrane
