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
// The build lists the stubbed libraries with their Debian packages in
// "kestrane-libraries.txt" (cmake/KestraneLazyLibrary.cmake); configured with
// KESTRANE_LAZY_LINKING=OFF it links them the ordinary way instead.
//
// Each feature that calls such a library loads its group first, through the
// group's probe function the build generates (kestrane_lazy_link ... PROBE):
// a library that cannot be loaded is then the feature's own answer (the
// stand-by desktop driver, an error naming the library), and the server keeps
// serving. A call that reaches an unloaded library without that probe, or a
// function the loaded library lacks, still ends the process: one line on
// standard error naming the library (and the function) with the loader's
// text, then exit status kLazyLibraryExitCode, the status a shell gives a
// program it cannot load.
//
// Every load goes through openSharedLibrary, the one loader of the program
// (the stubs and the libcurl binding alike). It refuses the sonames listed in
// KESTRANE_REFUSE_LIBRARIES (separated by ':'), as if they were not
// installed: how a missing library is tried without uninstalling it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane {

inline constexpr int kLazyLibraryExitCode = 127;
inline constexpr const char* kRefusedLibrariesVariable = "KESTRANE_REFUSE_LIBRARIES";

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
    // Why handle is null, once loading was tried ("<soname>: <reason>", cut
    // to fit). A plain array: the records are constant-initialised, which
    // clang refuses for a std::string member.
    char failure[512] = {};
    // Every function of the library looked up once, by the group's probe:
    // `missing` is then "<soname>: <why>" for the first the loaded file
    // lacks (a wrong file under the right name), else empty.
    std::once_flag resolved;
    char missing[512] = {};
};

// dlopen of `soname` (`flags` as dlopen takes them), or nullptr with `failure`
// set to "<soname>: <the loader's reason>". Honours the refusal list above.
[[nodiscard]] void* openSharedLibrary(const char* soname, int flags, std::string& failure);

// Loads each library now (once per process) and looks up every function of
// it, filling the jump table, without ending the process: the first failure
// as "<soname>: <reason>" (a library that cannot be loaded, or one that loads
// but lacks a function: "<soname>: the loaded file has no function <name>"),
// or nullopt when all are loaded whole. After nullopt no call through the
// group's stubs can end the process.
[[nodiscard]] std::optional<std::string> loadLazyLibraries(std::span<LazyLibrary* const> libraries);

// The groups' probes, which the build defines beside each group's stubs:
// nullopt when every library of the group is loaded with every function,
// else the first failure as "<soname>: <reason>". Each links only with its
// group.
[[nodiscard]] std::optional<std::string> loadDesktopLibraries();         // AT-SPI2, D-Bus, GLib, Xlib
[[nodiscard]] std::optional<std::string> loadImageLibraries();           // libpng
[[nodiscard]] std::optional<std::string> loadApprovalPanelLibraries();   // GTK
[[nodiscard]] std::optional<std::string> loadSandboxLibraries();         // libseccomp
[[nodiscard]] std::optional<std::string> loadTextLibraries();            // ICU
[[nodiscard]] std::optional<std::string> loadCryptoLibraries();          // OpenSSL

// The Debian package that holds `soname`, from the build's list of the
// libraries loaded on first use; empty when the build did not know it.
[[nodiscard]] std::string_view packageOfLibrary(std::string_view soname);

// "<what> cannot be loaded (<failure>). Next: install the Debian package
// <package>." for a probe's failure "<soname>: <reason>"; without a known
// package, "… Next: install the package that holds <soname>."
[[nodiscard]] std::string describeUnloadableLibrary(std::string_view what, std::string_view failure);

// Thrown where a feature needs a library that cannot be loaded: what() is
// describeUnloadableLibrary's text. The boundaries answer it with the code
// kLibraryUnavailableCode; nothing was done.
class LibraryUnavailableError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
inline constexpr std::string_view kLibraryUnavailableCode = "LIBRARY_UNAVAILABLE";

}  // namespace kestrane

// Called by a generated thunk: loads the library if it is not yet, fills slot
// `index` and returns its address. Never returns on failure (see above).
extern "C" __attribute__((visibility("hidden"))) void* kestrane_lazy_resolve(kestrane::LazyLibrary* library,
                                                                             std::uint32_t index);
