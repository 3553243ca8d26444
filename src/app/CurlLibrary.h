#pragma once
// libcurl, loaded on first use.
//
// libcurl and the two dozen libraries it pulls in (TLS, Kerberos, LDAP,
// SSH...) cost every start of the program about 40 ms when linked, for HTTP
// that only `up`'s dashboard probe and `proxy` make. So those load it with
// dlopen when they first need it, through the program's one loader
// (support/LazyLibrary.h); only its headers are needed at build time. A
// library that cannot be loaded is each caller's own error, naming it.

#include <curl/curl.h>

#include <string>

namespace kestrane {

// The entry points this program calls, bound from the loaded library.
struct CurlApi {
    CURLcode (*globalInit)(long) = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easyStrerror)(CURLcode) = nullptr;
    curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
    void (*slistFreeAll)(curl_slist*) = nullptr;
};

// The loaded and globally initialised library, or nullptr when it cannot be
// loaded or lacks one of the entry points. Loads once per process (thread-safe)
// and never unloads.
[[nodiscard]] const CurlApi* curlApi();
// Why curlApi() is null: "<soname>: <loader's reason>"; empty when it loaded.
[[nodiscard]] const std::string& curlLoadFailure();

// Loads `soname` and binds the entry points, without caching; nullptr with
// `failure` set when that fails. curlApi() is this for "libcurl.so.4", once.
[[nodiscard]] const CurlApi* loadCurlApi(const char* soname, std::string& failure);

}  // namespace kestrane
