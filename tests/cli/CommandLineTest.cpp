#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/RemoteCommandHelpers.h"

namespace kestrane {
namespace {

using Args = std::vector<std::string>;

// The common rule the operator commands read by: an option never takes
// another option as its value, only the first occurrence answers value(),
// values() keeps every occurrence that has one, and the program path is never
// an option.
TEST(CommandLineTest, TheCommonRule) {
    struct Case {
        Args arguments;
        std::string_view option;
        std::optional<std::string> value;
        Args values;
        bool present;
    };
    const Case cases[] = {
        {{"kestrane", "token", "--ttl", "60"}, "--ttl", "60", {"60"}, true},
        {{"kestrane", "token", "--ttl", "-5"}, "--ttl", std::nullopt, {}, true},
        {{"kestrane", "token", "--ttl"}, "--ttl", std::nullopt, {}, true},
        // Only the first occurrence answers value(); values() skips the one without a value.
        {{"kestrane", "token", "--ttl", "--dry-run", "--ttl", "9"}, "--ttl", std::nullopt, {"9"}, true},
        {{"kestrane", "--ttl", "1", "--ttl", "2"}, "--ttl", "1", {"1", "2"}, true},
        {{"kestrane", "serve", "--allow-host", "a", "--allow-host", "b"},
         "--allow-host",
         "a",
         {"a", "b"},
         true},
        // The occurrence without a value leaves the next word to be an occurrence of its own.
        {{"kestrane", "--client", "--client", "codex"}, "--client", std::nullopt, {"codex"}, true},
        {{"kestrane", "pair", "--label", "--list"}, "--list", std::nullopt, {}, true},
        {{"kestrane", "pair"}, "--list", std::nullopt, {}, false},
        // The program path is not an option, even when it looks like one.
        {{"--ttl", "pair", "5"}, "--ttl", std::nullopt, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const CommandLine commandLine(c.arguments);
        EXPECT_EQ(commandLine.value(c.option), c.value);
        EXPECT_EQ(commandLine.values(c.option), c.values);
        EXPECT_EQ(commandLine.has(c.option), c.present);
        EXPECT_EQ(commandLine.programPath(), c.arguments.front());
    }
    EXPECT_EQ(CommandLine().programPath(), "");
    EXPECT_TRUE(CommandLine({"kestrane"}).empty());
    EXPECT_FALSE(CommandLine({"kestrane", "status"}).empty());
}

// The start-up rule (interaction settings, commander profile): the value is
// whatever follows, and a taken value is never read as an option again.
TEST(CommandLineTest, TheStartupRuleTakesWhateverFollows) {
    const CommandLine commandLine({"kestrane", "--x", "-y", "--x", "z", "--x=1"});
    EXPECT_EQ(commandLine.startupValue("--x"), "-y");
    // The common rule refuses "-y", so the first occurrence has no value there.
    EXPECT_EQ(commandLine.value("--x"), std::nullopt);
    EXPECT_EQ(commandLine.values("--x"), Args{"z"});
    EXPECT_EQ(CommandLine({"kestrane", "--x"}).startupValue("--x"), std::nullopt);
    EXPECT_EQ(CommandLine({"kestrane", "--x=1"}).startupValue("--x"), std::nullopt);
    EXPECT_EQ(CommandLine({"kestrane", "--x", "--x", "--x", "b", "--x"}).startupValues("--x"),
              (Args{"--x", "b"}));
}

TEST(CommandLineTest, FirstSubcommandSkipsValuedFlagsAsPairs) {
    struct Case {
        Args args;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"kestrane"}, std::nullopt},
        {{}, std::nullopt},
        {{"kestrane", "status"}, "status"},
        {{"kestrane", "--session", "mcp", "status"}, "status"},
        {{"kestrane", "--session", "s1", "mcp"}, "mcp"},
        {{"kestrane", "--profile", "commander", "--mock", "pair"}, "pair"},
        // --mock is not valued: the word after it is the subcommand.
        {{"kestrane", "--mock", "value", "pair"}, "value"},
        {{"kestrane", "--mock", "-k"}, std::nullopt},
        {{"kestrane", "--session"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(CommandLine(c.args).firstSubcommand(), c.want);
    }
    EXPECT_EQ(RemoteCommands::valuedFlags().size(), 51u);
}

TEST(CommandLineTest, PositionalAfterReadsFlagValuePairs) {
    struct Case {
        Args args;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"kestrane", "approve-signed", "T", "--operator", "X"}, "T"},
        {{"kestrane", "approve-signed", "--operator", "X", "--nonce", "N", "--signature", "S", "T"}, "T"},
        {{"kestrane", "--mock", "approve-signed", "--operator", "X", "T"}, "T"},
        // A flag without a value shifts the pairing: "--mock" takes "T" (or "--operator") as its value.
        {{"kestrane", "approve-signed", "--mock", "T", "--operator", "X"}, std::nullopt},
        {{"kestrane", "approve-signed", "--mock", "--operator", "X", "T"}, "X"},
        {{"kestrane", "approve-signed", "--operator", "X"}, std::nullopt},
        {{"kestrane", "approve-signed", "--operator"}, std::nullopt},
        {{"kestrane", "approve-signed"}, std::nullopt},
        {{"kestrane", "T", "--operator", "X"}, std::nullopt},
        // A single dash is not a flag.
        {{"kestrane", "approve-signed", "-T"}, "-T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(CommandLine(c.args).positionalAfter("approve-signed"), c.want);
    }
}

// A command's own table: each word shown as "text", "text=value" for a
// valued option that took one, "text=?" for one that found none, and
// "text==value" for the joined form.
std::vector<std::string> shown(const std::vector<CommandWord>& words) {
    std::vector<std::string> out;
    for (const CommandWord& word : words) {
        std::string text = word.text;
        if (word.joined) {
            text = std::string(word.option->name) + "==" + *word.value;
        } else if (word.option != nullptr && word.option->value != OptionValue::none) {
            text += "=" + word.value.value_or("?");
        }
        out.push_back(std::move(text));
    }
    return out;
}

TEST(CommandLineTest, AScanReadsByTheCommandsOwnTable) {
    constexpr CommandOption kTable[] = {
        {.name = "--switch"},
        {.name = "--polite", .value = OptionValue::unlessOption},
        {.name = "--greedy", .value = OptionValue::always},
        {.name = "--joined", .value = OptionValue::always, .joined = true},
    };
    struct Case {
        Args args;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        // Words the table does not know stay words of their own, in order.
        {{"kestrane", "go", "--other", "x", "--switch", "y"}, {"go", "--other", "x", "--switch", "y"}},
        // "always" takes an option as its value; "unlessOption" refuses it and leaves it a word.
        {{"kestrane", "--greedy", "--switch", "--polite", "--switch"},
         {"--greedy=--switch", "--polite=?", "--switch"}},
        {{"kestrane", "--polite", "v", "--greedy", "w"}, {"--polite=v", "--greedy=w"}},
        // A valued option in last place has no value.
        {{"kestrane", "--greedy"}, {"--greedy=?"}},
        // The joined form only for a row that accepts it; an empty joined value is a value.
        {{"kestrane", "--joined=a", "--joined=", "--greedy=b", "--joined", "c"},
         {"--joined==a", "--joined==", "--greedy=b", "--joined=c"}},
        // A taken value is never read again, even when it names an option.
        {{"kestrane", "--greedy", "--greedy", "--greedy"}, {"--greedy=--greedy", "--greedy=?"}},
        {{"kestrane"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(shown(CommandLine(c.args).scan(kTable)), c.want);
    }
    const std::vector<CommandWord> words = CommandLine({"kestrane", "--greedy", "v", "rest"}).scan(kTable);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].position, 3u) << "positions count the program path and the taken value";
}

// A verb's switches are taken once each; what is left joins as its text.
TEST(CommandLineTest, AVerbsSwitchesAreTakenOnceAndTheRestJoins) {
    Args words = {"--all", "hello", "-n", "--all", "world"};
    EXPECT_TRUE(CommandWords::takeFlag(words, {"-n", "--all"}));
    EXPECT_EQ(words, (Args{"hello", "-n", "--all", "world"}));
    EXPECT_FALSE(CommandWords::takeFlag(words, {"--none"}));
    EXPECT_EQ(CommandWords::joinedPositionals(words), "hello world");
    EXPECT_EQ(CommandWords::joinedPositionals({"-x", "--y"}), std::nullopt);
    EXPECT_TRUE(CommandWords::containsAny({"x", "-h"}, {"--help", "-h"}));
    EXPECT_FALSE(CommandWords::containsAny({"x", "--helpful"}, {"--help", "-h"}));
}

}  // namespace
}  // namespace kestrane
