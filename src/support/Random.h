#pragma once
// Secure randomness and identifiers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// Cryptographically secure random bytes (OpenSSL). Throws std::runtime_error
// when the generator fails.
[[nodiscard]] std::vector<uint8_t> secureRandomBytes(size_t count);

enum class UuidCase { lower, upper };
// A version 4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", from getrandom.
[[nodiscard]] std::string uuidV4(UuidCase letterCase = UuidCase::lower);

// Lower-case hexadecimal of bytes.
[[nodiscard]] std::string hexLower(const uint8_t* data, size_t size);
[[nodiscard]] std::string hexLower(const std::vector<uint8_t>& bytes);
[[nodiscard]] std::string hexLower(std::string_view bytes);

}  // namespace kestrane
