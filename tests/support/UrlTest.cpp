#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "support/Url.h"

namespace kestrane {
namespace {

TEST(UrlTest, HostIsTheAuthorityAfterTheUserInformation) {
    struct Case {
        std::string_view url;
        std::string_view host;
        std::optional<uint16_t> port = std::nullopt;
    };
    constexpr Case kCases[] = {
        {.url = "ws://localhost/", .host = "localhost"},
        {.url = "ws://127.0.0.1@evil.example/", .host = "evil.example"},
        {.url = "ws://user:pw@localhost:8080/x?q#f", .host = "localhost", .port = 8080},
        {.url = "ws://localhost.evil.example", .host = "localhost.evil.example"},
        {.url = "ws://[::1]:9/x", .host = "::1", .port = 9},
        {.url = "WS://LocalHost:65535", .host = "LocalHost", .port = 65535},
        {.url = "ws://localhost:/", .host = "localhost"},
        {.url = "ws://evil.example#@localhost", .host = "evil.example"},
        {.url = "ws://evil.example?@localhost", .host = "evil.example"},
        {.url = "ws:///path", .host = ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        const std::optional<UrlAuthority> parsed = parseUrlAuthority(c.url);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
}

TEST(UrlTest, MalformedUrlsDoNotParse) {
    constexpr std::string_view kRefused[] = {
        "ws://local host/",  "ws://localhost /",   " ws://localhost",  "ws://localhost\n",
        "ws:localhost",      "://localhost",       "1ws://localhost",  "ws://a@b@localhost",
        "ws://[::1",         "ws://[::1]x",        "ws://[zz]/",       "ws://localhost:99999",
        "ws://localhost:8a", "ws://local%zzhost/", "ws://lo<cal>host", "ws://localh\xC3\xB6st/",
        "ws://[::1]@x/",     "ws://local\\host/",
    };
    for (std::string_view url : kRefused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(parseUrlAuthority(url), std::nullopt);
    }
}

}  // namespace
}  // namespace kestrane
