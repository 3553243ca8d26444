#include "core/DigestEngine.h"

#include <cstdio>
#include <cstring>

#include "support/Random.h"

namespace kestrane::DigestEngine {
namespace {

constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr size_t kBlockSize = 64;

constexpr uint32_t rotr(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

void compress(uint32_t state[8], const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
               (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + k[i] + w[i];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// The final state words of SHA-256 over `data`.
void digestWords(const uint8_t* data, size_t size, uint32_t state[8]) {
    std::memcpy(state, kInitialState, sizeof(kInitialState));

    const size_t wholeBlocks = size / kBlockSize;
    for (size_t i = 0; i < wholeBlocks; ++i) compress(state, data + i * kBlockSize);

    // The tail: the remaining bytes, 0x80, zeros up to 56 mod 64, then the
    // bit length as a 64-bit big-endian number. One or two blocks.
    uint8_t tail[2 * kBlockSize] = {};
    const size_t rest = size - wholeBlocks * kBlockSize;
    if (rest > 0) std::memcpy(tail, data + wholeBlocks * kBlockSize, rest);
    tail[rest] = 0x80;
    const size_t tailSize = rest < 56 ? kBlockSize : 2 * kBlockSize;
    const uint64_t bitLength = static_cast<uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<uint8_t>(bitLength >> (8 * i));
    for (size_t offset = 0; offset < tailSize; offset += kBlockSize) compress(state, tail + offset);
}

std::string formatWords(const uint32_t state[8]) {
    char buffer[65];
    std::snprintf(buffer, sizeof(buffer), "%08x%08x%08x%08x%08x%08x%08x%08x", state[0], state[1], state[2],
                  state[3], state[4], state[5], state[6], state[7]);
    return std::string(buffer, 64);
}

const uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

std::string sha256(const uint8_t* data, size_t size) {
    uint32_t state[8];
    digestWords(data, size, state);
    return formatWords(state);
}

std::string sha256(std::string_view text) {
    return sha256(bytesOf(text), text.size());
}

std::string sha256(const std::vector<uint8_t>& bytes) {
    return sha256(bytes.data(), bytes.size());
}

Sha256Bytes sha256Raw(const uint8_t* data, size_t size) {
    uint32_t state[8];
    digestWords(data, size, state);
    Sha256Bytes out{};
    for (size_t i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
    return out;
}

Sha256Bytes sha256Raw(std::string_view bytes) {
    return sha256Raw(bytesOf(bytes), bytes.size());
}

Sha256Bytes hmacSha256Raw(std::string_view key, std::string_view message) {
    // A key longer than one block is replaced by its digest; the key is then
    // zero-padded to one block.
    uint8_t block[kBlockSize] = {};
    if (key.size() > kBlockSize) {
        const Sha256Bytes hashed = sha256Raw(key);
        std::memcpy(block, hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }

    std::string inner(kBlockSize + message.size(), '\0');
    for (size_t i = 0; i < kBlockSize; ++i) inner[i] = static_cast<char>(block[i] ^ 0x36);
    if (!message.empty()) std::memcpy(inner.data() + kBlockSize, message.data(), message.size());
    const Sha256Bytes innerDigest = sha256Raw(inner);

    uint8_t outer[kBlockSize + 32];
    for (size_t i = 0; i < kBlockSize; ++i) outer[i] = static_cast<uint8_t>(block[i] ^ 0x5c);
    std::memcpy(outer + kBlockSize, innerDigest.data(), innerDigest.size());
    return sha256Raw(outer, sizeof(outer));
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    const Sha256Bytes raw = hmacSha256Raw(key, message);
    return hexLower(raw.data(), raw.size());
}

}  // namespace kestrane::DigestEngine
