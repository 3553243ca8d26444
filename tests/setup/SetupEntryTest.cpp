#include "setup/SetupEntry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "setup/SetupFixture.h"
#include "support/Json.h"

namespace kestrane::setup {
namespace {

using kestrane::testing::exists;
using kestrane::testing::readFile;
using kestrane::testing::writeFile;
using testing::SetupFixture;

struct EntryRun {
    int status = -1;
    std::string out;
    std::string err;
    bool windowStarted = false;
};

class SetupEntryTest : public ::testing::Test {
protected:
    SetupFixture fixture;
    PosixSetupProcessRunner runner;
    KestraneSetupEngine engine{fixture.platform(runner)};

    EntryRun run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "orvanto-kestrane-setup");
        EntryRun result;
        std::ostringstream out;
        std::ostringstream err;
        result.status = runSetupEntry(arguments, engine, out, err, [&] {
            result.windowStarted = true;
            return 0;
        });
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    [[nodiscard]] std::string home() const { return fixture.path("target"); }
    [[nodiscard]] std::string command(AIClient client) const {
        return parseJson(readFile(configURL(client, home())))["mcpServers"]["orvanto-kestrane"]["command"];
    }
};

TEST_F(SetupEntryTest, ChoosesTheMode) {
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        bool selfTest;
        bool window;
    };
    const Case cases[] = {
        {"no arguments", {}, false, true},
        {"self-test anywhere", {"x", "--self-test"}, true, false},
        {"self-test wins", {"--test-configure-home", "/nonexistent/h", "--self-test"}, true, false},
        {"configure home last", {"--test-configure-home"}, false, true},
        {"unknown", {"--verbose"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EntryRun result = run(c.arguments);
        EXPECT_EQ(result.windowStarted, c.window);
        if (c.selfTest) {
            EXPECT_EQ(result.out,
                      R"({"app":"Orvanto Kestrane","bundle_id":"com.orvanto.kestrane","bundled_cli_exists":true,)"
                      R"("bundled_kestrane_symlink":true,"bundled_web_exists":true,"ok":true,"version":"1.3.0"})"
                      "\n");
            EXPECT_EQ(result.status, 0);
        }
    }
    EXPECT_FALSE(exists("/nonexistent/h"));
    ASSERT_EQ(::unlink((fixture.resources() + "/bin/kestrane").c_str()), 0);
    const EntryRun broken = run({"--self-test"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(parseJson(broken.out)["ok"], false);
}

TEST_F(SetupEntryTest, ConfiguresEveryClientIntoAnEmptyHome) {
    const EntryRun result = run({"--test-configure-home", home()});
    EXPECT_EQ(result.out, "{\"ok\":true,\"configured\":6}\n");
    EXPECT_EQ(result.status, 0);
    for (const AIClient client : kAllAIClients) {
        SCOPED_TRACE(rawValue(client));
        EXPECT_TRUE(KestraneSetupEngine::isClientConfigured(client, home()));
    }
    EXPECT_EQ(command(AIClient::cursor), "/usr/local/bin/orvanto-kestrane");

    EXPECT_EQ(run({"--test-configure-home", home(), "--command-path", "/opt/k"}).status, 0);
    EXPECT_EQ(command(AIClient::cursor), "/opt/k");
    EXPECT_EQ(run({"--test-configure-home", home(), "--command-path"}).status, 0);
    EXPECT_EQ(command(AIClient::cursor), "/usr/local/bin/orvanto-kestrane") << "a trailing --command-path is ignored";
}

TEST_F(SetupEntryTest, AnEmptyOrRelativeHomeIsRefused) {
    for (const std::string home : {"", "relative/home"}) {
        SCOPED_TRACE(home);
        const EntryRun result = run({"--test-configure-home", home});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("--test-configure-home needs an absolute folder"), std::string::npos) << result.err;
    }
    EXPECT_FALSE(exists("relative")) << "nothing written under the current folder";
}

TEST_F(SetupEntryTest, DetectedOnlyWritesTheDetectedClients) {
    std::filesystem::create_directories(home());
    const EntryRun none = run({"--detected-only", "--test-configure-home", home()});
    EXPECT_EQ(none.out, "{\"ok\":true,\"configured\":0}\n");
    EXPECT_EQ(kestrane::testing::directoryNames(home()), std::vector<std::string>{});

    std::filesystem::create_directories(home() + "/.codex");
    const EntryRun one = run({"--test-configure-home", home(), "--detected-only"});
    EXPECT_EQ(one.out, "{\"ok\":true,\"configured\":1}\n");
    EXPECT_TRUE(KestraneSetupEngine::isClientConfigured(AIClient::codex, home()));
}

TEST_F(SetupEntryTest, StopsAtTheFirstClientThatFails) {
    std::filesystem::create_directories(home() + "/.cursor");
    writeFile(home() + "/.cursor/mcp.json", "[]", 0644);
    const EntryRun result = run({"--test-configure-home", home()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: Cursor config " + home() + "/.cursor/mcp.json is not valid JSON.\n");
    EXPECT_TRUE(KestraneSetupEngine::isClientConfigured(AIClient::claudeDesktop, home()));
    EXPECT_TRUE(KestraneSetupEngine::isClientConfigured(AIClient::claudeCode, home()));
    EXPECT_EQ(readFile(home() + "/.cursor/mcp.json"), "[]");
    EXPECT_FALSE(exists(home() + "/.codex"));
}

}  // namespace
}  // namespace kestrane::setup
