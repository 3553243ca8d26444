#include "support/Random.h"

#include "support/RandomPool.h"

#include <stdexcept>

namespace kestrane {

std::vector<uint8_t> secureRandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    try {
        readKernelRandom(bytes.data(), bytes.size());
    } catch (const std::runtime_error&) {
        throw std::runtime_error("the secure random generator failed");
    }
    return bytes;
}

std::string uuidV4(UuidCase letterCase) {
    uint8_t bytes[16];
    drawRandomBytes(bytes, sizeof bytes);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const char* hex = letterCase == UuidCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

std::string hexLower(const uint8_t* data, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 0x0F]);
    }
    return out;
}

std::string hexLower(const std::vector<uint8_t>& bytes) { return hexLower(bytes.data(), bytes.size()); }

std::string hexLower(std::string_view bytes) {
    return hexLower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace kestrane
