#include <gtest/gtest.h>

#include <string>

#include "cli/AgentConfigTOMLCodec.h"
#include "cli/TomlParser.h"

namespace kestrane {
namespace {

using namespace AgentConfigTOMLCodec;

TEST(AgentConfigTOMLCodec, SectionLinesAndOrdinaryValuesKeepTheirBytes) {
    EXPECT_EQ(buildCodexSection("orvanto-kestrane", "/home/me/.local/bin/orvanto-kestrane",
                                {"--profile", "commander", "mcp"}, {}),
              "[mcp_servers.\"orvanto-kestrane\"]\n"
              "command = \"/home/me/.local/bin/orvanto-kestrane\"\n"
              "args = [\"--profile\", \"commander\", \"mcp\"]");
    EXPECT_EQ(buildCodexSection("r", "C:\\k \"x\"", {}, {{"Z", "ü"}, {"A", "1"}}),
              "[mcp_servers.\"r\"]\n"
              "command = \"C:\\\\k \\\"x\\\"\"\n"
              "args = []\n"
              "env = { \"A\" = \"1\", \"Z\" = \"ü\" }");
}

TEST(AgentConfigTOMLCodec, ControlCharactersAreEscapedAsTOMLBasicStrings) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"a\nb", "\"a\\nb\""},
        {"\t\r\b\f", "\"\\t\\r\\b\\f\""},
        {std::string("\0x", 2), "\"\\u0000x\""},
        {"\x1b[0m", "\"\\u001B[0m\""},
        {"\x7f", "\"\\u007F\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"é ~ /", "\"é ~ /\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(AgentConfigTOMLCodec::basicString(c.text), c.want);
    }
}

TEST(AgentConfigTOMLCodec, EveryControlCharacterRoundTripsThroughATOMLParser) {
    std::string path = "/opt/k\nbin]\n[injected]\nx = \"";
    for (int c = 0; c < 0x20; ++c) path += static_cast<char>(c);
    path += '\x7f';
    const std::string section = buildCodexSection("key\n[evil]", path, {"a\"b", "c\\d"}, {{"T", "tok\r\n"}});
    const toml::table parsed = toml::parse(section);
    const toml::table* servers = parsed["mcp_servers"].as_table();
    ASSERT_NE(servers, nullptr);
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_FALSE(parsed.contains("injected"));
    const auto entry = parsed["mcp_servers"]["key\n[evil]"];
    EXPECT_EQ(entry["command"].value<std::string>(), path);
    EXPECT_EQ(entry["args"][0].value<std::string>(), "a\"b");
    EXPECT_EQ(entry["args"][1].value<std::string>(), "c\\d");
    EXPECT_EQ(entry["env"]["T"].value<std::string>(), "tok\r\n");
}

TEST(AgentConfigTOMLCodec, RemovingATableTakesEveryHeaderFormAndStopsAtTheNextHeader) {
    struct Case {
        std::string name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"bare with env sub-table",
         "a = 1\n[mcp_servers.k]\ncommand = \"x\"\n# note\n\n[mcp_servers.k.env]\nT = \"1\"\n[other]\nb = 2",
         "a = 1\n[other]\nb = 2"},
        {"quoted forms, indented",
         "  [mcp_servers.\"k\"]  \nx = 1\n\t[mcp_servers.'k']\ny = 2\n[mcp_servers.\"k\".env]\nz = 3\n[keep]",
         "[keep]"},
        {"an array of tables ends the removal", "[mcp_servers.k]\nx = 1\n[[items]]\nn = 1",
         "[[items]]\nn = 1"},
        {"other keys stay", "[mcp_servers.kk]\nx = 1\n[mcp_servers.\"k2\"]\ny = 2",
         "[mcp_servers.kk]\nx = 1\n[mcp_servers.\"k2\"]\ny = 2"},
        {"a header with a trailing carriage return", "[mcp_servers.k]\r\nx = 1\r\n[keep]\r\n", "[keep]\r\n"},
        {"commented headers", "[mcp_servers.k] # ours\nx = 1\n[keep]  # mine\ny = 2", "[keep]  # mine\ny = 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(removeTOMLTable(c.text, "k"), c.want);
    }
}

TEST(AgentConfigTOMLCodec, UpsertMovesTheTableToTheEndAfterOneBlankLine) {
    const std::string existing =
        "# my settings\nmodel = \"o3\"\n\n[mcp_servers.k]\ncommand = \"old\"\n\n[mcp_servers.k.env]\nA = "
        "\"1\"\n\n"
        "[mcp_servers.other]\ncommand = \"o\"\n\n\n   \n";
    EXPECT_EQ(upsertTOMLTable(existing, "k", "[mcp_servers.\"k\"]\ncommand = \"new\""),
              "# my settings\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"o\"\n\n"
              "[mcp_servers.\"k\"]\ncommand = \"new\"\n");
    EXPECT_EQ(upsertTOMLTable("", "k", "[s]\nx = 1"), "[s]\nx = 1\n");
    EXPECT_EQ(upsertTOMLTable("\n \t\n", "k", "[s]"), "[s]\n");
}

// A text that does not parse is refused by the merge itself, not only by its
// callers: after a multi-line string that never ends, no header is seen, so a
// merge would append our table once more on every run.
TEST(AgentConfigTOMLCodec, TheMergeRefusesTextThatDoesNotParse) {
    const std::string section = buildCodexSection("orvanto-kestrane", "/bin/k", {"mcp"}, {});
    for (const std::string_view text :
         {std::string_view("'''"), std::string_view("a = \"\"\"\n[x]\n"),
          std::string_view("[mcp_servers.\"orvanto-kestrane\"]\nx = '''\n"), std::string_view("[a\n")}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(tomlParseErrorLine(text).has_value());
        EXPECT_THROW((void)upsertTOMLTable(text, "orvanto-kestrane", section), UnparsableTOMLError);
    }
}

TEST(AgentConfigTOMLCodec, ACarriageReturnFileKeepsItsLinesAndGetsCRLFLines) {
    const std::string existing = "model = \"o3\"\r\n[mcp_servers.k]\r\ncommand = \"old\"\r\n\r\n[x]\r\ny = 1";
    const std::string merged = upsertTOMLTable(existing, "k", buildCodexSection("k", "/bin/k", {"mcp"}, {}));
    EXPECT_EQ(merged,
              "model = \"o3\"\r\n[x]\r\ny = 1\r\n\r\n[mcp_servers.\"k\"]\r\ncommand = \"/bin/k\"\r\n"
              "args = [\"mcp\"]\r\n");
    EXPECT_EQ(tomlParseErrorLine(merged), std::nullopt);
}

// Headers with trailing comments, after our table, on our own table and on
// arrays of tables, in LF and CRLF files: the merge keeps every other table
// parse-equal, and ends with exactly one table of ours.
TEST(AgentConfigTOMLCodec, CommentedHeadersAreHeadersAndEveryOtherTableSurvives) {
    struct Case {
        std::string name;
        std::string text;
    };
    const std::string ours = "[mcp_servers.orvanto-kestrane]\ncommand = \"old\"\nargs = []\n";
    const Case cases[] = {
        {"a commented header after ours",
         ours + "[mcp_servers.github]   # my GitHub server\nenv = { GITHUB_TOKEN = \"ghp_x\" }\n"
                "[projects.\"/home/me/src/app\"]  # trusted\ntrust_level = \"trusted\"\n"},
        {"our own header with a comment",
         "model = \"o3\"\n[mcp_servers.\"orvanto-kestrane\"] # added by kestrane\ncommand = \"old\"\n"
         "[mcp_servers.\"orvanto-kestrane\".env]#e\nA = \"1\"\n[other]\nb = 2\n"},
        {"an array header with a comment",
         ours + "[[profiles]] # first\nname = \"a\"\n[[profiles]]\t# second\nname = \"b\"\n"},
        {"a hash inside a quoted key is no comment",
         ours + "[\"a#b\".'c#d'] # real comment\nx = 1\n[\"q\\\"#\"]\ny = 2\n"},
        {"CRLF with comments",
         "[mcp_servers.orvanto-kestrane] # ours\r\ncommand = \"old\"\r\n[keep]  # mine\r\nk = 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string merged = upsertTOMLTable(
            c.text, "orvanto-kestrane", buildCodexSection("orvanto-kestrane", "/bin/k", {"mcp"}, {}));
        ASSERT_EQ(tomlParseErrorLine(merged), std::nullopt) << merged;
        EXPECT_TRUE(keepsOtherSettings(c.text, merged, {"orvanto-kestrane"})) << merged;
        const toml::table parsed = toml::parse(merged);
        EXPECT_EQ(parsed["mcp_servers"]["orvanto-kestrane"]["command"].value<std::string>(), "/bin/k");
        EXPECT_FALSE(parsed["mcp_servers"]["orvanto-kestrane"]["env"]) << "the old sub-table went too";
        if (!lineEndOf(c.text).empty()) {
            EXPECT_EQ(merged.find("\n"), merged.find("\r\n") + 1);
            for (size_t at = merged.find('\n'); at != std::string::npos; at = merged.find('\n', at + 1)) {
                EXPECT_EQ(merged[at - 1], '\r') << "every line keeps the file's CRLF";
            }
        }
    }
}

// The removal keeps what is not ours: the comment directly above the next
// table, lines of multi-line strings that only look like our header, and a
// byte order mark in front of the file. definesServer then tells whether the
// entry is really gone; the forms the line merge does not take out are the
// ones a removal must refuse.
TEST(AgentConfigTOMLCodec, RemovalKeepsWhatIsNotOursAndDefinesServerSeesWhatIsLeft) {
    struct Case {
        std::string name;
        std::string text;
        std::string want;
        bool stillDefined = false;
    };
    const std::string bom(kByteOrderMark);
    const Case cases[] = {
        {.name = "the comment above the next header stays",
         .text = "a = 1\n\n[mcp_servers.k]\ncommand = \"k\"\n\n# my GitHub server\n# (token below)\n"
                 "[mcp_servers.gh]\nx = 1\n",
         .want = "a = 1\n\n# my GitHub server\n# (token below)\n[mcp_servers.gh]\nx = 1\n"},
        {.name = "a comment with a blank line before the header is ours",
         .text = "[mcp_servers.k]\ncommand = \"k\"\n# about k\n\n[b]\n",
         .want = "[b]\n"},
        {.name = "the comment stays across an env sub-table and in CRLF",
         .text = "[mcp_servers.k]\r\nc = 1\r\n[mcp_servers.k.env]\r\nA = \"1\"\r\n  # b's\r\n[b]\r\n",
         .want = "  # b's\r\n[b]\r\n"},
        {.name = "a header inside a multi-line string is text",
         .text = "s = \"\"\"\n[mcp_servers.k]\n\"\"\"\nt = '''\n[mcp_servers.\"k\"]'''\n[mcp_servers.k]\nc = 1\n",
         .want = "s = \"\"\"\n[mcp_servers.k]\n\"\"\"\nt = '''\n[mcp_servers.\"k\"]'''"},
        {.name = "a string with an escaped quote does not end early",
         .text = "s = \"\"\"a \\\"\"\" b\n[mcp_servers.k]\n\"\"\"\n",
         .want = "s = \"\"\"a \\\"\"\" b\n[mcp_servers.k]\n\"\"\"\n"},
        {.name = "a byte order mark before our header stays",
         .text = bom + "[mcp_servers.k]\ncommand = \"k\"\n[b]\nx = 1\n",
         .want = bom + "[b]\nx = 1\n"},
        {.name = "dotted keys",
         .text = "mcp_servers.k.command = \"k\"\n",
         .want = "mcp_servers.k.command = \"k\"\n",
         .stillDefined = true},
        {.name = "an inline table",
         .text = "[mcp_servers]\nk = { command = \"k\" }\n",
         .want = "[mcp_servers]\nk = { command = \"k\" }\n",
         .stillDefined = true},
        {.name = "a header with inner spaces",
         .text = "[ mcp_servers . k ]\ncommand = \"k\"\n",
         .want = "[ mcp_servers . k ]\ncommand = \"k\"\n",
         .stillDefined = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tomlParseErrorLine(c.text), std::nullopt);
        const std::string removed = removeTOMLTable(c.text, "k");
        EXPECT_EQ(removed, c.want);
        EXPECT_EQ(definesServer(removed, "k"), c.stillDefined);
        if (!c.stillDefined) {
            EXPECT_TRUE(keepsOtherSettings(c.text, removed, {"k"})) << removed;
        }
    }
}

TEST(AgentConfigTOMLCodec, TheSafetyNetRefusesAnyChangeBeyondTheNamedEntries) {
    const std::string original = "[a]\nx = 1\n[mcp_servers.other]\ncommand = \"o\"\n";
    struct Case {
        std::string name;
        std::string merged;
        bool keeps;
    };
    const Case cases[] = {
        {"ours added", original + "[mcp_servers.k]\ncommand = \"k\"\n", true},
        {"order and layout do not matter", "[mcp_servers.other]\ncommand = 'o'\n[a]\nx = 1\n", true},
        {"a table lost", "[mcp_servers.other]\ncommand = \"o\"\n[mcp_servers.k]\n", false},
        {"a value changed", "[a]\nx = 2\n[mcp_servers.other]\ncommand = \"o\"\n", false},
        {"another server lost", "[a]\nx = 1\n[mcp_servers.k]\n", false},
        {"does not parse", original + "[a]\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keepsOtherSettings(original, c.merged, {"k"}), c.keeps);
    }
    EXPECT_TRUE(keepsOtherSettings("", "[mcp_servers.k]\n", {"k"})) << "an mcp_servers left empty goes too";
    EXPECT_FALSE(keepsOtherSettings("a = \n", "a = 1\n", {"k"})) << "an original that does not parse";
}

TEST(AgentConfigTOMLCodec, TheCheckNamesTheLineOfTheFirstError) {
    EXPECT_EQ(tomlParseErrorLine(""), std::nullopt);
    EXPECT_EQ(tomlParseErrorLine("a = 1\n[t]\nb = \"x\"\n"), std::nullopt);
    EXPECT_EQ(tomlParseErrorLine("a = 1\nb = \n"), 2u);
    EXPECT_EQ(tomlParseErrorLine("[t]\nx = 1\n\n[t]\n"), 4u);  // a table defined twice
    // Letters outside ASCII in a bare key are an error, not undefined
    // behaviour in the parser (Latin-1, Cyrillic, CJK symbols, Arabic forms).
    EXPECT_EQ(tomlParseErrorLine("a = 1\n[mcp_servers.caf\u00e9]\n"), 2u);
    EXPECT_EQ(tomlParseErrorLine("\u043a\u043b\u044e\u0447 = 1\n"), 1u);
    EXPECT_EQ(tomlParseErrorLine("x\u3001 = 1\n"), 1u);
    EXPECT_EQ(tomlParseErrorLine("x\ufb50 = 1\n"), 1u);
    EXPECT_FALSE(keepsOtherSettings("[t.\u048f]\n", "[t.\u048f]\n", {"k"}));
}

}  // namespace
}  // namespace kestrane
