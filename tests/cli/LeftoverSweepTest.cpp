#include "cli/LeftoverSweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "support/Environment.h"
#include "support/ProcessFacts.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

TEST(LeftoverSweepTest, ScratchFolderOwnerReadsOnlyAPlausiblePid) {
    const struct {
        const char* name;
        std::optional<pid_t> owner;
    } cases[] = {
        {"orvanto-proc-scratch-4242-1750000000", 4242},
        {"orvanto-proc-scratch-1-x", 1},
        {"orvanto-proc-scratch-4194304-x", 4194304},
        {"orvanto-proc-scratch-4194305-x", std::nullopt},  // above any pid
        // A folder named by a UUID alone carries no pid, even when its first
        // group is all digits.
        {"orvanto-proc-scratch-12345678-1234-4321-8abc-0123456789ab", std::nullopt},
        {"orvanto-proc-scratch-0042-x", std::nullopt},
        {"orvanto-proc-scratch-4242", std::nullopt},
        {"orvanto-proc-scratch--4242-x", std::nullopt},
        {"orvanto-proc-scratch-42a-x", std::nullopt},
        {"other-4242-x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Proc::scratchFolderOwner(c.name), c.owner) << c.name;
    }
}

void touch(const std::string& path, time_t modified) {
    std::ofstream(path) << "x";
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LeftoverSweepTest, CleanupRemovesLeftoverTemporariesAndScratchFoldersOfDeadServersOnly) {
    const testing::TempDir dir("sweep");
    const std::string home = dir.path() + "/home";
    const std::string runtime = dir.path() + "/orvanto-kestrane-" + std::to_string(::getuid());
    const std::string remote = runtime + "/remote";
    const std::string config = home + "/.orvanto/kestrane";
    fs::create_directories(remote);
    fs::create_directories(config);
    MapEnvironment env({{"TMPDIR", dir.path()}, {"HOME", home}});

    const time_t now = 1'800'000'000;
    const time_t stale = now - 901;
    const time_t fresh = now - 10;
    // No writer holds the remote locks: even a fresh temporary there is a leftover.
    touch(remote + "/.device_identity.json.tmp.6B1F3C8A-0000-4000-8000-000000000000", fresh);
    touch(remote + "/.paired_operators.json.tmp.6B1F3C8A-0000-4000-8000-000000000001", stale);
    touch(remote + "/used-nonces.json.tmp.6B1F3C8A-0000-4000-8000-000000000002", fresh);
    touch(remote + "/device_identity.json", stale);
    // Other temporaries of the configuration directory go by age.
    touch(config + "/.grants.json.tmp-0123456789abcdef", stale);
    touch(config + "/.memory.json.tmp-0123456789abcdef", fresh);
    touch(config + "/local-app-broker.json", stale);
    // The runtime folder's own temporaries go by age, whatever their suffix:
    // reference sessions, snapshot counters, session locks, handover consent.
    for (const char* name : {"session-default.json.tmp.ABC", "session-default.json.tmp-0123456789abcdef",
                             "session-default.counter.tmp.6B1F3C8A-0000-4000-8000-000000000007",
                             "session-lock-default.json.tmp.Q", "session-lock-s1.json.tmp-0123456789abcdef",
                             "handover-consent.json.tmp-0123456789abcdef"}) {
        touch(runtime + "/" + name, stale);
    }
    touch(runtime + "/session-s2.json.tmp.6B1F3C8A-0000-4000-8000-000000000008", fresh);
    touch(runtime + "/session-default.json", stale);  // a record, not a temporary

    // A pid that is surely dead: a child that has been reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string self = std::to_string(::getpid());
    const std::string started = std::to_string(Proc::startTimeOf(::getpid()));
    const std::string scratch = dir.path() + "/orvanto-proc-scratch-";
    const std::string dead = scratch + std::to_string(child) + "-1-6b1f3c8a-0000-4000-8000-000000000003";
    const std::string alive = scratch + self + "-" + started + "-6b1f3c8a-0000-4000-8000-000000000004";
    // A live pid that started at another time: the server that named the
    // folder is gone and its pid was handed out again.
    const std::string reused = scratch + self + "-" + started + "1-6b1f3c8a-0000-4000-8000-000000000006";
    const std::string unnamed = scratch + "6b1f3c8a-0000-4000-8000-000000000005";
    for (const std::string& folder : {dead, alive, reused, unnamed}) fs::create_directories(folder + "/inner");

    LeftoverSweep::sweep(env, ::getuid(), static_cast<double>(now));

    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), dir.path()).string());
    }
    std::sort(left.begin(), left.end());
    const std::string uid = std::to_string(::getuid());
    EXPECT_EQ(left, (std::vector<std::string>{
                        "home/.orvanto/kestrane/.memory.json.tmp-0123456789abcdef",
                        "home/.orvanto/kestrane/local-app-broker.json",
                        "home/.orvanto/kestrane/local-app-broker.lock",
                        "orvanto-kestrane-" + uid + "/remote/.remote.lock",
                        "orvanto-kestrane-" + uid + "/remote/.used-nonces.lock",
                        "orvanto-kestrane-" + uid + "/remote/device_identity.json",
                        "orvanto-kestrane-" + uid + "/session-default.json",
                        "orvanto-kestrane-" + uid + "/session-s2.json.tmp.6B1F3C8A-0000-4000-8000-000000000008",
                    }));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(reused));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(unnamed));
}

TEST(LeftoverSweepTest, ARunningBrokersFreshRecordTemporaryStays) {
    const testing::TempDir dir("sweep");
    const std::string home = dir.path() + "/home";
    const std::string config = home + "/.orvanto/kestrane";
    fs::create_directories(config);
    MapEnvironment env({{"TMPDIR", dir.path()}, {"HOME", home}});
    const time_t now = 1'800'000'000;
    const std::string fresh = config + "/.local-app-broker.json.tmp.6B1F3C8A-0000-4000-8000-000000000000";
    const std::string stale = config + "/.local-app-broker.json.tmp.6B1F3C8A-0000-4000-8000-000000000001";
    touch(fresh, now - 10);
    touch(stale, now - 901);
    // The broker holds its lock for as long as it runs.
    const int lock = ::open((config + "/local-app-broker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    LeftoverSweep::sweep(env, ::getuid(), static_cast<double>(now));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(stale));

    ::close(lock);
    LeftoverSweep::sweep(env, ::getuid(), static_cast<double>(now));
    EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace kestrane
