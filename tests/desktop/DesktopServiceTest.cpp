// The desktop service's frame, read operations and action road over a
// scriptable driver and real stores.

#include <gtest/gtest.h>

#include <thread>

#include "core/DigestEngine.h"
#include "desktop/DesktopCommandRunner.h"
#include "desktop/DesktopServiceFixture.h"

namespace kestrane::testing {
namespace {

using Kind = ServiceActionResult::Kind;

// ----- Construction and configuration -----

TEST_F(DesktopServiceFixture,
       ConstructionPushesKeyboardThenModeThenConsentStoreAndReassignmentSkipsTheStore) {
    DesktopServiceConfiguration config = openConfiguration();
    config.interactionMode = DesktopInteractionMode::handover;
    build(config);
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"set:allowPhysicalKeyboard", "set:interactionMode",
                                                       "set:handoverConsentStore"}));
    EXPECT_TRUE(driver->allowPhysicalKeyboard());
    EXPECT_EQ(driver->interactionMode(), DesktopInteractionMode::handover);
    EXPECT_EQ(driver->handoverConsentStore(), consent);

    driver->calls.clear();
    service->updateConfiguration([](DesktopServiceConfiguration& c) {
        c.allowPhysicalKeyboard = false;
        c.interactionMode = DesktopInteractionMode::background;
    });
    EXPECT_EQ(driver->calls, (std::vector<std::string>{"set:allowPhysicalKeyboard", "set:interactionMode"}));
    EXPECT_FALSE(driver->allowPhysicalKeyboard());
    EXPECT_EQ(driver->interactionMode(), DesktopInteractionMode::background);
    EXPECT_EQ(service->configuration().interactionMode, DesktopInteractionMode::background);
}

TEST_F(DesktopServiceFixture, ConcurrentFieldChangesAreAllKept) {
    build();
    constexpr int kChanges = 300;
    const auto appendApps = [&](const std::string& prefix) {
        for (int i = 0; i < kChanges; ++i) {
            service->updateConfiguration(
                [&](DesktopServiceConfiguration& c) { c.allowedApps.push_back(prefix + std::to_string(i)); });
        }
    };
    std::thread first(appendApps, "a");
    std::thread second(appendApps, "b");
    first.join();
    second.join();
    EXPECT_EQ(service->configuration().allowedApps.size(), 2U * kChanges);
}

TEST_F(DesktopServiceFixture, MissingStoresAreMadeBesideTheReferenceStoreAndInTheRuntimeDirectory) {
    env.set("TMPDIR", dir / "tmp");
    const std::unique_ptr<DesktopService> built =
        makeDesktopService({.driver = driver,
                            .references = references,
                            .configuration = openConfiguration(),
                            .clock = clock,
                            .host = {.environment = &env, .uid = uid, .selfPid = kSelfPid}});
    const DesktopService& made = *built;
    EXPECT_EQ(made.sessionLockManager()->baseDirectory(), runtime);
    EXPECT_EQ(made.handoverConsentStore()->baseDirectory(), runtime);
    const auto* store = dynamic_cast<const ApprovalStore*>(made.approvalStore().get());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->baseDirectory(),
              dir / "tmp" + "/orvanto-kestrane-" + std::to_string(uid) + "/approvals");
    EXPECT_EQ(store->defaultTTL(), 900);
    EXPECT_EQ(driver->handoverConsentStore(), made.handoverConsentStore());
}

TEST_F(DesktopServiceFixture, ConstructionRefusesAMissingDriverOrReferenceStore) {
    EXPECT_THROW(DesktopService(nullptr, references, approvals, locks, consent, openConfiguration(), clock),
                 std::invalid_argument);
    EXPECT_THROW(DesktopService(driver, nullptr, approvals, locks, consent, openConfiguration(), clock),
                 std::invalid_argument);
}

// ----- Allow-scope -----

TEST(DesktopServiceAllowScope, EntriesMatchPidBundleIdOrNameAsTheRuleSays) {
    struct Case {
        std::string_view label;
        std::vector<std::string> allowed;
        int32_t pid;
        std::optional<std::string> name;
        std::optional<std::string> bundleId;
        bool admitted;
    };
    const Case cases[] = {
        {"empty list admits all", {}, 1, "X", std::nullopt, true},
        {"star admits all", {"*"}, 1, "X", std::nullopt, true},
        {"name in other case", {"textedit"}, 5, "TextEdit", std::nullopt, true},
        {"part of the name", {"edit"}, 5, "TextEdit", std::nullopt, true},
        {"entry upper-cased is lowered", {"EDIT"}, 5, "TextEdit", std::nullopt, true},
        {"bundle id exact", {"com.apple.textedit"}, 5, "Other", "com.apple.TextEdit", true},
        {"part of bundle id admits nothing", {"com.apple"}, 5, "Other", "com.apple.TextEdit", false},
        {"pid in decimal", {"5"}, 5, "Other", std::nullopt, true},
        {"pid prefix in capitals", {"PID:5"}, 5, "Other", std::nullopt, true},
        {"pid of another app", {"5"}, 55, "Other", std::nullopt, false},
        {"empty name needs pid, bundle or star", {"a"}, 5, "", std::nullopt, false},
        {"empty name by bundle", {"com.x"}, 5, "", "com.x", true},
        {"no name given", {"other"}, 5, std::nullopt, std::nullopt, false},
        {"second entry matches", {"nope", "other"}, 5, "Other", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(DesktopService::isAppWithinAllowScope(c.allowed, c.pid, c.name, c.bundleId), c.admitted);
    }
}

TEST_F(DesktopServiceFixture, ListsAreFilteredByTheAllowListInTheDriversOrder) {
    DesktopServiceConfiguration config = openConfiguration();
    config.allowedApps = {"notes"};
    build(config);
    const std::vector<AppInfo> apps = service->listApplications();
    ASSERT_EQ(apps.size(), 1U);
    EXPECT_EQ(apps[0].pid, kNotesPid);
    const std::vector<WindowInfo> windows = service->listWindows();
    ASSERT_EQ(windows.size(), 1U);
    EXPECT_EQ(windows[0].id, "w-notes");

    // Without the application list, windows are still filtered by name and pid.
    driver->failListApplications = true;
    EXPECT_EQ(service->listWindows().size(), 1U);
    service->updateConfiguration(
        [](DesktopServiceConfiguration& c) { c.allowedApps = {"com.example.editor"}; });
    EXPECT_TRUE(service->listWindows().empty()) << "the bundle id is only known from the application list";
    service->updateConfiguration([](DesktopServiceConfiguration& c) { c.allowedApps = {"pid:4242"}; });
    ASSERT_EQ(service->listWindows().size(), 1U);
    EXPECT_EQ(service->listWindows()[0].id, "w-editor");

    driver->failListWindows = true;
    EXPECT_EQ(errorCode([&] { (void)service->listWindows(); }), "INTERNAL_ERROR");
}

// ----- Snapshot -----

SnapshotCapture captureOf(const std::string& snapshotId, const std::string& value,
                          const std::vector<ElementLocator>& locators) {
    SnapshotCapture capture;
    capture.snapshot.snapshotId = snapshotId;
    capture.snapshot.appName = "Editor";
    capture.snapshot.pid = kEditorPid;
    capture.snapshot.elementCount = 2;
    capture.snapshot.tree.refId = "@" + snapshotId + ":e1";
    capture.snapshot.tree.role = "AXWindow";
    UIElementNode field;
    field.refId = "@" + snapshotId + ":e2";
    field.role = "AXTextField";
    field.identifier = "text_body";
    field.value = value;
    capture.snapshot.tree.children.push_back(field);
    capture.locators = locators;
    return capture;
}

TEST_F(DesktopServiceFixture, SnapshotStoresReferencesAndDiffsAgainstThePreviousSnapshotOfTheSamePid) {
    build();
    ElementLocator fresh = textField();
    fresh.refId = "@s9:e2";
    driver->captures[kEditorPid] = captureOf("s9", "one", {fresh});
    const SnapshotResult first =
        service->snapshot("Editor", SnapshotOptions::defaults(), std::string("work"));
    EXPECT_FALSE(first.diff.has_value());
    EXPECT_EQ(references->getLocator("@s9:e2", "work"), fresh);

    driver->captures[kEditorPid] = captureOf("s10", "two", {});
    const SnapshotResult second = service->snapshot("4242", SnapshotOptions::defaults(), std::nullopt);
    ASSERT_TRUE(second.diff.has_value());
    EXPECT_EQ(second.diff->baseSnapshotId, "s9");
    EXPECT_EQ(second.diff->targetSnapshotId, "s10");

    // Another application starts its own history.
    SnapshotCapture notes = captureOf("s11", "x", {});
    notes.snapshot.pid = kNotesPid;
    driver->captures[kNotesPid] = notes;
    EXPECT_FALSE(service->snapshot("Notes", SnapshotOptions::defaults(), std::nullopt).diff.has_value());

    // A capture whose references cannot be stored leaves the cache as it was.
    driver->captures[kEditorPid] = captureOf("s12", "three", {});
    const std::string sessionPath = references->sessionFileURL("default");
    std::filesystem::remove(sessionPath);
    std::filesystem::create_directory(sessionPath);
    EXPECT_NE(
        errorCode([&] { (void)service->snapshot("Editor", SnapshotOptions::defaults(), std::nullopt); }), "");
    std::filesystem::remove(sessionPath);
    driver->captures[kEditorPid] = captureOf("s13", "four", {});
    const SnapshotResult after = service->snapshot("Editor", SnapshotOptions::defaults(), std::nullopt);
    ASSERT_TRUE(after.diff.has_value());
    EXPECT_EQ(after.diff->baseSnapshotId, "s10");
}

TEST_F(DesktopServiceFixture, SnapshotsAreNumberedFromTheSessionsOwnSequence) {
    build();
    driver->captures[kEditorPid] = captureOf("s1", "v", {});
    SnapshotOptions asked = SnapshotOptions::make(true, 5, 20, 64, false, std::string("w-1"));
    asked.snapshotNumber = 77;  // a caller's number is replaced
    (void)service->snapshot("Editor", asked, std::string("numbered"));
    ASSERT_TRUE(driver->lastCaptureOptions.has_value());
    SnapshotOptions passed = *driver->lastCaptureOptions;
    EXPECT_EQ(passed.snapshotNumber, 1);
    passed.snapshotNumber = 77;
    EXPECT_EQ(passed, asked) << "the other options pass unchanged";

    (void)service->snapshot("Editor", SnapshotOptions::defaults(), std::string("other"));
    EXPECT_EQ(driver->lastCaptureOptions->snapshotNumber, 1) << "another session, another sequence";

    // A capture that fails has used its number.
    driver->captures.erase(kEditorPid);
    EXPECT_EQ(errorCode([&] {
                  (void)service->snapshot("Editor", SnapshotOptions::defaults(), std::string("numbered"));
              }),
              "APP_NOT_FOUND");
    EXPECT_EQ(driver->lastCaptureOptions->snapshotNumber, 2);
    driver->captures[kEditorPid] = captureOf("s3", "v", {});
    (void)service->snapshot("Editor", SnapshotOptions::defaults(), std::string("numbered"));
    EXPECT_EQ(driver->lastCaptureOptions->snapshotNumber, 3);
}

// A snapshot of 1,000 elements, then finds and a diff of the same size (each
// a capture of its own): every reference the snapshot handed out still
// resolves and verifies, and so do those of the last find.
TEST_F(DesktopServiceFixture, EveryReferenceOfAFullSnapshotOutlivesLaterFindsAndDiffs) {
    build();
    constexpr int kElements = static_cast<int>(SnapshotOptions::maxElementsCap);
    driver->onCapture = [&](const ResolvedApp& app, const SnapshotOptions& options) {
        const std::string id = "s" + std::to_string(options.snapshotNumber.value_or(0));
        SnapshotCapture capture;
        capture.snapshot.snapshotId = id;
        capture.snapshot.pid = app.pid;
        capture.snapshot.elementCount = kElements;
        capture.snapshot.tree.refId = "@" + id + ":e1";
        capture.snapshot.tree.role = "AXWindow";
        for (int i = 1; i <= kElements; ++i) {
            ElementLocator locator = textField();
            locator.refId = "@" + id + ":e" + std::to_string(i);
            locator.pathIndices = {i};
            locator.label = "Row " + std::to_string(i);
            capture.locators.push_back(locator);
            if (i == 1) continue;
            UIElementNode row;
            row.refId = locator.refId;
            row.role = "AXRow";
            row.title = locator.label;
            capture.snapshot.tree.children.push_back(std::move(row));
        }
        return capture;
    };
    const SnapshotResult snapshot = service->snapshot("Editor", SnapshotOptions::defaults(), std::nullopt);
    ASSERT_EQ(snapshot.snapshotId, "s2");  // s1 is the fixture's

    std::string lastFound;
    for (int i = 0; i < 2; ++i) {
        (void)diffLatest(*service, "Editor", std::nullopt);
        const std::vector<ElementQueryResult> found =
            findElements(*service, "Editor", findCriteria(std::nullopt, "Row 7", {}, {}), std::nullopt);
        ASSERT_FALSE(found.empty());
        lastFound = found.front().refId;
    }
    EXPECT_EQ(lastFound, "@s6:e7");

    for (int i = 1; i <= kElements; ++i) {
        const std::string ref = "@s2:e" + std::to_string(i);
        const StateVerificationResult verified =
            service->verifyState(ref, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_EQ(verified.outcome, StateVerificationOutcome::confirmed) << ref << ": " << verified.message;
        ASSERT_EQ(verified.verifiedState.at("status"), "live") << ref;
    }
    EXPECT_EQ(service->verifyState(lastFound, std::nullopt, std::nullopt, std::nullopt, std::nullopt)
                  .verifiedState.at("status"),
              "live");
    EXPECT_EQ(references->loadSession("default").userSnapshotId, "s2");
}

TEST_F(DesktopServiceFixture, SnapshotRefusalsComeBeforeTheCapture) {
    DesktopServiceConfiguration config = openConfiguration();
    config.allowedApps = {"notes", "*kestrane*", "orvanto"};
    build(config);
    driver->captures[kEditorPid] = captureOf("s1", "v", {});

    EXPECT_EQ(errorCode([&] {
                  (void)service->snapshot("Editor", SnapshotOptions::defaults(), std::string("bad id!"));
              }),
              "INVALID_SESSION_ID");
    EXPECT_EQ(driver->operationCount(), 0U) << "the session id is checked before the driver is asked";

    const ServiceError outOfScope =
        serviceError([&] { (void)service->snapshot("Editor", SnapshotOptions::defaults(), std::nullopt); });
    EXPECT_EQ(outOfScope.code(), "APP_OUT_OF_SCOPE");
    EXPECT_EQ(outOfScope.textOr("app"), "Editor");
    EXPECT_EQ(outOfScope.allowedApps(), config.allowedApps);

    // This program itself, even though the allow-list names it.
    driver->apps.push_back(ResolvedApp{kSelfPid, "Orvanto Kestrane", "com.orvanto.kestrane", 1, true, false});
    EXPECT_EQ(errorCode([&] {
                  (void)service->snapshot("Orvanto Kestrane", SnapshotOptions::defaults(), std::nullopt);
              }),
              "ERR_SELF_TARGET_FORBIDDEN");
    EXPECT_EQ(driver->count("captureSnapshot"), 0U);
    EXPECT_FALSE(exists(references->snapshotCounterURL("default"))) << "a refusal uses no number";
}

// ----- Tickets, takeover and clean-up pass-throughs -----

TEST_F(DesktopServiceFixture, CleanupCountsExpiredTicketsAndSessions) {
    build(approvalConfiguration());
    EXPECT_EQ(service->cleanupExpiredState(), (CleanupSummary{0, 0}));
    (void)service->click("@s1:e1", false, std::nullopt);
    clock.advance(10'000);
    EXPECT_EQ(service->cleanupExpiredState(), (CleanupSummary{1, 1}));
    EXPECT_TRUE(service->listTickets(std::nullopt).empty());
}

TEST_F(DesktopServiceFixture, TicketErrorsAreConvertedAtTheBoundary) {
    build();
    EXPECT_EQ(errorCode([&] { (void)service->approveTicket("no-such-ticket", std::nullopt); }),
              "TICKET_NOT_FOUND");
    EXPECT_FALSE(service->getTicket("no-such-ticket").has_value());
}

// ----- References -----

TEST_F(DesktopServiceFixture, ReferencesThatAreMissingExpiredOrThisProgramAreRefused) {
    build();
    EXPECT_EQ(errorCode([&] { (void)service->click("@s1:e99", false, std::nullopt); }), "ELEMENT_NOT_FOUND");
    EXPECT_EQ(errorCode([&] { (void)service->click("@s1:e1", false, std::string("nobody")); }),
              "ELEMENT_NOT_FOUND");

    ElementLocator soon = button();
    soon.refId = "@s1:e7";
    soon.expiresAt = clock.now() + 5;
    (void)references->save({soon}, "default");
    clock.advance(10);
    EXPECT_EQ(errorCode([&] { (void)service->click("@s1:e7", false, std::nullopt); }), "LOCATOR_EXPIRED");

    ElementLocator self = button();
    self.refId = "@s1:e8";
    self.bundleId = "com.orvanto.kestrane";
    (void)references->save({self}, "default");
    EXPECT_EQ(errorCode([&] { (void)service->click("@s1:e8", false, std::nullopt); }),
              "ERR_SELF_TARGET_FORBIDDEN");
    EXPECT_TRUE(driver->performed.empty());
}

// ----- The action road -----

TEST_F(DesktopServiceFixture, ApprovalBranchVerifiesTheElementAndMakesATicketWithoutActing) {
    build(approvalConfiguration());
    ElementLocator shortLived = button();
    shortLived.expiresAt = clock.now() + 60;
    (void)references->save({shortLived}, "default");

    const ServiceActionResult result = service->click("@s1:e1", true, std::nullopt);
    ASSERT_EQ(result.kind(), Kind::approvalRequired);
    const ApprovalTicket& ticket = *result.ticket();
    EXPECT_EQ(ticket.action, "click");
    EXPECT_EQ(ticket.sessionId, "default");
    EXPECT_FALSE(ticket.callerId.has_value());
    EXPECT_EQ(ticket.metadata.at("refId"), "@s1:e1");
    EXPECT_EQ(ticket.metadata.at("headed"), "true");
    EXPECT_EQ(ticket.argumentsDigest,
              ApprovalTicket::computeArgumentsDigest({{"refId", "@s1:e1"}, {"headed", "true"}}));
    EXPECT_EQ(driver->count("verifyElement"), 1U);
    EXPECT_TRUE(driver->performed.empty());
    // The reference now outlives the approval wait.
    EXPECT_GE(references->getLocator("@s1:e1", "default")->expiresAt, ticket.expiresAt);
}

TEST_F(DesktopServiceFixture, EachActionRecordsItsOwnArguments) {
    build(approvalConfiguration());
    struct Case {
        std::string_view action;
        std::function<ServiceActionResult()> run;
        std::map<std::string, std::string> arguments;
    };
    const TypeOptions typing{.clearExisting = true, .typingIntervalMs = 80, .pressReturnAfter = true};
    const Case cases[] = {
        {"set-value",
         [&] { return service->setValue("@s1:e2", "v", std::nullopt); },
         {{"refId", "@s1:e2"}, {"value", "v"}}},
        {"focus", [&] { return service->focus("@s1:e2", std::nullopt); }, {{"refId", "@s1:e2"}}},
        {"type",
         [&] { return service->type("@s1:e2", "hi", typing, std::nullopt); },
         {{"refId", "@s1:e2"}, {"text", "hi"}, {"clearExisting", "true"}}},
        {"press",
         [&] { return service->press("cmd+s", std::string("Editor"), std::nullopt, std::nullopt); },
         {{"combo", "cmd+s"}, {"app", "Editor"}, {"windowId", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const ServiceActionResult result = c.run();
        ASSERT_NE(result.ticket(), nullptr);
        EXPECT_EQ(result.ticket()->action, c.action);
        for (const auto& [key, value] : c.arguments)
            EXPECT_EQ(result.ticket()->metadata.at(key), value) << key;
        EXPECT_EQ(result.ticket()->argumentsDigest, ApprovalTicket::computeArgumentsDigest(c.arguments));
    }
    EXPECT_TRUE(driver->performed.empty());
}

// A change the element can never take is refused before a person is asked
// (no ticket) and before anything is sent, on both roads, with its own code.
TEST_F(DesktopServiceFixture, AnElementThatCannotTakeTheChangeIsRefusedBeforeAnyTicket) {
    for (const bool approval : {true, false}) {
        SCOPED_TRACE(approval ? "approval required" : "executed at once");
        if (approval) {
            build(approvalConfiguration());
        } else {
            build();
        }
        driver->onAssertCanTake = [](const ElementActionRequest& request) {
            if (request.action == DesktopAction::setValue) {
                throw DriverError::elementNotActionable(request.locator.refId, "set-value",
                                                        "it is read-only.");
            }
        };
        const size_t tickets = approvals->listTickets(std::nullopt).size();
        const ServiceError error =
            serviceError([&] { (void)service->setValue("@s1:e2", "v", std::nullopt); });
        EXPECT_EQ(error.code(), "ELEMENT_NOT_ACTIONABLE");
        EXPECT_EQ(error.exitCode(), 2);
        EXPECT_EQ(
            error.errorDescription(),
            "ELEMENT_NOT_ACTIONABLE: Element '@s1:e2' cannot perform action 'set-value': it is read-only.");
        EXPECT_EQ(approvals->listTickets(std::nullopt).size(), tickets);
        EXPECT_TRUE(driver->performed.empty());
        // Another action on the same element goes its usual way.
        const ServiceActionResult click = service->click("@s1:e2", false, std::nullopt);
        EXPECT_EQ(click.kind(), approval ? Kind::approvalRequired : Kind::executed);
    }
}

// A reference whose live element no longer verifies (a page switched away,
// a title that changed, an application that restarted) gets the answer it
// would get after approval, and no person is asked to approve it: on both
// roads, and on the command line's road that makes a type ticket from the
// reference alone.
TEST_F(DesktopServiceFixture, AReferenceThatNoLongerVerifiesIsRefusedBeforeAnyTicket) {
    struct Case {
        const char* name;
        std::function<void(FakeAccessibilityDriver&)> arrange;
        std::string code;
        std::string status;  // of a verification outcome; empty for a driver error
    };
    const Case cases[] = {
        {"its title changed",
         [](FakeAccessibilityDriver& d) {
             d.outcomes["@s1:e2"] =
                 VerificationOutcome::make(VerificationOutcome::Status::targetChanged, "@s1:e2",
                                           "Element title mutated.", std::nullopt, std::nullopt);
         },
         "TARGET_VERIFICATION_FAILED", "target_changed"},
        {"its application restarted",
         [](FakeAccessibilityDriver& d) {
             d.outcomes["@s1:e2"] = VerificationOutcome::make(
                 VerificationOutcome::Status::processExited, "@s1:e2",
                 "Target application PID 4242 is no longer running.", std::nullopt, std::nullopt);
         },
         "TARGET_VERIFICATION_FAILED", "process_exited"},
        {"the accessibility bus is gone",
         [](FakeAccessibilityDriver& d) {
             d.onVerify = [](const ElementLocator&) {
                 throw DriverError::permissionDenied("bus unreachable");
             };
         },
         "PERMISSION_DENIED", ""},
    };
    struct Road {
        const char* name;
        bool ticketTyping;
        std::function<ServiceActionResult(DesktopService&)> act;
    };
    const Road roads[] = {
        {"set-value", false, [](DesktopService& s) { return s.setValue("@s1:e2", "v", std::nullopt); }},
        {"click", false, [](DesktopService& s) { return s.click("@s1:e2", false, std::nullopt); }},
        {"type, ticket from the reference", true, [](DesktopService& s) { return s.type("@s1:e2", "hi"); }},
    };
    for (const Case& c : cases) {
        for (const Road& road : roads) {
            for (const bool approval : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + " / " + road.name +
                             (approval ? " / approval" : " / at once"));
                DesktopServiceConfiguration config = approval ? approvalConfiguration() : openConfiguration();
                config.ticketTypingBeforeInputChecks = road.ticketTyping;
                build(config);
                driver->outcomes.clear();
                driver->onVerify = nullptr;
                c.arrange(*driver);
                bool asked = false;
                driver->onAssertCanTake = [&](const ElementActionRequest&) { asked = true; };
                const size_t tickets = approvals->listTickets(std::nullopt).size();
                const ServiceError error = serviceError([&] { (void)road.act(*service); });
                EXPECT_EQ(error.code(), c.code);
                if (!c.status.empty()) {
                    EXPECT_EQ(error.textOr("status"), c.status);
                }
                EXPECT_EQ(approvals->listTickets(std::nullopt).size(), tickets);
                EXPECT_TRUE(driver->performed.empty());
                EXPECT_FALSE(asked) << "nothing more is asked of an element that is not the one referred to";
            }
        }
    }
}

TEST_F(DesktopServiceFixture, ExecuteBranchVerifiesTheLiveElementFirst) {
    build();
    driver->outcomes["@s1:e1"] =
        VerificationOutcome::make(VerificationOutcome::Status::targetChanged, "@s1:e1",
                                  "Element title mutated.", std::nullopt, std::nullopt);
    const ServiceError error = serviceError([&] { (void)service->click("@s1:e1", false, std::nullopt); });
    EXPECT_EQ(error.code(), "TARGET_VERIFICATION_FAILED");
    EXPECT_EQ(error.textOr("status"), "target_changed");
    EXPECT_EQ(error.textOr("reason"), "Element title mutated.");
    EXPECT_TRUE(driver->performed.empty());

    const ServiceActionResult result = service->setValue("@s1:e2", "new", std::string("default"));
    ASSERT_EQ(result.kind(), Kind::executed);
    ASSERT_EQ(driver->performed.size(), 1U);
    EXPECT_EQ(driver->performed[0].action, "set-value");
    EXPECT_EQ(driver->performed[0].payload, "new");
    EXPECT_EQ(driver->performed[0].locator, textField());

    // Typing passes the caller's options through unchanged.
    const TypeOptions typing{.clearExisting = true, .typingIntervalMs = 80, .pressReturnAfter = true};
    (void)service->type("@s1:e2", "abc", typing, std::nullopt);
    EXPECT_EQ(driver->performed.back().typeOptions, typing);
}

// A press names no element: the element road refuses it before any session,
// reference or ticket is touched, so it can never reach a driver's element
// action.
TEST_F(DesktopServiceFixture, TheElementRoadRefusesAPress) {
    build(approvalConfiguration());
    const ServiceError error = serviceError([&] {
        (void)service->performElementAction(
            {.action = DesktopAction::press, .refId = "@s1:e1", .combo = "ctrl+s", .app = "Editor"},
            std::nullopt);
    });
    EXPECT_EQ(error.code(), "UNSUPPORTED_OPERATION");
    EXPECT_EQ(error.textOr("operation"), "press");
    EXPECT_TRUE(driver->performed.empty());
    EXPECT_TRUE(service->listTickets(std::nullopt).empty());
}

TEST_F(DesktopServiceFixture, ActiveSessionIsSetBeforeTheDriverActs) {
    ElementLocator other = button();
    (void)references->save({other}, "work");
    build();
    (void)service->click("@s1:e1", false, std::string("work"));
    ASSERT_EQ(driver->performed.size(), 1U);
    EXPECT_EQ(driver->performed[0].activeSessionId, "work");
}

TEST_F(DesktopServiceFixture, HumanTakeoverRefusesEveryActionBeforeTheReferenceIsLookedUp) {
    build(approvalConfiguration());
    (void)locks->initiateTakeover("default", "alice", std::string("Checking the form."));
    const ServiceError error =
        serviceError([&] { (void)service->click("@s1:unknown", false, std::nullopt); });
    EXPECT_EQ(error.code(), "HUMAN_TAKEOVER_ACTIVE");
    EXPECT_EQ(error.textOr("sessionId"), "default");
    EXPECT_EQ(error.textOr("reason"), "Checking the form.");
    EXPECT_EQ(errorCode([&] { (void)service->press("cmd+q", std::nullopt, std::nullopt, std::nullopt); }),
              "HUMAN_TAKEOVER_ACTIVE");
    EXPECT_EQ(driver->operationCount(), 0U);
    EXPECT_TRUE(approvals->listTickets(std::nullopt).empty());

    // A takeover record written without a reason.
    writeRaw(locks->lockFilePath("default"), R"({"control_state":"human_takeover","session_id":"default"})");
    EXPECT_EQ(serviceError([&] { (void)service->focus("@s1:e2", std::nullopt); }).textOr("reason"),
              "Operator in manual control.");
}

TEST_F(DesktopServiceFixture, LocatorOutsideTheAllowListIsRefusedAndNamedByPidWhenUnresolvable) {
    DesktopServiceConfiguration config = openConfiguration();
    config.allowedApps = {"notes"};
    build(config);
    const ServiceError named = serviceError([&] { (void)service->click("@s1:e1", false, std::nullopt); });
    EXPECT_EQ(named.code(), "APP_OUT_OF_SCOPE");
    EXPECT_EQ(named.textOr("app"), "Editor");

    ElementLocator orphan = button();
    orphan.refId = "@s1:e9";
    orphan.targetPid = 5555;
    orphan.bundleId.reset();
    (void)references->save({orphan}, "default");
    const ServiceError byPid = serviceError([&] { (void)service->click("@s1:e9", false, std::nullopt); });
    EXPECT_EQ(byPid.textOr("app"), "PID 5555");
    EXPECT_TRUE(driver->performed.empty());

    // The locator's own bundle id admits it even when the pid cannot be resolved.
    service->updateConfiguration(
        [](DesktopServiceConfiguration& c) { c.allowedApps = {"com.example.editor"}; });
    orphan.bundleId = "com.example.editor";
    (void)references->save({orphan}, "default");
    EXPECT_EQ(service->click("@s1:e9", false, std::nullopt).kind(), Kind::executed);
}

// The refusals of the interaction mode and keyboard setting, per action.
TEST_F(DesktopServiceFixture, InteractionModeAndKeyboardRefusalsPerAction) {
    constexpr std::string_view kFocusText =
        "Active interaction mode is 'background', which never shifts focus or steals the active window.";
    constexpr std::string_view kKeyboardText =
        "Active interaction mode is 'background', which guarantees zero focus changes and zero keyboard "
        "injection.";
    struct Case {
        DesktopInteractionMode mode;
        bool keyboard;
        std::string_view action;
        std::string_view code;  // "" when the action runs
        std::string_view reason = {};
    };
    using M = DesktopInteractionMode;
    const Case cases[] = {
        {M::background, true, "click", ""},
        {M::background, true, "set-value", ""},
        {M::background, true, "focus", "SHARED_INPUT_REQUIRES_HANDOVER", kFocusText},
        {M::background, true, "type", "SHARED_INPUT_REQUIRES_HANDOVER", kKeyboardText},
        {M::background, true, "press", "SHARED_INPUT_REQUIRES_HANDOVER", kKeyboardText},
        {M::isolated, false, "focus", ""},
        {M::isolated, false, "type", "PILOT_KEYBOARD_DISABLED", "This launch does not have typing enabled."},
        {M::isolated, false, "press", "PILOT_KEYBOARD_DISABLED", "This launch does not have typing enabled."},
        {M::handover, false, "type", "PILOT_KEYBOARD_DISABLED"},
        {M::handover, true, "click", ""},
        {M::handover, true, "set-value", ""},
        {M::handover, true, "focus", "HANDOVER_CONSENT_REQUIRED"},
        {M::handover, true, "type", "HANDOVER_CONSENT_REQUIRED"},
        {M::handover, true, "press", "HANDOVER_CONSENT_REQUIRED"},
        {M::isolated, true, "type", ""},
        {M::isolated, true, "press", ""},
    };
    build();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(toString(c.mode)) + " keyboard=" + (c.keyboard ? "on " : "off ") +
                     std::string(c.action));
        service->updateConfiguration([&](DesktopServiceConfiguration& config) {
            config.interactionMode = c.mode;
            config.allowPhysicalKeyboard = c.keyboard;
        });
        driver->performed.clear();
        const auto run = [&] {
            if (c.action == "click") (void)service->click("@s1:e1", false, std::nullopt);
            if (c.action == "set-value") (void)service->setValue("@s1:e2", "x", std::nullopt);
            if (c.action == "focus") (void)service->focus("@s1:e2", std::nullopt);
            if (c.action == "type") (void)service->type("@s1:e2", "x", TypeOptions::defaults(), std::nullopt);
            if (c.action == "press")
                (void)service->press("cmd+s", std::string("Editor"), std::nullopt, std::nullopt);
        };
        if (c.code.empty()) {
            run();
            EXPECT_EQ(driver->performed.size(), 1U);
            continue;
        }
        const ServiceError error = serviceError(run);
        EXPECT_EQ(error.code(), c.code);
        if (!c.reason.empty()) {
            EXPECT_EQ(error.textOr("reason"), c.reason);
        }
        EXPECT_TRUE(driver->performed.empty());
    }
}

TEST_F(DesktopServiceFixture, HandoverGrantForTheTargetAppAdmitsFocusTypeAndPress) {
    DesktopServiceConfiguration config = openConfiguration();
    config.interactionMode = DesktopInteractionMode::handover;
    build(config);
    (void)consent->grant("default", "Notes", std::nullopt, 120, "operator");
    EXPECT_EQ(errorCode([&] { (void)service->focus("@s1:e2", std::nullopt); }), "HANDOVER_CONSENT_REQUIRED");

    // A grant naming the editor by name: the name comes from the driver.
    (void)consent->grant("default", "editor", std::nullopt, 120, "operator");
    EXPECT_EQ(service->focus("@s1:e2", std::nullopt).kind(), Kind::executed);
    EXPECT_EQ(service->type("@s1:e2", "x", TypeOptions::defaults(), std::nullopt).kind(), Kind::executed);
    EXPECT_EQ(service->press("cmd+s", std::string("Editor"), std::string("w-editor"), std::nullopt).kind(),
              Kind::executed);
    EXPECT_EQ(driver->performed.size(), 3U);
}

TEST_F(DesktopServiceFixture, PressGuardsComeInOrder) {
    build();
    // The quit shortcut is refused before the application is looked at.
    EXPECT_EQ(errorCode([&] { (void)service->press("cmd+q", std::nullopt, std::nullopt, std::nullopt); }),
              "DESTRUCTIVE_SHORTCUT_BLOCKED");
    EXPECT_EQ(
        errorCode([&] { (void)service->press("cmd+", std::string("Editor"), std::nullopt, std::nullopt); }),
        "INVALID_KEY_COMBO");
    const ServiceError missing =
        serviceError([&] { (void)service->press("cmd+s", std::string(""), std::nullopt, std::nullopt); });
    EXPECT_EQ(missing.code(), "MISSING_ARGUMENT");
    EXPECT_EQ(missing.textOr("argument"), "app");
    EXPECT_EQ(driver->operationCount(), 0U);

    // A window of another application is not found for this one.
    EXPECT_EQ(errorCode([&] {
                  (void)service->press("cmd+s", std::string("Editor"), std::string("w-notes"), std::nullopt);
              }),
              "WINDOW_NOT_FOUND");
    driver->apps.push_back(ResolvedApp{kSelfPid, "Helper", std::nullopt, 1, true, false});
    EXPECT_EQ(
        errorCode([&] { (void)service->press("cmd+s", std::string("Helper"), std::nullopt, std::nullopt); }),
        "ERR_SELF_TARGET_FORBIDDEN");
    EXPECT_TRUE(driver->performed.empty());

    const ServiceActionResult pressed =
        service->press("cmd+s", std::string("Editor"), std::string("w-editor"), std::nullopt);
    ASSERT_EQ(driver->performed.size(), 1U);
    EXPECT_EQ(driver->performed[0].app.pid, kEditorPid);
    ASSERT_TRUE(driver->performed[0].window.has_value());
    EXPECT_EQ(driver->performed[0].window->id, "w-editor");
    EXPECT_EQ(driver->count("verifyElement"), 0U) << "a press has no element to verify";
    EXPECT_EQ(pressed.kind(), Kind::executed);
}

// A shortcut the platform refuses (ctrl+q on Linux) is refused before a
// ticket is made, and a ticket made before is refused when it runs.
TEST_F(DesktopServiceFixture, PlatformBlockedShortcutIsRefusedBeforeAnyTicket) {
    build(approvalConfiguration());
    const std::string earlier = approved(service->press("ctrl+q", std::string("Editor"), std::nullopt, std::nullopt));
    driver->blockedShortcuts = {"ctrl+q"};
    EXPECT_EQ(errorCode([&] { (void)service->press("ctrl+q", std::string("Editor"), std::nullopt, std::nullopt); }),
              "DESTRUCTIVE_SHORTCUT_BLOCKED");
    EXPECT_EQ(approvals->listTickets(std::nullopt).size(), 1U);
    EXPECT_EQ(errorCode([&] {
                  (void)service->executeTicket(earlier, std::string("press"), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt);
              }),
              "DESTRUCTIVE_SHORTCUT_BLOCKED");
    EXPECT_TRUE(driver->performed.empty());
}

TEST_F(DesktopServiceFixture, PressTicketIsBoundToTheApplicationWindowAndCombination) {
    build(approvalConfiguration());
    const ServiceActionResult withWindow = service->press("cmd+shift+s", std::string("com.example.editor"),
                                                          std::string("w-editor"), std::nullopt);
    const ApprovalTicket& ticket = *withWindow.ticket();
    const ElementLocator& locator = ticket.locator;
    EXPECT_EQ(ticket.refId, "@press:4242");
    EXPECT_EQ(locator.refId, "@press:4242");
    EXPECT_EQ(locator.targetPid, kEditorPid);
    EXPECT_EQ(locator.bundleId, "com.example.editor");
    EXPECT_EQ(locator.processStartTime, kEditorStart);
    EXPECT_EQ(locator.windowId, "w-editor");
    EXPECT_EQ(locator.rootKind, ElementRootKind::window);
    EXPECT_TRUE(locator.pathIndices.empty());
    EXPECT_EQ(locator.role, "AXApplication");
    EXPECT_FALSE(locator.subrole.has_value());
    EXPECT_EQ(locator.identifier, "cmd+shift+s");
    EXPECT_EQ(locator.titleHash, DigestEngine::sha256("Editor"));
    EXPECT_EQ(locator.createdAt, clock.now());
    EXPECT_EQ(locator.expiresAt, clock.now() + 900);
    EXPECT_EQ(ticket.metadata.at("app"), "com.example.editor");

    const ApprovalTicket noWindow =
        *service->press("cmd+s", std::string("Editor"), std::nullopt, std::nullopt).ticket();
    EXPECT_FALSE(noWindow.locator.windowId.has_value());
    EXPECT_EQ(noWindow.locator.rootKind, ElementRootKind::application);
    EXPECT_EQ(noWindow.metadata.at("windowId"), "");
    EXPECT_TRUE(driver->performed.empty());
}

TEST_F(DesktopServiceFixture, InterruptedHandoverLatchesATakeoverUntilReleased) {
    DesktopServiceConfiguration config = openConfiguration();
    config.interactionMode = DesktopInteractionMode::handover;
    build(config);
    (void)consent->grant("default", "*", std::nullopt, 120, "operator");
    driver->failNextPerform = [] {
        throw DriverError::handoverInterrupted("type", "Focus drifted to Mail.");
    };

    const ServiceError error =
        serviceError([&] { (void)service->type("@s1:e2", "x", TypeOptions::defaults(), std::nullopt); });
    EXPECT_EQ(error.code(), "HANDOVER_INTERRUPTED");
    const SessionLockRecord record = locks->getStatus("default");
    EXPECT_EQ(record.controlState, SessionControlState::humanTakeover);
    EXPECT_EQ(record.lockedBy, "handover_guard");
    EXPECT_EQ(consent->currentGrant("default")->status, "interrupted");

    const ServiceError next = serviceError([&] { (void)service->click("@s1:e1", false, std::nullopt); });
    EXPECT_EQ(next.code(), "HUMAN_TAKEOVER_ACTIVE");
    EXPECT_EQ(next.textOr("reason"), "Handover interrupted (outcome unknown): Focus drifted to Mail.");

    (void)service->releaseTakeover("default", std::nullopt);
    EXPECT_EQ(service->click("@s1:e1", false, std::nullopt).kind(), Kind::executed);
}

TEST_F(DesktopServiceFixture, OtherDriverFailuresAreConvertedAndLatchNothing) {
    build();
    driver->failNextPerform = [] { throw DriverError::elementNotFound("@s1:e1"); };
    EXPECT_EQ(errorCode([&] { (void)service->click("@s1:e1", false, std::nullopt); }), "ELEMENT_NOT_FOUND");
    driver->failNextPerform = [] { throw std::runtime_error("not a driver error"); };
    EXPECT_EQ(errorCode([&] { (void)service->click("@s1:e1", false, std::nullopt); }),
              "other: not a driver error");
    EXPECT_EQ(locks->getStatus("default").controlState, SessionControlState::available);
}

}  // namespace
}  // namespace kestrane::testing
