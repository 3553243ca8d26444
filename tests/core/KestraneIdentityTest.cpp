#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>

#include "core/KestraneIdentity.h"
#include "support/Environment.h"
#include "support/Json.h"

namespace kestrane {
namespace {

namespace Identity = KestraneIdentity;

std::string workingDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

std::string accountHome() {
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? std::string(entry->pw_dir) : std::string();
}

MapEnvironment environment(std::initializer_list<std::pair<const std::string, std::string>> values) {
    return MapEnvironment(std::map<std::string, std::string, std::less<>>(values));
}

TEST(KestraneIdentityTest, ConstantsAndFixedTexts) {
    EXPECT_EQ(Identity::handshake, std::string(Identity::packageId) + " " + std::string(Identity::version));
    EXPECT_EQ(Identity::expiryWindow, 900.0);
    EXPECT_EQ(Identity::page, "https://orvanto.example/kestrane");
    EXPECT_EQ(Identity::approveInstruction("abc"),
              "A person runs 'kestrane approve abc' in a terminal, then retries the same action with "
              "approval_ticket.");
    EXPECT_EQ(writeJson(Identity::serverIcons()),
              R"([{"mimeType":"image\/svg+xml","sizes":["any"],)"
              R"("src":"https:\/\/orvanto.example\/kestrane\/kestrane-icon-light.svg","theme":"light"},)"
              R"({"mimeType":"image\/svg+xml","sizes":["any"],)"
              R"("src":"https:\/\/orvanto.example\/kestrane\/kestrane-icon-dark.svg","theme":"dark"}])");
}

TEST(KestraneIdentityTest, StorageDirectoryNameIsTheUidInDecimal) {
    EXPECT_EQ(Identity::storageDirectoryName(0), "orvanto-kestrane-0");
    EXPECT_EQ(Identity::storageDirectoryName(501), "orvanto-kestrane-501");
    EXPECT_EQ(Identity::storageDirectoryName(4294967295u), "orvanto-kestrane-4294967295");
}

TEST(KestraneIdentityTest, StorageDirectoryUsesTmpdirVerbatimWhenPresent) {
    const std::string cwd = workingDirectory();
    struct StorageCase {
        std::optional<std::string> tmpdir;
        std::string want;
    };
    const StorageCase cases[] = {
        {std::nullopt, "/tmp/orvanto-kestrane-501"},
        {"/private/var/folders/ab/T/", "/private/var/folders/ab/T/orvanto-kestrane-501"},
        {"/var/tmp", "/var/tmp/orvanto-kestrane-501"},
        {"/", "/orvanto-kestrane-501"},
        {"", cwd + "/orvanto-kestrane-501"},
        {"scratch", cwd + "/scratch/orvanto-kestrane-501"},
        {"~/t", cwd + "/~/t/orvanto-kestrane-501"},
        {" /x", cwd + "/ /x/orvanto-kestrane-501"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("<absent>"));
        MapEnvironment env = environment({{"TMP", "/elsewhere"}, {"TEMP", "/elsewhere"}});
        if (c.tmpdir) env.set("TMPDIR", *c.tmpdir);
        EXPECT_EQ(Identity::storageDirectoryURL(501, env), c.want);
    }
}

TEST(KestraneIdentityTest, HomeDirectoryIsTrimmedAndFallsBackToTheAccount) {
    struct HomeCase {
        std::optional<std::string> home;
        std::string want;
    };
    const std::string account = accountHome();
    const HomeCase cases[] = {
        {" /Users/ann/ \n", "/Users/ann"},
        {"/Users/ann///", "/Users/ann"},
        {"/", "/"},
        {"///", "/"},
        {"  \t", account},
        {"", account},
        {std::nullopt, account},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("<absent>"));
        MapEnvironment env;
        if (c.home) env.set("HOME", *c.home);
        EXPECT_EQ(Identity::resolvedHomeDirectoryPath(env), c.want);
    }
}

TEST(KestraneIdentityTest, ExpandUserPathExpandsOnlyALeadingTildeOfTheCurrentUser) {
    struct ExpandCase {
        std::string_view home;
        std::string_view input;
        std::string_view want;
    };
    constexpr ExpandCase cases[] = {
        {"/Users/ann", "~", "/Users/ann"},
        {"/Users/ann", "~/", "/Users/ann"},
        {"/Users/ann", " ~/docs\n", "/Users/ann/docs"},
        {"/Users/ann", "~\\docs", "/Users/ann/docs"},
        {"/Users/ann", "~\\", "/Users/ann"},
        {"/Users/ann", "~//docs", "/Users/ann//docs"},
        {"/Users/ann", "~ann/docs", "~ann/docs"},
        {"/Users/ann", "docs", "docs"},
        {"/Users/ann", "/abs/~/x", "/abs/~/x"},
        {"/Users/ann", "  docs \t", "docs"},
        {"/Users/ann", "", ""},
        {"/Users/ann", " \n ", ""},
        {"/", "~/x", "//x"},
        {"/Users/ann/", "~/x", "/Users/ann/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " with HOME " + std::string(c.home));
        EXPECT_EQ(Identity::expandUserPath(c.input, environment({{"HOME", std::string(c.home)}})), c.want);
    }
}

TEST(KestraneIdentityTest, ConfigDirectoryComesFromTheVariableOrTheHome) {
    const std::string cwd = workingDirectory();
    struct ConfigCase {
        std::optional<std::string> configDir;
        std::string home;
        std::string want;
    };
    const ConfigCase cases[] = {
        {std::nullopt, "/Users/ann", "/Users/ann/.orvanto/kestrane"},
        {"   ", "/Users/ann", "/Users/ann/.orvanto/kestrane"},
        {"", "/Users/ann/", "/Users/ann/.orvanto/kestrane"},
        {std::nullopt, "/", "/.orvanto/kestrane"},
        {"~/cfg", "/Users/ann", "/Users/ann/cfg"},
        {" ~ ", "/Users/ann", "/Users/ann"},
        {"\t/etc/kestrane/\n", "/Users/ann", "/etc/kestrane"},
        {"cfg", "/Users/ann", cwd + "/cfg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configDir.value_or("<absent>"));
        MapEnvironment env = environment({{"HOME", c.home}});
        if (c.configDir) env.set("KESTRANE_CONFIG_DIR", *c.configDir);
        EXPECT_EQ(Identity::persistentConfigDirectoryURL(env), c.want);
    }
}

TEST(KestraneIdentityTest, NoColorCountsAnyNonEmptyValue) {
    struct NoColorCase {
        std::optional<std::string> value;
        bool want;
    };
    const NoColorCase cases[] = {
        {std::nullopt, false}, {"", false}, {"0", true}, {" ", true}, {"1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        MapEnvironment env;
        if (c.value) env.set("NO_COLOR", *c.value);
        EXPECT_EQ(Identity::isNoColorEnabled(env), c.want);
    }
}

TEST(KestraneIdentityTest, VariablesAreReadAtEveryCall) {
    MapEnvironment env = environment({{"HOME", "/h1"}, {"TMPDIR", "/t1"}});
    EXPECT_EQ(Identity::expandUserPath("~/a", env), "/h1/a");
    EXPECT_EQ(Identity::storageDirectoryURL(1, env), "/t1/orvanto-kestrane-1");
    EXPECT_FALSE(Identity::isNoColorEnabled(env));
    env.set("HOME", "/h2");
    env.unset("TMPDIR");
    env.set("NO_COLOR", "yes");
    env.set("KESTRANE_CONFIG_DIR", "~/c");
    EXPECT_EQ(Identity::expandUserPath("~/a", env), "/h2/a");
    EXPECT_EQ(Identity::storageDirectoryURL(1, env), "/tmp/orvanto-kestrane-1");
    EXPECT_TRUE(Identity::isNoColorEnabled(env));
    EXPECT_EQ(Identity::persistentConfigDirectoryURL(env), "/h2/c");
}

}  // namespace
}  // namespace kestrane
