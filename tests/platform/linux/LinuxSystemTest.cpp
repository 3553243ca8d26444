// procfs and os-release reading over fixture files, and the AT-SPI name maps.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

#include "TestSupport/TempDir.h"
#include "platform/linux/AtspiBackend.h"
#include "platform/linux/LinuxSystem.h"

namespace kestrane::platform::linux_host {
namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Fields 3..22 of a stat line after the command name; starttime last.
std::string statLine(const std::string& command, char state, uint64_t startTicks) {
    std::string line = "42 (" + command + ") " + state;
    for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
    return line + " " + std::to_string(startTicks) + " 23 24\n";
}

TEST(LinuxSystemTest, StartTimeIsBootTimePlusTicksAfterTheLastParenthesis) {
    testing::TempDir dir;
    const std::filesystem::path root(dir.path());
    const std::string proc = dir.path();
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    write(root / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    struct Case {
        const char* command;
        char state;
    };
    const Case cases[] = {{"plain", 'S'}, {"evil) Z 1 2 (name", 'R'}, {"with space", 'Z'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        write(root / "42" / "stat", statLine(c.command, c.state, 250));
        EXPECT_DOUBLE_EQ(processStartTime(42, proc), 1700000000.0 + 250.0 / ticks);
        EXPECT_EQ(processState(42, proc), c.state);
    }
    EXPECT_EQ(processStartTime(43, proc), 0);  // no such process
    EXPECT_EQ(processState(43, proc), std::nullopt);
    EXPECT_EQ(processStartTime(0, proc), 0);
    write(root / "stat", "cpu 1 2 3\n");  // no btime
    EXPECT_EQ(processStartTime(42, proc), 0);
}

TEST(LinuxSystemTest, TheRealStartTimeOfThisProcessIsStable) {
    const double first = processStartTime(::getpid());
    EXPECT_GT(first, 1e9);
    EXPECT_EQ(processStartTime(::getpid()), first);
    EXPECT_EQ(processState(::getpid()), 'R');
    EXPECT_EQ(executableName(::getpid()), "platform_linux_tests");
}

TEST(LinuxSystemTest, OsVersionPrefersPrettyNameThenFallsBack) {
    testing::TempDir dir;
    const std::filesystem::path root(dir.path());
    const std::string etc = (root / "etc").string();
    const std::string usrLib = (root / "usr-lib").string();
    write(root / "usr-lib" / "os-release", "NAME=Other\nPRETTY_NAME='Fallback OS'\n");
    EXPECT_EQ(osVersion(etc, usrLib), "Fallback OS");
    write(root / "etc" / "os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_EQ(osVersion(etc, usrLib), "Debian GNU/Linux 12 (bookworm)");
    write(root / "etc" / "os-release", "PRETTY_NAME=\n");
    write(root / "usr-lib" / "os-release", "NAME=x\n");
    EXPECT_NE(osVersion(etc, usrLib).find("Linux"), std::string::npos);  // uname's sysname and release
}

TEST(AtspiNamesTest, RolesAndActions) {
    struct RoleCase {
        const char* atspi;
        bool multiLine;
        const char* want;
    };
    const RoleCase roles[] = {
        {"push button", false, "AXButton"},
        {"toggle button", false, "AXCheckBox"},
        {"check box", false, "AXCheckBox"},
        {"text", false, "AXTextField"},
        {"entry", false, "AXTextField"},
        {"text", true, "AXTextArea"},
        {"password text", false, "AXTextField"},
        {"label", false, "AXStaticText"},
        {"frame", false, "AXWindow"},
        {"dialog", false, "AXWindow"},
        {"file chooser", false, "AXWindow"},
        {"filler", false, "AXGroup"},
        {"panel", false, "AXGroup"},
        {"table cell", false, "AXCell"},
        {"tool bar", false, "AXToolbar"},
        {"menu item", false, "AXMenuItem"},
        {"application", false, "AXApplication"},
        {"page tab list", false, "AXPageTabList"},
    };
    for (const RoleCase& c : roles) {
        SCOPED_TRACE(c.atspi);
        EXPECT_EQ(AtspiBackend::roleName(c.atspi, c.multiLine), c.want);
    }
}

// Each spelling as a running application offers it over AT-SPI, read with
// pyatspi under Xvfb on Debian 12: gtk3-widget-factory (GTK 3.24.38),
// FeatherPad 1.3.5 started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (Qt
// 5.15.8), Chromium 156 started with --force-renderer-accessibility.
TEST(AtspiNamesTest, ActionSpellingsOfEachToolkit) {
    struct ActionCase {
        const char* spelling;
        const char* role;  // the AT-SPI role of an element that offers it
        const char* want;
        const char* source;
    };
    const ActionCase cases[] = {
        {"click", "push button", "AXPress", "GTK 3: buttons, check boxes, radio and menu items"},
        {"click", "check box", "AXPress", "GTK 3: check button"},
        {"press", "combo box", "AXPress", "GTK 3: combo box"},
        {"activate", "text", "AXConfirm", "GTK 3: entry, spin button, icon, table cell"},
        {"toggle", "toggle button", "AXPress", "GTK 3: toggle button"},
        {"toggle", "table cell", "toggle", "GTK 3: tree view cell; not a control with a checked state"},
        {"Press", "push button", "AXPress", "Qt 5: tool buttons New, Find; menu items; page tabs"},
        {"Toggle", "check box", "AXPress", "Qt 5: search bar's Match Case check box"},
        {"SetFocus", "text", "AXFocus", "Qt 5: text edit, labels, buttons"},
        {"ShowMenu", "menu item", "AXShowMenu", "Qt 5: menu bar's File; combo box"},
        {"Increase", "scroll bar", "AXIncrement", "Qt 5: scroll bar, spin box"},
        {"Decrease", "scroll bar", "AXDecrement", "Qt 5: scroll bar, spin box"},
        {"check", "radio button", "AXPress", "Chromium: unchecked radio button and check box"},
        {"uncheck", "check box", "AXPress", "Chromium: checked check box"},
        {"jump", "link", "AXPress", "Chromium: link"},
        {"click", "push button", "AXPress", "Chromium: window buttons"},
        {"press", "toggle button", "AXPress", "Chromium: toolbar buttons"},
        {"doDefault", "push button", "doDefault", "Chromium: every node, so it tells nothing"},
        {"expand or contract", "table cell", "expand or contract", "GTK 3: tree view cell"},
    };
    std::set<std::string> covered;
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(std::string(c.spelling) + " on " + c.role + " (" + c.source + ")");
        EXPECT_EQ(AtspiBackend::actionName(c.spelling, c.role), c.want);
        std::string folded = c.spelling;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        covered.insert(folded);
    }
    // Every spelling in the table was seen offered by a running application.
    for (const AtspiBackend::ActionSpelling& spelling : AtspiBackend::actionSpellings()) {
        EXPECT_TRUE(covered.contains(std::string(spelling.atspi))) << spelling.atspi;
    }
    // The comparison ignores case both ways; other words stay as they are.
    EXPECT_EQ(AtspiBackend::actionName("PRESS", "push button"), "AXPress");
    EXPECT_EQ(AtspiBackend::actionName("setfocus", "text"), "AXFocus");
    EXPECT_EQ(AtspiBackend::actionName("Pres", "push button"), "Pres");
    EXPECT_EQ(AtspiBackend::actionName("Toggle", ""), "Toggle");
}

}  // namespace
}  // namespace kestrane::platform::linux_host
