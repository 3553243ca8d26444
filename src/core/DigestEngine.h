#pragma once
// The system's own SHA-256 (FIPS 180-4) and the HMAC built on it. Every digest
// that is stored, compared or chained comes from here.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::DigestEngine {

using Sha256Bytes = std::array<uint8_t, 32>;

// 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256(std::string_view text);
[[nodiscard]] std::string sha256(const std::vector<uint8_t>& bytes);
[[nodiscard]] std::string sha256(const uint8_t* data, size_t size);

// The raw 32-byte digest.
[[nodiscard]] Sha256Bytes sha256Raw(const uint8_t* data, size_t size);
[[nodiscard]] Sha256Bytes sha256Raw(std::string_view bytes);

// HMAC-SHA-256 (RFC 2104) over this SHA-256; raw bytes and hex forms.
[[nodiscard]] Sha256Bytes hmacSha256Raw(std::string_view key, std::string_view message);
[[nodiscard]] std::string hmacSha256(std::string_view key, std::string_view message);

}  // namespace kestrane::DigestEngine
