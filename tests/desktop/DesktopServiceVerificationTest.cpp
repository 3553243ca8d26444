// Live state verification and locator self-healing of the desktop service.

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/DesktopServiceFixture.h"

namespace kestrane::testing {
namespace {

using Outcome = StateVerificationOutcome;
using Status = VerificationOutcome::Status;
using State = std::map<std::string, std::string>;

UIElementNode node(std::string role, std::optional<std::string> identifier,
                   std::optional<std::string> value = {}, std::optional<std::string> desc = {},
                   std::vector<UIElementNode> children = {}) {
    UIElementNode n;
    n.role = std::move(role);
    n.identifier = std::move(identifier);
    n.value = std::move(value);
    n.desc = std::move(desc);
    n.children = std::move(children);
    return n;
}

class DesktopServiceVerificationTest : public DesktopServiceFixture {
  protected:
    void SetUp() override {
        DesktopServiceFixture::SetUp();
        build();
        // The editor's live tree: a toolbar with the button, the text field,
        // the secure field.
        SnapshotCapture live;
        live.snapshot.snapshotId = "live";
        live.snapshot.pid = kEditorPid;
        live.snapshot.tree =
            node("AXWindow", "root", {}, {},
                 {node("AXToolbar", "toolbar", {}, {}, {node("AXButton", "btn_ok", {}, "Saves it")}),
                  node("AXTextField", "text_body", "Hello World", "Body text"),
                  node("AXTextField", "field_secret", "[PROTECTED_SECURE_FIELD]")});
        driver->captures[kEditorPid] = live;
    }

    StateVerificationResult verify(const std::string& refId, std::optional<std::string> role = {},
                                   std::optional<std::string> value = {},
                                   std::optional<std::string> desc = {}) {
        return service->verifyState(refId, role, value, desc, std::nullopt);
    }
};

TEST_F(DesktopServiceVerificationTest, MissingOrExpiredReferenceIsAbsentOrNotFound) {
    ElementLocator soon = button();
    soon.refId = "@s1:e7";
    soon.expiresAt = clock.now() + 5;
    (void)references->save({soon}, "default");
    clock.advance(10);
    for (const std::string ref : {"@s1:e99", "@s1:e7"}) {
        SCOPED_TRACE(ref);
        const StateVerificationResult absent = verify(ref);
        EXPECT_EQ(absent.outcome, Outcome::confirmed);
        EXPECT_EQ(absent.message, "Target element '" + ref + "' confirmed absent from session.");
        EXPECT_EQ(absent.verifiedState, (State{{"status", "absent"}}));
        EXPECT_EQ(absent.targetRefId, ref);

        const StateVerificationResult expected = verify(ref, std::nullopt, std::string("x"));
        EXPECT_EQ(expected.outcome, Outcome::notCompleted);
        EXPECT_EQ(expected.message, "Target locator '" + ref + "' not found in session 'default'.");
        EXPECT_EQ(expected.verifiedState, (State{{"status", "locator_not_found"}}));
    }
    const StateVerificationResult otherSession =
        service->verifyState("@s1:e1", std::nullopt, std::nullopt, std::nullopt, std::string("nobody"));
    EXPECT_EQ(otherSession.outcome, Outcome::confirmed);
    EXPECT_EQ(driver->count("verifyElement"), 0U);
}

// A store that cannot be trusted, a bad session id or a refused self target
// say nothing about the element: the verdict is unknown, never "absent".
TEST_F(DesktopServiceVerificationTest, ResolutionFailuresOtherThanMissingAreReportedAsUnknown) {
    ElementLocator self = button();
    self.refId = "@s1:e8";
    self.targetPid = kSelfPid;
    (void)references->save({self}, "default");
    const std::string selfDescription = RemoteError::selfTargetForbidden().reason();

    // The session file swapped for a symbolic link.
    const std::string planted = dir / "planted.json";
    const std::string sessionPath = references->sessionFileURL("linked");
    writeRaw(planted, readRaw(references->sessionFileURL("default")).value());
    std::filesystem::create_symlink(planted, sessionPath);

    struct Case {
        std::string_view label;
        std::string refId;
        std::string session;
        std::string_view descriptionStart;
    };
    const Case cases[] = {
        {"insecure session file", "@s1:e1", "linked", "INSECURE_STORAGE"},
        {"invalid session id", "@s1:e1", "lock-x", "INVALID_SESSION_ID"},
        {"self target", "@s1:e8", "default", selfDescription},
    };
    for (const Case& c : cases) {
        for (const bool withExpectation : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (withExpectation ? " with expectation" : ""));
            const StateVerificationResult result = service->verifyState(
                c.refId, withExpectation ? std::optional<std::string>("AXButton") : std::nullopt,
                std::nullopt, std::nullopt, c.session);
            EXPECT_EQ(result.outcome, Outcome::outcomeUnknown);
            ASSERT_EQ(result.verifiedState.count("error"), 1U);
            const std::string description = result.verifiedState.at("error");
            EXPECT_EQ(description.rfind(c.descriptionStart, 0), 0U) << description;
            EXPECT_EQ(result.message, "Verification could not complete: " + description);
            EXPECT_EQ(result.verifiedState.size(), 1U);
        }
    }
    EXPECT_EQ(driver->count("verifyElement"), 0U);
}

TEST_F(DesktopServiceVerificationTest, ElementThatIsGoneIsDismissedOnlyWithoutExpectations) {
    struct Case {
        Status status;
        bool withRole;
        Outcome outcome;
    };
    const Case cases[] = {
        {Status::windowClosed, false, Outcome::confirmed},
        {Status::targetNotFound, false, Outcome::confirmed},
        {Status::appTerminated, false, Outcome::confirmed},
        {Status::processExited, false, Outcome::notCompleted},
        {Status::targetChanged, false, Outcome::notCompleted},
        {Status::windowClosed, true, Outcome::notCompleted},
    };
    for (const Case& c : cases) {
        const std::string status(toString(c.status));
        SCOPED_TRACE(status + (c.withRole ? " with role" : ""));
        driver->outcomes["@s1:e1"] = VerificationOutcome::make(c.status, "@s1:e1", "It went away.", {}, {});
        const StateVerificationResult result =
            verify("@s1:e1", c.withRole ? std::optional<std::string>("AXButton") : std::nullopt);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.verifiedState, (State{{"status", status}}));
        EXPECT_EQ(result.message, c.outcome == Outcome::confirmed
                                      ? "Target element '@s1:e1' confirmed dismissed (" + status + ")."
                                      : "Target element '@s1:e1' live verification failed: It went away.");
    }
}

TEST_F(DesktopServiceVerificationTest, DriverFailureMakesTheOutcomeUnknown) {
    const DriverError failure = DriverError::internalError("AX server not responding");
    driver->onVerify = [&](const ElementLocator&) { throw failure; };
    const StateVerificationResult result = verify("@s1:e1");
    EXPECT_EQ(result.outcome, Outcome::outcomeUnknown);
    EXPECT_EQ(result.message,
              "Verification could not complete due to driver error: " + failure.description());
    EXPECT_EQ(result.verifiedState, (State{{"error", failure.description()}}));

    driver->onVerify = nullptr;
    driver->captures.clear();  // the live read fails
    const StateVerificationResult capture = verify("@s1:e2", std::nullopt, std::string("Hello"));
    EXPECT_EQ(capture.outcome, Outcome::outcomeUnknown);
    EXPECT_EQ(capture.message.rfind("Verification could not complete due to driver error: ", 0), 0U);
}

TEST_F(DesktopServiceVerificationTest, ExpectationsAreComparedWithTheLiveElement) {
    struct Case {
        std::string_view label;
        std::string refId;
        std::optional<std::string> role, value, desc;
        Outcome outcome;
        State state;
        std::string_view mismatches = {};
    };
    const Case cases[] = {
        {"role only, no capture",
         "@s1:e1",
         "button",
         {},
         {},
         Outcome::confirmed,
         {{"status", "live"}, {"role", "AXButton"}}},
        {"role mismatch",
         "@s1:e1",
         "AXTextField",
         {},
         {},
         Outcome::notCompleted,
         {{"status", "live"}, {"role", "AXButton"}},
         "role expected 'AXTextField', actual 'AXButton'"},
        {"empty role is contained in nothing",
         "@s1:e1",
         "",
         {},
         {},
         Outcome::notCompleted,
         {{"status", "live"}, {"role", "AXButton"}},
         "role expected '', actual 'AXButton'"},
        {"value and description contained, any case",
         "@s1:e2",
         {},
         "hello",
         "BODY",
         Outcome::confirmed,
         {{"status", "live"},
          {"role", "AXTextField"},
          {"value", "Hello World"},
          {"description", "Body text"}}},
        {"value mismatch",
         "@s1:e2",
         {},
         "Goodbye",
         {},
         Outcome::notCompleted,
         {{"status", "live"}, {"role", "AXTextField"}, {"value", "Hello World"}},
         "value expected 'Goodbye', actual 'Hello World'"},
        {"secure locator refuses without reading",
         "@s1:e3",
         {},
         "secret",
         "anything",
         Outcome::notCompleted,
         {{"status", "live"}, {"role", "AXTextField"}, {"is_secure", "true"}},
         "value matching refused on protected secure field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        driver->calls.clear();
        const StateVerificationResult result = verify(c.refId, c.role, c.value, c.desc);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.verifiedState, c.state);
        if (c.mismatches.empty()) {
            EXPECT_EQ(result.message, "Element '" + c.refId + "' state confirmed: live and verified.");
        } else {
            EXPECT_EQ(result.message,
                      "Element '" + c.refId + "' state mismatch: " + std::string(c.mismatches));
        }
        const bool captures = (c.value || c.desc) && c.refId != "@s1:e3";
        EXPECT_EQ(driver->count("captureSnapshot"), captures ? 1U : 0U);
    }
    ASSERT_TRUE(driver->lastCaptureOptions.has_value());
    EXPECT_EQ(*driver->lastCaptureOptions,
              SnapshotOptions::make(false, 50, 1000, 256, true, std::string("w-editor")));
}

TEST_F(DesktopServiceVerificationTest, LiveValueMaskedOrElementMissingGivesMismatches) {
    // A locator not marked secure whose live value comes back masked.
    ElementLocator masked = secureField();
    masked.refId = "@s1:e5";
    masked.isSecure = false;
    // A locator whose path and identifier match nothing live.
    ElementLocator missing = textField();
    missing.refId = "@s1:e6";
    missing.pathIndices = {9};
    missing.identifier = "gone";
    (void)references->save({masked, missing}, "default");

    const StateVerificationResult secure = verify("@s1:e5", std::nullopt, std::string("x"));
    EXPECT_EQ(secure.verifiedState,
              (State{{"status", "live"}, {"role", "AXTextField"}, {"is_secure", "true"}}));
    EXPECT_EQ(secure.outcome, Outcome::notCompleted);

    const StateVerificationResult absent = verify("@s1:e6", std::nullopt, std::nullopt, std::string("Body"));
    EXPECT_EQ(absent.outcome, Outcome::notCompleted);
    EXPECT_EQ(absent.verifiedState.at("description"), "");
    EXPECT_EQ(absent.message, "Element '@s1:e6' state mismatch: description expected 'Body', actual ''");
}

TEST_F(DesktopServiceVerificationTest, DurationIsMeasuredWithTheInjectedClock) {
    driver->onVerify = [&](const ElementLocator&) { clock.advance(0.25); };
    EXPECT_DOUBLE_EQ(verify("@s1:e1").durationMs, 250.0);
}

TEST(DesktopServiceFindLiveNode, PathFirstThenIdentifierFallback) {
    const UIElementNode tree =
        node("AXWindow", "root", {}, {},
             {node("AXGroup", "g", {}, {}, {node("AXButton", "a"), node("AXButton", "b")}),
              node("AXButton", "c")});
    ElementLocator locator;
    struct Case {
        std::string_view label;
        std::vector<int64_t> path;
        std::string role;
        std::optional<std::string> identifier;
        std::optional<std::string> found;  // identifier of the node found
    };
    const Case cases[] = {
        {"path with the role", {0, 1}, "AXButton", {}, "b"},
        {"empty path is the root", {}, "AXWindow", {}, "root"},
        {"wrong role at the path falls back", {0}, "AXButton", "c", "c"},
        {"index past the end falls back", {5}, "AXButton", "a", "a"},
        {"negative index falls back", {-1}, "AXButton", "b", "b"},
        {"no identifier, no fallback", {5}, "AXButton", {}, {}},
        {"empty identifier, no fallback", {5}, "AXButton", "", {}},
        {"identifier with another role", {5}, "AXGroup", "a", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        locator.pathIndices = c.path;
        locator.role = c.role;
        locator.identifier = c.identifier;
        const UIElementNode* found = DesktopService::findLiveNode(&tree, locator);
        EXPECT_EQ(found ? found->identifier : std::nullopt, c.found);
    }
    EXPECT_EQ(DesktopService::findLiveNode(nullptr, locator), nullptr);
}

// ----- Self-healing -----

class DesktopServiceSelfHealTest : public DesktopServiceVerificationTest {
  protected:
    // The drifted button: its path moved; the capture mints new locators.
    ElementLocator drifted() const {
        ElementLocator l = button();
        l.pathIndices = {3, 3};
        return l;
    }
    void liveLocators(std::vector<ElementLocator> locators) {
        driver->captures[kEditorPid].locators = std::move(locators);
    }
    ElementLocator candidate(const std::string& refId, std::vector<int64_t> path) const {
        ElementLocator l = button();
        l.refId = refId;
        l.pathIndices = std::move(path);
        return l;
    }
};

TEST_F(DesktopServiceSelfHealTest, VerifiedLocatorComesBackUnchangedWithoutACapture) {
    EXPECT_EQ(service->selfHealLocator(button(), std::nullopt), button());
    EXPECT_EQ(driver->count("captureSnapshot"), 0U);
}

TEST_F(DesktopServiceSelfHealTest, OneMatchingCandidateInTheSameWindowReplacesTheLocator) {
    driver->outcomes["@s1:e1"] = VerificationOutcome::make(Status::targetNotFound, "@s1:e1",
                                                           "Element not found at path [3, 3].", {}, {});
    ElementLocator byTitle = candidate("@s2:e4", {0, 0});
    byTitle.identifier = "renamed";
    ElementLocator otherRole = candidate("@s2:e5", {0, 1});
    otherRole.role = "AXLink";
    ElementLocator otherWindow = candidate("@s2:e6", {0, 2});
    otherWindow.windowId = "w-other";
    liveLocators({byTitle, otherRole, otherWindow});

    EXPECT_EQ(service->selfHealLocator(drifted(), std::nullopt), byTitle);
    EXPECT_EQ(*driver->lastCaptureOptions,
              SnapshotOptions::make(false, 35, 1000, 256, true, std::string("w-editor")));
}

TEST_F(DesktopServiceSelfHealTest, RefusalsAreTargetVerificationFailures) {
    driver->outcomes["@s1:e1"] = VerificationOutcome::make(Status::targetNotFound, "@s1:e1", "Gone.", {}, {});

    ElementLocator windowless = drifted();
    windowless.windowId.reset();
    const ServiceError noWindow =
        serviceError([&] { (void)service->selfHealLocator(windowless, std::nullopt); });
    EXPECT_EQ(noWindow.code(), "TARGET_VERIFICATION_FAILED");
    EXPECT_EQ(noWindow.textOr("reason"), "Cannot self-heal element without bound window context: Gone.");
    EXPECT_EQ(noWindow.textOr("status"), "target_not_found");
    EXPECT_EQ(driver->count("captureSnapshot"), 0U);

    liveLocators({candidate("@s2:e1", {0, 0}), candidate("@s2:e2", {0, 1})});
    const ServiceError ambiguous =
        serviceError([&] { (void)service->selfHealLocator(drifted(), std::nullopt); });
    EXPECT_EQ(ambiguous.textOr("reason"),
              "Controlled self-healing refused: found 2 candidates. Expected exactly 1.");
    EXPECT_EQ(ambiguous.textOr("status"), "self_heal_ambiguous");

    liveLocators({});
    EXPECT_EQ(serviceError([&] { (void)service->selfHealLocator(drifted(), std::nullopt); }).textOr("reason"),
              "Controlled self-healing refused: found 0 candidates. Expected exactly 1.");

    liveLocators({candidate("@s2:e1", {0, 0})});
    driver->outcomes["@s2:e1"] =
        VerificationOutcome::make(Status::targetChanged, "@s2:e1", "Title changed.", {}, {});
    const ServiceError unverified =
        serviceError([&] { (void)service->selfHealLocator(drifted(), std::nullopt); });
    EXPECT_EQ(unverified.textOr("reason"), "Self-healed candidate failed verification: Title changed.");
    EXPECT_EQ(unverified.textOr("status"), "target_changed");
}

}  // namespace
}  // namespace kestrane::testing
