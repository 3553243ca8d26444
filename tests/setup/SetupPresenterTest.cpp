#include "setup/SetupPresenter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "setup/SetupFixture.h"
#include "support/Files.h"
#include "support/Json.h"

namespace kestrane::setup {
namespace {

using kestrane::testing::readFile;
using kestrane::testing::writeFile;
using testing::SetupFixture;

constexpr ColourRole kLabel = ColourRole::label;
constexpr ColourRole kSecondary = ColourRole::secondaryLabel;

TEST(SetupPresenterTexts, StatusTables) {
    struct CliCase { std::optional<std::string> version; StatusText want; };
    const CliCase cli[] = {
        {std::nullopt, {"Not Installed", kSecondary}},
        {"1.3.0", {"Installed v1.3.0", ColourRole::green}},
        {"1.2.9", {"Update (1.2.9 -> 1.3.0)", ColourRole::orange}},
    };
    for (const CliCase& c : cli) EXPECT_EQ(cliStatus(c.version), c.want);

    struct AxCase { bool trusted; bool live; StatusText want; };
    const AxCase ax[] = {
        {false, true, {"Grant to App", ColourRole::orange}},
        {false, false, {"Grant to App", ColourRole::orange}},
        {true, true, {"Granted \u00B7 Broker Live", ColourRole::green}},
        {true, false, {"Granted", ColourRole::green}},
    };
    for (const AxCase& c : ax) EXPECT_EQ(accessibilityStatus(c.trusted, c.live), c.want);

    EXPECT_EQ(clientStatus(true, true), (StatusText{"Configured", ColourRole::green}));
    EXPECT_EQ(clientStatus(true, false), (StatusText{"Configured", ColourRole::green}));
    EXPECT_EQ(clientStatus(false, true), (StatusText{"Detected", ColourRole::blue}));
    EXPECT_EQ(clientStatus(false, false), (StatusText{"Not Installed", kSecondary}));
    EXPECT_EQ(clientFailedStatus(), (StatusText{"Failed", ColourRole::red}));
}

// Programs that never run: each answer is scripted, each command recorded.
class FakeBroker final : public SetupChildProcess {
public:
    explicit FakeBroker(bool* running) : running_(running) {}
    bool isRunning() override { return *running_; }
    void terminate() override { *running_ = false; ++terminations; }
    pid_t pid() const override { return 4242; }
    int terminations = 0;

private:
    bool* running_;
};

class FakeRunner final : public SetupProcessRunner {
public:
    std::function<ChildCompletion(const ChildCommand&)> answer = [](const ChildCommand&) { return ChildCompletion{}; };
    std::vector<std::vector<std::string>> commands;
    bool brokerRunning = true;
    FakeBroker* broker = nullptr;

    ChildCompletion run(const ChildCommand& command, bool) override {
        commands.push_back(command.arguments);
        return answer(command);
    }
    std::unique_ptr<SetupChildProcess> start(const ChildCommand& command) override {
        commands.push_back(command.arguments);
        auto child = std::make_unique<FakeBroker>(&brokerRunning);
        broker = child.get();
        return child;
    }
    void launchDetached(const std::string&, const std::vector<std::string>&) override {}
};

ChildCompletion versionAnswer(std::string_view version) {
    return {0, R"({"data":{"version":")" + std::string(version) + R"("}})"};
}

class SetupPresenterTest : public ::testing::Test {
protected:
    SetupFixture fixture;
    FakeRunner runner;
    std::vector<std::string> opened;
    bool trusted = false;

    [[nodiscard]] KestraneSetupEngine engine() {
        SetupPlatform platform = fixture.platform(runner, &opened);
        platform.accessibilityTrusted = [this](bool) { return trusted; };
        return KestraneSetupEngine(std::move(platform));
    }
};

TEST_F(SetupPresenterTest, FirstStateAndTheFirstRefresh) {
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    EXPECT_EQ(presenter.state().cli, (StatusText{"Checking...", kLabel}));
    EXPECT_EQ(presenter.state().dashboard, (StatusText{"127.0.0.1:8788", kSecondary}));
    EXPECT_EQ(presenter.state().footer.text,
              "App Accessibility Broker active. Grant Accessibility to Orvanto Kestrane, then connect your AI apps.");

    std::filesystem::create_directories(fixture.home() + "/.cursor");
    presenter.launch();
    presenter.refreshAllStatuses();
    EXPECT_EQ(presenter.state().cli, (StatusText{"Not Installed", kSecondary}));
    EXPECT_EQ(presenter.state().accessibility, (StatusText{"Grant to App", ColourRole::orange}));
    EXPECT_EQ(presenter.state().clients[indexOf(AIClient::cursor)], (StatusText{"Detected", ColourRole::blue}));
    EXPECT_EQ(presenter.state().clients[indexOf(AIClient::codex)], (StatusText{"Not Installed", kSecondary}));
    EXPECT_EQ(presenter.state().dashboard.text, "127.0.0.1:8788");
}

TEST_F(SetupPresenterTest, BrokerLifecycleShowsInStepTwoAndEndsAtQuit) {
    trusted = true;
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    presenter.launch();
    presenter.launch();
    ASSERT_EQ(runner.commands.size(), 1u) << "started once";
    EXPECT_EQ(runner.commands[0], (std::vector<std::string>{"--local-app-broker-daemon", "--approval-hud"}));
    presenter.refreshAllStatuses();
    EXPECT_EQ(presenter.state().accessibility.text, "Granted \u00B7 Broker Live");
    runner.brokerRunning = false;  // killed from outside
    presenter.refreshAllStatuses();
    EXPECT_EQ(presenter.state().accessibility.text, "Granted");

    runner.brokerRunning = true;
    presenter.quit();
    EXPECT_FALSE(runner.brokerRunning);
    EXPECT_EQ(runner.broker->terminations, 1);
}

TEST_F(SetupPresenterTest, InstallFooters) {
    runner.answer = [](const ChildCommand&) { return versionAnswer("1.3.0"); };
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    presenter.handleInstallCLI();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Installed ~/.local/bin/kestrane (v1.3.0) and ~/.local/share/kestrane-web.", kLabel}));
    EXPECT_EQ(presenter.state().cli, (StatusText{"Installed v1.3.0", ColourRole::green}));

    ASSERT_EQ(::chmod(fixture.bundledProgram().c_str(), 0644), 0);
    presenter.handleInstallCLI();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"CLI install failed: Bundled binary missing inside app Resources/bin/orvanto-kestrane.",
                          ColourRole::red}));
}

TEST_F(SetupPresenterTest, OpenDashboardRunsUpOnlyOnTheChosenFolder) {
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    presenter.launch();
    runner.commands.clear();
    const StatusText refused{"Choose a workspace folder first: Open Dashboard runs kestrane up on the folder you "
                             "choose.",
                             ColourRole::red};
    presenter.handleOpenDashboard();
    EXPECT_EQ(presenter.state().footer, refused);
    EXPECT_TRUE(runner.commands.empty()) << "no up without a chosen folder";

    // A chosen folder that has gone since is not made again.
    const std::string gone = fixture.home() + "/gone";
    presenter.setWorkspaceFolder(gone);
    presenter.handleOpenDashboard();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Dashboard launch failed: the workspace folder " + gone + " is no longer a folder; choose "
                          "it again.",
                          ColourRole::red}));
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_FALSE(std::filesystem::exists(gone));

    const std::string chosen = fixture.home() + "/src/my app";
    std::filesystem::create_directories(chosen);
    presenter.setWorkspaceFolder(chosen);
    presenter.handleOpenDashboard();
    ASSERT_EQ(runner.commands.size(), 1u);
    EXPECT_EQ(runner.commands[0], (std::vector<std::string>{"up", "--workspace", chosen, "--port", "8788"}));
    EXPECT_EQ(presenter.state().dashboard, (StatusText{"Running", ColourRole::green}));

    // The chooser emptied again: refused once more, the step keeps "Running".
    presenter.setWorkspaceFolder("");
    presenter.handleOpenDashboard();
    EXPECT_EQ(presenter.state().footer, refused);
    EXPECT_EQ(runner.commands.size(), 1u);
}

TEST_F(SetupPresenterTest, DashboardFailureIsShownAndStepThreeKeepsItsText) {
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    presenter.setWorkspaceFolder(fixture.home());
    runner.answer = [](const ChildCommand&) { return ChildCompletion{2, {}}; };
    presenter.handleOpenDashboard();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Dashboard launch failed: kestrane up exited with status 2.", ColourRole::red}));
    EXPECT_EQ(presenter.state().dashboard, (StatusText{"127.0.0.1:8788", kSecondary}));
    EXPECT_TRUE(opened.empty());

    // `up`'s own words, from its error document or its last line.
    const std::pair<std::string, std::string> said[] = {
        {"{\n  \"error_code\" : \"INVALID_PARAMETER\",\n  \"message\" : \"INVALID_PARAMETER: Cursor config at /h/.cursor/mcp.json "
         "is not valid JSON (line 2).\"\n}\n",
         "Dashboard launch failed: INVALID_PARAMETER: Cursor config at /h/.cursor/mcp.json is not valid JSON (line 2)."},
        {"kestrane: cannot load libcurl.so.4: missing\n\n", "Dashboard launch failed: kestrane: cannot load libcurl.so.4: missing"},
    };
    for (const auto& [output, footer] : said) {
        runner.answer = [&output](const ChildCommand& command) {
            EXPECT_TRUE(command.errorToOutput);
            return ChildCompletion{2, output};
        };
        presenter.handleOpenDashboard();
        EXPECT_EQ(presenter.state().footer, (StatusText{footer, ColourRole::red}));
    }

    runner.answer = [](const ChildCommand&) -> ChildCompletion { throwSystemError("posix_spawn", "/x", ENOENT); };
    presenter.handleOpenDashboard();
    EXPECT_EQ(presenter.state().footer.colour, ColourRole::red);
    EXPECT_EQ(presenter.state().footer.text.rfind("Dashboard launch failed: posix_spawn /x: ", 0), 0u);

    runner.answer = [](const ChildCommand&) { return ChildCompletion{0, {}}; };
    presenter.handleOpenDashboard();
    EXPECT_EQ(presenter.state().dashboard, (StatusText{"Running", ColourRole::green}));
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Launched Permissions Dashboard at http://127.0.0.1:8788/dashboard.", kLabel}));
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:8788/dashboard"});
}

TEST_F(SetupPresenterTest, AccessibilityFooterFollowsThePermission) {
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    presenter.handleOpenAccessibility();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Opened System Settings -> Privacy & Security -> Accessibility. Toggle on Orvanto Kestrane.",
                          kLabel}));
    trusted = true;
    presenter.handleOpenAccessibility();
    EXPECT_EQ(presenter.state().footer.text, "macOS Accessibility permission is granted to Orvanto Kestrane.app.");
}

// Without a per-application grant (Linux) step 2 is the broker alone, and
// its button claims no settings pane.
TEST_F(SetupPresenterTest, WithoutAPerAppGrantStepTwoShowsTheBroker) {
    SetupPlatform platform = fixture.platform(runner, &opened);
    platform.accessibilityTrusted = nullptr;
    const KestraneSetupEngine setup(std::move(platform));
    SetupPresenter presenter(setup);
    EXPECT_EQ(presenter.state().footer.text, SetupTexts::firstFooterNoGrant);
    presenter.launch();
    presenter.refreshAllStatuses();
    EXPECT_EQ(presenter.state().accessibility, (StatusText{"Broker Live", ColourRole::green}));
    presenter.handleOpenAccessibility();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"No per-app Accessibility grant is needed here; the broker is live.", kLabel}));
    runner.brokerRunning = false;
    presenter.handleOpenAccessibility();
    EXPECT_EQ(presenter.state().accessibility, (StatusText{"Broker Not Running", ColourRole::orange}));
    EXPECT_EQ(presenter.state().footer.colour, ColourRole::red);
    EXPECT_TRUE(opened.empty());
}

TEST_F(SetupPresenterTest, ConfigureSingleInstallsFirstThenWritesTheClient) {
    runner.answer = [](const ChildCommand&) { return versionAnswer("1.3.0"); };
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    presenter.handleConfigureSingle(6);
    presenter.handleConfigureSingle(-1);
    EXPECT_TRUE(runner.commands.empty()) << "tags outside 0..5 do nothing";

    presenter.handleConfigureSingle(static_cast<int>(indexOf(AIClient::cursor)));
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Configured Cursor (~/.cursor/mcp.json). Restart Cursor to load.", kLabel}));
    EXPECT_EQ(presenter.state().clients[indexOf(AIClient::cursor)], (StatusText{"Configured", ColourRole::green}));
    // Installed before the entry was written, so the entry names the installed program.
    EXPECT_EQ(parseJson(readFile(fixture.home() + "/.cursor/mcp.json"))["mcpServers"]["orvanto-kestrane"]["command"],
              setup.installedBinaryURL());

    writeFile(fixture.home() + "/.cursor/mcp.json", "[]", 0600);
    presenter.handleConfigureSingle(static_cast<int>(indexOf(AIClient::cursor)));
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Failed configuring Cursor: Cursor config " + fixture.home() +
                              "/.cursor/mcp.json is not valid JSON.",
                          ColourRole::red}));
}

// A failed client keeps its row in the error style, with the reason, across
// refreshes, until its next attempt succeeds; the other rows are not touched.
TEST_F(SetupPresenterTest, AFailedClientRowStaysInTheErrorStyleUntilItsNextSuccess) {
    runner.answer = [](const ChildCommand&) { return versionAnswer("1.3.0"); };
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    const size_t cursor = indexOf(AIClient::cursor);
    const size_t codex = indexOf(AIClient::codex);
    presenter.handleConfigureSingle(static_cast<int>(cursor));
    presenter.handleConfigureSingle(static_cast<int>(codex));
    ASSERT_EQ(presenter.state().clients[cursor].text, "Configured");

    const std::string configured = readFile(fixture.home() + "/.cursor/mcp.json");
    // Our entry is still in it, but the writer refuses the file.
    writeFile(fixture.home() + "/.cursor/mcp.json", configured + "\n// a comment", 0600);
    presenter.handleConfigureSingle(static_cast<int>(cursor));
    const SetupWindowState& state = presenter.state();
    EXPECT_EQ(state.clients[cursor], clientFailedStatus());
    ASSERT_FALSE(state.clientFailures[cursor].empty());
    EXPECT_EQ(state.footer.text, "Failed configuring Cursor: " + state.clientFailures[cursor]);
    EXPECT_EQ(state.clients[codex].text, "Configured");
    EXPECT_TRUE(state.clientFailures[codex].empty());
    presenter.refreshAllStatuses();
    EXPECT_EQ(presenter.state().clients[cursor], clientFailedStatus());

    writeFile(fixture.home() + "/.cursor/mcp.json", configured, 0600);
    presenter.handleConfigureSingle(static_cast<int>(cursor));
    EXPECT_EQ(presenter.state().clients[cursor], (StatusText{"Configured", ColourRole::green}));
    EXPECT_TRUE(presenter.state().clientFailures[cursor].empty());
}

TEST_F(SetupPresenterTest, ConfigureDetectedReportsNoneAllOrPartial) {
    runner.answer = [](const ChildCommand&) { return versionAnswer("1.3.0"); };
    const KestraneSetupEngine setup = engine();
    SetupPresenter presenter(setup);
    presenter.handleConfigureDetected();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"No installed desktop AI apps detected yet; use Configure beside a specific client to "
                          "pre-create its file.",
                          kLabel}));
    EXPECT_FALSE(std::filesystem::exists(fixture.home() + "/.cursor"));

    for (const char* folder : {"/.claude", "/.cursor", "/.gemini"}) std::filesystem::create_directories(fixture.home() + folder);
    writeFile(fixture.home() + "/.cursor/mcp.json", "[1]", 0600);
    presenter.handleConfigureDetected();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Partial configuration error: Cursor: Cursor config " + fixture.home() +
                              "/.cursor/mcp.json is not valid JSON.",
                          ColourRole::red}));
    EXPECT_EQ(presenter.state().clients[indexOf(AIClient::claudeCode)].text, "Configured");
    EXPECT_EQ(presenter.state().clients[indexOf(AIClient::geminiCLI)].text, "Configured");
    EXPECT_EQ(presenter.state().clients[indexOf(AIClient::cursor)], clientFailedStatus());
    EXPECT_NE(presenter.state().footer.text.find("Cursor: " +
                                                 presenter.state().clientFailures[indexOf(AIClient::cursor)]),
              std::string::npos);

    writeFile(fixture.home() + "/.cursor/mcp.json", "{}", 0600);
    presenter.handleConfigureDetected();
    EXPECT_EQ(presenter.state().footer,
              (StatusText{"Connected detected apps: Claude Code, Cursor, Gemini.", kLabel}));
    EXPECT_EQ(presenter.state().clients[indexOf(AIClient::cursor)].text, "Configured");
}

}  // namespace
}  // namespace kestrane::setup
