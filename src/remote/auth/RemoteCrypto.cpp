#include "remote/auth/RemoteCrypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "core/DigestEngine.h"
#include "core/RemoteError.h"
#include "support/Base64.h"
#include "support/Random.h"

namespace kestrane::RemoteCrypto {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytesOf(std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

Pkey loadPublic(std::string_view raw) {
    if (raw.size() != kKeySize) return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(raw), raw.size()));
}

Pkey loadPrivate(std::string_view raw) {
    if (raw.size() != kKeySize) return nullptr;
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(raw), raw.size()));
}

std::string rawPublic(EVP_PKEY* key) {
    std::string out(kKeySize, '\0');
    size_t size = out.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
        size != kKeySize) {
        return {};
    }
    return out;
}

std::string rawPrivate(EVP_PKEY* key) {
    std::string out(kKeySize, '\0');
    size_t size = out.size();
    if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
        size != kKeySize) {
        return {};
    }
    return out;
}

std::optional<std::string> sign(std::string_view message, std::string_view seed) {
    Pkey key = loadPrivate(seed);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return std::nullopt;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    std::string signature(kSignatureSize, '\0');
    size_t size = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytesOf(message),
                       message.size()) != 1 ||
        size != kSignatureSize) {
        return std::nullopt;
    }
    return signature;
}

}  // namespace

bool verifyEd25519(std::string_view message, std::string_view signatureBase64,
                   std::string_view publicKeyBase64) noexcept {
    try {
        const std::optional<std::string> signature = base64DecodeStrict(signatureBase64);
        const std::optional<std::string> publicKey = base64DecodeStrict(publicKeyBase64);
        if (!signature || signature->size() != kSignatureSize || !publicKey) return false;
        Pkey key = loadPublic(*publicKey);
        MdCtx ctx(EVP_MD_CTX_new());
        if (!key || !ctx) return false;
        if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
        return EVP_DigestVerify(ctx.get(), bytesOf(*signature), signature->size(), bytesOf(message),
                                message.size()) == 1;
    } catch (...) {
        return false;
    }
}

std::string signEd25519(std::string_view message, std::string_view privateKeyBase64) {
    const std::optional<std::string> seed = base64DecodeStrict(privateKeyBase64);
    std::optional<std::string> signature;
    if (seed) signature = sign(message, *seed);
    if (!signature)
        throw RemoteError::signatureVerifyFailed("Ed25519 signing failed or invalid private key.");
    return base64Encode(*signature);
}

KeyPair generateEd25519KeyPair() {
    EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (generated == nullptr) throw std::runtime_error("Ed25519 key generation failed.");
    Pkey key(generated);
    const std::string privateKey = rawPrivate(key.get());
    const std::string publicKey = rawPublic(key.get());
    if (privateKey.empty() || publicKey.empty()) throw std::runtime_error("Ed25519 key export failed.");
    return {base64Encode(privateKey), base64Encode(publicKey)};
}

std::string publicKeyFromPrivate(std::string_view privateSeed) noexcept {
    try {
        Pkey key = loadPrivate(privateSeed);
        return key ? rawPublic(key.get()) : std::string();
    } catch (...) {
        return {};
    }
}

bool isMatchingKeyPair(std::string_view privateKeyBase64, std::string_view publicKeyBase64) noexcept {
    try {
        const std::optional<std::string> seed = base64DecodeStrict(privateKeyBase64);
        const std::optional<std::string> publicKey = base64DecodeStrict(publicKeyBase64);
        if (!seed || !publicKey || seed->size() != kKeySize || publicKey->size() != kKeySize) return false;
        const std::string derived = publicKeyFromPrivate(*seed);
        return !derived.empty() && constantTimeEqual(derived, *publicKey);
    } catch (...) {
        return false;
    }
}

bool isLoadablePublicKey(std::string_view publicKey) noexcept {
    return loadPublic(publicKey) != nullptr;
}

std::string hmacSHA256(std::string_view data, std::string_view key) {
    if (key.empty()) throw RemoteError::authTokenInvalid("HMAC signing key must not be empty.");
    std::string mac(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytesOf(data), data.size(),
             reinterpret_cast<unsigned char*>(mac.data()), &size) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed.");
    }
    mac.resize(size);
    return mac;
}

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char accumulator = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        accumulator |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return accumulator == 0;
}

std::string computeSASFingerprint(std::string_view devicePublicKeyBase64,
                                  std::string_view operatorPublicKeyBase64) {
    std::string input(devicePublicKeyBase64);
    input.push_back('|');
    input.append(operatorPublicKeyBase64);
    const std::string digest = DigestEngine::sha256(input);
    std::string out;
    for (size_t i = 0; i < 24; ++i) {
        if (i > 0 && i % 4 == 0) out.push_back('-');
        const char c = digest[i];
        out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

std::string randomBytes(size_t count) {
    const std::vector<uint8_t> bytes = secureRandomBytes(count);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace kestrane::RemoteCrypto
