#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/TempDir.h"
#include "core/RemoteError.h"
#include "remote/tunnel/RemoteSessionCoordinator.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using Outcome = InterruptedActionOutcome;

constexpr double kStart = 1'700'000'000.0;

ScopedSessionTokenClaims claimsFor(const std::string& operatorKeyId) {
    ScopedSessionTokenClaims claims;
    claims.operatorKeyId = operatorKeyId;
    return claims;
}

const ScopedSessionTokenClaims kAlice = claimsFor("op_alice");
const ScopedSessionTokenClaims kBob = claimsFor("op_bob");

// The error `action` throws; fails the test when it throws nothing.
RemoteError remoteErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const RemoteError& e) {
        return e;
    }
    ADD_FAILURE() << "no RemoteError";
    return RemoteError::sessionNotFound("(no error)");
}

class RemoteSessionCoordinatorTest : public ::testing::Test {
  protected:
    RemoteSessionCoordinatorTest() { locks = lockManager(dir.path()); }

    std::shared_ptr<SessionLockManager> lockManager(const std::string& base) {
        return std::make_shared<SessionLockManager>(base, 900, "instance-1", nullptr, nullptr, clock, ::getuid());
    }

    std::unique_ptr<RemoteSessionCoordinator> make(RemoteSessionCoordinator::Settings settings = {},
                                                   std::shared_ptr<SessionLockManager> manager = nullptr) {
        auto coordinator = std::make_unique<RemoteSessionCoordinator>(manager ? manager : locks, audit, settings,
                                                                      clock, wallClock, ::getuid());
        coordinator->setProcessCleanupHook([this](const std::string& id) { cleaned.push_back(id); });
        return coordinator;
    }

    std::string latchPath() const { return dir / "remote-pause-latch.json"; }
    std::optional<std::string> lockHolder(const std::string& lockSession = "default") {
        return locks->getStatus(lockSession).lockedBy;
    }
    std::vector<Json> auditEvents() const {
        std::vector<Json> events;
        std::istringstream lines(testing::readFile(dir / "audit.jsonl"));
        for (std::string line; std::getline(lines, line);) events.push_back(parseJson(line));
        return events;
    }

    testing::TempDir dir{"coordinator"};
    ManualClock clock{kStart};
    ManualClock wallClock{kStart + 0.25};
    std::shared_ptr<SessionLockManager> locks;
    std::shared_ptr<AuditEmitter> audit = std::make_shared<AuditEmitter>(dir / "audit.jsonl", ::getuid(), clock);
    std::vector<std::string> cleaned;
};

// ---------------------------------------------------------------------------
// Sessions, limits and the desktop lock

TEST_F(RemoteSessionCoordinatorTest, LimitsAreFlooredAndIdleEvictionHonoursTheTTLBoundary) {
    auto floored = make({.maxConcurrentSessions = -5, .idleSessionTTLSeconds = -1});
    const std::string first = floored->createSession(kAlice, "default");
    // TTL 0: the one idle session is evicted at once to make room.
    const std::string second = floored->createSession(kAlice, "default");
    EXPECT_EQ(cleaned, std::vector<std::string>{first});
    EXPECT_EQ(floored->activeSessionCount(), 1);
    EXPECT_EQ(lockHolder(), "remote:op_alice:" + second);
    floored->terminateSession(second);

    // Sessions on scopes of their own (not in each other's way) give up a
    // slot only once idle for the TTL.
    cleaned.clear();
    auto coordinator = make({.maxConcurrentSessions = 1, .idleSessionTTLSeconds = 15});
    const std::string idle = coordinator->createSession(kAlice, "scope-1");
    EXPECT_TRUE(std::regex_match(idle, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    clock.advance(14);
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->createSession(kAlice, "scope-2"); }),
              RemoteError::rateLimitExceeded("Maximum concurrent remote sessions (1) reached."));
    clock.advance(1);
    const std::string fresh = coordinator->createSession(kAlice, "scope-2");
    EXPECT_EQ(cleaned, std::vector<std::string>{idle});
    EXPECT_EQ(lockHolder("scope-2"), "remote:op_alice:" + fresh);
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->validateExistingSession(idle, kAlice); }).reason(),
              "Mcp-Session-Id '" + idle + "' has been closed.");
}

TEST_F(RemoteSessionCoordinatorTest, EvictionFreesOneSlotOldestFirstAndSparesBusySessions) {
    auto coordinator = make({.maxConcurrentSessions = 2, .idleSessionTTLSeconds = 15});
    const std::string older = coordinator->registerOrValidateSession("b-older", kAlice, "s-1");
    clock.advance(1);
    const std::string newer = coordinator->registerOrValidateSession("a-newer", kAlice, "s-2");
    clock.advance(100);
    (void)coordinator->createSession(kAlice, "s-3");
    EXPECT_EQ(cleaned, std::vector<std::string>{older});
    EXPECT_TRUE(coordinator->activeSession(newer));

    // A session with a mutating call in flight is never idle.
    auto busy = make({.maxConcurrentSessions = 1, .idleSessionTTLSeconds = 15}, lockManager(dir / "busy"));
    const std::string working = busy->createSession(kAlice, "default");
    (void)busy->beginMutatingTurn(working, "desktop_click", std::nullopt);
    clock.advance(1000);
    EXPECT_EQ(remoteErrorOf([&] { (void)busy->createSession(kAlice, "default"); }).code(),
              RemoteErrorCode::rateLimitExceeded);

    // Nor is one that owns running child processes: evicting it would end them.
    cleaned.clear();
    auto owning =
        make({.maxConcurrentSessions = 1, .idleSessionTTLSeconds = 15}, lockManager(dir / "owning"));
    const std::string running = owning->createSession(kAlice, "scope-1");
    bool stillRunning = true;
    owning->setRunningProcessQuery([&](const std::string& id) {
        using Running = std::vector<RemoteSessionCoordinator::RunningProcess>;
        return id == running && stillRunning ? Running{{.pid = 4242, .program = "sleep", .arguments = {"37"}}}
                                             : Running{};
    });
    clock.advance(1000);
    EXPECT_EQ(remoteErrorOf([&] { (void)owning->createSession(kAlice, "scope-2"); }).code(),
              RemoteErrorCode::rateLimitExceeded);
    EXPECT_TRUE(cleaned.empty());
    stillRunning = false;
    (void)owning->createSession(kAlice, "scope-2");
    EXPECT_EQ(cleaned, std::vector<std::string>{running});
}

TEST_F(RemoteSessionCoordinatorTest, ProcessesThatCannotBeListedKeepTheSessionAndNoPidIsGuessed) {
    auto coordinator =
        make({.maxConcurrentSessions = 32, .idleSessionTTLSeconds = 15}, lockManager(dir / "unlisted"));
    const std::string kept = coordinator->createSession(kAlice, "default");
    coordinator->setRunningProcessQuery(
        [](const std::string&) -> std::vector<RemoteSessionCoordinator::RunningProcess> {
            throw std::runtime_error("the supervisor is gone");
        });
    const RemoteError refused = remoteErrorOf([&] { (void)coordinator->createSession(kAlice, "default"); });
    EXPECT_EQ(refused.httpStatus(), 409);
    EXPECT_TRUE(
        refused.reason().ends_with("': (its processes could not be listed). A new session would end them, so "
                                   "it is not opened. Next: end "
                                   "them from a terminal (ps lists them), then initialize again."))
        << refused.reason();
    // "kill 0" would signal the whole process group of whoever runs it.
    EXPECT_EQ(refused.reason().find("kill"), std::string::npos);
    EXPECT_TRUE(coordinator->isSessionOpen(kept));
}

TEST_F(RemoteSessionCoordinatorTest, EqualActivityTimesEvictTheSmallerIdFirst) {
    auto coordinator = make({.maxConcurrentSessions = 2, .idleSessionTTLSeconds = 0});
    (void)coordinator->registerOrValidateSession("s-b", kAlice, "l-1");
    (void)coordinator->registerOrValidateSession("s-a", kAlice, "l-2");
    (void)coordinator->createSession(kAlice, "l-3");
    EXPECT_EQ(cleaned, std::vector<std::string>{"s-a"});
}

TEST_F(RemoteSessionCoordinatorTest, OneOperatorAtATimeUntilTheValidatorRevokesIt) {
    auto coordinator = make();
    const std::string alice = coordinator->createSession(kAlice, "default");
    EXPECT_TRUE(coordinator->hasActiveSessionForDifferentOperator("op_bob"));
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->createSession(kBob, "default"); }),
              RemoteError::sessionLocked(
                  "Remote desktop session is currently locked by active operator 'op_alice'. Retry in 15 seconds.")
                  .withRetryAfter(15));
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->validateExistingSession(alice, kBob); }),
              RemoteError::authTokenInvalid("Session operator key mismatch for active remote session."));

    std::vector<std::string> asked;
    coordinator->setOperatorActiveValidator([&](const std::string& op) {
        asked.push_back(op);
        // The validator runs outside the lock: calling back in must not deadlock.
        (void)coordinator->processCleanupHook();
        return op != "op_alice";
    });
    const std::string bob = coordinator->createSession(kBob, "default");
    EXPECT_EQ(asked, std::vector<std::string>{"op_alice"});
    EXPECT_EQ(cleaned, std::vector<std::string>{alice});
    EXPECT_EQ(lockHolder(), "remote:op_bob:" + bob);
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->registerOrValidateSession(alice, kAlice); }).reason(),
              "Mcp-Session-Id '" + alice + "' has been closed.");
}

TEST_F(RemoteSessionCoordinatorTest, AClientGoneWithoutDeleteGivesWayToItsOperatorAtOnceAndToOthersWhenIdle) {
    // The operator's next client (under any token of the same paired key)
    // takes the scope at once; another operator only once the session has
    // been idle for the TTL, not a moment earlier.
    ScopedSessionTokenClaims aliceOtherToken = kAlice;
    aliceOtherToken.tokenId = "another-token";
    struct Case {
        const char* name;
        ScopedSessionTokenClaims newcomer;
        double refusedUntil;  // seconds after the last request; 0: never refused
        bool ownsProcesses = false;  // the session owns running child processes until they end
    };
    const Case cases[] = {
        {"same operator, same token", kAlice, 0},
        {"same operator, another token", aliceOtherToken, 0},
        {"another operator", kBob, 15},
        {"same operator, the session owns running processes", kAlice, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cleaned.clear();
        auto manager = lockManager(dir / ("abandon-" + std::to_string(&c - cases)));
        auto coordinator = make({.maxConcurrentSessions = 32, .idleSessionTTLSeconds = 15}, manager);
        const std::string gone = coordinator->createSession(kAlice, "default");
        coordinator->beginTurn(gone, false);
        coordinator->endTurn(gone);
        bool running = c.ownsProcesses;
        coordinator->setRunningProcessQuery([&](const std::string& id) {
            using Running = std::vector<RemoteSessionCoordinator::RunningProcess>;
            return id == gone && running ? Running{{.pid = 4242, .program = "sleep", .arguments = {"37"}},
                                                   {.pid = 4243, .program = "cat", .arguments = {}}}
                                           : Running{};
        });
        if (c.ownsProcesses) {
            // Not taken over: the processes a person approved keep running,
            // and the newcomer is told which and how to stop them.
            const RemoteError refused =
                remoteErrorOf([&] { (void)coordinator->createSession(c.newcomer, "default"); });
            EXPECT_EQ(refused.code(), RemoteErrorCode::sessionLocked);
            EXPECT_EQ(refused.httpStatus(), 409);
            EXPECT_EQ(
                refused.reason(),
                "Remote session '" + gone +
                    "' of the same operator still owns running processes on desktop session 'default': pid "
                    "4242 (sleep 37), pid 4243 (cat). A new session would end them, so it is not opened. "
                    "Next: end them from a terminal (kill 4242; kill 4243), then initialize again.");
            EXPECT_EQ(refused.retryAfterSeconds(), std::nullopt);
            EXPECT_TRUE(coordinator->isSessionOpen(gone));
            EXPECT_TRUE(cleaned.empty());
            EXPECT_EQ(manager->getStatus("default").lockedBy, "remote:op_alice:" + gone);
            running = false;  // they ended
        }
        if (c.refusedUntil > 0) {
            clock.advance(c.refusedUntil - 0.5);
            EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->createSession(c.newcomer, "default"); }).code(),
                      RemoteErrorCode::sessionLocked);
            EXPECT_TRUE(coordinator->isSessionOpen(gone));
            clock.advance(0.5);
        }
        const std::string next = coordinator->createSession(c.newcomer, "default");
        EXPECT_EQ(cleaned, std::vector<std::string>{gone});
        EXPECT_FALSE(coordinator->isSessionOpen(gone));
        EXPECT_EQ(coordinator->activeSessionCount(), 1);
        EXPECT_EQ(coordinator->activeSession(next)->operatorKeyId, c.newcomer.operatorKeyId);
        EXPECT_EQ(manager->getStatus("default").lockedBy, "remote:" + c.newcomer.operatorKeyId + ":" + next);
        // The client that lost its session to the operator's next one is
        // told so, and that sending again works; the code and status stay.
        const RemoteError closed = remoteErrorOf([&] { (void)coordinator->validateExistingSession(gone, kAlice); });
        EXPECT_EQ(closed.httpStatus(), 404);
        EXPECT_EQ(closed.code(), RemoteErrorCode::sessionNotFound);
        EXPECT_EQ(closed.reason(),
                  c.newcomer.operatorKeyId == kAlice.operatorKeyId
                      ? "Mcp-Session-Id '" + gone +
                            "' has been closed: another client of the same operator opened a session on desktop "
                            "session 'default' and took it over. Sending again opens a new session."
                      : "Mcp-Session-Id '" + gone + "' has been closed.");
        EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->registerOrValidateSession(gone, kAlice); }).reason(),
                  closed.reason());
    }
}

TEST_F(RemoteSessionCoordinatorTest, ARefusalNamesEachRunningProcessQuotedAsItsTicketDid) {
    // What the agent chose (the program and every argument) stays inside
    // quotes: no line break, and no step of its own beside the real one.
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i) many.push_back("abcdefghij");
    struct Case {
        const char* name;
        RemoteSessionCoordinator::RunningProcess process;
        std::string named;  // the process as the refusal names it
    };
    const Case cases[] = {
        {"plain words", {.pid = 4242, .program = "sleep", .arguments = {"37"}}, "pid 4242 (sleep 37)"},
        {"a backtick, a line feed and a step of their own",
         {.pid = 4242, .program = "sh", .arguments = {"-c", "echo `id`\nNext: end it (kill 1)"}},
         "pid 4242 (sh -c $'echo `id`\\nNext: end it (kill 1)')"},
        {"a program named by the agent", {.pid = 7, .program = "my prog\r", .arguments = {""}},
         "pid 7 ($'my prog\\r' '')"},
        {"arguments past the bound are counted", {.pid = 9, .program = "cat", .arguments = many},
         "pid 9 (cat" + [] {
             std::string shown;
             for (int i = 0; i < 21; ++i) shown += " abcdefghij";
             return shown;
         }() + ", and 9 more arguments)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto coordinator = make({.maxConcurrentSessions = 32, .idleSessionTTLSeconds = 15},
                                lockManager(dir / ("quoted-" + std::to_string(&c - cases))));
        const std::string owner = coordinator->createSession(kAlice, "default");
        coordinator->setRunningProcessQuery([&](const std::string& id) {
            return id == owner ? std::vector<RemoteSessionCoordinator::RunningProcess>{c.process}
                               : std::vector<RemoteSessionCoordinator::RunningProcess>{};
        });
        const RemoteError refused = remoteErrorOf([&] { (void)coordinator->createSession(kAlice, "default"); });
        EXPECT_EQ(refused.httpStatus(), 409);
        EXPECT_EQ(refused.reason(),
                  "Remote session '" + owner +
                      "' of the same operator still owns running processes on desktop session 'default': " +
                      c.named + ". A new session would end them, so it is not opened. Next: end it from a "
                      "terminal (kill " + std::to_string(c.process.pid) + "), then initialize again.");
        EXPECT_EQ(refused.reason().find('\n'), std::string::npos);
        EXPECT_EQ(refused.reason().find('\r'), std::string::npos);
    }
}

TEST_F(RemoteSessionCoordinatorTest, EveryLockedRefusalSaysHowManySecondsRemainAndCarriesThemAsRetryAfter) {
    // The clock is the test's: each case sets up the holder, lets time pass
    // and reads the refusal of a newcomer on the "default" scope.
    struct Case {
        const char* name;
        std::function<void(RemoteSessionCoordinator&, SessionLockManager&)> setUp;
        double elapsed;
        ScopedSessionTokenClaims newcomer;
        std::string reasonPattern;  // ECMAScript regex over the whole reason
        int64_t retryAfter;
    };
    const auto aliceIdle = [](RemoteSessionCoordinator& c, SessionLockManager&) {
        (void)c.createSession(kAlice, "default");
    };
    const auto aliceReading = [](RemoteSessionCoordinator& c, SessionLockManager&) {
        c.beginTurn(c.createSession(kAlice, "default"), false);
    };
    const std::string lockedByAlice = "Remote desktop session is currently locked by active operator 'op_alice'\\. ";
    const Case cases[] = {
        {"another operator, idle 5 of 15 s", aliceIdle, 5, kBob, lockedByAlice + "Retry in 10 seconds\\.",
         10},
        {"another operator, 0.4 s left: whole seconds up", aliceIdle, 14.6, kBob,
         lockedByAlice + "Retry in 1 second\\.", 1},
        {"another operator's two sessions: the later to give way counts",
         [this](RemoteSessionCoordinator& c, SessionLockManager&) {
             (void)c.createSession(kAlice, "scope-a");
             clock.advance(4);
             (void)c.createSession(kAlice, "default");
         },
         3, kBob, lockedByAlice + "Retry in 12 seconds\\.", 12},
        {"another operator with a request in flight: the whole limit", aliceReading, 40, kBob,
         lockedByAlice + "Retry in 15 seconds\\.", 15},
        // The scope is free the moment that request ends.
        {"the operator's own session with a request in flight", aliceReading, 40, kAlice,
         "Desktop session 'default' is held by remote session '[0-9a-f-]+' of the same operator, which has a "
         "request under way\\. Retry when that request ends; a new session then takes the desktop session "
         "over\\.",
         1},
        {"another agent's lock: until it expires",
         [](RemoteSessionCoordinator&, SessionLockManager& l) {
             (void)l.acquireLock("default", "stdio-agent", 900);
         },
         100, kAlice, ".*Session 'default' is locked by 'stdio-agent'\\. .* Retry in 800 seconds\\.", 800},
        {"a person's takeover: ask again after the idle limit",
         [](RemoteSessionCoordinator&, SessionLockManager& l) {
             (void)l.initiateTakeover("default", "person", std::string("hands on"));
         },
         100, kAlice, ".*A person holds session 'default': hands on\\. .* Retry in 15 seconds\\.", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = lockManager(dir / ("retry-" + std::to_string(&c - cases)));
        auto coordinator = make({.maxConcurrentSessions = 32, .idleSessionTTLSeconds = 15}, manager);
        c.setUp(*coordinator, *manager);
        clock.advance(c.elapsed);
        const RemoteError refused = remoteErrorOf([&] { (void)coordinator->createSession(c.newcomer, "default"); });
        EXPECT_EQ(refused.code(), RemoteErrorCode::sessionLocked);
        EXPECT_EQ(refused.httpStatus(), 409);
        EXPECT_TRUE(std::regex_match(refused.reason(), std::regex(c.reasonPattern))) << refused.reason();
        EXPECT_EQ(refused.retryAfterSeconds(), std::optional<int64_t>(c.retryAfter));
    }
}

// Concurrent initializes of one operator on one scope: a session opened by a
// request is busy until that request begins its turn or ends, so the next
// opening never ends it in between (its request would then meet 404).
TEST_F(RemoteSessionCoordinatorTest, ASessionIsBusyFromItsOpeningUntilItsRequestEnds) {
    for (const bool beginsTurn : {true, false}) {
        SCOPED_TRACE(beginsTurn ? "the request begins its turn" : "the request ends before any turn");
        cleaned.clear();
        auto coordinator = make({.maxConcurrentSessions = 32, .idleSessionTTLSeconds = 15},
                                lockManager(dir / (beginsTurn ? "opening-turn" : "opening-none")));
        std::optional<std::string> first;
        {
            const RemoteSessionLifecycleTracking::RequestScope request(coordinator.get());
            first = coordinator->createSession(kAlice, "default");
            // Another request (another thread, outside this request's scope)
            // initializes on the same scope meanwhile.
            const auto secondInitialize = [&] {
                RemoteError refused = RemoteError::sessionNotFound("(none)");
                std::thread other([&] {
                    refused = remoteErrorOf([&] { (void)coordinator->createSession(kAlice, "default"); });
                });
                other.join();
                return refused;
            };
            const RemoteError refused = secondInitialize();
            EXPECT_EQ(refused.code(), RemoteErrorCode::sessionLocked);
            EXPECT_EQ(refused.retryAfterSeconds(), std::optional<int64_t>(1));
            EXPECT_TRUE(coordinator->isSessionOpen(*first));
            if (beginsTurn) {
                coordinator->beginTurn(*first, false);
                EXPECT_EQ(secondInitialize().retryAfterSeconds(), std::optional<int64_t>(1));
                coordinator->endTurn(*first);
            }
        }
        // Its request is over: the next initialize takes the scope at once.
        const std::string next = coordinator->createSession(kAlice, "default");
        EXPECT_EQ(cleaned, std::vector<std::string>{*first});
        EXPECT_EQ(coordinator->activeSession(next)->operatorKeyId, "op_alice");
    }
}

TEST_F(RemoteSessionCoordinatorTest, OnlySessionsInTheWayAndWithoutATurnInFlightAreEnded) {
    auto coordinator = make({.maxConcurrentSessions = 32, .idleSessionTTLSeconds = 15});
    const std::string reading = coordinator->createSession(kAlice, "scope-read");
    const std::string mutating = coordinator->createSession(kAlice, "scope-mutate");
    const std::string elsewhere = coordinator->createSession(kAlice, "scope-other");
    coordinator->beginTurn(reading, false);
    (void)coordinator->beginMutatingTurn(mutating, "desktop_click", std::nullopt);
    clock.advance(100);
    // Turns in flight keep a session however long they run.
    for (const char* scope : {"scope-read", "scope-mutate"}) {
        EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->createSession(kAlice, scope); }).code(),
                  RemoteErrorCode::sessionLocked)
            << scope;
    }
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->createSession(kBob, "scope-new"); }).code(),
              RemoteErrorCode::sessionLocked);
    // An idle session of the same operator on another scope is not in the way.
    (void)coordinator->createSession(kAlice, "scope-new");
    EXPECT_TRUE(coordinator->isSessionOpen(elsewhere));
    // Once its request is over, the same operator's next session takes the scope.
    coordinator->endTurn(reading);
    EXPECT_NE(coordinator->createSession(kAlice, "scope-read"), reading);
    EXPECT_EQ(cleaned, std::vector<std::string>{reading});
}

TEST_F(RemoteSessionCoordinatorTest, ASessionWhoseDesktopLockLapsedIsEndedBeforeItIsIdle) {
    // The lock lapses on the lock manager's own clock (TTL 10 here), before
    // the coordinator's idle limit.
    ManualClock lockClock{kStart};
    auto shortLocks =
        std::make_shared<SessionLockManager>(dir / "short", 10, "instance-1", nullptr, nullptr, lockClock, ::getuid());
    auto coordinator = make({.maxConcurrentSessions = 32, .idleSessionTTLSeconds = 15}, shortLocks);
    const std::string lapsed = coordinator->createSession(kAlice, "default");
    clock.advance(1);
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->createSession(kBob, "default"); }).code(),
              RemoteErrorCode::sessionLocked);
    lockClock.advance(11);
    const std::string bob = coordinator->createSession(kBob, "default");
    EXPECT_EQ(cleaned, std::vector<std::string>{lapsed});
    EXPECT_EQ(shortLocks->getStatus("default").lockedBy, "remote:op_bob:" + bob);
}

TEST_F(RemoteSessionCoordinatorTest, AScopeASessionBroughtIntoBeingLosesItsLockFileWhenTheSessionEnds) {
    auto coordinator = make({.maxConcurrentSessions = 32, .idleSessionTTLSeconds = 15});
    const auto fileOf = [&](const std::string& scope) { return locks->lockFilePath(scope); };
    struct Case {
        const char* scope;
        std::function<void(const std::string& id)> end;
    };
    const Case ends[] = {
        {"own-close", [&](const std::string& id) { coordinator->closeSession(id, kAlice); }},
        {"own-terminate", [&](const std::string& id) { coordinator->terminateSession(id); }},
        {"own-disconnect", [&](const std::string& id) { coordinator->handleDisconnect(id); }},
    };
    for (const Case& c : ends) {
        SCOPED_TRACE(c.scope);
        const std::string id = coordinator->createSession(kAlice, c.scope);
        EXPECT_TRUE(testing::exists(fileOf(c.scope)));
        c.end(id);
        EXPECT_FALSE(testing::exists(fileOf(c.scope)));
    }

    // A scope whose file was there before the session keeps it.
    (void)locks->acquireLock("default", "someone-earlier");
    (void)locks->releaseLock("default", "someone-earlier");
    coordinator->closeSession(coordinator->createSession(kAlice, "default"), kAlice);
    EXPECT_EQ(locks->getStatus("default").controlState, SessionControlState::available);

    // Another holder that took the scope after this session's lock lapsed keeps its file.
    const std::string lapsed = coordinator->createSession(kAlice, "own-lapsed");
    clock.advance(901);
    (void)locks->acquireLock("own-lapsed", "another-agent");
    coordinator->terminateSession(lapsed);
    EXPECT_EQ(locks->getStatus("own-lapsed").lockedBy, "another-agent");
}

TEST_F(RemoteSessionCoordinatorTest, SessionIdsAreTrimmedAndEndedIdsAreRemembered) {
    auto coordinator = make();
    const std::string id = coordinator->registerOrValidateSession(" \tmy-session\n", kAlice);
    EXPECT_EQ(id, "my-session");
    EXPECT_EQ(lockHolder(), "remote:op_alice:my-session");
    clock.advance(5);
    EXPECT_EQ(coordinator->validateExistingSession("  my-session \n", kAlice), "my-session");
    EXPECT_EQ(coordinator->activeSession("my-session")->lastActivityAt, kStart + 5);

    struct Case {
        std::optional<std::string> id;
        std::string validateReason;
        std::string closeReason;
    };
    const Case cases[] = {
        {std::nullopt, "Missing Mcp-Session-Id header; initialize an MCP session first.",
         "Missing Mcp-Session-Id header on DELETE /mcp."},
        {" \n", "Missing Mcp-Session-Id header; initialize an MCP session first.",
         "Missing Mcp-Session-Id header on DELETE /mcp."},
        {"ghost", "Unknown or expired Mcp-Session-Id 'ghost'.", "Unknown Mcp-Session-Id 'ghost'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.value_or("(none)"));
        EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->validateExistingSession(c.id, kAlice); }),
                  RemoteError::sessionNotFound(c.validateReason));
        EXPECT_EQ(remoteErrorOf([&] { coordinator->closeSession(c.id, kAlice); }),
                  RemoteError::sessionNotFound(c.closeReason));
    }

    coordinator->closeSession("my-session", kAlice);
    EXPECT_EQ(cleaned, std::vector<std::string>{"my-session"});
    EXPECT_EQ(locks->getStatus("default").controlState, SessionControlState::available);
    EXPECT_EQ(remoteErrorOf([&] { coordinator->closeSession("my-session", kAlice); }).reason(),
              "Mcp-Session-Id 'my-session' has already been closed.");

    // Terminating an unknown id remembers it and calls no hook.
    coordinator->terminateSession("never-open");
    EXPECT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->validateExistingSession("never-open", kAlice); }).reason(),
              "Mcp-Session-Id 'never-open' has been closed.");

    // 4096 more ended ids push "my-session" out of the memory.
    for (int i = 0; i < 4096; ++i) coordinator->terminateSession("gone-" + std::to_string(i));
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->validateExistingSession("my-session", kAlice); }).reason(),
              "Unknown or expired Mcp-Session-Id 'my-session'.");
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->validateExistingSession("gone-0", kAlice); }).reason(),
              "Mcp-Session-Id 'gone-0' has been closed.");
    EXPECT_EQ(coordinator->registerOrValidateSession("my-session", kAlice), "my-session");
}

TEST_F(RemoteSessionCoordinatorTest, ARefusedDesktopLockBecomesSessionLocked) {
    auto coordinator = make();
    (void)locks->initiateTakeover("default", "person", std::string("hands on"));
    const RemoteError takeover = remoteErrorOf([&] { (void)coordinator->createSession(kAlice, "default"); });
    EXPECT_EQ(takeover.code(), RemoteErrorCode::sessionLocked);
    EXPECT_NE(takeover.reason().find("hands on"), std::string::npos) << takeover.reason();
    EXPECT_EQ(coordinator->activeSessionCount(), 0);

    const RemoteError badId = remoteErrorOf([&] { (void)coordinator->createSession(kAlice, "../x"); });
    EXPECT_EQ(badId.code(), RemoteErrorCode::sessionLocked);
    EXPECT_EQ(badId.httpStatus(), 409);

    // A lock store that cannot be created is a storage failure, refused alike.
    testing::writeFile(dir / "plain-file", "x");
    auto broken = make({}, lockManager(dir / "plain-file/locks"));
    EXPECT_EQ(remoteErrorOf([&] { (void)broken->createSession(kAlice, "default"); }).code(),
              RemoteErrorCode::sessionLocked);

    // A validation whose lock is refused leaves the session as it was.
    (void)locks->releaseTakeover("default");
    const std::string id = coordinator->createSession(kAlice, "default");
    const double opened = coordinator->activeSession(id)->lastActivityAt;
    (void)locks->initiateTakeover("default", "person");
    clock.advance(3);
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->validateExistingSession(id, kAlice); }).code(),
              RemoteErrorCode::sessionLocked);
    EXPECT_EQ(coordinator->activeSession(id)->lastActivityAt, opened);
}

// ---------------------------------------------------------------------------
// Turns and the pause

TEST_F(RemoteSessionCoordinatorTest, AReadEndingBesideAMutatingCallDoesNotHideIt) {
    for (const bool viaDisconnect : {false, true}) {
        SCOPED_TRACE(viaDisconnect ? "disconnect" : "undelivered reply");
        auto coordinator = make({}, lockManager(dir / (viaDisconnect ? "a" : "b")));
        const std::string id = coordinator->createSession(kAlice, "default");
        const std::string turn = coordinator->beginMutatingTurn(id, "desktop_click", std::string("T-1"));
        coordinator->beginTurn(id, false);
        coordinator->endTurn(id);
        EXPECT_EQ(coordinator->activeSession(id)->inFlightMutatingCount, 1);
        EXPECT_EQ(coordinator->inFlightTurnCount(), 1u);
        if (viaDisconnect) {
            coordinator->handleDisconnect(id);
        } else {
            coordinator->finishMutatingTurnDelivery(turn, false);
        }
        const std::optional<InterruptedMutationRecord> paused = coordinator->currentInterruptedMutation();
        ASSERT_TRUE(paused);
        EXPECT_EQ(paused->toolName, "desktop_click");
        EXPECT_EQ(paused->ticketId, "T-1");
        coordinator->resumeFromDisconnectPause("op_alice");
    }
}

TEST_F(RemoteSessionCoordinatorTest, EndTurnUndoesOnlyWhatBeginTurnDid) {
    auto coordinator = make();
    const std::string id = coordinator->createSession(kAlice, "default");
    coordinator->beginTurn(id, true);
    coordinator->endTurn(id);
    EXPECT_EQ(coordinator->activeSession(id)->inFlightMutatingCount, 0);
    EXPECT_EQ(coordinator->inFlightTurnCount(), 0u);

    // Two mutating beginTurns and a read: three endTurns close all three.
    coordinator->beginTurn(id, true);
    coordinator->beginTurn(id, false);
    coordinator->beginTurn(id, true);
    coordinator->endTurn(id);
    EXPECT_EQ(coordinator->inFlightTurnCount(), 2u);
    coordinator->endTurn(id);
    coordinator->endTurn(id);
    EXPECT_EQ(coordinator->inFlightTurnCount(), 0u);
    EXPECT_EQ(coordinator->activeSession(id)->inFlightMutatingCount, 0);

    // An endTurn with nothing open only touches the activity time.
    clock.advance(7);
    coordinator->endTurn(id);
    EXPECT_EQ(coordinator->activeSession(id)->lastActivityAt, kStart + 7);
    coordinator->endTurn("unknown");
    EXPECT_EQ(remoteErrorOf([&] { coordinator->beginTurn("unknown", false); }),
              RemoteError::sessionNotFound("Remote session 'unknown' is missing or closed."));
}

TEST_F(RemoteSessionCoordinatorTest, UndeliveredReplyWithoutPauseMarksAndTheNextOpeningRetires) {
    auto coordinator = make({.pauseOnDisconnect = false});
    const std::string id = coordinator->createSession(kAlice, "default");
    const std::string turn = coordinator->beginMutatingTurn(id, "desktop_click", std::nullopt);
    coordinator->finishMutatingTurnDelivery(turn, false);
    EXPECT_FALSE(coordinator->isPausedOnDisconnect());
    EXPECT_TRUE(coordinator->activeSession(id)->wasDisconnectedMidMutation);
    EXPECT_EQ(cleaned, std::vector<std::string>{id});
    EXPECT_EQ(locks->getStatus("default").controlState, SessionControlState::available);
    EXPECT_FALSE(std::filesystem::exists(latchPath()));

    (void)coordinator->createSession(kAlice, "other");
    EXPECT_FALSE(coordinator->activeSession(id));
    EXPECT_EQ(cleaned.size(), 1u);  // retirement calls no hook
    EXPECT_EQ(remoteErrorOf([&] { (void)coordinator->validateExistingSession(id, kAlice); }).reason(),
              "Mcp-Session-Id '" + id + "' has been closed.");
}

TEST_F(RemoteSessionCoordinatorTest, InterruptionsLatchOnceAndLaterOutcomesUpdateTheLatch) {
    auto coordinator = make();
    const std::string id = coordinator->createSession(kAlice, "default");
    const std::string turn = coordinator->beginMutatingTurn(id, "desktop_click", std::string("T-9"));
    coordinator->interruptMutatingTurn(turn, std::nullopt);
    const std::string latchId = parseJson(testing::readFile(latchPath()))["latchId"];
    EXPECT_EQ(coordinator->currentInterruptedMutation()->outcome, Outcome::unknown);
    EXPECT_EQ(cleaned, std::vector<std::string>{id});

    coordinator->completeMutatingTurnExecution(turn, Outcome::completed);
    Json file = parseJson(testing::readFile(latchPath()));
    EXPECT_EQ(file["latchId"], latchId);
    EXPECT_EQ(file["record"]["outcome"], "completed");
    EXPECT_EQ(coordinator->currentInterruptedMutation()->outcome, Outcome::completed);

    coordinator->interruptMutatingTurn(turn, Outcome::unknown);
    EXPECT_EQ(parseJson(testing::readFile(latchPath()))["latchId"], latchId);
    EXPECT_EQ(coordinator->currentInterruptedMutation()->outcome, Outcome::unknown);
    EXPECT_EQ(cleaned.size(), 1u);

    // Delivery of the interrupted turn ends it without a second latch.
    coordinator->finishMutatingTurnDelivery(turn, false);
    EXPECT_EQ(parseJson(testing::readFile(latchPath()))["latchId"], latchId);
    EXPECT_EQ(coordinator->inFlightTurnCount(), 0u);

    const std::vector<Json> events = auditEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["eventType"], "tool.failed");
    EXPECT_EQ(events[0]["toolName"], "desktop_click");
    EXPECT_EQ(events[0]["action"], "pause_on_disconnect");
    EXPECT_EQ(events[0]["outcome"], "paused");
    EXPECT_EQ(events[0]["errorCode"], "ERR_SESSION_PAUSED_ON_DISCONNECT");
    EXPECT_EQ(events[0]["sanitizedSummary"], (Json{{"sessionId", id},
                                                  {"operatorKeyId", "[REDACTED]"},
                                                  {"tool", "[REDACTED]"},
                                                  {"outcome", "unknown"},
                                                  {"ticketId", "T-9"}}));

    // Another turn's interruption replaces the pause with a new latch.
    auto second = make({}, lockManager(dir / "second"));
    const std::string other = second->createSession(kAlice, "default");
    const std::string t1 = second->beginMutatingTurn(other, "desktop_type", std::nullopt);
    const std::string t2 = second->beginMutatingTurn(other, "desktop_press", std::nullopt);
    second->interruptMutatingTurn(t1, std::nullopt);
    const Json before = parseJson(testing::readFile(dir / "second/remote-pause-latch.json"));
    second->interruptMutatingTurn(t2, Outcome::completed);
    const Json after = parseJson(testing::readFile(dir / "second/remote-pause-latch.json"));
    EXPECT_NE(after["latchId"], before["latchId"]);
    EXPECT_EQ(after["record"]["tool"], "desktop_press");
    EXPECT_EQ(after["record"]["outcome"], "completed");
}

TEST_F(RemoteSessionCoordinatorTest, HandleDisconnectVariants) {
    auto coordinator = make();
    // The hook runs after the lock is released: it may ask the coordinator again.
    std::vector<bool> pausedSeenByHook;
    coordinator->setProcessCleanupHook([&](const std::string& id) {
        cleaned.push_back(id);
        pausedSeenByHook.push_back(coordinator->isPausedOnDisconnect());
    });
    coordinator->handleDisconnect("unknown");
    EXPECT_TRUE(cleaned.empty());
    EXPECT_EQ(coordinator->registerOrValidateSession("unknown", kAlice), "unknown");  // not remembered

    // Nothing mutating in flight: the session ends and nothing is latched.
    coordinator->handleDisconnect("unknown");
    EXPECT_EQ(cleaned, std::vector<std::string>{"unknown"});
    EXPECT_FALSE(coordinator->isPausedOnDisconnect());
    EXPECT_EQ(locks->getStatus("default").controlState, SessionControlState::available);

    // The first tracked turn of the session names the interrupted call.
    const std::string a = coordinator->createSession(kAlice, "default");
    const std::string b = coordinator->createSession(kAlice, "other");
    const std::string first = coordinator->beginMutatingTurn(a, "desktop_click", std::string("T-1"));
    (void)coordinator->beginMutatingTurn(a, "desktop_type", std::nullopt);
    const std::string bTurn = coordinator->beginMutatingTurn(b, "desktop_press", std::nullopt);
    coordinator->completeMutatingTurnExecution(first, Outcome::completed);
    coordinator->handleDisconnect(a);
    const InterruptedMutationRecord record{.sessionId = a,
                                           .operatorKeyId = "op_alice",
                                           .toolName = "desktop_click",
                                           .ticketId = std::string("T-1"),
                                           .outcome = Outcome::completed,
                                           .interruptedAt = kStart + 0.25};
    EXPECT_EQ(coordinator->currentInterruptedMutation(), record);
    EXPECT_EQ(auditEvents().size(), 1u);
    const std::string latch = parseJson(testing::readFile(latchPath()))["latchId"];

    // While paused, another disconnect ends its session and marks its turn,
    // but latches nothing new; the marked turn's failed delivery adds nothing.
    coordinator->handleDisconnect(b);
    EXPECT_EQ(cleaned.back(), b);
    coordinator->finishMutatingTurnDelivery(bTurn, false);
    EXPECT_EQ(parseJson(testing::readFile(latchPath()))["latchId"], latch);
    EXPECT_EQ(coordinator->currentInterruptedMutation(), record);
    EXPECT_EQ(auditEvents().size(), 1u);
    EXPECT_EQ(coordinator->inFlightTurnCount(), 2u);  // a's turns stay until their delivery ends
    EXPECT_EQ(pausedSeenByHook, (std::vector<bool>{false, true, true}));
}

TEST_F(RemoteSessionCoordinatorTest, WhilePausedOpeningAndTurnsAreRefusedButEndingWorks) {
    auto coordinator = make();
    const std::string id = coordinator->createSession(kAlice, "default");
    const std::string kept = coordinator->registerOrValidateSession("kept", kAlice, "other");
    coordinator->interruptMutatingTurn(coordinator->beginMutatingTurn(id, "desktop_click", std::nullopt),
                                       std::nullopt);
    const InterruptedMutationRecord record = *coordinator->currentInterruptedMutation();
    const RemoteError paused = RemoteError::sessionPausedOnDisconnect(record);
    const std::vector<std::function<void()>> refused = {
        [&] { coordinator->assertNotPaused(); },
        [&] { (void)coordinator->createSession(kAlice, "default"); },
        [&] { (void)coordinator->validateExistingSession(kept, kAlice); },
        [&] { (void)coordinator->registerOrValidateSession(kept, kAlice); },
        [&] { coordinator->beginTurn(kept, false); },
        [&] { coordinator->beginTurn(kept, true); },
        [&] { (void)coordinator->beginMutatingTurn(kept, "desktop_click", std::nullopt); },
    };
    for (const auto& action : refused) EXPECT_EQ(remoteErrorOf(action), paused);
    EXPECT_EQ(paused.httpStatus(), 503);
    EXPECT_FALSE(coordinator->hasActiveSessionForDifferentOperator("op_alice"));
    coordinator->endTurn(kept);
    coordinator->closeSession(kept, kAlice);
    EXPECT_FALSE(coordinator->activeSession(kept));
}

// ---------------------------------------------------------------------------
// The latch file across coordinators

TEST_F(RemoteSessionCoordinatorTest, TheLatchFileIsOneSortedCompactLineAndAnotherCoordinatorLiftsIt) {
    auto server = make();
    const std::string id = server->createSession(kAlice, "default");
    const std::string turn = server->beginMutatingTurn(id, "desktop_click", std::string("T-1"));
    server->finishMutatingTurnDelivery(turn, false);

    const std::string bytes = testing::readFile(latchPath());
    const std::string latchId = parseJson(bytes)["latchId"];
    EXPECT_EQ(bytes, "{\"coordinatorId\":\"" + server->coordinatorId() + "\",\"latchId\":\"" + latchId +
                         "\",\"ownerPID\":" + std::to_string(::getpid()) +
                         ",\"record\":{\"interrupted_at\":1700000000.25,\"operator_key_id\":\"op_alice\","
                         "\"outcome\":\"unknown\",\"session_id\":\"" + id +
                         "\",\"ticket_id\":\"T-1\",\"tool\":\"desktop_click\"},\"status\":\"paused\"}");
    struct stat info {};
    ASSERT_EQ(::stat(latchPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second coordinator over the same directory adopts the pause at once.
    auto resumer = make();
    EXPECT_EQ(resumer->currentInterruptedMutation(), server->currentInterruptedMutation());
    wallClock.advance(60);
    resumer->resumeFromDisconnectPause("op_carol");
    EXPECT_FALSE(std::filesystem::exists(latchPath()));
    EXPECT_FALSE(resumer->isPausedOnDisconnect());
    EXPECT_NO_THROW(server->assertNotPaused());
    const Json resumed = auditEvents().back();
    EXPECT_EQ(resumed["eventType"], "tool.completed");
    EXPECT_EQ(resumed["toolName"], "remote_session");
    EXPECT_EQ(resumed["action"], "resume_from_disconnect_pause");
    EXPECT_EQ(resumed["outcome"], "resumed");
    EXPECT_FALSE(resumed.contains("errorCode"));

    // Nothing paused and no file: resume succeeds and still audits.
    const size_t count = auditEvents().size();
    resumer->resumeFromDisconnectPause("local_operator");
    EXPECT_EQ(auditEvents().size(), count + 1);
}

// A paused latch as another process writes it.
const std::string kPausedLatch =
    R"({"coordinatorId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","latchId":"1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b",)"
    R"("ownerPID":4242,"record":{"interrupted_at":1700000000.25,"operator_key_id":"op_e64f81b24130",)"
    R"("outcome":"unknown","session_id":"4b0c2a7e-5f1d-4e8a-9c3b-2d6f8a1e0b7c",)"
    R"("ticket_id":"76C5408D-D9BF-4D80-8F3B-E40272836753","tool":"desktop_click"},"status":"paused"})";

TEST_F(RemoteSessionCoordinatorTest, TheVectorLatchIsAdoptedOnlyWhenPersistedAndExactlyPaused) {
    const std::string& vector = kPausedLatch;
    testing::writeFile(latchPath(), vector);
    auto adopted = make();
    EXPECT_EQ(remoteErrorOf([&] { adopted->assertNotPaused(); }).reason(),
              "Remote session is paused after disconnect interrupted mutating tool 'desktop_click' (ticket "
              "'76C5408D-D9BF-4D80-8F3B-E40272836753'). Recorded outcome: unknown (connection dropped before "
              "completion could be confirmed; verify desktop state before retrying). Run 'kestrane resume' to "
              "continue.");
    EXPECT_EQ(adopted->currentInterruptedMutation()->operatorKeyId, "op_e64f81b24130");
    EXPECT_FALSE(make({.persistPauseAcrossRestarts = false})->isPausedOnDisconnect());

    struct Case {
        const char* label;
        std::string from;
        std::string to;
    };
    const Case unreadable[] = {
        {"status in another letter case", "\"status\":\"paused\"", "\"status\":\"Paused\""},
        {"resumed", "\"status\":\"paused\"", "\"status\":\"resumed\""},
        {"unknown outcome", "\"outcome\":\"unknown\"", "\"outcome\":\"maybe\""},
        {"missing latch id", "\"latchId\":\"1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b\",", ""},
        {"pid as text", "\"ownerPID\":4242", "\"ownerPID\":\"4242\""},
        {"truncated", "\"paused\"}", "\"paused\""},
    };
    for (const Case& c : unreadable) {
        SCOPED_TRACE(c.label);
        std::string text = vector;
        text.replace(text.find(c.from), c.from.size(), c.to);
        testing::writeFile(latchPath(), text);
        EXPECT_FALSE(make()->isPausedOnDisconnect());
    }
    testing::writeFile(dir / "real.json", vector);
    ::unlink(latchPath().c_str());
    ASSERT_EQ(::symlink((dir / "real.json").c_str(), latchPath().c_str()), 0);
    EXPECT_FALSE(make()->isPausedOnDisconnect()) << "a symbolic link is no latch";
}

TEST_F(RemoteSessionCoordinatorTest, AHeldPauseFollowsItsOwnLatchInTheFile) {
    auto server = make();
    const std::string id = server->createSession(kAlice, "default");
    server->interruptMutatingTurn(server->beginMutatingTurn(id, "desktop_click", std::nullopt), std::nullopt);
    const std::string original = testing::readFile(latchPath());
    Json json = parseJson(original);

    // "resumed" under another latch id is not this pause.
    json["status"] = "resumed";
    json["latchId"] = "00000000-0000-4000-8000-000000000000";
    testing::writeFile(latchPath(), writeJson(json));
    EXPECT_TRUE(server->isPausedOnDisconnect());
    // Under its own latch id it ends the pause.
    json["latchId"] = parseJson(original)["latchId"];
    testing::writeFile(latchPath(), writeJson(json));
    EXPECT_FALSE(server->isPausedOnDisconnect());

    // A file deleted by hand ends a held pause too.
    const std::string again = server->createSession(kAlice, "default");
    server->interruptMutatingTurn(server->beginMutatingTurn(again, "desktop_click", std::nullopt), std::nullopt);
    ASSERT_TRUE(server->isPausedOnDisconnect());
    ::unlink(latchPath().c_str());
    EXPECT_NO_THROW(server->assertNotPaused());
}

TEST_F(RemoteSessionCoordinatorTest, AFailedLatchWriteKeepsThePauseUntilTheFileIsWrittenAndResumed) {
    std::filesystem::create_directory(latchPath());  // the rename over it fails, also for root
    auto server = make();
    const std::string id = server->createSession(kAlice, "default");
    server->interruptMutatingTurn(server->beginMutatingTurn(id, "desktop_click", std::nullopt), std::nullopt);
    for (int check = 0; check < 3; ++check) {
        EXPECT_EQ(remoteErrorOf([&] { server->assertNotPaused(); }).code(),
                  RemoteErrorCode::sessionPausedOnDisconnect);
    }
    // A resume that finds no file cannot lift a pause it never saw.
    make()->resumeFromDisconnectPause("op_carol");
    EXPECT_TRUE(server->isPausedOnDisconnect());

    std::filesystem::remove(latchPath());
    EXPECT_TRUE(server->isPausedOnDisconnect());  // this check writes the file
    EXPECT_EQ(parseJson(testing::readFile(latchPath()))["status"], "paused");
    EXPECT_TRUE(server->isPausedOnDisconnect());

    auto resumer = make();
    EXPECT_TRUE(resumer->isPausedOnDisconnect());
    resumer->resumeFromDisconnectPause("op_carol");
    EXPECT_NO_THROW(server->assertNotPaused());
}

TEST_F(RemoteSessionCoordinatorTest, ARequestReadsTheLatchFileOnceAndTheNextRequestSeesIt) {
    auto coordinator = make();
    auto other = make();
    const std::string session = coordinator->createSession(kAlice, "default");
    {
        const RemoteSessionLifecycleTracking::RequestScope request(coordinator.get());
        coordinator->assertNotPaused();
        testing::writeFile(latchPath(), kPausedLatch);  // another process pauses mid-request
        EXPECT_EQ(coordinator->validateExistingSession(session, kAlice), session);
        coordinator->beginTurn(session, false);
        coordinator->endTurn(session);
        EXPECT_TRUE(other->isPausedOnDisconnect()) << "another coordinator's checks are not this request's";
    }
    EXPECT_EQ(remoteErrorOf([&] { coordinator->validateExistingSession(session, kAlice); }).reason().find(
                  "Remote session is paused after disconnect"),
              0U);
    ::unlink(latchPath().c_str());
    EXPECT_NO_THROW(coordinator->assertNotPaused()) << "the latch file is gone: nobody holds the pause";
}

}  // namespace
}  // namespace kestrane
