#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DigestEngine.h"
#include "core/ElementLocator.h"

namespace kestrane {
namespace {

std::string hex(const uint8_t* data, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 0x0f]);
    }
    return out;
}

std::string opensslSha256(const std::string& bytes) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
    return hex(digest, sizeof(digest));
}

std::string opensslHmac(const std::string& key, const std::string& message) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest, &length);
    return hex(digest, length);
}

std::string randomBytes(std::mt19937& generator, size_t size) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(byte(generator));
    return out;
}

struct DigestCase {
    std::string input;
    std::string_view want;
};

TEST(DigestEngineTest, KnownVectorsIncludingPaddingBoundaries) {
    const DigestCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.input.size()));
        const std::vector<uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(DigestEngine::sha256(c.input), c.want);
        EXPECT_EQ(DigestEngine::sha256(bytes), c.want);
        EXPECT_EQ(DigestEngine::sha256(bytes.data(), bytes.size()), c.want);
        const auto raw = DigestEngine::sha256Raw(c.input);
        EXPECT_EQ(hex(raw.data(), raw.size()), c.want);
    }
}

TEST(DigestEngineTest, MatchesOpenSslOnRandomInputsOfEveryLengthUpTo300) {
    std::mt19937 generator(20240601);
    for (size_t length = 0; length <= 300; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::string input = randomBytes(generator, length);
        const std::string want = opensslSha256(input);
        EXPECT_EQ(DigestEngine::sha256(input), want);
        const auto raw =
            DigestEngine::sha256Raw(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        EXPECT_EQ(hex(raw.data(), raw.size()), want);
    }
}

// Each block function on its own, against OpenSSL: random inputs of every
// length up to 300, the padding boundaries up to a few blocks, and a large
// input; each also read from an odd address.
TEST(DigestEngineTest, EveryBackendThisCpuRunsMatchesOpenSsl) {
    const DigestEngine::Sha256Backend backends[] = {DigestEngine::Sha256Backend::portable,
                                                    DigestEngine::Sha256Backend::shaExtensions};
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; ++length) lengths.push_back(length);
    for (size_t blocks = 1; blocks <= 4; ++blocks) {
        for (size_t edge : {55, 56, 57, 63, 64, 65}) lengths.push_back(64 * blocks + edge);
    }
    lengths.push_back((1 << 20) + 3);
    for (const auto backend : backends) {
        SCOPED_TRACE(backend == DigestEngine::Sha256Backend::portable ? "portable" : "SHA extensions");
        if (!DigestEngine::sha256BackendAvailable(backend)) {
            EXPECT_THROW((void)DigestEngine::sha256RawWith(backend, nullptr, 0), std::invalid_argument);
            continue;
        }
        std::mt19937 generator(20261216);
        for (const size_t length : lengths) {
            SCOPED_TRACE("length " + std::to_string(length));
            const std::string input = randomBytes(generator, length);
            const std::string want = opensslSha256(input);
            const auto raw =
                DigestEngine::sha256RawWith(backend, reinterpret_cast<const uint8_t*>(input.data()), input.size());
            ASSERT_EQ(hex(raw.data(), raw.size()), want);
            const std::string shifted = "x" + input;
            const auto unaligned = DigestEngine::sha256RawWith(
                backend, reinterpret_cast<const uint8_t*>(shifted.data()) + 1, input.size());
            ASSERT_EQ(hex(unaligned.data(), unaligned.size()), want);
        }
    }
}

// The fast path is the one in use wherever the CPU announces it.
TEST(DigestEngineTest, TheShaExtensionsAreUsedWhereTheCpuHasThem) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool announced = false;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            announced = (line + " ").find(" sha_ni ") != std::string::npos;
            break;
        }
    }
    if (!announced) GTEST_SKIP() << "this CPU does not announce sha_ni in /proc/cpuinfo";
    EXPECT_TRUE(DigestEngine::sha256BackendAvailable(DigestEngine::Sha256Backend::shaExtensions));
    EXPECT_EQ(DigestEngine::activeSha256Backend(), DigestEngine::Sha256Backend::shaExtensions);
}

TEST(DigestEngineTest, NonAsciiTextIsHashedOverItsUtf8Bytes) {
    const std::string text = "gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x98\x80";
    EXPECT_EQ(DigestEngine::sha256(text), opensslSha256(text));
}

TEST(DigestEngineTest, HmacMatchesRfc4231Cases) {
    struct HmacCase {
        std::string key;
        std::string message;
        std::string_view want;
    };
    const HmacCase cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(DigestEngine::hmacSha256(c.key, c.message), c.want);
        const auto raw = DigestEngine::hmacSha256Raw(c.key, c.message);
        EXPECT_EQ(hex(raw.data(), raw.size()), c.want);
    }
}

TEST(DigestEngineTest, HmacMatchesOpenSslAcrossKeyLengthsAroundTheBlockSize) {
    std::mt19937 generator(7);
    for (size_t keyLength : {0, 1, 31, 32, 63, 64, 65, 127, 128, 129, 200}) {
        for (size_t messageLength : {0, 1, 55, 56, 64, 119, 300}) {
            SCOPED_TRACE("key " + std::to_string(keyLength) + ", message " + std::to_string(messageLength));
            const std::string key = randomBytes(generator, keyLength);
            const std::string message = randomBytes(generator, messageLength);
            EXPECT_EQ(DigestEngine::hmacSha256(key, message), opensslHmac(key, message));
        }
    }
}

TEST(ArgumentsDigestTest, EmptyMapIsTheEmptyTextNotTheDigestOfNothing) {
    EXPECT_EQ(computeArgumentsDigest({}), "");
}

TEST(ArgumentsDigestTest, JoinsSortedPairsUnescaped) {
    struct ArgumentsCase {
        std::string_view name;
        std::map<std::string, std::string> arguments;
        std::string joined;
    };
    // "e" + combining acute and precomposed "é" are the same after NFC and both
    // sort after "f"; between the two, their own bytes decide.
    const std::string decomposed = "e\xCC\x81";
    const std::string precomposed = "\xC3\xA9";
    const ArgumentsCase cases[] = {
        {"two keys", {{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
        {"upper case first", {{"a", "x"}, {"B", "y"}}, "B=y&a=x"},
        {"empty key and value", {{"", ""}}, "="},
        {"separators copied", {{"k", "a&b=c"}, {"x=y", ""}}, "k=a&b=c&x=y="},
        {"normalised order",
         {{"f", "1"}, {decomposed, "2"}, {precomposed, "3"}},
         "f=1&" + decomposed + "=2&" + precomposed + "=3"},
        {"astral after bmp",
         {{"\xF0\x9F\x98\x80", "1"}, {"\xEF\xBC\xA1", "2"}},
         "\xEF\xBC\xA1=2&\xF0\x9F\x98\x80=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(computeArgumentsDigest(c.arguments), DigestEngine::sha256(c.joined));
    }
    EXPECT_EQ(computeArgumentsDigest({{"a", "1"}, {"b", "2"}}),
              "8e85be58c1c372ac29fe7bfa80d8ddcbd04a4032c7b51c1c026d67c55b1ab23f");
}

}  // namespace
}  // namespace kestrane
