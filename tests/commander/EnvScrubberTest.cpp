#include "commander/process/EnvScrubber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrane {
namespace {

using EnvScrubber::EnvMap;

const AccountFacts kAccount{"/home/account", "account"};

MapEnvironment hostWith(std::map<std::string, std::string, std::less<>> values) {
    return MapEnvironment(std::move(values));
}

EnvMap build(const MapEnvironment& host, const EnvMap& extra, int* lookups = nullptr) {
    return EnvScrubber::buildCleanEnvironment(host, extra, [lookups] {
        if (lookups != nullptr) ++*lookups;
        return kAccount;
    });
}

TEST(EnvScrubberTest, OnlyTheSixBaseEntriesComeFromTheServer) {
    const MapEnvironment host = hostWith({{"HOME", "/home/server"}, {"TMPDIR", "/var/tmp/x"}, {"USER", "server"},
                               {"SSH_AUTH_SOCK", "/run/agent"}, {"AWS_SECRET_ACCESS_KEY", "k"},
                               {"PATH", "/home/server/bin:/usr/bin"}, {"LANG", "de_DE.UTF-8"}, {"TERM", "dumb"},
                               {"LD_PRELOAD", "/x.so"}, {"ONLY_FOR_THE_SERVER", "1"}});
    int lookups = 0;
    EXPECT_EQ(build(host, {}, &lookups), (EnvMap{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                 {"HOME", "/home/server"},
                                                 {"TMPDIR", "/var/tmp/x"},
                                                 {"LANG", "C.UTF-8"},
                                                 {"TERM", "xterm-256color"},
                                                 {"USER", "server"}}));
    EXPECT_EQ(lookups, 0);  // the account is asked only for a fallback
}

TEST(EnvScrubberTest, MissingOrEmptyServerValuesFallBack) {
    struct Case {
        std::string label;
        MapEnvironment host;
        std::string home, tmpdir, user;
    };
    const std::vector<Case> cases = {
        {"all missing", MapEnvironment(), "/home/account", "/tmp", "account"},
        {"all empty", hostWith({{"HOME", ""}, {"TMPDIR", ""}, {"USER", ""}}), "/home/account", "/tmp",
         "account"},
        {"only HOME", hostWith({{"HOME", "/h"}}), "/h", "/tmp", "account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const EnvMap env = build(c.host, {});
        EXPECT_EQ(env.size(), 6u);
        EXPECT_EQ(env.at("HOME"), c.home);
        EXPECT_EQ(env.at("TMPDIR"), c.tmpdir);
        EXPECT_EQ(env.at("USER"), c.user);
    }
}

TEST(EnvScrubberTest, RequestedEntriesPassOnlyWhenHarmless) {
    struct Case {
        std::string key;
        std::string value;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"FOO", "bar", true},
        {"EMPTY_VALUE", "", true},
        {"home", "/elsewhere", true},  // beside HOME, not over it
        {"GITHUB_TOKEN", "t", false},
        {"my_api_key", "k", false},
        {"monkey", "m", false},
        {"AUTHOR", "a", false},
        {"PASSWD", "p", false},
        {"DSN_URL", "d", false},
        {"COOKIE_JAR", "c", false},
        {"dyld_insert_libraries", "x", false},
        {"LD_PRELOAD", "/x.so", false},
        {"BASH_ENV", "/x", false},
        {"node_options", "--require x", false},
        // The addresses of the same user's servers.
        {"DISPLAY", ":0", false},
        {"xauthority", "/tmp/xauth", false},
        {"WAYLAND_DISPLAY", "wayland-0", false},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus", false},
        {"SSH_AUTH_SOCK", "/tmp/agent", false},
        {"GPG_AGENT_INFO", "/run/user/1000/gnupg/S.gpg-agent", false},
        {"TMUX", "/tmp/tmux-1000/default,1,0", false},
        {"TMUX_PANE", "%0", false},
        {"STY", "1.pts-0", false},
        {"Env", "/x", false},
        {"A=B", "c", false},
        {"", "x", false},
        {std::string("NUL\0KEY", 7), "x", false},
        {"NUL_VALUE", std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const EnvMap env = build(MapEnvironment(), {{c.key, c.value}});
        EXPECT_EQ(env.contains(c.key), c.kept);
        EXPECT_EQ(env.size(), c.kept ? 7u : 6u);
    }
}

TEST(EnvScrubberTest, RequestedBaseEntriesWin) {
    const EnvMap env = build(hostWith({{"TMPDIR", "/server/tmp"}}),
                             {{"TERM", "dumb"}, {"TMPDIR", "/mine"}, {"LANG", "fr_FR.UTF-8"}});
    EXPECT_EQ(env.at("TERM"), "dumb");
    EXPECT_EQ(env.at("TMPDIR"), "/mine");
    EXPECT_EQ(env.at("LANG"), "fr_FR.UTF-8");
}

TEST(EnvScrubberTest, APathOverrideMustBeCleanAbsoluteDirectories) {
    struct Case {
        std::string key;
        std::string value;
        std::string want;
    };
    const std::string fallback = "/usr/bin:/bin:/usr/sbin:/sbin";
    const std::vector<Case> cases = {
        {"PATH", "/opt/homebrew/bin:/usr/bin", "/opt/homebrew/bin:/usr/bin"},
        {"PATH", "/usr//bin", "/usr//bin"},
        {"PATH", "/usr/bin/", "/usr/bin/"},
        {"PATH", "/usr/bin:.", fallback},
        {"PATH", "/usr/bin::/bin", fallback},
        {"PATH", "bin:/usr/bin", fallback},
        {"PATH", "/usr/../bin", fallback},
        {"PATH", "/usr/./bin", fallback},
        {"PATH", "/usr/bin:", fallback},
        {"PATH", "", fallback},
        {"path", "/opt/bin", fallback},
        {"Path", "/opt/bin", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        const EnvMap env = build(MapEnvironment(), {{c.key, c.value}});
        EXPECT_EQ(env.at("PATH"), c.want);
        EXPECT_EQ(env.size(), 6u);
    }
}

}  // namespace
}  // namespace kestrane
