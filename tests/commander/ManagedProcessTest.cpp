#include "commander/process/ManagedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "commander/ProcessTestSupport.h"
#include "support/Files.h"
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

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(ManagedProcessTest, TheCheckedProgramIsHeldWithTheKindItsFirstBytesGive) {
    struct Case {
        std::string name;
        std::string content;
        ChildSpawner::ProgramKind kind;
    };
    const std::vector<Case> cases = {
        {"a #! script", "#!/bin/sh\necho hi\n", ChildSpawner::ProgramKind::script},
        {"an ELF file", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), ChildSpawner::ProgramKind::binary},
        {"another binary format", std::string("MZ\x90\0\x03\0", 6), ChildSpawner::ProgramKind::binary},
        {"text without #!", "echo hi\n", ChildSpawner::ProgramKind::shellText},
        {"an empty file", "", ChildSpawner::ProgramKind::shellText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "program";
        ::unlink(path.c_str());
        testing::writeFile(path, c.content, 0755);
        const struct stat st = statOf(path);
        const ChildSpawner::CheckedProgram program = ChildSpawner::openCheckedProgram(path, st.st_dev, st.st_ino);
        EXPECT_EQ(program.pinned.kind, c.kind);
        EXPECT_EQ(program.pinned.fd, program.fd.get());
        EXPECT_TRUE(program.stillAt(path));
        ::unlink(path.c_str());
        testing::writeFile(path, c.content, 0755);
        EXPECT_FALSE(program.stillAt(path)) << "another file at the same path";
    }
}

// Whatever stands at the checked path when the start opens it, the answer
// comes at once: only the regular file the check saw is held.
TEST_F(ManagedProcessTest, AnythingButTheCheckedRegularFileIsRefusedWithoutWaiting) {
    testing::writeFile(dir / "program", "#!/bin/sh\n", 0755);
    testing::writeFile(dir / "other", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "program").c_str(), (dir / "link").c_str()), 0);
    const UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    struct Case {
        std::string name;
        std::string path;
        struct stat checked;  // what the check saw there
    };
    const std::vector<Case> cases = {
        {"a FIFO without a writer", dir / "fifo", statOf(dir / "fifo")},
        {"a device", "/dev/null", statOf("/dev/null")},
        {"a folder", dir / "folder", statOf(dir / "folder")},
        {"a socket", socketPath, statOf(socketPath)},
        {"a link to the checked file", dir / "link", statOf(dir / "program")},
        {"another regular file", dir / "other", statOf(dir / "program")},
        {"nothing", dir / "missing", statOf(dir / "program")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = std::async(std::launch::async, [&] {
            try {
                (void)ChildSpawner::openCheckedProgram(c.path, c.checked.st_dev, c.checked.st_ino);
            } catch (const ServiceError& e) {
                return std::string(e.code()) + " " + e.text("parameter").value_or("") + ": " +
                       e.text("reason").value_or("") + (e.hasOwnStep() ? " (own step)" : "") + " | " +
                       e.errorDescription();
            }
            return std::string("opened");
        });
        if (answer.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the open waits";
            ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets it go on
        }
        const std::string got = answer.get();
        const std::string reason = "The program '" + c.path + "' was replaced or moved after it was checked; it "
                                   "did not run. Next: look at what is at that path now, and start it again if it "
                                   "is the program you mean.";
        EXPECT_EQ(got.substr(0, got.find(" | ")), "INVALID_PARAMETER executable: " + reason + " (own step)");
        const std::string description = got.substr(got.find(" | ") + 3);
        EXPECT_EQ(description.find("Next:"), description.rfind("Next:")) << "one step only: " << description;
    }
}

// The program's main thread ends while another thread runs and has started a
// child: the program shows as a zombie until its last thread ends. When the
// server goes (here, the thread that spawned the guard), the guard ends the
// program and its child all the same, and then ends itself.
TEST_F(ManagedProcessTest, AGuardEndsAProgramWhoseMainThreadEndedFirst) {
    const std::string python = "/usr/bin/python3";
    if (!isExecutableFile(python)) GTEST_SKIP() << "Debian's python3 is not installed";
    const std::string script =
        "import ctypes, subprocess, threading, time\n"
        "def worker():\n"
        "    child = subprocess.Popen(['/bin/sleep', '300'])\n"
        "    while open('/proc/self/stat').read().rsplit(')', 1)[1].split()[0] != 'Z':\n"
        "        time.sleep(0.01)\n"
        "    print(child.pid, flush=True)\n"
        "    time.sleep(300)\n"
        "threading.Thread(target=worker).start()\n"
        "ctypes.CDLL(None).pthread_exit(None)\n";
    SpawnedChild child;
    auto spawner = std::make_unique<ChildSpawner::SpawnThread>();
    ChildSpawner::SpawnOptions options;
    options.guard = true;
    spawner->run([&] {
        child = ChildSpawner::spawnProcessGroup(python, {"-c", script}, cwd.get(), kEnvironment, false, options);
    });
    ASSERT_GT(child.guardedPid, 0);
    // The worker prints its child's pid once the main thread has ended.
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd ready{child.readFd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the program never said it was ready: " << line;
        char buffer[64];
        const ssize_t n = ::read(child.readFd.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0) << line;
        line.append(buffer, static_cast<size_t>(n));
    }
    const pid_t sleeper = static_cast<pid_t>(std::stol(line));
    spawner.reset();  // the guard's death signal
    EXPECT_TRUE(waitForExit(child.guardedPid, 30)) << "the program outlived its guard's end";
    EXPECT_TRUE(waitForExit(sleeper, 30)) << "the program's child outlived its guard's end";
    EXPECT_TRUE(waitForExit(child.pid, 30)) << "the guard never left";
    int status = 0;
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 137) << status;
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
