// The desktop service over the in-memory mock desktop: the approval round
// trip, refusals that must never reach the desktop, a press whose application
// was replaced under its pid, verification over a broken store, and an
// interrupted handover. Assertions are on what the mock recorded, not only on
// the error codes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/RemoteError.h"
#include "desktop/DesktopService.h"
#include "desktop/DesktopServiceParts.h"
#include "desktop/DesktopTestSupport.h"
#include "governance/ApprovalStore.h"
#include "mock/MockAccessibilityDriver.h"
#include "support/Json.h"

namespace kestrane::testing {
namespace {

constexpr int32_t kEditorPid = 1001;

std::string codeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ServiceError& error) {
        return std::string(error.code());
    } catch (const RemoteError& error) {
        return std::string(error.codeText());
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "";
}

// The reference of the node with `identifier` in a captured tree.
std::optional<std::string> refOf(const UIElementNode& node, const std::string& identifier) {
    if (node.identifier == identifier) return node.refId;
    for (const UIElementNode& child : node.children) {
        if (auto found = refOf(child, identifier)) return found;
    }
    return std::nullopt;
}

class DesktopServiceMockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime = dir / "runtime";
        references = std::make_shared<ReferenceStore>(ReferenceStoreConfiguration(runtime), clock, uid);
        approvals = std::make_shared<ApprovalStore>(
            ApprovalStore::Location::explicitDirectory(dir / "approvals"), 900, clock, uid);
        locks = std::make_shared<SessionLockManager>(
            runtime, 900, "mock-test", [] { return int32_t{4000}; }, [](int32_t) { return true; }, clock,
            uid);
        consent = std::make_shared<HandoverConsentStore>(runtime, clock, uid);
    }

    // Approval required, isolated mode with the keyboard on, no allow-list.
    static DesktopServiceConfiguration configuration(bool requireApproval = true) {
        DesktopServiceConfiguration config;
        config.requireApprovalForMutations = requireApproval;
        config.allowPhysicalKeyboard = true;
        config.interactionMode = DesktopInteractionMode::isolated;
        return config;
    }

    DesktopService& build(DesktopServiceConfiguration config, int32_t selfPid = 999'999) {
        service = makeDesktopService({.driver = driver,
                                      .references = references,
                                      .approvals = approvals,
                                      .locks = locks,
                                      .consent = consent,
                                      .configuration = std::move(config),
                                      .clock = clock,
                                      .host = {.uid = uid, .selfPid = selfPid}});
        return *service;
    }

    // Snapshots MockEditor and returns the reference of the element with `identifier`.
    std::string editorRef(const std::string& identifier) {
        const SnapshotResult snapshot =
            service->snapshot("MockEditor", SnapshotOptions::defaults(), std::nullopt);
        return refOf(snapshot.tree, identifier).value();
    }

    std::string approvedTicket(const ServiceActionResult& result) {
        EXPECT_EQ(result.kind(), ServiceActionResult::Kind::approvalRequired);
        const std::string id = result.ticket()->ticketId;
        (void)approvals->approveTicket(id, std::string("operator"));
        return id;
    }

    std::optional<std::string> liveValue(const std::string& identifier) {
        const SnapshotResult snapshot =
            service->snapshot("MockEditor", SnapshotOptions::defaults(), std::nullopt);
        std::function<std::optional<std::string>(const UIElementNode&)> find =
            [&](const UIElementNode& node) -> std::optional<std::string> {
            if (node.identifier == identifier) return node.value;
            for (const UIElementNode& child : node.children) {
                if (auto value = find(child)) return value;
            }
            return std::nullopt;
        };
        return find(snapshot.tree);
    }

    TempDir dir;
    std::string runtime;
    ManualClock clock{1'730'000'500.0};
    uid_t uid = ::getuid();
    std::shared_ptr<MockAccessibilityDriver> driver = std::make_shared<MockAccessibilityDriver>(clock);
    std::shared_ptr<ReferenceStore> references;
    std::shared_ptr<ApprovalStore> approvals;
    std::shared_ptr<SessionLockManager> locks;
    std::shared_ptr<HandoverConsentStore> consent;
    std::unique_ptr<DesktopService> service;
};

TEST_F(DesktopServiceMockTest, ApprovedClickRunsExactlyOnceAndAnEditedTicketNeverRuns) {
    build(configuration());
    const std::string submit = editorRef("btn_submit");
    EXPECT_EQ(submit, "@s1:e4");

    const std::string id = approvedTicket(service->click(submit, false, std::nullopt));
    EXPECT_TRUE(driver->recordedActions().empty()) << "a pending ticket touches nothing";

    const ActionExecutionResult result = service->executeTicket(id);
    EXPECT_EQ(result.outcome, ActionOutcomeStatus::confirmed);
    EXPECT_EQ(driver->recordedActions(), (std::vector<RecordedAction>{{"click", submit, std::nullopt}}));

    EXPECT_EQ(codeOf([&] { (void)service->executeTicket(id); }), "TICKET_ALREADY_CONSUMED");
    EXPECT_EQ(driver->recordedActions().size(), 1U);

    // A typing ticket whose text was changed in the file after approval.
    const std::string editor = editorRef("text_editor");
    const std::string typeId =
        approvedTicket(service->type(editor, " and welcome", TypeOptions::defaults(), std::nullopt));
    const std::string path = approvals->ticketFilePath(typeId);
    Json ticket = parseJson(readRaw(path).value());
    ticket["metadata"]["text"] = "something else entirely";
    writeRaw(path, writeJson(ticket));

    EXPECT_EQ(codeOf([&] { (void)service->executeTicket(typeId); }), "TAMPERED_ARGUMENTS_DIGEST");
    const ApprovalTicket after = approvals->getTicket(typeId).value();
    EXPECT_EQ(after.status, TicketStatus::invalidated);
    EXPECT_EQ(after.metadata.at("invalidationReason"), "Tampered arguments digest detected.");
    EXPECT_EQ(driver->recordedActions().size(), 1U);
    EXPECT_EQ(liveValue("text_editor"), "Hello, Orvanto!");
}

// Another process of the user (here the command line, in a child) snapshots
// another application in the same session between the agent's snapshot and
// its click. Its references must not take over the agent's.
TEST_F(DesktopServiceMockTest, AnotherProcessesSnapshotNeverTakesOverAReference) {
    build(configuration());
    const std::string save = editorRef("btn_save");
    EXPECT_EQ(save, "@s1:e3");

    const int child = runInChild([&] {
        auto otherDriver = std::make_shared<MockAccessibilityDriver>(clock);
        auto otherStore = std::make_shared<ReferenceStore>(ReferenceStoreConfiguration(runtime), clock, uid);
        DesktopService commandLine(otherDriver, otherStore, approvals, locks, consent, configuration(), clock,
                                   DesktopServiceHost{.uid = uid, .selfPid = 999'999});
        const SnapshotResult terminal =
            commandLine.snapshot("MockTerminal", SnapshotOptions::defaults(), std::nullopt);
        // Its own numbering starts at 1, the session's is at 2.
        return terminal.snapshotId == "s2" && refOf(terminal.tree, "term_input") == "@s2:e3" ? 0 : 1;
    });
    EXPECT_EQ(child, 0);

    const std::string id = approvedTicket(service->click(save, false, std::nullopt));
    const ApprovalTicket ticket = approvals->getTicket(id).value();
    EXPECT_EQ(ticket.locator.targetPid, kEditorPid);
    EXPECT_EQ(ticket.locator.identifier, "btn_save");
    EXPECT_EQ(service->executeTicket(id).outcome, ActionOutcomeStatus::confirmed);
    EXPECT_EQ(driver->recordedActions(), (std::vector<RecordedAction>{{"click", save, std::nullopt}}));
    EXPECT_EQ(driver->findSimulatedElement(ticket.locator)->id, "btn_save");

    // The agent's next snapshot continues the session's numbering.
    EXPECT_EQ(service->snapshot("MockEditor", SnapshotOptions::defaults(), std::nullopt).snapshotId, "s3");
}

TEST_F(DesktopServiceMockTest, ApprovedTypeRunsWithTheTicketsValues) {
    build(configuration());
    const std::string editor = editorRef("text_editor");
    const TypeOptions clearing{.clearExisting = true, .typingIntervalMs = 300, .pressReturnAfter = true};
    const std::string id = approvedTicket(service->type(editor, "Replaced.", clearing, std::nullopt));
    (void)service->executeTicket(id, std::string("type"), editor,
                                 std::map<std::string, std::string>{
                                     {"refId", editor}, {"text", "Replaced."}, {"clearExisting", "true"}},
                                 std::string("default"), std::string("conversation-1"),
                                 std::string("space-1"));
    EXPECT_EQ(driver->recordedActions(), (std::vector<RecordedAction>{{"type", editor, "Replaced."}}));
    EXPECT_EQ(liveValue("text_editor"), "Replaced.");
}

// Every refusal before the branch leaves the desktop untouched, even though
// approval is off and the driver would otherwise act at once.
TEST_F(DesktopServiceMockTest, RefusedActionsNeverReachTheDesktop) {
    build(configuration(false));
    const std::string save = editorRef("btn_save");
    const std::string editor = editorRef("text_editor");

    struct Case {
        std::string_view label;
        std::function<void()> arrange;
        std::function<void()> act;
        std::string_view code;
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"takeover active", [&] { (void)locks->initiateTakeover("default", "alice", std::nullopt); },
         [&] { (void)service->click(save, false, std::nullopt); }, "HUMAN_TAKEOVER_ACTIVE",
         [&] { (void)locks->releaseTakeover("default", std::nullopt); }},
        {"self target", [&] { build(configuration(false), kEditorPid); },
         [&] { (void)service->click(save, false, std::nullopt); }, "ERR_SELF_TARGET_FORBIDDEN",
         [&] { build(configuration(false)); }},
        {"out of allow-scope",
         [&] {
             service->updateConfiguration(
                 [](DesktopServiceConfiguration& c) { c.allowedApps = {"MockTerminal"}; });
         },
         [&] { (void)service->setValue(editor, "x", std::nullopt); }, "APP_OUT_OF_SCOPE",
         [&] {
             service->updateConfiguration([](DesktopServiceConfiguration& c) { c.allowedApps.clear(); });
         }},
        {"background mode typing",
         [&] {
             service->updateConfiguration([](DesktopServiceConfiguration& c) {
                 c.interactionMode = DesktopInteractionMode::background;
             });
         },
         [&] { (void)service->type(editor, "x", TypeOptions::defaults(), std::nullopt); },
         "SHARED_INPUT_REQUIRES_HANDOVER",
         [&] {
             service->updateConfiguration([](DesktopServiceConfiguration& c) {
                 c.interactionMode = DesktopInteractionMode::isolated;
             });
         }},
        {"background mode press",
         [&] {
             service->updateConfiguration([](DesktopServiceConfiguration& c) {
                 c.interactionMode = DesktopInteractionMode::background;
             });
         },
         [&] { (void)service->press("cmd+s", std::string("MockEditor"), std::nullopt, std::nullopt); },
         "SHARED_INPUT_REQUIRES_HANDOVER",
         [&] {
             service->updateConfiguration([](DesktopServiceConfiguration& c) {
                 c.interactionMode = DesktopInteractionMode::isolated;
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        EXPECT_EQ(codeOf(c.act), c.code);
        EXPECT_TRUE(driver->recordedActions().empty());
        c.restore();
    }
    EXPECT_TRUE(approvals->listTickets(std::nullopt).empty());

    // With nothing in the way the same click does reach the desktop.
    (void)service->click(save, false, std::nullopt);
    EXPECT_EQ(driver->recordedActions(), (std::vector<RecordedAction>{{"click", save, std::nullopt}}));
}

// An approved press runs against the pid in its ticket; if the application
// behind that pid is gone or was replaced while the person decided, the keys
// must not go to whatever runs there now.
TEST_F(DesktopServiceMockTest, PressTicketRefusesAReplacedOrVanishedApplication) {
    build(configuration());
    const std::string recycled =
        approvedTicket(service->press("cmd+s", std::string("MockEditor"), std::nullopt, std::nullopt));
    const std::string vanished =
        approvedTicket(service->press("cmd+s", std::string("MockTerminal"), std::nullopt, std::nullopt));

    driver->simulatePidRecycle(kEditorPid, MockApp::make({.pid = kEditorPid,
                                                          .name = "MockEditor",
                                                          .bundleId = "com.orvanto.mock.editor",
                                                          .processStartTime = 1'730'000'400.0,
                                                          .isActive = true}));
    driver->simulateProcessExit(1002);

    struct Case {
        std::string ticketId;
        std::string_view status;
    };
    for (const Case& c : {Case{recycled, "process_recycled"}, Case{vanished, "app_terminated"}}) {
        SCOPED_TRACE(c.status);
        std::string status;
        try {
            (void)service->executeTicket(c.ticketId);
            ADD_FAILURE() << "the press ran";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.code(), "TARGET_VERIFICATION_FAILED");
            status = error.textOr("status");
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(approvals->getTicket(c.ticketId)->status, TicketStatus::invalidated);
    }
    EXPECT_TRUE(driver->recordedActions().empty());

    // The untouched application still takes its approved press.
    const std::string settings = approvedTicket(
        service->press("cmd+s", std::string("MockSettings"), std::string("win-1003-1"), std::nullopt));
    (void)service->executeTicket(settings);
    EXPECT_EQ(driver->recordedActions(), (std::vector<RecordedAction>{{"press", std::nullopt, "s"}}));
}

TEST_F(DesktopServiceMockTest, VerifyStateSeparatesABrokenStoreFromAMissingElement) {
    build(configuration());
    const std::string save = editorRef("btn_save");
    EXPECT_EQ(service->verifyState(save, std::nullopt, std::nullopt, std::nullopt, std::nullopt).outcome,
              StateVerificationOutcome::confirmed);
    const StateVerificationResult value = service->verifyState(
        editorRef("text_editor"), std::nullopt, std::string("orvanto"), std::nullopt, std::nullopt);
    EXPECT_EQ(value.outcome, StateVerificationOutcome::confirmed);
    EXPECT_EQ(value.verifiedState.at("value"), "Hello, Orvanto!");

    // The session file replaced by a link to a copy: the store refuses it.
    const std::string sessionPath = references->sessionFileURL("default");
    const std::string copy = dir / "copy.json";
    writeRaw(copy, readRaw(sessionPath).value());
    std::filesystem::remove(sessionPath);
    std::filesystem::create_symlink(copy, sessionPath);
    for (const bool withExpectation : {false, true}) {
        SCOPED_TRACE(withExpectation ? "with expectation" : "without expectation");
        const StateVerificationResult broken = service->verifyState(
            save, withExpectation ? std::optional<std::string>("AXButton") : std::nullopt, std::nullopt,
            std::nullopt, std::nullopt);
        EXPECT_EQ(broken.outcome, StateVerificationOutcome::outcomeUnknown);
        EXPECT_EQ(broken.message.rfind("Verification could not complete: INSECURE_STORAGE", 0), 0U)
            << broken.message;
        EXPECT_EQ(broken.verifiedState.count("error"), 1U);
    }

    // A reference no session holds is a verdict: absent.
    std::filesystem::remove(sessionPath);
    EXPECT_EQ(
        service->verifyState(save, std::nullopt, std::nullopt, std::nullopt, std::nullopt).verifiedState,
        (std::map<std::string, std::string>{{"status", "absent"}}));
}

TEST_F(DesktopServiceMockTest, InterruptedHandoverLeavesAHumanTakeoverByTheGuard) {
    DesktopServiceConfiguration config = configuration(false);
    config.interactionMode = DesktopInteractionMode::handover;
    build(config);
    EXPECT_EQ(driver->interactionMode(), DesktopInteractionMode::handover);
    const std::string editor = editorRef("text_editor");
    (void)consent->grant("default", "MockEditor", std::nullopt, 120, "operator");
    driver->setSimulatedHandoverInterruptionReason(std::string("The user moved the pointer."));

    EXPECT_EQ(codeOf([&] { (void)service->type(editor, "x", TypeOptions::defaults(), std::nullopt); }),
              "HANDOVER_INTERRUPTED");
    const SessionLockRecord record = service->getSessionControlStatus("default");
    EXPECT_EQ(record.controlState, SessionControlState::humanTakeover);
    EXPECT_EQ(record.lockedBy, "handover_guard");
    EXPECT_EQ(record.takeoverReason, "Handover interrupted (outcome unknown): The user moved the pointer.");
    EXPECT_EQ(consent->currentGrant("default")->status, "interrupted");

    driver->setSimulatedHandoverInterruptionReason(std::nullopt);
    EXPECT_EQ(codeOf([&] { (void)service->click(editorRef("btn_save"), false, std::nullopt); }),
              "HUMAN_TAKEOVER_ACTIVE");
    EXPECT_TRUE(driver->recordedActions().empty());
}

}  // namespace
}  // namespace kestrane::testing
