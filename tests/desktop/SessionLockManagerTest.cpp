#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>

#include "TestSupport/ChildProcess.h"
#include "core/ServiceError.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/ReferenceStore.h"
#include "desktop/SessionLockManager.h"
#include "support/Files.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::expectServiceError;
using testing::TempDir;
using State = SessionControlState;

constexpr double kNow = 1'700'000'000.0;
constexpr int32_t kOwnPid = 5000;
constexpr int32_t kOtherLivePid = 6000;
constexpr int32_t kDeadPid = 7000;
const std::string kInstance = "11111111-2222-4333-8444-555555555555";

class SessionLockManagerTest : public ::testing::Test {
  protected:
    SessionLockManagerTest() : base_(tmp_ / "runtime") {}

    SessionLockManager makeManager(uid_t uid = ::getuid(), std::string instance = kInstance) {
        return SessionLockManager(
            base_, 900, std::move(instance), [] { return kOwnPid; },
            [](int32_t pid) { return pid == kOwnPid || pid == kOtherLivePid; }, clock_, uid);
    }
    [[nodiscard]] std::string lockFile(const std::string& id) const {
        return base_ + "/session-lock-" + id + ".json";
    }
    void writeRecord(const SessionLockRecord& record) {
        if (!testing::exists(base_)) {
            ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
        }
        testing::writeRaw(lockFile(record.sessionId), writeJson(toJson(record)));
    }
    [[nodiscard]] SessionLockRecord readRecord(const std::string& id) const {
        return sessionLockRecordFromJson(parseJson(testing::readRaw(lockFile(id)).value()));
    }

    TempDir tmp_;
    std::string base_;
    ManualClock clock_{kNow};
};

// The inode at `path`: a rewrite through a temporary and rename changes it.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

SessionLockRecord agentLock(std::optional<int32_t> ownerPid, std::optional<std::string> instance,
                            std::optional<double> expiresAt = kNow + 100, std::string holder = "agent-a") {
    SessionLockRecord record;
    record.sessionId = "s1";
    record.controlState = State::agentLocked;
    record.lockedBy = std::move(holder);
    record.lockedAt = kNow - 10;
    record.expiresAt = expiresAt;
    record.ownerPID = ownerPid;
    record.serverInstanceId = std::move(instance);
    return record;
}

TEST_F(SessionLockManagerTest, StatusWithoutFileIsAvailableAndCreatesNothing) {
    SessionLockManager manager = makeManager();
    SessionLockRecord want;
    want.sessionId = "s1";
    want.controlState = State::available;
    EXPECT_EQ(manager.getStatus("s1"), want);
    EXPECT_FALSE(testing::exists(base_));
    EXPECT_EQ(manager.releaseLock("s1", "agent-a"), want);
    EXPECT_FALSE(testing::exists(base_));

    ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    EXPECT_EQ(manager.getStatus("s1"), want);
    EXPECT_TRUE(testing::directoryNames(base_).empty());
}

TEST_F(SessionLockManagerTest, StalenessRules) {
    const std::string other = "99999999-2222-4333-8444-555555555555";
    struct Case {
        const char* name;
        SessionLockRecord record;
        bool stale;
    };
    const Case cases[] = {
        {.name = "no owner, no instance", .record = agentLock(std::nullopt, std::nullopt), .stale = true},
        {.name = "no owner, our instance", .record = agentLock(std::nullopt, kInstance), .stale = false},
        {.name = "no owner, other instance", .record = agentLock(std::nullopt, other), .stale = true},
        {.name = "dead owner", .record = agentLock(kDeadPid, kInstance), .stale = true},
        {.name = "owner pid 0", .record = agentLock(0, std::nullopt), .stale = true},
        {.name = "live foreign owner, any instance",
         .record = agentLock(kOtherLivePid, other),
         .stale = false},
        {.name = "our pid, no instance", .record = agentLock(kOwnPid, std::nullopt), .stale = false},
        {.name = "our pid, our instance", .record = agentLock(kOwnPid, kInstance), .stale = false},
        {.name = "our pid, other instance (pid reused)", .record = agentLock(kOwnPid, other), .stale = true},
        {.name = "expired one second ago", .record = agentLock(kOwnPid, kInstance, kNow - 1), .stale = true},
        {.name = "expires exactly now", .record = agentLock(kOwnPid, kInstance, kNow), .stale = false},
        {.name = "no expiry never expires",
         .record = agentLock(kOtherLivePid, other, std::nullopt),
         .stale = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLockRecord record = c.record;
        record.lastVerifiedCheckpoint = "cp-7";
        writeRecord(record);
        SessionLockManager manager = makeManager();
        const SessionLockRecord status = manager.getStatus("s1");
        if (c.stale) {
            SessionLockRecord available;
            available.sessionId = "s1";
            available.controlState = State::available;
            available.lastVerifiedCheckpoint = "cp-7";
            EXPECT_EQ(status, available);
            EXPECT_EQ(readRecord("s1"), available) << "the stale lock is rewritten";
            EXPECT_EQ(manager.acquireLock("s1", "agent-b").lockedBy, "agent-b");
        } else {
            EXPECT_EQ(status, record);
            EXPECT_EQ(readRecord("s1"), record);
        }
    }
}

TEST_F(SessionLockManagerTest, OtherStatesAreNeverStale) {
    for (const State state : {State::available, State::humanTakeover, State::suspended}) {
        SCOPED_TRACE(std::string(toString(state)));
        SessionLockRecord record = agentLock(kDeadPid, std::nullopt, kNow - 100);
        record.controlState = state;
        writeRecord(record);
        EXPECT_EQ(makeManager().getStatus("s1"), record);
    }
}

TEST_F(SessionLockManagerTest, AcquireWritesTheLockAndItsFileForm) {
    SessionLockManager manager = makeManager();
    const SessionLockRecord record = manager.acquireLock("s1", "remote:key:abc");
    EXPECT_EQ(record.controlState, State::agentLocked);
    EXPECT_EQ(record.lockedBy, "remote:key:abc");
    EXPECT_EQ(record.lockedAt, kNow);
    EXPECT_EQ(record.expiresAt, kNow + 900);
    EXPECT_EQ(record.ownerPID, kOwnPid);
    EXPECT_EQ(record.serverInstanceId, kInstance);
    EXPECT_EQ(testing::readRaw(lockFile("s1")),
              R"({"control_state":"agent_locked","expires_at":1700000900.0,"locked_at":1700000000.0,)"
              R"("locked_by":"remote:key:abc","owner_pid":5000,"server_instance_id":")" +
                  kInstance + R"(","session_id":"s1"})");
    EXPECT_EQ(testing::modeOf(lockFile("s1")), 0600u);
    EXPECT_EQ(testing::modeOf(base_), 0700u);
    EXPECT_EQ(manager.acquireLock("s2", "a", 30).expiresAt, kNow + 30);
}

TEST_F(SessionLockManagerTest, LiveLockRefusesOthersAndRenewsForItsHolder) {
    writeRecord(agentLock(kOtherLivePid, "x"));
    SessionLockManager manager = makeManager();
    const ServiceError refused = expectServiceError([&] { manager.acquireLock("s1", "agent-b"); },
                                                    ServiceError::Case::actionExecutionFailed);
    EXPECT_EQ(refused.text("action"), "session-lock");
    EXPECT_EQ(
        refused.text("reason"),
        "Session 's1' is locked by 'agent-a'. Wait for that lock to expire, or retry as that same caller.");

    clock_.advance(5);
    const SessionLockRecord renewed = manager.acquireLock("s1", "agent-a", 60);
    EXPECT_EQ(renewed.lockedAt, kNow + 5);
    EXPECT_EQ(renewed.expiresAt, kNow + 65);
    EXPECT_EQ(renewed.ownerPID, kOwnPid);

    SessionLockRecord anonymous = agentLock(kOtherLivePid, "x");
    anonymous.lockedBy.reset();
    writeRecord(anonymous);
    const ServiceError unknown = expectServiceError([&] { manager.acquireLock("s1", "agent-a"); },
                                                    ServiceError::Case::actionExecutionFailed);
    EXPECT_EQ(
        unknown.text("reason"),
        "Session 's1' is locked by 'unknown'. Wait for that lock to expire, or retry as that same caller.");
}

// A renewal by the same agent, process and server instance that would move
// the expiry by 10 s or less leaves the file as it is (same inode, same
// record); anything else rewrites it.
TEST_F(SessionLockManagerTest, NearRenewalOfOwnLockIsNotRewritten) {
    struct Case {
        const char* name;
        double ttl;
        double after;       // seconds between the first lock and the renewal
        bool rewritten;
    };
    const Case cases[] = {
        {.name = "900 s lock renewed 5 s later", .ttl = 900, .after = 5, .rewritten = false},
        {.name = "900 s lock renewed 10 s later", .ttl = 900, .after = 10, .rewritten = false},
        {.name = "900 s lock renewed 11 s later", .ttl = 900, .after = 11, .rewritten = true},
        {.name = "60 s lock renewed 5 s later", .ttl = 60, .after = 5, .rewritten = false},
        {.name = "59 s lock always rewritten", .ttl = 59, .after = 0, .rewritten = true},
        {.name = "30 s lock always rewritten", .ttl = 30, .after = 1, .rewritten = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.set(kNow);
        SessionLockManager manager = makeManager();
        const SessionLockRecord first = manager.acquireLock("s1", "agent-a", c.ttl);
        const ino_t inode = inodeOf(lockFile("s1"));
        clock_.advance(c.after);
        const SessionLockRecord renewed = manager.acquireLock("s1", "agent-a", c.ttl);
        if (c.rewritten) {
            EXPECT_EQ(renewed.lockedAt, kNow + c.after);
            EXPECT_EQ(renewed.expiresAt, kNow + c.after + c.ttl);
            EXPECT_NE(inodeOf(lockFile("s1")), inode);
        } else {
            EXPECT_EQ(renewed, first);
            EXPECT_EQ(inodeOf(lockFile("s1")), inode);
        }
        EXPECT_EQ(readRecord("s1"), renewed);
        ASSERT_EQ(manager.releaseLock("s1", "agent-a").controlState, State::available);
    }

    // Another process or server instance holding the same agent name renews
    // by rewriting.
    clock_.set(kNow);
    writeRecord(agentLock(kOtherLivePid, kInstance, kNow + 900));
    EXPECT_EQ(makeManager().acquireLock("s1", "agent-a").ownerPID, kOwnPid);
    writeRecord(agentLock(kOwnPid, "other-instance", kNow + 900));
    EXPECT_EQ(makeManager().acquireLock("s1", "agent-a").serverInstanceId, kInstance);
}

TEST_F(SessionLockManagerTest, SkippedRenewalsNeitherHideATakeoverNorLetTheLockLapse) {
    SessionLockManager manager = makeManager();
    (void)manager.acquireLock("s1", "remote:key:abc");
    // Requests every 9 s for half an hour: the lock never comes closer than
    // 890 s to its end, and its file is rewritten only now and then.
    int rewrites = 0;
    ino_t inode = inodeOf(lockFile("s1"));
    for (int request = 0; request < 200; ++request) {
        clock_.advance(9);
        const SessionLockRecord record = manager.acquireLock("s1", "remote:key:abc");
        ASSERT_GE(*record.expiresAt - clock_.now(), 890);
        const ino_t now = inodeOf(lockFile("s1"));
        if (now != inode) ++rewrites;
        inode = now;
    }
    EXPECT_LT(rewrites, 200);
    EXPECT_GT(rewrites, 0);

    // A person takes over from another manager; the very next renewal sees it.
    SessionLockManager person(base_, 900, "person-instance", nullptr, nullptr, clock_, ::getuid());
    (void)person.initiateTakeover("s1", "alice", "my turn");
    expectServiceError([&] { manager.acquireLock("s1", "remote:key:abc"); }, ServiceError::Case::humanTakeoverActive);
}

TEST_F(SessionLockManagerTest, AChangeBetweenTwoUnwrittenRenewalsIsSeenByTheSecond) {
    using ServiceCase = ServiceError::Case;
    struct Case {
        std::string_view label;
        std::function<void()> change;
        std::optional<ServiceCase> refused;  // else the renewal must take the lock anew
    };
    const auto inChild = [&](const std::function<void(SessionLockManager&)>& body) {
        ASSERT_EQ(testing::runInChild([&] {
                      SessionLockManager other(base_, 900, "other-instance", nullptr, nullptr, clock_, ::getuid());
                      body(other);
                      return 0;
                  }),
                  0);
    };
    const Case kCases[] = {
        {"another process takes over",
         [&] { inChild([](SessionLockManager& other) { (void)other.initiateTakeover("s1", "alice"); }); },
         ServiceCase::humanTakeoverActive},
        {"another process takes over and releases",
         [&] {
             inChild([](SessionLockManager& other) {
                 (void)other.initiateTakeover("s1", "alice");
                 (void)other.releaseTakeover("s1", "checkpoint-1");
             });
         },
         std::nullopt},
        {"another agent's live lock is written in place",
         [&] { testing::writeRaw(lockFile("s1"), writeJson(toJson(agentLock(kOtherLivePid, "x", kNow + 900, "agent-b")))); },
         ServiceCase::actionExecutionFailed},
        {"the file is removed", [&] { ASSERT_EQ(::unlink(lockFile("s1").c_str()), 0); }, std::nullopt},
        {"the file is swapped for a link to a copy",
         [&] {
             const std::string copy = tmp_ / "copy.json";
             testing::writeRaw(copy, testing::readRaw(lockFile("s1")).value());
             ASSERT_EQ(::unlink(lockFile("s1").c_str()), 0);
             ASSERT_EQ(::symlink(copy.c_str(), lockFile("s1").c_str()), 0);
         },
         ServiceCase::insecureStorage},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        clock_.set(kNow);
        SessionLockManager manager = makeManager();
        const SessionLockRecord first = manager.acquireLock("s1", "agent-a");
        clock_.advance(1);
        ASSERT_EQ(manager.acquireLock("s1", "agent-a"), first);  // written once, renewed without a write
        c.change();
        clock_.advance(1);
        if (c.refused) {
            expectServiceError([&] { manager.acquireLock("s1", "agent-a"); }, *c.refused);
        } else {
            const SessionLockRecord renewed = manager.acquireLock("s1", "agent-a");
            EXPECT_EQ(renewed.lockedAt, kNow + 2);
            EXPECT_EQ(readRecord("s1"), renewed);
        }
        (void)::unlink(lockFile("s1").c_str());
    }

    // A loosened directory is checked in full again and made private.
    clock_.set(kNow);
    SessionLockManager manager = makeManager();
    const SessionLockRecord first = manager.acquireLock("s1", "agent-a");
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    EXPECT_EQ(manager.acquireLock("s1", "agent-a"), first);
    EXPECT_EQ(testing::modeOf(base_), 0700u);
}

TEST_F(SessionLockManagerTest, DeadOwnerFreesTheSession) {
    writeRecord(agentLock(kDeadPid, "x"));
    EXPECT_EQ(makeManager().acquireLock("s1", "agent-b").lockedBy, "agent-b");
}

TEST_F(SessionLockManagerTest, TakeoverRefusesAgentsUntilReleased) {
    SessionLockManager manager = makeManager();
    manager.acquireLock("s1", "agent-a");
    const SessionLockRecord takeover = manager.initiateTakeover("s1", "alice");
    EXPECT_EQ(takeover.controlState, State::humanTakeover);
    EXPECT_EQ(takeover.lockedBy, "alice");
    EXPECT_EQ(takeover.takeoverReason, "Human operator initiated manual control.");
    EXPECT_EQ(takeover.takeoverAt, kNow);
    EXPECT_EQ(takeover.expiresAt, std::nullopt);
    EXPECT_EQ(readRecord("s1"), takeover);

    const ServiceError refused = expectServiceError([&] { manager.acquireLock("s1", "agent-a"); },
                                                    ServiceError::Case::humanTakeoverActive);
    EXPECT_EQ(refused.text("sessionId"), "s1");
    EXPECT_EQ(refused.text("reason"), "Human operator initiated manual control.");
    EXPECT_EQ(manager.releaseLock("s1", "agent-a"), takeover) << "an agent cannot end a takeover";

    SessionLockRecord bare = takeover;
    bare.takeoverReason.reset();
    writeRecord(bare);
    const ServiceError fallback = expectServiceError([&] { manager.acquireLock("s1", "agent-a"); },
                                                     ServiceError::Case::humanTakeoverActive);
    EXPECT_EQ(fallback.text("reason"), "Operator in manual control.");

    EXPECT_EQ(manager.releaseTakeover("s1").controlState, State::available);
    EXPECT_EQ(manager.acquireLock("s1", "agent-a").controlState, State::agentLocked);
}

TEST_F(SessionLockManagerTest, ReleaseByAnotherAgentChangesNothing) {
    SessionLockManager manager = makeManager();
    const SessionLockRecord held = manager.acquireLock("s1", "agent-a");
    testing::setModificationTime(lockFile("s1"), kNow - 50);
    const std::string before = testing::readRaw(lockFile("s1")).value();
    EXPECT_EQ(manager.releaseLock("s1", "agent-b"), held);
    EXPECT_EQ(testing::readRaw(lockFile("s1")), before);
    struct stat st {};
    ASSERT_EQ(::stat(lockFile("s1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(kNow - 50)) << "nothing was written";

    EXPECT_EQ(manager.releaseLock("s1", "agent-a").controlState, State::available);
}

TEST_F(SessionLockManagerTest, CheckpointSurvivesAgentLocksUntilNextTakeover) {
    SessionLockManager manager = makeManager();
    manager.initiateTakeover("s1", "alice", "fixing a dialog");
    EXPECT_EQ(manager.releaseTakeover("s1", "form filled").lastVerifiedCheckpoint, "form filled");
    EXPECT_EQ(manager.acquireLock("s1", "agent-a").lastVerifiedCheckpoint, "form filled");
    const SessionLockRecord released = manager.releaseLock("s1", "agent-a");
    EXPECT_EQ(released.controlState, State::available);
    EXPECT_EQ(released.lastVerifiedCheckpoint, "form filled");
    EXPECT_EQ(manager.initiateTakeover("s1", "bob").lastVerifiedCheckpoint, std::nullopt);
}

TEST_F(SessionLockManagerTest, OnlyAFreeLockFileWithoutACheckpointIsRemoved) {
    struct Case {
        const char* label;
        std::function<void(SessionLockManager&)> plant;  // empty: no file at all
        bool removed;
    };
    const Case kCases[] = {
        {"no file", {}, false},
        {"released", [](SessionLockManager& m) { m.acquireLock("s1", "agent-a"); m.releaseLock("s1", "agent-a"); },
         true},
        {"stale agent lock", [this](SessionLockManager&) { writeRecord(agentLock(kDeadPid, "x")); }, true},
        {"live agent lock", [](SessionLockManager& m) { m.acquireLock("s1", "agent-b"); }, false},
        {"takeover", [](SessionLockManager& m) { m.initiateTakeover("s1", "alice"); }, false},
        {"released with a checkpoint", [](SessionLockManager& m) { m.releaseTakeover("s1", "form filled"); },
         false},
        {"undecodable", [this](SessionLockManager&) { writeRecord(agentLock(kDeadPid, "x"));
                                                       testing::writeRaw(lockFile("s1"), "{not json"); },
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        SessionLockManager manager = makeManager();
        ::unlink(lockFile("s1").c_str());
        if (c.plant) {
            ASSERT_NO_FATAL_FAILURE(c.plant(manager));
        }
        const std::optional<std::string> before = testing::readRaw(lockFile("s1"));
        EXPECT_EQ(manager.removeLockFileIfFree("s1"), c.removed);
        if (c.removed) {
            EXPECT_FALSE(testing::exists(lockFile("s1")));
            EXPECT_EQ(manager.acquireLock("s1", "agent-c").lockedBy, "agent-c") << "the scope is still usable";
        } else {
            EXPECT_EQ(testing::readRaw(lockFile("s1")), before);
        }
    }
}

TEST_F(SessionLockManagerTest, UndecodableFileIsASerializationErrorThatNamesTheFileAndTheWayOut) {
    SessionLockManager manager = makeManager();
    for (const std::string& content :
         std::vector<std::string>{"", "{}", "{not json", R"({"session_id":"s1","control_state":"locked"})",
                                  R"({"control_state":"available"})", R"({"session_id":1,"control_state":[]})"}) {
        SCOPED_TRACE(content);
        ASSERT_NO_FATAL_FAILURE(writeRecord(agentLock(kOwnPid, kInstance)));
        testing::writeRaw(lockFile("s1"), content);
        const ServiceError error =
            expectServiceError([&] { (void)manager.getStatus("s1"); }, ServiceError::Case::serializationError);
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("SERIALIZATION_ERROR: Session lock file '" + lockFile("s1") + "' cannot be read (", 0),
                  0u)
            << message;
        EXPECT_TRUE(message.ends_with(
            "). Next: move the file aside; that releases the session's lock and any takeover it records."))
            << message;
        EXPECT_EQ(manager.releaseLock("s1", "agent-a").controlState, State::available);
        EXPECT_EQ(testing::readRaw(lockFile("s1")), content) << "release leaves it alone";
        EXPECT_EQ(manager.acquireLock("s1", "agent-a").controlState, State::agentLocked);
        EXPECT_EQ(readRecord("s1").lockedBy, "agent-a");
    }
}

TEST_F(SessionLockManagerTest, StaleTemporariesOfKilledWritesGoWhenTheDirectoryIsFirstChecked) {
    ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    const std::string stale = base_ + "/session-lock-s1.json.tmp-0123456789abcdef";
    const std::string fresh = base_ + "/session-lock-s2.json.tmp-fedcba9876543210";
    const std::string other = base_ + "/notes.json.tmp-0123456789abcdef";
    for (const std::string& path : {stale, fresh, other}) testing::writeRaw(path, "{");
    // The clock stands 900 s (the lock lifetime) and a moment after the
    // stale one was last written, and just before the fresh one's lifetime ends.
    const struct timespec old[2] = {{static_cast<time_t>(kNow) - 901, 0}, {static_cast<time_t>(kNow) - 901, 0}};
    const struct timespec recent[2] = {{static_cast<time_t>(kNow) - 899, 0}, {static_cast<time_t>(kNow) - 899, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), recent, 0), 0);
    SessionLockManager manager = makeManager();
    (void)manager.acquireLock("s3", "agent-a");
    EXPECT_FALSE(testing::exists(stale));
    EXPECT_TRUE(testing::exists(fresh));
    EXPECT_TRUE(testing::exists(other)) << "not a lock file's temporary";
}

TEST_F(SessionLockManagerTest, NegativeTtlIsStaleAtOnce) {
    SessionLockManager manager = makeManager();
    EXPECT_EQ(manager.acquireLock("s1", "agent-a", -1).expiresAt, kNow - 1);
    EXPECT_EQ(manager.getStatus("s1").controlState, State::available);
    EXPECT_EQ(manager.acquireLock("s1", "agent-b").lockedBy, "agent-b");
}

TEST_F(SessionLockManagerTest, SessionIdsFollowTheReferenceStoreRule) {
    SessionLockManager manager = makeManager();
    for (const std::string& id :
         std::vector<std::string>{"", "../escape", "a/b", "with space", "lock-demo", std::string(129, 'x')}) {
        SCOPED_TRACE(id);
        const auto kind = ServiceError::Case::invalidSessionId;
        const ServiceError error = expectServiceError([&] { (void)manager.getStatus(id); }, kind);
        EXPECT_EQ(error.code(), "INVALID_SESSION_ID");
        EXPECT_EQ(error.text("sessionId"), id);
        expectServiceError([&] { manager.acquireLock(id, "a"); }, kind);
        expectServiceError([&] { manager.releaseLock(id, "a"); }, kind);
        expectServiceError([&] { manager.initiateTakeover(id, "alice"); }, kind);
        expectServiceError([&] { manager.releaseTakeover(id); }, kind);
    }
    EXPECT_FALSE(testing::exists(base_));
    EXPECT_FALSE(testing::exists(tmp_ / "escape.json"));
}

// A remote commander session locks "commander-" + operator key id + "-" +
// UUID, which passes the reference store's 64 for the broker's operator.
TEST_F(SessionLockManagerTest, LockIdsMayBeTwiceAsLongAsReferenceSessionIds) {
    SessionLockManager manager = makeManager();
    const std::string brokerScope = "commander-op_local_app_broker-0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string longest(128, 'x');
    for (const std::string& id : {brokerScope, longest}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(manager.acquireLock(id, "agent-a").lockedBy, "agent-a");
        EXPECT_TRUE(testing::exists(lockFile(id)));
    }
    EXPECT_TRUE(ReferenceStore::sessionIdRuleViolation(std::string(65, 'x')).has_value());
}

TEST_F(SessionLockManagerTest, InsecureStorageFailsClosed) {
    const auto insecure = ServiceError::Case::insecureStorage;
    {
        SCOPED_TRACE("directory of another user");
        ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
        SessionLockManager foreign = makeManager(testing::foreignUid());
        const ServiceError error = expectServiceError([&] { (void)foreign.getStatus("s1"); }, insecure);
        EXPECT_NE(error.textOr("reason").find("owned by UID " + std::to_string(::getuid())),
                  std::string::npos)
            << error.what();
        expectServiceError([&] { foreign.acquireLock("s1", "a"); }, insecure);
        expectServiceError([&] { foreign.initiateTakeover("s1", "alice"); }, insecure);
        EXPECT_TRUE(testing::directoryNames(base_).empty());
        ASSERT_EQ(::rmdir(base_.c_str()), 0);
    }
    {
        SCOPED_TRACE("directory is a symbolic link");
        const std::string real = tmp_ / "real";
        ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(real.c_str(), base_.c_str()), 0);
        SessionLockManager manager = makeManager();
        expectServiceError([&] { (void)manager.getStatus("s1"); }, insecure);
        expectServiceError([&] { manager.acquireLock("s1", "a"); }, insecure);
        EXPECT_TRUE(testing::directoryNames(real).empty());
        ASSERT_EQ(::unlink(base_.c_str()), 0);
    }
    {
        SCOPED_TRACE("lock file is a symbolic link");
        ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
        const std::string target = tmp_ / "planted.json";
        testing::writeRaw(target, R"({"session_id":"s1","control_state":"available"})");
        ASSERT_EQ(::symlink(target.c_str(), lockFile("s1").c_str()), 0);
        SessionLockManager manager = makeManager();
        expectServiceError([&] { (void)manager.getStatus("s1"); }, insecure);
        expectServiceError([&] { manager.acquireLock("s1", "a"); }, insecure);
        expectServiceError([&] { manager.releaseLock("s1", "a"); }, insecure);
        // A person's takeover replaces the link itself, never its target.
        manager.initiateTakeover("s1", "alice");
        EXPECT_EQ(testing::readRaw(target), R"({"session_id":"s1","control_state":"available"})");
        EXPECT_EQ(manager.getStatus("s1").controlState, State::humanTakeover);
    }
}

TEST_F(SessionLockManagerTest, LockFileOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to uid 65534";
    SessionLockManager manager = makeManager();
    manager.acquireLock("s1", "agent-a");
    ASSERT_EQ(::chown(lockFile("s1").c_str(), 65534, 65534), 0);
    expectServiceError([&] { (void)manager.getStatus("s1"); }, ServiceError::Case::insecureStorage);
}

TEST(SessionLockManagerStaticTest, ProcessLiveness) {
    EXPECT_TRUE(SessionLockManager::defaultIsProcessAlive(static_cast<int32_t>(::getpid())));
    EXPECT_FALSE(SessionLockManager::defaultIsProcessAlive(0));
    EXPECT_FALSE(SessionLockManager::defaultIsProcessAlive(-1));
    // Process 1 exists; for a normal user it belongs to someone else (EPERM), still alive.
    EXPECT_TRUE(SessionLockManager::defaultIsProcessAlive(1));
    const pid_t child = testing::startChild([] { return 0; });
    ASSERT_EQ(testing::waitChild(child), 0);
    EXPECT_FALSE(SessionLockManager::defaultIsProcessAlive(child)) << "reaped";
}

// The default pid is asked of the kernel once per process: a child forked
// from a process that already renewed its lock must still write its own pid,
// not renew in its parent's name.
TEST_F(SessionLockManagerTest, AForkedChildNeverRenewsUnderItsParentsPid) {
    SessionLockManager manager(base_, 900, kInstance, nullptr, nullptr, clock_, ::getuid());
    const int32_t parent = static_cast<int32_t>(::getpid());
    ASSERT_EQ(manager.acquireLock("s1", "agent-a").ownerPID, parent);
    ASSERT_EQ(manager.acquireLock("s1", "agent-a").ownerPID, parent);  // renewed from what it kept
    for (int generation = 0; generation < 2; ++generation) {
        SCOPED_TRACE(generation == 0 ? "child" : "grandchild");
        const int code = testing::runInChild([&] {
            const auto renewsAsItself = [&] {
                const int32_t self = static_cast<int32_t>(::getpid());
                return manager.acquireLock("s1", "agent-a").ownerPID == self &&
                       readRecord("s1").ownerPID == self && manager.acquireLock("s1", "agent-a").ownerPID == self;
            };
            if (!renewsAsItself()) return 1;
            if (generation == 0) return 0;
            return testing::runInChild([&] { return renewsAsItself() ? 0 : 2; });
        });
        EXPECT_EQ(code, 0);
        // The parent's own renewal takes the lock back under its pid.
        EXPECT_EQ(manager.acquireLock("s1", "agent-a").ownerPID, parent);
    }
}

TEST(SessionLockManagerStaticTest, ProcessServerInstanceIdIsOneLowerCaseUuid) {
    const std::string& id = SessionLockManager::processServerInstanceId();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(&id, &SessionLockManager::processServerInstanceId());
    ManualClock clock;
    const SessionLockManager manager("/nonexistent", 900, id, nullptr, nullptr, clock, ::getuid());
    EXPECT_EQ(manager.serverInstanceId(), id);
}

// One process is inside acquireLock's read-modify-write (paused in its
// liveness check) while a second writes a takeover: the takeover waits for the
// flock and lands last, and a third process cannot lock over it.
TEST_F(SessionLockManagerTest, TakeoverFromAnotherProcessIsNeverOverwritten) {
    writeRecord(agentLock(424242, "old-instance"));
    int entered[2];
    int proceed[2];
    ASSERT_EQ(::pipe(entered), 0);
    ASSERT_EQ(::pipe(proceed), 0);

    const pid_t agent = testing::startChild([&] {
        SessionLockManager manager(
            base_, 900, "agent-instance", [] { return static_cast<int32_t>(::getpid()); },
            [&](int32_t) {
                char byte = 'x';
                (void)::write(entered[1], &byte, 1);
                (void)::read(proceed[0], &byte, 1);
                return false;  // the old owner is gone
            },
            clock_, ::getuid());
        return manager.acquireLock("s1", "agent-c").controlState == State::agentLocked ? 0 : 1;
    });
    char byte = 0;
    ASSERT_EQ(::read(entered[0], &byte, 1), 1);

    // The agent holds the companion lock while it decides.
    const std::string companion = base_ + "/.session-locks.lock";
    const int probe = ::open(companion.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(probe);

    const pid_t person = testing::startChild([&] {
        SessionLockManager manager(base_, 900, "person-instance", nullptr, nullptr, clock_, ::getuid());
        return manager.initiateTakeover("s1", "alice", "checking the form").controlState ==
                       State::humanTakeover
                   ? 0
                   : 1;
    });
    ASSERT_EQ(::write(proceed[1], &byte, 1), 1);
    EXPECT_EQ(testing::waitChild(agent), 0);
    EXPECT_EQ(testing::waitChild(person), 0);

    const int third = testing::runInChild([&] {
        SessionLockManager manager(base_, 900, "third-instance", nullptr, nullptr, clock_, ::getuid());
        try {
            manager.acquireLock("s1", "agent-d");
        } catch (const ServiceError& error) {
            return error.kind() == ServiceError::Case::humanTakeoverActive &&
                           error.text("reason") == "checking the form"
                       ? 2
                       : 3;
        }
        return 0;
    });
    EXPECT_EQ(third, 2) << "the third process sees the takeover and cannot lock over it";

    const int observer = testing::runInChild([&] {
        SessionLockManager manager(base_, 900, "observer", nullptr, nullptr, clock_, ::getuid());
        const SessionLockRecord status = manager.getStatus("s1");
        return status.controlState == State::humanTakeover && status.lockedBy == "alice" ? 0 : 1;
    });
    EXPECT_EQ(observer, 0);
    EXPECT_EQ(readRecord("s1").controlState, State::humanTakeover);
    for (const int fd : {entered[0], entered[1], proceed[0], proceed[1]}) ::close(fd);
}

}  // namespace
}  // namespace kestrane
