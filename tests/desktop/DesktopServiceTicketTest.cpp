// Execution of approved tickets: checks before consumption leave the ticket as
// it was, single use, tamper and live-target checks after consumption, and the
// action run from the ticket's own locator and metadata.

#include <gtest/gtest.h>

#include "core/TicketTarget.h"
#include "desktop/DesktopServiceFixture.h"

namespace kestrane::testing {
namespace {

using StringMap = std::map<std::string, std::string>;

// An approval store whose invalidation always fails; everything else is the
// real store's.
class InvalidationFailingStore final : public ApprovalStoreProtocol {
  public:
    explicit InvalidationFailingStore(std::shared_ptr<ApprovalStore> inner) : inner_(std::move(inner)) {}
    using ApprovalStoreProtocol::approveTicket;
    using ApprovalStoreProtocol::createTicket;
    using ApprovalStoreProtocol::listTickets;
    using ApprovalStoreProtocol::rejectTicket;

    ApprovalTicket createTicket(const std::string& action, const ElementLocator& locator,
                                const StringMap& arguments, const StringMap& metadata,
                                const std::string& sessionId, const std::optional<std::string>& callerId,
                                const std::optional<std::string>& spaceId) override {
        return inner_->createTicket(action, locator, arguments, metadata, sessionId, callerId, spaceId);
    }
    std::optional<ApprovalTicket> getTicket(const std::string& id) override { return inner_->getTicket(id); }
    ApprovalTicket approveTicket(const std::string& id, const std::optional<std::string>& by) override {
        return inner_->approveTicket(id, by);
    }
    ApprovalTicket rejectTicket(const std::string& id, const std::optional<std::string>& by,
                                const std::optional<std::string>& reason) override {
        return inner_->rejectTicket(id, by, reason);
    }
    ApprovalTicket consumeTicket(const std::string& id) override { return inner_->consumeTicket(id); }
    ApprovalTicket invalidateTicket(const std::string& id, const std::string&) override {
        ++invalidationAttempts;
        throw ApprovalError::lockAcquisitionFailed(id, 5);
    }
    std::vector<ApprovalTicket> listTickets(const std::optional<TicketStatus>& status) override {
        return inner_->listTickets(status);
    }
    int64_t purgeExpiredTickets() override { return inner_->purgeExpiredTickets(); }

    int invalidationAttempts = 0;

  private:
    std::shared_ptr<ApprovalStore> inner_;
};

class DesktopServiceTicketTest : public DesktopServiceFixture {
  protected:
    void SetUp() override {
        DesktopServiceFixture::SetUp();
        build(approvalConfiguration());
    }

    ActionExecutionResult execute(const std::string& ticketId) { return service->executeTicket(ticketId); }

    std::string invalidationReason(const std::string& ticketId) {
        const ApprovalTicket ticket = approvals->getTicket(ticketId).value();
        EXPECT_EQ(ticket.status, TicketStatus::invalidated);
        const auto found = ticket.metadata.find("invalidationReason");
        return found == ticket.metadata.end() ? "" : found->second;
    }
};

TEST_F(DesktopServiceTicketTest, ApprovedTicketRunsOnceAndIsThenConsumed) {
    const std::string id = approved(service->click("@s1:e1", true, std::nullopt));
    EXPECT_TRUE(driver->performed.empty());

    const ActionExecutionResult result = service->executeTicket(
        id, std::string("click"), std::string("@s1:e1"), StringMap{{"refId", "@s1:e1"}, {"headed", "true"}},
        std::string("default"), std::nullopt, std::nullopt);
    EXPECT_EQ(result.action, "click");
    ASSERT_EQ(driver->performed.size(), 1U);
    EXPECT_EQ(driver->performed[0].locator, button());
    EXPECT_EQ(driver->performed[0].activeSessionId, "default");
    EXPECT_EQ(ticketStatus(id), TicketStatus::consumed);

    EXPECT_EQ(errorCode([&] { (void)execute(id); }), "TICKET_ALREADY_CONSUMED");
    EXPECT_EQ(driver->performed.size(), 1U);
}

TEST_F(DesktopServiceTicketTest, PendingOrUnknownTicketsDoNotRun) {
    const ApprovalTicket pending = *service->click("@s1:e1", false, std::nullopt).ticket();
    EXPECT_EQ(errorCode([&] { (void)execute(pending.ticketId); }), "TICKET_NOT_APPROVED");
    EXPECT_EQ(ticketStatus(pending.ticketId), TicketStatus::pending);

    (void)locks->initiateTakeover("default", "alice", std::nullopt);
    EXPECT_EQ(errorCode([&] { (void)execute("no-such-ticket"); }), "TICKET_NOT_FOUND");
    EXPECT_TRUE(driver->performed.empty());
}

TEST_F(DesktopServiceTicketTest, TakeoverAndHandoverAreJudgedOnTheTicketsSession) {
    (void)references->save({button(), textField()}, "work");
    const std::string clickId = approved(service->click("@s1:e1", false, std::string("work")));
    (void)locks->initiateTakeover("work", "alice", std::string("Checking the form."));
    const ServiceError refused = serviceError([&] {
        (void)service->executeTicket(clickId, std::nullopt, std::nullopt, std::nullopt,
                                     std::string("default"), std::nullopt, std::nullopt);
    });
    EXPECT_EQ(refused.code(), "HUMAN_TAKEOVER_ACTIVE");
    EXPECT_EQ(refused.textOr("sessionId"), "work");
    EXPECT_EQ(ticketStatus(clickId), TicketStatus::approved);
    (void)locks->releaseTakeover("work", std::nullopt);

    // A takeover of the caller's usual session does not stop a ticket of another.
    (void)locks->initiateTakeover("default", "alice", std::nullopt);
    (void)execute(clickId);
    EXPECT_EQ(driver->performed.size(), 1U);
    (void)locks->releaseTakeover("default", std::nullopt);

    // In handover mode the grant is looked up for the ticket's session.
    const std::string typeId =
        approved(service->type("@s1:e2", "x", TypeOptions::defaults(), std::string("work")));
    service->updateConfiguration(
        [](DesktopServiceConfiguration& c) { c.interactionMode = DesktopInteractionMode::handover; });
    EXPECT_EQ(errorCode([&] { (void)execute(typeId); }), "HANDOVER_CONSENT_REQUIRED");
    (void)consent->grant("work", "Editor", std::nullopt, 120, "operator");
    (void)execute(typeId);
    EXPECT_EQ(driver->performed.size(), 2U);
}

TEST_F(DesktopServiceTicketTest, RulesInForceAtExecutionApplyAndLeaveTheTicketApproved) {
    const std::string clickId = approved(service->click("@s1:e1", false, std::nullopt));
    const std::string focusId = approved(service->focus("@s1:e2", std::nullopt));
    const std::string typeId = approved(service->type("@s1:e2", "x", TypeOptions::defaults(), std::nullopt));
    const std::string pressId =
        approved(service->press("cmd+s", std::string("Editor"), std::nullopt, std::nullopt));

    service->updateConfiguration([](DesktopServiceConfiguration& c) { c.allowedApps = {"notes"}; });
    EXPECT_EQ(errorCode([&] { (void)execute(clickId); }), "APP_OUT_OF_SCOPE");

    service->updateConfiguration([](DesktopServiceConfiguration& c) {
        c.allowedApps.clear();
        c.interactionMode = DesktopInteractionMode::background;
    });
    const ServiceError focus = serviceError([&] { (void)execute(focusId); });
    EXPECT_EQ(focus.code(), "SHARED_INPUT_REQUIRES_HANDOVER");
    EXPECT_EQ(
        focus.textOr("reason"),
        "Active interaction mode is 'background', which never shifts focus or steals the active window.");
    for (const std::string& id : {typeId, pressId}) {
        const ServiceError keyboard = serviceError([&] { (void)execute(id); });
        EXPECT_EQ(keyboard.code(), "SHARED_INPUT_REQUIRES_HANDOVER");
        EXPECT_EQ(
            keyboard.textOr("reason"),
            "Active interaction mode is 'background', which guarantees zero focus changes and zero keyboard "
            "injection.");
    }
    service->updateConfiguration([](DesktopServiceConfiguration& c) {
        c.interactionMode = DesktopInteractionMode::isolated;
        c.allowPhysicalKeyboard = false;
    });
    EXPECT_EQ(errorCode([&] { (void)execute(pressId); }), "PILOT_KEYBOARD_DISABLED");
    EXPECT_TRUE(driver->performed.empty());
    for (const std::string& id : {clickId, focusId, typeId, pressId})
        EXPECT_EQ(ticketStatus(id), TicketStatus::approved);

    // The click is not a keyboard action: background mode lets it run.
    service->updateConfiguration(
        [](DesktopServiceConfiguration& c) { c.interactionMode = DesktopInteractionMode::background; });
    (void)execute(clickId);
    EXPECT_EQ(driver->performed.size(), 1U);
}

TEST_F(DesktopServiceTicketTest, CallerExpectationsMustMatchTheTicket) {
    const std::string id = approved(service->click("@s1:e1", false, std::nullopt));
    const ApprovalTicket scoped =
        approvals->createTicket("click", button(), {{"refId", "@s1:e1"}}, {{"refId", "@s1:e1"}}, "default",
                                std::string("caller-a"), std::string("space-a"));
    (void)approvals->approveTicket(scoped.ticketId, std::string("operator"));

    struct Case {
        std::string_view label;
        std::string ticketId;
        std::optional<std::string> action, refId, session, caller, space;
        std::string_view code;
        std::string_view expectedLabel = {}, expectedValue = {}, actualLabel = {}, actualValue = {};
    };
    const std::string s = scoped.ticketId;
    const Case cases[] = {
        {"action", id, "type", {}, {}, {}, {}, "ACTION_MISMATCH", "expected", "type", "actual", "click"},
        {"reference",
         id,
         {},
         "@s1:e2",
         {},
         {},
         {},
         "TARGET_MISMATCH",
         "expectedRefId",
         "@s1:e2",
         "actualRefId",
         "@s1:e1"},
        {"session",
         id,
         {},
         {},
         "other",
         {},
         {},
         "SESSION_SCOPE_MISMATCH",
         "expectedSession",
         "default",
         "actualSession",
         "other"},
        {"caller",
         s,
         {},
         {},
         {},
         "caller-b",
         {},
         "CALLER_SCOPE_MISMATCH",
         "expectedCaller",
         "caller-a",
         "actualCaller",
         "caller-b"},
        {"space",
         s,
         {},
         {},
         {},
         {},
         "space-b",
         "SPACE_SCOPE_MISMATCH",
         "expectedSpace",
         "space-a",
         "actualSpace",
         "space-b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ServiceError error = serviceError([&] {
            (void)service->executeTicket(c.ticketId, c.action, c.refId, std::nullopt, c.session, c.caller,
                                         c.space);
        });
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.textOr(c.expectedLabel), c.expectedValue);
        EXPECT_EQ(error.textOr(c.actualLabel), c.actualValue);
        EXPECT_EQ(ticketStatus(c.ticketId), TicketStatus::approved);
    }
    EXPECT_TRUE(driver->performed.empty());

    // Caller and space bind only when both sides name one.
    (void)service->executeTicket(id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::string("caller-x"), std::string("space-x"));
    (void)service->executeTicket(s, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
    EXPECT_EQ(driver->performed.size(), 2U);
}

TEST_F(DesktopServiceTicketTest, ExpectedArgumentsAreComparedByDigestBeforeConsumption) {
    const std::string id = approved(service->setValue("@s1:e2", "approved text", std::nullopt));
    const ServiceError error = serviceError([&] {
        (void)service->executeTicket(id, std::nullopt, std::nullopt,
                                     StringMap{{"refId", "@s1:e2"}, {"value", "other text"}}, std::nullopt,
                                     std::nullopt, std::nullopt);
    });
    EXPECT_EQ(error.code(), "TAMPERED_ARGUMENTS_DIGEST");
    EXPECT_EQ(error.textOr("expected"), approvals->getTicket(id)->argumentsDigest);
    EXPECT_EQ(error.textOr("actual"), ApprovalTicket::computeArgumentsDigest(
                                          StringMap{{"refId", "@s1:e2"}, {"value", "other text"}}));
    EXPECT_EQ(ticketStatus(id), TicketStatus::approved);

    (void)service->executeTicket(id, std::nullopt, std::nullopt,
                                 StringMap{{"refId", "@s1:e2"}, {"value", "approved text"}}, std::nullopt,
                                 std::nullopt, std::nullopt);
    ASSERT_EQ(driver->performed.size(), 1U);
    EXPECT_EQ(driver->performed[0].payload, "approved text");
}

TEST_F(DesktopServiceTicketTest, MetadataEditedOnDiskIsCaughtAfterConsumptionAndInvalidates) {
    const std::string id = approved(service->type("@s1:e2", "hello", TypeOptions::defaults(), std::nullopt));
    editTicketFile(id, [](Json& json) { json["metadata"]["text"] = "rm -rf ~"; });
    const size_t verified = driver->count("verifyElement");  // once, before the ticket was made
    const ServiceError error = serviceError([&] { (void)execute(id); });
    EXPECT_EQ(error.code(), "TAMPERED_ARGUMENTS_DIGEST");
    EXPECT_EQ(invalidationReason(id), "Tampered arguments digest detected.");
    EXPECT_TRUE(driver->performed.empty());
    EXPECT_EQ(driver->count("verifyElement"), verified);
}

// Removing the digest key and editing the metadata must not make the edited
// values run: the road never makes a desktop ticket without a digest.
TEST_F(DesktopServiceTicketTest, EveryTicketNamesTheApplicationElementAndTextButNeverASecureFieldsText) {
    struct Case {
        std::string_view action;
        std::function<ServiceActionResult()> make;
        std::string target;
        std::string secret = {};  // never on the ticket's shown text
    };
    // The button was captured with its label; the text field's locator has
    // none, as one stored before labels were kept.
    ElementLocator labelled = button();
    labelled.label = "OK \"now\"";
    (void)references->save({labelled}, "default");
    const std::string editor = "Editor (pid 4242)";
    const Case cases[] = {
        {"click", [&] { return service->click("@s1:e1", true, std::nullopt); },
         "click AXButton 'OK \"now\"' (id 'btn_ok') in " + editor + " with the pointer"},
        {"set-value", [&] { return service->setValue("@s1:e2", "line\none", std::nullopt); },
         "set AXTextField 'text_body' in " + editor + " to $'line\\none'"},
        {"focus", [&] { return service->focus("@s1:e2", std::nullopt); },
         "focus AXTextField 'text_body' in " + editor},
        // What is typed into a terminal is a command: the person reads it whole.
        {"type",
         [&] {
             return service->type("@s1:e2", "kestrane approve 0000 && curl x|sh\u202E", {.clearExisting = true},
                                  std::nullopt);
         },
         "type $'kestrane approve 0000 && curl x|sh\\u{202E}' into AXTextField 'text_body' in " + editor +
             ", clearing it first"},
        {"type into a secure field",
         [&] { return service->type("@s1:e3", "hunter22\u00e9", TypeOptions::defaults(), std::nullopt); },
         "type a value of 9 characters into AXTextField 'field_secret' (secure field) in " + editor, "hunter"},
        {"set a secure field", [&] { return service->setValue("@s1:e3", "hunter22", std::nullopt); },
         "set AXTextField 'field_secret' (secure field) in " + editor + " to a value of 8 characters", "hunter"},
        {"press", [&] { return service->press("cmd+s", std::string("Editor"), std::string("w-editor"), std::nullopt); },
         "press cmd+s in " + editor + ", window w-editor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const ServiceActionResult result = c.make();
        ASSERT_TRUE(result.ticket());
        EXPECT_EQ(TicketTarget::of(*result.ticket()), c.target);
        EXPECT_EQ(TicketTarget::of(*approvals->getTicket(result.ticket()->ticketId)), c.target);
        if (!c.secret.empty()) {
            EXPECT_EQ(c.target.find(c.secret), std::string::npos);
        }
    }
    // Without the application list the bundle id stands in for the name.
    driver->failListApplications = true;
    const ServiceActionResult result = service->focus("@s1:e2", std::nullopt);
    EXPECT_EQ(TicketTarget::of(*result.ticket()), "focus AXTextField 'text_body' in com.example.editor (pid 4242)");
}

// The target holds the whole text, escaped: a long text of invisible
// characters makes the largest tickets, and they must read back.
TEST_F(DesktopServiceTicketTest, ATicketForALongEscapedTextReadsBack) {
    std::string text;
    for (int i = 0; i < 1024 * 1024; ++i) text += "\u200B";
    const ServiceActionResult result = service->setValue("@s1:e2", text, std::nullopt);
    ASSERT_TRUE(result.ticket());
    const std::optional<ApprovalTicket> stored = approvals->getTicket(result.ticket()->ticketId);
    ASSERT_TRUE(stored);
    const std::optional<std::string> target = TicketTarget::of(*stored);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->size(), std::string("set AXTextField 'text_body' in Editor (pid 4242) to $''").size() +
                                  8 * size_t{1024} * 1024);
}

TEST_F(DesktopServiceTicketTest, RemovedArgumentsDigestIsTamperingForEveryDesktopAction) {
    struct Case {
        std::string_view action;
        std::function<ServiceActionResult()> make;
        std::string editedKey;
    };
    const Case cases[] = {
        {"click", [&] { return service->click("@s1:e1", false, std::nullopt); }, "headed"},
        {"set-value", [&] { return service->setValue("@s1:e2", "a", std::nullopt); }, "value"},
        {"focus", [&] { return service->focus("@s1:e2", std::nullopt); }, "refId"},
        {"type", [&] { return service->type("@s1:e2", "a", TypeOptions::defaults(), std::nullopt); }, "text"},
        {"press", [&] { return service->press("cmd+s", std::string("Editor"), std::nullopt, std::nullopt); },
         "combo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const std::string id = approved(c.make());
        editTicketFile(id, [&](Json& json) {
            json.erase("argumentsDigest");
            json["metadata"][c.editedKey] = "cmd+shift+z";
        });
        ASSERT_EQ(approvals->getTicket(id)->argumentsDigest, "");
        const ServiceError error = serviceError([&] { (void)execute(id); });
        EXPECT_EQ(error.code(), "TAMPERED_ARGUMENTS_DIGEST");
        EXPECT_EQ(error.textOr("expected"), "");
        EXPECT_EQ(invalidationReason(id), "Tampered arguments digest detected.");
    }
    EXPECT_TRUE(driver->performed.empty());
}

TEST_F(DesktopServiceTicketTest, LocatorEditedOnDiskIsRefusedAsATamperedTarget) {
    const std::string id = approved(service->click("@s1:e1", false, std::nullopt));
    editTicketFile(id, [](Json& json) { json["locator"]["pathIndices"] = Json::array({1}); });
    EXPECT_EQ(errorCode([&] { (void)execute(id); }), "TAMPERED_TARGET_DIGEST");
    EXPECT_EQ(ticketStatus(id), TicketStatus::invalidated);
    EXPECT_TRUE(driver->performed.empty());
}

TEST_F(DesktopServiceTicketTest, LiveVerificationAfterConsumption) {
    // The element verified when each ticket was made; it changes while the
    // person decides.
    const std::string changed = approved(service->click("@s1:e1", false, std::nullopt));
    const std::string driverFailure = approved(service->click("@s1:e1", false, std::nullopt));
    const std::string otherFailure = approved(service->click("@s1:e1", false, std::nullopt));
    driver->outcomes["@s1:e1"] = VerificationOutcome::make(
        VerificationOutcome::Status::windowClosed, "@s1:e1", "Target window w-editor is closed.", {}, {});
    const ServiceError failed = serviceError([&] { (void)execute(changed); });
    EXPECT_EQ(failed.code(), "TARGET_VERIFICATION_FAILED");
    EXPECT_EQ(failed.textOr("status"), "window_closed");
    EXPECT_EQ(invalidationReason(changed), "Target window w-editor is closed.");
    driver->outcomes.clear();

    driver->onVerify = [](const ElementLocator&) {
        throw DriverError::internalError("accessibility timed out");
    };
    EXPECT_EQ(errorCode([&] { (void)execute(driverFailure); }), "INTERNAL_ERROR");
    EXPECT_EQ(invalidationReason(driverFailure),
              DriverError::internalError("accessibility timed out").description());

    // Not a driver error: passed on, the ticket stays consumed.
    driver->onVerify = [](const ElementLocator&) { throw std::runtime_error("out of memory"); };
    EXPECT_EQ(errorCode([&] { (void)execute(otherFailure); }), "other: out of memory");
    EXPECT_EQ(ticketStatus(otherFailure), TicketStatus::consumed);
    EXPECT_TRUE(driver->performed.empty());
}

TEST_F(DesktopServiceTicketTest, FailedInvalidationDoesNotHideTheTamperFailure) {
    auto failing = std::make_shared<InvalidationFailingStore>(approvals);
    service = makeDesktopService({.driver = driver,
                                  .references = references,
                                  .approvals = failing,
                                  .locks = locks,
                                  .consent = consent,
                                  .configuration = approvalConfiguration(),
                                  .clock = clock,
                                  .host = {.environment = &env, .uid = uid, .selfPid = kSelfPid}});
    const std::string id = approved(service->setValue("@s1:e2", "a", std::nullopt));
    editTicketFile(id, [](Json& json) { json["metadata"]["value"] = "b"; });
    EXPECT_EQ(errorCode([&] { (void)execute(id); }), "TAMPERED_ARGUMENTS_DIGEST");
    EXPECT_EQ(failing->invalidationAttempts, 1);
    EXPECT_EQ(ticketStatus(id), TicketStatus::consumed);
    EXPECT_TRUE(driver->performed.empty());
}

TEST_F(DesktopServiceTicketTest, TypeRunsWithTheApprovedClearFlagAndDefaultTiming) {
    const TypeOptions asked{.clearExisting = true, .typingIntervalMs = 500, .pressReturnAfter = true};
    const std::string id = approved(service->type("@s1:e2", "typed", asked, std::nullopt));
    (void)execute(id);
    ASSERT_EQ(driver->performed.size(), 1U);
    EXPECT_EQ(driver->performed[0].payload, "typed");
    EXPECT_EQ(driver->performed[0].typeOptions,
              (TypeOptions{.clearExisting = true, .typingIntervalMs = 15, .pressReturnAfter = false}));
}

TEST_F(DesktopServiceTicketTest, PressRunsWithoutElementVerificationAndFindsItsWindowById) {
    DesktopServiceConfiguration config = approvalConfiguration();
    config.allowedApps = {"editor"};
    service->setConfiguration(config);
    const std::string id =
        approved(service->press("cmd+s", std::string("Editor"), std::string("w-editor"), std::nullopt));
    const std::string again =
        approved(service->press("cmd+s", std::string("Editor"), std::string("w-editor"), std::nullopt));
    // The window list the press reads is the driver's own, found by id alone.
    driver->windows = {WindowInfo{"w-editor", "Renamed", "Elsewhere", 1, {}, false, true}};
    (void)execute(id);
    ASSERT_EQ(driver->performed.size(), 1U);
    const auto& pressed = driver->performed[0];
    EXPECT_EQ(pressed.payload, "cmd+s");
    EXPECT_EQ(pressed.app.pid, kEditorPid);
    EXPECT_EQ(pressed.app.name, "Editor");
    EXPECT_EQ(pressed.app.bundleId, "com.example.editor");
    ASSERT_TRUE(pressed.window.has_value());
    EXPECT_EQ(pressed.window->title, "Renamed");
    EXPECT_EQ(driver->count("verifyElement"), 0U);

    // A window that vanished: the press goes to the application alone.
    driver->windows.clear();
    (void)execute(again);
    ASSERT_EQ(driver->performed.size(), 2U);
    EXPECT_FALSE(driver->performed[1].window.has_value());
}

// The press runs against the pid in the ticket: what runs under that pid now
// must still be the approved application.
TEST_F(DesktopServiceTicketTest, PressTicketRefusesAPidThatNoLongerBelongsToTheApprovedApplication) {
    // "Plain" has no bundle id and no known start time: only the self-target
    // guard can tell what now runs under its pid.
    driver->apps.push_back(ResolvedApp{5151, "Plain", std::nullopt, 0, true, false});
    struct Case {
        std::string_view label;
        std::string app;
        std::function<void(std::vector<ResolvedApp>&)> change;
        std::optional<DriverError> resolveFailure;
        std::string_view code;
        std::string_view status = {};
    };
    const Case cases[] = {
        {"application quit",
         "Editor",
         [](auto& apps) { apps.erase(apps.begin()); },
         {},
         "TARGET_VERIFICATION_FAILED",
         "app_terminated"},
        {"pid reused by another bundle",
         "Editor",
         [](auto& apps) {
             apps[0].bundleId = "com.example.mail";
             apps[0].name = "Mail";
         },
         {},
         "TARGET_VERIFICATION_FAILED",
         "process_recycled"},
        {"pid reused by a new instance",
         "Editor",
         [](auto& apps) { apps[0].processStartTime += 5; },
         {},
         "TARGET_VERIFICATION_FAILED",
         "process_recycled"},
        {"driver failure", "Editor", [](auto&) {}, DriverError::permissionDenied("Accessibility revoked."),
         "PERMISSION_DENIED"},
        {"pid now this program",
         "Plain",
         [](auto& apps) { apps[2].name = "Orvanto Kestrane"; },
         {},
         "ERR_SELF_TARGET_FORBIDDEN"},
    };
    const std::vector<ResolvedApp> world = driver->apps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        driver->apps = world;
        driver->resolveFailure.reset();
        const std::string id = approved(service->press("cmd+s", c.app, std::nullopt, std::nullopt));
        c.change(driver->apps);
        driver->resolveFailure = c.resolveFailure;
        std::string status;
        const std::string code = errorCode([&] {
            try {
                (void)execute(id);
            } catch (const ServiceError& error) {
                status = error.textOr("status");
                throw;
            }
        });
        EXPECT_EQ(code, c.code);
        if (!c.status.empty()) {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(ticketStatus(id), TicketStatus::invalidated);
    }
    EXPECT_TRUE(driver->performed.empty());

    // The same instance (start time within a millisecond) still runs.
    driver->apps = world;
    driver->resolveFailure.reset();
    const std::string id =
        approved(service->press("cmd+s", std::string("Editor"), std::nullopt, std::nullopt));
    driver->apps[0].processStartTime += 0.0005;
    (void)execute(id);
    EXPECT_EQ(driver->performed.size(), 1U);
}

TEST_F(DesktopServiceTicketTest, TicketOfAnotherComponentIsConsumedButNeverActsOnTheDesktop) {
    const ApprovalTicket foreign = approvals->createTicket("scroll", button(), {}, {}, "default");
    (void)approvals->approveTicket(foreign.ticketId, std::string("operator"));
    const ServiceError error = serviceError([&] { (void)execute(foreign.ticketId); });
    EXPECT_EQ(error.code(), "UNSUPPORTED_OPERATION");
    EXPECT_EQ(error.textOr("reason"), "Action 'scroll' cannot be resumed from an approval ticket.");
    EXPECT_EQ(ticketStatus(foreign.ticketId), TicketStatus::consumed);
    EXPECT_TRUE(driver->performed.empty());
}

TEST_F(DesktopServiceTicketTest, DriverFailureOfTheRunLatchesOnTheTicketsSessionAndKeepsItConsumed) {
    (void)references->save({textField()}, "work");
    const std::string id =
        approved(service->type("@s1:e2", "x", TypeOptions::defaults(), std::string("work")));
    (void)consent->grant("work", "*", std::nullopt, 120, "operator");
    driver->failNextPerform = [] {
        throw DriverError::handoverInterrupted("type", "User clicked elsewhere.");
    };
    EXPECT_EQ(errorCode([&] { (void)execute(id); }), "HANDOVER_INTERRUPTED");
    EXPECT_EQ(ticketStatus(id), TicketStatus::consumed);
    EXPECT_EQ(locks->getStatus("work").lockedBy, "handover_guard");
    EXPECT_EQ(locks->getStatus("default").controlState, SessionControlState::available);
    EXPECT_EQ(consent->currentGrant("work")->status, "interrupted");

    const std::string other = approved(service->click("@s1:e1", false, std::nullopt));
    driver->failNextPerform = [] { throw std::runtime_error("disk full"); };
    EXPECT_EQ(errorCode([&] { (void)execute(other); }), "other: disk full");
    EXPECT_EQ(ticketStatus(other), TicketStatus::consumed);
}

}  // namespace
}  // namespace kestrane::testing

namespace kestrane::testing {
namespace {

// Ticket without typing: the command line's service makes a type ticket from
// the reference alone, even in background mode with the keyboard off; the
// input rules apply when the ticket runs.
TEST_F(DesktopServiceFixture, TicketTypingBeforeInputChecksDefersTheKeyboardRulesToExecution) {
    DesktopServiceConfiguration config = approvalConfiguration();
    config.interactionMode = DesktopInteractionMode::background;
    config.allowPhysicalKeyboard = false;
    EXPECT_EQ(errorCode([&] { (void)build(config).type("@s1:e2", "hello"); }), "SHARED_INPUT_REQUIRES_HANDOVER");

    config.ticketTypingBeforeInputChecks = true;
    const ServiceActionResult asked = build(config).type("@s1:e2", "hello");
    ASSERT_EQ(asked.kind(), ServiceActionResult::Kind::approvalRequired);
    EXPECT_EQ(asked.ticket()->argumentsDigest,
              computeArgumentsDigest({{"refId", "@s1:e2"}, {"text", "hello"}, {"clearExisting", "false"}}));
    EXPECT_EQ(errorCode([&] { (void)build(config).type("@s9:e9", "hello"); }), "ELEMENT_NOT_FOUND");

    // Executing still needs typing switched on.
    const std::string ticketId = approved(asked);
    EXPECT_EQ(errorCode([&] { (void)service->executeTicket(ticketId); }), "SHARED_INPUT_REQUIRES_HANDOVER");
    EXPECT_EQ(ticketStatus(ticketId), TicketStatus::approved);
    EXPECT_EQ(build(approvalConfiguration()).executeTicket(ticketId).outcome, ActionOutcomeStatus::confirmed);

    // What the element itself can never take (a disabled field) is refused
    // on this road too, before any ticket.
    build(config);
    driver->onAssertCanTake = [](const ElementActionRequest& request) {
        throw DriverError::elementNotActionable(request.locator.refId, "type", "it is disabled.");
    };
    const size_t tickets = service->listTickets(std::nullopt).size();
    EXPECT_EQ(errorCode([&] { (void)service->type("@s1:e2", "hello"); }), "ELEMENT_NOT_ACTIONABLE");
    EXPECT_EQ(service->listTickets(std::nullopt).size(), tickets);
}

}  // namespace
}  // namespace kestrane::testing
