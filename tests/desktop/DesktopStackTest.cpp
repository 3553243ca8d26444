// The composition root: the options every front end sets reach the service
// and its driver; the stores the storesBuilt hook sees are the ones the
// service uses (so an approval window attached there hears of the service's
// tickets), with the record's lifetimes; a build that fails keeps nothing and
// never touches the driver.

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/KestraneIdentity.h"
#include "desktop/DesktopStack.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {
namespace {

using testing::FakeAccessibilityDriver;
using testing::TempDir;

class DesktopStackTest : public ::testing::Test {
  protected:
    DesktopStackTest() { environment.set("TMPDIR", dir.path()); }

    DesktopStackOptions options() {
        return DesktopStackOptions{.driver = driver,
                                   .host = {.environment = &environment, .clock = &clock, .uid = ::getuid()}};
    }

    TempDir dir{"stack"};
    MapEnvironment environment;
    ManualClock clock{1'700'000'000.0};
    std::shared_ptr<FakeAccessibilityDriver> driver = std::make_shared<FakeAccessibilityDriver>();
};

TEST_F(DesktopStackTest, TheFrontEndsInteractionSettingsReachTheServiceAndItsDriver) {
    struct Case {
        const char* name;
        DesktopStackOptions::Interaction interaction;
        bool wantKeyboard;
        std::vector<std::string> wantApps;
    };
    const Case cases[] = {
        {"the stdio server's isolated session with the keyboard",
         {.mode = DesktopInteractionMode::isolated,
          .allowPhysicalKeyboard = true,
          .allowedApps = {" Notes\t", ""}},
         true,
         {"Notes"}},
        {"a keyboard request in background mode stays off",
         {.mode = DesktopInteractionMode::background,
          .allowPhysicalKeyboard = true,
          .defaultSessionId = "s-9",
          .ticketTypingBeforeInputChecks = true},
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<FakeAccessibilityDriver>();
        DesktopStackOptions asked = options();
        asked.interaction = c.interaction;
        const DesktopStack stack = buildDesktopStack(asked);

        const DesktopServiceConfiguration config = stack.service->configuration();
        EXPECT_TRUE(config.requireApprovalForMutations) << "every front end asks a person";
        EXPECT_EQ(config.interactionMode, c.interaction.mode);
        EXPECT_EQ(config.allowPhysicalKeyboard, c.wantKeyboard);
        EXPECT_EQ(config.allowedApps, c.wantApps);
        EXPECT_EQ(config.defaultSessionId, c.interaction.defaultSessionId);
        EXPECT_EQ(config.ticketTypingBeforeInputChecks, c.interaction.ticketTypingBeforeInputChecks);
        EXPECT_EQ(driver->interactionMode(), c.interaction.mode);
        EXPECT_EQ(driver->allowPhysicalKeyboard(), c.wantKeyboard);
        EXPECT_EQ(driver->handoverConsentStore(), stack.service->handoverConsentStore());
    }
}

TEST_F(DesktopStackTest, TheHookSeesTheStoresTheServiceUsesWithTheRecordsLifetimes) {
    driver->apps = {ResolvedApp{4242, "Editor", "com.example.editor", 1'690'000'000.5, true, false}};
    driver->windows = {WindowInfo{"w-editor", "Document", "Editor", 4242, {0, 0, 800, 600}, true, true}};
    DesktopStackOptions asked = options();
    asked.interaction = {.mode = DesktopInteractionMode::isolated, .allowPhysicalKeyboard = true};
    asked.lifetimes = {.approvalTickets = 60, .elementReferences = 30, .sessionLocks = 45};
    std::vector<std::string> heard;
    bool serviceBuiltBeforeHook = false;
    asked.hooks.storesBuilt = [&](const DesktopStack& stores) {
        serviceBuiltBeforeHook = stores.service != nullptr || !driver->calls.empty();
        stores.approvalStore->setOnTicketCreated(
            [&heard](const ApprovalTicket& ticket) { heard.push_back(ticket.ticketId); });
    };
    const DesktopStack stack = buildDesktopStack(asked);
    EXPECT_FALSE(serviceBuiltBeforeHook);
    EXPECT_EQ(stack.service->approvalStore(), stack.approvalStore);
    EXPECT_EQ(stack.service->referenceStore(), stack.referenceStore);
    EXPECT_EQ(stack.service->sessionLockManager(), stack.sessionLockManager);

    const std::string runtime = KestraneIdentity::storageDirectoryURL(::getuid(), environment);
    EXPECT_EQ(stack.approvalStore->baseDirectory(), runtime + "/approvals");
    EXPECT_EQ(stack.referenceStore->configuration().baseDirectory, runtime);
    EXPECT_EQ(stack.referenceStore->configuration().defaultTTL, 30);
    EXPECT_EQ(stack.sessionLockManager->baseDirectory(), runtime);
    EXPECT_EQ(stack.service->handoverConsentStore()->baseDirectory(), runtime);

    const ServiceActionResult pressed = stack.service->press("ctrl+s", "Editor", std::nullopt, std::nullopt);
    ASSERT_EQ(pressed.kind(), ServiceActionResult::Kind::approvalRequired);
    const ApprovalTicket& ticket = *pressed.ticket();
    EXPECT_EQ(heard, std::vector<std::string>{ticket.ticketId})
        << "the hook's listener hears the service's ticket";
    EXPECT_EQ(ticket.expiresAt - ticket.createdAt, 60);

    const SessionLockRecord lock = stack.sessionLockManager->acquireLock("s-1", "agent-1", std::nullopt);
    ASSERT_TRUE(lock.expiresAt.has_value());
    EXPECT_EQ(*lock.expiresAt - clock.now(), 45);
}

TEST_F(DesktopStackTest, EveryFrontEndsStackSeesTheSessionLocksTheOthersTake) {
    // The remote stack's shape and the command line's, serving one user.
    DesktopStackOptions remote = options();
    remote.interaction = {.mode = DesktopInteractionMode::isolated, .allowPhysicalKeyboard = true};
    DesktopStackOptions commandLine = options();
    commandLine.interaction = {.defaultSessionId = "s-1", .ticketTypingBeforeInputChecks = true};
    const DesktopStack first = buildDesktopStack(remote);
    const DesktopStack second = buildDesktopStack(commandLine);
    EXPECT_EQ(first.sessionLockManager->baseDirectory(), second.referenceStore->configuration().baseDirectory);

    (void)first.sessionLockManager->acquireLock("s-1", "agent-remote", std::nullopt);
    EXPECT_EQ(second.service->getSessionControlStatus("s-1").lockedBy, "agent-remote");
    EXPECT_THROW((void)second.sessionLockManager->acquireLock("s-1", "agent-cli", std::nullopt), ServiceError);

    (void)second.service->initiateTakeover("s-2", "person", std::nullopt);
    EXPECT_THROW((void)first.sessionLockManager->acquireLock("s-2", "agent-remote", std::nullopt), ServiceError);
}

TEST_F(DesktopStackTest, AFailedBuildPassesItsErrorOnAndNeverTouchesTheDriver) {
    // A runtime directory whose parent is a regular file.
    testing::overwriteFile(dir / "file", "");
    MapEnvironment blocked;
    blocked.set("TMPDIR", dir / "file");
    struct Case {
        const char* name;
        bool withDriver = true;
        bool storesBlocked = false;
        bool hookThrows = false;
        bool wantHookCalled = false;
        std::string wantWhat = {};  // a prefix of what()
    };
    const Case cases[] = {
        {.name = "no driver", .withDriver = false, .wantWhat = "The desktop stack needs a platform driver."},
        {.name = "the approval store cannot start", .storesBlocked = true},
        {.name = "the hook refuses", .hookThrows = true, .wantHookCalled = true, .wantWhat = "pack refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver = std::make_shared<FakeAccessibilityDriver>();
        DesktopStackOptions asked = options();
        if (!c.withDriver) asked.driver = nullptr;
        if (c.storesBlocked) asked.host.environment = &blocked;
        bool hookCalled = false;
        asked.hooks.storesBuilt = [&](const DesktopStack&) {
            hookCalled = true;
            if (c.hookThrows) throw std::runtime_error("pack refused");
        };
        try {
            (void)buildDesktopStack(asked);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.wantWhat, 0), 0u) << error.what();
        }
        EXPECT_EQ(hookCalled, c.wantHookCalled);
        EXPECT_TRUE(driver->calls.empty()) << "the driver was handed settings of a service that never stood";
    }
}

}  // namespace
}  // namespace kestrane
