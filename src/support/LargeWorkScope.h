#pragma once
// Work whose memory grows with a size a peer chooses (a large request body:
// its buffers, its JSON trees). The allocator keeps what such work frees for
// reuse, so one burst would leave the process at its peak size for good:
// when the last large work in flight ends, the free memory is given back to
// the system (malloc_trim). Small work passes untouched.
//
// Threads: any; the scopes share one atomic count.

#include <cstddef>

namespace kestrane {

class LargeWorkScope {
  public:
    // Work on at least this many bytes of input counts as large.
    static constexpr size_t largeInputBytes = 65536;

    explicit LargeWorkScope(size_t inputBytes);
    // Trims when this was the last large scope open. Never throws.
    ~LargeWorkScope();

    LargeWorkScope(const LargeWorkScope&) = delete;
    LargeWorkScope& operator=(const LargeWorkScope&) = delete;

    // Blocks of 128 KiB and more get mappings of their own, unmapped when
    // freed, instead of heap space that stays with the process (the
    // allocator otherwise raises that bound to the largest block freed).
    // Process-wide, for the blocks allocated after it.
    static void keepLargeBlocksMapped();

  private:
    bool large_;
};

}  // namespace kestrane
