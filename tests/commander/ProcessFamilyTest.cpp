#include "commander/process/ProcessFamily.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "TestSupport/ChildProcess.h"
#include "commander/ProcessTestSupport.h"
#include "commander/process/ProcFiles.h"
#include "support/Files.h"
#include "support/ProcessFacts.h"

namespace kestrane {
namespace {

// A child of this test process that starts `sleep 300` in a session of its
// own and writes the sleeper's pid on `pipe`; with `leave`, the child then
// exits, so the sleeper is adopted by this process (a subreaper), else it
// waits for it.
pid_t startFamily(int pipe, bool leave) {
    return testing::startChild([pipe, leave] {
        const pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::setsid();
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(pipe, &sleeper, sizeof sleeper);
        if (leave) return 0;
        int status = 0;
        ::waitpid(sleeper, &status, 0);
        return 0;
    });
}

pid_t readPid(int fd) {
    pid_t pid = -1;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1 || ::read(fd, &pid, sizeof pid) != sizeof pid) return -1;
    return pid;
}

// A family is found through the kernel's children lists, from a living root
// down, or, once the root is gone, among the server's adopted children;
// either way a member in a session of its own is killed and collected.
TEST(ProcessFamilyTest, KillsTheTreeOfALivingRootAndTheAdoptedFamilyOfAGoneOne) {
    if (!ProcFiles::childrenListed()) GTEST_SKIP() << "this kernel lists no children in /proc";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    for (const bool rootGone : {false, true}) {
        SCOPED_TRACE(rootGone ? "the root is gone" : "the root lives");
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        const UniqueFd readEnd(pipe[0]);
        const UniqueFd writeEnd(pipe[1]);
        const pid_t root = startFamily(writeEnd.get(), rootGone);
        const uint64_t started = Proc::startTimeOf(root);
        const pid_t sleeper = readPid(readEnd.get());
        ASSERT_GT(sleeper, 0);
        if (rootGone) {
            EXPECT_EQ(testing::waitChild(root), 0);
        }
        ProcessFamily::LeaderSet leaders;
        const ProcessFamily::Orphans orphans{::getpid(), ::getsid(0), started, &leaders};
        EXPECT_EQ(ProcessFamily::killFamily(rootGone ? 0 : root, orphans), rootGone ? 1 : 2);
        EXPECT_TRUE(testing::waitForExit(sleeper, 30));
        if (!rootGone) {
            EXPECT_EQ(testing::waitChild(root), 128);  // killed
        }
        // The adopted sleeper was collected by the kill itself.
        EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), -1);
    }
}

}  // namespace
}  // namespace kestrane
