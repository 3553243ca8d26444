#include "app/CurlLibrary.h"

#include <dlfcn.h>

#include "support/LazyLibrary.h"

namespace kestrane {

namespace {

template <typename Function>
bool bindSymbol(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace

const CurlApi* loadCurlApi(const char* soname, std::string& failure) {
    void* library = openSharedLibrary(soname, RTLD_NOW | RTLD_LOCAL, failure);
    if (library == nullptr) return nullptr;
    static CurlApi loaded;
    CurlApi bound;
    const bool complete = bindSymbol(library, "curl_global_init", bound.globalInit) &&
                          bindSymbol(library, "curl_easy_init", bound.easyInit) &&
                          bindSymbol(library, "curl_easy_cleanup", bound.easyCleanup) &&
                          bindSymbol(library, "curl_easy_setopt", bound.easySetopt) &&
                          bindSymbol(library, "curl_easy_perform", bound.easyPerform) &&
                          bindSymbol(library, "curl_easy_getinfo", bound.easyGetinfo) &&
                          bindSymbol(library, "curl_easy_strerror", bound.easyStrerror) &&
                          bindSymbol(library, "curl_slist_append", bound.slistAppend) &&
                          bindSymbol(library, "curl_slist_free_all", bound.slistFreeAll);
    if (!complete) {
        failure = std::string(soname) + ": lacks a function this program calls";
        return nullptr;
    }
    if (bound.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        failure = std::string(soname) + ": its initialisation failed";
        return nullptr;
    }
    loaded = bound;
    return &loaded;  // the library stays loaded for the life of the process
}

namespace {

struct CurlLoad {
    const CurlApi* api = nullptr;
    std::string failure;
};

const CurlLoad& curlLoad() {
    static const CurlLoad load = [] {
        CurlLoad result;
        result.api = loadCurlApi("libcurl.so.4", result.failure);
        return result;
    }();
    return load;
}

}  // namespace

const CurlApi* curlApi() { return curlLoad().api; }

const std::string& curlLoadFailure() { return curlLoad().failure; }

}  // namespace kestrane
