#include "commander/fs/SecretFileDenylist.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/CommanderError.h"

namespace kestrane {
namespace {

struct DenyCase {
    std::string_view path;
    bool denied;
};

TEST(SecretFileDenylistTest, DecidesFromPathTextAlone) {
    const DenyCase cases[] = {
        // Blocked directories at any depth.
        {"project/.ssh/config", true},
        {"/home/me/.gnupg/pubring.kbx", true},
        {".aws", true},
        {"a/b/.kube/config", true},
        {"a/.password-store/web.gpg", true},
        {"a/.mozilla/firefox/profiles.ini", true},
        // Names and globs.
        {".env", true},
        {"app/.env.local", true},
        {"id_rsa", true},
        {"keys/id_rsa.pub", true},
        {"ID_ED25519", true},
        {"certs/server.PEM", true},
        {"keystore.jks", true},
        {"vault.kdbx", true},
        {"signing.key/readme.txt", true},  // a glob on a directory denies what lies below
        {"x/credentials", true},
        {"x/Cookies", true},
        {"x/login data/readme", true},  // strict names deny as any segment
        // Pairs and triples, the Linux additions among them.
        {"home/.docker/config.json", true},
        {"a/.config/gh/hosts.yml", true},
        {"a/.config/google-chrome/Default", true},
        {"a/.config/chromium", true},
        {"a/.config/orvanto-kestrane/x", true},
        {"a/.orvanto/kestrane/grants.json", true},
        {"a/.local/share/keyrings/login.keyring", true},
        {"a/.local/share/kwalletd", true},
        {"Library/Keychains/x", true},
        {"Library/Application Support/Google/Chrome/Default/Login Data", true},
        // The runtime directory: the prefix and at least one digit.
        {"/tmp/orvanto-kestrane-501/tickets", true},
        {"orvanto-kestrane-0", true},
        {"orvanto-kestrane-abc", false},
        {"orvanto-kestrane-", false},
        {"orvanto-kestrane-12a", false},
        // Trailing parent steps name the segment before them.
        {"a/credentials/..", true},
        {"a/credentials/../..", true},
        {"a/credentials/../b", false},
        // Backslash variant.
        {"C:\\Users\\me\\.ssh\\id_rsa", true},
        {"dir\\.env", true},
        // Not denied.
        {".envrc", false},
        {"credentials/readme.txt", false},
        {"cookies/readme.txt", false},
        {".config/other", false},
        {".local/share/fonts", false},
        {"src/main.cpp", false},
        {"", false},
        {"///./.", false},
    };
    for (const DenyCase& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(SecretFileDenylist::isDenied(c.path), c.denied);
    }
}

TEST(SecretFileDenylistTest, MatchesAnyLetterCaseInEitherNormalizationForm) {
    const DenyCase cases[] = {
        {"DIR/.SSH/KEY", true},
        {".Env", true},
        {".ENV", true},
        {"Id_Ecdsa", true},
        {".CONFIG/GCLOUD/x", true},
        // A combining mark is part of the name, never dropped: ".E" + U+0323
        // + "NV" is not ".env" in either form.
        {".E\xcc\xa3NV", false},
        // The Kelvin sign (U+212A) is canonically "K", so ".\u212Aube" is ".kube".
        {".\xe2\x84\xaa" "ube/config", true},
        {"Application Support/Firefox/Profiles", true},
        {"caf\xc3\xa9/.env", true},
        {"cafe\xcc\x81/id_dsa", true},
    };
    for (const DenyCase& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(SecretFileDenylist::isDenied(c.path), c.denied);
    }
}

TEST(SecretFileDenylistTest, NulByteIsDeniedAndAssertAllowedThrowsTheFixedError) {
    EXPECT_TRUE(SecretFileDenylist::isDenied(std::string_view("ok\0.txt", 7)));
    EXPECT_NO_THROW(SecretFileDenylist::assertAllowed("src/ok.txt"));
    try {
        SecretFileDenylist::assertAllowed("a/.ssh");
        FAIL() << "expected a refusal";
    } catch (const CommanderError& e) {
        EXPECT_EQ(e.code, CommanderErrorCode::fsSecretDenylist);
        EXPECT_EQ(e.httpStatus, 403);
        EXPECT_EQ(e.jsonRpcCode, -32022);
        EXPECT_EQ(e.cliExitCode, 77);
        EXPECT_EQ(e.reason, "Operation refused: path matches mandatory credential and secret-file denylist.");
    }
}

}  // namespace
}  // namespace kestrane
