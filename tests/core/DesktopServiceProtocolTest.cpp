#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/DesktopServiceProtocol.h"
#include "core/JsonDecoding.h"

namespace kestrane {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Return;

using Mode = DesktopInteractionMode;

TEST(DesktopServiceConfigurationTest, KeyboardIsForcedOffOnlyInBackgroundMode) {
    struct Case {
        Mode mode;
        bool given;
        bool stored;
    };
    constexpr Case cases[] = {
        {Mode::background, true, false}, {Mode::background, false, false}, {Mode::handover, true, true},
        {Mode::handover, false, false},  {Mode::isolated, true, true},     {Mode::isolated, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.mode)) + (c.given ? " with keyboard" : " without keyboard"));
        auto config = DesktopServiceConfiguration::make(false, c.given, c.mode, {}, "default", 900, 900);
        EXPECT_EQ(config.allowPhysicalKeyboard, c.stored);
        EXPECT_EQ(config.interactionMode, c.mode);
    }
}

TEST(DesktopServiceConfigurationTest, AllowedAppsAreTrimmedAndEmptyOnesDropped) {
    auto config = DesktopServiceConfiguration::make(
        false, false, Mode::background,
        {"  Safari  ", "", "\t\n", "Notes", "\xc2\xa0Mail\xc2\x85", "Notes", "\xe2\x80\xa8"}, "s", 60, 30);
    // U+00A0 and U+0085 are trimmed; U+2028 is not a trimmed character.
    EXPECT_EQ(config.allowedApps,
              (std::vector<std::string>{"Safari", "Notes", "Mail", "Notes", "\xe2\x80\xa8"}));
    EXPECT_EQ(config.defaultSessionId, "s");
    EXPECT_EQ(config.defaultApprovalTTL, 60);
    EXPECT_EQ(config.defaultReferenceTTL, 30);

    // Assignment after construction stores the value as given.
    config.allowedApps = {" raw "};
    config.allowPhysicalKeyboard = true;
    EXPECT_EQ(config.allowedApps, std::vector<std::string>{" raw "});
    EXPECT_TRUE(config.allowPhysicalKeyboard);
}

TEST(DesktopServiceConfigurationTest, PresetsDifferOnlyInApprovalForMutations) {
    const auto& standard = DesktopServiceConfiguration::defaults();
    const auto& pilot = DesktopServiceConfiguration::agentPilot();
    EXPECT_FALSE(standard.requireApprovalForMutations);
    EXPECT_TRUE(pilot.requireApprovalForMutations);
    EXPECT_NE(standard, pilot);
    DesktopServiceConfiguration copy = pilot;
    copy.requireApprovalForMutations = false;
    EXPECT_EQ(copy, standard);
    EXPECT_EQ(standard,
              DesktopServiceConfiguration::make(false, false, Mode::background, {}, "default", 900, 900));
    EXPECT_EQ(&DesktopServiceConfiguration::defaults(), &standard);  // built once, shared
}

TEST(ServiceActionResultTest, CasesNeverEqualEachOtherAndPayloadsDecide) {
    ActionExecutionResult done;
    done.action = "click";
    done.outcome = ActionOutcomeStatus::confirmed;
    ApprovalTicket ticket;
    ticket.ticketId = "t1";
    ticket.action = "click";

    auto executed = ServiceActionResult::executed(done);
    auto pending = ServiceActionResult::approvalRequired(ticket);
    EXPECT_NE(executed, pending);
    EXPECT_EQ(executed.kind(), ServiceActionResult::Kind::executed);
    EXPECT_EQ(pending.kind(), ServiceActionResult::Kind::approvalRequired);
    EXPECT_EQ(executed.ticket(), nullptr);
    EXPECT_EQ(pending.execution(), nullptr);
    EXPECT_EQ(pending.ticket()->ticketId, "t1");

    EXPECT_EQ(executed, ServiceActionResult::executed(done));
    ActionExecutionResult other = done;
    other.outcome = ActionOutcomeStatus::noEffect;
    EXPECT_NE(executed, ServiceActionResult::executed(other));
    ApprovalTicket otherTicket = ticket;
    otherTicket.ticketId = "t2";
    EXPECT_NE(pending, ServiceActionResult::approvalRequired(otherTicket));
}

TEST(CleanupSummaryTest, JsonRequiresBothIntegers) {
    EXPECT_EQ(writeJson(toJson(CleanupSummary{.purgedTickets = 3, .sweptSessions = 0})),
              R"({"purgedTickets":3,"sweptSessions":0})");
    EXPECT_EQ(cleanupSummaryFromJson(parseJson(R"({"purgedTickets":3,"sweptSessions":0,"x":1})")),
              (CleanupSummary{.purgedTickets = 3, .sweptSessions = 0}));
    for (std::string_view bad :
         {R"({"purgedTickets":3})", R"({"sweptSessions":0})", R"({"purgedTickets":"3","sweptSessions":0})",
          R"({"purgedTickets":1.5,"sweptSessions":0})", R"({"purgedTickets":null,"sweptSessions":0})",
          R"([3,0])"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)cleanupSummaryFromJson(parseJson(bad)), JsonDecodeError);
    }
}

class MockDesktopService : public DesktopServiceProtocol {
  public:
    MOCK_METHOD(DriverPermissionStatus, status, (bool), (override));
    MOCK_METHOD(DriverPermissionStatus, permissions, (bool), (override));
    MOCK_METHOD(std::vector<AppInfo>, listApplications, (), (override));
    MOCK_METHOD(std::vector<WindowInfo>, listWindows, (), (override));
    MOCK_METHOD(SnapshotResult, snapshot,
                (const std::string&, const SnapshotOptions&, const std::optional<std::string>&), (override));
    MOCK_METHOD(ServiceActionResult, performElementAction,
                (const DesktopActionRequest&, const std::optional<std::string>&), (override));
    MOCK_METHOD(ServiceActionResult, press,
                (const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                 const std::optional<std::string>&),
                (override));
    MOCK_METHOD(ApprovalTicket, approveTicket, (const std::string&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(ApprovalTicket, rejectTicket,
                (const std::string&, const std::optional<std::string>&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(ActionExecutionResult, executeTicket,
                (const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                 const std::optional<StringMap>&, const std::optional<std::string>&,
                 const std::optional<std::string>&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(std::optional<ApprovalTicket>, getTicket, (const std::string&), (override));
    MOCK_METHOD(std::vector<ApprovalTicket>, listTickets, (const std::optional<TicketStatus>&), (override));
    MOCK_METHOD(SnapshotDiffResult, diffSnapshots, (const SnapshotResult&, const SnapshotResult&),
                (override));
    MOCK_METHOD(std::vector<ElementQueryResult>, queryElements,
                (const SnapshotResult&, const ElementQueryCriteria&), (override));
    MOCK_METHOD(StateVerificationResult, verifyState,
                (const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                 const std::optional<std::string>&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(SessionLockRecord, initiateTakeover,
                (const std::string&, const std::string&, const std::optional<std::string>&), (override));
    MOCK_METHOD(SessionLockRecord, releaseTakeover, (const std::string&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(SessionLockRecord, getSessionControlStatus, (const std::string&), (override));
    MOCK_METHOD(ElementLocator, selfHealLocator, (const ElementLocator&, const std::optional<std::string>&),
                (override));
    MOCK_METHOD(CleanupSummary, cleanupExpiredState, (), (override));
};

TEST(DesktopServiceProtocolTest, ShorterFormsFillInTheirValues) {
    MockDesktopService mock;
    DesktopServiceProtocol& service = mock;
    const std::optional<std::string> none;
    const auto ok = ServiceActionResult::executed(ActionExecutionResult{});

    EXPECT_CALL(mock, status(false)).WillOnce(Return(DriverPermissionStatus{}));
    EXPECT_CALL(mock, permissions(true)).WillOnce(Return(DriverPermissionStatus{}));
    EXPECT_CALL(mock, snapshot("Notes", Eq(SnapshotOptions::defaults()), none))
        .WillOnce(Return(SnapshotResult{}));
    // Each element action's forms make its request; typing defaults to
    // 15 ms between keys, no clearing first and no return afterwards.
    const std::optional<std::string> work("work");
    EXPECT_CALL(mock, performElementAction(
                          Eq(DesktopActionRequest{.action = DesktopAction::click, .refId = "e1"}), none))
        .WillOnce(Return(ok));
    EXPECT_CALL(
        mock,
        performElementAction(
            Eq(DesktopActionRequest{.action = DesktopAction::click, .refId = "e2", .headed = true}), work))
        .WillOnce(Return(ok));
    EXPECT_CALL(
        mock,
        performElementAction(
            Eq(DesktopActionRequest{.action = DesktopAction::setValue, .refId = "e1", .value = "v"}), none))
        .WillOnce(Return(ok));
    EXPECT_CALL(mock, performElementAction(
                          Eq(DesktopActionRequest{.action = DesktopAction::focus, .refId = "e1"}), none))
        .WillOnce(Return(ok));
    EXPECT_CALL(
        mock, performElementAction(
                  Eq(DesktopActionRequest{.action = DesktopAction::type, .refId = "e1", .text = "hi"}), none))
        .WillOnce(Return(ok));
    EXPECT_CALL(mock, performElementAction(Eq(DesktopActionRequest{.action = DesktopAction::type,
                                                                   .refId = "e3",
                                                                   .text = "yo",
                                                                   .clearExisting = true,
                                                                   .typingIntervalMs = 0,
                                                                   .pressReturnAfter = true}),
                                           work))
        .WillOnce(Return(ok));
    EXPECT_CALL(mock, press("cmd+c", std::optional<std::string>("Notes"), none, none)).WillOnce(Return(ok));
    EXPECT_CALL(mock, press("tab", none, none, none)).WillOnce(Return(ok));
    EXPECT_CALL(mock, executeTicket("t1", none, none, Eq(std::optional<DesktopServiceProtocol::StringMap>()),
                                    none, none, none))
        .WillOnce(Return(ActionExecutionResult{}));

    (void)service.status();
    (void)service.permissions();
    (void)service.snapshot("Notes");
    (void)service.click("e1");
    (void)service.setValue("e1", "v");
    (void)service.focus("e1");
    (void)service.type("e1", "hi");
    (void)service.click("e2", true, work);
    (void)service.type("e3", "yo", {.clearExisting = true, .typingIntervalMs = 0, .pressReturnAfter = true},
                       work);
    (void)service.press("cmd+c", "Notes");
    (void)service.press("tab", std::nullopt);
    (void)service.executeTicket("t1");
}

}  // namespace
}  // namespace kestrane
