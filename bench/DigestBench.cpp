// SHA-256 and HMAC of the system's own digest engine, with OpenSSL's SHA-256
// beside it as the reference speed for the same input sizes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/DigestEngine.h"

namespace {

std::vector<uint8_t> input(int64_t size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024)->Arg(1 << 20); }

void BM_Sha256Raw(benchmark::State& state) {
    const auto bytes = input(state.range(0));
    for (auto _ : state) {
        auto digest = kestrane::DigestEngine::sha256Raw(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Raw)->Apply(sizes);

// The portable block function alone, as it runs where the CPU has no SHA
// extensions.
void BM_Sha256Portable(benchmark::State& state) {
    const auto bytes = input(state.range(0));
    for (auto _ : state) {
        auto digest = kestrane::DigestEngine::sha256RawWith(kestrane::DigestEngine::Sha256Backend::portable,
                                                            bytes.data(), bytes.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Portable)->Apply(sizes);

// The hex form is what the audit chain and the ticket digests store.
void BM_Sha256Hex(benchmark::State& state) {
    const auto bytes = input(state.range(0));
    for (auto _ : state) {
        auto digest = kestrane::DigestEngine::sha256(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Apply(sizes);

void BM_OpenSslSha256(benchmark::State& state) {
    const auto bytes = input(state.range(0));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslSha256)->Apply(sizes);

void BM_HmacSha256(benchmark::State& state) {
    const auto bytes = input(state.range(0));
    const std::string message(bytes.begin(), bytes.end());
    const std::string key(32, 'k');
    for (auto _ : state) {
        auto mac = kestrane::DigestEngine::hmacSha256Raw(key, message);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
