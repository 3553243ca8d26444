#pragma once
// Shared libraries loaded on first use.
//
// Loading GTK, AT-SPI, X11, ICU and OpenSSL at every start cost the program
// tens of milliseconds in the dynamic loader, though most runs (the MCP server
// over stdio) call none of them. So on x86-64 Linux the program links, instead
// of each such library, stubs generated from its list of exported functions
// (cmake/lazy_stubs.py): every function of the library is a small jump through
// a table whose slot is filled on the first call. That call loads the library
// once (dlopen of its soname, thread-safe), looks the name up, and continues
// into the real function with the caller's arguments. Calling code is
// unchanged; only functions can be reached this way, never exported data.
//
// A library that cannot be loaded, or that lacks a function the program was
// built against, ends the process: one line on standard error naming the
// library (and the function) with dlerror()'s text, then exit status
// kLazyLibraryExitCode, the status a shell gives a program it cannot load.

#include <cstdint>
#include <mutex>

namespace kestrane {

inline constexpr int kLazyLibraryExitCode = 127;

// One stubbed library, as the generated code defines it (never by hand).
struct LazyLibrary {
    constexpr LazyLibrary(const char* soname, const char* names, const std::uint32_t* nameOffsets, void** slots,
                          std::uint32_t count)
        : soname(soname), names(names), nameOffsets(nameOffsets), slots(slots), count(count) {}

    const char* soname;                 // what dlopen loads
    const char* names;                  // the function names, each ending in NUL
    const std::uint32_t* nameOffsets;   // where each name starts in names
    void** slots;                       // the jump table, empty until resolved
    std::uint32_t count;
    std::once_flag loaded;
    void* handle = nullptr;
};

}  // namespace kestrane

// Called by a generated thunk: loads the library if it is not yet, fills slot
// `index` and returns its address. Never returns on failure (see above).
extern "C" __attribute__((visibility("hidden"))) void* kestrane_lazy_resolve(kestrane::LazyLibrary* library,
                                                                             std::uint32_t index);
