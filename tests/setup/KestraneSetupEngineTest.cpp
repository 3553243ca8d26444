#include "setup/KestraneSetupEngine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "TestSupport/Umask.h"
#include "setup/SetupError.h"
#include "setup/SetupFixture.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Json.h"

namespace kestrane::setup {
namespace {

using kestrane::testing::exists;
using kestrane::testing::modeOf;
using kestrane::testing::readFile;
using kestrane::testing::TempDir;
using kestrane::testing::writeFile;
using testing::FixtureProgram;
using testing::SetupFixture;

constexpr std::string_view kProfileLines = "# Added by Orvanto Kestrane Setup\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";

std::string linkTarget(const std::string& path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

// Every name in ~/.local/bin: a failed install must leave no temporary.
std::vector<std::string> localBinNames(const SetupFixture& fixture) {
    return kestrane::testing::directoryNames(fixture.home() + "/.local/bin");
}

TEST(KestraneSetupEngineInstall, FreshInstallCopiesProgramLinkDashboardAndProfile) {
    const kestrane::testing::UmaskScope umask(022);
    SetupFixture fixture;
    PosixSetupProcessRunner runner;
    const KestraneSetupEngine engine(fixture.platform(runner));

    EXPECT_EQ(engine.installOrUpdateCLI(), "1.3.0");

    EXPECT_EQ(readFile(engine.installedBinaryURL()), readFile(fixture.bundledProgram()));
    EXPECT_EQ(modeOf(engine.installedBinaryURL()), 0755u);
    EXPECT_EQ(linkTarget(engine.installedSymlinkURL()), "orvanto-kestrane");
    EXPECT_EQ(readFile(engine.localShareWebDirectory() + "/server.py"), "print('dashboard')\n");
    EXPECT_EQ(readFile(engine.shellProfileURL()), kProfileLines);
    EXPECT_EQ(modeOf(engine.shellProfileURL()), 0600u);
    EXPECT_EQ(localBinNames(fixture), (std::vector<std::string>{"kestrane", "orvanto-kestrane"}));
}

TEST(KestraneSetupEngineInstall, SecondInstallReplacesProgramDanglingLinkAndWholeDashboard) {
    SetupFixture fixture;
    PosixSetupProcessRunner runner;
    const KestraneSetupEngine engine(fixture.platform(runner));
    ASSERT_EQ(engine.installOrUpdateCLI(), "1.3.0");

    fixture.writeProgram({.version = "printf '{\"data\":{\"version\":\"1.3.0\"}}'; : second"});
    ASSERT_EQ(::unlink(engine.installedSymlinkURL().c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/old-target", engine.installedSymlinkURL().c_str()), 0);
    writeFile(engine.localShareWebDirectory() + "/stale.js", "old", 0644);

    EXPECT_EQ(engine.installOrUpdateCLI(), "1.3.0");
    EXPECT_NE(readFile(engine.installedBinaryURL()).find(": second"), std::string::npos);
    EXPECT_EQ(linkTarget(engine.installedSymlinkURL()), "orvanto-kestrane");
    EXPECT_FALSE(exists(engine.localShareWebDirectory() + "/stale.js"));
    EXPECT_TRUE(exists(engine.localShareWebDirectory() + "/dashboard.html"));
    EXPECT_EQ(localBinNames(fixture), (std::vector<std::string>{"kestrane", "orvanto-kestrane"}));
}

TEST(KestraneSetupEngineInstall, DashboardFolderIsKeptWithoutBundledServerAndNeverFollowedAsLink) {
    {
        SetupFixture fixture({}, /*withWeb=*/false);
        PosixSetupProcessRunner runner;
        const KestraneSetupEngine engine(fixture.platform(runner));
        std::filesystem::create_directories(engine.localShareWebDirectory());
        writeFile(engine.localShareWebDirectory() + "/server.py", "mine", 0644);
        EXPECT_EQ(engine.installOrUpdateCLI(), "1.3.0");
        EXPECT_EQ(readFile(engine.localShareWebDirectory() + "/server.py"), "mine");
    }
    {
        // The old dashboard folder is a link to a folder of the person's own:
        // the link goes, the folder it pointed at keeps its files.
        SetupFixture fixture;
        PosixSetupProcessRunner runner;
        const KestraneSetupEngine engine(fixture.platform(runner));
        const std::string outside = fixture.path("outside");
        std::filesystem::create_directories(outside);
        writeFile(outside + "/keep.txt", "keep", 0644);
        std::filesystem::create_directories(fixture.home() + "/.local/share");
        ASSERT_EQ(::symlink(outside.c_str(), engine.localShareWebDirectory().c_str()), 0);

        EXPECT_EQ(engine.installOrUpdateCLI(), "1.3.0");
        EXPECT_EQ(readFile(outside + "/keep.txt"), "keep");
        EXPECT_FALSE(std::filesystem::is_symlink(engine.localShareWebDirectory()));
        EXPECT_TRUE(exists(engine.localShareWebDirectory() + "/server.py"));
    }
}

TEST(KestraneSetupEngineInstall, MissingBundledProgramIsCodeOneAndTouchesNothing) {
    SetupFixture fixture;
    ASSERT_EQ(::chmod(fixture.bundledProgram().c_str(), 0644), 0);
    PosixSetupProcessRunner runner;
    const KestraneSetupEngine engine(fixture.platform(runner));
    try {
        (void)engine.installOrUpdateCLI();
        FAIL() << "installed without a bundled program";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.code(), SetupError::bundledBinaryMissing);
        EXPECT_STREQ(error.what(), "Bundled binary missing inside app Resources/bin/orvanto-kestrane.");
    }
    EXPECT_FALSE(exists(fixture.home() + "/.local"));
    EXPECT_FALSE(exists(engine.shellProfileURL()));
}

TEST(KestraneSetupEngineInstall, ProgramThatCannotAnswerVersionFailsAndItsFilesStay) {
    SetupFixture fixture({.version = "exit 3"});
    PosixSetupProcessRunner runner;
    const KestraneSetupEngine engine(fixture.platform(runner));
    try {
        (void)engine.installOrUpdateCLI();
        FAIL() << "reported a version the program never gave";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.code(), SetupError::versionUnanswered);
        EXPECT_STREQ(error.what(), "The installed program did not answer 'version'.");
    }
    EXPECT_TRUE(exists(engine.installedBinaryURL()));
    EXPECT_EQ(linkTarget(engine.installedSymlinkURL()), "orvanto-kestrane");
}

TEST(KestraneSetupEngineInstall, FailedRenameRemovesTheTemporaryAndThrows) {
    SetupFixture fixture;
    PosixSetupProcessRunner runner;
    const KestraneSetupEngine engine(fixture.platform(runner));
    // A non-empty folder where the program goes: rename(2) refuses it.
    std::filesystem::create_directories(engine.installedBinaryURL());
    writeFile(engine.installedBinaryURL() + "/occupied", "x", 0644);
    try {
        (void)engine.installOrUpdateCLI();
        FAIL() << "installed over a folder";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.call(), "rename");
    }
    EXPECT_EQ(localBinNames(fixture), (std::vector<std::string>{"orvanto-kestrane"}));
}

struct ProfileCase {
    std::string_view name;
    std::optional<std::string_view> before;  // nullopt: no profile
    std::string after;
};

TEST(KestraneSetupEngineProfile, AddsThePathLineOnlyWhenNeeded) {
    const std::string lines(kProfileLines);
    const ProfileCase cases[] = {
        {.name = "missing", .before = std::nullopt, .after = lines},
        {.name = "empty", .before = "", .after = lines},
        {.name = "mentioned in a comment", .before = "# see ~/.local/bin\nalias k=x", .after = "# see ~/.local/bin\nalias k=x"},
        {.name = "last line without line feed", .before = "alias k=x", .after = "alias k=x\n" + lines},
        {.name = "ends with line feed", .before = "alias k=x\n", .after = "alias k=x\n" + lines},
        // Not UTF-8: the bytes are kept and the lines appended after them.
        {.name = "not UTF-8", .before = "export X=\xff\xfe\n", .after = "export X=\xff\xfe\n" + lines},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetupFixture fixture;
        PosixSetupProcessRunner runner;
        const KestraneSetupEngine engine(fixture.platform(runner));
        if (c.before) writeFile(engine.shellProfileURL(), *c.before, 0644);
        engine.ensureLocalBinInShellProfile();
        EXPECT_EQ(readFile(engine.shellProfileURL()), c.after);
        EXPECT_EQ(modeOf(engine.shellProfileURL()), c.before ? 0644u : 0600u);
    }
}

TEST(KestraneSetupEngineProfile, ProfileThatCannotBeReadIsLeftAlone) {
    SetupFixture fixture;
    PosixSetupProcessRunner runner;
    const KestraneSetupEngine engine(fixture.platform(runner));
    // A FIFO refuses the read for root too.
    ASSERT_EQ(::mkfifo(engine.shellProfileURL().c_str(), 0600), 0);
    engine.ensureLocalBinInShellProfile();
    struct stat st {};
    ASSERT_EQ(::lstat(engine.shellProfileURL().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

struct VersionCase {
    std::string_view name;
    std::string version;  // the fixture's `version` commands
    std::optional<std::string> want;
    mode_t mode = 0755;
};

TEST(KestraneSetupEngineVersion, AnswersOnlyATrimmedDataVersion) {
    const VersionCase cases[] = {
        {.name = "plain", .version = "printf '{\"data\":{\"version\":\"1.2.0\"}}'", .want = "1.2.0"},
        {.name = "trimmed", .version = "printf '{\"data\":{\"version\":\" 1.3.0\\\\n\"}}'", .want = "1.3.0"},
        {.name = "non-zero exit", .version = "printf '{\"data\":{\"version\":\"1.3.0\"}}'; exit 1", .want = {}},
        {.name = "no data", .version = "printf '{\"version\":\"1.3.0\"}'", .want = {}},
        {.name = "number", .version = "printf '{\"data\":{\"version\":13}}'", .want = {}},
        {.name = "not JSON", .version = "echo 1.3.0", .want = {}},
        {.name = "array", .version = "printf '[{\"data\":{\"version\":\"1.3.0\"}}]'", .want = {}},
        {.name = "not executable", .version = "printf '{\"data\":{\"version\":\"1.3.0\"}}'", .want = {}, .mode = 0644},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetupFixture fixture({.version = c.version});
        PosixSetupProcessRunner runner;
        const KestraneSetupEngine engine(fixture.platform(runner));
        std::filesystem::create_directories(engine.localBinDirectory());
        writeFile(engine.installedBinaryURL(), readFile(fixture.bundledProgram()), c.mode);
        EXPECT_EQ(engine.queryInstalledCLIVersion(), c.want);
    }
    SetupFixture fixture;
    PosixSetupProcessRunner runner;
    EXPECT_EQ(KestraneSetupEngine(fixture.platform(runner)).queryInstalledCLIVersion(), std::nullopt)
        << "nothing installed";
}

TEST(KestraneSetupEngineDashboard, OpensTheBrowserOnlyWhenUpSucceeds) {
    for (const int status : {0, 1, 2}) {
        SCOPED_TRACE(status);
        SetupFixture fixture({.upStatus = status});
        PosixSetupProcessRunner runner;
        std::vector<std::string> opened;
        const KestraneSetupEngine engine(fixture.platform(runner, &opened));
        const std::string workspace = fixture.home() + "/work space";
        const DashboardLaunch launch = engine.launchDashboardAndOpenBrowser(workspace);
        EXPECT_EQ(launch.address, "http://127.0.0.1:8788/dashboard");
        EXPECT_EQ(launch.exitStatus, status);
        EXPECT_EQ(opened, status == 0 ? std::vector<std::string>{launch.address} : std::vector<std::string>{});
        // No program installed: the bundle's runs, on the given folder.
        EXPECT_EQ(fixture.calls(), "up --workspace " + workspace + " --port 8788\n");
    }
}

TEST(KestraneSetupEngineDashboard, UpRunsOnlyOnAnAbsoluteWorkspaceFolder) {
    EXPECT_EQ(KestraneSetupEngine::dashboardUpArguments("/home/me/src/app", 9001),
              (std::vector<std::string>{"up", "--workspace", "/home/me/src/app", "--port", "9001"}));
    // Each of these would leave `up` without a workspace value (or with one
    // relative to wherever the app was started), and `up` would then grant
    // and create a folder of its own.
    for (const std::string folder : {"", "relative/app", "-x", "~/app", " /home/me"}) {
        SCOPED_TRACE(folder);
        SetupFixture fixture;
        PosixSetupProcessRunner runner;
        const KestraneSetupEngine engine(fixture.platform(runner));
        try {
            (void)engine.launchDashboardAndOpenBrowser(folder);
            ADD_FAILURE() << "ran up";
        } catch (const SetupError& error) {
            EXPECT_EQ(error.code(), SetupError::invalidWorkspace);
            EXPECT_EQ(error.description(), "The workspace folder must be an absolute path, not '" + folder + "'.");
        }
        EXPECT_FALSE(exists(fixture.path("calls.log"))) << "nothing ran";
    }
}

TEST(KestraneSetupEngineDashboard, WebRootPointsAtTheBundleOnlyWhenItHoldsTheServer) {
    {
        SetupFixture fixture;
        PosixSetupProcessRunner runner;
        SetupPlatform platform = fixture.platform(runner);
        platform.environment.push_back("KESTRANE_WEB_ROOT=/elsewhere");
        const KestraneSetupEngine engine(std::move(platform));
        EXPECT_EQ(engine.launchDashboardAndOpenBrowser(fixture.home(), 9001).address,
                  "http://127.0.0.1:9001/dashboard");
        EXPECT_EQ(readFile(fixture.path("web_root")), fixture.webDir());
    }
    {
        SetupFixture fixture({}, /*withWeb=*/false);
        PosixSetupProcessRunner runner;
        const KestraneSetupEngine engine(fixture.platform(runner));
        (void)engine.launchDashboardAndOpenBrowser(fixture.home());
        EXPECT_EQ(readFile(fixture.path("web_root")), "unset");
    }
}

TEST(KestraneSetupEngineDashboard, PrefersTheInstalledProgramAndThrowsWhenNoneStarts) {
    SetupFixture fixture;
    PosixSetupProcessRunner runner;
    const KestraneSetupEngine engine(fixture.platform(runner));
    std::filesystem::create_directories(engine.localBinDirectory());
    writeFile(engine.installedBinaryURL(),
              "#!/bin/sh\necho \"installed $*\" >> '" + fixture.path("calls.log") + "'\n", 0755);
    EXPECT_EQ(engine.launchDashboardAndOpenBrowser(fixture.home()).exitStatus, 0);
    EXPECT_EQ(fixture.calls(), "installed up --workspace " + fixture.home() + " --port 8788\n");

    ASSERT_EQ(::unlink(engine.installedBinaryURL().c_str()), 0);
    ASSERT_EQ(::unlink(fixture.bundledProgram().c_str()), 0);
    EXPECT_THROW((void)engine.launchDashboardAndOpenBrowser(fixture.home()), SystemError);
}

// Blocks until the fixture daemon has written its arguments into the FIFO.
std::string brokerArguments(const SetupFixture& fixture) {
    std::ifstream ready(fixture.path("broker.ready"));
    std::string line;
    std::getline(ready, line);
    return line;
}

TEST(KestraneSetupEngineBroker, RunsTheBundledDaemonUntilTerminatedAndSeesItEnd) {
    SetupFixture fixture;
    ASSERT_EQ(::mkfifo(fixture.path("broker.ready").c_str(), 0600), 0);
    PosixSetupProcessRunner runner;
    const KestraneSetupEngine engine(fixture.platform(runner));
    std::unique_ptr<SetupChildProcess> broker = engine.startAppBrokerProcess();
    ASSERT_NE(broker, nullptr);
    EXPECT_EQ(brokerArguments(fixture), "--local-app-broker-daemon --approval-hud");
    EXPECT_TRUE(broker->isRunning());
    const pid_t pid = broker->pid();
    broker->terminate();
    EXPECT_FALSE(broker->isRunning());
    EXPECT_EQ(::kill(pid, 0), -1) << "terminate reaps the child";

    // Ended from outside: a zombie is not running, although kill(pid, 0) still answers for it.
    broker = engine.startAppBrokerProcess();
    ASSERT_NE(broker, nullptr);
    ASSERT_EQ(::kill(broker->pid(), SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(broker->pid()), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(::kill(broker->pid(), 0), 0);
    EXPECT_FALSE(broker->isRunning());

    ASSERT_EQ(::chmod(fixture.bundledProgram().c_str(), 0644), 0);
    EXPECT_EQ(engine.startAppBrokerProcess(), nullptr);
}

TEST(PosixSetupProcessRunner, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
    // The test process ignores SIGTERM and blocks SIGUSR1; children must not inherit either.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &saved), 0);
    sigset_t blocked;
    sigset_t savedMask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask), 0);

    PosixSetupProcessRunner runner;
    const ChildCompletion term = runner.run({"/bin/sh", {"-c", "kill -TERM $$; exit 0"}, {}}, false);
    const ChildCompletion usr1 = runner.run({"/bin/sh", {"-c", "kill -USR1 $$; exit 0"}, {}}, false);
    const ChildCompletion output = runner.run({"/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, {}}, true);

    ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    ::sigaction(SIGTERM, &saved, nullptr);
    EXPECT_EQ(term.exitStatus, 128 + SIGTERM);
    EXPECT_EQ(usr1.exitStatus, 128 + SIGUSR1);
    EXPECT_EQ(output.exitStatus, 7);
    EXPECT_EQ(output.standardOutput, "out\n");
}

TEST(KestraneSetupEnginePaths, HomeAndResourcesFolders) {
    const std::string account = KestraneSetupEngine::homeDirectoryFrom(MapEnvironment());
    EXPECT_EQ(KestraneSetupEngine::homeDirectoryFrom(MapEnvironment(std::map<std::string, std::string, std::less<>>{{"HOME", " \t\n"}})), account);
    EXPECT_EQ(KestraneSetupEngine::homeDirectoryFrom(MapEnvironment(std::map<std::string, std::string, std::less<>>{{"HOME", " /home/person\n"}})), "/home/person");

    TempDir dir("setup-paths");
    std::filesystem::create_directories(dir / "App/bin");
    writeFile(dir / "App/bin/app", "", 0755);
    ASSERT_EQ(::symlink((dir / "App/bin/app").c_str(), (dir / "linked").c_str()), 0);
    EXPECT_EQ(KestraneSetupEngine::resourcesDirectoryBeside(dir / "linked"), dir / "App/Resources");
    EXPECT_EQ(KestraneSetupEngine::resourcesDirectoryBeside(dir / "missing"), "");
}

struct SelfTestCase {
    std::string_view name;
    std::string_view link;  // "" : a copy of the program instead of a link
    bool withWeb = true;
    bool executable = true;
    bool wantLink = true;
    bool wantOk = true;
};

TEST(KestraneSetupEngineSelfTest, ReportsTheBundlePieces) {
    const SelfTestCase cases[] = {
        {.name = "complete", .link = "orvanto-kestrane"},
        {.name = "no dashboard", .link = "orvanto-kestrane", .withWeb = false},
        {.name = "copy instead of link", .link = "", .wantLink = false, .wantOk = false},
        {.name = "absolute link", .link = "/abs/orvanto-kestrane", .wantLink = false, .wantOk = false},
        {.name = "relative path link", .link = "./orvanto-kestrane", .wantLink = false, .wantOk = false},
        {.name = "program not executable", .link = "orvanto-kestrane", .executable = false, .wantOk = false},
    };
    for (const SelfTestCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetupFixture fixture({}, c.withWeb);
        const std::string link = fixture.resources() + "/bin/kestrane";
        ASSERT_EQ(::unlink(link.c_str()), 0);
        if (c.link.empty()) {
            writeFile(link, readFile(fixture.bundledProgram()), 0755);
        } else {
            ASSERT_EQ(::symlink(std::string(c.link).c_str(), link.c_str()), 0);
        }
        if (!c.executable) {
            ASSERT_EQ(::chmod(fixture.bundledProgram().c_str(), 0644), 0);
        }
        PosixSetupProcessRunner runner;
        const Json report = KestraneSetupEngine(fixture.platform(runner)).selfTestReport();
        EXPECT_EQ(report, (Json{{"ok", c.wantOk},
                                {"app", "Orvanto Kestrane"},
                                {"bundle_id", "com.orvanto.kestrane"},
                                {"version", "1.3.0"},
                                {"bundled_cli_exists", c.executable},
                                {"bundled_kestrane_symlink", c.wantLink},
                                {"bundled_web_exists", c.withWeb}}));
    }
}

}  // namespace
}  // namespace kestrane::setup
