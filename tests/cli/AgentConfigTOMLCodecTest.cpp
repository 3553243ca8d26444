#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

#include "cli/AgentConfigTOMLCodec.h"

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

TEST(AgentConfigTOMLCodec, ACarriageReturnFileKeepsItsLinesAndGetsCRLFLines) {
    const std::string existing = "model = \"o3\"\r\n[mcp_servers.k]\r\ncommand = \"old\"\r\n\r\n[x]\r\ny = 1";
    const std::string merged = upsertTOMLTable(existing, "k", buildCodexSection("k", "/bin/k", {"mcp"}, {}));
    EXPECT_EQ(merged,
              "model = \"o3\"\r\n[x]\r\ny = 1\r\n\r\n[mcp_servers.\"k\"]\r\ncommand = \"/bin/k\"\r\n"
              "args = [\"mcp\"]\r\n");
    EXPECT_EQ(tomlParseErrorLine(merged), std::nullopt);
}

TEST(AgentConfigTOMLCodec, TheCheckNamesTheLineOfTheFirstError) {
    EXPECT_EQ(tomlParseErrorLine(""), std::nullopt);
    EXPECT_EQ(tomlParseErrorLine("a = 1\n[t]\nb = \"x\"\n"), std::nullopt);
    EXPECT_EQ(tomlParseErrorLine("a = 1\nb = \n"), 2u);
    EXPECT_EQ(tomlParseErrorLine("[t]\nx = 1\n\n[t]\n"), 4u);  // a table defined twice
}

}  // namespace
}  // namespace kestrane
