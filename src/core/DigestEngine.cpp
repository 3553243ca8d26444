#include "core/DigestEngine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

// Runs the compression function over `count` consecutive 64-byte blocks.
using BlockFunction = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

constexpr uint32_t rotr(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

void compressPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += kBlockSize) {
        const uint8_t* block = blocks;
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
}

#if defined(__x86_64__) || defined(__i386__)
#define KESTRANE_SHA_EXTENSIONS 1

bool cpuHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// The compression function on the SHA instructions. The eight state words
// live in two registers in the order the instructions want (ABEF and CDGH);
// each group of four rounds adds the round constants to four message words,
// runs two double rounds, and extends the message schedule four words ahead
// (sha256msg1 three groups ahead, sha256msg2 one group ahead).
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaExtensions(uint32_t state[8], const uint8_t* blocks,
                                                                        size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += kBlockSize) {
        const __m128i abefSaved = abef;
        const __m128i cdghSaved = cdgh;
        __m128i w[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
        }
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            __m128i& current = w[group % 4];
            __m128i& next = w[(group + 1) % 4];
            __m128i& previous = w[(group + 3) % 4];
            __m128i message =
                _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&k[4 * group])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            if (group >= 3 && group <= 14) {
                next = _mm_add_epi32(next, _mm_alignr_epi8(current, previous, 4));
                next = _mm_sha256msg2_epu32(next, current);
            }
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
            if (group >= 1 && group <= 12) previous = _mm_sha256msg1_epu32(previous, current);
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}
#endif

bool backendAvailable(Sha256Backend backend) {
    switch (backend) {
        case Sha256Backend::portable:
            return true;
        case Sha256Backend::shaExtensions:
#ifdef KESTRANE_SHA_EXTENSIONS
        {
            static const bool available = cpuHasShaExtensions();
            return available;
        }
#else
            return false;
#endif
    }
    return false;
}

BlockFunction blockFunctionFor(Sha256Backend backend) {
#ifdef KESTRANE_SHA_EXTENSIONS
    if (backend == Sha256Backend::shaExtensions) return compressShaExtensions;
#endif
    (void)backend;
    return compressPortable;
}

BlockFunction activeBlockFunction() {
    static const BlockFunction function = blockFunctionFor(activeSha256Backend());
    return function;
}

// SHA-256 fed in pieces: whole blocks go straight to the block function,
// the rest waits in `buffer_`.
class Sha256Context {
  public:
    explicit Sha256Context(BlockFunction blocks) : blocks_(blocks) {
        std::memcpy(state_, kInitialState, sizeof(kInitialState));
    }

    void update(const uint8_t* data, size_t size) {
        if (size == 0) return;  // `data` may then be null
        total_ += size;
        if (buffered_ > 0) {
            const size_t take = std::min(size, kBlockSize - buffered_);
            std::memcpy(buffer_ + buffered_, data, take);
            buffered_ += take;
            data += take;
            size -= take;
            if (buffered_ < kBlockSize) return;
            blocks_(state_, buffer_, 1);
            buffered_ = 0;
        }
        const size_t whole = size / kBlockSize;
        if (whole > 0) blocks_(state_, data, whole);
        const size_t rest = size - whole * kBlockSize;
        if (rest > 0) std::memcpy(buffer_, data + whole * kBlockSize, rest);
        buffered_ = rest;
    }

    // The padding: 0x80, zeros up to 56 mod 64, then the bit length as a
    // 64-bit big-endian number. One or two blocks.
    void finish(uint32_t out[8]) {
        uint8_t tail[2 * kBlockSize] = {};
        if (buffered_ > 0) std::memcpy(tail, buffer_, buffered_);
        tail[buffered_] = 0x80;
        const size_t tailSize = buffered_ < 56 ? kBlockSize : 2 * kBlockSize;
        const uint64_t bitLength = total_ * 8;
        for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<uint8_t>(bitLength >> (8 * i));
        blocks_(state_, tail, tailSize / kBlockSize);
        std::memcpy(out, state_, sizeof(state_));
    }

    Sha256Bytes finishRaw() {
        uint32_t words[8];
        finish(words);
        Sha256Bytes out{};
        for (size_t i = 0; i < 8; ++i) {
            out[4 * i] = static_cast<uint8_t>(words[i] >> 24);
            out[4 * i + 1] = static_cast<uint8_t>(words[i] >> 16);
            out[4 * i + 2] = static_cast<uint8_t>(words[i] >> 8);
            out[4 * i + 3] = static_cast<uint8_t>(words[i]);
        }
        return out;
    }

  private:
    BlockFunction blocks_;
    uint32_t state_[8];
    uint8_t buffer_[kBlockSize] = {};
    size_t buffered_ = 0;
    uint64_t total_ = 0;
};

Sha256Bytes digestWith(BlockFunction blocks, const uint8_t* data, size_t size) {
    Sha256Context context(blocks);
    context.update(data, size);
    return context.finishRaw();
}

std::string formatHex(const Sha256Bytes& raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(2 * raw.size(), '\0');
    for (size_t i = 0; i < raw.size(); ++i) {
        out[2 * i] = kHex[raw[i] >> 4];
        out[2 * i + 1] = kHex[raw[i] & 0x0f];
    }
    return out;
}

const uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

bool sha256BackendAvailable(Sha256Backend backend) {
    return backendAvailable(backend);
}

Sha256Backend activeSha256Backend() {
    return backendAvailable(Sha256Backend::shaExtensions) ? Sha256Backend::shaExtensions : Sha256Backend::portable;
}

Sha256Bytes sha256RawWith(Sha256Backend backend, const uint8_t* data, size_t size) {
    if (!backendAvailable(backend)) throw std::invalid_argument("this CPU cannot run the requested SHA-256 code");
    return digestWith(blockFunctionFor(backend), data, size);
}

std::string sha256(const uint8_t* data, size_t size) {
    return formatHex(sha256Raw(data, size));
}

std::string sha256(std::string_view text) {
    return sha256(bytesOf(text), text.size());
}

std::string sha256(const std::vector<uint8_t>& bytes) {
    return sha256(bytes.data(), bytes.size());
}

Sha256Bytes sha256Raw(const uint8_t* data, size_t size) {
    return digestWith(activeBlockFunction(), data, size);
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

    uint8_t pad[kBlockSize];
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
    Sha256Context inner(activeBlockFunction());
    inner.update(pad, kBlockSize);
    inner.update(bytesOf(message), message.size());
    const Sha256Bytes innerDigest = inner.finishRaw();

    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = static_cast<uint8_t>(block[i] ^ 0x5c);
    Sha256Context outer(activeBlockFunction());
    outer.update(pad, kBlockSize);
    outer.update(innerDigest.data(), innerDigest.size());
    return outer.finishRaw();
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    return formatHex(hmacSha256Raw(key, message));
}

}  // namespace kestrane::DigestEngine
