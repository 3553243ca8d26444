#include "support/ContentHash.h"

#include <bit>
#include <cstring>

namespace kestrane {
namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

uint64_t read64(const unsigned char* p) {
    uint64_t value = 0;
    std::memcpy(&value, p, sizeof(value));
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}

uint32_t read32(const unsigned char* p) {
    uint32_t value = 0;
    std::memcpy(&value, p, sizeof(value));
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return value;
}

uint64_t round(uint64_t lane, uint64_t input) {
    lane += input * kPrime2;
    lane = std::rotl(lane, 31);
    return lane * kPrime1;
}

uint64_t mergeLane(uint64_t hash, uint64_t lane) {
    hash ^= round(0, lane);
    return hash * kPrime1 + kPrime4;
}

}  // namespace

ContentHash::ContentHash(uint64_t seed)
    : seed_(seed), lanes_{seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1} {}

void ContentHash::consumeStripe(const unsigned char* stripe) {
    for (int lane = 0; lane < 4; ++lane) lanes_[lane] = round(lanes_[lane], read64(stripe + 8 * lane));
}

void ContentHash::add(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size();
    length_ += size;
    if (pendingSize_ > 0) {
        const size_t take = std::min(size, sizeof(pending_) - pendingSize_);
        std::memcpy(pending_ + pendingSize_, p, take);
        pendingSize_ += take;
        p += take;
        size -= take;
        if (pendingSize_ < sizeof(pending_)) return;
        consumeStripe(pending_);
        pendingSize_ = 0;
    }
    for (; size >= sizeof(pending_); p += sizeof(pending_), size -= sizeof(pending_)) consumeStripe(p);
    std::memcpy(pending_, p, size);
    pendingSize_ = size;
}

uint64_t ContentHash::value() const {
    uint64_t hash = 0;
    if (length_ >= sizeof(pending_)) {
        hash = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
               std::rotl(lanes_[3], 18);
        for (const uint64_t lane : lanes_) hash = mergeLane(hash, lane);
    } else {
        hash = seed_ + kPrime5;
    }
    hash += length_;
    const unsigned char* p = pending_;
    size_t size = pendingSize_;
    for (; size >= 8; p += 8, size -= 8) {
        hash ^= round(0, read64(p));
        hash = std::rotl(hash, 27) * kPrime1 + kPrime4;
    }
    if (size >= 4) {
        hash ^= static_cast<uint64_t>(read32(p)) * kPrime1;
        hash = std::rotl(hash, 23) * kPrime2 + kPrime3;
        p += 4;
        size -= 4;
    }
    for (; size > 0; ++p, --size) {
        hash ^= *p * kPrime5;
        hash = std::rotl(hash, 11) * kPrime1;
    }
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    return hash;
}

}  // namespace kestrane
