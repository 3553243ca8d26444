#include "app/CommanderProfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "governance/ApprovalStore.h"
#include "governance/PermissionGrant.h"
#include "governance/PermissionGrantLedger.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using CommanderBootstrap::CapabilityProfile;
using CommanderBootstrap::CommanderStartup;
using testing::TempDir;

class CommanderBootstrapTest : public ::testing::Test {
  protected:
    CommanderBootstrapTest() {
        for (const char* name : {"home", "tmp", "work", "granted"}) ::mkdir((dir / name).c_str(), 0700);
        environment.set("HOME", dir / "home");
        environment.set("TMPDIR", dir / "tmp");
        environment.set("KESTRANE_CONFIG_DIR", dir / "config");
        store = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(dir / "tickets"), 900,
                                                clock, ::getuid());
    }

    CommanderStartup start(std::vector<std::string> arguments, bool isMock = true) {
        arguments.insert(arguments.begin(), "kestrane");
        CommanderPackHost host{.environment = &environment, .clock = &clock, .uid = ::getuid()};
        host.sandbox = sandbox;
        host.warnings = &warnings;
        host.markNonDumpable = [this] { ++nonDumpableMarks; };
        return CommanderBootstrap::parseAndBuildPack(CommandLine(arguments), isMock, store, host);
    }

    void grantRoot(const std::string& path) {
        PermissionGrantLedger ledger(dir / "config", clock, environment);
        (void)ledger.issueGrant(PermissionGrantScope::workspaceRoot, path, {}, 3600, PermissionGrantIssuer::humanCLI,
                                clock.now());
    }

    // "<code>: <message>" of what start throws, or "no error".
    std::string failure(std::vector<std::string> arguments) {
        try {
            (void)start(std::move(arguments));
        } catch (const CommanderError& e) {
            return std::string(toString(e.code)) + ": " + e.reason + " (exit " + std::to_string(e.cliExitCode) + ")";
        } catch (const ServiceError& e) {
            return e.errorDescription();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "no error";
    }

    TempDir dir{"bootstrap"};
    // No wrapper by default, whatever this machine has installed.
    ProcessSandbox::SandboxHost sandbox{.wrapperPath = dir / "no-bwrap",
                                        .probe = [](const std::string&) { return true; }};
    std::ostringstream warnings;
    int nonDumpableMarks = 0;
    MapEnvironment environment;
    ManualClock clock;
    std::shared_ptr<ApprovalStore> store;
};

TEST_F(CommanderBootstrapTest, ChoosesTheProfileFromTheOptionTheGrantsAndTheRoots) {
    grantRoot(dir / "granted");
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> useGrantsVariable;
        CapabilityProfile want;
        std::vector<std::string> roots = {};
    };
    const std::string work = dir / "work";
    const std::string granted = dir / "granted";
    const Case cases[] = {
        {{"mcp"}, std::nullopt, CapabilityProfile::accessibility},
        {{"mcp", "--allow-root", work}, std::nullopt, CapabilityProfile::accessibility},
        {{"mcp", "--profile", "accessibility", "--use-grants"}, std::nullopt, CapabilityProfile::accessibility},
        {{"mcp", "--use-grants"}, std::nullopt, CapabilityProfile::commander, {granted}},
        {{"mcp"}, "1", CapabilityProfile::commander, {granted}},
        {{"mcp"}, "true", CapabilityProfile::accessibility},
        {{"--profile", "commander", "--allow-root", work, "mcp"}, std::nullopt, CapabilityProfile::commander, {work}},
        // A grant root already given is not repeated.
        {{"mcp", "--use-grants", "--allow-root", granted, "--allow-root", work},
         std::nullopt,
         CapabilityProfile::commander,
         {granted, work}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        MapEnvironment saved = environment;
        if (c.useGrantsVariable) environment.set("KESTRANE_USE_GRANTS", *c.useGrantsVariable);
        const CommanderStartup startup = start(c.arguments);
        environment = saved;
        EXPECT_EQ(startup.profile, c.want);
        ASSERT_EQ(startup.pack != nullptr, c.want == CapabilityProfile::commander);
        if (startup.pack) {
            EXPECT_EQ(startup.pack->config().allowRoots, c.roots);
            EXPECT_EQ(startup.pack->jail().canonicalRoots(), c.roots);
        }
    }
}

TEST_F(CommanderBootstrapTest, GrantsWithoutUsableRootsFallBackToAccessibility) {
    // A granted directory that has gone away is skipped.
    grantRoot(dir / "granted");
    std::filesystem::remove(dir / "granted");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"mcp", "--use-grants"}, {"mcp", "--use-grants", "--profile", "commander"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const CommanderStartup startup = start(arguments);
        EXPECT_EQ(startup.profile, CapabilityProfile::accessibility);
        EXPECT_EQ(startup.pack, nullptr);
    }
}

TEST_F(CommanderBootstrapTest, RefusesInTheOrderOfItsSteps) {
    const std::string work = dir / "work";
    const std::string noRoot =
        "ERR_INVALID_ALLOW_ROOT: Commander profile requires >=1 canonical --allow-root directory excluding system "
        "and unscoped home roots. (exit 78)";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> disable;
        std::string want;
    };
    const Case cases[] = {
        {{"mcp", "--profile", "commander"}, std::nullopt, noRoot},
        {{"mcp", "--profile", "commander", "--allow-root", "/proc"}, std::nullopt,
         "ERR_INVALID_ALLOW_ROOT: Allow-root /proc is a system folder: grant a project folder inside your home "
         "instead. (exit 78)"},
        {{"mcp", "--profile", "commander", "--allow-root", "~"}, std::nullopt,
         "ERR_INVALID_ALLOW_ROOT: Allow-root cannot be the unscoped user home directory. (exit 78)"},
        {{"mcp", "--profile", "Commander", "--allow-root", work}, std::nullopt,
         "INVALID_PARAMETER: Invalid value for parameter '--profile': Unsupported profile 'Commander'. Expected "
         "'accessibility' or 'commander'. Next: correct it and retry."},
        {{"mcp", "--profile", "--allow-root", work}, std::nullopt,
         "INVALID_PARAMETER: Invalid value for parameter '--profile': Unsupported profile '--allow-root'. "
         "Expected 'accessibility' or 'commander'. Next: correct it and retry."},
        {{"mcp", "--profile", "commander", "--allow-root", work}, "1",
         "ERR_PROFILE_TOOL_DISABLED: Tool 'commander' is not enabled in the active capability profile. (exit 69)"},
        // The switch is checked before the roots.
        {{"mcp", "--profile", "commander"}, "1",
         "ERR_PROFILE_TOOL_DISABLED: Tool 'commander' is not enabled in the active capability profile. (exit 69)"},
        {{"mcp", "--allow-root", work}, "1", "no error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        if (c.disable) environment.set("KESTRANE_DISABLE_COMMANDER", *c.disable);
        else environment.unset("KESTRANE_DISABLE_COMMANDER");
        EXPECT_EQ(failure(c.arguments), c.want);
    }
}

// A grant stored before folder grants were checked (or on a folder that
// became a link since) must not stop the server: it is skipped with one line.
TEST_F(CommanderBootstrapTest, AStoredGrantTheJailRefusesIsSkippedWithOneWarning) {
    grantRoot("/etc");
    grantRoot(dir / "granted");
    const CommanderStartup startup = start({"--profile", "commander", "--use-grants", "mcp"});
    EXPECT_EQ(startup.profile, CapabilityProfile::commander);
    ASSERT_NE(startup.pack, nullptr);
    const std::string granted = dir / "granted";
    EXPECT_EQ(startup.pack->config().allowRoots, std::vector<std::string>{granted});
    const std::string line =
        "[WARN] Skipping the workspace grant on /etc: Allow-root /etc is a system folder: grant a project folder "
        "inside your home instead.\n";
    EXPECT_EQ(warnings.str().substr(0, line.size()), line);
    EXPECT_EQ(warnings.str().find("Skipping", line.size()), std::string::npos) << "one line";

    // With nothing else granted, the server still starts, without the pack.
    warnings.str("");
    (void)PermissionGrantLedger(dir / "config", clock, environment).revokeAll(clock.now());
    grantRoot("/etc");
    EXPECT_EQ(start({"--use-grants", "mcp"}).profile, CapabilityProfile::accessibility);
    EXPECT_NE(warnings.str().find("[WARN] Skipping the workspace grant on /etc"), std::string::npos);
}

TEST_F(CommanderBootstrapTest, ALedgerThatCannotOpenIsFatal) {
    testing::writeFile(dir / "config", "not a directory");
    EXPECT_NE(failure({"mcp", "--use-grants"}), "no error");
}

TEST_F(CommanderBootstrapTest, ReadsTheProfileSwitches) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> autoVariable;
        std::function<void(const CommanderProfileConfig&)> check;
    };
    const Case cases[] = {
        {{}, std::nullopt,
         [](const CommanderProfileConfig& c) {
             EXPECT_FALSE(c.autoApproveScopedWrites);
             EXPECT_FALSE(c.autoApproveScopedProc);
             EXPECT_EQ(c.allowedTools, std::nullopt);
             EXPECT_EQ(c.maxConcurrentProcesses, 8);
             EXPECT_EQ(c.defaultSessionId, "default");
             EXPECT_TRUE(c.allowClipboard && c.allowScreenshots && c.allowProcessExecution);
             EXPECT_EQ(c.processSandboxMode, ProcessSandboxMode::automatic);
         }},
        {{"--auto-approve-scoped"}, std::nullopt,
         [](const CommanderProfileConfig& c) { EXPECT_TRUE(c.autoApproveScopedWrites && c.autoApproveScopedProc); }},
        {{}, "1",
         [](const CommanderProfileConfig& c) { EXPECT_TRUE(c.autoApproveScopedWrites && c.autoApproveScopedProc); }},
        {{"--auto-approve-scoped-proc"}, std::nullopt,
         [](const CommanderProfileConfig& c) {
             EXPECT_FALSE(c.autoApproveScopedWrites);
             EXPECT_TRUE(c.autoApproveScopedProc);
         }},
        {{"--allow-tools", " fs_read, ,fs_stat,\n"}, std::nullopt,
         [](const CommanderProfileConfig& c) {
             EXPECT_EQ(c.allowedTools, (std::set<std::string>{"fs_read", "fs_stat"}));
         }},
        {{"--allow-tools", ",,,"}, std::nullopt,
         [](const CommanderProfileConfig& c) { EXPECT_EQ(c.allowedTools, std::set<std::string>{}); }},
        {{"--no-clipboard", "--no-screenshots", "--no-proc"}, std::nullopt,
         [](const CommanderProfileConfig& c) {
             EXPECT_FALSE(c.allowClipboard || c.allowScreenshots || c.allowProcessExecution);
         }},
        {{"--sandbox-proc"}, std::nullopt,
         [](const CommanderProfileConfig& c) { EXPECT_EQ(c.processSandboxMode, ProcessSandboxMode::strict); }},
        {{"--sandbox-proc", "--no-sandbox-proc"}, std::nullopt,
         [](const CommanderProfileConfig& c) { EXPECT_EQ(c.processSandboxMode, ProcessSandboxMode::disabled); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        MapEnvironment env;
        if (c.autoVariable) env.set("KESTRANE_AUTO_APPROVE_SCOPED", *c.autoVariable);
        std::vector<std::string> commandLine = {"kestrane"};
        commandLine.insert(commandLine.end(), c.arguments.begin(), c.arguments.end());
        c.check(CommanderBootstrap::readProfileConfig(CommandLine(std::move(commandLine)), {"/x"}, false,
                                                      false, env));
    }
}

TEST_F(CommanderBootstrapTest, OffTheMockTheCommanderDriverRefusesAsUnsupported) {
    const CommanderStartup startup = start({"mcp", "--profile", "commander", "--allow-root", dir / "work"}, false);
    try {
        (void)startup.pack->dispatchTool("desktop_screenshot", Json{{"window_id", "1"}});
        ADD_FAILURE() << "no error";
    } catch (const CommanderError& e) {
        EXPECT_EQ(toString(e.code), "ERR_PLATFORM_UNSUPPORTED");
        EXPECT_EQ(e.reason, "Capability 'desktop_screenshot' is not yet implemented on this host operating system.");
    }
    const CommanderStartup mocked = start({"mcp", "--profile", "commander", "--allow-root", dir / "work"}, true);
    EXPECT_EQ(mocked.pack->dispatchTool("desktop_screenshot", Json{{"window_id", "1"}})["data"]["width"], 1);
}

TEST_F(CommanderBootstrapTest, MemoryIsOpenedOnlyWithItsSwitch) {
    const std::string work = dir / "work";
    EXPECT_EQ(start({"mcp", "--profile", "commander", "--allow-root", work}).pack->tools().size(), 14u);
    EXPECT_FALSE(std::filesystem::exists(dir / "config"));
    EXPECT_EQ(start({"mcp", "--profile", "commander", "--allow-root", work, "--enable-memory"}).pack->tools().size(),
              17u);
    environment.set("KESTRANE_ENABLE_MEMORY", "1");
    EXPECT_EQ(start({"mcp", "--profile", "commander", "--allow-root", work}).pack->tools().size(), 17u);
}

TEST_F(CommanderBootstrapTest, WarnsOnceWhenTheAutomaticModeCannotConfineChildren) {
    const std::string wrapper = dir / "bwrap";
    testing::writeFile(wrapper, "#!/bin/sh\nexit 0\n", 0755);
    const std::string line = std::string(ProcessSandbox::kUnsandboxedWarning) + "\n";
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::string wrapper;
        bool probe;
        bool warns;
        bool nonDumpable;  // children unconfined: the server keeps them out of its /proc
    };
    const std::vector<Case> cases = {
        {"automatic, no wrapper", {}, dir / "no-bwrap", true, true, true},
        {"automatic, no namespaces", {}, wrapper, false, true, true},
        {"automatic, usable", {}, wrapper, true, false, false},
        {"processes off", {"--no-proc"}, dir / "no-bwrap", false, false, false},
        {"sandbox off", {"--no-sandbox-proc"}, dir / "no-bwrap", false, false, true},
        {"strict refuses at each start instead", {"--sandbox-proc"}, dir / "no-bwrap", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        warnings.str("");
        nonDumpableMarks = 0;
        sandbox = {.wrapperPath = c.wrapper, .probe = [&c](const std::string&) { return c.probe; }};
        std::vector<std::string> arguments = {"--profile", "commander", "--allow-root", dir / "work"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back("mcp");
        const CommanderStartup startup = start(arguments);
        ASSERT_TRUE(startup.pack);
        EXPECT_EQ(warnings.str(), c.warns ? line : "");
        EXPECT_EQ(nonDumpableMarks, c.nonDumpable ? 1 : 0);
    }
    EXPECT_EQ(line,
              "[WARN] Child processes run unconfined, without a sandbox: bubblewrap is missing or cannot create "
              "namespaces here. They can read the home directory's credential folders, reach the same user's display, "
              "session bus, key agents and terminals, and write anywhere this user may. Install bubblewrap, or start "
              "with --no-sandbox-proc to silence this.\n");
}

// Where children run in the sandbox, an allow-root no sandbox can be made
// safe with is refused when the server starts, before any ticket: one that
// holds a protected path, or a folder on the way to the server's own folders.
TEST_F(CommanderBootstrapTest, RefusesAtStartAnAllowRootNoSandboxCanMakeSafe) {
    const std::string work = dir / "work";
    for (const char* name : {"work/tmp", "work/sub", "home/.local", "home/.local/share"}) {
        ::mkdir((dir / name).c_str(), 0700);
    }
    const std::string wrapper = dir / "bwrap";
    testing::writeFile(wrapper, "#!/bin/sh\nexit 0\n", 0755);
    const std::string runtimeName = "orvanto-kestrane-" + std::to_string(::getuid());
    const auto onTheWay = [&](const std::string& entry, const std::string& rest) {
        return "ERR_INVALID_ALLOW_ROOT: The allow-root '" + work + "' holds '" + entry + "' on the way to the server's " +
               rest + "' and restart the server. (exit 78)";
    };
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::string tmpdir;
        std::string config;
        std::string root;
        std::string want;
        bool sandboxWorks = true;
    };
    const std::vector<Case> cases = {
        {"TMPDIR one level inside the root", {}, work + "/tmp", {}, work,
         onTheWay(work + "/tmp", "runtime folder '" + work + "/tmp/" + runtimeName +
                                     "': a sandboxed child could rename or replace it while it runs and put a folder "
                                     "of its own there, with approval tickets it wrote; start refused. Next: set "
                                     "TMPDIR to a folder outside '" + work)},
        {"the configuration folder one level inside the root", {}, {}, work + "/sub/kestrane", work,
         onTheWay(work + "/sub", "configuration folder '" + work + "/sub/kestrane" +
                                     "': a sandboxed child could rename or replace it while it runs and put a folder "
                                     "of its own there, with grants and a ledger key it wrote; start refused. Next: "
                                     "set KESTRANE_CONFIG_DIR to a folder outside '" + work)},
        {"~/.local", {}, {}, {}, dir / "home/.local",
         "ERR_INVALID_ALLOW_ROOT: The allow-root '" + (dir / "home/.local") + "' holds '" +
             (dir / "home/.local/share/keyrings") +
             "', which a sandboxed child must not see: in a folder the child may write, that name could be replaced "
             "or made while it runs; start refused. Next: restart the server with allow-roots inside '" +
             (dir / "home/.local") + "' that do not hold it. (exit 78)"},
        {"TMPDIR equal to the root", {}, work, {}, work, "no error"},
        {"the configuration folder directly in the root", {}, {}, work + "/kestrane", work, "no error"},
        {"children unconfined", {"--no-sandbox-proc"}, work + "/tmp", {}, work, "no error"},
        {"no children", {"--no-proc"}, work + "/tmp", {}, work, "no error"},
        {"proc_start filtered out", {"--allow-tools", "fs_read,fs_write"}, work + "/tmp", {}, work, "no error"},
        {"no namespaces here", {}, work + "/tmp", {}, work, "no error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        environment.set("TMPDIR", c.tmpdir.empty() ? dir / "tmp" : c.tmpdir);
        environment.set("KESTRANE_CONFIG_DIR", c.config.empty() ? dir / "config" : c.config);
        sandbox = {.wrapperPath = wrapper, .probe = [&c](const std::string&) { return c.sandboxWorks; }};
        std::vector<std::string> arguments = {"--profile", "commander", "--allow-root", c.root};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back("mcp");
        EXPECT_EQ(failure(arguments), c.want);
        EXPECT_TRUE(store->listTickets(std::nullopt).empty());
    }
}

}  // namespace
}  // namespace kestrane
