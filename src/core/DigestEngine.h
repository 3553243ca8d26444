#pragma once
// The system's own SHA-256 (FIPS 180-4) and the HMAC built on it. Every digest
// that is stored, compared or chained comes from here.
//
// The block function runs on the CPU's SHA extensions when it has them
// (checked once, at first use) and on portable code otherwise; both give the
// same bytes. All functions are thread-safe.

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

// The block functions a digest can be computed with.
enum class Sha256Backend {
    portable,       // plain C++, every CPU
    shaExtensions,  // the x86 SHA instructions (with SSSE3 and SSE4.1)
};

// Whether this CPU can run `backend`.
[[nodiscard]] bool sha256BackendAvailable(Sha256Backend backend);
// The backend every function above uses: the SHA extensions when available.
[[nodiscard]] Sha256Backend activeSha256Backend();
// The raw digest computed with `backend`, so that each can be checked on its
// own. Throws std::invalid_argument when this CPU cannot run it.
[[nodiscard]] Sha256Bytes sha256RawWith(Sha256Backend backend, const uint8_t* data, size_t size);

}  // namespace kestrane::DigestEngine
