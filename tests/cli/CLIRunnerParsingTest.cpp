#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CLITestSupport.h"
#include "cli/CLIRunner.h"

namespace kestrane {
namespace {

using Args = std::vector<std::string>;
using C = CLICommand;

struct ParseCase {
    std::string_view name;
    Args args;
    CLICommand want;
};

TEST(CLIRunnerParseCommand, ReadsEachCommandInItsOwnOrder) {
    const ParseCase cases[] = {
        {"empty list", {}, {C::Help{}}},
        {"help anywhere", {"click", "@s1:e2", "--headed", "-h"}, {C::Help{}}},
        {"--help after snapshot", {"snapshot", "--app", "X", "--help"}, {C::Help{}}},
        {"status", {"status"}, {C::Status{}}},
        {"permissions prompt", {"permissions", "--prompt"}, {C::Permissions{.prompt = true}}},
        {"permissions", {"permissions"}, {C::Permissions{.prompt = false}}},
        {"snapshot positional", {"snapshot", "Safari"}, {C::Snapshot{.app = "Safari", .session = "dflt"}}},
        {"snapshot --app",
         {"snapshot", "--app", "Safari"},
         {C::Snapshot{.app = "Safari", .session = "dflt"}}},
        {"snapshot -a=", {"snapshot", "-a=Notes"}, {C::Snapshot{.app = "Notes", .session = "dflt"}}},
        {"snapshot -s is skeleton for the parser",
         {"snapshot", "--app", "Notes", "-s"},
         {C::Snapshot{.app = "Notes", .skeleton = true, .session = "dflt"}}},
        {"snapshot --interactive-only",
         {"snapshot", "--app", "Notes", "--interactive-only"},
         {C::Snapshot{.app = "Notes", .skeleton = true, .session = "dflt"}}},
        {"snapshot bad --depth falls to --max-depth",
         {"snapshot", "--app", "Notes", "--depth", "x", "--max-depth", "7"},
         {C::Snapshot{.app = "Notes", .maxDepth = 7, .session = "dflt"}}},
        {"snapshot --depth",
         {"snapshot", "--app", "Notes", "--depth", "3"},
         {C::Snapshot{.app = "Notes", .maxDepth = 3, .session = "dflt"}}},
        {"snapshot signed depth",
         {"snapshot", "--app", "Notes", "-d", "+4"},
         {C::Snapshot{.app = "Notes", .maxDepth = 4, .session = "dflt"}}},
        {"snapshot window and --session-id",
         {"snapshot", "--app", "Notes", "-w", "w-1", "--session-id", "sid"},
         {C::Snapshot{.app = "Notes", .windowId = "w-1", .session = "sid"}}},
        {"click positional",
         {"click", "@s1:e2", "--headed", "-t", "T1"},
         {C::ElementAction{.request = {.action = DesktopAction::click, .refId = "@s1:e2", .headed = true},
                           .approvalTicket = "T1",
                           .session = "dflt"}}},
        {"click --session wins over --session-id",
         {"click", "--ref", "@s1:e2", "--session-id", "b", "--session", "a"},
         {C::ElementAction{.request = {.action = DesktopAction::click, .refId = "@s1:e2"}, .session = "a"}}},
        {"type joins the remaining words",
         {"type", "@s1:e2", "hello", "world"},
         {C::ElementAction{
             .request = {.action = DesktopAction::type, .refId = "@s1:e2", .text = "hello world"},
             .session = "dflt"}}},
        {"type options first",
         {"type", "--text", "hi there", "--clear", "@s1:e3"},
         {C::ElementAction{.request = {.action = DesktopAction::type,
                                       .refId = "@s1:e3",
                                       .text = "hi there",
                                       .clearExisting = true},
                           .session = "dflt"}}},
        {"set-value empty --value=",
         {"set-value", "@s1:e4", "--value="},
         {C::ElementAction{.request = {.action = DesktopAction::setValue, .refId = "@s1:e4", .value = ""},
                           .session = "dflt"}}},
        {"set-value joined words",
         {"set-value", "@s1:e4", "a", "b"},
         {C::ElementAction{.request = {.action = DesktopAction::setValue, .refId = "@s1:e4", .value = "a b"},
                           .session = "dflt"}}},
        {"press", {"press", "cmd+c", "--app", "Safari"}, {C::Press{.combo = "cmd+c", .app = "Safari"}}},
        {"press reads the positional first",
         {"press", "--app", "Safari", "cmd+c"},
         {C::Press{.combo = "Safari", .app = "cmd+c"}}},
        {"focus",
         {"focus", "@s1:e9"},
         {C::ElementAction{.request = {.action = DesktopAction::focus, .refId = "@s1:e9"},
                           .session = "dflt"}}},
        {"approve reads the positional first",
         {"approve", "--by", "alice", "t1"},
         {C::Approve{.ticketId = "alice", .approvedBy = "t1"}}},
        {"approve by",
         {"approve", "t1", "--by", "alice"},
         {C::Approve{.ticketId = "t1", .approvedBy = "alice"}}},
        {"reject",
         {"reject", "t1", "-r", "no", "-b", "bob"},
         {C::Reject{.ticketId = "t1", .reason = "no", .rejectedBy = "bob"}}},
        {"ticket", {"ticket", "t9"}, {C::Ticket{.ticketId = "t9"}}},
        {"diff ignores --session-id",
         {"diff", "Mail", "--session-id", "x"},
         {C::Diff{.app = "Mail", .session = "dflt"}}},
        {"find all filters",
         {"find", "--app", "Mail", "-r", "AXButton", "-t", "Send", "-v", "v", "-i", "id1", "-l", "5"},
         {C::Find{.app = "Mail",
                  .role = "AXButton",
                  .text = "Send",
                  .value = "v",
                  .identifier = "id1",
                  .limit = 5,
                  .session = "dflt"}}},
        {"find bad limit",
         {"find", "--app", "Mail", "--limit", "many"},
         {C::Find{.app = "Mail", .session = "dflt"}}},
        {"verify",
         {"verify", "@s1:e1", "--expected-role", "AXButton"},
         {C::Verify{.refId = "@s1:e1", .expectedRole = "AXButton", .session = "dflt"}}},
        {"takeover",
         {"takeover", "--by", "ops", "--reason", "lunch"},
         {C::Takeover{.session = "dflt", .operatorId = "ops", .reason = "lunch"}}},
        {"release-takeover",
         {"release-takeover", "--session", "s2", "--checkpoint", "c1"},
         {C::ReleaseTakeover{.session = "s2", .checkpoint = "c1"}}},
        {"release-takeover default session", {"release-takeover"}, {C::ReleaseTakeover{.session = "dflt"}}},
        {"session-status", {"session-status", "-s=x"}, {C::SessionStatus{.session = "x"}}},
        {"audit-verify", {"audit-verify"}, {C::AuditVerify{}}},
        {"cleanup", {"cleanup"}, {C::Cleanup{}}},
        {"mcp", {"mcp"}, {C::Mcp{}}},
        {"help word", {"help"}, {C::Help{}}},
        {"version", {"version"}, {C::Version{}}},
        {"--version", {"--version"}, {C::Version{}}},
        {"-v", {"-v"}, {C::Version{}}},
        {"unconsumed arguments are ignored", {"status", "--profile", "commander"}, {C::Status{}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLIRunner::parseCommand(c.args, "dflt"), c.want);
    }
}

struct ErrorCase {
    Args args;
    std::string_view description;
};

TEST(CLIRunnerParseCommand, MissingArgumentsAndUnknownWords) {
    const ErrorCase cases[] = {
        {{"snapshot"}, "Missing required argument: --app <Name|PID|bundleId>"},
        {{"diff", "--app"}, "Missing required argument: --app <Name|PID|bundleId>"},
        {{"click"}, "Missing required argument: <refId>"},
        {{"click", "-x"}, "Missing required argument: <refId>"},
        {{"type", "--ref", "@s1:e2", "--text"}, "Missing required argument: <text>"},
        {{"type"}, "Missing required argument: <refId>"},
        {{"set-value", "@s1:e4"}, "Missing required argument: <value>"},
        {{"press"}, "Missing required argument: <combo>"},
        {{"press", "cmd+c"},
         "Missing required argument: --app <Name|PID|bundleId> (keyboard targeting requires explicit app "
         "bound)"},
        {{"approve"}, "Missing required argument: <ticketId>"},
        {{"reject", "--by", "-x"}, "Missing required argument: <ticketId>"},
        {{"ticket"}, "Missing required argument: <ticketId>"},
        {{"verify"}, "Missing required argument: <refId>"},
        {{"Status"}, "Unknown command: 'Status'. Run with --help for usage."},
        {{"--mock"}, "Unknown command: '--mock'. Run with --help for usage."},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            (void)CLIRunner::parseCommand(c.args, "default");
            ADD_FAILURE() << "parsed without error";
        } catch (const CLIError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

struct ExtractCase {
    std::string_view name;
    Args args;
    std::optional<std::string> want;
    Args left;
};

TEST(CLIRunnerExtractOption, ConsumesOnlyTheFirstMatch) {
    const ExtractCase cases[] = {
        {"separate value", {"a", "--opt", "v", "b"}, "v", {"a", "b"}},
        {"value beginning with a dash", {"--opt", "-x"}, "-x", {}},
        {"short name", {"-o", "v"}, "v", {}},
        {"equals form", {"--opt=v=w"}, "v=w", {}},
        {"short equals form", {"-o=v"}, "v", {}},
        {"empty equals value", {"--opt="}, "", {}},
        {"bare last option stays", {"x", "--opt"}, std::nullopt, {"x", "--opt"}},
        {"only the first occurrence", {"--opt", "1", "--opt", "2"}, "1", {"--opt", "2"}},
        {"prefix without equals is no match", {"--options", "v"}, std::nullopt, {"--options", "v"}},
        {"absent", {"a", "b"}, std::nullopt, {"a", "b"}},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.args;
        EXPECT_EQ(CommandWords::takeOption(args, "--opt", "-o"), c.want);
        EXPECT_EQ(args, c.left);
    }
}

TEST(CLIRunnerExtractPositional, TakesTheFirstNonOption) {
    Args args = {"-a", "--b", "one", "two"};
    EXPECT_EQ(CommandWords::takePositional(args), "one");
    EXPECT_EQ(args, (Args{"-a", "--b", "two"}));
    Args none = {"-a", "--b"};
    EXPECT_EQ(CommandWords::takePositional(none), std::nullopt);
    EXPECT_EQ(none.size(), 2u);
}

TEST(CLIRunnerSanitize, RemovesEscapesOnlyWhenNoColorIsSet) {
    const std::string coloured = "\x1B[31mred\x1B[0m and \x1B[1;32mgreen\x1B[m";
    MapEnvironment unset;
    EXPECT_EQ(CLIRunner::sanitizeTerminalOutput(coloured, unset), coloured);
    const MapEnvironment empty = clitest::environmentOf({{"NO_COLOR", ""}});
    EXPECT_EQ(CLIRunner::sanitizeTerminalOutput(coloured, empty), coloured);
    const MapEnvironment set = clitest::environmentOf({{"NO_COLOR", "1"}});
    EXPECT_EQ(CLIRunner::sanitizeTerminalOutput(coloured, set), "red and green");
    // An introducer that does not end in a letter is not a sequence.
    EXPECT_EQ(CLIRunner::sanitizeTerminalOutput("a\x1B[12;\x1B[0mb\x1B[", set), "a\x1B[12;b\x1B[");
}

TEST(CLIRunnerBinaryPath, IsAnAbsoluteResolvedFile) {
    const std::string path = CLIRunner::currentBinaryPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace kestrane
