#include "support/LazyLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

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

}  // namespace

extern "C" void* kestrane_lazy_resolve(kestrane::LazyLibrary* library, std::uint32_t index) {
    std::call_once(library->loaded, [library] {
        // Lazy binding and global scope, as if the program had linked it.
        library->handle = ::dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
        if (!library->handle)
            die(std::string("kestrane: cannot load ") + library->soname + ": " + lastDlError());
    });
    const char* name = library->names + library->nameOffsets[index];
    void* address = ::dlsym(library->handle, name);
    if (!address)
        die(std::string("kestrane: ") + library->soname + " has no function " + name + ": " + lastDlError());
    // Another thread may store the same address at the same time; either
    // store is whole, and a reader sees either empty or the address.
    __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
    return address;
}
