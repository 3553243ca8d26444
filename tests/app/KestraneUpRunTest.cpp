// `up`, `quickstart` and `down` run through the operator-command router in a
// private home, configuration and runtime directory. The dashboard itself is
// left out here (dry runs and --no-dashboard); tests/e2e starts the real one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/KestraneUpCommand.h"
#include "app/RemoteCommands.h"
#include "core/POSIXFileLock.h"
#include "governance/PermissionGrantLedger.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::argv;
using testing::OperatorFixture;

std::set<std::string> treeUnder(const std::string& root) {
    std::set<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        entries.insert(it->path().string());
    }
    return entries;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class KestraneUpRunTest : public ::testing::Test {
  protected:
    int32_t run(std::vector<std::string> words) {
        fixture.clearStreams();
        std::vector<std::string> arguments{"/usr/local/bin/kestrane"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const OperatorContext context = fixture.context();
        const std::optional<int32_t> status =
            RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, false, context);
        if (!status) ADD_FAILURE() << "the router declined the command";
        return status.value_or(-1);
    }
    Json out() const { return OperatorFixture::document(fixture.out); }
    Json err() const { return OperatorFixture::document(fixture.err); }

    std::vector<PermissionGrant> activeGrants(const std::string& configDir) {
        PermissionGrantLedger ledger(configDir, fixture.clock, fixture.environment);
        return ledger.listAllGrants(false, fixture.clock.now());
    }

    OperatorFixture fixture;
    std::string home = fixture.dir / "home";
    std::string configDir = home + "/.orvanto/kestrane";
    std::string canonicalHome = POSIXFileLock::canonicalizePathPreservingMissingLeaf(home);
};

TEST_F(KestraneUpRunTest, ADryRunIssuesNothingCreatesNothingAndStillListsTheClientFiles) {
    const std::set<std::string> before = treeUnder(fixture.dir.path());
    ASSERT_EQ(run({"up", "--dry-run", "--home", home, "--workspace", home + "/code/../missing/ws", "--client",
                   "cursor", "--client", "codex", "--port", "9001"}),
              0)
        << fixture.err.str();
    const Json summary = out();
    std::set<std::string> keys;
    for (const auto& [key, value] : summary.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"ok", "command", "version", "dryRun", "commandPath", "workspaceRoot",
                                           "configDir", "backupDir", "usePermissionGrants", "enableWorkspaceMemory",
                                           "grantIds", "grantExpiresAt", "dashboardUrl", "dashboardStatus",
                                           "clients"}));
    EXPECT_EQ(summary["command"], "up");
    EXPECT_EQ(summary["version"], "1.3.0");
    EXPECT_EQ(summary["dryRun"], true);
    EXPECT_EQ(summary["workspaceRoot"], canonicalHome + "/missing/ws");
    EXPECT_EQ(summary["configDir"], configDir);
    EXPECT_EQ(summary["backupDir"], configDir + "/backups");
    EXPECT_EQ(summary["grantIds"], Json::array());
    EXPECT_EQ(summary["grantExpiresAt"], fixture.clock.now() + 86400);
    EXPECT_EQ(summary["dashboardUrl"], "http://127.0.0.1:9001/dashboard");
    EXPECT_EQ(summary["dashboardStatus"], "dry_run");
    EXPECT_EQ(summary["clients"],
              (Json{{{"client", "cursor"},
                     {"displayName", "Cursor"},
                     {"configPath", home + "/.cursor/mcp.json"},
                     {"localServer", "orvanto-kestrane"}},
                    {{"client", "codex"},
                     {"displayName", "OpenAI Codex"},
                     {"configPath", home + "/.codex/config.toml"},
                     {"localServer", "orvanto-kestrane"}}}));
    EXPECT_EQ(treeUnder(fixture.dir.path()), before);
}

TEST_F(KestraneUpRunTest, ARealRunSealsTheGrantsAndWritesTheEntries) {
    ASSERT_EQ(run({"quickstart", "--home", home, "--workspace", home + "/ws", "--client", "CURSOR", "--allow-writes",
                   "--enable-memory", "--no-dashboard", "--ttl", "3600"}),
              0)
        << fixture.err.str();
    const Json summary = out();
    EXPECT_EQ(summary["command"], "up");
    EXPECT_EQ(summary["dashboardStatus"], "skipped");
    EXPECT_FALSE(summary.contains("dashboardPid"));
    EXPECT_EQ(summary["enableWorkspaceMemory"], true);
    const std::string root = canonicalHome + "/ws";
    EXPECT_EQ(summary["workspaceRoot"], root);
    struct stat st {};
    ASSERT_EQ(::stat((home + "/ws").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    const std::vector<PermissionGrant> grants = activeGrants(configDir);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(summary["grantIds"], (Json{grants[0].grantId, grants[1].grantId}));
    EXPECT_EQ(grants[0].scope, PermissionGrantScope::workspaceRoot);
    EXPECT_EQ(grants[1].scope, PermissionGrantScope::scopedWrites);
    for (const PermissionGrant& grant : grants) {
        EXPECT_EQ(grant.target, root);
        EXPECT_EQ(grant.issuedBy, PermissionGrantIssuer::humanCLI);
        EXPECT_TRUE(grant.allowedArgPrefix.empty());
    }
    EXPECT_EQ(summary["grantExpiresAt"], grants[0].expiresAt);
    EXPECT_EQ(grants[0].expiresAt, fixture.clock.now() + 3600);

    const Json entry = Json::parse(readText(home + "/.cursor/mcp.json"))["mcpServers"]["orvanto-kestrane"];
    EXPECT_EQ(entry["args"], (Json{"--profile", "commander", "--use-grants", "--enable-memory", "mcp"}));
    EXPECT_EQ(entry["command"], summary["commandPath"]);
    EXPECT_TRUE(fs::is_directory(configDir));
    EXPECT_TRUE(fs::exists(fixture.dir / ("orvanto-kestrane-" + std::to_string(::getuid())) +
                           "/remote/device_identity.json"));

    // Again: the ledger revokes the older grant of the same scope and target
    // (the write grant stays), and the client file is backed up before it is
    // replaced.
    fixture.clock.advance(5);
    ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--client", "cursor", "--no-dashboard"}), 0);
    const std::vector<PermissionGrant> after = activeGrants(configDir);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].grantId, grants[1].grantId);
    EXPECT_EQ(after[1].grantId, out()["grantIds"][0]);
    EXPECT_FALSE(treeUnder(configDir + "/backups").empty());
}

TEST_F(KestraneUpRunTest, TheWorkspaceDefaultsToTheAllowRootThenToAProjectFolderInTheHome) {
    fs::create_directories(home + "/given");
    ASSERT_EQ(run({"up", "--home", home, "--allow-root", home + "/given", "--no-dashboard"}), 0) << fixture.err.str();
    EXPECT_EQ(out()["workspaceRoot"], canonicalHome + "/given");
    ASSERT_EQ(run({"up", "--home", home, "--no-dashboard"}), 0) << fixture.err.str();
    EXPECT_EQ(out()["workspaceRoot"], canonicalHome + "/Projects/my-app");
    EXPECT_TRUE(fs::is_directory(home + "/Projects/my-app"));
    // "--workspace" wins over "--allow-root".
    ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/given", "--allow-root", home + "/x", "--dry-run"}),
              0);
    EXPECT_EQ(out()["workspaceRoot"], canonicalHome + "/given");
}

struct FailureCase {
    std::string_view name;
    std::vector<std::string> words;
    int32_t status;
    std::string_view code;
    std::string_view message;
};

TEST_F(KestraneUpRunTest, RefusedArgumentsFailWithTheirOwnCodes) {
    fs::create_directories(home + "/ws");
    const std::string outside = fixture.dir / "outside/ws";
    const FailureCase cases[] = {
        {"port below 1024", {"--workspace", home + "/ws", "--port", "80"}, 2, "INVALID_PARAMETER",
         "INVALID_PARAMETER: Invalid value for parameter '--port': Dashboard port must be between 1024 and 65535. "
         "Next: correct it and retry."},
        {"port above 65535", {"--workspace", home + "/ws", "--port", "65536"}, 2, "INVALID_PARAMETER", {}},
        {"lifetime below the ledger's minimum", {"--workspace", home + "/ws", "--ttl", "30", "--client", "cursor"},
         78, "ERR_INVALID_GRANT_SCOPE", {}},
        {"home as the workspace", {"--workspace", "~", "--dry-run"}, 78, "ERR_INVALID_ALLOW_ROOT", {}},
        {"missing folder outside the home", {"--workspace", outside}, 78, "ERR_INVALID_ALLOW_ROOT", {}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{"up", "--home", home, "--no-dashboard"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(run(words), c.status);
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(err()["error_code"], c.code) << fixture.err.str();
        if (!c.message.empty()) {
            EXPECT_EQ(err()["message"], c.message);
        }
        EXPECT_TRUE(activeGrants(configDir).empty());
        EXPECT_FALSE(fs::exists(home + "/.cursor")) << "a grant the ledger refuses stops the run before any file";
    }
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(KestraneUpRunTest, AnUnknownClientFailsBeforeAnyGrantIsIssued) {
    EXPECT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--client", "cursor", "--client", "Nope",
                   "--no-dashboard"}),
              2);
    EXPECT_EQ(err()["message"],
              "INVALID_PARAMETER: Invalid value for parameter '--client': Unsupported client 'Nope'. Next: correct "
              "it and retry.");
    EXPECT_EQ(activeGrants(configDir).size(), 0u);
    EXPECT_FALSE(fs::exists(home + "/.cursor/mcp.json"));
}

// A run that fails after the grant checks — at a client file or at the
// dashboard — leaves no live grant of its own, keeps an earlier run's grant
// as it was, and names the files it wrote.
TEST_F(KestraneUpRunTest, AFailedRunLeavesNoGrantOfItsOwnAndNamesWhatItWrote) {
    ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--client", "cursor", "--no-dashboard"}), 0)
        << fixture.err.str();
    const std::vector<PermissionGrant> earlier = activeGrants(configDir);
    ASSERT_EQ(earlier.size(), 1u);

    const std::string web = fixture.dir / "web";
    writeText(web + "/server.py", "import sys\nprint('server.py: no port for me', file=sys.stderr)\nsys.exit(3)\n");
    fixture.environment.set("KESTRANE_WEB_ROOT", web);
    struct Case {
        std::string_view name;
        std::vector<std::string> words;
        int32_t status;
        std::vector<std::string> saying;  // pieces of the message, in order
    };
    const std::string cursor = home + "/.cursor/mcp.json";
    const std::string gemini = home + "/.gemini/settings.json";
    const Case cases[] = {
        {"a refused client file after a written one",
         {"--client", "gemini", "--client", "codex", "--client", "cursor", "--no-dashboard",
          "--allow-writes"},
         2,
         {"is not valid TOML", "Already written and kept: Gemini (" + gemini + "). Not written: Cursor.",
          "No workspace grant was issued."}},
        {"a dashboard that does not start",
         {"--client", "cursor", "--enable-memory", "--port", "18797"},
         1,
         {"exited before answering", "Client files written and kept: Cursor (" + cursor + ").",
          "No workspace grant was issued.", " Next: fix what it names"}},
    };
    writeText(home + "/.codex/config.toml", "broken =\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{"up", "--home", home, "--workspace", home + "/ws2"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(run(words), c.status);
        EXPECT_EQ(fixture.out.str(), "");
        const std::string message = err()["message"];
        size_t at = 0;
        for (const std::string& piece : c.saying) {
            const size_t found = message.find(piece, at);
            EXPECT_NE(found, std::string::npos) << "'" << piece << "' in " << message;
            if (found != std::string::npos) at = found + piece.size();
        }
        const std::vector<PermissionGrant> grants = activeGrants(configDir);
        ASSERT_EQ(grants.size(), 1u) << "only the earlier run's grant";
        EXPECT_EQ(grants[0].grantId, earlier[0].grantId);
    }
}

// A dashboard that ends before it answers is reported in its own words, from
// what it wrote to dashboard.log during this start, not as a port problem.
TEST_F(KestraneUpRunTest, ADashboardThatEndsBeforeAnsweringIsQuotedFromItsLog) {
    const std::string web = fixture.dir / "web";
    writeText(web + "/server.py",
              "import sys\nprint('starting')\nprint('server.py: cannot import dashboard_state', file=sys.stderr)\n"
              "sys.exit(3)\n");
    writeText(configDir + "/dashboard.log", "an older run's last words\n");
    fixture.environment.set("KESTRANE_WEB_ROOT", web);
    EXPECT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--port", "18799"}), 1);
    EXPECT_EQ(err()["error_code"], "INTERNAL_ERROR");
    const std::string message = err()["message"];
    EXPECT_EQ(message.find("'--port'"), std::string::npos) << message;
    EXPECT_NE(message.find("The local Permissions Dashboard exited before answering on 127.0.0.1:18799; the last "
                           "line of " + configDir + "/dashboard.log reads: server.py: cannot import dashboard_state"),
              std::string::npos)
        << message;
}

// A port another program holds is the one start failure worded as a
// "--port" problem; nothing is started and no grant is issued.
TEST_F(KestraneUpRunTest, ABusyPortIsTheOneFailureFramedAsThePort) {
    const std::string web = fixture.dir / "web";
    writeText(web + "/server.py", "import sys\nsys.exit(3)\n");
    fixture.environment.set("KESTRANE_WEB_ROOT", web);
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    EXPECT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--client", "cursor", "--port", port}),
              2);
    ::close(holder);
    const std::string message = err()["message"];
    EXPECT_EQ(err()["error_code"], "INVALID_PARAMETER");
    EXPECT_NE(
        message.find("Invalid value for parameter '--port': Failed starting local Permissions Dashboard on "
                     "127.0.0.1:" +
                     port + " (port may already be in use"),
        std::string::npos)
        << message;
    EXPECT_NE(message.find("No workspace grant was issued."), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(configDir + "/dashboard.log")) << "nothing was started";
    EXPECT_TRUE(activeGrants(configDir).empty());
}

TEST_F(KestraneUpRunTest, LifetimesAndPortsThatAreNotNumbersTakeTheDefaults) {
    for (const std::string ttl : {"abc", "nan", "inf", "-inf", "1e999"}) {
        SCOPED_TRACE(ttl);
        ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--dry-run", "--ttl", ttl, "--port",
                       "abc"}),
                  0)
            << fixture.err.str();
        EXPECT_EQ(out()["grantExpiresAt"], fixture.clock.now() + 86400);
        EXPECT_EQ(out()["dashboardUrl"], "http://127.0.0.1:8788/dashboard");
    }
    ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--no-dashboard", "--ttl", "nan"}), 0)
        << fixture.err.str();
    EXPECT_EQ(out()["grantExpiresAt"], fixture.clock.now() + 86400);
    EXPECT_EQ(activeGrants(configDir).at(0).expiresAt, fixture.clock.now() + 86400);
}

TEST_F(KestraneUpRunTest, TheConfigurationDirectoryFollowsTheOptionsThenTheEnvironment) {
    const std::string fromEnvironment = fixture.dir / "env-config";
    fixture.environment.set("KESTRANE_CONFIG_DIR", fromEnvironment);
    struct Case {
        std::vector<std::string> words;
        std::string want;
    };
    const Case cases[] = {
        {{"--home", home}, configDir},
        {{}, fromEnvironment},
        {{"--home", home, "--config-dir", fixture.dir / "chosen"}, fixture.dir / "chosen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::vector<std::string> words{"up", "--dry-run", "--workspace", home + "/ws"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ASSERT_EQ(run(words), 0) << fixture.err.str();
        EXPECT_EQ(out()["configDir"], c.want);
        EXPECT_EQ(out()["backupDir"], c.want + "/backups");
    }
}

TEST_F(KestraneUpRunTest, DetectedClientsAreConfiguredAndNoneGivesAHint) {
    ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--dry-run", "--frobnicate"}), 0)
        << fixture.err.str();
    EXPECT_EQ(out()["clients"], Json::array());
    EXPECT_EQ(out()["clientHint"], "No installed desktop AI client folders were detected in " + home +
                                       "; pass --all-clients or --client <name> to pre-create client configs.");

    fs::create_directories(home + "/.codex");
    fs::create_directories(home + "/.gemini");
    ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--dry-run"}), 0);
    EXPECT_FALSE(out().contains("clientHint"));
    ASSERT_EQ(out()["clients"].size(), 2u);
    EXPECT_EQ(out()["clients"][0]["client"], "gemini");
    EXPECT_EQ(out()["clients"][1]["client"], "codex");

    ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--dry-run", "--all-clients"}), 0);
    EXPECT_EQ(out()["clients"].size(), 6u);
    ASSERT_EQ(run({"up", "--home", home, "--workspace", home + "/ws", "--dry-run", "--client", "agy", "--client",
                   "all", "--client", "nope"}),
              0);
    EXPECT_EQ(out()["clients"].size(), 6u);
}

TEST_F(KestraneUpRunTest, TheCommandPathIsTrimmedAndExpanded) {
    fixture.environment.set("HOME", home);
    ASSERT_EQ(run({"up", "--dry-run", "--workspace", home + "/ws", "--command-path", "  ~/bin/kestrane \n"}), 0)
        << fixture.err.str();
    EXPECT_EQ(out()["commandPath"], home + "/bin/kestrane");
}

TEST(KestraneUpResolveTest, TheInstalledProgramInTheHomeComesBeforeTheRunningOne) {
    testing::TempDir dir;
    const MapEnvironment environment;
    const std::string installed = dir / ".local/bin/orvanto-kestrane";
    // Not there yet: the running program (this test binary).
    EXPECT_EQ(KestraneUpCommand::resolveExecutableCommandPath(CommandLine({"x"}), dir.path(), environment),
              fs::canonical("/proc/self/exe").string());
    writeText(installed, "#!/bin/sh\n");
    // Present but not executable: still the running program.
    EXPECT_NE(KestraneUpCommand::resolveExecutableCommandPath(CommandLine({"x"}), dir.path(), environment),
              installed);
    ::chmod(installed.c_str(), 0755);
    EXPECT_EQ(KestraneUpCommand::resolveExecutableCommandPath(CommandLine({"x"}), dir.path(), environment),
              fs::canonical(installed).string());
}

// A python3 child whose command line reads like the dashboard's, or not.
// The constructor returns once the child runs its own code (it writes one
// byte to its standard output first), so its command line is final.
class ChildProcess {
  public:
    // `configDir`, when given, is the child's KESTRANE_CONFIG_DIR.
    explicit ChildProcess(std::vector<std::string> extra, const std::string& configDir = {}) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).rfind("KESTRANE_CONFIG_DIR=", 0) != 0) environment.emplace_back(*entry);
        }
        if (!configDir.empty()) environment.push_back("KESTRANE_CONFIG_DIR=" + configDir);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{"/usr/bin/python3", "-c",
                                      "import os, time\nos.write(1, b'x')\ntime.sleep(60)"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the child has started, or has ended (end of file).
        while (pid_ > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Blocks until the child ends; its wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

  private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

// A stand-in for the dashboard: python3 sleeping, with "server.py" and
// "--local-daemon" among its arguments.
std::vector<std::string> fakeDashboard() { return {"server.py", "--local-daemon"}; }

TEST_F(KestraneUpRunTest, DownLeavesAnUnusableRecordAlone) {
    const std::string pidFile = configDir + "/dashboard.pid";
    for (const std::string text : {"1", "abc", "", "4294967297", "-5"}) {
        SCOPED_TRACE(text);
        writeText(pidFile, text);
        ASSERT_EQ(run({"down", "--home", home}), 0) << fixture.err.str();
        EXPECT_EQ(out(), (Json{{"ok", true},
                               {"command", "down"},
                               {"configDir", configDir},
                               {"dashboardPid", 0},
                               {"stopped", false}}));
        EXPECT_EQ(readText(pidFile), text);
    }
    fs::remove(pidFile);
    ASSERT_EQ(run({"down", "--home", home}), 0);
    EXPECT_EQ(out()["dashboardPid"], 0);
}

TEST_F(KestraneUpRunTest, DownSignalsOnlyTheDashboardAndRemovesTheRecord) {
    const std::string pidFile = configDir + "/dashboard.pid";
    ChildProcess other(std::vector<std::string>{});
    ASSERT_GT(other.pid(), 0);
    writeText(pidFile, std::to_string(other.pid()) + "\n");
    ASSERT_EQ(run({"down", "--home", home}), 0) << fixture.err.str();
    EXPECT_EQ(out()["dashboardPid"], other.pid());
    EXPECT_EQ(out()["stopped"], false);
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_EQ(::kill(other.pid(), 0), 0) << "a process that is not the dashboard was signalled";

    // The dashboard of another configuration directory is not ours to stop.
    ChildProcess elsewhere(fakeDashboard(), fixture.dir / "other-config");
    ASSERT_GT(elsewhere.pid(), 0);
    writeText(pidFile, std::to_string(elsewhere.pid()) + "\n");
    ASSERT_EQ(run({"down", "--home", home}), 0) << fixture.err.str();
    EXPECT_EQ(out()["stopped"], false);
    EXPECT_EQ(::kill(elsewhere.pid(), 0), 0) << "another directory's dashboard was signalled";

    ChildProcess dashboard(fakeDashboard(), configDir);
    ASSERT_GT(dashboard.pid(), 0);
    ASSERT_TRUE(KestraneUpCommand::isKestraneDashboardProcess(dashboard.pid()));
    writeText(pidFile, " " + std::to_string(dashboard.pid()) + "\n");
    // "up --stop-dashboard" is "down" with the same options.
    ASSERT_EQ(run({"up", "--stop-dashboard", "--home", home, "--port", "80"}), 0) << fixture.err.str();
    EXPECT_EQ(out(), (Json{{"ok", true},
                           {"command", "down"},
                           {"configDir", configDir},
                           {"dashboardPid", dashboard.pid()},
                           {"stopped", true}}));
    EXPECT_FALSE(fs::exists(pidFile));
    const int status = dashboard.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(KestraneUpProcessTest, OnlyACommandLineWithBothMarkersIsTheDashboard) {
    EXPECT_FALSE(KestraneUpCommand::isKestraneDashboardProcess(::getpid()));
    EXPECT_FALSE(KestraneUpCommand::isKestraneDashboardProcess(0));
    EXPECT_FALSE(KestraneUpCommand::isKestraneDashboardProcess(-1));
    ChildProcess half({"server.py"});
    ASSERT_GT(half.pid(), 0);
    EXPECT_FALSE(KestraneUpCommand::isKestraneDashboardProcess(half.pid()));
    ChildProcess whole(fakeDashboard());
    ASSERT_GT(whole.pid(), 0);
    EXPECT_TRUE(KestraneUpCommand::isKestraneDashboardProcess(whole.pid()));
}

}  // namespace
}  // namespace kestrane
