#include "support/LazyLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void die(std::string line) {
    line.push_back('\n');
    // Best effort: the process ends either way.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::_exit(kestrane::kLazyLibraryExitCode);
}

std::string lastDlError() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

bool refused(std::string_view soname) {
    // Read when a library is loaded, before any thread could change it: the
    // environment is the one the process started with.
    const char* list = std::getenv(kestrane::kRefusedLibrariesVariable);
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        if (rest.substr(0, colon) == soname) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

void load(kestrane::LazyLibrary* library) {
    std::call_once(library->loaded, [library] {
        // Lazy binding and global scope, as if the program had linked it.
        std::string failure;
        library->handle = kestrane::openSharedLibrary(library->soname, RTLD_LAZY | RTLD_GLOBAL, failure);
        failure.copy(library->failure, sizeof library->failure - 1);
    });
}

// Looks up every function of a loaded library once, filling its slots; the
// first that is missing goes to `missing`.
void resolveAll(kestrane::LazyLibrary* library) {
    std::call_once(library->resolved, [library] {
        for (std::uint32_t index = 0; index < library->count; ++index) {
            const char* name = library->names + library->nameOffsets[index];
            void* address = ::dlsym(library->handle, name);
            if (address == nullptr) {
                const std::string text =
                    std::string(library->soname) + ": the loaded file has no function " + name;
                text.copy(library->missing, sizeof library->missing - 1);
                return;
            }
            __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
        }
    });
}

}  // namespace

namespace kestrane {

void* openSharedLibrary(const char* soname, int flags, std::string& failure) {
    if (refused(soname)) {
        failure = std::string(soname) + ": refused by " + kRefusedLibrariesVariable;
        return nullptr;
    }
    void* handle = ::dlopen(soname, flags);
    if (handle == nullptr) failure = std::string(soname) + ": " + lastDlError();
    return handle;
}

std::optional<std::string> loadLazyLibraries(std::span<LazyLibrary* const> libraries) {
    for (LazyLibrary* library : libraries) {
        load(library);
        if (library->handle == nullptr) return std::string(library->failure);
        resolveAll(library);
        if (library->missing[0] != '\0') return std::string(library->missing);
    }
    return std::nullopt;
}

std::string describeUnloadableLibrary(std::string_view what, std::string_view failure) {
    const std::string_view soname = failure.substr(0, failure.find(": "));
    const std::string_view package = packageOfLibrary(soname);
    std::string text(what);
    text += " cannot be loaded (";
    text += failure;
    text += "). Next: install ";
    text += package.empty() ? "the package that holds " : "the Debian package ";
    text += package.empty() ? soname : package;
    text += '.';
    return text;
}

}  // namespace kestrane

extern "C" void* kestrane_lazy_resolve(kestrane::LazyLibrary* library, std::uint32_t index) {
    load(library);
    if (!library->handle) die(std::string("kestrane: cannot load ") + library->failure);
    const char* name = library->names + library->nameOffsets[index];
    void* address = ::dlsym(library->handle, name);
    if (!address)
        die(std::string("kestrane: ") + library->soname + " has no function " + name + ": " + lastDlError());
    // Another thread may store the same address at the same time; either
    // store is whole, and a reader sees either empty or the address.
    __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
    return address;
}
