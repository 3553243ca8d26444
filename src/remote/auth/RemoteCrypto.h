#pragma once
// The cryptography that remote trust shares: Ed25519 signatures over raw
// 32-byte keys (OpenSSL), HMAC-SHA-256 (OpenSSL), a constant-time compare,
// secure random bytes and the short authentication string shown on both
// devices when an operator pairs. Keys and signatures travel as strict
// standard Base64 texts; byte strings are held in std::string.

#include <string>
#include <string_view>
#include <utility>

namespace kestrane::RemoteCrypto {

// True only when the signature decodes to 64 bytes, the key to 32 bytes,
// OpenSSL loads the key and accepts the signature over `message`. Never
// throws.
[[nodiscard]] bool verifyEd25519(std::string_view message, std::string_view signatureBase64,
                                 std::string_view publicKeyBase64) noexcept;

// The Base64 of the 64-byte signature. The key must decode to 32 bytes and
// load; any failure throws RemoteError::signatureVerifyFailed("Ed25519
// signing failed or invalid private key.").
[[nodiscard]] std::string signEd25519(std::string_view message, std::string_view privateKeyBase64);

struct KeyPair {
    std::string privateKeyBase64;  // the 32-byte seed
    std::string publicKeyBase64;   // the 32-byte public key
};

// A fresh key pair. Throws std::runtime_error when OpenSSL fails.
[[nodiscard]] KeyPair generateEd25519KeyPair();

// The raw 32-byte public key of a 32-byte private seed; empty when the seed
// has another length or does not load.
[[nodiscard]] std::string publicKeyFromPrivate(std::string_view privateSeed) noexcept;

// Both texts decode to 32 bytes and the public key derived from the private
// one equals the given public key. Never throws.
[[nodiscard]] bool isMatchingKeyPair(std::string_view privateKeyBase64,
                                     std::string_view publicKeyBase64) noexcept;

// Whether OpenSSL accepts these bytes as a raw Ed25519 public key. (It loads
// any 32 bytes without decoding the point; only the length is refused.)
[[nodiscard]] bool isLoadablePublicKey(std::string_view publicKey) noexcept;

// The 32-byte HMAC-SHA-256 of `data` under `key`. An empty key throws
// RemoteError::authTokenInvalid("HMAC signing key must not be empty.").
[[nodiscard]] std::string hmacSHA256(std::string_view data, std::string_view key);

// False at once for different lengths; otherwise the time does not depend on
// where the first difference lies.
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

// SHA-256 hex of device + "|" + operator (both Base64 texts as given),
// upper-cased, first 24 characters in six groups of four joined by "-".
[[nodiscard]] std::string computeSASFingerprint(std::string_view devicePublicKeyBase64,
                                                std::string_view operatorPublicKeyBase64);

// `count` bytes from the secure generator. Throws std::runtime_error when
// it fails.
[[nodiscard]] std::string randomBytes(size_t count);

}  // namespace kestrane::RemoteCrypto
