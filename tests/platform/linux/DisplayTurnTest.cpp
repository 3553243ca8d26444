#include "platform/linux/hud/DisplayTurn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"
#include "support/Files.h"
#include "support/Time.h"

namespace kestrane::platform::linux_host {
namespace {

using kestrane::testing::TempDir;

constexpr std::string_view kDisplay = ":7";

// The helpers of several servers on one display, each a DisplayTurn of its
// own in one runtime directory: flock treats each one's descriptors apart,
// as it does another process's.
class DisplayTurnTest : public ::testing::Test {
  protected:
    std::unique_ptr<DisplayTurn> helper(const std::string& pid) {
        return std::make_unique<DisplayTurn>(dir.path(), kDisplay, pid, clock);
    }
    std::string waitingFile(const std::string& pid) const {
        return dir / ("approval-panel-" + DisplayTurn::keyOf(kDisplay) + ".wait-" + pid);
    }
    // A waiting file as a helper of the last version leaves it: empty,
    // locked while that helper lives, dated `age` seconds before now.
    UniqueFd lastVersionWaiter(const std::string& pid, double age) {
        const std::string path = waitingFile(pid);
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        setAge(path, age);
        return fd;
    }
    void setAge(const std::string& path, double age) const {
        const double when = clock.now() - age;
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                   {.tv_sec = static_cast<time_t>(when),
                                    .tv_nsec = static_cast<long>((when - static_cast<double>(static_cast<time_t>(when))) * 1e9)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    TempDir dir{"display-turn"};
    ManualClock clock;
};

TEST_F(DisplayTurnTest, TheTurnGoesToTheHelperThatBeganWaitingFirst) {
    auto a = helper("100");
    auto b = helper("200");
    auto c = helper("050");
    ASSERT_TRUE(a->take(1));
    // c's pid sorts first and its panel came later: arrival decides.
    clock.advance(1);
    EXPECT_FALSE(b->take(1));
    clock.advance(1);
    EXPECT_FALSE(c->take(1));
    a->release();
    EXPECT_FALSE(c->take(1));
    EXPECT_TRUE(b->take(1));
    EXPECT_FALSE(c->take(1));
    b->release();
    EXPECT_TRUE(c->take(1));
}

TEST_F(DisplayTurnTest, AHelperThatGivesTheTurnUpWaitsBehindThoseWaitingAndIsCounted) {
    auto b = helper("200");
    auto a = helper("100");
    ASSERT_TRUE(b->take(1));
    clock.advance(1);
    ASSERT_FALSE(a->take(1));
    // b's panel was decided and its server asks again at once: a goes first.
    b->release();
    clock.advance(0.01);
    EXPECT_FALSE(b->take(3));
    EXPECT_TRUE(a->take(1));
    // a's panel counts what b's server has waiting.
    EXPECT_EQ(a->requestsWaiting(), 3u);
    a->release();
    EXPECT_TRUE(b->take(3));
    EXPECT_EQ(b->requestsWaiting(), 0u);
}

TEST_F(DisplayTurnTest, TheHolderCountsEveryWaitingRequestAsEachFileSaysIt) {
    auto holder = helper("100");
    auto two = helper("200");
    ASSERT_TRUE(holder->take(1));
    ASSERT_FALSE(two->take(2));
    const UniqueFd lastVersion = lastVersionWaiter("300", 1);
    // A file of nonsense that a live process holds still counts once.
    const UniqueFd odd = lastVersionWaiter("400", 1);
    ASSERT_EQ(::pwrite(odd.get(), "many\n", 5, 0), 5);
    EXPECT_EQ(holder->requestsWaiting(), 2u + 1u + 1u);
    // More of its server's requests queue up, then some are decided.
    EXPECT_FALSE(two->take(7));
    EXPECT_EQ(holder->requestsWaiting(), 7u + 1u + 1u);
    EXPECT_FALSE(two->take(4));
    EXPECT_EQ(holder->requestsWaiting(), 4u + 1u + 1u);
    two->release();
    EXPECT_EQ(holder->requestsWaiting(), 2u);
}

TEST_F(DisplayTurnTest, TheHolderRemovesWaitingFilesNoLiveHelperHolds) {
    auto holder = helper("100");
    ASSERT_TRUE(holder->take(1));
    auto live = helper("200");
    ASSERT_FALSE(live->take(2));
    // A helper killed while it waited: the kernel dropped its lock.
    const pid_t child = kestrane::testing::startChild([&] {
        DisplayTurn killed(dir.path(), kDisplay, "300", clock);
        if (killed.take(5)) return 1;
        ::raise(SIGKILL);
        return 2;
    });
    ASSERT_EQ(kestrane::testing::waitChild(child), 128);
    ASSERT_TRUE(kestrane::testing::exists(waitingFile("300")));
    // One that died while it wrote its file, long ago, and one writing now.
    const std::string abandoned = waitingFile("400") + ".new";
    const std::string writing = waitingFile("500") + ".new";
    kestrane::testing::writeFile(abandoned, "");
    setAge(abandoned, 60);
    kestrane::testing::writeFile(writing, "");

    EXPECT_EQ(holder->requestsWaiting(), 2u);
    EXPECT_FALSE(kestrane::testing::exists(waitingFile("300")));
    EXPECT_FALSE(kestrane::testing::exists(abandoned));
    EXPECT_TRUE(kestrane::testing::exists(writing));
    EXPECT_TRUE(kestrane::testing::exists(waitingFile("200")));
}

TEST_F(DisplayTurnTest, AWaiterOfTheLastVersionGoesByItsFilesTime) {
    struct Case {
        const char* name;
        double lastVersionAge;  // its file's age when the other starts to wait
        bool otherTakes;
    };
    const Case cases[] = {
        {.name = "waited longer", .lastVersionAge = 5, .otherTakes = false},
        {.name = "came later", .lastVersionAge = -5, .otherTakes = true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto holder = helper("100");
        auto other = helper("200");
        ASSERT_TRUE(holder->take(1));
        const UniqueFd lastVersion = lastVersionWaiter("300", row.lastVersionAge);
        ASSERT_FALSE(other->take(1));
        holder->release();
        EXPECT_EQ(other->take(1), row.otherTakes);
        other->release();
        ::unlink(waitingFile("300").c_str());
    }
}

TEST_F(DisplayTurnTest, AnOlderWaiterThatLeavesTheTurnFreeIsPassedOver) {
    auto holder = helper("100");
    auto stopped = helper("200");
    auto younger = helper("300");
    ASSERT_TRUE(holder->take(1));
    ASSERT_FALSE(stopped->take(1));
    clock.advance(1);
    ASSERT_FALSE(younger->take(1));
    holder->release();
    // `stopped` never looks again (its process was stopped).
    EXPECT_FALSE(younger->take(1));
    clock.advance(DisplayTurn::kPassOverSeconds - 0.1);
    EXPECT_FALSE(younger->take(1));
    clock.advance(0.2);
    EXPECT_TRUE(younger->take(1));
    EXPECT_FALSE(stopped->take(1));
}

TEST(DisplayTurnKeyTest, EveryNameOfOneDisplayGivesOneKey) {
    struct Case {
        const char* display;
        const char* key;
    };
    const Case cases[] = {
        {":0", "%3A0"},
        {":0.1", "%3A0"},
        {"unix:0", "%3A0"},
        {"localhost:10.0", "localhost%3A10"},
        {"/tmp/launch-x/org.x:0", "%2Ftmp%2Flaunch-x%2Forg.x%3A0"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.display);
        EXPECT_EQ(DisplayTurn::keyOf(row.display), row.key);
    }
}

}  // namespace
}  // namespace kestrane::platform::linux_host
