#include <gtest/gtest.h>

#include "core/DigestEngine.h"
#include "core/RemoteError.h"
#include "remote/RemoteTestSupport.h"
#include "remote/auth/RemoteCrypto.h"
#include "support/Base64.h"
#include "support/Random.h"

namespace kestrane {
namespace {

using namespace testing;

// Signed with the openssl command line (pkeyutl -sign -rawin) over the seed 00..1f.
constexpr const char* kMessage = "orvanto-approval-v1|x";
constexpr const char* kSignature =
    "AZ2uB2ghRp4Tubjh8TDSeRvvF8DJO1tD09p0DMK4GFpDDSrmhTDvwxWkBnKZcrq+3NSAnwZRGFQS1qf5ru81AA==";

TEST(RemoteCryptoTest, SeedsGiveTheKnownPublicKeysAndSignatures) {
    EXPECT_EQ(base64Encode(RemoteCrypto::publicKeyFromPrivate(bytesFrom(0x00, 32))), kDevicePublic);
    EXPECT_EQ(base64Encode(RemoteCrypto::publicKeyFromPrivate(bytesFrom(0x20, 32))), kOperatorPublic);
    EXPECT_EQ(base64Encode(bytesFrom(0x00, 32)), kDevicePrivate);
    EXPECT_EQ(RemoteCrypto::signEd25519(kMessage, kDevicePrivate), kSignature);
    EXPECT_TRUE(RemoteCrypto::verifyEd25519(kMessage, kSignature, kDevicePublic));
    EXPECT_TRUE(RemoteCrypto::isMatchingKeyPair(kDevicePrivate, kDevicePublic));
    EXPECT_FALSE(RemoteCrypto::isMatchingKeyPair(kDevicePrivate, kOperatorPublic));
    EXPECT_FALSE(RemoteCrypto::isMatchingKeyPair("AAEC", kDevicePublic));
}

TEST(RemoteCryptoTest, VerificationIsFalseForEveryDefectAndNeverThrows) {
    const std::string signature = base64DecodeStrict(kSignature).value();
    std::string flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    struct Case {
        std::string_view label;
        std::string message;
        std::string signature;
        std::string key;
    };
    const Case kCases[] = {
        {"other message", "orvanto-approval-v1|y", kSignature, kDevicePublic},
        {"other key", kMessage, kSignature, kOperatorPublic},
        {"changed signature", kMessage, base64Encode(flipped), kDevicePublic},
        {"63-byte signature", kMessage, base64Encode(signature.substr(0, 63)), kDevicePublic},
        {"65-byte signature", kMessage, base64Encode(signature + "x"), kDevicePublic},
        {"31-byte key", kMessage, kSignature, base64Encode(bytesFrom(0, 31))},
        {"unpadded signature", kMessage, std::string(kSignature).substr(0, 86), kDevicePublic},
        {"signature with a line break", kMessage, std::string(kSignature) + "\n", kDevicePublic},
        {"empty", kMessage, "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(RemoteCrypto::verifyEd25519(c.message, c.signature, c.key));
    }
}

TEST(RemoteCryptoTest, SigningRefusesABadPrivateKey) {
    for (const std::string& key :
         {base64Encode(bytesFrom(0, 31)), std::string("not base64"), std::string()}) {
        try {
            (void)RemoteCrypto::signEd25519("m", key);
            ADD_FAILURE() << "signed with " << key;
        } catch (const RemoteError& e) {
            EXPECT_EQ(e,
                      RemoteError::signatureVerifyFailed("Ed25519 signing failed or invalid private key."));
        }
    }
}

TEST(RemoteCryptoTest, GeneratedPairsSignAndVerify) {
    const RemoteCrypto::KeyPair a = RemoteCrypto::generateEd25519KeyPair();
    const RemoteCrypto::KeyPair b = RemoteCrypto::generateEd25519KeyPair();
    EXPECT_NE(a.privateKeyBase64, b.privateKeyBase64);
    EXPECT_EQ(a.publicKeyBase64.size(), 44u);
    EXPECT_TRUE(RemoteCrypto::isMatchingKeyPair(a.privateKeyBase64, a.publicKeyBase64));
    EXPECT_TRUE(RemoteCrypto::verifyEd25519("m", RemoteCrypto::signEd25519("m", a.privateKeyBase64),
                                            a.publicKeyBase64));
}

TEST(RemoteCryptoTest, HmacAgreesWithTheDigestEngineAndRefusesAnEmptyKey) {
    for (const std::string& key : {bytesFrom(0x40, 32), std::string("k"), std::string(200, 'x')}) {
        const std::string mac = RemoteCrypto::hmacSHA256("zvt_sess_v1.payload", key);
        EXPECT_EQ(mac.size(), 32u);
        EXPECT_EQ(hexLower(mac), DigestEngine::hmacSha256(key, "zvt_sess_v1.payload"));
    }
    expectRemoteError([] { (void)RemoteCrypto::hmacSHA256("data", ""); },
                      RemoteError::authTokenInvalid("HMAC signing key must not be empty."));
}

TEST(RemoteCryptoTest, ConstantTimeEqualComparesWholeStrings) {
    EXPECT_TRUE(RemoteCrypto::constantTimeEqual("", ""));
    EXPECT_TRUE(RemoteCrypto::constantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(RemoteCrypto::constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(RemoteCrypto::constantTimeEqual("abc", "abcd"));
    EXPECT_FALSE(RemoteCrypto::constantTimeEqual("xbc", "abc"));
}

TEST(RemoteCryptoTest, SasFingerprintOfTheVectorKeysInBothOrders) {
    EXPECT_EQ(RemoteCrypto::computeSASFingerprint(kDevicePublic, kOperatorPublic),
              "F8A2-76A0-3D5F-1B36-2235-5745");
    EXPECT_EQ(RemoteCrypto::computeSASFingerprint(kOperatorPublic, kDevicePublic),
              "B3C2-5904-86B8-02CA-30B9-230F");
}

TEST(RemoteCryptoTest, RandomBytesHaveTheAskedLength) {
    EXPECT_EQ(RemoteCrypto::randomBytes(16).size(), 16u);
    EXPECT_NE(RemoteCrypto::randomBytes(32), RemoteCrypto::randomBytes(32));
}

}  // namespace
}  // namespace kestrane
