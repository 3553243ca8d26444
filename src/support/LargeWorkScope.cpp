#include "support/LargeWorkScope.h"

#include <malloc.h>

#include <atomic>

namespace kestrane {

namespace {

std::atomic<size_t> largeWorkInFlight{0};

}  // namespace

LargeWorkScope::LargeWorkScope(size_t inputBytes) : large_(inputBytes >= largeInputBytes) {
    if (large_) largeWorkInFlight.fetch_add(1, std::memory_order_relaxed);
}

LargeWorkScope::~LargeWorkScope() {
    if (!large_) return;
    // Large work that overlaps trims once, when the last of it ends.
    if (largeWorkInFlight.fetch_sub(1, std::memory_order_acq_rel) == 1) (void)::malloc_trim(0);
}

void LargeWorkScope::reuseLargeBlocks() {
    // The bound the allocator would raise its own threshold to after the
    // first large block is freed, set from the start (and held there).
    (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

}  // namespace kestrane
