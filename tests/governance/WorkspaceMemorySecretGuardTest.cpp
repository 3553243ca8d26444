#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "governance/WorkspaceMemorySecretGuard.h"

namespace kestrane {
namespace {

// The rule id a pair is refused with, or nullopt when it is accepted.
std::optional<std::string> refusal(std::string_view key, std::string_view value) {
    try {
        WorkspaceMemorySecretGuard::validate(key, value);
        return std::nullopt;
    } catch (const WorkspaceMemoryError& error) {
        return error.ruleId();
    }
}

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

constexpr std::string_view kBenignValue = "python3 -m pytest";
const std::string kDistinct36 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(WorkspaceMemorySecretGuardTest, ErrorDescriptionCarriesCodeRuleAndReason) {
    try {
        WorkspaceMemorySecretGuard::validate("   ", "x");
        FAIL() << "blank key accepted";
    } catch (const WorkspaceMemoryError& error) {
        EXPECT_EQ(error.code(), WorkspaceMemoryErrorCode::invalidMemoryInput);
        EXPECT_STREQ(error.what(),
                     "ERR_MEMORY_INVALID_INPUT (key_bounds): Memory key must be 1..96 UTF-8 characters.");
    }
    for (auto code : {WorkspaceMemoryErrorCode::secretRejected, WorkspaceMemoryErrorCode::invalidMemoryInput,
                      WorkspaceMemoryErrorCode::capacityExceeded, WorkspaceMemoryErrorCode::corruptStore}) {
        EXPECT_EQ(workspaceMemoryErrorCodeFromString(toString(code)), code);
    }
    EXPECT_EQ(workspaceMemoryErrorCodeFromString("err_memory_secret_rejected"), std::nullopt);
}

TEST(WorkspaceMemorySecretGuardTest, KeyRules) {
    struct Case {
        std::string key;
        std::optional<std::string> rule;
    };
    const Case cases[] = {
        {repeat("a", 96), std::nullopt},
        {repeat("a", 97), "key_bounds"},
        {"  " + repeat("a", 96) + "\n", std::nullopt},  // blanks around do not count
        {repeat("\u00e9", 96), std::nullopt},           // characters, not bytes
        {repeat("e\u0301", 96), std::nullopt},          // a letter and its accent are one character
        {repeat("e\u0301", 97), "key_bounds"},
        {" \t\u3000", "key_bounds"},
        {"", "key_bounds"},
        {std::string("a\0b", 3), "key_bounds"},
        {"test cmd", "key_charset"},
        {"python:path", "key_charset"},
        {"run!", "key_charset"},
        {"\xff\xfe", "key_charset"},  // invalid UTF-8
        {"\u65e5\u672c\u8a9e.path_x-y/z9", std::nullopt},
        {"\u0438\u043c\u044f_\u0661\u0662", std::nullopt},
        {"monkey", "key1_forbidden_key_name:key"},
        {"Passage_notes", "key1_forbidden_key_name:pass"},
        {"private_key", "key1_forbidden_key_name:key"},  // earlier word in the list wins
        {"MySecretThing", "key1_forbidden_key_name:secret"},
        {"SENTRY_DSN", "key1_forbidden_key_name:dsn"},
        {"database_url", "key1_forbidden_key_name:database_url"},
        {"session_cookie", "key1_forbidden_key_name:cookie"},
        {"wallet_mnemonic", "key1_forbidden_key_name:mnemonic"},
        {"python_path", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(refusal(c.key, kBenignValue), c.rule);
    }
}

TEST(WorkspaceMemorySecretGuardTest, ForbiddenKeyMessageNamesTrimmedKeyAndWord) {
    try {
        WorkspaceMemorySecretGuard::validate("  Api_Token \n", "x");
        FAIL() << "key accepted";
    } catch (const WorkspaceMemoryError& error) {
        EXPECT_EQ(error.code(), WorkspaceMemoryErrorCode::secretRejected);
        EXPECT_EQ(error.ruleId(), "key1_forbidden_key_name:token");
        EXPECT_EQ(error.reason(),
                  "KEY-1 guard refused memory key 'Api_Token' because its name contains credential-sensitive "
                  "term 'token'. Use a benign setup name such as 'python_path' or 'test_cmd'.");
    }
}

TEST(WorkspaceMemorySecretGuardTest, KeyRulesComeBeforeValueRules) {
    EXPECT_EQ(refusal("a b", ""), "key_charset");
    EXPECT_EQ(refusal("api_key", "-----BEGIN PRIVATE KEY-----"), "key1_forbidden_key_name:key");
}

TEST(WorkspaceMemorySecretGuardTest, ValueBoundsAndHeaders) {
    struct Case {
        std::string value;
        std::optional<std::string> rule;
    };
    const Case cases[] = {
        {repeat("a", 2048), std::nullopt},
        {repeat("a", 2049), "value_bounds"},
        {"x" + repeat(" ", 2048),
         "value_bounds"},  // short once trimmed, but the limit is on the value as given
        {" \n\t ", "value_bounds"},
        {std::string("abc\0", 4), "value_bounds"},
        {"-----BEGIN CERTIFICATE-----", "key1_pem_block"},
        {"see -----begin rsa private key----- here", "key1_pem_block"},
        {"an EC PRIVATE KEY----- tail", "key1_pem_block"},
        {"----- begin", std::nullopt},
        {"Bearer abc", "key1_auth_header"},
        {"BEARER x", "key1_auth_header"},
        {"  basic dXNlcg==", "key1_auth_header"},
        {"curl -H 'Authorization: Bearer xyz' host", "key1_auth_header"},
        {"use basic auth for the proxy", std::nullopt},
        {"bearer", std::nullopt},
        {"Authorization:  Bearer two-spaces", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 60));
        EXPECT_EQ(refusal("note", c.value), c.rule);
    }
}

TEST(WorkspaceMemorySecretGuardTest, CredentialUrls) {
    struct Case {
        std::string_view value;
        bool refused;
    };
    constexpr Case cases[] = {
        {"postgres://user:pw@db.local/app", true},
        {"https://user:pw@example.com", true},   // user and password: any scheme
        {"postgres://user@db.local/app", true},  // user alone: database schemes
        {"mongodb+srv://svc@cluster0.example.net", true},
        {"amqps://guest@broker", true},
        {"https://user@example.com", false},
        {"ftp://anonymous@files.example.com", false},
        {"https://example.com/path/user:pw@x", false},  // "@" after the first slash
        {"DATABASE_URL=postgres://app@db/prod", true},  // scheme after an "=" assignment
        {"export X=https://a:b@h", true},
        {"(mysql://root@localhost)", true},
        {"\"redis://cache@10.0.0.1:6379\"", true},
        {"see http://docs.example.com", false},
        {"user:pw@host without scheme", false},
        {"URL: HTTPS://USER:PW@EXAMPLE.COM", true},  // found in any letter case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(refusal("note", c.value),
                  c.refused ? std::optional<std::string>("key1_credential_dsn") : std::nullopt);
    }
}

TEST(WorkspaceMemorySecretGuardTest, EveryTokenPrefixNeedsEightCharactersBehindIt) {
    ASSERT_EQ(WorkspaceMemorySecretGuard::forbiddenValuePrefixes.size(), 18u);
    for (std::string_view prefix : WorkspaceMemorySecretGuard::forbiddenValuePrefixes) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(refusal("note", std::string(prefix) + "abcdefg"), std::nullopt);
        EXPECT_EQ(refusal("note", std::string(prefix) + "abcdefgh"), "key1_token_prefix");
        EXPECT_EQ(refusal("note", upper(prefix) + "ABCDEFGH"), "key1_token_prefix");
        // Inside a longer value, after a delimiter.
        EXPECT_EQ(refusal("note", "export X=\"" + std::string(prefix) + "12345678\""), "key1_token_prefix");
    }
}

TEST(WorkspaceMemorySecretGuardTest, TokenPrefixCasesThatLookOrdinary) {
    struct Case {
        std::string_view value;
        std::optional<std::string_view> rule;
    };
    constexpr Case cases[] = {
        // A region name begins with an AWS key prefix: refused by design.
        {"region asia-northeast1", "key1_token_prefix"},
        {"ASIA-northeast1", "key1_token_prefix"},
        {"asia-east", std::nullopt},
        {"sk-", std::nullopt},
        {"risk-management-plan", std::nullopt},  // the prefix must open the token
        {"zvt_sess_0123", "key1_token_prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto rule = refusal("note", c.value);
        EXPECT_EQ(rule.has_value(), c.rule.has_value());
        if (rule && c.rule) {
            EXPECT_EQ(*rule, *c.rule);
        }
    }
}

TEST(WorkspaceMemorySecretGuardTest, JwtShape) {
    struct Case {
        std::string value;
        std::optional<std::string> rule;
    };
    const std::string low = repeat("a", 20);
    const Case cases[] = {
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "key1_jwt_shape"},
        {"token: eyJ" + low + "." + low + "." + low, "key1_jwt_shape"},
        {"eyJ" + low + ".." + low + "." + low + ".", "key1_jwt_shape"},          // empty pieces do not count
        {"eyJ" + low + "." + low, std::nullopt},                                 // two parts
        {"eyJ" + low + "." + low + "." + low + ".x", std::nullopt},              // four parts
        {"eyJ" + repeat("a", 10) + ".aaaaaaaaaa.aaaaaaaaaa", std::nullopt},      // 35 characters
        {"eyJ" + repeat("a", 11) + ".aaaaaaaaaa.aaaaaaaaaa", "key1_jwt_shape"},  // 36
        {"EYJ" + low + "." + low + "." + low, std::nullopt},                     // case-sensitive opening
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(refusal("note", c.value), c.rule);
    }
}

TEST(WorkspaceMemorySecretGuardTest, HighEntropyTokens) {
    struct Case {
        std::string value;
        std::optional<std::string> rule;
    };
    const Case cases[] = {
        {kDistinct36, "key1_high_entropy_blob"},
        {kDistinct36.substr(0, 35), std::nullopt},                      // too short to count
        {"API_SECRET_VALUE=" + kDistinct36, "key1_high_entropy_blob"},  // split at "="
        {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", std::nullopt},  // hex digest
        {"/opt/" + kDistinct36, std::nullopt},        // a path is never opaque
        {"C:\\tools\\" + kDistinct36, std::nullopt},  // neither is a backslash path
        {repeat("ab", 40), std::nullopt},             // long but one bit per byte
        {"run " + kDistinct36.substr(0, 20) + " " + kDistinct36.substr(20), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(refusal("note", c.value), c.rule);
    }
}

TEST(WorkspaceMemorySecretGuardTest, ShannonEntropyOfBytes) {
    EXPECT_EQ(WorkspaceMemorySecretGuard::shannonEntropy(""), 0.0);
    EXPECT_EQ(WorkspaceMemorySecretGuard::shannonEntropy("aaaa"), 0.0);
    EXPECT_DOUBLE_EQ(WorkspaceMemorySecretGuard::shannonEntropy("abab"), 1.0);
    EXPECT_DOUBLE_EQ(WorkspaceMemorySecretGuard::shannonEntropy("0123456789abcdef"), 4.0);
    EXPECT_NEAR(WorkspaceMemorySecretGuard::shannonEntropy(kDistinct36), std::log2(36.0), 1e-12);
    // UTF-8 bytes, not characters: "é" is two distinct bytes.
    EXPECT_DOUBLE_EQ(WorkspaceMemorySecretGuard::shannonEntropy("\u00e9"), 1.0);
}

TEST(WorkspaceMemorySecretGuardTest, OrdinaryNotesPass) {
    constexpr std::string_view values[] = {
        "python3 -m pytest -q",     "/usr/local/bin/python3.12",
        "make test && make lint",   "https://github.com/orvanto/kestrane",
        "npm run build -- --watch", "Use the staging cluster (eu-west-1) for load tests.",
    };
    for (std::string_view value : values) {
        SCOPED_TRACE(value);
        EXPECT_EQ(refusal("test_cmd", value), std::nullopt);
    }
}

TEST(WorkspaceMemorySecretGuardTest, MessagesNeverRepeatTheValue) {
    const std::string secret = "ghp_" + kDistinct36;
    try {
        WorkspaceMemorySecretGuard::validate("note", "value " + secret);
        FAIL() << "token accepted";
    } catch (const WorkspaceMemoryError& error) {
        EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
        EXPECT_EQ(error.reason(), "KEY-1 guard refused value containing a credential or API token prefix.");
    }
}

}  // namespace
}  // namespace kestrane
