#include "support/RandomPool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kestrane {

namespace {

constexpr size_t kPoolPageBytes = 4096;

// One page. A forked child sees it all zero: `available` 0, nothing to hand out.
struct PoolPage {
    size_t available;  // the unread bytes are bytes[0, available)
    uint8_t bytes[kPoolPageBytes - sizeof(size_t)];
};
static_assert(sizeof(PoolPage) == kPoolPageBytes);

// Requests larger than this go straight to getrandom.
constexpr size_t kLargestPooledRequest = 256;

std::mutex poolMutex;

// The page, or nullptr where the kernel refuses MADV_WIPEONFORK (before
// Linux 4.14): without it a child would repeat the parent's bytes. Also
// makes fork wait for a draw in progress, so a child never inherits the
// lock held.
PoolPage* poolPage() {
    static PoolPage* const page = [] () -> PoolPage* {
        void* mapped = ::mmap(nullptr, kPoolPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        if (::madvise(mapped, kPoolPageBytes, MADV_WIPEONFORK) != 0) {
            ::munmap(mapped, kPoolPageBytes);
            return nullptr;
        }
        (void)::madvise(mapped, kPoolPageBytes, MADV_DONTDUMP);  // bytes not yet handed out stay out of core files
        ::pthread_atfork([] { poolMutex.lock(); }, [] { poolMutex.unlock(); }, [] { poolMutex.unlock(); });
        return static_cast<PoolPage*>(mapped);
    }();
    return page;
}

}  // namespace

void readKernelRandom(uint8_t* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::getrandom(out + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

void drawRandomBytes(uint8_t* out, size_t count) {
    PoolPage* const page = count <= kLargestPooledRequest ? poolPage() : nullptr;
    if (page == nullptr) {
        readKernelRandom(out, count);
        return;
    }
    std::lock_guard lock(poolMutex);
    if (page->available < count) {
        readKernelRandom(page->bytes, sizeof page->bytes);
        page->available = sizeof page->bytes;
    }
    // Taken from the end and wiped, so no byte is handed out twice.
    uint8_t* const from = page->bytes + page->available - count;
    std::memcpy(out, from, count);
    std::memset(from, 0, count);
    page->available -= count;
}

}  // namespace kestrane
