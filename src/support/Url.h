#pragma once
// A small strict parser for the authority of absolute URLs
// ("scheme://[userinfo@]host[:port][/path][?query][#fragment]").
//
// Strict: every byte must be one RFC 3986 allows in a URL (unreserved,
// reserved, or "%" with two hexadecimal digits); a space, a control byte, a
// byte above 0x7F or one of `"<>\^`{|}` makes the whole text unparsable. The
// authority ends at the first "/", "?" or "#"; the host follows the "@" of the
// user information, so "ws://127.0.0.1@evil.example/" has the host
// "evil.example".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

struct UrlAuthority {
    std::string scheme;  // as written
    std::optional<std::string> userinfo;
    std::string host;              // as written; a bracketed IPv6 literal without its brackets; may be empty
    std::optional<uint16_t> port;  // absent when no digits follow ":"
};

// nullopt when the text is not an absolute URL with an authority ("//") or
// breaks one of the rules above (bad scheme, two "@", an unclosed or
// malformed "[...]", a port that is not 0..65535 digits, a host byte outside
// unreserved, sub-delims and "%XX").
[[nodiscard]] std::optional<UrlAuthority> parseUrlAuthority(std::string_view url);

}  // namespace kestrane
