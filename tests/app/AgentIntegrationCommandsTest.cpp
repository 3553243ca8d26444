#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/Umask.h"
#include "app/AgentIntegrationCommands.h"
#include "app/AppTestSupport.h"
#include "app/RemoteCommands.h"
#include "cli/AgentConfigTOMLCodec.h"
#include "cli/CLIRunner.h"
#include "cli/ClientConfigFiles.h"
#include "cli/TomlParser.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "support/Files.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using namespace AgentIntegrationCommands;
using testing::OperatorFixture;
using testing::UmaskScope;
constexpr int kMergeAttemptsForTest = ClientConfigFiles::kMergeAttempts;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every entry under `root` with its content ("<dir>" for a directory): a
// snapshot that shows whether a command wrote anything.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        entries[path] = entry.is_directory()      ? "<dir>"
                        : entry.is_regular_file() ? testing::readFile(path)
                                                  : "<other>";
    }
    return entries;
}

std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AgentIntegrationTest : public ::testing::Test {
  protected:
    SetupSpec spec(std::vector<AgentClient> clients = {AgentClient::cursor}) const {
        SetupSpec s;
        s.homeDir = home;
        s.commandPath = "/opt/k/bin/kestrane";
        s.clients = std::move(clients);
        s.useGrants = true;
        s.backupDir = backups;
        return s;
    }

    void put(const std::string& relative, const std::string& content) const {
        fs::create_directories(fs::path(home + "/" + relative).parent_path());
        testing::writeFile(home + "/" + relative, content);
    }
    std::string read(const std::string& relative) const { return testing::readFile(home + "/" + relative); }

    int32_t run(std::initializer_list<std::string> words) {
        fixture.clearStreams();
        std::vector<std::string> arguments{"/usr/local/bin/kestrane"};
        arguments.insert(arguments.end(), words);
        const OperatorContext context = fixture.context();
        return RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, false, context).value_or(-1);
    }

    OperatorFixture fixture;
    std::string home = fixture.dir / "home";
    std::string backups = home + "/.orvanto/kestrane/backups";
};

TEST_F(AgentIntegrationTest, LocalArgumentsFollowTheOptions) {
    struct Case {
        std::string name;
        std::function<void(SetupSpec&)> set;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"nothing", [](SetupSpec&) {}, {"mcp"}},
        {"memory and auto-approve need roots or grants",
         [](SetupSpec& s) {
             s.autoApproveScoped = s.enableMemory = true;
             s.interactionMode = "handover";
             s.allowApps = {"Mail"};
         },
         {"--interaction-mode", "handover", "--allow-app", "Mail", "mcp"}},
        {"grants, memory, roots and scoped approval",
         [](SetupSpec& s) {
             s.allowRoots = {"/a", "/b"};
             s.autoApproveScoped = s.autoApproveWritesOnly = s.useGrants = s.enableMemory = true;
         },
         {"--profile", "commander", "--use-grants", "--enable-memory", "--allow-root", "/a", "--allow-root",
          "/b", "--auto-approve-scoped", "mcp"}},
        {"writes only, background mode not passed",
         [](SetupSpec& s) {
             s.allowRoots = {"/a"};
             s.autoApproveWritesOnly = true;
             s.interactionMode = "background";
         },
         {"--profile", "commander", "--allow-root", "/a", "--auto-approve-scoped-writes", "mcp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupSpec s;
        c.set(s);
        EXPECT_EQ(s.localArgs(), c.want);
    }
}

TEST_F(AgentIntegrationTest, TheRemoteEntryTrimsItsValuesAndKeepsTheTokenOutOfTheArguments) {
    SetupSpec s;
    s.remoteURL = " \n";
    s.remoteToken = "zvt_sess_1";
    EXPECT_FALSE(s.remoteProxyEntry().has_value());

    s.remoteURL = " https://mac.example:8765/mcp\n";
    s.remoteFallbackURL = "https://mac.example:8765/mcp";
    s.remoteCACert = "";
    const RemoteProxyEntry same = s.remoteProxyEntry().value();
    EXPECT_EQ(same.arguments, (std::vector<std::string>{"proxy", "--url", "https://mac.example:8765/mcp"}));
    EXPECT_EQ(same.environment,
              (std::map<std::string, std::string>{{"KESTRANE_REMOTE_TOKEN", "zvt_sess_1"}}));

    s.remoteFallbackURL = "https://relay.example/mcp ";
    s.remoteCACert = "\t/etc/ca.pem";
    s.remoteToken = " ";
    const RemoteProxyEntry full = s.remoteProxyEntry().value();
    EXPECT_EQ(full.arguments,
              (std::vector<std::string>{"proxy", "--url", "https://mac.example:8765/mcp", "--fallback-url",
                                        "https://relay.example/mcp", "--ca-cert", "/etc/ca.pem"}));
    EXPECT_EQ(full.environment, (std::map<std::string, std::string>{
                                    {"KESTRANE_REMOTE_FALLBACK_URL", "https://relay.example/mcp"},
                                    {"KESTRANE_TLS_CA_CERT", "/etc/ca.pem"}}));
}

TEST_F(AgentIntegrationTest, AJSONFileKeepsEverythingElseAndComesBackInTheWritersForm) {
    put(".cursor/mcp.json",
        R"({"theme":"dark","mcpServers":{"other":{"command":"o","args":[]},"desktop-commander":{"command":"d"},)"
        R"("desktop_commander":{},"desktopCommander":{}}})");
    SetupSpec s = spec();
    s.remoteURL = "https://mac.example/mcp";
    s.remoteToken = "zvt_sess_abc";
    s.remoteServerName = "remote";
    EXPECT_EQ(applyClientConfig(AgentClient::cursor, s, fixture.clock), home + "/.cursor/mcp.json");
    const Json want = {{"theme", "dark"},
                       {"mcpServers",
                        {{"other", {{"command", "o"}, {"args", Json::array()}}},
                         {"desktop-commander", {{"command", "d"}}},
                         {"desktop_commander", Json::object()},
                         {"desktopCommander", Json::object()},
                         {"orvanto-kestrane", {{"command", "/opt/k/bin/kestrane"}, {"args", s.localArgs()}}},
                         {"remote",
                          {{"command", "/opt/k/bin/kestrane"},
                           {"args", {"proxy", "--url", "https://mac.example/mcp"}},
                           {"env", {{"KESTRANE_REMOTE_TOKEN", "zvt_sess_abc"}}}}}}}};
    EXPECT_EQ(read(".cursor/mcp.json"), writeJson(want, JsonStyle::pretty) + "\n");

    s.replaceDesktopCommander = true;
    s.remoteServerName = "orvanto-kestrane";  // written after the local entry, so it wins
    (void)applyClientConfig(AgentClient::cursor, s, fixture.clock);
    const Json servers = Json::parse(read(".cursor/mcp.json"))["mcpServers"];
    EXPECT_EQ(servers.size(), 3u);  // other, the old "remote" and ours
    EXPECT_EQ(servers["orvanto-kestrane"]["args"][0], "proxy");
}

TEST_F(AgentIntegrationTest, NonObjectServersAreReplacedAndAnEmptyFileIsAnEmptyObject) {
    put(".gemini/settings.json", R"({"mcpServers":[1,2]})");
    put(".claude.json", "");
    (void)applyClientConfig(AgentClient::gemini, spec(), fixture.clock);
    (void)applyClientConfig(AgentClient::claudeCode, spec(), fixture.clock);
    EXPECT_TRUE(Json::parse(read(".gemini/settings.json"))["mcpServers"].is_object());
    EXPECT_EQ(
        Json::parse(read(".claude.json")),
        (Json{{"mcpServers",
               {{"orvanto-kestrane", {{"command", "/opt/k/bin/kestrane"}, {"args", spec().localArgs()}}}}}}));
    // Only the non-empty file was backed up.
    EXPECT_EQ(namesIn(backups), (std::vector<std::string>{"gemini-1750000000.bak"}));
}

TEST_F(AgentIntegrationTest, AFileThatIsNotAJSONObjectStopsWithNothingWritten) {
    struct Case {
        std::string content;
        std::string problem;
    };
    const Case cases[] = {
        {"[1, 2]", " is not a valid JSON object."},
        {"{\n  // my servers\n  \"mcpServers\": {}\n}",
         " is not valid JSON: syntax error while parsing object key - invalid literal; expected string literal "
         "(line 2); comments and trailing commas are not JSON. Nothing was written."},
        // A Latin-1 byte and a deep nesting are what they are, not comments.
        {"{\"a\": 1,\n \"b\": \"caf\xe9\"}", " is not valid JSON: JSON text is not valid UTF-8 (line 2). Nothing was written."},
        {std::string(600, '[') + std::string(600, ']'),
         " is not valid JSON: JSON text nests deeper than 512 levels. Nothing was written."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        put(".cursor/mcp.json", c.content);
        try {
            (void)applyClientConfig(AgentClient::cursor, spec(), fixture.clock);
            ADD_FAILURE() << "no error";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.code(), "INVALID_PARAMETER");
            EXPECT_EQ(e.errorDescription(),
                      "INVALID_PARAMETER: Invalid value for parameter 'cursor': Cursor config at " + home +
                          "/.cursor/mcp.json" + c.problem + " Next: correct it and retry.");
        }
        EXPECT_EQ(read(".cursor/mcp.json"), c.content);
        EXPECT_EQ(namesIn(backups), std::vector<std::string>{}) << "nothing changed, nothing to back up";
    }
}

TEST_F(AgentIntegrationTest, FilesAndBackupsHoldingTheTokenArePrivateUnderTheUsualUmask) {
    UmaskScope mask(022);
    put(".cursor/mcp.json", "{}");
    ::chmod((home + "/.cursor/mcp.json").c_str(), 0644);
    SetupSpec s = spec(std::vector<AgentClient>(kAllAgentClients.begin(), kAllAgentClients.end()));
    s.remoteURL = "https://mac.example/mcp";
    s.remoteToken = "zvt_sess_secret";
    for (const AgentClient client : s.clients) {
        SCOPED_TRACE(std::string(rawValue(client)));
        const std::string path = applyClientConfig(client, s, fixture.clock);
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_NE(testing::readFile(path).find("zvt_sess_secret"), std::string::npos);
        // A client folder made here is nobody else's to write into.
        EXPECT_EQ(modeOf(path.substr(0, path.rfind('/'))) & 022u, 0u);
    }
    EXPECT_EQ(modeOf(backups), 0700u);
    EXPECT_EQ(modeOf(backups + "/cursor-1750000000.bak"), 0600u);
}

TEST_F(AgentIntegrationTest, BackupsInTheSameSecondNeverReplaceEachOther) {
    const std::string original = "{\"mine\":true}";
    put(".cursor/mcp.json", original);
    fixture.clock.set(1'750'000'000.25);
    (void)applyClientConfig(AgentClient::cursor, spec(), fixture.clock);
    fixture.clock.set(1'750'000'000.75);
    (void)applyClientConfig(AgentClient::cursor, spec(), fixture.clock);
    EXPECT_EQ(namesIn(backups), (std::vector<std::string>{"cursor-1750000000.bak"}))
        << "an unchanged file is neither backed up nor written";
    const std::string previous = read(".cursor/mcp.json");
    SetupSpec memory = spec();
    memory.enableMemory = true;
    (void)applyClientConfig(AgentClient::cursor, memory, fixture.clock);
    EXPECT_EQ(namesIn(backups),
              (std::vector<std::string>{"cursor-1750000000-1.bak", "cursor-1750000000.bak"}));
    EXPECT_EQ(testing::readFile(backups + "/cursor-1750000000.bak"), original);
    EXPECT_EQ(testing::readFile(backups + "/cursor-1750000000-1.bak"), previous);
}

TEST_F(AgentIntegrationTest, AClientFileThatIsNotARegularFileStopsWithoutWriting) {
    fs::create_directories(home + "/.cursor/mcp.json");
    fs::create_directories(home + "/.codex");
    ASSERT_EQ(::mkfifo((home + "/.codex/config.toml").c_str(), 0600), 0);
    const auto before = tree(home);
    for (const AgentClient client : {AgentClient::cursor, AgentClient::codex}) {
        SCOPED_TRACE(std::string(rawValue(client)));
        try {
            (void)applyClientConfig(client, spec(), fixture.clock);
            ADD_FAILURE() << "no error";
        } catch (const ServiceError& e) {
            EXPECT_NE(e.errorDescription().find(configPath(client, home) + " is not a regular file. Nothing was written."),
                      std::string::npos)
                << e.errorDescription();
        }
    }
    EXPECT_EQ(tree(home), before);

    // Through the router: INVALID_PARAMETER and exit 2.
    EXPECT_EQ(run({"setup-agents", "--client", "cursor", "--reset-default"}), 2);
    EXPECT_EQ(OperatorFixture::document(fixture.err)["error_code"], "INVALID_PARAMETER");
    EXPECT_EQ(fixture.out.str(), "");
}

TEST_F(AgentIntegrationTest, ALinkedClientFileIsWrittenAtItsTargetAndStaysALink) {
    put("dotfiles/claude.json", R"({"mcpServers":{"other":{"command":"o"}},"user":"me"})");
    ASSERT_EQ(::symlink("dotfiles/claude.json", (home + "/.claude.json").c_str()), 0);
    (void)applyClientConfig(AgentClient::claudeCode, spec(), fixture.clock);
    EXPECT_TRUE(fs::is_symlink(home + "/.claude.json"));
    const Json written = Json::parse(read("dotfiles/claude.json"));
    EXPECT_EQ(written["user"], "me");
    EXPECT_EQ(written["mcpServers"]["other"]["command"], "o");
    EXPECT_TRUE(written["mcpServers"].contains("orvanto-kestrane"));
    EXPECT_EQ(modeOf(home + "/dotfiles/claude.json"), 0600u);
    EXPECT_EQ(namesIn(home + "/dotfiles"), std::vector<std::string>{"claude.json"}) << "no temporary left";
}

TEST_F(AgentIntegrationTest, CodexMergeChecksTheResultBeforeWriting) {
    const std::string path = home + "/.codex/config.toml";
    struct Case {
        std::string name;
        std::string content;
        std::string error;  // empty: written
    };
    const Case cases[] = {
        {"not UTF-8", "model = \"o3\"\n# \xff\n",
         " is not valid TOML: line 2 is not UTF-8 text. Nothing was written."},
        {"broken elsewhere", "model = \n[mcp_servers.x]\n",
         " is not valid TOML: Error while parsing key-value pair: expected value, saw '\\n' (line 1). Nothing "
         "was written."},
        // The parser's own check, in a Debug build too (its assertion would
        // stop the program there).
        {"a header without a key", "model = \"o3\"\n[)\n",
         " is not valid TOML: Error while parsing key: expected bare key starting character or string "
         "delimiter, saw ')' (line 2). Nothing was written."},
        // The user's own line, even when only our table is broken.
        {"broken inside our table", "a = 1\n[mcp_servers.orvanto-kestrane]\ncommand = \n",
         " is not valid TOML: Error while parsing key-value pair: expected value, saw '\\n' (line 3). Nothing "
         "was written."},
        {"inline table", "[mcp_servers]\norvanto-kestrane = { command = \"old\" }\n",
         " defines an MCP server entry of ours in a form this command cannot replace; remove that entry and "
         "retry. Nothing was written."},
        {"dotted keys", "mcp_servers.orvanto-kestrane.command = \"old\"\n",
         " defines an MCP server entry of ours in a form this command cannot replace; remove that entry and "
         "retry. Nothing was written."},
        // Header-like lines inside multi-line strings are the user's text.
        {"header inside a string", "a = 1\n[user]\nb = \'\'\'\n[mcp_servers.orvanto-kestrane]\nx\n[z]\n\'\'\'\n"
         "c = \"\"\"\n\\\"\"\"\n[mcp_servers.\"orvanto-kestrane\"]\n\"\"\"\n", ""},
        {"ours with a comment", "a = 1\n[mcp_servers.orvanto-kestrane] # ours\ncommand = \"old\"\n", ""},
        {"a byte order mark before ours", "\xEF\xBB\xBF[mcp_servers.orvanto-kestrane]\ncommand = \"old\"\n[a]\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(".codex/config.toml", c.content);
        try {
            (void)applyClientConfig(AgentClient::codex, spec(), fixture.clock);
            EXPECT_EQ(c.error, "");
            const std::string text = read(".codex/config.toml");
            EXPECT_EQ(AgentConfigTOMLCodec::tomlParseErrorLine(text), std::nullopt);
            EXPECT_TRUE(AgentConfigTOMLCodec::keepsOtherSettings(c.content, text, {"orvanto-kestrane"})) << text;
            EXPECT_TRUE(text.ends_with("\n\n[mcp_servers.\"orvanto-kestrane\"]\ncommand = \"/opt/k/bin/kestrane\"\n"
                                       "args = [\"--profile\", \"commander\", \"--use-grants\", \"mcp\"]\n"))
                << text;
            EXPECT_EQ(text.starts_with(AgentConfigTOMLCodec::kByteOrderMark),
                      c.content.starts_with(AgentConfigTOMLCodec::kByteOrderMark));
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.errorDescription(),
                      "INVALID_PARAMETER: Invalid value for parameter 'codex': OpenAI Codex "
                      "config at " +
                          path + c.error + " Next: correct it and retry.");
            EXPECT_EQ(read(".codex/config.toml"), c.content);
        }
    }
}

TEST_F(AgentIntegrationTest, CodexEntriesParseBackWithTheirArgumentsAndEnvironment) {
    put(".codex/config.toml",
        "# keep me\n[mcp_servers.desktop-commander]\ncommand = "
        "\"npx\"\n[mcp_servers.\"desktop-commander\".env]\n"
        "X = \"1\"\n[mcp_servers.other]\ncommand = \"o\"\n");
    SetupSpec s = spec();
    s.commandPath = "/opt/odd \"dir\"\\k\n";
    s.replaceDesktopCommander = true;
    s.remoteURL = "https://mac.example/mcp";
    s.remoteCACert = "/etc/ca.pem";
    (void)applyClientConfig(AgentClient::codex, s, fixture.clock);
    const std::string text = read(".codex/config.toml");
    EXPECT_EQ(text.rfind(
                  "# keep me\n[mcp_servers.other]\ncommand = \"o\"\n\n[mcp_servers.\"orvanto-kestrane\"]", 0),
              0u)
        << text;
    const toml::table parsed = toml::parse(text);
    EXPECT_EQ(parsed["mcp_servers"].as_table()->size(), 3u);
    EXPECT_EQ(parsed["mcp_servers"]["orvanto-kestrane"]["command"].value<std::string>(), s.commandPath);
    EXPECT_EQ(
        parsed["mcp_servers"]["orvanto-kestrane-remote"]["env"]["KESTRANE_TLS_CA_CERT"].value<std::string>(),
        "/etc/ca.pem");
}

// --- the setup-agents command -------------------------------------------------

TEST_F(AgentIntegrationTest, SetupAgentsWritesCodexAndCursorAndReportsThem) {
    UmaskScope mask(022);
    const std::string codexOriginal =
        "# user comment\nmodel = \"o3\"\n\n[mcp_servers.orvanto-kestrane]\ncommand = \"old\"\n\n"
        "[mcp_servers.orvanto-kestrane.env]\nA = \"1\"\n\n[profiles.x]\nm = 1\n";
    const std::string cursorOriginal = R"({"editor":{"x":1},"mcpServers":{"other":{"command":"/o"}}})";
    put(".codex/config.toml", codexOriginal);
    put(".cursor/mcp.json", cursorOriginal);
    fixture.environment.set("KESTRANE_CONFIG_DIR", fixture.dir / "elsewhere");

    ASSERT_EQ(run({"setup-agents", "--allow-root", "~/p", "--use-grants", "--client", "codex", "--client",
                   "cursor"}),
              0)
        << fixture.err.str();
    const std::vector<std::string> localArgs = {"--profile",    "commander", "--use-grants",
                                                "--allow-root", home + "/p", "mcp"};
    const Json summary = OperatorFixture::document(fixture.out);
    EXPECT_EQ(summary["localArgs"], localArgs);
    EXPECT_EQ(summary["commandPath"], home + "/.local/bin/orvanto-kestrane");
    EXPECT_EQ(summary["clients"], (Json{{{"client", "codex"},
                                         {"displayName", "OpenAI Codex"},
                                         {"configPath", home + "/.codex/config.toml"},
                                         {"localServer", "orvanto-kestrane"},
                                         {"remoteServer", ""},
                                         {"changed", true},
                                         {"backupPath", backups + "/codex-1750000000.bak"}},
                                        {{"client", "cursor"},
                                         {"displayName", "Cursor"},
                                         {"configPath", home + "/.cursor/mcp.json"},
                                         {"localServer", "orvanto-kestrane"},
                                         {"remoteServer", ""},
                                         {"changed", true},
                                         {"backupPath", backups + "/cursor-1750000000.bak"}}}));
    EXPECT_EQ(summary["dryRun"], false);
    EXPECT_EQ(summary["usePermissionGrants"], true);
    EXPECT_EQ(summary["remoteConfigured"], false);

    EXPECT_EQ(read(".codex/config.toml"),
              "# user comment\nmodel = \"o3\"\n\n[profiles.x]\nm = 1\n\n" +
                  AgentConfigTOMLCodec::buildCodexSection(
                      "orvanto-kestrane", home + "/.local/bin/orvanto-kestrane", localArgs, {}) +
                  "\n");
    Json cursor = Json::parse(cursorOriginal);
    cursor["mcpServers"]["orvanto-kestrane"] = {{"command", home + "/.local/bin/orvanto-kestrane"},
                                                {"args", localArgs}};
    EXPECT_EQ(read(".cursor/mcp.json"), writeJson(cursor, JsonStyle::pretty) + "\n");
    EXPECT_EQ(modeOf(home + "/.codex/config.toml"), 0600u);
    EXPECT_EQ(modeOf(home + "/.cursor/mcp.json"), 0600u);
    EXPECT_EQ(testing::readFile(backups + "/codex-1750000000.bak"), codexOriginal);
    EXPECT_EQ(testing::readFile(backups + "/cursor-1750000000.bak"), cursorOriginal);
    EXPECT_FALSE(fs::exists(fixture.dir / "elsewhere"));
}

TEST_F(AgentIntegrationTest, RemoveTakesOurEntriesOutAndKeepsTheRest) {
    put(".cursor/mcp.json", R"({"mcpServers":{"other":{"command":"o"},"orvanto-kestrane":{"command":"k"},)"
                            R"("orvanto-kestrane-remote":{"command":"k"}},"theme":"dark"})");
    const std::string untouched = R"({"mcpServers":{"other":{"command":"o"}}})";
    put(".gemini/settings.json", untouched);
    ASSERT_EQ(run({"setup-agents", "--client", "cursor", "--client", "gemini", "--client", "codex", "--remove"}), 0)
        << fixture.err.str();
    const Json summary = OperatorFixture::document(fixture.out);
    EXPECT_EQ(summary["removed"], true);
    EXPECT_EQ(Json::parse(read(".cursor/mcp.json")),
              Json::parse(R"({"mcpServers":{"other":{"command":"o"}},"theme":"dark"})"));
    EXPECT_EQ(read(".gemini/settings.json"), untouched) << "nothing of ours: not rewritten";
    EXPECT_FALSE(fs::exists(home + "/.codex")) << "no file is created to remove nothing from";
    EXPECT_EQ(namesIn(backups), std::vector<std::string>{"cursor-1750000000.bak"});
    // Each client says what happened to it, and where its old bytes are.
    const std::vector<std::tuple<std::string, bool, Json>> want = {
        {"cursor", true, backups + "/cursor-1750000000.bak"}, {"gemini", false, nullptr}, {"codex", false, nullptr}};
    ASSERT_EQ(summary["clients"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Json& client = summary["clients"][i];
        SCOPED_TRACE(client.dump());
        EXPECT_EQ(client["client"], std::get<0>(want[i]));
        EXPECT_EQ(client["removed"], std::get<1>(want[i]));
        EXPECT_EQ(client["backupPath"], std::get<2>(want[i]));
        EXPECT_EQ(client.contains("noBackupReason"), client["backupPath"].is_null());
    }
    EXPECT_EQ(summary["clients"][1]["noBackupReason"], "nothing changed");
    EXPECT_EQ(summary["clients"][2]["noBackupReason"], "there is no file");

    fixture.clearStreams();
    put(".cursor/mcp.json", untouched);
    ASSERT_EQ(run({"setup-agents", "--client", "cursor", "--remove"}), 0) << fixture.err.str();
    EXPECT_EQ(OperatorFixture::document(fixture.out)["removed"], false) << "nothing of ours was anywhere";
}

// A Codex entry written in a form the line merge does not recognize is not
// reported as removed: the command refuses and the file stays as it was.
TEST_F(AgentIntegrationTest, RemoveRefusesAnEntryItCannotTakeOut) {
    const std::string refusal =
        "INVALID_PARAMETER: Invalid value for parameter 'codex': OpenAI Codex config at " + home +
        "/.codex/config.toml defines an MCP server entry of ours in a form this command cannot replace; remove "
        "that entry and retry. Nothing was written. Next: correct it and retry.";
    const std::pair<std::string_view, std::string> cases[] = {
        {"dotted keys", "a = 1\nmcp_servers.orvanto-kestrane.command = \"k\"\n"},
        {"inline table", "[mcp_servers]\norvanto-kestrane = { command = \"k\" }\nother = { command = \"o\" }\n"},
        {"header with inner spaces", "[ mcp_servers . \"orvanto-kestrane\" ]\ncommand = \"k\"\n[b]\n"},
        {"the remote key in a dotted table", "[mcp_servers.orvanto-kestrane]\ncommand = \"k\"\n"
                                             "[mcp_servers]\norvanto-kestrane-remote.command = \"k\"\n"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        put(".codex/config.toml", content);
        EXPECT_EQ(run({"setup-agents", "--client", "codex", "--remove"}), 2) << fixture.out.str();
        EXPECT_EQ(OperatorFixture::document(fixture.err)["message"], refusal);
        EXPECT_EQ(read(".codex/config.toml"), content);
    }
    EXPECT_FALSE(fs::exists(backups)) << "nothing is backed up for a refused file";
}

// Another program (the AI client itself) rewrites its file between our read
// and our rename: its change survives, merged with ours.
TEST_F(AgentIntegrationTest, AFileRewrittenDuringTheMergeKeepsTheOtherWritersChange) {
    struct Case {
        std::string name;
        AgentClient client;
        std::string file;
        std::string original;
        std::string rewritten;  // what the other writer saves
        std::function<void(const std::string& text)> check;
    };
    const Case cases[] = {
        {"JSON, saved in place", AgentClient::claudeCode, ".claude.json",
         R"({"numStartups":1,"mcpServers":{"other":{"command":"o"}}})",
         R"({"numStartups":2,"oauthAccount":{"id":"me"},"mcpServers":{"other":{"command":"o"}}})",
         [](const std::string& text) {
             const Json document = Json::parse(text);
             EXPECT_EQ(document["numStartups"], 2);
             EXPECT_EQ(document["oauthAccount"]["id"], "me");
             EXPECT_TRUE(document["mcpServers"].contains("other"));
             EXPECT_TRUE(document["mcpServers"].contains("orvanto-kestrane"));
         }},
        {"TOML, same size", AgentClient::codex, ".codex/config.toml", "model = \"o3\"\n", "model = \"o4\"\n",
         [](const std::string& text) {
             const toml::table document = toml::parse(text);
             EXPECT_EQ(document["model"].value<std::string>(), "o4");
             EXPECT_TRUE(document["mcp_servers"]["orvanto-kestrane"].is_table());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.file, c.original);
        int calls = 0;
        const ClientWrite write = writeClientConfig(c.client, spec({c.client}), fixture.clock, [&] {
            // Only the first attempt meets the other writer; it saves in place
            // (same inode), and the same second.
            if (calls++ == 0) {
                const std::string path = home + "/" + c.file;
                struct stat before {};
                ASSERT_EQ(::stat(path.c_str(), &before), 0);
                testing::writeFile(path, c.rewritten);
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                if (c.original.size() == c.rewritten.size()) {
                    // Same size and even the same time: only the inode's
                    // content changed... so move the time by one nanosecond,
                    // as any real write does.
                    struct timespec later = before.st_mtim;
                    later.tv_nsec = (later.tv_nsec + 1) % 1000000000;
                    const struct timespec moved[2] = {before.st_atim, later};
                    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), moved, 0), 0);
                } else {
                    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                }
            }
        });
        EXPECT_EQ(calls, 2) << "read and merged again";
        EXPECT_TRUE(write.changed);
        c.check(read(c.file));
        ASSERT_TRUE(write.backupPath.has_value());
        EXPECT_EQ(testing::readFile(*write.backupPath), c.rewritten) << "the backup holds the bytes replaced";
        for (const std::string& name : namesIn(parentPath(home + "/" + c.file))) {
            EXPECT_EQ(name.find(".tmp."), std::string::npos) << "a temporary is left: " << name;
        }
    }

    // A file that changes before every rename is refused, never overwritten.
    put(".cursor/mcp.json", "{}");
    int saves = 0;
    try {
        (void)writeClientConfig(AgentClient::cursor, spec(), fixture.clock, [&] {
            testing::writeFile(home + "/.cursor/mcp.json", R"({"save":)" + std::to_string(++saves) + "}");
        });
        ADD_FAILURE() << "written";
    } catch (const ServiceError& e) {
        EXPECT_NE(e.errorDescription().find("/.cursor/mcp.json changed each time it was merged (Cursor may be "
                                            "writing it right now). Nothing was written"),
                  std::string::npos)
            << e.errorDescription();
    }
    EXPECT_EQ(saves, kMergeAttemptsForTest);
    EXPECT_EQ(read(".cursor/mcp.json"), R"({"save":)" + std::to_string(saves) + "}");
    EXPECT_EQ(namesIn(home + "/.cursor"), std::vector<std::string>{"mcp.json"});
}

// A run stopped by one client's file says which files it wrote before it
// (they stay) and which it did not reach.
TEST_F(AgentIntegrationTest, AStoppedRunNamesTheFilesWrittenAndTheClientsLeft) {
    put(".cursor", "a file where the folder belongs");
    EXPECT_EQ(run({"setup-agents", "--use-grants", "--client", "gemini", "--client", "cursor", "--client", "codex"}),
              1);
    Json error = OperatorFixture::document(fixture.err);
    EXPECT_EQ(error["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ(error["message"],
              "INTERNAL_ERROR: Cursor config at " + home + "/.cursor/mcp.json could not be written: mkdir " + home +
                  "/.cursor: Not a directory. Already written and kept: Gemini (" + home +
                  "/.gemini/settings.json). Not written: OpenAI Codex. Next: a file stands where a folder of that "
                  "path belongs; move it away and run the command again.");
    EXPECT_TRUE(fs::exists(home + "/.gemini/settings.json"));
    EXPECT_FALSE(fs::exists(home + "/.codex"));

    put(".codex/config.toml", "broken =\n");
    EXPECT_EQ(run({"setup-agents", "--use-grants", "--client", "codex", "--client", "gemini"}), 2);
    error = OperatorFixture::document(fixture.err);
    EXPECT_NE(error["message"].get<std::string>().find(
                  "Nothing was written. No client file was written before it. Not written: Gemini. Next:"),
              std::string::npos)
        << error["message"];
}

TEST_F(AgentIntegrationTest, ABareCallIsRefusedAndADryRunWritesNothing) {
    put(".cursor/mcp.json", "{}");
    const auto before = tree(home);
    const std::string refusal =
        "INVALID_PARAMETER: Invalid value for parameter 'setup-agents': Refusing bare 'setup-agents' without "
        "configuration flags to protect existing MCP settings. Pass --allow-root <dir>, --remote-url <url>, "
        "--dry-run, or --reset-default. Next: correct it and retry.";
    for (const auto& words : {std::vector<std::string>{"setup-agents"},
                              std::vector<std::string>{"setup-agents", "--client", "codex", "--home", home,
                                                       "--command-path", "/x"}}) {
        fixture.clearStreams();
        std::vector<std::string> arguments{"kestrane"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        EXPECT_EQ(RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, false, fixture.context()), 2);
        EXPECT_EQ(OperatorFixture::document(fixture.err)["message"], refusal);
    }

    ASSERT_EQ(run({"setup-agents", "--dry-run", "--mock"}), 0);
    const Json summary = OperatorFixture::document(fixture.out);
    EXPECT_EQ(summary["dryRun"], true);
    std::vector<std::string> paths;
    for (const Json& client : summary["clients"]) paths.push_back(client["configPath"]);
    std::vector<std::string> want;
    for (const AgentClient client : kAllAgentClients) want.push_back(configPath(client, home));
    EXPECT_EQ(paths, want);
    EXPECT_EQ(tree(home), before);
}

TEST_F(AgentIntegrationTest, SetupAgentsRefusesUnknownWordsMissingValuesAndUnknownClients) {
    struct Case {
        std::vector<std::string> words;
        std::string parameter;
        std::string reason;
    };
    const Case cases[] = {
        {{"setup-agents", "foo", "--dry-run"},
         "foo",
         "Unknown option 'foo' for setup-agents. Run 'kestrane setup-agents --help' for usage."},
        {{"setup-agents", "--frobnicate"},
         "--frobnicate",
         "Unknown option '--frobnicate' for setup-agents. Run 'kestrane setup-agents --help' for usage."},
        {{"setup-agents", "--allow-app", "-x", "--dry-run"},
         "--allow-app",
         "Missing value for '--allow-app'. Run 'kestrane setup-agents --help' for usage."},
        {{"setup-agents", "--dry-run", "--remote-url"},
         "--remote-url",
         "Missing value for '--remote-url'. Run 'kestrane setup-agents --help' for usage."},
        {{"setup-agents", "--dry-run", "--client", "ALL"},
         "--client",
         "Unsupported client 'ALL'. Expected gemini, antigravity, claude, claude-code, codex, cursor, or "
         "all."},
        {{"setup-agents", "--dry-run", "--client", "codex", "--client", "vscode"},
         "--client",
         "Unsupported client 'vscode'. Expected gemini, antigravity, claude, claude-code, codex, cursor, or "
         "all."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        fixture.clearStreams();
        std::vector<std::string> arguments{"kestrane"};
        arguments.insert(arguments.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, false, fixture.context()), 2);
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(OperatorFixture::document(fixture.err)["message"],
                  "INVALID_PARAMETER: Invalid value for parameter '" + c.parameter + "': " + c.reason +
                      " Next: correct it and retry.");
    }
    EXPECT_FALSE(fs::exists(home + "/.codex"));
}

TEST_F(AgentIntegrationTest, ClientNamesAliasesAndAll) {
    const auto clientsOf = [&](std::initializer_list<std::string> words) {
        EXPECT_EQ(run(words), 0) << fixture.err.str();
        std::vector<std::string> names;
        const Json summary = OperatorFixture::document(fixture.out);
        for (const Json& c : summary["clients"]) names.push_back(c["client"]);
        return names;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(
        clientsOf({"setup-agents", "--dry-run", "--client", "AGY", "--client", "agy", "--client", "cursor"}),
        (V{"antigravity", "cursor"}));
    EXPECT_EQ(
        clientsOf({"setup-agents", "--dry-run", "--client", "Claude-Desktop", "--client", "claude-code"}),
        (V{"claude", "claude-code"}));
    EXPECT_EQ(clientsOf({"setup-agents", "--dry-run", "--client", "all", "--client", "nope"}).size(), 6u);
}

TEST_F(AgentIntegrationTest, RemoteValuesComeFromTheEnvironmentAndTheTokenStaysOutOfTheSummary) {
    fixture.environment.set("KESTRANE_REMOTE_TOKEN", "zvt_sess_from_env");
    fixture.environment.set("KESTRANE_REMOTE_FALLBACK_URL", "");
    ASSERT_EQ(
        run({"setup-agents", "--client", "gemini", "--enable-memory", "--interaction-mode", "Handover"}), 0);
    EXPECT_EQ(read(".gemini/settings.json").find("zvt_sess"), std::string::npos);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["localArgs"],
              (Json{"--interaction-mode", "handover", "mcp"}));

    ASSERT_EQ(run({"setup-agents", "--client", "gemini", "--remote-url", "https://mac.example/mcp",
                   "--remote-name", "mac", "--command-path", " ~/k "}),
              0);
    EXPECT_EQ(fixture.out.str().find("zvt_sess"), std::string::npos);
    const Json summary = OperatorFixture::document(fixture.out);
    EXPECT_EQ(summary["remoteConfigured"], true);
    EXPECT_EQ(summary["clients"][0]["remoteServer"], "mac");
    const std::string expanded = KestraneIdentity::expandUserPath("~/k", fixture.environment);
    EXPECT_EQ(summary["commandPath"], expanded);
    const Json entry = Json::parse(read(".gemini/settings.json"))["mcpServers"]["mac"];
    EXPECT_EQ(entry, (Json{{"command", expanded},
                           {"args", {"proxy", "--url", "https://mac.example/mcp"}},
                           {"env", {{"KESTRANE_REMOTE_TOKEN", "zvt_sess_from_env"}}}}));
}

// A command path the clients cannot start is written all the same, with one
// warning on stderr after the writes; the summary and the exit status stay
// as they are. A bare name is looked up on the PATH, as the clients do.
TEST_F(AgentIntegrationTest, ACommandPathThatIsNotAnExecutableFileIsWrittenWithAWarning) {
    put("bin/kestrane", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((home + "/bin/kestrane").c_str(), 0755), 0);
    put("bin/plain", "not a program");
    ASSERT_EQ(::chmod((home + "/bin/plain").c_str(), 0644), 0);
    fs::create_directories(home + "/bin/folder");
    ASSERT_EQ(::symlink("kestrane", (home + "/bin/link").c_str()), 0);
    fixture.environment.set("PATH", "/nowhere:" + home + "/bin");
    struct Case {
        std::string commandPath;  // "" for the default, home + "/.local/bin/orvanto-kestrane"
        bool warns;
        std::vector<std::string> extra = {};
        std::string written = {};  // "" for commandPath (or the default) as it is
    };
    // A relative path is written absolute: a client starts the server from
    // a folder of its own.
    const std::string here = currentDirectory();
    const Case cases[] = {
        {.commandPath = home + "/bin/kestrane", .warns = false},
        {.commandPath = home + "/bin/link", .warns = false},
        {.commandPath = "kestrane", .warns = false},
        {.commandPath = "", .warns = true},
        {.commandPath = home + "/bin/plain", .warns = true},
        {.commandPath = home + "/bin/folder", .warns = true},
        {.commandPath = home + "/bin/missing", .warns = true},
        {.commandPath = "plain", .warns = true},
        {.commandPath = "orvanto-kestrane", .warns = true},
        // A dry run names the path it would write, so it warns too.
        {.commandPath = home + "/bin/missing", .warns = true, .extra = {"--dry-run"}},
        {.commandPath = "bin/missing", .warns = true, .written = here + "/bin/missing"},
        {.commandPath = "./sub/../bin/missing", .warns = true, .written = here + "/bin/missing"},
        {.commandPath = "../" + lastComponent(here) + "/x", .warns = true, .written = here + "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandPath + (c.extra.empty() ? "" : " " + c.extra[0]));
        fixture.clearStreams();
        std::vector<std::string> arguments{"/usr/local/bin/kestrane", "setup-agents", "--client", "cursor",
                                           "--reset-default"};
        if (!c.commandPath.empty()) arguments.insert(arguments.end(), {"--command-path", c.commandPath});
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const OperatorContext context = fixture.context();
        ASSERT_EQ(RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, false, context), 0)
            << fixture.err.str();
        const std::string written = !c.written.empty()      ? c.written
                                    : c.commandPath.empty() ? home + "/.local/bin/orvanto-kestrane"
                                                            : c.commandPath;
        EXPECT_EQ(OperatorFixture::document(fixture.out)["commandPath"], written);
        if (c.extra.empty()) {
            EXPECT_EQ(Json::parse(read(".cursor/mcp.json"))["mcpServers"]["orvanto-kestrane"]["command"],
                      written);
        }
        // The example is the running program (here the test program).
        EXPECT_EQ(fixture.err.str(),
                  c.warns ? "[WARN] The command path " + written +
                                " is not an executable file, so the AI clients cannot start kestrane from it; "
                                "pass the full path of the kestrane program, for example this one's: "
                                "--command-path " +
                                CLIRunner::currentBinaryPath() + ".\n"
                          : "");
    }
}

// `--command-path "$(command -v kestrane)"` where kestrane is not on the PATH
// gives an empty value: refused, saying why and what to pass, before any
// client file is touched.
TEST_F(AgentIntegrationTest, AnEmptyCommandPathIsRefusedBeforeAnythingIsWritten) {
    for (const std::string& given : {std::string(), std::string(" \t")}) {
        SCOPED_TRACE("'" + given + "'");
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        EXPECT_NE(
            RemoteCommands::maybeExecute(CommandLine({"/usr/local/bin/kestrane", "setup-agents", "--client",
                                                      "cursor", "--reset-default", "--command-path", given}),
                                         nullptr, false, context),
            0);
        const Json error = OperatorFixture::document(fixture.err);
        EXPECT_EQ(error["error_code"], "INVALID_PARAMETER");
        const std::string message = error["message"];
        EXPECT_NE(message.find("'--command-path'"), std::string::npos) << message;
        EXPECT_NE(message.find("`kestrane` was not found on PATH"), std::string::npos) << message;
        // Not the setup app's install path, which only it fills: the running program's own.
        EXPECT_NE(message.find("for example this one's: --command-path " + CLIRunner::currentBinaryPath() + "."),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find(".local/bin"), std::string::npos) << message;
        EXPECT_TRUE(fixture.out.str().empty());
        EXPECT_FALSE(fs::exists(home + "/.cursor/mcp.json"));
    }
}

// A client folder this user cannot write is named, with the step, not the
// temporary the file is written through.
TEST_F(AgentIntegrationTest, AClientFolderThatCannotBeWrittenIsNamedWithItsStep) {
    put(".cursor/mcp.json", "{}");
    // Refused by the file system for root too: the creation of the temporary.
    setFileWriteFaultForTesting([](std::string_view step) { return step == "create" ? EACCES : 0; });
    const OperatorContext context = fixture.context();
    const std::optional<int32_t> status = RemoteCommands::maybeExecute(
        CommandLine({"/usr/local/bin/kestrane", "setup-agents", "--client", "cursor", "--reset-default"}),
        nullptr, false, context);
    setFileWriteFaultForTesting(nullptr);
    EXPECT_NE(status, std::optional<int32_t>(0));
    const std::string message = OperatorFixture::document(fixture.err)["message"];
    EXPECT_NE(
        message.find("Cursor config at " + home + "/.cursor/mcp.json could not be written: its folder '" +
                     home + "/.cursor' cannot be written (Permission denied)."),
        std::string::npos)
        << message;
    EXPECT_NE(message.find("Next: make it writable for this user (chmod u+w '" + home + "/.cursor')"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
    EXPECT_EQ(read(".cursor/mcp.json"), "{}");
}

// Every entry from `home` down, with its owner and group: who a run left them to.
std::map<std::string, std::pair<uid_t, gid_t>> ownersUnder(const std::string& root) {
    std::map<std::string, std::pair<uid_t, gid_t>> owners;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0) owners[entry.path().string()] = {st.st_uid, st.st_gid};
    }
    return owners;
}

TEST_F(AgentIntegrationTest, RunAsRootInAUsersHomeEverythingItWritesStaysTheUsers) {
    // sudo -E kestrane setup-agents: root with the user's HOME. The merged
    // file keeps its owner and group, and the folders, the new file and the
    // backups it makes are the home owner's, so the user's clients can read
    // and write them and the user's next run can back up again.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run gives files to another user (uid 65534)";
    constexpr uid_t kUser = 65534;
    put(".codex/config.toml", "model = \"o3\"\n");
    for (const std::string& path : {home, home + "/.codex", home + "/.codex/config.toml"}) {
        ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0) << path;
    }
    ASSERT_EQ(::chmod((home + "/.codex/config.toml").c_str(), 0644), 0);
    SetupSpec s = spec({AgentClient::codex, AgentClient::cursor});
    for (const AgentClient client : s.clients) (void)applyClientConfig(client, s, fixture.clock);

    EXPECT_NE(read(".codex/config.toml").find("[mcp_servers.\"orvanto-kestrane\"]"), std::string::npos);
    EXPECT_EQ(namesIn(backups).size(), 1u);  // the Codex file's old bytes
    for (const auto& [path, owner] : ownersUnder(home)) {
        EXPECT_EQ(owner, std::make_pair(kUser, gid_t{kUser})) << path;
    }
    EXPECT_EQ(modeOf(home + "/.codex/config.toml"), 0600);  // it holds other servers' keys
}

TEST_F(AgentIntegrationTest, AnotherUsersClientFileIsRefusedWithTheChownThatMendsIt) {
    // The Codex file a root run left (root's, 0600) in the home of uid 65534,
    // who runs setup-agents: nothing is written, the text names the owner,
    // the mode and the chown; with the chown taken, the run works.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a file is given to root and the run is made as uid 65534";
    constexpr uid_t kUser = 65534;
    ASSERT_EQ(::chmod(fixture.dir.path().c_str(), 0755), 0);
    put(".codex/config.toml", "model = \"o3\"\n");
    for (const std::string& path : {home, home + "/.codex"}) ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod((home + "/.codex/config.toml").c_str(), 0600), 0);
    const std::string file = home + "/.codex/config.toml";
    const std::optional<std::string> name = accountNameOf(kUser);
    const std::string expected = "OpenAI Codex config at " + file + " was not written: '" + file +
                                 "' is owned by root (UID 0) with mode 0600, not by this user, " +
                                 (name ? *name + " (UID 65534)" : std::string("UID 65534")) +
                                 ", as a command run with sudo leaves it. Next: sudo chown -R " +
                                 (name ? *name : std::string("65534")) + ": '" + file + "', then retry.";
    SetupSpec s = spec({AgentClient::codex});
    s.backupDir.reset();
    const auto runAsUser = [&] {
        return testing::runInChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0) {
                return 77;
            }
            try {
                (void)applyClientConfig(AgentClient::codex, s, fixture.clock);
            } catch (const ServiceError& error) {
                return error.textOr("reason") == expected && error.hasOwnStep() ? 10 : 11;
            }
            return 0;
        });
    };
    const int refused = runAsUser();
    if (refused == 77) GTEST_SKIP() << "uid 65534 cannot be taken here (setresuid refused)";
    EXPECT_EQ(refused, 10) << "10: refused with the expected text, 11: another text, 0: written";
    EXPECT_EQ(read(".codex/config.toml"), "model = \"o3\"\n");

    // The step, as root would take it with sudo.
    ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
    EXPECT_EQ(runAsUser(), 0);
    EXPECT_NE(read(".codex/config.toml").find("[mcp_servers.\"orvanto-kestrane\"]"), std::string::npos);
}

TEST_F(AgentIntegrationTest, ABackupThatCannotBeWrittenDoesNotStopTheRun) {
    put(".cursor/mcp.json", "{}");
    put("not-a-folder", "x");
    SetupSpec s = spec();
    s.backupDir = home + "/not-a-folder";
    (void)applyClientConfig(AgentClient::cursor, s, fixture.clock);
    EXPECT_TRUE(Json::parse(read(".cursor/mcp.json"))["mcpServers"].contains("orvanto-kestrane"));
    EXPECT_EQ(read("not-a-folder"), "x");
}

TEST_F(AgentIntegrationTest, InstalledClientsAreFoundByFileOrFolder) {
    put(".claude.json", "{}");
    fs::create_directories(home + "/.gemini/antigravity");
    std::vector<std::string> found;
    for (const AgentClient client : kAllAgentClients) {
        if (isInstalled(client, home, false)) found.emplace_back(rawValue(client));
    }
    EXPECT_EQ(found, (std::vector<std::string>{"gemini", "antigravity", "claude-code"}));
}

}  // namespace
}  // namespace kestrane
