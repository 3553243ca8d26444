#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/ApprovalHUDAttachment.h"
#include "platform/FakeApprovalHUD.h"

namespace kestrane::RemoteCommands {
namespace {

using testing::OperatorFixture;

// Records the prompts; a test decides them through the stored handlers.
class RecordingPresenter final : public ApprovalHUDPresenter {
  public:
    struct Prompt {
        ApprovalTicket ticket;
        std::optional<std::string> label;
        ApprovalDecisionHandler handler;
    };
    std::vector<Prompt> prompts;
    std::vector<std::string> dismissed;
    void presentApprovalPrompt(const ApprovalTicket& ticket, const std::optional<std::string>& label,
                               ApprovalDecisionHandler handler) override {
        prompts.push_back({ticket, label, std::move(handler)});
    }
    void dismissPrompt(const std::string& ticketId) override { dismissed.push_back(ticketId); }
};

class ApprovalHUDAttachmentTest : public ::testing::Test {
  protected:
    OperatorFixture fixture;
    std::shared_ptr<ApprovalStore> store = std::make_shared<ApprovalStore>(
        ApprovalStore::Location::runtimeDirectory(fixture.environment, ::getuid()), 900, fixture.clock,
        ::getuid());
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::vector<std::string> warnings;
    int windowsMade = 0;
    std::function<void(const std::string&)> lostCallback;

    platform::testing::ManualMonotonicClock watchClock;
    platform::testing::ManualSerialExecutor* watch = nullptr;

    ApprovalHUDHost host(std::optional<std::string> failure = std::nullopt) {
        return ApprovalHUDHost{.environment = &fixture.environment,
                               .warn = [this](const std::string& line) { warnings.push_back(line); },
                               .makeWindow = [this, failure](std::function<void(const std::string&)> onLost)
                                   -> std::variant<std::shared_ptr<ApprovalHUDPresenter>, std::string> {
                                   ++windowsMade;
                                   lostCallback = std::move(onLost);
                                   if (failure) return *failure;
                                   return presenter;
                               },
                               .makeWatchExecutor =
                                   [this] {
                                       auto owned =
                                           std::make_unique<platform::testing::ManualSerialExecutor>(watchClock);
                                       watch = owned.get();
                                       return owned;
                                   },
                               .ticketWatchSeconds = 0.5};
    }
    ApprovalTicket newTicket() {
        return store->createTicket(
            "click",
            ElementLocator::make("@s1:e2", 4242, std::nullopt, 5.0, std::nullopt, std::nullopt, {0, 1},
                                 "AXButton", std::nullopt, std::nullopt, std::nullopt, false,
                                 fixture.clock.now(), fixture.clock.now() + 900),
            {}, {});
    }
};

TEST_F(ApprovalHUDAttachmentTest, NothingIsAttachedWhenMockedOrNotAsked) {
    struct Case {
        std::vector<std::string> arguments;
        bool isMock;
        std::optional<std::string> variable;
    };
    const Case cases[] = {
        {{"kestrane", "mcp"}, false, std::nullopt},
        {{"kestrane", "mcp"}, false, "true"},
        {{"kestrane", "mcp", "--approval-hud"}, true, std::nullopt},
        {{"kestrane", "mcp"}, true, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        if (c.variable) fixture.environment.set("KESTRANE_APPROVAL_HUD", *c.variable);
        EXPECT_EQ(attachLiveApprovalHUDIfRequested(CommandLine(c.arguments), c.isMock, store, "L", host()),
                  nullptr);
        fixture.environment.unset("KESTRANE_APPROVAL_HUD");
    }
    (void)newTicket();
    EXPECT_EQ(windowsMade, 0);
    EXPECT_TRUE(presenter->prompts.empty());
    EXPECT_TRUE(warnings.empty());
}

TEST_F(ApprovalHUDAttachmentTest, EveryNewTicketIsPresentedAndTheDecisionLandsInTheStore) {
    fixture.environment.set("KESTRANE_APPROVAL_HUD", "1");
    ASSERT_EQ(attachLiveApprovalHUDIfRequested({"kestrane", "mcp"}, false, store,
                                               std::string(kLocalMCPOperatorLabel), host()),
              presenter);
    const ApprovalTicket approved = newTicket();
    const ApprovalTicket rejected = newTicket();
    ASSERT_EQ(presenter->prompts.size(), 2u);
    EXPECT_EQ(presenter->prompts[0].ticket.ticketId, approved.ticketId);
    EXPECT_EQ(presenter->prompts[0].label, "Local MCP Operator");

    presenter->prompts[0].handler(true, "hud_operator", std::nullopt);
    presenter->prompts[1].handler(false, "hud_operator", "Rejected by operator on approval HUD.");
    const ApprovalTicket afterApproval = *store->getTicket(approved.ticketId);
    EXPECT_EQ(afterApproval.status, TicketStatus::approved);
    EXPECT_EQ(afterApproval.approvedBy, "hud_operator");
    const ApprovalTicket afterRejection = *store->getTicket(rejected.ticketId);
    EXPECT_EQ(afterRejection.status, TicketStatus::rejected);
    EXPECT_EQ(afterRejection.rejectedBy, "hud_operator");
    EXPECT_EQ(afterRejection.rejectionReason, "Rejected by operator on approval HUD.");

    // A second decision on a decided ticket is a store error: the ticket
    // stays, and the panel is told why.
    EXPECT_EQ(presenter->prompts[1].handler(true, "hud_operator", std::nullopt),
              "This ticket was already rejected elsewhere: nothing was changed here.");
    EXPECT_EQ(store->getTicket(rejected.ticketId)->status, TicketStatus::rejected);
    EXPECT_TRUE(warnings.empty());

    // The decisions do not keep the store alive.
    const ApprovalDecisionHandler late = presenter->prompts[0].handler;
    store->setOnTicketCreated({});
    store.reset();
    EXPECT_NO_THROW(late(true, "hud_operator", std::nullopt));
}

TEST_F(ApprovalHUDAttachmentTest, APromptGoesWhenItsTicketIsDecidedConsumedOrExpiredElsewhere) {
    fixture.environment.set("KESTRANE_APPROVAL_HUD", "1");
    ASSERT_EQ(attachLiveApprovalHUDIfRequested({"kestrane", "mcp"}, false, store, std::nullopt, host()), presenter);
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(watch->pending(), 0u) << "no ticket, nothing to watch";
    const ApprovalTicket rejected = newTicket();
    const ApprovalTicket approved = newTicket();
    const ApprovalTicket consumed = newTicket();
    const ApprovalTicket decidedHere = newTicket();
    const ApprovalTicket open = newTicket();
    // Another process's store on the same folder (kestrane reject and approve
    // in a terminal, an agent's consuming call).
    ApprovalStore other(ApprovalStore::Location::runtimeDirectory(fixture.environment, ::getuid()), 900,
                        fixture.clock, ::getuid());
    (void)other.rejectTicket(rejected.ticketId, std::string("terminal"), std::nullopt);
    (void)other.approveTicket(approved.ticketId, std::string("terminal"));
    (void)other.approveTicket(consumed.ticketId, std::string("terminal"));
    (void)other.consumeTicket(consumed.ticketId);
    EXPECT_EQ(presenter->prompts[3].handler(true, "hud_operator", std::nullopt), std::nullopt);
    watch->advance(0.5);
    // The one the window decided itself is dismissed too: its prompt is
    // already gone, so that closes nothing.
    std::vector<std::string> gone = {rejected.ticketId, approved.ticketId, consumed.ticketId, decidedHere.ticketId};
    std::sort(gone.begin(), gone.end());  // the watch goes through them in id order
    EXPECT_EQ(presenter->dismissed, gone);
    // The open one is looked at again until it expires; then it goes too,
    // and the watch rests.
    presenter->dismissed.clear();
    watch->advance(0.5);
    EXPECT_TRUE(presenter->dismissed.empty());
    fixture.clock.advance(901);
    watch->advance(0.5);
    EXPECT_EQ(presenter->dismissed, std::vector<std::string>{open.ticketId});
    EXPECT_EQ(watch->pending(), 0u);
    EXPECT_EQ(decidedElsewhereText(store->getTicket(open.ticketId), "x"),
              "This ticket has expired: nothing was changed here.");
    EXPECT_EQ(decidedElsewhereText(std::nullopt, "x"), "This ticket no longer exists: nothing was changed here.");
}

TEST_F(ApprovalHUDAttachmentTest, AWindowThatCannotBeShownWarnsOnceAndTheServerGoesOn) {
    EXPECT_EQ(
        attachLiveApprovalHUDIfRequested({"kestrane", "mcp", "--approval-hud"}, false, store, std::nullopt,
                                         host("the helper process ended before it was ready")),
        nullptr);
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "[WARN] The approval window cannot be shown: the helper process ended before it was "
                  "ready; serving without it. A person approves tickets with 'kestrane approve "
                  "<ticketId>'."});
    const ApprovalTicket ticket = newTicket();
    EXPECT_EQ(store->getTicket(ticket.ticketId)->status, TicketStatus::pending);
}

TEST_F(ApprovalHUDAttachmentTest, AStoppedWindowIsReportedAsOneLine) {
    ASSERT_NE(attachLiveApprovalHUDIfRequested({"kestrane", "mcp", "--approval-hud"}, false, store,
                                               std::nullopt, host()),
              nullptr);
    ASSERT_TRUE(lostCallback);
    lostCallback("the helper process exited with status 1");
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "[WARN] The approval window stopped: the helper process exited with status 1; serving "
                  "without it. A person approves tickets with 'kestrane approve <ticketId>'."});
}

TEST_F(ApprovalHUDAttachmentTest, WithoutADisplayThePlatformWindowIsNotStarted) {
    fixture.environment.unset("DISPLAY");
    ApprovalHUDHost platform{.environment = &fixture.environment,
                             .warn = [this](const std::string& line) { warnings.push_back(line); }};
    EXPECT_EQ(attachLiveApprovalHUDIfRequested({"kestrane", "mcp", "--approval-hud"}, false, store,
                                               std::nullopt, platform),
              nullptr);
    EXPECT_EQ(warnings,
              std::vector<std::string>{approvalWindowUnavailableLine("no X11 display (DISPLAY is not set)")});
}

}  // namespace
}  // namespace kestrane::RemoteCommands
