// The one approval argument map of each desktop action: its exact keys and
// texts (a change here invalidates every stored ticket of that action), and
// the same map read back from a ticket the service made with it.

#include <gtest/gtest.h>

#include "core/ApprovalTicket.h"
#include "core/DesktopAction.h"

namespace kestrane {
namespace {

struct ActionCase {
    DesktopActionRequest request;
    ApprovalArguments want;
};

const ActionCase kCases[] = {
    {.request = {.action = DesktopAction::click, .refId = "@s1:e3", .headed = true},
     .want = {{"refId", "@s1:e3"}, {"headed", "true"}}},
    {.request = {.action = DesktopAction::setValue, .refId = "@s1:e5", .value = "a b/c"},
     .want = {{"refId", "@s1:e5"}, {"value", "a b/c"}}},
    {.request = {.action = DesktopAction::focus, .refId = "@s2:e1", .text = "ignored"},
     .want = {{"refId", "@s2:e1"}}},
    {.request = {.action = DesktopAction::type, .refId = "@s1:e5", .text = "hello", .clearExisting = false},
     .want = {{"refId", "@s1:e5"}, {"text", "hello"}, {"clearExisting", "false"}}},
    {.request = {.action = DesktopAction::press, .refId = "ignored", .combo = "cmd+s", .app = "MockEditor"},
     .want = {{"combo", "cmd+s"}, {"app", "MockEditor"}, {"windowId", ""}}},
    {.request = {.action = DesktopAction::press, .combo = "ctrl+a", .app = "42", .windowId = "w-9"},
     .want = {{"combo", "ctrl+a"}, {"app", "42"}, {"windowId", "w-9"}}},
};

TEST(DesktopActionTest, EachActionHasItsOwnArgumentMapAndReadsItBackFromItsTicket) {
    for (const ActionCase& c : kCases) {
        SCOPED_TRACE(toString(c.request.action));
        EXPECT_EQ(approvalArguments(c.request), c.want);

        // A ticket stores the map as metadata and the reference on its own.
        ApprovalTicket ticket;
        ticket.action = std::string(toString(c.request.action));
        ticket.metadata = approvalArguments(c.request);
        ticket.refId = ticket.metadata.count("refId") ? ticket.metadata.at("refId") : "@press:1001";
        ticket.metadata["unrelated"] = "kept out";
        EXPECT_EQ(approvalArgumentsOfTicket(c.request.action, ticket), c.want);
        EXPECT_EQ(computeArgumentsDigest(approvalArgumentsOfTicket(c.request.action, ticket)),
                  computeArgumentsDigest(c.want));
    }
}

// The request rebuilt from a ticket is the one whose map the ticket approved:
// its map reads back unchanged, flags are read as "true" only, and what the
// map leaves out keeps its default (typing interval, return press).
TEST(DesktopActionTest, ATicketGivesBackTheRequestItApproved) {
    for (const ActionCase& c : kCases) {
        SCOPED_TRACE(toString(c.request.action));
        ApprovalTicket ticket;
        ticket.metadata = approvalArguments(c.request);
        ticket.refId = ticket.metadata.count("refId") ? ticket.metadata.at("refId") : "@press:1001";
        const DesktopActionRequest rebuilt = requestOfTicket(c.request.action, ticket);
        EXPECT_EQ(rebuilt.action, c.request.action);
        EXPECT_EQ(approvalArguments(rebuilt), c.want);
    }

    ApprovalTicket typed;
    typed.refId = "@s1:e5";
    typed.metadata = {{"text", "hi"}, {"clearExisting", "TRUE"}};
    EXPECT_EQ(requestOfTicket(DesktopAction::type, typed),
              (DesktopActionRequest{.action = DesktopAction::type, .refId = "@s1:e5", .text = "hi"}));
    typed.metadata["clearExisting"] = "true";
    typed.metadata["typingIntervalMs"] = "0";
    EXPECT_EQ(requestOfTicket(DesktopAction::type, typed),
              (DesktopActionRequest{
                  .action = DesktopAction::type, .refId = "@s1:e5", .text = "hi", .clearExisting = true}));
}

// What a driver receives: the located element and the action's own text and
// typing, nothing of another action's fields.
TEST(DesktopActionTest, ADriverGetsOnlyTheActionsOwnInputs) {
    ElementLocator locator;
    locator.refId = "@s1:e5";
    const DesktopActionRequest everything{.refId = "@s1:e5",
                                          .headed = true,
                                          .value = "the value",
                                          .text = "the text",
                                          .clearExisting = true,
                                          .typingIntervalMs = 2,
                                          .pressReturnAfter = true};
    struct Case {
        DesktopAction action;
        std::string text;
    };
    for (const Case& c : {Case{DesktopAction::click, ""}, Case{DesktopAction::setValue, "the value"},
                          Case{DesktopAction::focus, ""}, Case{DesktopAction::type, "the text"}}) {
        SCOPED_TRACE(toString(c.action));
        DesktopActionRequest request = everything;
        request.action = c.action;
        const ElementActionRequest driverRequest = elementActionRequest(request, locator);
        EXPECT_EQ(driverRequest.action, c.action);
        EXPECT_EQ(driverRequest.locator.refId, "@s1:e5");
        EXPECT_EQ(driverRequest.text, c.text);
    }
    DesktopActionRequest type = everything;
    type.action = DesktopAction::type;
    EXPECT_EQ(elementActionRequest(type, locator).typing,
              (TypeOptions{.clearExisting = true, .typingIntervalMs = 2, .pressReturnAfter = true}));
}

TEST(DesktopActionTest, ATicketMissingAMetadataKeyGivesAShorterMap) {
    ApprovalTicket ticket;
    ticket.action = "type";
    ticket.refId = "@s1:e5";
    ticket.metadata = {{"text", "hello"}};
    EXPECT_EQ(approvalArgumentsOfTicket(DesktopAction::type, ticket),
              (ApprovalArguments{{"refId", "@s1:e5"}, {"text", "hello"}}));
}

TEST(DesktopActionTest, ActionTextsAreTheTicketTexts) {
    for (DesktopAction action : kDesktopActions) {
        EXPECT_EQ(desktopActionFromString(toString(action)), action);
    }
    EXPECT_EQ(toString(DesktopAction::setValue), "set-value");
    for (std::string_view other : {"set_value", "Click", "", "commander.fs.write"}) {
        EXPECT_FALSE(desktopActionFromString(other).has_value()) << other;
    }
}

}  // namespace
}  // namespace kestrane
