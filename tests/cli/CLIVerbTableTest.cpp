#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/CLIRunner.h"
#include "cli/CLIVerbTable.h"
#include "mcp/ToolTable.h"

namespace kestrane {
namespace {

// Every tool the catalogue lists has a verb, every verb's tool exists, each
// verb runs the case its parser makes, and its help line is in the usage text.
TEST(CLIVerbTableTest, VerbsAndToolsStayInStep) {
    std::set<std::string_view> fronted;
    const std::string usage = CLIRunner::usageText();
    for (const CLIVerb& verb : CLIVerbTable::all()) {
        SCOPED_TRACE(verb.word);
        EXPECT_EQ(CLIVerbTable::find(verb.word), &verb);
        // The case the parser makes is the one the verb runs.
        const CLICommand parsed =
            CLIRunner::parseCommand({std::string(verb.word), "x", "y", "--app", "A"}, "s");
        EXPECT_EQ(CLIVerbTable::ofCommand(parsed), &verb);
        EXPECT_NE(usage.find(CLIVerbTable::helpLine(verb.usage, verb.summary)), std::string::npos);
        if (verb.tool.empty()) continue;
        const ToolRecord* record = ToolTable::find(verb.tool);
        ASSERT_NE(record, nullptr);
        EXPECT_NE(record->catalogueEntry, nullptr);
        fronted.insert(verb.tool);
    }
    for (const ToolRecord& record : ToolTable::all()) {
        if (record.catalogueEntry == nullptr) continue;
        EXPECT_TRUE(fronted.contains(record.name)) << record.name << " has no command-line verb";
    }
}

TEST(CLIVerbTableTest, HelpLinesKeepTheirColumnAndOneBlankAtLeast) {
    EXPECT_EQ(CLIVerbTable::helpLine("status", "Show"), "  status" + std::string(36, ' ') + "Show\n");
    EXPECT_EQ(CLIVerbTable::helpLine(std::string(42, 'u'), "S"), "  " + std::string(42, 'u') + " S\n");
    EXPECT_EQ(CLIVerbTable::helpLine(std::string(41, 'u'), "S"), "  " + std::string(41, 'u') + " S\n");
}

}  // namespace
}  // namespace kestrane
