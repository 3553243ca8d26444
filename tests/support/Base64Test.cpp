#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/Base64.h"

namespace kestrane {
namespace {

using namespace std::string_literals;

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    constexpr Case kCases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64DecodeStrict(c.text), std::optional<std::string>(c.bytes));
    }
}

TEST(Base64Test, EveryByteValueAndLengthRoundTripsInBothForms) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(base64DecodeStrict(base64Encode(bytes)), bytes);
        const std::string url = base64UrlEncode(bytes);
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64UrlDecode(url), bytes);
        bytes.push_back(static_cast<char>((i * 37 + 250) & 0xFF));
    }
}

TEST(Base64Test, StrictDecodingRefusesAnythingButOneCanonicalLengthEncoding) {
    constexpr std::string_view kRefused[] = {
        "Zg=",         // length not a multiple of 4
        "Zg",          // unpadded
        "Zm9v ",       // trailing space
        " Zm9v",       // leading space
        "Zm 9v",       // inner space
        "Zm9v\n",      // line break
        "Zm9vYg==\n",  // line break after padding
        "Zg-=",        // URL alphabet
        "Zg_=",
        "=Zg=",      // padding at the front
        "Z=g=",      // padding inside
        "Zg==Zg==",  // padding mid-text
        "Zm9v====",  // more than two padding characters
        "Zm9\xC3\xA9",
    };
    for (std::string_view text : kRefused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64DecodeStrict(text), std::nullopt);
    }
    EXPECT_EQ(base64DecodeStrict("Zm9v\0Zg="s), std::nullopt);
}

TEST(Base64Test, UnusedLowBitsOfTheLastCharacterAreNotChecked) {
    EXPECT_EQ(base64DecodeStrict("Zh=="), "f");
    EXPECT_EQ(base64DecodeStrict("Zm9="), "fo");
}

TEST(Base64Test, UrlFormRefusesStandardCharactersPaddingAndImpossibleLengths) {
    EXPECT_EQ(base64UrlEncode("\xFB\xFF"), "-_8");
    EXPECT_EQ(base64UrlDecode("-_8"), "\xFB\xFF");
    constexpr std::string_view kRefused[] = {"+_8", "-/8", "-_8=", "Zm9vY", "Zm9v Yg", "Zm9v.Yg"};
    for (std::string_view text : kRefused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64UrlDecode(text), std::nullopt);
    }
    EXPECT_EQ(base64UrlDecode(""), "");
}

}  // namespace
}  // namespace kestrane
