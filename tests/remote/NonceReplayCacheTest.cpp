#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"
#include "core/RemoteError.h"
#include "remote/RemoteTestSupport.h"
#include "remote/approval/NonceReplayCache.h"
#include "support/Environment.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using namespace testing;

constexpr const char* kReplay = "Replay detected: approval nonce has already been used.";

// A 32-digit nonce numbered `n`.
std::string nonce(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%032x", n);
    return buffer;
}

void expectRefusal(const std::function<void()>& action, std::string_view reason) {
    expectRemoteError(action, RemoteError::signatureVerifyFailed(std::string(reason)));
}

NonceReplayCache memoryCache(int64_t capacity = 4096, double ttl = 900) {
    return NonceReplayCache(capacity, ttl, std::nullopt, ::getuid());
}

TEST(NonceReplayCacheTest, NonceFormIs32To128HexDigits) {
    EXPECT_TRUE(NonceReplayCache::isValidNonceHex(std::string(32, 'a')));
    EXPECT_TRUE(NonceReplayCache::isValidNonceHex(std::string(128, 'F')));
    EXPECT_TRUE(NonceReplayCache::isValidNonceHex("0123456789abcdefABCDEF0123456789"));
    for (const std::string& bad :
         {std::string(31, 'a'), std::string(129, 'a'), std::string(31, 'a') + "g", std::string(31, 'a') + " ",
          " " + std::string(32, 'a'), std::string(30, 'a') + "\xC3\xA9", std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(NonceReplayCache::isValidNonceHex(bad));
        NonceReplayCache cache = memoryCache();
        expectRefusal([&] { cache.checkAndRecord(bad, 1000); },
                      "Nonce must be at least 32 hexadecimal characters (128 bits).");
    }
}

TEST(NonceReplayCacheTest, ANonceIsRefusedWithinItsLifetimeInAnyLetterCase) {
    NonceReplayCache cache = memoryCache();
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
    cache.checkAndRecord(upper, 1000);
    expectRefusal([&] { cache.checkAndRecord("abcdef0123456789abcdef0123456789", 1000); }, kReplay);
    expectRefusal([&] { cache.checkAndRecord(upper, 1899.9); }, kReplay);
    EXPECT_NO_THROW(cache.checkAndRecord(upper, 1900));
}

TEST(NonceReplayCacheTest, ANonFiniteClockRecordsNothing) {
    NonceReplayCache cache = memoryCache();
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        expectRefusal([&] { cache.checkAndRecord(nonce(1), bad); },
                      "Invalid timestamp on signed approval nonce check.");
    }
    EXPECT_EQ(cache.activeCount(1000), 0u);
    EXPECT_NO_THROW(cache.checkAndRecord(nonce(1), 1000));
}

TEST(NonceReplayCacheTest, AtCapacityTheOldestIsEvicted) {
    NonceReplayCache cache = memoryCache(2);
    cache.checkAndRecord(nonce(1), 1000);
    cache.checkAndRecord(nonce(2), 1001);
    cache.checkAndRecord(nonce(3), 1002);  // evicts 1
    expectRefusal([&] { cache.checkAndRecord(nonce(2), 1003); }, kReplay);
    EXPECT_NO_THROW(cache.checkAndRecord(nonce(1), 1004));  // evicts 2
    EXPECT_NO_THROW(cache.checkAndRecord(nonce(2), 1005));
    EXPECT_EQ(cache.activeCount(1005), 2u);
}

TEST(NonceReplayCacheTest, CapacityAndLifetimeFloors) {
    NonceReplayCache one = memoryCache(0, -5);
    one.checkAndRecord(nonce(1), 1000);
    EXPECT_NO_THROW(one.checkAndRecord(nonce(1), 1000));  // lifetime 0: expired at once
    NonceReplayCache nan = memoryCache(-3, std::numeric_limits<double>::quiet_NaN());
    nan.checkAndRecord(nonce(1), 1000);
    nan.checkAndRecord(nonce(2), 1000);
    EXPECT_EQ(nan.activeCount(999), 1u);
}

TEST(NonceReplayCacheTest, AClockStepBackKeepsLiveEntriesAndResetsOnceEmpty) {
    NonceReplayCache cache = memoryCache(4096, 900);
    cache.checkAndRecord(nonce(1), 1000);  // expires 1900
    cache.checkAndRecord(nonce(2), 500);   // stepped back: expires 1400, queued after 1
    expectRefusal([&] { cache.checkAndRecord(nonce(1), 600); }, kReplay);
    // At 1500 entry 2 has expired although entry 1 still heads the queue: only
    // the full pass after a step back finds it.
    EXPECT_EQ(cache.activeCount(1500), 1u);
    EXPECT_NO_THROW(cache.checkAndRecord(nonce(2), 1500));
    // Everything expired: the table empties, and the clock state starts over.
    EXPECT_EQ(cache.activeCount(5000), 0u);
    cache.checkAndRecord(nonce(3), 100);
    expectRefusal([&] { cache.checkAndRecord(nonce(3), 200); }, kReplay);
}

TEST(NonceReplayCacheTest, TheQueueIsCompactedInBatches) {
    NonceReplayCache cache = memoryCache(4096, 1e9);
    for (int i = 0; i < 20000; ++i) {
        cache.checkAndRecord(nonce(i), 1000 + i);
        ASSERT_LE(cache.queueLength(), 8192u) << i;
    }
    EXPECT_EQ(cache.activeCount(30000), 4096u);
    NonceReplayCache expiring = memoryCache(4096, 10);
    for (int i = 0; i < 5000; ++i) expiring.checkAndRecord(nonce(i), 1000 + i);
    EXPECT_LT(expiring.queueLength(), 1024u);
    EXPECT_EQ(expiring.activeCount(5999), 10u);
}

class PersistentCacheTest : public ::testing::Test {
  protected:
    [[nodiscard]] NonceReplayCache cache() const { return NonceReplayCache(4096, 900, file, ::getuid()); }

    TempDir dir{"nonces"};
    std::string directory = dir / "remote";
    std::string file = directory + "/used-nonces.json";
};

TEST_F(PersistentCacheTest, TwoCachesOverOneFileShareNonces) {
    NonceReplayCache first = cache();
    NonceReplayCache second = cache();
    first.checkAndRecord(nonce(7), 1000);
    expectRefusal([&] { second.checkAndRecord(nonce(7), 1001); }, kReplay);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(directory + "/.used-nonces.lock"), 0600u);
    const std::string content = readFile(file);
    EXPECT_EQ(parseJson(content), (Json{{nonce(7), 1900.0}}));
    EXPECT_EQ(content.find(' '), std::string::npos);
    second.checkAndRecord("ABCDEF0123456789ABCDEF0123456789", 1002);
    EXPECT_TRUE(parseJson(readFile(file)).contains("abcdef0123456789abcdef0123456789"));
    EXPECT_EQ(cache().activeCount(1003), 2u);
}

TEST_F(PersistentCacheTest, ARefusedNonceLeavesTheFileByteForByte) {
    NonceReplayCache c = cache();
    c.checkAndRecord(nonce(1), 1000);
    c.checkAndRecord(nonce(2), 1000.25);
    const std::string before = readFile(file);
    expectRefusal([&] { c.checkAndRecord(nonce(1), 1100); }, kReplay);
    expectRefusal([&] { cache().checkAndRecord(nonce(2), 1100); }, kReplay);
    expectRefusal([&] { c.checkAndRecord("xyz", 1100); },
                  "Nonce must be at least 32 hexadecimal characters (128 bits).");
    EXPECT_EQ(readFile(file), before);
}

TEST_F(PersistentCacheTest, MergeSkipsBadEntriesAndExpiredOnes) {
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    writeFile(file, writeJson(Json{{nonce(1), 2000.0},
                                   {nonce(2), 999.0},
                                   {"nothex", 5000.0},
                                   {nonce(3), "later"},
                                   {"ABCDEF0123456789ABCDEF0123456789", 3000.0}}));
    NonceReplayCache c = cache();
    expectRefusal([&] { c.checkAndRecord(nonce(1), 1000); }, kReplay);
    expectRefusal([&] { c.checkAndRecord("abcdef0123456789abcdef0123456789", 1000); }, kReplay);
    EXPECT_NO_THROW(c.checkAndRecord(nonce(2), 1000));
    EXPECT_NO_THROW(c.checkAndRecord(nonce(3), 1000));
    const Json saved = parseJson(readFile(file));
    EXPECT_FALSE(saved.contains("nothex"));
    EXPECT_EQ(saved.size(), 4u);
}

TEST_F(PersistentCacheTest, UnusableFilesAreIgnoredAndReplacedByAPrivateRegularFile) {
    const std::function<void()> kDamage[] = {
        [&] { writeFile(file, "{not json"); },
        [&] { writeFile(file, "[1,2]"); },
        [&] {
            writeFile(dir / "elsewhere.json", writeJson(Json{{nonce(1), 5000.0}}));
            if (::symlink((dir / "elsewhere.json").c_str(), file.c_str()) != 0)
                throw std::runtime_error("symlink");
        },
        [&] {
            writeFile(file, writeJson(Json{{nonce(1), 5000.0}}));
            if (!isRoot()) return;  // a foreign owner needs root; the other cases still run
            if (::chown(file.c_str(), foreignUid(), foreignUid()) != 0) throw std::runtime_error("chown");
        },
    };
    int index = 0;
    for (const auto& damage : kDamage) {
        SCOPED_TRACE(index++);
        ::unlink(file.c_str());
        ::mkdir(directory.c_str(), 0700);
        damage();
        const bool foreignCase = index == 4;
        NonceReplayCache c = cache();
        if (foreignCase && !isRoot()) {
            expectRefusal([&] { c.checkAndRecord(nonce(1), 1000); }, kReplay);
            continue;
        }
        EXPECT_NO_THROW(c.checkAndRecord(nonce(1), 1000));
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::getuid());
    }
}

TEST_F(PersistentCacheTest, AnUnsafeDirectoryIsRefusedWithTheApprovalStoreErrors) {
    ::mkdir((dir / "real").c_str(), 0700);
    ASSERT_EQ(::symlink((dir / "real").c_str(), directory.c_str()), 0);
    NonceReplayCache c = cache();
    EXPECT_ANY_THROW(c.checkAndRecord(nonce(1), 1000));
    EXPECT_FALSE(exists(dir / "real/used-nonces.json"));
}

TEST_F(PersistentCacheTest, ProcessesRacingForOneNonceLeaveOneWinner) {
    const std::vector<int> statuses = raceInChildren(8, [&](int) {
        NonceReplayCache c = cache();
        try {
            c.checkAndRecord(nonce(42), 1000);
            return 0;
        } catch (const RemoteError&) {
            return 1;
        }
    });
    int winners = 0;
    for (int status : statuses) {
        EXPECT_TRUE(status == 0 || status == 1) << status;
        winners += status == 0 ? 1 : 0;
    }
    EXPECT_EQ(winners, 1);
}

TEST(NonceReplayCacheDefaultsTest, DefaultFileIsInTheRemoteDirectoryOfTheRuntimeDirectory) {
    MapEnvironment environment;
    environment.set("TMPDIR", "/var/tmp");
    EXPECT_EQ(NonceReplayCache::defaultStorageFileURL(501, environment),
              "/var/tmp/orvanto-kestrane-501/remote/used-nonces.json");
}

TEST_F(PersistentCacheTest, StaleTemporariesOfKilledSavesGoWhenTheFileIsFirstRead) {
    cache().checkAndRecord(nonce(1), 1'700'000'000);
    const std::string stale = file + ".tmp.6B1F3C8A-0000-4000-8000-000000000000";
    const std::string fresh = file + ".tmp.6B1F3C8A-0000-4000-8000-000000000001";
    const auto age = [&](const std::string& path, time_t when) {
        writeFile(path, "{");
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // The cache's lifetime is 900 s.
    age(stale, 1'700'000'000 - 901);
    age(fresh, 1'700'000'000 - 899);
    cache().checkAndRecord(nonce(2), 1'700'000'000);
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(fresh));
}

}  // namespace
}  // namespace kestrane
