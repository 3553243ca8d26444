#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/DriverResults.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using VStatus = VerificationOutcome::Status;

TEST(DriverPermissionStatusTest, DescriptionAndGrantInitializer) {
    DriverPermissionStatus unsupported{
        DriverPermissionStatus::State::unsupported, false, false, "linux", "6.1", "x86_64", std::nullopt};
    EXPECT_EQ(unsupported.statusDescription(), "Accessibility permission unsupported");
    unsupported.state = DriverPermissionStatus::State::notDetermined;
    EXPECT_EQ(unsupported.statusDescription(), "Accessibility permission not_determined");
    unsupported.guidance = "Open the settings.";
    EXPECT_EQ(unsupported.statusDescription(), "Open the settings.");

    DriverPermissionStatus denied =
        DriverPermissionStatus::fromGrant(false, true, "Not trusted", "mac", "14", "arm64");
    EXPECT_EQ(denied.state, DriverPermissionStatus::State::denied);
    EXPECT_EQ(denied.statusDescription(), "Not trusted");
    EXPECT_EQ(DriverPermissionStatus::fromGrant(true, false, "", "m", "o", "a").state,
              DriverPermissionStatus::State::granted);

    EXPECT_EQ(writeJson(toJson(denied)),
              R"({"architecture":"arm64","canPrompt":true,"guidance":"Not trusted","isGranted":false,)"
              R"("osVersion":"14","platform":"mac","state":"denied"})");
    EXPECT_EQ(driverPermissionStatusFromJson(toJson(denied)), denied);
    Json notDetermined = toJson(denied);
    notDetermined["state"] = "not_determined";
    EXPECT_EQ(driverPermissionStatusFromJson(notDetermined).state,
              DriverPermissionStatus::State::notDetermined);
    notDetermined["state"] = "notDetermined";
    EXPECT_THROW((void)driverPermissionStatusFromJson(notDetermined), JsonDecodeError);
}

TEST(ActionExecutionResultTest, StatusInitializerFillsOnlyAnEmptyMessage) {
    ActionExecutionResult filled = ActionExecutionResult::withStatus(ActionOutcomeStatus::noEffect, "type",
                                                                     std::nullopt, "", false, "none", 1, {});
    EXPECT_EQ(filled.message, "Action 'type' executed with status noEffect.");
    EXPECT_EQ(filled.status(), ActionOutcomeStatus::noEffect);
    EXPECT_EQ(ActionExecutionResult::withStatus(ActionOutcomeStatus::confirmed, "click", std::string("e1"),
                                                "  ", true, "applied", 2, {})
                  .message,
              "  ");
    ActionExecutionResult r = ActionExecutionResult::withStatus(
        ActionOutcomeStatus::confirmed, "click", std::string("e1"), "done", true, "applied", 2, {});
    EXPECT_EQ(r.refId(), std::optional<std::string>("e1"));
}

TEST(ActionExecutionResultTest, Json) {
    ActionExecutionResult r{
        ActionOutcomeStatus::attempted, "click", std::nullopt, "m", false, "unknown", 3.5, {{"k", "v"}}};
    EXPECT_EQ(writeJson(toJson(r)),
              R"({"action":"click","durationMs":3.5,"isRetryable":false,"message":"m","metadata":{"k":"v"},)"
              R"("outcome":"attempted","sideEffectState":"unknown"})");
    r.targetRefId = "e4";
    EXPECT_EQ(actionExecutionResultFromJson(parseJson(writeJson(toJson(r)))), r);

    Json noMetadata = toJson(r);
    noMetadata.erase("metadata");
    EXPECT_THROW((void)actionExecutionResultFromJson(noMetadata), JsonDecodeError);

    ActionExecutionResult nan = r;
    nan.durationMs = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)writeJson(toJson(nan)), JsonWriteError);
    EXPECT_NE(nan, nan);
}

TEST(ActionExecutionResultTest, OutcomeTexts) {
    struct Case {
        std::string_view text;
        std::optional<ActionOutcomeStatus> want;
    };
    const Case cases[] = {
        {"confirmed", ActionOutcomeStatus::confirmed},
        {"acknowledged", ActionOutcomeStatus::acknowledged},
        {"attempted", ActionOutcomeStatus::attempted},
        {"noEffect", ActionOutcomeStatus::noEffect},
        {"failed", ActionOutcomeStatus::failed},
        {"no_effect", std::nullopt},
        {"NoEffect", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(actionOutcomeStatusFromString(c.text), c.want);
        if (c.want) {
            EXPECT_EQ(toString(*c.want), c.text);
        }
    }
}

TEST(VerificationOutcomeTest, IsVerifiedDerivedAtConstruction) {
    struct Case {
        std::string_view text;
        VStatus status;
        bool verified;
    };
    const Case cases[] = {
        {"verified", VStatus::verified, true},
        {"valid", VStatus::valid, true},
        {"target_not_found", VStatus::targetNotFound, false},
        {"target_mutated", VStatus::targetMutated, false},
        {"target_changed", VStatus::targetChanged, false},
        {"target_moved", VStatus::targetMoved, false},
        {"process_recycled", VStatus::processRecycled, false},
        {"process_exited", VStatus::processExited, false},
        {"window_closed", VStatus::windowClosed, false},
        {"app_terminated", VStatus::appTerminated, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(toString(c.status), c.text);
        EXPECT_EQ(verificationStatusFromString(c.text), c.status);
        EXPECT_EQ(VerificationOutcome::make(c.status, "e", "r", std::nullopt, std::nullopt).isVerified,
                  c.verified);
        EXPECT_EQ(VerificationOutcome::mismatch(c.status, "e", "r", std::nullopt, std::nullopt).isVerified,
                  c.verified);
    }
}

TEST(VerificationOutcomeTest, Factories) {
    VerificationOutcome m = VerificationOutcome::match("e1", "abc");
    EXPECT_EQ(m.status, VStatus::verified);
    EXPECT_TRUE(m.isVerified);
    EXPECT_EQ(m.reason, "Target verified successfully matching locator digest.");
    EXPECT_EQ(m.liveTargetDigest, std::optional<std::string>("abc"));
    EXPECT_EQ(m.expectedTargetDigest, std::optional<std::string>("abc"));

    VerificationOutcome v = VerificationOutcome::valid("e1", std::nullopt);
    EXPECT_EQ(v.reason, "Target verified successfully.");
    EXPECT_EQ(
        writeJson(toJson(v)),
        R"({"isVerified":true,"reason":"Target verified successfully.","refId":"e1","status":"valid"})");

    VerificationOutcome mm = VerificationOutcome::mismatch(VStatus::targetMoved, "e1", "moved",
                                                           std::string("live"), std::string("expected"));
    EXPECT_FALSE(mm.isVerified);
    EXPECT_EQ(*mm.liveTargetDigest, "live");
    EXPECT_EQ(*mm.expectedTargetDigest, "expected");
    EXPECT_EQ(verificationOutcomeFromJson(toJson(mm)), mm);
}

TEST(VerificationOutcomeTest, DecodingKeepsIsVerifiedAsWritten) {
    VerificationOutcome o = verificationOutcomeFromJson(
        parseJson(R"({"status":"target_moved","isVerified":true,"refId":"e","reason":"r"})"));
    EXPECT_EQ(o.status, VStatus::targetMoved);
    EXPECT_TRUE(o.isVerified);
    o = verificationOutcomeFromJson(
        parseJson(R"({"status":"verified","isVerified":false,"refId":"e","reason":"r"})"));
    EXPECT_FALSE(o.isVerified);
    EXPECT_THROW(
        (void)verificationOutcomeFromJson(parseJson(R"({"status":"verified","refId":"e","reason":"r"})")),
        JsonDecodeError);
    EXPECT_THROW((void)verificationOutcomeFromJson(
                     parseJson(R"({"status":"targetMoved","isVerified":false,"refId":"e","reason":"r"})")),
                 JsonDecodeError);
}

}  // namespace
}  // namespace kestrane
