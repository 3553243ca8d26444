#include "commander/process/ManagedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "commander/ProcessTestSupport.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::outcome;
using testing::TempDir;
using testing::waitForExit;

const std::map<std::string, std::string> kEnvironment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};

class ManagedProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cwd.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(cwd.valid());
        ASSERT_TRUE(stop.valid());
    }
    void TearDown() override {
        for (const auto& entry : started) {
            (void)entry->signalGroupIfRunning(SIGKILL);
            (void)entry->waitReaped(10s);
        }
        const uint64_t one = 1;
        (void)::write(stop.get(), &one, sizeof one);
        for (const auto& entry : started) entry->joinReader(true);
    }

    std::shared_ptr<ManagedProcessEntry> start(const std::vector<std::string>& command, bool pty = false) {
        const std::vector<std::string> arguments(command.begin() + 1, command.end());
        SpawnedChild child = ChildSpawner::spawnProcessGroup(command[0], arguments, cwd.get(), kEnvironment, pty);
        ManagedProcessEntry::Identity identity;
        identity.procSessionId = "proc_test";
        identity.ownerSessionId = "s";
        identity.sequence = started.size() + 1;
        identity.pid = child.pid;
        identity.executable = command[0];
        identity.arguments = arguments;
        identity.cwd = dir.path();
        identity.isPTY = pty;
        auto entry = std::make_shared<ManagedProcessEntry>(identity, std::move(child.writeFd), scheduler);
        entry->startReader(std::move(child.readFd), stop.get());
        started.push_back(entry);
        return entry;
    }

    // The snapshot once the child has ended and its output is read to the end.
    ManagedProcessSnapshot finished(const std::shared_ptr<ManagedProcessEntry>& entry) {
        EXPECT_TRUE(entry->waitReaped(30s));
        entry->joinReader(true);
        return entry->snapshot(0);
    }

    TempDir dir{"managed"};
    UniqueFd cwd;
    UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
    ManualTimerScheduler scheduler;
    std::vector<std::shared_ptr<ManagedProcessEntry>> started;
};

TEST_F(ManagedProcessTest, EndedChildrenReportTheirCodeAndWholeOutput) {
    struct Case {
        std::string label;
        std::string script;
        int32_t exitCode;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"exit 0", "echo hello", 0, "hello\n"},
        {"exit status 3, standard error merged in order", "echo out; echo err >&2; echo again; exit 3", 3,
         "out\nerr\nagain\n"},
        {"ended by SIGTERM", "echo bye; kill -TERM $$", 143, "bye\n"},
        {"ended by SIGKILL", "kill -KILL $$", 137, ""},
        {"runs in the requested directory", "pwd", 0, dir.path() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ManagedProcessSnapshot snapshot = finished(start({"/bin/sh", "-c", c.script}));
        EXPECT_FALSE(snapshot.isRunning);
        EXPECT_EQ(snapshot.exitCode, c.exitCode);
        EXPECT_EQ(snapshot.outputText, c.output);
        EXPECT_EQ(snapshot.nextOffset, c.output.size());
        EXPECT_EQ(snapshot.pgid, snapshot.pid);
    }
}

TEST_F(ManagedProcessTest, InvalidUtf8BecomesReplacementWhileOffsetsCountBytes) {
    const auto entry = start({"/bin/sh", "-c", "printf '\\377ok\\342\\202'"});
    const ManagedProcessSnapshot snapshot = finished(entry);
    EXPECT_EQ(snapshot.outputText, "\xEF\xBF\xBDok\xEF\xBF\xBD");
    EXPECT_EQ(snapshot.nextOffset, 5u);
    // A cursor inside a character.
    const std::string euro = "\xE2\x82\xAC";
    const auto second = start({"/bin/sh", "-c", "printf '\\342\\202\\254'"});
    (void)finished(second);
    EXPECT_EQ(second->snapshot(1).outputText, "\xEF\xBF\xBD\xEF\xBF\xBD");  // two lone continuation bytes
    EXPECT_EQ(second->snapshot(0).outputText, euro);
}

TEST_F(ManagedProcessTest, BackgroundMembersEndWithTheLeader) {
    const auto entry = start({"/bin/sh", "-c", "sleep 300 & echo $!; exit 0"});
    const ManagedProcessSnapshot snapshot = finished(entry);
    EXPECT_EQ(snapshot.exitCode, 0);
    const pid_t sleeper = static_cast<pid_t>(std::stol(snapshot.outputText));
    EXPECT_TRUE(waitForExit(sleeper, 30));
    EXPECT_TRUE(testing::waitGroupGone(snapshot.pgid));
}

TEST_F(ManagedProcessTest, AFailedSpawnLeavesNoDescriptor) {
    testing::writeFile(dir / "not-executable", "#!/bin/sh\n", 0644);
    for (const bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "terminal" : "pipes");
        const int before = testing::openDescriptorCount();
        EXPECT_EQ(outcome([&] {
                      (void)ChildSpawner::spawnProcessGroup(dir / "not-executable", {}, cwd.get(), kEnvironment, pty);
                  }),
                  "INVALID_PARAMETER executable: posix_spawn failed with code 13.");
        EXPECT_EQ(testing::openDescriptorCount(), before);
    }
}

TEST_F(ManagedProcessTest, ChildrenStartWithDefaultSignalsAndNoServerTerminal) {
    // What the server does to itself must not reach the child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t block;
    sigset_t previousMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previousMask);
    const auto entry = start({"/bin/sh", "-c",
                              "grep -E '^Sig(Ign|Blk)' /proc/self/status; "
                              "if true </dev/tty 2>/dev/null; then echo has-tty; else echo no-tty; fi"});
    ::sigaction(SIGPIPE, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    const std::string output = finished(entry).outputText;
    EXPECT_NE(output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << output;
    // Signals 1 to 31 at their defaults (the C library keeps its own real-time
    // signals 32 and 33 ignored).
    const size_t ignored = output.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << output;
    EXPECT_EQ(std::stoull(output.substr(ignored + 8, 16), nullptr, 16) & 0x7FFFFFFFull, 0u) << output;
    EXPECT_NE(output.find("no-tty"), std::string::npos) << output;
}

TEST_F(ManagedProcessTest, ATerminalChildHasItsOwnControllingTerminal) {
    const auto entry = start({"/bin/sh", "-c", "stty size; : </dev/tty && echo has-tty"}, true);
    const std::string output = finished(entry).outputText;
    EXPECT_EQ(output, "40 120\r\nhas-tty\r\n");
}

TEST_F(ManagedProcessTest, ATerminalCatEchoesItsInput) {
    const auto entry = start({"/bin/cat"}, true);
    entry->writeInput("hello\n", 5s);
    entry->writeInput("\x04", 5s);  // end of input at the start of a line
    const ManagedProcessSnapshot snapshot = finished(entry);
    EXPECT_EQ(snapshot.exitCode, 0);
    EXPECT_EQ(snapshot.outputText.substr(0, 14), "hello\r\nhello\r\n");
}

TEST_F(ManagedProcessTest, InputErrorsAreErrorsNotSignals) {
    const auto entry = start({"/bin/sh", "-c", "exec 0<&-; exec sleep 300"});
    // Until the shell has closed its input the bytes go into the pipe; then
    // the write fails with EPIPE, which must not end this process.
    std::string error;
    size_t written = 0;
    while (error.empty() && written < 60000) {
        error = outcome([&] { entry->writeInput("x", 5s); });
        if (error == "ok") {
            error.clear();
            ++written;
        }
    }
    EXPECT_EQ(error, "INVALID_PARAMETER input: Stdin write failed.");
    EXPECT_LT(written, 60000u);
    entry->closeInput();
    EXPECT_EQ(outcome([&] { entry->writeInput("x", 5s); }),
              "INVALID_PARAMETER proc_session_id: Process stdin is closed.");
    EXPECT_EQ(outcome([&] { entry->writeInput("", 5s); }), "ok");
}

TEST_F(ManagedProcessTest, AWriteToAChildThatDoesNotReadEndsInTime) {
    const auto entry = start({"/bin/sleep", "300"});
    entry->writeInput(std::string(65536, 'a'), 5s);  // fills the pipe
    EXPECT_EQ(outcome([&] { entry->writeInput(std::string(65536, 'b'), 200ms); }),
              "INVALID_PARAMETER input: Stdin write failed.");
    EXPECT_TRUE(entry->signalGroupIfRunning(SIGTERM));
    EXPECT_EQ(finished(entry).exitCode, 143);
}

TEST_F(ManagedProcessTest, ReapingCancelsTheTimerAndALateTimerIsCancelledAtOnce) {
    // The child waits for its input to close, so it cannot be reaped before
    // the timer is installed.
    const auto entry = start({"/bin/sh", "-c", "read line; exit 0"});
    const TimerScheduler::TimerId timer = scheduler.schedule(300, [] {});
    entry->installTimer(timer);
    EXPECT_EQ(scheduler.pendingDelays().size(), 1u);
    entry->closeInput();
    (void)finished(entry);
    EXPECT_TRUE(scheduler.pendingDelays().empty());
    entry->installTimer(scheduler.schedule(300, [] {}));
    EXPECT_TRUE(scheduler.pendingDelays().empty());
}

TEST_F(ManagedProcessTest, SnapshotJsonLeavesOutAnAbsentExitCode) {
    ManagedProcessSnapshot snapshot;
    snapshot.procSessionId = "proc_x";
    snapshot.arguments = {"-l"};
    snapshot.nextOffset = 5;
    Json json = toJson(snapshot);
    EXPECT_FALSE(json.contains("exitCode"));
    EXPECT_EQ(json.size(), 12u);
    EXPECT_EQ(managedProcessSnapshotFromJson(json), snapshot);
    snapshot.exitCode = 137;
    EXPECT_EQ(toJson(snapshot)["exitCode"], 137);
    EXPECT_EQ(managedProcessSnapshotFromJson(toJson(snapshot)), snapshot);
}

}  // namespace
}  // namespace kestrane
