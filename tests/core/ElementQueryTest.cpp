#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/CommandEnvelope.h"
#include "core/ElementQuery.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ElementQueryCriteriaTest, OnlyPresentCriteriaAreWritten) {
    ElementQueryCriteria c;
    EXPECT_EQ(writeJson(toJson(c)), "{}");
    c.role = "AXButton";
    c.maxResults = 5;
    EXPECT_EQ(writeJson(toJson(c)), R"({"max_results":5,"role":"AXButton"})");
    c.maxResults = 0;
    EXPECT_EQ(writeJson(toJson(c)), R"({"max_results":0,"role":"AXButton"})");

    ElementQueryCriteria all{std::string("r"),
                             std::string("t"),
                             std::string("d"),
                             std::string("v"),
                             std::string("i"),
                             true,
                             false,
                             7,
                             std::string("x")};
    EXPECT_EQ(writeJson(toJson(all)),
              R"({"desc_contains":"d","identifier":"i","is_enabled":false,"is_focused":true,"max_results":7,)"
              R"("role":"r","text_contains":"x","title_contains":"t","value_contains":"v"})");
    EXPECT_EQ(elementQueryCriteriaFromJson(toJson(all)), all);
    EXPECT_EQ(elementQueryCriteriaFromJson(parseJson(R"({"titleContains":"x"})")), ElementQueryCriteria{});
    EXPECT_THROW((void)elementQueryCriteriaFromJson(parseJson(R"({"max_results":1.5})")), JsonDecodeError);
    EXPECT_THROW((void)elementQueryCriteriaFromJson(parseJson(R"({"max_results":9223372036854775808})")),
                 JsonDecodeError);
}

TEST(ElementQueryResultTest, JsonAndEquality) {
    ElementQueryResult r{"e1",         "AXButton",   std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, 0.75,         "role"};
    EXPECT_EQ(writeJson(toJson(r)),
              R"({"match_score":0.75,"reason":"role","ref_id":"e1","role":"AXButton"})");
    r.desc = "d";
    r.bounds = WindowBounds{1, 2, 3, 4};
    EXPECT_EQ(toJson(r).at("description"), "d");
    EXPECT_EQ(elementQueryResultFromJson(parseJson(writeJson(toJson(r)))), r);
    ElementQueryResult nan = r;
    nan.matchScore = kNaN;
    EXPECT_NE(nan, nan);
    EXPECT_THROW((void)writeJson(toJson(nan)), JsonWriteError);
}

TEST(StateVerificationTest, OutcomeTextsAreExact) {
    struct Case {
        std::string_view text;
        std::optional<StateVerificationOutcome> want;
    };
    const Case cases[] = {
        {"confirmed", StateVerificationOutcome::confirmed},
        {"not_completed", StateVerificationOutcome::notCompleted},
        {"outcome_unknown", StateVerificationOutcome::outcomeUnknown},
        {"Confirmed", std::nullopt},
        {"not-completed", std::nullopt},
        {"notCompleted", std::nullopt},
        {" confirmed", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(stateVerificationOutcomeFromString(c.text), c.want);
        Json j = {{"outcome", std::string(c.text)},
                  {"target_ref_id", "e"},
                  {"message", "m"},
                  {"verified_state", Json::object()},
                  {"duration_ms", 1}};
        if (c.want) {
            EXPECT_EQ(stateVerificationResultFromJson(j).outcome, *c.want);
            EXPECT_EQ(toString(*c.want), c.text);
        } else {
            EXPECT_THROW((void)stateVerificationResultFromJson(j), JsonDecodeError);
        }
    }
}

TEST(StateVerificationTest, ResultJson) {
    StateVerificationResult r{StateVerificationOutcome::notCompleted, "e1", "value differs", {}, 12.5};
    EXPECT_EQ(
        writeJson(toJson(r)),
        R"({"duration_ms":12.5,"message":"value differs","outcome":"not_completed","target_ref_id":"e1",)"
        R"("verified_state":{}})");
    r.verifiedState = {{"role", "AXButton"}, {"value", "on"}};
    EXPECT_EQ(stateVerificationResultFromJson(parseJson(writeJson(toJson(r)))), r);
    StateVerificationResult nan = r;
    nan.durationMs = kNaN;
    EXPECT_THROW((void)writeJson(toJson(nan)), JsonWriteError);
    Json missing = toJson(r);
    missing.erase("verified_state");
    EXPECT_THROW((void)stateVerificationResultFromJson(missing), JsonDecodeError);
    Json notText = toJson(r);
    notText["verified_state"]["role"] = 1;
    EXPECT_THROW((void)stateVerificationResultFromJson(notText), JsonDecodeError);

    StateVerificationResult composed = r;
    composed.verifiedState = {{"title", "\u00e9"}};
    StateVerificationResult decomposed = r;
    decomposed.verifiedState = {{"title", "e\u0301"}};
    EXPECT_EQ(composed, decomposed);
}

TEST(PermissionStatusTest, SnakeCaseKey) {
    PermissionStatus s{"granted", "linux", "6.1", "x86_64"};
    EXPECT_EQ(writeJson(toJson(s)),
              R"({"accessibility":"granted","architecture":"x86_64","os_version":"6.1","platform":"linux"})");
    EXPECT_EQ(permissionStatusFromJson(toJson(s)), s);
    EXPECT_THROW(
        (void)permissionStatusFromJson(parseJson(
            R"({"accessibility":"granted","architecture":"x","osVersion":"6.1","platform":"linux"})")),
        JsonDecodeError);
}

TEST(CommandEnvelopeTest, ShapesFollowWhatItHolds) {
    using Envelope = CommandEnvelope<Json>;
    struct Case {
        Envelope envelope;
        std::string_view json;
    };
    const Case cases[] = {
        {Envelope{true, "list-apps", Json::array({1}), std::nullopt},
         R"({"command":"list-apps","data":[1],"ok":true})"},
        {Envelope{false, "click", std::nullopt, std::string("failed")},
         R"({"command":"click","error":"failed","ok":false})"},
        {Envelope{true, "status", std::nullopt, std::nullopt}, R"({"command":"status","ok":true})"},
        {Envelope{false, "x", Json{{"a", 1}}, std::string("e")},
         R"({"command":"x","data":{"a":1},"error":"e","ok":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        EXPECT_EQ(writeJson(toJson(c.envelope)), c.json);
        Envelope back = commandEnvelopeFromJson<Json>(parseJson(c.json), [](const Json& j) { return j; });
        EXPECT_EQ(back, c.envelope);
    }
    EXPECT_NE((Envelope{false, "c", std::nullopt, std::nullopt}),
              (Envelope{false, "c", std::nullopt, std::string()}));
    EXPECT_THROW(
        (void)commandEnvelopeFromJson<Json>(parseJson(R"({"command":"c"})"), [](const Json& j) { return j; }),
        JsonDecodeError);
}

TEST(CommandEnvelopeTest, RecordPayloadUsesItsOwnForm) {
    CommandEnvelope<PermissionStatus> e{true, "permissions",
                                        PermissionStatus{"denied", "linux", "6", "arm64"}, std::nullopt};
    Json j = toJson(e);
    EXPECT_EQ(j.at("data").at("os_version"), "6");
    EXPECT_EQ(commandEnvelopeFromJson<PermissionStatus>(j, permissionStatusFromJson), e);
    j["data"].erase("platform");
    EXPECT_THROW((void)commandEnvelopeFromJson<PermissionStatus>(j, permissionStatusFromJson),
                 JsonDecodeError);
}

}  // namespace
}  // namespace kestrane
