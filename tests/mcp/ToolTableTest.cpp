#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/CommanderContracts.h"
#include "mcp/ToolTable.h"
#include "support/Json.h"

namespace kestrane {
namespace {

TEST(ToolTableTest, EveryRecordIsWholeAndNamedOnce) {
    std::set<std::string_view> seen;
    for (const ToolRecord& record : ToolTable::all()) {
        SCOPED_TRACE(record.name);
        EXPECT_TRUE(seen.insert(record.name).second);
        EXPECT_EQ(ToolTable::find(record.name), &record);
        // A listed tool can be run; a commander record is the pack's to list and run.
        if (record.catalogueEntry != nullptr) {
            EXPECT_NE(record.mcpHandler, nullptr);
            EXPECT_EQ(record.catalogueEntry().name, record.name);
        }
        EXPECT_EQ(record.profile == ToolProfile::commander, record.mcpHandler == nullptr);
        EXPECT_EQ(ToolTable::isCommanderTool(record.name), record.profile == ToolProfile::commander);
        EXPECT_EQ(ToolTable::requiresCommanderProfile(record.name), record.profile == ToolProfile::commander);
    }
    EXPECT_EQ(ToolTable::find("Desktop_click"), nullptr);
}

// The commander records are exactly the tools of the commander contract.
// Each desktop action is asked for and executed by exactly one listed tool,
// and that tool is a mutating one: a ticket that no tool can execute, or a
// ticketed call the remote transports do not bracket, would be a fault.
TEST(ToolTableTest, EachDesktopActionHasOneMutatingTool) {
    for (DesktopAction action : kDesktopActions) {
        SCOPED_TRACE(toString(action));
        int tools = 0;
        for (const ToolRecord& record : ToolTable::all()) {
            if (record.approvalKind != action) continue;
            ++tools;
            EXPECT_EQ(record.mutation, ToolMutation::always);
            EXPECT_NE(record.catalogueEntry, nullptr);
            EXPECT_NE(record.mcpHandler, nullptr);
        }
        EXPECT_EQ(tools, 1);
    }
}

TEST(ToolTableTest, InlineListsReadAsProse) {
    struct Case {
        std::vector<std::string> names;
        std::string want;
    };
    const Case cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", "b"}, "a or b"},
        {{"a", "b", "c"}, "a, b, or c"},
    };
    for (const Case& c : cases) EXPECT_EQ(ToolTable::inlineList(c.names, "or"), c.want);
}

TEST(ToolTableTest, CommanderRecordsMatchTheCommanderContract) {
    std::set<std::string, std::less<>> want = CommanderToolNames::allSet();
    want.insert(CommanderMemoryToolNames::all().begin(), CommanderMemoryToolNames::all().end());
    std::set<std::string, std::less<>> got;
    for (const ToolRecord& record : ToolTable::all()) {
        if (record.profile == ToolProfile::commander) got.emplace(record.name);
    }
    EXPECT_EQ(got, want);
}

TEST(ToolTableTest, TheTwoSpellingsReadNamesTheirOwnWay) {
    struct Case {
        std::string_view name;
        std::string_view asWritten;
        std::string_view folded;
    };
    constexpr Case kCases[] = {
        {"click", "desktop_click", "desktop_click"},
        {"Desktop-Click", "desktop_Desktop_Click", "desktop_click"},
        {" fs_read", "desktop_ fs_read", "fs_read"},
        {"FS-Write", "desktop_FS_Write", "fs_write"},
        {"Kestrane-Grant-List", "kestrane_grant_list", "kestrane_grant_list"},
        {"kestrane-memory-list", "kestrane_memory_list", "kestrane_memory_list"},
        {"", "desktop_", "desktop_"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToolTable::canonicalizeToolName(c.name, ToolTable::NameSpelling::asWritten), c.asWritten);
        EXPECT_EQ(ToolTable::canonicalizeToolName(c.name, ToolTable::NameSpelling::folded), c.folded);
    }
    // Only the engine's reading knows a pack, and keeps the pack's spelling.
    const auto pack = [](const std::string& name) { return name == "Custom_Tool"; };
    EXPECT_EQ(ToolTable::canonicalizeToolName("Custom-Tool", ToolTable::NameSpelling::asWritten, pack),
              "Custom_Tool");
}

TEST(ToolTableTest, TheCommanderFamiliesAreReservedEvenForUnknownNames) {
    struct Case {
        std::string_view canonical;
        bool commanderOnly;
    };
    constexpr Case kCases[] = {
        {"fs_delete", true},         {"proc_signal", true},           {"desktop_clipboard_clear", true},
        {"kestrane_memory_x", true}, {"desktop_screenshot", true},    {"desktop_screenshots", false},
        {"desktop_click", false},    {"kestrane_grants_list", false}, {"desktop_fs_read", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.canonical);
        EXPECT_EQ(ToolTable::requiresCommanderProfile(c.canonical), c.commanderOnly);
    }
}

TEST(ToolTableTest, OnlyADisplayScreenshotOfTheScopedToolsMutates) {
    EXPECT_TRUE(ToolTable::isMutatingCall("desktop_screenshot", Json{{"scope", "DISPLAY"}}));
    EXPECT_FALSE(ToolTable::isMutatingCall("desktop_screenshot", Json{{"scope", "window"}}));
    EXPECT_FALSE(ToolTable::isMutatingCall("desktop_screenshot", Json::array()));
    EXPECT_FALSE(ToolTable::isMutatingCall("desktop_focus_x", Json::object()));
    EXPECT_TRUE(ToolTable::isMutatingCall("desktop_focus", Json::object()));
    EXPECT_FALSE(ToolTable::isMutatingCall("proc_kill", Json::object()));
}

}  // namespace
}  // namespace kestrane
