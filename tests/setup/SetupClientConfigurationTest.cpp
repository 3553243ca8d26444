#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/AgentConfigTOMLCodec.h"
#include "cli/TomlParser.h"
#include "setup/KestraneSetupEngine.h"
#include "setup/SetupError.h"
#include "setup/SetupFixture.h"
#include "support/Json.h"

namespace kestrane::setup {
namespace {

using kestrane::testing::exists;
using kestrane::testing::modeOf;
using kestrane::testing::readFile;
using kestrane::testing::writeFile;
using testing::SetupFixture;

constexpr std::string_view kSection =
    "[mcp_servers.\"orvanto-kestrane\"]\n"
    "command = \"/k\"\n"
    "args = [\"--profile\", \"commander\", \"--use-grants\", \"mcp\"]";

struct MergeCase {
    std::string_view name;
    std::string_view existing;
    std::string want;  // empty: refused as a text that does not parse
};

TEST(UpsertCodexTOMLSection, ReplacesTheTableWhereItStood) {
    const std::string s(kSection);
    std::string crlf;
    for (const char ch : s) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    const MergeCase cases[] = {
        {.name = "empty", .existing = "", .want = s + "\n"},
        {.name = "between two tables",
         .existing = "[a]\nx = 1\n\n[mcp_servers.orvanto-kestrane]\ncommand = \"old\"\n\n[b]\ny = 2\n",
         .want = "[a]\nx = 1\n\n" + s + "\n[b]\ny = 2\n"},
        // The same table twice is not TOML: refused, like every text that
        // does not parse (a multi-line string that never ends included).
        {.name = "twice",
         .existing =
             "[mcp_servers.\"orvanto-kestrane\"]\ncommand = \"one\"\n[c]\n[mcp_servers.orvanto-kestrane]\n"
             "command = \"two\"\n",
         .want = ""},
        {.name = "a multi-line string that never ends", .existing = "'''", .want = ""},
        {.name = "ours after a multi-line string that never ends",
         .existing = "x = \"\"\"\n[mcp_servers.orvanto-kestrane]\n",
         .want = ""},
        {.name = "single-quoted header, indented",
         .existing = "  [mcp_servers.'orvanto-kestrane']\t\ncommand = \"old\"\n",
         .want = s + "\n"},
        {.name = "absent, trailing blank lines",
         .existing = "[a]\nx = 1\n\n\n",
         .want = "[a]\nx = 1\n\n" + s + "\n"},
        {.name = "absent, no final line feed", .existing = "x = 1", .want = "x = 1\n\n" + s + "\n"},
        {.name = "env sub-table stays",
         .existing = "[mcp_servers.orvanto-kestrane]\ncommand = "
                     "\"old\"\n[mcp_servers.orvanto-kestrane.env]\nK = \"v\"\n",
         .want = s + "\n[mcp_servers.orvanto-kestrane.env]\nK = \"v\"\n"},
        {.name = "other server untouched",
         .existing = "[mcp_servers.other]\ncommand = \"o\"\n",
         .want = "[mcp_servers.other]\ncommand = \"o\"\n\n" + s + "\n"},
        {.name = "CRLF header, CRLF kept",
         .existing = "[a]\r\nx = 1\r\n[mcp_servers.orvanto-kestrane]\r\ncommand = \"old\"\r\n",
         .want = "[a]\r\nx = 1\r\n" + crlf + "\r\n"},
        {.name = "CRLF, absent",
         .existing = "[a]\r\nx = 1\r\n",
         .want = "[a]\r\nx = 1\r\n\r\n" + crlf + "\r\n"},
        {.name = "the comment above the next header stays with it",
         .existing = "[mcp_servers.orvanto-kestrane]\ncommand = \"old\"\n\n# my GitHub "
                     "server\n[mcp_servers.github]\n",
         .want = s + "\n# my GitHub server\n[mcp_servers.github]\n"},
        {.name = "a byte order mark before ours stays in front",
         .existing = "\xEF\xBB\xBF[mcp_servers.orvanto-kestrane]\ncommand = \"old\"\n[b]\n",
         .want = "\xEF\xBB\xBF" + s + "\n[b]\n"},
        {.name = "our header inside a multi-line string is text",
         .existing = "a = \"\"\"\n[mcp_servers.orvanto-kestrane]\n\"\"\"\n",
         .want = "a = \"\"\"\n[mcp_servers.orvanto-kestrane]\n\"\"\"\n\n" + s + "\n"},
        {.name = "commented headers, ours and the next",
         .existing = "[mcp_servers.orvanto-kestrane] # ours\ncommand = \"old\"\n[mcp_servers.github]   # "
                     "mine\nk = 1\n",
         .want = s + "\n[mcp_servers.github]   # mine\nk = 1\n"},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.want.empty()) {
            EXPECT_THROW((void)upsertCodexTOMLSection(c.existing, kSection),
                         AgentConfigTOMLCodec::UnparsableTOMLError);
        } else {
            EXPECT_EQ(upsertCodexTOMLSection(c.existing, kSection), c.want);
        }
    }
}

class SetupClientConfiguration : public ::testing::Test {
protected:
    SetupFixture fixture;
    PosixSetupProcessRunner runner;
    KestraneSetupEngine engine{fixture.platform(runner)};

    [[nodiscard]] std::string file(AIClient client) const { return configURL(client, fixture.home()); }
    void put(AIClient client, std::string_view text, mode_t mode = 0644) const {
        std::filesystem::create_directories(std::filesystem::path(file(client)).parent_path());
        writeFile(file(client), text, mode);
    }
    // The error the write throws; fails the test when it succeeds.
    [[nodiscard]] SetupError configureError(AIClient client) const {
        try {
            engine.configureClient(client, fixture.home(), "/k");
        } catch (const SetupError& error) {
            return error;
        }
        ADD_FAILURE() << "configured";
        return SetupError(SetupError::invalidFile, "");
    }
};

TEST_F(SetupClientConfiguration, JsonEntryReplacesOursAndKeepsEverythingElse) {
    put(AIClient::cursor,
        R"({"theme":"dark","mcpServers":{"other":{"command":"o"},"orvanto-kestrane":{"command":"old","env":{"A":"1"}}}})",
        0640);
    engine.configureClient(AIClient::cursor, fixture.home(), "/k");
    const Json document = parseJson(readFile(file(AIClient::cursor)));
    EXPECT_EQ(document, parseJson(R"({"theme":"dark","mcpServers":{"other":{"command":"o"},
        "orvanto-kestrane":{"command":"/k","args":["--profile","commander","--use-grants","mcp"]}}})"));
    EXPECT_EQ(readFile(file(AIClient::cursor)), writeJson(document, JsonStyle::pretty) + "\n");
    EXPECT_EQ(modeOf(file(AIClient::cursor)), 0640u) << "an existing file keeps its mode";

    for (const std::string_view text : {std::string_view(""), std::string_view(R"({"mcpServers":"text"})")}) {
        SCOPED_TRACE(text);
        put(AIClient::geminiCLI, text);
        engine.configureClient(AIClient::geminiCLI, fixture.home(), "/k");
        EXPECT_EQ(parseJson(readFile(file(AIClient::geminiCLI)))["mcpServers"].size(), 1u);
    }

    engine.configureClient(AIClient::claudeDesktop, fixture.home(), "/k");
    EXPECT_EQ(modeOf(file(AIClient::claudeDesktop)), 0600u) << "a new file";
}

TEST_F(SetupClientConfiguration, InvalidOrUnreadableFilesStopWithoutWriting) {
    struct Case {
        std::string_view name;
        AIClient client;
        std::string_view text;
        SetupError::Code code;
        std::string_view ending;
    };
    const Case cases[] = {
        {"JSON array", AIClient::cursor, "[1]", SetupError::invalidFile, " is not valid JSON."},
        {"broken JSON", AIClient::claudeCode, "{\n\"a\":", SetupError::invalidFile,
         " is not valid JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal (line 2)."},
        {"JSON in Latin-1", AIClient::cursor, "{\"a\": \"caf\xe9\"}", SetupError::invalidFile,
         " is not valid JSON: JSON text is not valid UTF-8 (line 1)."},
        {"TOML not UTF-8", AIClient::codex, "a = 1\nx = \"\xff\"\n", SetupError::invalidFile,
         " is not valid TOML: line 2 is not UTF-8 text."},
        {"TOML that does not parse", AIClient::codex, "[a\nx = 1\n", SetupError::invalidFile,
         " is not valid TOML: Error while parsing table header: expected ']', saw '\\n' (line 1)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.client, c.text);
        const SetupError error = configureError(c.client);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.description(),
                  std::string(displayName(c.client)) + " config " + file(c.client) + std::string(c.ending));
        EXPECT_EQ(readFile(file(c.client)), c.text);
    }
    // A FIFO cannot be read, by root either: code 3, and it stays a FIFO.
    std::filesystem::create_directories(fixture.home() + "/.cursor");
    ASSERT_EQ(::unlink(file(AIClient::cursor).c_str()), 0);
    ASSERT_EQ(::mkfifo(file(AIClient::cursor).c_str(), 0600), 0);
    const SetupError error = configureError(AIClient::cursor);
    EXPECT_EQ(error.code(), SetupError::unreadableFile);
    EXPECT_EQ(error.description(),
              "Cursor config " + file(AIClient::cursor) + " cannot be read (it is not a regular file).");
    struct stat st {};
    ASSERT_EQ(::lstat(file(AIClient::cursor).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A folder where the file belongs: said so, and left as it is.
    ASSERT_EQ(::unlink(file(AIClient::cursor).c_str()), 0);
    std::filesystem::create_directories(file(AIClient::cursor));
    const SetupError folder = configureError(AIClient::cursor);
    EXPECT_EQ(folder.code(), SetupError::unreadableFile);
    EXPECT_EQ(folder.description(),
              "Cursor config " + file(AIClient::cursor) + " cannot be read (it is a folder).");
    EXPECT_TRUE(std::filesystem::is_directory(file(AIClient::cursor)));
}

TEST_F(SetupClientConfiguration, CodexSectionIsMergedAndReadsBackThroughATomlParser) {
    put(AIClient::codex, "model = \"m\"\n\n[mcp_servers.orvanto-kestrane]\ncommand = \"old\"\n\n[profiles.x]\ny = 1\n",
        0644);
    const std::string awkward = "/opt/a \"b\"\\c\nd\te\x01";
    engine.configureClient(AIClient::codex, fixture.home(), awkward);
    const std::string text = readFile(file(AIClient::codex));
    const toml::table table = toml::parse(text);
    EXPECT_EQ(table["mcp_servers"]["orvanto-kestrane"]["command"].value<std::string>(), awkward);
    EXPECT_EQ(table["model"].value<std::string>(), "m");
    EXPECT_EQ(table["profiles"]["x"]["y"].value<int64_t>(), 1);
    EXPECT_LT(text.find("[mcp_servers.\"orvanto-kestrane\"]"), text.find("[profiles.x]")) << "kept in place";
    EXPECT_EQ(modeOf(file(AIClient::codex)), 0644u);
    EXPECT_TRUE(KestraneSetupEngine::isClientConfigured(AIClient::codex, fixture.home()));
}

TEST_F(SetupClientConfiguration, CommentedTablesSurviveAndTheOldBytesAreBackedUpOnlyWhenChanged) {
    const std::string backups = fixture.home() + "/.orvanto/kestrane/backups";
    const std::string original =
        "[mcp_servers.orvanto-kestrane]\ncommand = \"old\"\n"
        "[mcp_servers.github]   # my GitHub server\nenv = { GITHUB_TOKEN = \"ghp_x\" }\n"
        "[projects.\"/home/me/src/app\"]  # trusted\ntrust_level = \"trusted\"\n";
    put(AIClient::codex, original);
    engine.configureClient(AIClient::codex, fixture.home(), "/k");
    const toml::table table = toml::parse(readFile(file(AIClient::codex)));
    EXPECT_EQ(table["mcp_servers"]["github"]["env"]["GITHUB_TOKEN"].value<std::string>(), "ghp_x");
    EXPECT_EQ(table["projects"]["/home/me/src/app"]["trust_level"].value<std::string>(), "trusted");
    auto backupTexts = [&] {
        std::vector<std::string> texts;
        for (const auto& entry : std::filesystem::directory_iterator(backups)) texts.push_back(readFile(entry.path()));
        return texts;
    };
    EXPECT_EQ(backupTexts(), std::vector<std::string>{original});

    const std::string merged = readFile(file(AIClient::codex));
    engine.configureClient(AIClient::codex, fixture.home(), "/k");
    EXPECT_EQ(readFile(file(AIClient::codex)), merged);
    EXPECT_EQ(backupTexts().size(), 1u) << "an unchanged file gets no second backup";

    // A dotfiles link stays a link; its target takes the new text.
    std::filesystem::create_directories(fixture.home() + "/dotfiles");
    writeFile(fixture.home() + "/dotfiles/mcp.json", R"({"theme":"dark"})", 0600);
    std::filesystem::create_directories(std::filesystem::path(file(AIClient::cursor)).parent_path());
    std::filesystem::create_symlink(fixture.home() + "/dotfiles/mcp.json", file(AIClient::cursor));
    engine.configureClient(AIClient::cursor, fixture.home(), "/k");
    EXPECT_TRUE(std::filesystem::is_symlink(file(AIClient::cursor)));
    EXPECT_EQ(parseJson(readFile(fixture.home() + "/dotfiles/mcp.json"))["theme"], "dark");
    EXPECT_TRUE(KestraneSetupEngine::isClientConfigured(AIClient::cursor, fixture.home()));
}

TEST_F(SetupClientConfiguration, AMergeThatWouldChangeOtherSettingsWritesNothing) {
    // Our entry as dotted keys: the added table would define it twice.
    const std::string text = "[user]\na = 1\n[mcp_servers]\norvanto-kestrane.command = \"old\"\n";
    put(AIClient::codex, text);
    const SetupError error = configureError(AIClient::codex);
    EXPECT_EQ(error.code(), SetupError::invalidFile);
    EXPECT_EQ(error.description(), "OpenAI Codex config " + file(AIClient::codex) +
                                       " could not be merged without changing its other settings; nothing was written.");
    EXPECT_EQ(readFile(file(AIClient::codex)), text);
    EXPECT_FALSE(std::filesystem::exists(fixture.home() + "/.orvanto/kestrane/backups"));
}

// The app rewrites its own file between our read and our rename: its change
// is merged, not lost, and a file that changes at every try is refused.
TEST_F(SetupClientConfiguration, AFileRewrittenDuringTheMergeKeepsTheOtherWritersChange) {
    put(AIClient::claudeCode, R"({"numStartups":1})", 0640);
    int calls = 0;
    const auto done = engine.configureClient(AIClient::claudeCode, fixture.home(), "/k", [&] {
        // The app saves a new file over ours (a new inode), once.
        if (calls++ == 0) {
            const std::string fresh = file(AIClient::claudeCode) + ".app-save";
            writeFile(fresh, R"({"numStartups":2,"oauthAccount":{"id":"me"}})", 0640);
            ASSERT_EQ(::rename(fresh.c_str(), file(AIClient::claudeCode).c_str()), 0);
        }
    });
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(done.changed);
    const Json document = parseJson(readFile(file(AIClient::claudeCode)));
    EXPECT_EQ(document["numStartups"], 2);
    EXPECT_EQ(document["oauthAccount"]["id"], "me");
    EXPECT_EQ(document["mcpServers"]["orvanto-kestrane"]["command"], "/k");
    EXPECT_EQ(modeOf(file(AIClient::claudeCode)), 0640u);
    ASSERT_TRUE(done.backupPath.has_value());
    EXPECT_EQ(readFile(*done.backupPath), R"({"numStartups":2,"oauthAccount":{"id":"me"}})");

    put(AIClient::cursor, "{}");
    int saves = 0;
    try {
        (void)engine.configureClient(AIClient::cursor, fixture.home(), "/k", [&] {
            writeFile(file(AIClient::cursor), "{\"save\":" + std::to_string(++saves) + "}", 0644);
        });
        ADD_FAILURE() << "written";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.code(), SetupError::changingFile);
        EXPECT_EQ(error.description(), "Cursor config " + file(AIClient::cursor) +
                                           " changed each time it was merged (Cursor may be writing it right now); "
                                           "nothing was written. Quit Cursor or try again in a moment.");
    }
    EXPECT_EQ(readFile(file(AIClient::cursor)), "{\"save\":" + std::to_string(saves) + "}");
}

// A backup that cannot be made does not stop the write, and is reported.
TEST_F(SetupClientConfiguration, ABackupThatCannotBeMadeIsReported) {
    std::filesystem::create_directories(fixture.home() + "/.orvanto/kestrane");
    writeFile(fixture.home() + "/.orvanto/kestrane/backups", "a file where the folder belongs", 0600);
    put(AIClient::cursor, R"({"theme":"dark"})");
    const auto done = engine.configureClient(AIClient::cursor, fixture.home(), "/k");
    EXPECT_TRUE(done.changed);
    EXPECT_FALSE(done.backupPath.has_value());
    EXPECT_EQ(done.backupProblem, "mkdir " + fixture.home() + "/.orvanto/kestrane/backups: Not a directory");
    EXPECT_TRUE(KestraneSetupEngine::isClientConfigured(AIClient::cursor, fixture.home()));
}

TEST_F(SetupClientConfiguration, WithoutCommandPathTheInstalledProgramIsPreferred) {
    engine.configureClient(AIClient::claudeCode, fixture.home());
    EXPECT_EQ(parseJson(readFile(file(AIClient::claudeCode)))["mcpServers"]["orvanto-kestrane"]["command"],
              fixture.bundledProgram());
    std::filesystem::create_directories(engine.localBinDirectory());
    writeFile(engine.installedBinaryURL(), "#!/bin/sh\n", 0755);
    engine.configureClient(AIClient::claudeCode, fixture.home());
    EXPECT_EQ(parseJson(readFile(file(AIClient::claudeCode)))["mcpServers"]["orvanto-kestrane"]["command"],
              engine.installedBinaryURL());
}

TEST_F(SetupClientConfiguration, ConfiguredOnlyWithAUsableEntry) {
    struct Case {
        std::string_view name;
        AIClient client;
        std::optional<std::string_view> text;
        bool want;
    };
    const Case cases[] = {
        {"missing", AIClient::cursor, std::nullopt, false},
        {"entry", AIClient::cursor, R"({"mcpServers":{"orvanto-kestrane":{"command":"/k"}}})", true},
        {"empty command", AIClient::cursor, R"({"mcpServers":{"orvanto-kestrane":{"command":""}}})", false},
        {"command not text", AIClient::cursor, R"({"mcpServers":{"orvanto-kestrane":{"command":1}}})", false},
        {"not JSON", AIClient::cursor, "{", false},
        {"double-quoted header", AIClient::codex, "[mcp_servers.\"orvanto-kestrane\"]\n", true},
        {"bare header", AIClient::codex, "# x\n[mcp_servers.orvanto-kestrane]\n", true},
        {"single-quoted header", AIClient::codex, "[mcp_servers.'orvanto-kestrane']\n", false},
        {"not UTF-8", AIClient::codex, "\xff[mcp_servers.orvanto-kestrane]\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)::unlink(file(c.client).c_str());
        if (c.text) put(c.client, *c.text);
        EXPECT_EQ(KestraneSetupEngine::isClientConfigured(c.client, fixture.home()), c.want);
    }
}

TEST(SetupAIClient, NamesFilesAndOrder) {
    std::vector<std::string> rows;
    for (const AIClient client : kAllAIClients) {
        rows.push_back(std::string(rawValue(client)) + "|" + std::string(displayName(client)) + "|" +
                       subtitlePath(client));
        EXPECT_EQ(aiClientFromRawValue(rawValue(client)), client);
        EXPECT_EQ(kAllAIClients[indexOf(client)], client);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "claude|Claude Desktop|~/Library/Application Support/Claude/claude_desktop_config.json",
                        "claude-code|Claude Code|~/.claude.json",
                        "cursor|Cursor|~/.cursor/mcp.json",
                        "codex|OpenAI Codex|~/.codex/config.toml",
                        "gemini|Gemini|~/.gemini/settings.json",
                        "antigravity|Antigravity|~/.gemini/antigravity/mcp_config.json",
                    }));
    EXPECT_EQ(aiClientFromRawValue("Cursor"), std::nullopt);
    EXPECT_EQ(aiClientFromRawValue("claude-desktop"), std::nullopt);
}

}  // namespace
}  // namespace kestrane::setup
