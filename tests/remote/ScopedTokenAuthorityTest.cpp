#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>

#include "TestSupport/ChildProcess.h"
#include "core/ReadingThreadHandOver.h"
#include "core/RemoteError.h"
#include "remote/RemoteTestSupport.h"
#include "remote/auth/RemoteCrypto.h"
#include "remote/auth/ScopedTokenAuthority.h"
#include "support/Base64.h"
#include "support/FileChangeWatch.h"

namespace kestrane {
namespace {

using namespace testing;

constexpr const char* kVectorPayload =
    "eyJhbGxvd1Jvb3RzU2hhMjU2IjoiIiwiZGV2aWNlSWQiOiJkZXZfZmY3M2EwNjQ3YmJjMjlhYSIsImV4cGlyZXNBdCI6MTcwMDAwMDkw"
    "MC41LCJpc3N1ZWRBdCI6MTcwMDAwMDAwMC41LCJtYXhUdXJucyI6MjAwLCJvcGVyYXRvcktleUlkIjoib3BfZTY0ZjgxYjI0MTMwIiwi"
    "b3BlcmF0b3JLZXlTaGEyNTYiOiJlNjRmODFiMjQxMzAxN2RlZmI0MTRlYzgyMWM3NmExOTBlMjFjOTYyZGEyZDQzYmY4M2M5ZWVjZGMx"
    "YmUyM2EzIiwicHJvZmlsZSI6ImFjY2Vzc2liaWxpdHkiLCJ0b2tlbklkIjoidG9rX2VkNzA0Njg3MmViOGY1NGRiYzViIn0";
constexpr const char* kVectorSignature = "j12ex3t2QVZb1cNSZLLTw_1-rKeNFC84RAXvKNwQfc8";

std::string fixedNonce(size_t count) {
    return bytesFrom(0x00, count);
}

void expectTokenRefusal(const std::function<void()>& action, std::string_view reason) {
    expectRemoteError(action, RemoteError::authTokenInvalid(std::string(reason)));
}

class ScopedTokenAuthorityTest : public ::testing::Test {
  protected:
    ScopedTokenAuthorityTest() { (void)store->pairOperator(kOperatorPublic, "phone", std::nullopt, 1); }

    [[nodiscard]] ScopedTokenAuthority::IssuedToken issue(double ttl = 900, int64_t turns = 200,
                                                          bool extended = false) {
        return authority.issueToken(kOperatorId, CapabilityProfile::accessibility, "", ttl, turns, extended);
    }

    RemoteDirectory remote{true};
    ManualClock clock{1700000000.5};
    std::shared_ptr<DeviceIdentityStore> store = remote.open(clock);
    ScopedTokenAuthority authority{store, clock, fixedNonce};
};

TEST_F(ScopedTokenAuthorityTest, TheVectorTokenIsByteExactAndVerifiesUpToItsExpiry) {
    const ScopedTokenAuthority::IssuedToken issued = issue();
    EXPECT_EQ(issued.claims.tokenId, "tok_ed7046872eb8f54dbc5b");
    EXPECT_EQ(issued.token, std::string("zvt_sess_") + kVectorPayload + "." + kVectorSignature);
    EXPECT_EQ(issued.claims.expiresAt, 1700000900.5);
    EXPECT_EQ(issued.claims.maxTurns, 200);

    clock.set(1700000900.5);
    EXPECT_EQ(authority.verifyToken(issued.token), issued.claims);
    clock.set(1700000900.501);
    expectTokenRefusal([&] { (void)authority.verifyToken(issued.token); }, "Session token has expired.");
    clock.set(std::numeric_limits<double>::quiet_NaN());
    expectTokenRefusal([&] { (void)authority.verifyToken(issued.token); }, "Session token has expired.");
}

TEST_F(ScopedTokenAuthorityTest, BearerSpellingsAndSurroundingWhiteSpaceVerify) {
    const std::string token = issue().token;
    // Each spelling twice: the second is answered from memory.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& text :
             {"Bearer " + token, "bearer " + token, "BEARER   " + token + " \t", "  " + token + "\n", "\r\n" + token,
              "Bearer \u00a0" + token, "\u2003" + token + "\u0085", "Bearer " + token + "\u00a0", token}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(authority.verifyToken(text).tokenId, "tok_ed7046872eb8f54dbc5b");
        }
        expectTokenRefusal([&] { (void)authority.verifyToken("Bearer\t" + token); },
                           "Invalid session token prefix.");
        // A line separator is not white space here: it stays part of the token.
        expectTokenRefusal([&] { (void)authority.verifyToken(token + "\u2028"); },
                           "Invalid Base64URL encoding in session token.");
    }
}

TEST_F(ScopedTokenAuthorityTest, EachMalformedTokenFailsAtItsOwnCheck) {
    const std::string token = issue().token;
    const std::string payload = kVectorPayload;
    // The same JSON re-encoded with padding or the standard alphabet.
    const std::string claimsJson = base64UrlDecode(payload).value();
    std::string standard = base64Encode(claimsJson);
    std::string oddLength = payload;
    while (oddLength.size() % 4 != 1) oddLength.push_back('A');
    std::string changed = payload;
    changed[20] = changed[20] == 'A' ? 'B' : 'A';
    struct Case {
        std::string_view label;
        std::string text;
        std::string_view reason;
    };
    const Case kCases[] = {
        {"empty", "  \n", "Missing or oversized session token."},
        {"oversized", "zvt_sess_" + std::string(8200, 'A') + ".AAAA", "Missing or oversized session token."},
        {"prefix case", "ZVT_SESS_" + payload + "." + kVectorSignature, "Invalid session token prefix."},
        {"no prefix", payload + "." + kVectorSignature, "Invalid session token prefix."},
        {"third piece", token + ".x", "Malformed session token structure."},
        {"empty signature", "zvt_sess_" + payload + ".", "Malformed session token structure."},
        {"empty payload", std::string("zvt_sess_.") + kVectorSignature, "Malformed session token structure."},
        {"no separator", "zvt_sess_" + payload, "Malformed session token structure."},
        {"padded payload", "zvt_sess_" + payload + "=." + kVectorSignature,
         "Invalid Base64URL encoding in session token."},
        {"standard alphabet payload", "zvt_sess_" + standard + "." + kVectorSignature,
         "Invalid Base64URL encoding in session token."},
        {"impossible length", "zvt_sess_" + oddLength + "." + kVectorSignature,
         "Invalid Base64URL encoding in session token."},
        {"changed payload character", "zvt_sess_" + changed + "." + kVectorSignature,
         "Session token HMAC verification failed."},
        {"short signature", "zvt_sess_" + payload + ".AAAA", "Session token HMAC verification failed."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        expectTokenRefusal([&] { (void)authority.verifyToken(c.text); }, c.reason);
    }
}

TEST_F(ScopedTokenAuthorityTest, ClaimsAreDecodedOnlyAfterTheMacAndCheckedAgainstLiveState) {
    const std::string secret = bytesFrom(0x40, 32);
    const auto signedToken = [&](const std::string& claims) {
        const std::string payload = base64UrlEncode(claims);
        return "zvt_sess_" + payload + "." +
               base64UrlEncode(RemoteCrypto::hmacSHA256("zvt_sess_v1." + payload, secret));
    };
    expectTokenRefusal([&] { (void)authority.verifyToken(signedToken("{\"tokenId\":\"t\"}")); },
                       "Session token claims cannot be read: the token was made by an older kestrane. Mint a new "
                       "one with `kestrane token --operator <id>`.");
    expectTokenRefusal([&] { (void)authority.verifyToken(signedToken("not json")); },
                       "Session token claims cannot be read: the token was made by an older kestrane. Mint a new "
                       "one with `kestrane token --operator <id>`.");

    ScopedSessionTokenClaims claims = issue().claims;
    claims.deviceId = "dev_0000000000000000";
    expectTokenRefusal([&] { (void)authority.verifyToken(signedToken(writeJson(toJson(claims)))); },
                       "Session token device ID mismatch.");
    claims.deviceId = kDeviceId;
    claims.operatorKeyId = "op_nobody";
    expectTokenRefusal([&] { (void)authority.verifyToken(signedToken(writeJson(toJson(claims)))); },
                       "Operator key is no longer paired with this device.");
}

TEST_F(ScopedTokenAuthorityTest, UnpairingRevokesTokensUntilTheSameKeyIsPairedAgain) {
    const std::string token = issue().token;
    ASSERT_TRUE(store->revokeOperator(kOperatorId));
    expectTokenRefusal([&] { (void)authority.verifyToken(token); },
                       "Operator key is no longer paired with this device.");
    // Another key under the same id: the token named the old key.
    (void)store->pairOperator(base64Encode(bytesFrom(0x01, 32)), "someone else", std::string(kOperatorId), 2);
    expectTokenRefusal([&] { (void)authority.verifyToken(token); },
                       "Operator key is no longer paired with this device.");
    ASSERT_TRUE(store->revokeOperator(kOperatorId));
    (void)store->pairOperator(kOperatorPublic, "phone again", std::nullopt, 3);
    EXPECT_NO_THROW((void)authority.verifyToken(token));

    authority.revokeToken("tok_ed7046872eb8f54dbc5b");
    expectTokenRefusal([&] { (void)authority.verifyToken(token); }, "Session token has been revoked.");
    ScopedTokenAuthority fresh(store, clock);
    EXPECT_NO_THROW((void)fresh.verifyToken(token));
}

TEST_F(ScopedTokenAuthorityTest, ARememberedTokenIsRefusedOnceAnotherKeyIsPairedUnderItsId) {
    const std::string token = issue().token;
    EXPECT_NO_THROW((void)authority.verifyToken(token));  // now remembered
    ASSERT_TRUE(store->revokeOperator(kOperatorId));
    (void)store->pairOperator(base64Encode(bytesFrom(0x01, 32)), "someone else", std::string(kOperatorId), 2);
    (void)store->listOperators();  // the store keeps the new pairing
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectTokenRefusal([&] { (void)authority.verifyToken(token); },
                           "Operator key is no longer paired with this device.");
    }
}

TEST_F(ScopedTokenAuthorityTest, AnotherProcessUnpairingOrANewSecretRefusesTheVeryNextRequest) {
    const std::string token = issue().token;
    const auto inChild = [&](const std::function<void(DeviceIdentityStore&)>& body) {
        ASSERT_EQ(runInChild([&] {
                      body(*remote.open(clock));
                      return 0;
                  }),
                  0);
    };
    EXPECT_NO_THROW((void)authority.verifyToken(token));
    EXPECT_NO_THROW((void)authority.verifyToken(token));

    inChild([](DeviceIdentityStore& other) { (void)other.revokeOperator(kOperatorId); });
    expectTokenRefusal([&] { (void)authority.verifyToken(token); },
                       "Operator key is no longer paired with this device.");
    inChild([](DeviceIdentityStore& other) { (void)other.pairOperator(kOperatorPublic, "again", std::nullopt, 2); });
    EXPECT_NO_THROW((void)authority.verifyToken(token));

    // A new secret, committed the way the store commits files.
    writeFile(remote.file("token_secret.key.new"), bytesFrom(0x60, 32));
    ASSERT_EQ(::rename(remote.file("token_secret.key.new").c_str(), remote.file("token_secret.key").c_str()), 0);
    expectTokenRefusal([&] { (void)authority.verifyToken(token); }, "Session token HMAC verification failed.");
}

// A token that passed twice is answered from memory; each change to what it
// was checked against is seen by the very next call, whether the store
// watches its files (as the server's does) or compares them by lstat.
TEST_F(ScopedTokenAuthorityTest, EachChangeRefusesTheNextCallOfARememberedToken) {
    struct Case {
        std::string_view label;
        std::function<void(const RemoteDirectory&, ScopedTokenAuthority&, ManualClock&)> change;
        std::string_view refusal;
        bool needsWatch = false;  // every lstat field may be as it was
    };
    const auto replace = [](const RemoteDirectory& r, const std::string& name, std::string_view bytes) {
        writeFile(r.file(name + ".new"), bytes);
        ASSERT_EQ(::rename(r.file(name + ".new").c_str(), r.file(name).c_str()), 0);
    };
    constexpr std::string_view kUnpaired = "Operator key is no longer paired with this device.";
    const Case kCases[] = {
        {"a new secret is renamed in",
         [&](const RemoteDirectory& r, ScopedTokenAuthority&, ManualClock&) {
             replace(r, "token_secret.key", bytesFrom(0x60, 32));
         },
         "Session token HMAC verification failed."},
        {"the secret is rewritten in place within its timestamp tick, times put back",
         [](const RemoteDirectory& r, ScopedTokenAuthority&, ManualClock&) {
             const std::string path = r.file("token_secret.key");
             struct stat before {};
             ASSERT_EQ(::lstat(path.c_str(), &before), 0);
             const std::string bytes = bytesFrom(0x61, 32);
             const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         },
         "Session token HMAC verification failed.", true},
        {"another process revokes the operator",
         [](const RemoteDirectory& r, ScopedTokenAuthority&, ManualClock& c) {
             ASSERT_EQ(runInChild([&] { return r.open(c)->revokeOperator(kOperatorId) ? 0 : 1; }), 0);
         },
         kUnpaired},
        {"another key is paired under the operator's id",
         [](const RemoteDirectory& r, ScopedTokenAuthority&, ManualClock& c) {
             (void)r.open(c)->pairOperator(base64Encode(bytesFrom(0x01, 32)), "someone else",
                                           std::string(kOperatorId), 2);
         },
         kUnpaired},
        {"another device identity is renamed in",
         [&](const RemoteDirectory& r, ScopedTokenAuthority&, ManualClock& c) {
             RemoteDirectory otherDevice(false);
             (void)otherDevice.open(c)->loadOrCreateDeviceIdentity();
             replace(r, "device_identity.json", readFile(otherDevice.file("device_identity.json")));
         },
         "Session token device ID mismatch."},
        {"the token is revoked",
         [](const RemoteDirectory&, ScopedTokenAuthority& a, ManualClock&) { a.revokeToken("tok_ed7046872eb8f54dbc5b"); },
         "Session token has been revoked."},
        {"the token expires",
         [](const RemoteDirectory&, ScopedTokenAuthority&, ManualClock& c) { c.advance(900.5); },
         "Session token has expired."},
    };
    for (const bool watched : {false, true}) {
        for (const Case& c : kCases) {
            if (c.needsWatch && !watched) continue;
            SCOPED_TRACE(std::string(c.label) + (watched ? ", with a watch" : ""));
            RemoteDirectory dir(true);
            ManualClock caseClock{1700000000.5};
            const std::shared_ptr<DeviceIdentityStore> caseStore = dir.open(caseClock);
            if (watched) {
                const std::shared_ptr<FileChangeWatch> watch = FileChangeWatch::create();
                if (!watch) GTEST_SKIP() << "this system offers no inotify watch";
                caseStore->useChangeWatch(watch);
            }
            (void)caseStore->pairOperator(kOperatorPublic, "phone", std::nullopt, 1);
            ScopedTokenAuthority caseAuthority{caseStore, caseClock, fixedNonce};
            const std::string token =
                caseAuthority.issueToken(kOperatorId, CapabilityProfile::accessibility, "", 900, 200, false).token;
            for (int call = 0; call < 3; ++call) {
                EXPECT_EQ(caseAuthority.verifyToken("Bearer " + token).tokenId, "tok_ed7046872eb8f54dbc5b");
            }
            c.change(dir, caseAuthority, caseClock);
            for (int call = 0; call < 2; ++call) {
                expectTokenRefusal([&] { (void)caseAuthority.verifyToken(token); }, c.refusal);
            }
        }
    }
}

TEST_F(ScopedTokenAuthorityTest, ANewSecretOrAnotherDeviceFailsAtTheMac) {
    const std::string token = issue().token;

    RemoteDirectory otherDevice(false);
    const auto otherStore = otherDevice.open(clock);
    (void)otherStore->pairOperator(kOperatorPublic, "phone", std::nullopt, 1);
    ScopedTokenAuthority other(otherStore, clock);
    expectTokenRefusal([&] { (void)other.verifyToken(token); }, "Session token HMAC verification failed.");

    ASSERT_EQ(::unlink(remote.file("token_secret.key").c_str()), 0);
    expectTokenRefusal([&] { (void)authority.verifyToken(token); },
                       "Session token HMAC verification failed.");
    EXPECT_EQ(readFile(remote.file("token_secret.key")).size(), 32u);
}

// Another process holds the store's lock and the secret was written again
// (what the store kept no longer stands): a token whose signature is wrong is
// refused from the secret on disk without the lock, while the holder's own
// token still needs the lock. On the reading thread a wait would hand the
// call over, so a refusal here was made without one.
TEST_F(ScopedTokenAuthorityTest, AForgedSignatureIsRefusedWithoutWaitingForALockHeldElsewhere) {
    const std::string token = issue().token;
    EXPECT_NO_THROW((void)authority.verifyToken(token));
    const std::string payload = token.substr(std::string_view("zvt_sess_").size(), token.find('.') - 9);
    const std::string signature = token.substr(token.find('.') + 1);
    std::string oneCharacter = signature;
    oneCharacter[5] = oneCharacter[5] == 'A' ? 'B' : 'A';
    std::string otherPayload = payload;
    otherPayload[30] = otherPayload[30] == 'A' ? 'B' : 'A';
    const auto signedWith = [&](const std::string& secret) {
        return "zvt_sess_" + payload + "." + base64UrlEncode(RemoteCrypto::hmacSHA256("zvt_sess_v1." + payload, secret));
    };
    const std::pair<std::string_view, std::string> kForged[] = {
        {"a signature of zeros", "zvt_sess_" + payload + "." + base64UrlEncode(std::string(32, '\0'))},
        {"one signature character changed", "zvt_sess_" + payload + "." + oneCharacter},
        {"the claims changed under the old signature", "zvt_sess_" + otherPayload + "." + signature},
        {"signed with another secret", signedWith(bytesFrom(0x60, 32))},
        {"a short signature", "zvt_sess_" + payload + ".AAAA"},
    };

    const int held = ::open(remote.file(".remote.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    writeFile(remote.file("token_secret.key.new"), bytesFrom(0x40, 32));
    ASSERT_EQ(::rename(remote.file("token_secret.key.new").c_str(), remote.file("token_secret.key").c_str()), 0);
    {
        const RemoteReadingThread::Scope readingThread;
        for (const auto& [label, forged] : kForged) {
            SCOPED_TRACE(label);
            expectTokenRefusal([&] { (void)authority.verifyToken(forged); }, "Session token HMAC verification failed.");
        }
        EXPECT_THROW((void)authority.verifyToken(token), HandOverToPool);
    }
    ASSERT_EQ(::flock(held, LOCK_UN), 0);
    ::close(held);
    EXPECT_NO_THROW((void)authority.verifyToken(token));
}

// A token verified once is answered from memory only while the store's files
// are unchanged: another device identity, committed by rename after the token
// passed, is seen by the very next call.
TEST_F(ScopedTokenAuthorityTest, ARememberedTokenStillMeetsANewDeviceIdentity) {
    const std::string token = issue().token;
    EXPECT_NO_THROW((void)authority.verifyToken(token));
    EXPECT_NO_THROW((void)authority.verifyToken(token));

    RemoteDirectory otherDevice(false);
    (void)otherDevice.open(clock)->loadOrCreateDeviceIdentity();
    ASSERT_EQ(::rename(otherDevice.file("device_identity.json").c_str(), remote.file("device_identity.json").c_str()),
              0);
    expectTokenRefusal([&] { (void)authority.verifyToken(token); }, "Session token device ID mismatch.");
}

TEST_F(ScopedTokenAuthorityTest, LifetimeAndTurnLimitAreClamped) {
    struct Case {
        double ttl;
        bool extended;
        double want;
    };
    constexpr Case kCases[] = {
        {0, false, 1},      {0.5, false, 1},           {-10, false, 1},
        {1, false, 1},      {60, false, 60},           {7200, false, 3600},
        {7200, true, 7200}, {10000000, true, 2592000}, {-std::numeric_limits<double>::max(), false, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ttl);
        const ScopedSessionTokenClaims claims = issue(c.ttl, 200, c.extended).claims;
        EXPECT_EQ(claims.expiresAt - claims.issuedAt, c.want);
    }
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        expectTokenRefusal([&] { (void)issue(bad); }, "Invalid session token TTL.");
    }
    EXPECT_EQ(issue(900, 0).claims.maxTurns, 1);
    EXPECT_EQ(issue(900, -5).claims.maxTurns, 1);
    EXPECT_EQ(issue(900, 1000000).claims.maxTurns, 1000000);
}

TEST_F(ScopedTokenAuthorityTest, IssuingRefusesUnknownOperatorsAndABrokenClock) {
    expectTokenRefusal(
        [&] { (void)authority.issueToken("", CapabilityProfile::accessibility, "", 900, 200, false); },
        "Unknown or unpaired operator key ID.");
    expectTokenRefusal(
        [&] {
            (void)authority.issueToken("op_E64F81B24130", CapabilityProfile::accessibility, "", 900, 200,
                                       false);
        },
        "Unknown or unpaired operator key ID.");
    clock.set(std::numeric_limits<double>::infinity());
    expectTokenRefusal([&] { (void)issue(); }, "Invalid system clock timestamp.");
}

TEST_F(ScopedTokenAuthorityTest, IssuedClaimsRoundTripWithProfileAndRoots) {
    clock.set(1700000123.0);
    ScopedTokenAuthority random(store, clock);
    const ScopedTokenAuthority::IssuedToken a =
        random.issueToken(kOperatorId, CapabilityProfile::commander, "abc/def", 60, 7, false);
    const ScopedTokenAuthority::IssuedToken b =
        random.issueToken(kOperatorId, CapabilityProfile::commander, "abc/def", 60, 7, false);
    EXPECT_NE(a.claims.tokenId, b.claims.tokenId);
    EXPECT_EQ(a.claims.tokenId.size(), 24u);
    EXPECT_EQ(random.verifyToken(a.token), a.claims);
    EXPECT_EQ(a.claims.profile, CapabilityProfile::commander);
    EXPECT_EQ(a.claims.allowRootsSha256, "abc/def");
}

}  // namespace
}  // namespace kestrane
