#pragma once
// Strict Base64 (RFC 4648 section 4) and the unpadded URL-safe form used in
// bearer tokens (section 5). Decoding never trims or skips anything: a text
// either is exactly one canonical-length encoding or it is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// Standard alphabet with "=" padding to a multiple of 4.
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// Standard alphabet, "=" padding required. Refuses (nullopt) a length that is
// not a multiple of 4, any byte outside the alphabet (white space, line
// breaks, "-" and "_" included) and "=" anywhere but the last one or two
// places. The unused low bits of the last character are not checked, so two
// texts may decode to the same bytes; callers that authenticate the text
// itself (a MAC over it) are unaffected.
[[nodiscard]] std::optional<std::string> base64DecodeStrict(std::string_view text);

// base64Encode with "+" -> "-", "/" -> "_" and every "=" removed.
[[nodiscard]] std::string base64UrlEncode(std::string_view bytes);

// The URL-safe form without padding: a text holding "+", "/" or "=" is
// refused; "-" and "_" are mapped back, a length of remainder 1 modulo 4 is
// refused, remainders 2 and 3 are padded with "=", and the result must then
// pass base64DecodeStrict.
[[nodiscard]] std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace kestrane
