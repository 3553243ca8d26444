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

void LargeWorkScope::keepLargeBlocksMapped() {
    // Setting the threshold also stops the allocator from raising it.
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace kestrane
