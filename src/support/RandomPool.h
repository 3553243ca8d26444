#pragma once
// Random bytes from getrandom, drawn a page at a time instead of one system
// call per identifier.

#include <cstddef>
#include <cstdint>

namespace kestrane {

// Fills `out` with `count` bytes from the kernel's generator (getrandom), each
// byte handed out once. Small requests are served from a pool refilled a page
// at a time; the pool lives in memory that a forked child receives zeroed
// (MADV_WIPEONFORK), so parent and child never hand out the same bytes. Where
// the kernel cannot wipe on fork, every request goes to getrandom directly.
// Thread-safe; may block only while the kernel's generator is not yet seeded.
// Throws std::runtime_error when getrandom fails.
void drawRandomBytes(uint8_t* out, size_t count);

// Fills `out` with `count` bytes straight from getrandom, without the pool
// (blocks only until the kernel's generator is first seeded). Throws
// std::runtime_error "getrandom: <system text>" when it fails.
void readKernelRandom(uint8_t* out, size_t count);

}  // namespace kestrane
