#include "support/ContentHash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestrane {
namespace {

uint64_t hashOf(std::string_view bytes, uint64_t seed = 0) {
    ContentHash hash(seed);
    hash.add(bytes);
    return hash.value();
}

// Published XXH64 values.
TEST(ContentHashTest, MatchesTheReferenceValues) {
    struct Case {
        std::string input;
        uint64_t seed;
        uint64_t want;
    };
    const Case cases[] = {
        {.input = "", .seed = 0, .want = 0xEF46DB3751D8E999ULL},
        {.input = "a", .seed = 0, .want = 0xD24EC4F1A98C6E5BULL},
        {.input = "abc", .seed = 0, .want = 0x44BC2CF5AD770999ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(hashOf(c.input, c.seed), c.want);
    }
}

// Any split into pieces gives the hash of the whole, across every tail
// length and the 32-byte stripes; one changed byte changes it.
TEST(ContentHashTest, PiecesHashAsTheWhole) {
    std::mt19937 random(5);
    std::string bytes(300, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    for (size_t size = 0; size <= bytes.size(); size += 7) {
        const std::string_view whole(bytes.data(), size);
        const uint64_t want = hashOf(whole);
        ContentHash pieces;
        for (size_t at = 0; at < size;) {
            const size_t take = std::min<size_t>(size - at, 1 + random() % 40);
            pieces.add(whole.substr(at, take));
            at += take;
        }
        ASSERT_EQ(pieces.value(), want) << size;
        if (size > 0) {
            std::string changed(whole);
            changed[size / 2] ^= 0x01;
            EXPECT_NE(hashOf(changed), want) << size;
        }
    }
}

}  // namespace
}  // namespace kestrane
