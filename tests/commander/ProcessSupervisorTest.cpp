#include "commander/process/ProcessSupervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "commander/ProcessTestSupport.h"
#include "commander/process/ProcessFamily.h"
#include "commander/process/ProcessScratch.h"
#include "core/ApprovalTicket.h"
#include "core/DigestEngine.h"
#include "governance/ApprovalStore.h"
#include "governance/CommanderTicketGate.h"
#include "support/Base64.h"
#include "support/ProcessFacts.h"

namespace kestrane {
namespace {

using testing::outcome;
using testing::TempDir;
using testing::endedStatus;
using testing::waitForExit;

const std::string kNotFound = "INVALID_PARAMETER proc_session_id: Managed process not found in current session.";

std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A FIFO a child writes one line into when it is ready; the test blocks on it.
class ReadyFifo {
  public:
    explicit ReadyFifo(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        // Non-blocking open for reading: poll then waits for the first writer's data.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~ReadyFifo() { ::close(fd_); }
    [[nodiscard]] const std::string& path() const { return path_; }
    bool wait() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 30000) == 1;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// Monotonic seconds that move only when the test says so.
class HandMonotonicClock final : public MonotonicClock {
  public:
    [[nodiscard]] double seconds() const override { return now; }
    double now = 1000;
};

class ProcessSupervisorTest : public ::testing::Test {
  protected:
    ProcessSupervisorTest() {
        ::mkdir(root.c_str(), 0700);
        ::mkdir((dir / "tmp").c_str(), 0700);
        ::mkdir((dir / "home").c_str(), 0700);
        environment.set("HOME", dir / "home");
        environment.set("TMPDIR", dir / "tmp");
        environment.set("USER", "tester");
        environment.set("KESTRANE_CONFIG_DIR", dir / "config");
        environment.set("ONLY_FOR_THE_SERVER", "1");
        environment.set("GITHUB_TOKEN", "secret");
        jail = std::make_unique<PathJail>(std::vector<std::string>{root}, environment, ::getuid());
        store = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(dir / "tickets"), 900,
                                                clock, ::getuid());
    }

    std::unique_ptr<ProcessSupervisor> supervisor(bool autoApprove, int64_t maxConcurrent = 8,
                                                  std::shared_ptr<CommandPolicyGate> gate = nullptr,
                                                  ProcessSandboxMode mode = ProcessSandboxMode::automatic,
                                                  std::shared_ptr<PermissionGrantLedger> ledger = nullptr) {
        ProcessSupervisorHost host;
        host.environment = &environment;
        host.clock = &clock;
        host.scheduler = timers;
        host.account = [] { return AccountFacts{"/home/account", "account"}; };
        host.stdinWriteTimeout = std::chrono::milliseconds(200);
        host.monotonic = &monotonic;
        host.userTaskCount = [] { return uint64_t{1000}; };
        // No wrapper: these cases are about supervision, whatever this
        // machine has installed (the sandbox has its own tests).
        host.sandbox.wrapperPath = dir / "no-bwrap";
        host.beforeSpawn = beforeSpawn;
        return std::make_unique<ProcessSupervisor>(*jail, gate ? gate : std::make_shared<CommandPolicyGate>(), store,
                                                   maxConcurrent, mode, autoApprove, std::move(ledger), host);
    }

    static ManagedProcessSnapshot started(const ProcessCommandResult& result) {
        EXPECT_EQ(result.kind, ProcessCommandResult::Kind::executed);
        return result.snapshot.value_or(ManagedProcessSnapshot{});
    }

    TempDir dir{"supervisor"};
    std::string root = dir / "root";
    MapEnvironment environment;
    ManualClock clock;
    HandMonotonicClock monotonic;
    std::shared_ptr<ManualTimerScheduler> timers = std::make_shared<ManualTimerScheduler>();
    std::unique_ptr<PathJail> jail;
    std::shared_ptr<ApprovalStore> store;
    std::function<void()> beforeSpawn;
};

TEST_F(ProcessSupervisorTest, AStartWaitsForApprovalThenRunsInTheRoot) {
    testing::writeFile(root + "/listed.txt", "x");
    auto s = supervisor(false);
    const ProcessCommandResult pending = s->startProcess("ls", {"-la"}, ".", {}, false, 300, "s1", std::nullopt);
    ASSERT_EQ(pending.kind, ProcessCommandResult::Kind::approvalRequired);
    const ApprovalTicket& ticket = *pending.ticket;
    EXPECT_EQ(ticket.action, "proc_start");
    EXPECT_EQ(ticket.argumentsDigest,
              CommanderTicketGate::argumentsDigest({{"argv", "3:-la"}, {"cwd", realPathOf(root)}, {"pty", "false"}}));
    EXPECT_TRUE(s->listProcesses("s1").empty());

    (void)store->approveTicket(ticket.ticketId, "tester");
    EXPECT_EQ(outcome([&] { (void)s->startProcess("ls", {"-l"}, ".", {}, false, 300, "s1", ticket.ticketId); })
                  .substr(0, 25),
              "TAMPERED_ARGUMENTS_DIGEST");
    const ManagedProcessSnapshot first =
        started(s->startProcess("ls", {"-la"}, ".", {}, false, 300, "s1", ticket.ticketId));
    EXPECT_EQ(first.executable, realPathOf("/usr/bin/ls"));
    EXPECT_EQ(first.arguments, std::vector<std::string>{"-la"});
    EXPECT_EQ(first.cwd, realPathOf(root));
    const ManagedProcessSnapshot done = endedStatus(*s, first, "s1", [](const ManagedProcessSnapshot& status) {
        return status.outputText.find("listed.txt") != std::string::npos;
    });
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_NE(done.outputText.find("listed.txt"), std::string::npos) << done.outputText;
    // The ticket was used once.
    EXPECT_NE(outcome([&] { (void)s->startProcess("ls", {"-la"}, ".", {}, false, 300, "s1", ticket.ticketId); }),
              "ok");
}

TEST_F(ProcessSupervisorTest, TicketArgumentsBindTheListItemByItem) {
    auto s = supervisor(false);
    const ProcessCommandResult pending = s->startProcess("ls", {"-l", "/tmp"}, ".", {}, true, 300, "s1", std::nullopt);
    ASSERT_EQ(pending.kind, ProcessCommandResult::Kind::approvalRequired);
    EXPECT_EQ(pending.ticket->argumentsDigest,
              CommanderTicketGate::argumentsDigest(
                  {{"argv", "2:-l4:/tmp"}, {"cwd", realPathOf(root)}, {"pty", "true"}}));
}

// Pairs of requests that a separator join of the list, or a "k=v&k=v" digest
// of the map, took for one another. Each request gets a ticket of its own, and
// the ticket approved for one never starts the other.
TEST_F(ProcessSupervisorTest, RequestsThatJoinedTextsConfusedNeverShareATicket) {
    const std::string real = realPathOf(root);
    const std::string traded = "d&cwd=" + real + "/e";  // a folder whose name carries "&cwd="
    std::filesystem::create_directories(root + "/" + traded);
    std::filesystem::create_directories(root + "/e");
    struct Request {
        std::vector<std::string> arguments;
        std::string cwd = ".";
    };
    struct Case {
        std::string name;
        Request shown;
        Request sent;
    };
    const Case cases[] = {
        {"a separator inside one argument", {{"a\x1f" "b"}}, {{"a", "b"}}},
        {"the shown find that hid -delete",
         {{".", "-name", "*.keep\x1f-delete"}},
         {{".", "-name", "*.keep", "-delete"}}},
        {"no argument and one empty argument", {{}}, {{""}}},
        {"an argument that trades text with the working folder",
         {{".", "-delete"}, traded},
         {{".", "-delete&cwd=" + real + "/d"}, "e"}},
    };
    auto s = supervisor(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessCommandResult shown =
            s->startProcess("ls", c.shown.arguments, c.shown.cwd, {}, false, 300, "s1", std::nullopt);
        const ProcessCommandResult sent =
            s->startProcess("ls", c.sent.arguments, c.sent.cwd, {}, false, 300, "s1", std::nullopt);
        ASSERT_EQ(shown.kind, ProcessCommandResult::Kind::approvalRequired);
        ASSERT_EQ(sent.kind, ProcessCommandResult::Kind::approvalRequired);
        EXPECT_NE(shown.ticket->argumentsDigest, sent.ticket->argumentsDigest);

        (void)store->approveTicket(shown.ticket->ticketId, "tester");
        EXPECT_EQ(outcome([&] {
                      (void)s->startProcess("ls", c.sent.arguments, c.sent.cwd, {}, false, 300, "s1",
                                            shown.ticket->ticketId);
                  }).substr(0, 25),
                  "TAMPERED_ARGUMENTS_DIGEST");
        EXPECT_EQ(store->getTicket(shown.ticket->ticketId)->status, TicketStatus::approved) << "still unused";
    }
    EXPECT_TRUE(s->listProcesses("s1").empty()) << "nothing ran";
}

// The working folder exchanged for a link to another folder just before the
// child starts: run directly, the child changes to the folder the jail pinned
// by its descriptor, wherever that folder went, and never follows the link.
TEST_F(ProcessSupervisorTest, AChildStartsInThePinnedFolderEvenWhenItsNameNowLinksElsewhere) {
    std::filesystem::create_directories(root + "/wd");
    std::filesystem::create_directories(root + "/elsewhere");
    beforeSpawn = [&] {
        std::filesystem::rename(root + "/wd", root + "/wd-moved");
        std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/wd");
    };
    auto s = supervisor(true);
    const ManagedProcessSnapshot first =
        started(s->startProcess("sh", {"-c", "echo ran > ran"}, "wd", {}, false, 300, "s1", std::nullopt));
    EXPECT_EQ(first.cwd, realPathOf(root) + "/wd");
    EXPECT_EQ(endedStatus(*s, first, "s1").exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(root + "/wd-moved/ran"));
    EXPECT_FALSE(std::filesystem::exists(root + "/elsewhere/ran"));
    // Run directly too, the group's leader is the guard; the answer names the program.
    EXPECT_NE(first.pid, first.pgid);
}

// An earlier child of the agent exchanges the program for a link to another
// program in a loop while starts run: each runs the file its answer names,
// or is refused.
TEST_F(ProcessSupervisorTest, AProgramExchangedDuringItsStartRunsAsShownOrNotAtAll) {
    ::mkdir((root + "/bin").c_str(), 0700);
    auto s = supervisor(true);
    const testing::ExchangeOutcome outcome = testing::startDuringExchanges(*s, realPathOf(root) + "/bin", 60);
    EXPECT_GT(outcome.exchanges, 0u);
    EXPECT_EQ(outcome.refused + outcome.shown + outcome.other, 60);
}

TEST_F(ProcessSupervisorTest, AllowlistGrantAndAutoApprovalSkipTheTicket) {
    const std::string ls = realPathOf("/usr/bin/ls");
    auto ledger = std::make_shared<PermissionGrantLedger>(dir / "config", clock, environment);
    (void)ledger->issueGrant(PermissionGrantScope::commandPrefix, ls, {"-l"}, 600, PermissionGrantIssuer::humanCLI,
                             clock.now());
    struct Case {
        std::string label;
        std::unique_ptr<ProcessSupervisor> supervisor;
        std::string executable;
        std::vector<std::string> arguments;
    };
    std::vector<Case> cases;
    cases.push_back({"allowlisted", supervisor(false, 8, std::make_shared<CommandPolicyGate>(
                                                            std::vector<SignedCommandAllowlistRule>{{ls, {{}}}})),
                     "ls", {"-a"}});
    cases.push_back({"granted", supervisor(false, 8, nullptr, ProcessSandboxMode::automatic, ledger), "ls", {"-l"}});
    cases.push_back({"auto-approved interpreter", supervisor(true), "bash", {"-c", "exit 0"}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ManagedProcessSnapshot first =
            started(c.supervisor->startProcess(c.executable, c.arguments, ".", {}, false, 300, "s1", std::nullopt));
        EXPECT_EQ(endedStatus(*c.supervisor, first, "s1").exitCode, 0);
    }
    EXPECT_TRUE(store->listTickets(std::nullopt).empty());
}

TEST_F(ProcessSupervisorTest, StartRefusalsComeInTheirOrder) {
    testing::writeFile(root + "/file.txt", "x");
    TempDir outside("supervisor-outside");
    struct Case {
        std::string label;
        std::string executable;
        std::string cwd;
        ProcessSandboxMode mode;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a file as working directory", "ls", "file.txt", ProcessSandboxMode::automatic,
         "INVALID_PARAMETER cwd: Working directory must be an existing directory."},
        {"the jail before the command", "sudo", outside.path(), ProcessSandboxMode::automatic,
         "ERR_FS_OUTSIDE_ALLOW_ROOT"},
        {"the command", "sudo", ".", ProcessSandboxMode::automatic,
         "ERR_PROC_COMMAND_DENYLIST: Execution refused: executable or subcommand matches mandatory "
         "privilege/credential denylist."},
        {"a strict sandbox without its wrapper", "ls", ".", ProcessSandboxMode::strict,
         "ERR_PLATFORM_UNSUPPORTED: Capability 'bwrap (" + dir / "no-bwrap" +
             " missing)' is not yet implemented on this host operating system."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto s = supervisor(true, 8, nullptr, c.mode);
        const std::string got =
            outcome([&] { (void)s->startProcess(c.executable, {}, c.cwd, {}, false, 300, "s1", std::nullopt); });
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        EXPECT_TRUE(s->listProcesses("s1").empty());
        EXPECT_TRUE(timers->pendingDelays().empty());
    }
}

TEST_F(ProcessSupervisorTest, TheLimitCountsRunningChildrenOnly) {
    auto s = supervisor(true, 1);
    const ManagedProcessSnapshot first =
        started(s->startProcess("sleep", {"300"}, ".", {}, false, 300, "s1", std::nullopt));
    EXPECT_EQ(outcome([&] { (void)s->startProcess("true", {}, ".", {}, false, 300, "s2", std::nullopt); }),
              "ERR_PROC_LIMIT_EXCEEDED: Maximum concurrent managed process limit (8) reached.");
    EXPECT_EQ(s->killProcess(first.procSessionId, "s1").exitCode, 143);
    EXPECT_EQ(outcome([&] { (void)s->startProcess("true", {}, ".", {}, false, 300, "s2", std::nullopt); }), "ok");
}

TEST_F(ProcessSupervisorTest, LifetimesAreClamped) {
    struct Case {
        double requested;
        double scheduled;
    };
    const Case cases[] = {{0, 1},      {-5, 1},        {std::nan(""), 1},
                          {0.5, 1},    {42.5, 42.5},   {3600, 1800},
                          {std::numeric_limits<double>::infinity(), 1800}};
    auto s = supervisor(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        const ManagedProcessSnapshot first =
            started(s->startProcess("sleep", {"300"}, ".", {}, false, c.requested, "s1", std::nullopt));
        EXPECT_EQ(timers->pendingDelays(), std::vector<double>{c.scheduled});
        (void)s->killProcess(first.procSessionId, "s1");
        EXPECT_TRUE(timers->pendingDelays().empty());  // reaping cancelled it
    }
}

TEST_F(ProcessSupervisorTest, AnExpiredLifetimeKillsAGroupThatIgnoresTerm) {
    ReadyFifo ready(dir / "ready");
    auto s = supervisor(true);
    const ManagedProcessSnapshot first = started(s->startProcess(
        "sh", {"-c", "trap '' TERM; sleep 300 & echo > " + ready.path() + "; wait"}, ".", {}, false, 1, "s1",
        std::nullopt));
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(timers->fireAll(), 1u);
    const ManagedProcessSnapshot status = s->getStatus(first.procSessionId, 0, "s1");
    EXPECT_FALSE(status.isRunning);
    EXPECT_EQ(status.exitCode, 137);
    EXPECT_TRUE(testing::waitGroupGone(first.pgid));
}

TEST_F(ProcessSupervisorTest, KillEndsTheWholeGroup) {
    ReadyFifo ready(dir / "ready");
    auto s = supervisor(true);
    const ManagedProcessSnapshot first = started(s->startProcess(
        "sh", {"-c", "sleep 300 & sleep 300 & echo > " + ready.path() + "; wait"}, ".", {}, false, 300, "s1",
        std::nullopt));
    ASSERT_TRUE(ready.wait());
    const ManagedProcessSnapshot killed = s->killProcess(first.procSessionId, "s1");
    EXPECT_FALSE(killed.isRunning);
    EXPECT_TRUE(killed.exitCode == 143 || killed.exitCode == 137) << killed.exitCode.value_or(-1);
    EXPECT_TRUE(testing::waitGroupGone(first.pgid));
    // Killing an ended process only reports it.
    EXPECT_EQ(s->killProcess(first.procSessionId, "s1"), killed);
}

TEST_F(ProcessSupervisorTest, SessionsSeeOnlyTheirOwnProcessesInStartOrder) {
    auto s = supervisor(true);
    const auto a1 = started(s->startProcess("true", {}, ".", {}, false, 300, "a", std::nullopt));
    const auto b1 = started(s->startProcess("sleep", {"300"}, ".", {}, false, 300, "b", std::nullopt));
    const auto a2 = started(s->startProcess("echo", {"two"}, ".", {}, false, 300, "a", std::nullopt));
    std::vector<std::string> ids;
    for (const auto& snapshot : s->listProcesses("a")) ids.push_back(snapshot.procSessionId);
    EXPECT_EQ(ids, (std::vector<std::string>{a1.procSessionId, a2.procSessionId}));
    EXPECT_EQ(s->listProcesses("b").size(), 1u);
    EXPECT_TRUE(s->listProcesses("").empty());
    for (const std::string& id : {b1.procSessionId, std::string("proc_unknown")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome([&] { (void)s->getStatus(id, 0, "a"); }), kNotFound);
        EXPECT_EQ(outcome([&] { (void)s->killProcess(id, "a"); }), kNotFound);
        EXPECT_EQ(outcome([&] { (void)s->writeStdin(id, "x", "a", std::nullopt); }), kNotFound);
    }
    // Ending session a's processes leaves b's running.
    s->terminateAllForSession("a");
    EXPECT_TRUE(s->getStatus(b1.procSessionId, 0, "b").isRunning);
    s->terminateAllForSession("b");
    EXPECT_FALSE(s->getStatus(b1.procSessionId, 0, "b").isRunning);
    EXPECT_EQ(s->listProcesses("a").size(), 2u);  // ended entries stay listed
}

TEST_F(ProcessSupervisorTest, InputNeedsItsOwnTicketAndStaysWithinItsLimit) {
    const std::string cat = realPathOf("/usr/bin/cat");
    auto s = supervisor(false, 8,
                        std::make_shared<CommandPolicyGate>(std::vector<SignedCommandAllowlistRule>{{cat, {{}}}}));
    const auto first = started(s->startProcess("cat", {}, ".", {}, false, 300, "s1", std::nullopt));
    EXPECT_EQ(outcome([&] { (void)s->writeStdin(first.procSessionId, std::string(65537, 'x'), "s1", std::nullopt); }),
              "ERR_RESOURCE_CAP_EXCEEDED: proc_stdin exceeds 64 KiB write limit.");
    const ProcessCommandResult pending = s->writeStdin(first.procSessionId, "hi\n", "s1", std::nullopt);
    ASSERT_EQ(pending.kind, ProcessCommandResult::Kind::approvalRequired);
    EXPECT_EQ(pending.ticket->action, "proc_stdin");
    EXPECT_EQ(pending.ticket->argumentsDigest,
              CommanderTicketGate::argumentsDigest({{"stdin_sha256", DigestEngine::sha256(base64Encode("hi\n"))}}));
    (void)store->approveTicket(pending.ticket->ticketId, "tester");
    (void)started(s->writeStdin(first.procSessionId, "hi\n", "s1", pending.ticket->ticketId));

    auto automatic = supervisor(true);
    const auto second = started(automatic->startProcess("cat", {}, ".", {}, false, 300, "s1", std::nullopt));
    (void)started(automatic->writeStdin(second.procSessionId, std::string(65536, 'y'), "s1", std::nullopt));
    (void)automatic->killProcess(second.procSessionId, "s1");
    EXPECT_EQ(outcome([&] { (void)automatic->writeStdin(second.procSessionId, "x", "s1", std::nullopt); }),
              "INVALID_PARAMETER proc_session_id: Process is no longer running.");
}

TEST_F(ProcessSupervisorTest, ChildrenSeeOnlyTheCleanEnvironment) {
    auto s = supervisor(true);
    const std::string scratch = s->isolatedScratchDirectory();
    ASSERT_FALSE(scratch.empty());
    EXPECT_EQ(scratch.rfind(realPathOf(dir / "tmp") + "/orvanto-proc-scratch-", 0), 0u) << scratch;
    EXPECT_EQ(testing::modeOf(scratch), 0700u);

    const auto first = started(s->startProcess("env", {}, ".", {}, false, 300, "s1", std::nullopt));
    const std::string want = "HOME=" + (dir / "home") + "\nLANG=C.UTF-8\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\nTERM=" +
                             "xterm-256color\nTMPDIR=" + scratch + "\nUSER=tester\n";
    const auto status = endedStatus(*s, first, "s1", [&](const auto& st) { return st.outputText == want; });
    EXPECT_EQ(status.outputText, want);

    // A requested TMPDIR stays.
    const auto second = started(s->startProcess("sh", {"-c", "echo $TMPDIR"}, ".", {{"TMPDIR", "/mine"}}, false,
                                                300, "s1", std::nullopt));
    EXPECT_EQ(endedStatus(*s, second, "s1", [](const auto& st) { return !st.outputText.empty(); }).outputText,
              "/mine\n");
}

TEST_F(ProcessSupervisorTest, AChildMayStartAtMost256ProcessesBeyondItsUsersCount) {
    auto s = supervisor(true);
    const auto limits = started(s->startProcess("sh", {"-c", "grep 'Max processes' /proc/self/limits"}, ".", {},
                                                false, 300, "s1", std::nullopt));
    const std::string line =
        endedStatus(*s, limits, "s1", [](const auto& st) { return !st.outputText.empty(); }).outputText;
    std::istringstream fields(line.substr(line.find("processes") + 9));
    uint64_t soft = 0;
    uint64_t hard = 0;
    fields >> soft >> hard;
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &ours), 0);
    const uint64_t want = std::min<uint64_t>(1000 + ProcessSupervisor::maxProcessesPerChild, ours.rlim_max);
    EXPECT_EQ(soft, want) << line;
    EXPECT_EQ(hard, want) << line;
}

TEST_F(ProcessSupervisorTest, AnUnusableScratchBaseLeavesTheChildrenTheirTmpdir) {
    environment.set("TMPDIR", dir / "missing");
    auto s = supervisor(true);
    EXPECT_EQ(s->isolatedScratchDirectory(), "");
    const auto first = started(s->startProcess("sh", {"-c", "echo $TMPDIR"}, ".", {}, false, 300, "s1", std::nullopt));
    EXPECT_EQ(endedStatus(*s, first, "s1", [](const auto& st) { return !st.outputText.empty(); }).outputText,
              dir / "missing" + "\n");
}

TEST_F(ProcessSupervisorTest, DestructionKillsRunningGroupsAndRemovesOnlyTheScratchDirectory) {
    testing::writeFile(dir / "keep.txt", "keep");
    ReadyFifo ready(dir / "ready");
    auto s = supervisor(true);
    const std::string scratch = s->isolatedScratchDirectory();
    ASSERT_EQ(::symlink((dir / "keep.txt").c_str(), (scratch + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (scratch + "/dirlink").c_str()), 0);
    const auto first = started(s->startProcess(
        "sh", {"-c", "trap '' TERM; sleep 300 & echo > " + ready.path() + "; wait"}, ".", {}, false, 300, "s1",
        std::nullopt));
    ASSERT_TRUE(ready.wait());
    s.reset();
    EXPECT_TRUE(testing::waitGroupGone(first.pgid));
    EXPECT_FALSE(testing::exists(scratch));
    EXPECT_TRUE(testing::exists(dir / "keep.txt"));
    EXPECT_TRUE(testing::exists(dir / "home"));
}

TEST_F(ProcessSupervisorTest, AStartingSupervisorRemovesOnlyTheScratchFoldersOfDeadOwners) {
    const std::string scratchBase = dir / "tmp";
    const std::string self = std::to_string(::getpid());
    const std::string started = std::to_string(Proc::startTimeOf(::getpid()));
    // The kernel's largest pid, which it never hands out: a plausible pid no process has.
    const std::string gone = "4194304";
    struct Case {
        std::string name;
        bool dead;
    };
    const std::vector<Case> cases = {
        {.name = "orvanto-proc-scratch-" + self + "-" + started + "-a", .dead = false},
        {.name = "orvanto-proc-scratch-" + self + "-" + started + "1-b", .dead = true},  // the pid was reused
        {.name = "orvanto-proc-scratch-" + gone + "-5-c", .dead = true},
        // Above any pid: not an owner's name, so not judged.
        {.name = "orvanto-proc-scratch-" + std::to_string(INT_MAX) + "-5-e", .dead = false},
        {.name = "orvanto-proc-scratch-0f8e3c1a-7d2b-4c55-9a10-1b2c3d4e5f60", .dead = false},  // no owner named
        {.name = "orvanto-proc-scratch-x-5-d", .dead = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProcessScratch::scratchOwnerIsDead(c.name), c.dead);
        EXPECT_EQ(ProcessScratch::scratchOwnerIsDead(scratchBase + "/" + c.name), c.dead);
        ::mkdir((scratchBase + "/" + c.name).c_str(), 0700);
        testing::writeFile(scratchBase + "/" + c.name + "/left", "x");
    }
    // A link with a dead owner's name is not a folder of ours: left alone, and
    // never followed.
    const std::string link = scratchBase + "/" + ("orvanto-proc-scratch-" + gone + "-5-link");
    ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
    testing::writeFile(root + "/kept", "x");

    auto s = supervisor(true);
    EXPECT_FALSE(ProcessScratch::scratchOwnerIsDead(s->isolatedScratchDirectory()));
    for (const Case& c : cases) EXPECT_EQ(testing::exists(scratchBase + "/" + c.name), !c.dead) << c.name;
    EXPECT_TRUE(testing::exists(link));
    EXPECT_TRUE(testing::exists(root + "/kept"));
}

TEST_F(ProcessSupervisorTest, EndedEntriesAreCappedPerSessionAndTheirOutputIsFreed) {
    auto s = supervisor(true);
    const auto other = started(s->startProcess("true", {}, ".", {}, false, 300, "b", std::nullopt));
    (void)endedStatus(*s, other, "b");
    std::vector<ManagedProcessSnapshot> ended;
    for (size_t i = 0; i < ProcessSupervisor::maxEndedPerSession + 2; ++i) {
        ended.push_back(started(s->startProcess("true", {}, ".", {}, false, 300, "a", std::nullopt)));
        EXPECT_FALSE(endedStatus(*s, ended.back(), "a").isRunning);
    }
    // The two that ended first are forgotten; the other session keeps its own.
    const std::vector<ManagedProcessSnapshot> listed = s->listProcesses("a");
    ASSERT_EQ(listed.size(), ProcessSupervisor::maxEndedPerSession);
    EXPECT_EQ(listed.front().procSessionId, ended[2].procSessionId);
    EXPECT_EQ(outcome([&] { (void)s->getStatus(ended[0].procSessionId, 0, "a"); }), kNotFound);
    EXPECT_EQ(outcome([&] { (void)s->getStatus(ended[1].procSessionId, 0, "a"); }), kNotFound);
    EXPECT_EQ(s->listProcesses("b").size(), 1u);

    // Output nobody read to its end is freed 15 minutes after the child ended.
    const auto quiet = started(s->startProcess("echo", {"kept"}, ".", {}, false, 300, "c", std::nullopt));
    ASSERT_TRUE(testing::waitForExit(quiet.pgid));  // the guard, which ends after the program
    for (int i = 0; i < 100 && s->listProcesses("c").front().isRunning; ++i) {
    }
    (void)s->listProcesses("c");  // seen ended now, at 1000
    monotonic.now += ProcessSupervisor::endedOutputSeconds;
    (void)s->listProcesses("c");
    const ManagedProcessSnapshot freed = s->getStatus(quiet.procSessionId, 0, "c");
    EXPECT_EQ(freed.outputText, "");
    EXPECT_EQ(freed.droppedBytes, 5u);
    EXPECT_EQ(freed.nextOffset, 5u);
    // A listing carries no output at all.
    EXPECT_EQ(s->listProcesses("c").front().outputText, "");
}

}  // namespace
}  // namespace kestrane
