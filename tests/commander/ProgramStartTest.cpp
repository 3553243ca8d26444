// A started program behaves as itself, in the sandbox as without it: the
// ordinary work of a developer (a script that replaces or removes itself, a
// build that cleans the folder its program lies in, git switching the branch
// under the script that runs it, a script without "#!") gives the same
// results in both modes, and the program carries its own name.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/Eventually.h"
#include "TestSupport/TempDir.h"
#include "commander/ProcessTestSupport.h"
#include "commander/process/ProcessSupervisor.h"
#include "governance/ApprovalStore.h"
#include "support/Files.h"

namespace kestrane {
namespace {

using testing::TempDir;

enum class Mode { direct, sandboxed };

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::direct ? "Direct" : "Sandboxed";
}

// What `command` (run by /bin/sh in `folder`) printed; empty when it failed.
std::string shellOutput(const std::string& folder, const std::string& command) {
    const std::string line = "cd '" + folder + "' && " + command;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return ::pclose(pipe) == 0 ? out : std::string();
}

class ProgramStartTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        for (const char* name : {"work", "home", "tmp", "config"}) ::mkdir(at(name).c_str(), 0700);
        environment.set("HOME", at("home"));
        environment.set("TMPDIR", at("tmp"));
        environment.set("USER", "tester");
        environment.set("KESTRANE_CONFIG_DIR", at("config"));
        jail = std::make_unique<PathJail>(std::vector<std::string>{root}, environment, ::getuid());
        store = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(at("tickets")), 900,
                                                clock, ::getuid());
        ProcessSupervisorHost host;
        host.environment = &environment;
        host.clock = &clock;
        host.scheduler = timers;
        host.account = [home = at("home")] { return AccountFacts{home, "tester"}; };
        ProcessSandboxMode mode = ProcessSandboxMode::disabled;
        if (GetParam() == Mode::sandboxed) {
            if (!isExecutableFile(std::string(ProcessSandbox::kWrapperPath)) ||
                !ProcessSandbox::probeOnce(std::string(ProcessSandbox::kWrapperPath))) {
                GTEST_SKIP() << "bubblewrap is missing or cannot create namespaces here";
            }
            mode = ProcessSandboxMode::strict;
        }
        supervisor = std::make_unique<ProcessSupervisor>(*jail, std::make_shared<CommandPolicyGate>(), store, 8,
                                                         mode, true, nullptr, host);
    }

    // The ended status of `program` started with `arguments` in `cwd`
    // (relative to the root).
    ManagedProcessSnapshot run(const std::string& program, const std::vector<std::string>& arguments,
                               const std::string& cwd = ".") {
        const ProcessCommandResult result =
            supervisor->startProcess(program, arguments, cwd, {}, false, 300, "s1", std::nullopt);
        EXPECT_EQ(result.kind, ProcessCommandResult::Kind::executed);
        if (!result.snapshot) return {};
        return testing::endedStatus(*supervisor, *result.snapshot, "s1");
    }

    [[nodiscard]] std::string at(const std::string& name) const { return base + "/" + name; }

    TempDir dir{"program-start"};
    std::string base = realPathOf(dir.path()).value();
    std::string root = at("work");
    MapEnvironment environment;
    ManualClock clock;
    std::shared_ptr<ManualTimerScheduler> timers = std::make_shared<ManualTimerScheduler>();
    std::unique_ptr<PathJail> jail;
    std::shared_ptr<ApprovalStore> store;
    std::unique_ptr<ProcessSupervisor> supervisor;
};

// A git repository in `folder` whose run.sh differs between the branches
// "main" and "other"; "main" is checked out.
void makeRepository(const std::string& folder) {
    std::filesystem::create_directories(folder);
    testing::writeFile(folder + "/run.sh",
                       "#!/bin/sh\ngit checkout -q other && git status --porcelain && cat run.sh\n", 0755);
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main ";
    ASSERT_NE(shellOutput(folder, git + "init -q && " + git + "add run.sh && " + git + "commit -qm main && " + git +
                                      "checkout -qb other && echo x"),
              "");
    testing::writeFile(folder + "/run.sh", "#!/bin/sh\necho other-branch\n", 0755);
    ASSERT_NE(shellOutput(folder, git + "commit -qam other && " + git + "checkout -q main && echo x"), "");
}

TEST_P(ProgramStartTest, OrdinaryWorkOnTheProgramsOwnFilesGoesAsWithoutTheSandbox) {
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::string program;  // relative to the root
        std::vector<std::string> arguments;
        std::string cwd;
        std::string output;  // "{root}" stands for the root's real path
        std::function<void()> after;
    };
    const std::vector<Case> cases = {
        {"a script that replaces itself",
         [&] {
             testing::writeFile(root + "/update.sh",
                                "#!/bin/sh\nsed 's/^echo old$/echo new/' \"$0\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" "
                                "&& echo replaced\necho old\n",
                                0755);
         },
         "update.sh", {}, ".", "replaced\nold\n",
         [&] { EXPECT_NE(testing::readFile(root + "/update.sh").find("echo new"), std::string::npos); }},
        {"a script that removes itself",
         [&] { testing::writeFile(root + "/once.sh", "#!/bin/sh\nrm \"$0\" && echo removed\n", 0755); },
         "once.sh", {}, ".", "removed\n", [&] { EXPECT_FALSE(testing::exists(root + "/once.sh")); }},
        {"a script sees its own path and the files beside it",
         [&] {
             std::filesystem::create_directories(root + "/tools");
             testing::writeFile(root + "/tools/show.sh", "#!/bin/sh\necho \"$0\"\ncat \"$(dirname \"$0\")/beside\"\n",
                                0755);
             testing::writeFile(root + "/tools/beside", "next to it\n");
         },
         "tools/show.sh", {}, ".", "{root}/tools/show.sh\nnext to it\n", [] {}},
        {"a build program that removes its own build folder",
         [&] {
             std::filesystem::create_directories(root + "/build/bin");
             std::filesystem::copy_file(realPathOf("/bin/sh").value(), root + "/build/bin/tool");
             std::filesystem::permissions(root + "/build/bin/tool", std::filesystem::perms::owner_all);
         },
         "build/bin/tool", {"-c", "rm -rf build && echo cleaned"}, ".", "cleaned\n",
         [&] { EXPECT_FALSE(testing::exists(root + "/build")); }},
        {"git switches to a branch where the running script differs",
         [&] { makeRepository(root + "/repo"); },
         "repo/run.sh", {}, "repo", "#!/bin/sh\necho other-branch\n",
         [&] {
             EXPECT_EQ(testing::readFile(root + "/repo/run.sh"), "#!/bin/sh\necho other-branch\n");
             EXPECT_EQ(shellOutput(root + "/repo", "git status --porcelain && echo clean"), "clean\n");
         }},
        {"a script without #! runs under /bin/sh",
         [&] { testing::writeFile(root + "/plain", "echo plain \"$0\" $#\n", 0755); },
         "plain", {"a", "b"}, ".", "plain {root}/plain 2\n", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        if (HasFatalFailure()) return;
        const ManagedProcessSnapshot status = run(root + "/" + c.program, c.arguments, c.cwd);
        std::string want = c.output;
        for (size_t at = want.find("{root}"); at != std::string::npos; at = want.find("{root}")) {
            want.replace(at, 6, root);
        }
        EXPECT_EQ(status.outputText, want);
        EXPECT_EQ(status.exitCode, 0);
        c.after();
    }
}

// ps, top, pgrep -x and pkill read the name the kernel gives a process:
// the program's own, not a descriptor number or a link's.
TEST_P(ProgramStartTest, AStartedProgramCarriesItsOwnName) {
    const std::string sleep = realPathOf("/usr/bin/sleep").value();
    const ProcessCommandResult result =
        supervisor->startProcess("sleep", {"300"}, ".", {}, false, 300, "s1", std::nullopt);
    ASSERT_TRUE(result.snapshot);
    const pid_t pid = result.snapshot->pid;
    // The start answers once the check inside has passed, which is just
    // before the program is executed: wait for that.
    ASSERT_TRUE(testing::eventually(
        [&] { return realPathOf("/proc/" + std::to_string(pid) + "/exe").value_or("") == sleep; }))
        << "the program was never executed";
    const std::string name = testing::readFile("/proc/" + std::to_string(pid) + "/comm");
    if (GetParam() == Mode::direct && name.find_first_not_of("0123456789\n") == std::string::npos) {
        (void)supervisor->killProcess(result.snapshot->procSessionId, "s1");
        GTEST_SKIP() << "this kernel names a program executed through its descriptor by the descriptor's number";
    }
    EXPECT_EQ(name, "sleep\n");
    EXPECT_EQ(realPathOf("/proc/" + std::to_string(pid) + "/exe").value_or("gone"), sleep);
    const std::string commandLine = testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(commandLine.substr(0, commandLine.find('\0')), sleep) << "argv[0] is the program's path";
    const std::string found = shellOutput("/", "pgrep -x sleep");
    EXPECT_NE(("\n" + found).find("\n" + std::to_string(pid) + "\n"), std::string::npos) << found;
    (void)supervisor->killProcess(result.snapshot->procSessionId, "s1");
}

INSTANTIATE_TEST_SUITE_P(Modes, ProgramStartTest, ::testing::Values(Mode::direct, Mode::sandboxed), modeName);

}  // namespace
}  // namespace kestrane
