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
    EXPECT_EQ(writeJson(toJson(minimal)), R"({"controlState":"available","sessionId":"s1"})");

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
        R"({"controlState":"human_takeover","expiresAt":910.5,"lastVerifiedCheckpoint":"cp-3",)"
        R"("lockedAt":10.5,"lockedBy":"agent","ownerPID":4242,"serverInstanceId":"srv","sessionId":"s1",)"
        R"("takeoverAt":11.0,"takeoverReason":"typing"})");
    EXPECT_EQ(sessionLockRecordFromJson(parseJson(writeJson(toJson(full)))), full);
    EXPECT_THROW((void)sessionLockRecordFromJson(parseJson(R"({"sessionId":"s","controlState":"locked"})")),
                 JsonDecodeError);

    SessionLockRecord nan = minimal;
    nan.lockedAt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)writeJson(toJson(nan)), JsonWriteError);
}

}  // namespace
}  // namespace kestrane
