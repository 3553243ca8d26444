#include "app/CurlLibrary.h"

#include <dlfcn.h>

namespace kestrane {

namespace {

template <typename Function>
bool bindSymbol(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace

const CurlApi* curlApi() {
    static const CurlApi* const api = []() -> const CurlApi* {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        static CurlApi loaded;
        const bool complete = bindSymbol(library, "curl_global_init", loaded.globalInit) &&
                              bindSymbol(library, "curl_easy_init", loaded.easyInit) &&
                              bindSymbol(library, "curl_easy_cleanup", loaded.easyCleanup) &&
                              bindSymbol(library, "curl_easy_setopt", loaded.easySetopt) &&
                              bindSymbol(library, "curl_easy_perform", loaded.easyPerform) &&
                              bindSymbol(library, "curl_easy_getinfo", loaded.easyGetinfo) &&
                              bindSymbol(library, "curl_easy_strerror", loaded.easyStrerror) &&
                              bindSymbol(library, "curl_slist_append", loaded.slistAppend) &&
                              bindSymbol(library, "curl_slist_free_all", loaded.slistFreeAll);
        if (!complete || loaded.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return &loaded;  // the library stays loaded for the life of the process
    }();
    return api;
}

}  // namespace kestrane
