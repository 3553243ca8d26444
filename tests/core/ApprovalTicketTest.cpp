#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string_view>

#include "core/ApprovalTicket.h"
#include "support/Json.h"

namespace kestrane {
namespace {

ElementLocator sampleLocator() {
    return ElementLocator::make("r1", 42, std::string("com.example.app"), 12.5, std::string("w-3"),
                                std::nullopt, {0, 2, 5}, "AXButton", std::nullopt, std::string("save"),
                                std::string("h1"), false, 1000.0, 1900.0);
}

ApprovalTicket fullTicket() {
    return ApprovalTicket::make(
        "T-1", "click", std::string(64, 'a'), std::string(64, 'b'), "r1", sampleLocator(),
        TicketStatus::approved, 1000.25, 1900.5, "s1", std::string("caller"), std::string("space"),
        {{"createdPid", "7"}, {"k/ey", "v"}}, std::string("ann"), std::string("bob"), std::string("because"));
}

// The smallest object that reads: only the required keys.
Json minimalJson() {
    return Json{{"ticketId", "T-2"},
                {"action", "type"},
                {"targetDigest", "d"},
                {"refId", "r1"},
                {"locator", toJson(sampleLocator())},
                {"status", "pending"},
                {"createdAt", 10},
                {"expiresAt", 20.5}};
}

TEST(TicketStatusTest, TextsRoundTripAndUnknownTextsAreRefused) {
    for (auto status : {TicketStatus::pending, TicketStatus::approved, TicketStatus::consumed,
                        TicketStatus::rejected, TicketStatus::expired, TicketStatus::invalidated}) {
        SCOPED_TRACE(std::string(toString(status)));
        EXPECT_EQ(ticketStatusFromString(toString(status)), status);
    }
    for (std::string_view text : {"done", "", "Pending", "pending "}) {
        EXPECT_EQ(ticketStatusFromString(text), std::nullopt) << text;
    }
}

TEST(ApprovalTicketTest, OmittedExpiryIsNineHundredSecondsAfterCreation) {
    auto ticket = ApprovalTicket::make("T", "click", "d", "", "r1", sampleLocator(), TicketStatus::pending,
                                       1000.0, std::nullopt, "default", std::nullopt, std::nullopt, {},
                                       std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(ticket.expiresAt, 1900.0);
}

TEST(ApprovalTicketTest, ValidAtTheExpiryInstantAndExpiredJustAfter) {
    auto ticket = fullTicket();
    ManualClock clock(ticket.expiresAt);
    EXPECT_FALSE(ticket.isExpired(clock));
    clock.set(std::nextafter(ticket.expiresAt, INFINITY));
    EXPECT_TRUE(ticket.isExpired(clock));
    clock.set(ticket.expiresAt - 1);
    EXPECT_FALSE(ticket.isExpired(clock));
}

TEST(ApprovalTicketTest, EqualityCoversMetadataAndOptionals) {
    const auto base = fullTicket();
    EXPECT_EQ(base, fullTicket());

    auto metadata = base;
    metadata.metadata["createdPid"] = "8";
    EXPECT_NE(base, metadata);

    auto absentCaller = base;
    absentCaller.callerId.reset();
    EXPECT_NE(base, absentCaller);

    auto emptyCaller = base;
    emptyCaller.callerId = "";
    EXPECT_NE(absentCaller, emptyCaller);

    auto locator = base;
    locator.locator = base.locator.withExpiresAt(5000);
    EXPECT_NE(base, locator);
}

TEST(ApprovalTicketJsonTest, EveryFieldRoundTrips) {
    const auto ticket = fullTicket();
    const Json json = toJson(ticket);
    EXPECT_EQ(json.size(), 16u);
    EXPECT_EQ(json["status"], "approved");
    EXPECT_EQ(json["metadata"]["k/ey"], "v");
    EXPECT_EQ(approvalTicketFromJson(json), ticket);
}

TEST(ApprovalTicketJsonTest, AbsentOptionalsAreLeftOutNeverNull) {
    auto ticket = fullTicket();
    ticket.callerId.reset();
    ticket.spaceId.reset();
    ticket.approvedBy.reset();
    ticket.rejectedBy.reset();
    ticket.rejectionReason.reset();
    const Json json = toJson(ticket);
    for (const char* key : {"callerId", "spaceId", "approvedBy", "rejectedBy", "rejectionReason"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    EXPECT_EQ(approvalTicketFromJson(json), ticket);
}

TEST(ApprovalTicketJsonTest, MissingOrNullDefaultedKeysReadAsDefaultsAndAreWrittenBack) {
    ManualClock clock;
    for (bool asNull : {false, true}) {
        SCOPED_TRACE(asNull ? "null" : "missing");
        Json json = minimalJson();
        if (asNull) {
            for (const char* key : {"argumentsDigest", "sessionId", "metadata", "callerId", "spaceId",
                                    "approvedBy", "rejectedBy", "rejectionReason"}) {
                json[key] = nullptr;
            }
        }
        const auto ticket = approvalTicketFromJson(json, clock);
        EXPECT_EQ(ticket.argumentsDigest, "");
        EXPECT_EQ(ticket.sessionId, "default");
        EXPECT_TRUE(ticket.metadata.empty());
        EXPECT_FALSE(ticket.callerId || ticket.spaceId || ticket.approvedBy || ticket.rejectedBy ||
                     ticket.rejectionReason);
        EXPECT_EQ(ticket.createdAt, 10.0);
        EXPECT_EQ(ticket.expiresAt, 20.5);

        const Json again = toJson(ticket);
        EXPECT_EQ(again["argumentsDigest"], "");
        EXPECT_EQ(again["sessionId"], "default");
        EXPECT_EQ(again["metadata"], Json::object());
        EXPECT_FALSE(again.contains("callerId"));
    }
}

TEST(ApprovalTicketJsonTest, UnknownKeysAreIgnored) {
    Json json = minimalJson();
    json["somethingNew"] = {1, 2, 3};
    EXPECT_EQ(approvalTicketFromJson(json).ticketId, "T-2");
}

TEST(ApprovalTicketJsonTest, UnreadableTickets) {
    struct Case {
        std::string_view name;
        void (*edit)(Json&);
    };
    const Case cases[] = {
        {"missing ticketId", [](Json& j) { j.erase("ticketId"); }},
        {"missing action", [](Json& j) { j.erase("action"); }},
        {"missing targetDigest", [](Json& j) { j.erase("targetDigest"); }},
        {"missing refId", [](Json& j) { j.erase("refId"); }},
        {"missing locator", [](Json& j) { j.erase("locator"); }},
        {"missing status", [](Json& j) { j.erase("status"); }},
        {"missing createdAt", [](Json& j) { j.erase("createdAt"); }},
        {"missing expiresAt", [](Json& j) { j.erase("expiresAt"); }},
        {"null ticketId", [](Json& j) { j["ticketId"] = nullptr; }},
        {"unknown status", [](Json& j) { j["status"] = "done"; }},
        {"status of wrong type", [](Json& j) { j["status"] = 1; }},
        {"ticketId of wrong type", [](Json& j) { j["ticketId"] = 5; }},
        {"createdAt as text", [](Json& j) { j["createdAt"] = "10"; }},
        {"locator not an object", [](Json& j) { j["locator"] = "r1"; }},
        {"locator without role", [](Json& j) { j["locator"].erase("role"); }},
        {"metadata not an object", [](Json& j) { j["metadata"] = Json::array(); }},
        {"metadata value not text",
         [](Json& j) {
             j["metadata"] = {{"a", 1}};
         }},
        {"sessionId of wrong type", [](Json& j) { j["sessionId"] = false; }},
        {"callerId of wrong type", [](Json& j) { j["callerId"] = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = minimalJson();
        c.edit(json);
        EXPECT_THROW((void)approvalTicketFromJson(json), std::invalid_argument);
    }
    EXPECT_THROW((void)approvalTicketFromJson(Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace kestrane
