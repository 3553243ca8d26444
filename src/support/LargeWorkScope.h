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

    // Blocks under 32 MiB come from the heap, where the next large request
    // finds them again, rather than from mappings of their own that are made,
    // faulted in page by page and unmapped for every block (a 1 MiB body and
    // the trees and texts made of it need a dozen such blocks). What the heap
    // holds after a burst goes back to the system with the trim when the last
    // large work ends. Process-wide, for the blocks allocated after it.
    static void reuseLargeBlocks();

  private:
    bool large_;
};

}  // namespace kestrane
