#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/ProgramEntry.h"
#include "app/RemoteCommands.h"
#include "app/StdioServer.h"
#include "cli/CLIVerbTable.h"
#include "core/CommanderError.h"
#include "core/DriverError.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "core/UnverifiedAccessibilityDriver.h"
#include "governance/PermissionGrant.h"
#include "governance/WorkspaceMemorySecretGuard.h"

namespace kestrane {
namespace {

using testing::TempDir;

// ----- The decision -----

TEST(DecideStartupTest, TheRoadFollowsTheFlagsAndTheFirstSubcommand) {
    struct Case {
        std::vector<std::string> arguments;
        bool isMock, isDaemon;
        std::optional<std::string> first;
        bool help, requested, isMcp;
    };
    const std::string k = "kestrane";
    const std::optional<std::string> none;
    const Case cases[] = {
        // arguments                                   mock   daemon first     help   asked  mcp
        {{k}, false, false, none, false, false, false},
        {{k, "mcp"}, false, false, "mcp", false, true, true},
        {{k, "--mock", "mcp"}, true, false, "mcp", false, true, true},
        {{k, "mcp", "--mock"}, true, false, "mcp", false, true, true},
        {{k, "status", "--mcp"}, false, false, "status", false, true, true},
        {{k, "--session", "s1", "mcp"}, false, false, "mcp", false, true, true},
        {{k, "mcp", "--help"}, false, false, "mcp", true, true, false},
        {{k, "-h", "--mcp"}, false, false, none, true, true, false},
        {{k, "status", "mcp"}, false, false, "status", false, false, false},
        {{k, "MCP"}, false, false, "MCP", false, false, false},
        {{k, "--local-app-broker-daemon", "mcp", "--help"}, false, true, "mcp", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        StartupDecision want;
        want.isMock = c.isMock;
        want.isDaemon = c.isDaemon;
        want.firstSubcommand = c.first;
        want.hasHelpFlag = c.help;
        want.isMcpRequested = c.requested;
        want.isMcp = c.isMcp;
        EXPECT_EQ(decideStartup(CommandLine(c.arguments)), want);
    }
}

// Without a usable desktop the driver chosen on the first operation is the
// stand-by "linux" driver, naming the first thing that is missing. Only
// variables are given here; the cases that need a live display and bus run
// in the desktop tests.
TEST(DecideStartupTest, WithoutAUsableDesktopTheStandByDriverNamesWhatIsMissing) {
    struct Case {
        const char* name;
        std::map<std::string, std::string, std::less<>> variables;
        std::string missing;
    };
    const Case cases[] = {
        {"no display", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
         "no X11 display (DISPLAY is not set). Next: run kestrane inside an X11 desktop session, or use --mock."},
        {"empty display", {{"DISPLAY", ""}},
         "no X11 display (DISPLAY is not set). Next: run kestrane inside an X11 desktop session, or use --mock."},
        {"display that does not open", {{"DISPLAY", "/nonexistent/socket:0"}},
         "the X11 display '/nonexistent/socket:0' cannot be opened. Next: run kestrane inside an X11 desktop "
         "session, or use --mock."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MapEnvironment environment(c.variables);
        const auto driver = makePlatformDriver(false, SystemClock::instance(), environment);
        const std::string details = "linux accessibility adapter is explicitly UNVERIFIED: " + c.missing;
        try {
            (void)driver->listApplications();
            ADD_FAILURE() << "no error";
        } catch (const DriverError& error) {
            EXPECT_EQ(error, DriverError::unverifiedPlatform("linux", details));
        }
        const DriverPermissionStatus status = driver->checkPermissions(false);
        EXPECT_EQ(status.platform, "linux");
        EXPECT_EQ(status.state, DriverPermissionStatus::State::denied);
        EXPECT_EQ(status.guidance, "UNVERIFIED: " + details);
        EXPECT_NE(status.osVersion, "unknown");
        EXPECT_NE(status.architecture, "unknown");
    }
    EXPECT_NE(makePlatformDriver(true), nullptr);
}

// ----- Start-up failures -----

TEST(StartupFailureTest, EachErrorClassHasItsLineAndExitCode) {
    const ServiceError badMode = ServiceError::invalidParameter("--interaction-mode", "bad");
    const ServiceError storage = ServiceError::insecureStorage("the directory is a link");
    struct Case {
        std::string_view label;
        std::exception_ptr error;
        std::string line;
        int32_t exit;
    };
    const Case cases[] = {
        {"grant",
         std::make_exception_ptr(
             PermissionGrantError(PermissionGrantErrorCode::signatureInvalid, "tampered")),
         "[ORVANTO_GRANT_FATAL] ERR_GRANT_SIGNATURE_INVALID: tampered", 78},
        {"memory",
         std::make_exception_ptr(
             WorkspaceMemoryError(WorkspaceMemoryErrorCode::corruptStore, "load", "bad file")),
         "[ORVANTO_MEMORY_FATAL] ERR_MEMORY_CORRUPT_STORE: bad file", 78},
        {"service", std::make_exception_ptr(badMode),
         "[ORVANTO_FATAL] INVALID_PARAMETER: " + badMode.errorDescription(), 2},
        {"service exit 4", std::make_exception_ptr(storage),
         "[ORVANTO_FATAL] INSECURE_STORAGE: " + storage.errorDescription(), 4},
        {"commander", std::make_exception_ptr(CommanderError::invalidAllowRoot()),
         "[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: " + CommanderError::invalidAllowRoot().reason,
         78},
        {"commander disabled", std::make_exception_ptr(CommanderError::profileToolDisabled("commander")),
         "[ORVANTO_COMMANDER_FATAL] ERR_PROFILE_TOOL_DISABLED: Tool 'commander' is not enabled in the active "
         "capability profile.",
         69},
        {"other", std::make_exception_ptr(std::runtime_error("no room")),
         "[ORVANTO_FATAL] Desktop service could not start: no room Next: read the reason, fix it, then start "
         "again.",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const StartupFailure failure = describeStartupFailure(c.error);
        EXPECT_EQ(failure.line, c.line);
        EXPECT_EQ(failure.exitCode, c.exit);
    }
}

// ----- Whole runs in this process, over files for the three standard streams -----

constexpr std::string_view kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
    "\n";

class ProgramRunTest : public ::testing::Test {
  protected:
    ProgramRunTest() {
        environment.set("TMPDIR", dir.path());
        environment.set("HOME", dir / "home");
    }

    struct Run {
        int32_t status = -1;
        std::string out;                   // command results
        std::string err;                   // fatal lines and diagnostics
        std::vector<std::string> replies;  // the stdio server's output lines
        std::string serverDiagnostics;
        std::optional<bool> driverWasMock;
    };

    Run run(std::vector<std::string> arguments, std::string_view input = "") {
        arguments.insert(arguments.begin(), "kestrane");
        testing::overwriteFile(dir / "stdin", std::string(input));
        const int in = ::open((dir / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::ostringstream outStream;
        std::ostringstream errStream;
        Run result;
        driver = std::make_shared<UnverifiedAccessibilityDriver>("test");
        ProgramHost host;
        host.environment = &environment;
        host.clock = &clock;
        host.inputFd = in;
        host.outputFd = out;
        host.errorFd = errFd;
        host.out = &outStream;
        host.err = &errStream;
        host.machineModelProbe = [] { return std::vector<std::string>{"Standard PC"}; };
        host.makeDriver = [&](bool isMock) {
            result.driverWasMock = isMock;
            return driver;
        };
        result.status = runProgram(CommandLine(arguments), host);
        ::close(in);
        ::close(out);
        ::close(errFd);
        result.out = outStream.str();
        result.err = errStream.str();
        std::istringstream replies(testing::readFile(dir / "stdout"));
        for (std::string line; std::getline(replies, line);) result.replies.push_back(line);
        result.serverDiagnostics = testing::readFile(dir / "stderr");
        return result;
    }

    TempDir dir;
    MapEnvironment environment;
    ManualClock clock{1'750'000'000.0};
    std::shared_ptr<UnverifiedAccessibilityDriver> driver;
};

TEST_F(ProgramRunTest, TheStdioServerAnswersUntilInputEndsThenExitsZero) {
    const Run result = run({"--mock", "mcp"}, kHandshake);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(result.replies.size(), 2u);
    const Json initialize = Json::parse(result.replies[0]);
    EXPECT_EQ(initialize["id"], 1);
    EXPECT_EQ(initialize["result"]["serverInfo"]["name"], KestraneIdentity::packageId);
    const Json tools = Json::parse(result.replies[1]);
    EXPECT_EQ(tools["id"], 2);
    EXPECT_FALSE(tools["result"]["tools"].empty());
    EXPECT_EQ(result.driverWasMock, true);
    // The audit log was opened in the runtime directory.
    EXPECT_TRUE(std::filesystem::exists(KestraneIdentity::storageDirectoryURL(::getuid(), environment)));
}

TEST_F(ProgramRunTest, TheCommanderProfileAddsItsPackToTheToolList) {
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> useGrantsVariable;
        size_t tools;
    };
    const Case cases[] = {
        {{"--mock", "mcp"}, std::nullopt, 17},
        // Grants on, but an empty ledger: no root, so the desktop tools only.
        {{"--mock", "mcp", "--use-grants"}, std::nullopt, 17},
        {{"--mock", "mcp"}, "1", 17},
        {{"--mock", "mcp", "--use-grants", "--profile", "commander"}, std::nullopt, 17},
        {{"--mock", "mcp", "--profile", "commander", "--allow-root", dir / "work"}, std::nullopt, 31},
        {{"--mock", "mcp", "--profile", "commander", "--allow-root", dir / "work", "--enable-memory"},
         std::nullopt,
         34},
        {{"mcp", "--profile", "commander", "--allow-root", dir / "work", "--no-clipboard"}, std::nullopt, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        MapEnvironment saved = environment;
        if (c.useGrantsVariable) environment.set("KESTRANE_USE_GRANTS", *c.useGrantsVariable);
        const Run result = run(c.arguments, kHandshake);
        environment = saved;
        EXPECT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.replies.size(), 2u) << result.err;
        EXPECT_EQ(Json::parse(result.replies[1])["result"]["tools"].size(), c.tools);
    }
}

TEST_F(ProgramRunTest, TheInteractionSettingsReachTheDriverThroughTheService) {
    struct Case {
        std::vector<std::string> arguments;
        DesktopInteractionMode mode;
        bool keyboard;
    };
    const Case cases[] = {
        {{"mcp"}, DesktopInteractionMode::background, false},
        {{"mcp", "-k"}, DesktopInteractionMode::isolated, true},
        {{"mcp", "--interaction-mode", "HANDOVER"}, DesktopInteractionMode::handover, true},
        {{"mcp", "--interaction-mode", "background", "--enable-keyboard"},
         DesktopInteractionMode::background,
         false},
        {{"--mock", "mcp", "--interaction-mode", "isolated"}, DesktopInteractionMode::isolated, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Run result = run(c.arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(driver->interactionMode(), c.mode);
        EXPECT_EQ(driver->allowPhysicalKeyboard(), c.keyboard);
        EXPECT_NE(driver->handoverConsentStore(), nullptr);
    }
}

TEST_F(ProgramRunTest, EveryStartUpFailureIsOneLineAndAFixedStatus) {
    struct Case {
        std::string_view label;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string linePrefix;
        std::string lineSuffix;
        int32_t status;
    };
    const std::string missingContext = dir / "no-such-context.json";
    // A TMPDIR every user may write and that is not sticky: the audit log's
    // refusal names its own step.
    const std::string sharedTmp = dir / "shared";
    std::filesystem::create_directories(sharedTmp);
    ::chmod(sharedTmp.c_str(), 0777);
    const Case cases[] = {
        {"unsupported mode",
         {"--mock", "mcp", "--interaction-mode", "bogus"},
         {},
         "[ORVANTO_FATAL] INVALID_PARAMETER: " +
             ServiceError::invalidParameter("--interaction-mode",
                                            "Unsupported interaction mode 'bogus'. Expected "
                                            "'background', 'handover', or 'isolated'.")
                 .errorDescription(),
         "",
         2},
        {"empty mode variable",
         {"mcp"},
         {{"KESTRANE_INTERACTION_MODE", ""}},
         "[ORVANTO_FATAL] INVALID_PARAMETER: INVALID_PARAMETER: Invalid value for parameter "
         "'--interaction-mode': "
         "Unsupported interaction mode ''.",
         "",
         2},
        {"unconfirmed isolation",
         {"mcp", "--interaction-mode", "isolated"},
         {},
         "[ORVANTO_FATAL] ISOLATED_SESSION_UNCONFIRMED: ISOLATED_SESSION_UNCONFIRMED",
         "",
         2},
        {"blank broker context",
         {"--mock", "mcp"},
         {{"ORVANTO_MCP_BROKER_CONTEXT", "   "}},
         "[ORVANTO_BROKER_FATAL] ",
         "",
         1},
        {"missing broker context",
         {"--mock", "mcp"},
         {{"ORVANTO_MCP_BROKER_CONTEXT", missingContext}},
         "[ORVANTO_BROKER_FATAL] ",
         "",
         1},
        {"commander profile without a root",
         {"--mock", "mcp", "--profile", "commander"},
         {},
         "[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: Commander profile requires >=1 canonical --allow-root "
         "directory excluding system and unscoped home roots.",
         "",
         78},
        {"commander profile on a system root",
         {"--mock", "mcp", "--profile", "commander", "--allow-root", "/proc"},
         {},
         "[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: Allow-root /proc is a system folder: grant a project "
         "folder inside your home instead.",
         "",
         78},
        {"commander switched off",
         {"--mock", "mcp", "--profile", "commander", "--allow-root", dir.path()},
         {{"KESTRANE_DISABLE_COMMANDER", "1"}},
         "[ORVANTO_COMMANDER_FATAL] ERR_PROFILE_TOOL_DISABLED: Tool 'commander' is not enabled in the active "
         "capability profile.",
         "",
         69},
        {"unsupported profile",
         {"--mock", "mcp", "--profile", "Commander"},
         {},
         "[ORVANTO_FATAL] INVALID_PARAMETER: INVALID_PARAMETER: Invalid value for parameter '--profile': "
         "Unsupported "
         "profile 'Commander'. Expected 'accessibility' or 'commander'.",
         "",
         2},
        // The interaction settings are read before the profile.
        {"mode before profile",
         {"--mock", "mcp", "--profile", "commander", "--interaction-mode", "x"},
         {},
         "[ORVANTO_FATAL] INVALID_PARAMETER: ",
         "",
         2},
        // The broker context is loaded before the audit log is opened.
        {"broker before audit",
         {"--mock", "mcp"},
         {{"ORVANTO_MCP_BROKER_CONTEXT", " "}, {"TMPDIR", dir / "stdin"}},
         "[ORVANTO_BROKER_FATAL] ",
         "",
         1},
        {"audit log",
         {"--mock", "mcp"},
         {{"TMPDIR", dir / "stdin"}},
         "[ORVANTO_FATAL] Audit logging could not start: ",
         " Next: confirm this user can write the temporary directory, then start again.",
         1},
        // A text with its own step gets no second, generic one.
        {"audit log under a folder others can write",
         {"--mock", "mcp"},
         {{"TMPDIR", sharedTmp}},
         "[ORVANTO_FATAL] Audit logging could not start: ",
         "Next: make '" + sharedTmp +
             "' sticky (chmod +t) or writable by its owner only (chmod go-w), or set TMPDIR to a directory only "
             "this user can write, then retry.",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MapEnvironment saved = environment;
        for (const auto& [name, value] : c.variables) environment.set(name, value);
        const Run result = run(c.arguments, kHandshake);
        environment = saved;

        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.replies.empty()) << "nothing is answered after a failed start";
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        const std::string line = result.err.substr(0, result.err.size() - 1);
        EXPECT_EQ(line.rfind(c.linePrefix, 0), 0u) << line;
        EXPECT_TRUE(line.size() >= c.lineSuffix.size() &&
                    line.compare(line.size() - c.lineSuffix.size(), c.lineSuffix.size(), c.lineSuffix) == 0)
            << line;
    }
}

TEST_F(ProgramRunTest, AnApprovalStoreThatCannotOpenEndsStartUpAsAnyOtherError) {
    const std::string runtime = KestraneIdentity::storageDirectoryURL(::getuid(), environment);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    testing::overwriteFile(runtime + "/approvals", "a file where the approvals folder belongs");
    const Run result = run({"--mock", "mcp"}, kHandshake);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("[ORVANTO_FATAL] Desktop service could not start: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" Next: read the reason, fix it, then start again.\n"), std::string::npos);
    EXPECT_TRUE(result.replies.empty());
}

TEST_F(ProgramRunTest, AnEmptyBrokerContextVariableCountsAsUnset) {
    environment.set("ORVANTO_MCP_BROKER_CONTEXT", "");
    const Run result = run({"--mock", "mcp"}, kHandshake);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.replies.size(), 2u);
}

TEST_F(ProgramRunTest, TheApprovalWindowRequestWarnsOnlyOffTheMock) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> variable;
        bool warns;
    };
    const Case cases[] = {
        {{"mcp", "--approval-hud"}, std::nullopt, true},
        {{"mcp"}, "1", true},
        {{"mcp"}, "yes", false},
        {{"--mock", "mcp", "--approval-hud"}, std::nullopt, false},
        {{"--mock", "mcp"}, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        if (c.variable) environment.set("KESTRANE_APPROVAL_HUD", *c.variable);
        const Run result = run(c.arguments, kHandshake);
        environment.unset("KESTRANE_APPROVAL_HUD");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.warns ? RemoteCommands::approvalWindowUnavailableLine(
                                            "no X11 display (DISPLAY is not set)") + "\n"
                                      : "");
        EXPECT_EQ(result.replies.size(), 2u) << "the server runs either way";
    }
}

TEST_F(ProgramRunTest, TheDaemonFlagWinsOverEveryOtherRoad) {
    // A configuration "directory" that is a file stops the daemon at its
    // first step, so the road shows without a daemon left running.
    testing::overwriteFile(dir / "config-file", "not a folder");
    environment.set("KESTRANE_CONFIG_DIR", dir / "config-file");
    for (const auto& arguments :
         {std::vector<std::string>{"--local-app-broker-daemon"},
          std::vector<std::string>{"mcp", "--help", "--local-app-broker-daemon"},
          std::vector<std::string>{"--mock", "--local-app-broker-daemon", "handover"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const Run result = run(arguments, kHandshake);
        EXPECT_EQ(result.status, 1);
        const Json failure = Json::parse(result.err);
        EXPECT_EQ(failure["error_code"], "ERR_APP_BROKER_STARTUP");
        EXPECT_EQ(failure["ok"], false);
        EXPECT_EQ(result.err.back(), '\n');
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.replies.empty());
    }
}

TEST_F(ProgramRunTest, McpWithHelpGoesToTheRunnerWhichOnlyAnnouncesTheServer) {
    struct Case {
        std::vector<std::string> arguments;
        std::string mode;
    };
    const Case cases[] = {
        {{"mcp", "--help"}, "background"},
        {{"--mcp", "-h", "status"}, "background"},
        {{"mcp", "-h", "-k"}, "isolated"},
        {{"mcp", "--help", "--interaction-mode", "handover"}, "handover"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Run result = run(c.arguments, kHandshake);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "[INFO] Launching MCP stdio server mode (interactionMode=" + c.mode +
                                  "). Handshake: orvanto-kestrane 1.3.0\n");
        EXPECT_TRUE(result.replies.empty());
    }
}

// `kestrane help` lists every command the program runs: the desktop verbs,
// then each operator row's own line in table order (up, quickstart and down
// among them), then mcp. Each line starts with its command's name.
TEST_F(ProgramRunTest, TheHelpListsEveryOperatorCommandFromItsRow) {
    const Run help = run({"help"});
    ASSERT_EQ(help.status, 0);
    size_t previous = help.out.find(
        CLIVerbTable::helpLine(CLIVerbTable::all().back().usage, CLIVerbTable::all().back().summary));
    ASSERT_NE(previous, std::string::npos);
    for (const RemoteCommands::OperatorCommand& command : RemoteCommands::operatorCommands()) {
        SCOPED_TRACE(command.name);
        EXPECT_EQ(command.listing.usage.substr(0, command.name.size() + 1), std::string(command.name) + " ");
        EXPECT_FALSE(command.listing.summary.empty());
        const size_t at =
            help.out.find(CLIVerbTable::helpLine(command.listing.usage, command.listing.summary));
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, previous);
        previous = at;
    }
    EXPECT_GT(help.out.find("\n  mcp "), previous);
    for (const char* name : {"up", "quickstart", "down"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    }
    // Without a command, the same text.
    EXPECT_EQ(run({}).out, help.out);

    const Run up = run({"up", "--help"});
    EXPECT_EQ(up.status, 0);
    EXPECT_NE(up.out.find("--client <name>"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("--all-clients"), std::string::npos) << up.out;
}

TEST_F(ProgramRunTest, OperatorSubcommandsAndDesktopCommandsWriteToTheCommandStreams) {
    Run result = run({"handover"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Json::parse(result.out)["status"], "none");
    EXPECT_EQ(result.err, "");

    result = run({"version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Json::parse(result.out)["data"]["version"], "1.3.0");

    result = run({});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out.rfind("orvanto-kestrane 1.3.0\n", 0), 0u);

    environment.set("KESTRANE_DISABLE_REMOTE", "1");
    result = run({"--mock", "connect"});
    EXPECT_EQ(result.status, 69);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Json::parse(result.err)["error_code"], "REMOTE_DISABLED");
}

}  // namespace
}  // namespace kestrane
