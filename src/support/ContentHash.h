#pragma once
// A fast 64-bit hash of bytes given piece by piece (the XXH64 function), for
// telling whether a file still holds what this process wrote. Not a
// cryptographic digest: it guards against changes, not against someone who
// crafts a collision.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrane {

class ContentHash {
  public:
    explicit ContentHash(uint64_t seed = 0);

    void add(std::string_view bytes);
    // The hash of everything added so far; adding may go on afterwards.
    [[nodiscard]] uint64_t value() const;

  private:
    void consumeStripe(const unsigned char* stripe);

    uint64_t seed_;
    uint64_t lanes_[4];
    uint64_t length_ = 0;
    unsigned char pending_[32];
    size_t pendingSize_ = 0;
};

}  // namespace kestrane
