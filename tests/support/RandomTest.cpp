#include "support/Random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kestrane {
namespace {

TEST(RandomTest, SecureBytesHaveTheLengthAskedForAndDiffer) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    const auto a = secureRandomBytes(32);
    const auto b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(secureRandomBytes(100000).size(), 100000u);
}

TEST(RandomTest, UuidsAreVersionFourInTheCaseAsked) {
    const std::regex lower("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex upper("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string l = uuidV4();
        const std::string u = uuidV4(UuidCase::upper);
        EXPECT_TRUE(std::regex_match(l, lower)) << l;
        EXPECT_TRUE(std::regex_match(u, upper)) << u;
        seen.insert(l);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomTest, WritesLowerCaseHex) {
    const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hexLower(bytes), "000fa5ff");
    EXPECT_EQ(hexLower(bytes.data(), 2), "000f");
    EXPECT_EQ(hexLower(std::string_view("\x00\xff", 2)), "00ff");
    EXPECT_EQ(hexLower(std::vector<uint8_t>{}), "");
}

}  // namespace
}  // namespace kestrane
