#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"
#include "core/POSIXFileLock.h"
#include "governance/PermissionGrantLedger.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/StoredRecord.h"
#include "support/Time.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

constexpr double kNow = 1'718'000'000.5;
constexpr double kHour = 3600;

using testing::modeOf;
using testing::overwriteFile;
using testing::readFile;

std::string upperText(const Json& text) {
    std::string out = text.get<std::string>();
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string hex(const unsigned char* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

std::string opensslHmac(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
    return hex(out, length);
}

class PermissionGrantLedgerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_);
        env_.set("HOME", home_);
    }

    PermissionGrantLedger makeLedger() { return PermissionGrantLedger(config_, clock_, env_); }
    std::string ledgerFile() const { return config_ + "/grants.json"; }

    PermissionGrant issue(PermissionGrantLedger& ledger, PermissionGrantScope scope, std::string_view target,
                          std::vector<std::string> prefixes = {}, double ttl = kHour, double now = kNow) {
        return ledger.issueGrant(scope, target, prefixes, ttl, PermissionGrantIssuer::humanCLI, now);
    }

    Json readLedgerJson() const { return parseJson(readFile(ledgerFile())); }
    void writeLedgerJson(const Json& json) const {
        overwriteFile(ledgerFile(), writeJson(json, JsonStyle::pretty));
    }

    testing::TempDir tmp_{"grants"};
    std::string root_ = tmp_.path();
    std::string home_ = root_ + "/home";
    std::string config_ = root_ + "/config";
    MapEnvironment env_;
    ManualClock clock_{kNow};
};

// The reason of the PermissionGrantError `body` throws; fails the test when it
// throws nothing or something else, or when the code differs.
std::string grantErrorReason(const std::function<void()>& body,
                             PermissionGrantErrorCode code = PermissionGrantErrorCode::signatureInvalid) {
    try {
        body();
    } catch (const PermissionGrantError& error) {
        EXPECT_EQ(error.code(), code) << error.what();
        return error.reason();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(PermissionGrantHmacTest, MatchesRfc4231Cases) {
    // Test case 1: a 20-byte key.
    EXPECT_EQ(PermissionGrantLedger::hmacSHA256Hex("Hi There", std::string(20, '\x0b')),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // Test case 6: a 131-byte key, longer than the block, is hashed first.
    EXPECT_EQ(PermissionGrantLedger::hmacSHA256Hex("Test Using Larger Than Block-Size Key - Hash Key First",
                                                   std::string(131, '\xaa')),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(PermissionGrantHmacTest, AgreesWithOpenSslAcrossKeyLengths) {
    for (size_t keyLength : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
        std::string key;
        for (size_t i = 0; i < keyLength; ++i) key += static_cast<char>((i * 37 + 11) & 0xff);
        for (std::string_view message : {std::string_view(""), std::string_view("kestrane.grants.v1|"),
                                         std::string_view("\x00\xff|\x1f", 4)}) {
            SCOPED_TRACE(keyLength);
            EXPECT_EQ(PermissionGrantLedger::hmacSHA256Hex(message, key), opensslHmac(key, message));
        }
    }
}

TEST(PermissionGrantRecordTest, SigningStringLayout) {
    PermissionGrant grant;
    grant.grantId = "grt_0123456789abcdef0123";
    grant.scope = PermissionGrantScope::commandPrefix;
    grant.target = "git";
    grant.allowedArgPrefix = {"run", "test"};
    grant.issuedBy = PermissionGrantIssuer::humanDashboard;
    grant.createdAt = 1700000000;
    grant.expiresAt = 1700000060.25;
    EXPECT_EQ(grant.canonicalSigningString(),
              "kestrane.grant.record.v1|grt_0123456789abcdef0123|command_prefix|git|run\x1ftest|"
              "loopback_dashboard_csrf|1700000000.000000|1700000060.250000|none");

    grant.allowedArgPrefix.clear();
    grant.revokedAt = 1700000001.0000004;
    grant.scope = PermissionGrantScope::displayScreenshot;
    grant.issuedBy = PermissionGrantIssuer::humanHUD;
    EXPECT_EQ(grant.canonicalSigningString(),
              "kestrane.grant.record.v1|grt_0123456789abcdef0123|display_screenshot|git||"
              "macos_hud_hid|1700000000.000000|1700000060.250000|1700000001.000000");
}

TEST(PermissionGrantRecordTest, IsActive) {
    struct Case {
        const char* name;
        double createdAt, expiresAt;
        std::optional<double> revokedAt;
        double now;
        bool active;
    };
    const Case cases[] = {
        {"inside lifetime", 100, 200, std::nullopt, 150, true},
        {"at expiry", 100, 200, std::nullopt, 200, false},
        {"revoked", 100, 200, 120, 150, false},
        {"expiry equals creation", 100, 100, std::nullopt, 50, false},
        {"expiry before creation", 100, 90, std::nullopt, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionGrant grant;
        grant.createdAt = c.createdAt;
        grant.expiresAt = c.expiresAt;
        grant.revokedAt = c.revokedAt;
        EXPECT_EQ(grant.isActive(c.now), c.active);
    }
}

TEST(PermissionGrantRecordTest, ErrorTextAndCodes) {
    PermissionGrantError error(PermissionGrantErrorCode::invalidGrantScope,
                               "Grant target must be non-empty.");
    EXPECT_STREQ(error.what(), "ERR_INVALID_GRANT_SCOPE: Grant target must be non-empty.");
    EXPECT_EQ(error, PermissionGrantError(PermissionGrantErrorCode::invalidGrantScope,
                                          "Grant target must be non-empty."));
    for (auto scope : kAllPermissionGrantScopes)
        EXPECT_EQ(permissionGrantScopeFromString(toString(scope)), scope);
    EXPECT_EQ(permissionGrantScopeFromString("Clipboard"), std::nullopt);
}

TEST_F(PermissionGrantLedgerTest, FirstChangeWritesSignedFilesWithPrivateModes) {
    auto ledger = makeLedger();
    EXPECT_EQ(modeOf(config_), 0700u);
    EXPECT_FALSE(fs::exists(config_ + "/ledger.key"));

    // A query makes the key and the lock file but no ledger.
    EXPECT_TRUE(ledger.listAllGrants(true, kNow).empty());
    EXPECT_TRUE(fs::exists(config_ + "/.grants.lock"));
    EXPECT_FALSE(fs::exists(ledgerFile()));
    const std::string key = readFile(config_ + "/ledger.key");
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(modeOf(config_ + "/ledger.key"), 0600u);
    EXPECT_EQ(modeOf(config_ + "/.grants.lock"), 0600u);

    PermissionGrant first = issue(ledger, PermissionGrantScope::scopedWrites, home_ + "/proj/sub");
    PermissionGrant second = issue(ledger, PermissionGrantScope::commandPrefix, "git", {"status"});
    EXPECT_EQ(modeOf(ledgerFile()), 0600u);
    EXPECT_EQ(readFile(config_ + "/ledger.key"), key);  // the key never changes

    EXPECT_TRUE(first.grantId.starts_with("grt_"));
    EXPECT_EQ(first.grantId.size(), 24u);
    EXPECT_EQ(first.grantId.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_NE(first.grantId, second.grantId);
    EXPECT_EQ(first.expiresAt, kNow + kHour);
    EXPECT_EQ(first.recordHmacSha256,
              PermissionGrantLedger::hmacSHA256Hex(first.canonicalSigningString(), key));

    const std::string text = readFile(ledgerFile());
    EXPECT_NE(text.find("\\/proj\\/sub"), std::string::npos) << "slashes are escaped";
    EXPECT_LT(text.find("\"grants\""), text.find("\"ledgerHmacSha256\""));
    EXPECT_LT(text.find("\"ledgerHmacSha256\""), text.find("\"schemaVersion\""));
    EXPECT_LT(text.find("\"schemaVersion\""), text.find("\"updatedAt\""));
    EXPECT_EQ(text.find("revokedAt"), std::string::npos);

    Json json = parseJson(text);
    EXPECT_EQ(json["schemaVersion"], "kestrane.grants.v1");
    EXPECT_EQ(json["updatedAt"].get<double>(), kNow);
    EXPECT_EQ(json["grants"].size(), 2u);
    EXPECT_EQ(permissionGrantFromJson(json["grants"][0]), first);
    EXPECT_EQ(json["ledgerHmacSha256"], PermissionGrantLedger::computeLedgerMac({first, second}, key));
    EXPECT_EQ(json["ledgerHmacSha256"],
              PermissionGrantLedger::hmacSHA256Hex("kestrane.grants.v1|" + first.grantId + ":" +
                                                       first.recordHmacSha256 + "," + second.grantId + ":" +
                                                       second.recordHmacSha256,
                                                   key));
    EXPECT_EQ(PermissionGrantLedger::computeLedgerMac({}, key),
              PermissionGrantLedger::hmacSHA256Hex("kestrane.grants.v1|", key));

    EXPECT_EQ(ledger.listAllGrants(true, kNow), (std::vector<PermissionGrant>{first, second}));
    for (const auto& entry : fs::directory_iterator(config_)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

TEST_F(PermissionGrantLedgerTest, TimesReadBackAsTheIdenticalDouble) {
    auto ledger = makeLedger();
    const double odd = 1718000000.1234567;
    PermissionGrant grant = issue(ledger, PermissionGrantScope::clipboard, "*", {}, 61.000001, odd);
    auto stored = ledger.listAllGrants(true, odd);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], grant);
}

TEST_F(PermissionGrantLedgerTest, HandEditingOneGrantBreaksEveryOperation) {
    auto ledger = makeLedger();
    issue(ledger, PermissionGrantScope::scopedWrites, home_ + "/a");
    PermissionGrant edited = issue(ledger, PermissionGrantScope::scopedWrites, home_ + "/b");
    Json json = readLedgerJson();
    json["grants"][1]["target"] = home_ + "/c";
    writeLedgerJson(json);
    const std::string tampered = readFile(ledgerFile());
    const std::string expected = "Permission grant '" + edited.grantId + "' failed HMAC tamper check.";

    struct Operation {
        const char* name;
        std::function<void()> run;
    };
    const Operation operations[] = {
        {"issueGrant", [&] { issue(ledger, PermissionGrantScope::clipboard, "*"); }},
        {"revokeGrant", [&] { (void)ledger.revokeGrant(edited.grantId, kNow); }},
        {"revokeAll", [&] { (void)ledger.revokeAll(kNow); }},
        {"listAllGrants", [&] { (void)ledger.listAllGrants(true, kNow); }},
        {"activeWorkspaceRoots", [&] { (void)ledger.activeWorkspaceRoots(kNow); }},
        {"hasActiveScopedWriteGrant", [&] { (void)ledger.hasActiveScopedWriteGrant(home_ + "/a/x", kNow); }},
        {"hasActiveCommandGrant", [&] { (void)ledger.hasActiveCommandGrant("/usr/bin/git", {}, kNow); }},
        {"hasActiveSimpleScope",
         [&] { (void)ledger.hasActiveSimpleScope(PermissionGrantScope::clipboard, "*"); }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        EXPECT_EQ(grantErrorReason(operation.run), expected);
        EXPECT_EQ(readFile(ledgerFile()), tampered);
    }
}

TEST_F(PermissionGrantLedgerTest, DetectsEveryKindOfTampering) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::optional<int> namedGrant;  // index of the grant named in the record error
        const char* reason = nullptr;   // other reasons; both unset = still valid
    };
    const char* envelope = "Permission ledger envelope failed HMAC tamper check.";
    const char* format = "Corrupted or unsupported permission ledger format.";
    const Case cases[] = {
        {"prefix", [](Json& j) { j["grants"][0]["allowedArgPrefix"][0] = "stash"; }, 0},
        {"createdAt", [](Json& j) { j["grants"][1]["createdAt"] = kNow - 1; }, 1},
        {"expiresAt", [](Json& j) { j["grants"][1]["expiresAt"] = kNow + 7 * 86400; }, 1},
        {"issuer", [](Json& j) { j["grants"][0]["issuedBy"] = "macos_hud_hid"; }, 0},
        {"scope", [](Json& j) { j["grants"][2]["scope"] = "display_screenshot"; }, 2},
        {"revocation removed", [](Json& j) { j["grants"][2].erase("revokedAt"); }, 2},
        {"revocation added", [](Json& j) { j["grants"][1]["revokedAt"] = kNow; }, 1},
        {"record MAC emptied", [](Json& j) { j["grants"][0]["recordHmacSha256"] = ""; }, 0},
        {"first bad grant is named",
         [](Json& j) {
             j["grants"][1]["target"] = "x";
             j["grants"][0]["target"] = "y";
         },
         0},
        {"swapped", [](Json& j) { std::swap(j["grants"][0], j["grants"][1]); }, std::nullopt, envelope},
        {"dropped", [](Json& j) { j["grants"].erase(1); }, std::nullopt, envelope},
        {"duplicated", [](Json& j) { j["grants"].push_back(j["grants"][0]); }, std::nullopt, envelope},
        {"envelope MAC changed", [](Json& j) { j["ledgerHmacSha256"] = std::string(64, '0'); }, std::nullopt,
         envelope},
        {"schema", [](Json& j) { j["schemaVersion"] = "kestrane.grants.v2"; }, std::nullopt, format},
        {"unknown scope", [](Json& j) { j["grants"][0]["scope"] = "network"; }, std::nullopt, format},
        {"missing key", [](Json& j) { j["grants"][0].erase("target"); }, std::nullopt, format},
        {"wrong type", [](Json& j) { j["grants"][0]["createdAt"] = "now"; }, std::nullopt, format},
        {"missing updatedAt", [](Json& j) { j.erase("updatedAt"); }, std::nullopt, format},
        {"updatedAt changed", [](Json& j) { j["updatedAt"] = 1.0; }, std::nullopt},
        {"extra keys",
         [](Json& j) {
             j["comment"] = "hand note";
             j["grants"][0]["note"] = 1;
         },
         std::nullopt},
        {"upper-case envelope MAC", [](Json& j) { j["ledgerHmacSha256"] = upperText(j["ledgerHmacSha256"]); },
         std::nullopt},
        // A record MAC compares without regard to case, but its stored text is
        // what the envelope MAC covers.
        {"upper-case record MAC",
         [](Json& j) { j["grants"][0]["recordHmacSha256"] = upperText(j["grants"][0]["recordHmacSha256"]); },
         std::nullopt, envelope},
    };

    std::vector<PermissionGrant> grants;
    {
        auto ledger = makeLedger();
        grants.push_back(issue(ledger, PermissionGrantScope::commandPrefix, "git", {"status"}));
        grants.push_back(issue(ledger, PermissionGrantScope::clipboard, "*"));
        grants.push_back(issue(ledger, PermissionGrantScope::appVisibility, "Safari"));
        ASSERT_TRUE(ledger.revokeGrant(grants[2].grantId, kNow + 1));
    }
    const std::string original = readFile(ledgerFile());
    // A damaged ledger names the file, gives its own reason without the JSON
    // library's prefix, and says what to do.
    const auto expectFormatRefusal = [&](const std::string& reason, std::string_view why = {}) {
        EXPECT_TRUE(reason.starts_with(std::string(format) + " Permission ledger file '" + ledgerFile() +
                                       "' cannot be read (" + std::string(why)))
            << reason;
        // `cleanup` does not touch the ledger: the step is moving the file
        // aside, and it says what that costs.
        EXPECT_TRUE(
            reason.ends_with("Next: move the file aside; that drops every permission grant in it, so grant "
                             "again what is still needed (kestrane permissions grant, or kestrane up)."))
            << reason;
        EXPECT_EQ(reason.find("[json.exception"), std::string::npos) << reason;
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = parseJson(original);
        c.edit(json);
        writeLedgerJson(json);
        auto ledger = makeLedger();
        if (c.namedGrant) {
            EXPECT_EQ(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }),
                      "Permission grant '" + grants[static_cast<size_t>(*c.namedGrant)].grantId +
                          "' failed HMAC tamper check.");
        } else if (c.reason == format) {
            expectFormatRefusal(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }));
        } else if (c.reason) {
            EXPECT_EQ(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }), c.reason);
        } else {
            EXPECT_EQ(ledger.listAllGrants(true, kNow).size(), 3u);
        }
    }

    const std::pair<std::string_view, std::string_view> damaged[] = {
        {"", "it is empty"},
        {"{", "parse error at line 1, column 2: "},
        {"[]", ""},
        {"{\"grants\":[]}", ""},
    };
    for (const auto& [content, why] : damaged) {
        SCOPED_TRACE(content);
        overwriteFile(ledgerFile(), content);
        auto ledger = makeLedger();
        expectFormatRefusal(
            grantErrorReason([&] { (void)ledger.hasActiveCommandGrant("/usr/bin/git", {"status"}, kNow); }),
            why);
    }
}

TEST_F(PermissionGrantLedgerTest, KeyFileRules) {
    const std::string keyFile = config_ + "/ledger.key";
    for (size_t length : {0u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        auto ledger = makeLedger();
        overwriteFile(keyFile, std::string(length, 'k'));
        ::chmod(keyFile.c_str(), 0600);
        EXPECT_EQ(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }),
                  "Invalid permission ledger HMAC key length.");
    }

    // A lost key is replaced, after which the stored grants no longer verify.
    fs::remove(keyFile);
    auto ledger = makeLedger();
    PermissionGrant first = issue(ledger, PermissionGrantScope::clipboard, "*");
    fs::remove(keyFile);
    EXPECT_EQ(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }),
              "Permission grant '" + first.grantId + "' failed HMAC tamper check.");
    EXPECT_EQ(readFile(keyFile).size(), 32u);
}

TEST_F(PermissionGrantLedgerTest, LedgerFilesMustBePrivateRegularFiles) {
    auto ledger = makeLedger();
    issue(ledger, PermissionGrantScope::clipboard, "*");
    const char* check = "Ledger file failed regular-file, UID, or 0600 mode check.";

    struct Case {
        const char* file;
        mode_t mode;
        bool accepted;
    };
    const Case cases[] = {
        {"grants.json", 0640, false}, {"grants.json", 0604, false}, {"grants.json", 0400, true},
        {"ledger.key", 0660, false},  {"ledger.key", 0400, true},   {"grants.json", 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
        const std::string path = config_ + "/" + c.file;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.accepted) {
            EXPECT_EQ(ledger.listAllGrants(true, kNow).size(), 1u);
        } else {
            EXPECT_EQ(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }), check);
        }
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }

    // A symbolic link in place of either file is refused, even to a valid copy.
    for (const char* file : {"grants.json", "ledger.key"}) {
        SCOPED_TRACE(file);
        const std::string path = config_ + "/" + file;
        const std::string moved = root_ + "/" + file;
        fs::rename(path, moved);
        fs::create_symlink(moved, path);
        EXPECT_EQ(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }), check);
        EXPECT_EQ(grantErrorReason([&] { issue(ledger, PermissionGrantScope::clipboard, "x"); }), check);
        EXPECT_TRUE(fs::is_symlink(path));
        fs::remove(path);
        fs::rename(moved, path);
    }
}

TEST_F(PermissionGrantLedgerTest, ForeignOwnedLedgerFileIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    auto ledger = makeLedger();
    issue(ledger, PermissionGrantScope::clipboard, "*");
    ASSERT_EQ(::chown(ledgerFile().c_str(), 65534, 65534), 0);
    EXPECT_EQ(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }),
              "Ledger file failed regular-file, UID, or 0600 mode check.");
}

TEST_F(PermissionGrantLedgerTest, ConstructorChecksTheDirectoryWithItsOwnTexts) {
    // Missing parents are created, and an existing directory is tightened.
    const std::string nested = root_ + "/a/b/c";
    PermissionGrantLedger created(nested, clock_, env_);
    EXPECT_EQ(modeOf(nested), 0700u);
    fs::create_directories(root_ + "/loose");
    ::chmod((root_ + "/loose").c_str(), 0755);
    PermissionGrantLedger tightened(root_ + "/loose/", clock_, env_);
    EXPECT_EQ(tightened.baseDirectory(), root_ + "/loose");
    EXPECT_EQ(modeOf(root_ + "/loose"), 0700u);

    fs::create_directories(root_ + "/real");
    fs::create_symlink(root_ + "/real", root_ + "/link");
    overwriteFile(root_ + "/file", "x");
    const char* check = "Permission ledger directory failed symlink or UID check.";
    EXPECT_EQ(grantErrorReason([&] { PermissionGrantLedger l(root_ + "/link", clock_, env_); }), check);
    EXPECT_EQ(grantErrorReason([&] { PermissionGrantLedger l(root_ + "/file", clock_, env_); }), check);
    EXPECT_EQ(grantErrorReason([&] { PermissionGrantLedger l(root_ + "/file/sub", clock_, env_); }),
              "Unable to inspect permission ledger directory.");

    // Without a directory the persistent configuration directory is used.
    MapEnvironment withConfig;
    withConfig.set("HOME", home_);
    withConfig.set("KESTRANE_CONFIG_DIR", " ~/cfg ");
    PermissionGrantLedger defaulted(std::nullopt, clock_, withConfig);
    EXPECT_EQ(defaulted.baseDirectory(), home_ + "/cfg");
    PermissionGrantLedger homeDefault(std::nullopt, clock_, env_);
    EXPECT_EQ(homeDefault.baseDirectory(), home_ + "/.orvanto/kestrane");
    EXPECT_TRUE(fs::is_directory(home_ + "/.orvanto/kestrane"));
}

TEST_F(PermissionGrantLedgerTest, ForeignOwnedDirectoryIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    fs::create_directories(config_);
    ASSERT_EQ(::chown(config_.c_str(), 65534, 65534), 0);
    const std::string reason = grantErrorReason([&] { (void)makeLedger(); });
    EXPECT_EQ(reason.rfind("Permission ledger directory failed symlink or UID check. '" + config_ + "' is owned by ", 0),
              0u)
        << reason;
    EXPECT_NE(reason.find("(UID 65534) with mode 0755, not by this user, root (UID 0). Next: run this command as "),
              std::string::npos)
        << reason;
}

TEST_F(PermissionGrantLedgerTest, ForeignErrorsInsideATransactionBecomeSignatureErrors) {
    auto ledger = makeLedger();
    // The lock file's own check runs first, with its own text.
    fs::create_symlink(root_ + "/elsewhere", config_ + "/.grants.lock");
    EXPECT_EQ(grantErrorReason([&] { (void)ledger.revokeAll(kNow); }),
              "Unable to open lock file '.grants.lock' (errno 40).");
    fs::remove(config_ + "/.grants.lock");

    // The directory swapped for a link after construction: the lock's check.
    fs::rename(config_, root_ + "/moved");
    fs::create_symlink(root_ + "/moved", config_);
    EXPECT_EQ(grantErrorReason([&] { (void)ledger.listAllGrants(true, kNow); }),
              "Config directory failed symlink or UID check.");
}

TEST_F(PermissionGrantLedgerTest, IssueValidatesBeforeTouchingAnyFile) {
    struct Case {
        const char* name;
        PermissionGrantScope scope;
        std::string target;
        std::vector<std::string> prefixes;
        double ttl;
        PermissionGrantErrorCode code;
        const char* reason;
    };
    using S = PermissionGrantScope;
    const auto bad = PermissionGrantErrorCode::invalidGrantScope;
    const auto interp = PermissionGrantErrorCode::interpreterWildcardForbidden;
    const char* empty = "Grant target must be non-empty.";
    const char* prefix = "Grant allowedArgPrefix entries must be non-empty.";
    const char* ttl = "Grant TTL must be between 60s and 604800s (permanent grants are forbidden).";
    const char* unscoped = "Cannot grant unscoped home or root directory.";
    const char* wildcard =
        "Interpreter command_prefix grants require a safe non-empty subcommand prefix (excluding -c/-e).";
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    fs::create_directories(root_ + "/elsewhere");
    fs::create_symlink(home_, root_ + "/home-link");
    const Case cases[] = {
        {"blank target", S::clipboard, " \t\n", {}, kHour, bad, empty},
        {"NUL in target", S::clipboard, std::string("a\0b", 3), {}, kHour, bad, empty},
        {"blank prefix", S::commandPrefix, "git", {"test", " "}, kHour, bad, prefix},
        {"NUL in prefix", S::commandPrefix, "git", {std::string("st\0", 3)}, kHour, bad, prefix},
        {"ttl 59", S::clipboard, "*", {}, 59, bad, ttl},
        {"ttl 604801", S::clipboard, "*", {}, 604801, bad, ttl},
        {"ttl infinite", S::clipboard, "*", {}, inf, bad, ttl},
        {"ttl NaN", S::clipboard, "*", {}, nan, bad, ttl},
        {"target before ttl", S::clipboard, "", {}, nan, bad, empty},
        {"home by tilde", S::workspaceRoot, "~", {}, kHour, bad, unscoped},
        {"home by tilde slash", S::workspaceRoot, "~/", {}, kHour, bad, unscoped},
        {"home with trailing slash", S::scopedWrites, home_ + "/", {}, kHour, bad, unscoped},
        {"home through a link", S::workspaceRoot, root_ + "/home-link", {}, kHour, bad, unscoped},
        {"home by dot-dot", S::scopedWrites, home_ + "/x/..", {}, kHour, bad, unscoped},
        {"root", S::workspaceRoot, "/", {}, kHour, bad, unscoped},
        {"root by dot-dot", S::scopedWrites, "/tmp/..", {}, kHour, bad, unscoped},
        {"zsh without prefixes", S::commandPrefix, "/bin/zsh", {}, kHour, interp, wildcard},
        {"Python3", S::commandPrefix, "Python3", {}, kHour, interp, wildcard},
        {"node18", S::commandPrefix, "/usr/local/bin/node18", {}, kHour, interp, wildcard},
        {"any executable", S::commandPrefix, "*", {}, kHour, interp, wildcard},
        {"-c", S::commandPrefix, "python3", {"-c", "print(1)"}, kHour, interp, wildcard},
        {"-E padded", S::commandPrefix, "perl5.30", {" -E "}, kHour, interp, wildcard},
        {"--Eval", S::commandPrefix, "node", {"--Eval"}, kHour, interp, wildcard},
        {"--command", S::commandPrefix, "pwsh", {"--command"}, kHour, interp, wildcard},
        {"env", S::commandPrefix, "/usr/bin/env", {}, kHour, interp, wildcard},
    };

    const std::string fresh = root_ + "/fresh";
    PermissionGrantLedger ledger(fresh, clock_, env_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grantErrorReason(
                      [&] {
                          (void)ledger.issueGrant(c.scope, c.target, c.prefixes, c.ttl,
                                                  PermissionGrantIssuer::humanCLI, kNow);
                      },
                      c.code),
                  c.reason);
    }
    EXPECT_TRUE(fs::is_empty(fresh)) << "no key, lock or ledger file before validation passes";
}

TEST_F(PermissionGrantLedgerTest, IssueStoresNormalisedTargets) {
    auto ledger = makeLedger();
    using S = PermissionGrantScope;
    fs::create_directories(root_ + "/real/dir");
    fs::create_symlink(root_ + "/real", root_ + "/via");

    struct Case {
        const char* name;
        S scope;
        std::string target;
        std::vector<std::string> prefixes;
        double ttl;
        std::string stored;
    };
    const Case cases[] = {
        {"tilde path, missing", S::workspaceRoot, " ~/projects \n", {}, 60, home_ + "/projects"},
        {"link resolved, missing tail kept",
         S::scopedWrites,
         root_ + "/via/dir/new/",
         {},
         604800,
         root_ + "/real/dir/new"},
        {"command trimmed", S::commandPrefix, "  git ", {" status"}, kHour, "git"},
        {"interpreter with a subcommand", S::commandPrefix, "python3", {"run"}, kHour, "python3"},
        {"simple scope trimmed", S::appVisibility, " Safari ", {}, kHour, "Safari"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionGrant grant = ledger.issueGrant(c.scope, c.target, c.prefixes, c.ttl,
                                                  PermissionGrantIssuer::humanDashboard, kNow);
        EXPECT_EQ(grant.target, c.stored);
        EXPECT_EQ(grant.allowedArgPrefix, c.prefixes);  // prefixes exactly as passed
        EXPECT_EQ(grant.expiresAt, kNow + c.ttl);
        EXPECT_EQ(grant.issuedBy, PermissionGrantIssuer::humanDashboard);
    }
}

TEST_F(PermissionGrantLedgerTest, IssuingReplacesUnrevokedGrantsOfTheSameTriple) {
    auto ledger = makeLedger();
    using S = PermissionGrantScope;
    PermissionGrant revokedEarlier = issue(ledger, S::commandPrefix, "git", {"status"}, kHour, kNow - 10);
    ASSERT_TRUE(ledger.revokeGrant(revokedEarlier.grantId, kNow - 5));
    PermissionGrant expired = issue(ledger, S::commandPrefix, "git", {"status"}, 60, kNow - 1000);
    PermissionGrant otherPrefixes = issue(ledger, S::commandPrefix, "git", {"status", "-s"}, kHour, kNow);
    PermissionGrant otherScope = issue(ledger, S::appVisibility, "git", {}, kHour, kNow);
    PermissionGrant first = issue(ledger, S::commandPrefix, "git", {"status"}, kHour, kNow + 7);

    auto all = ledger.listAllGrants(true, kNow + 7);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].revokedAt, kNow - 5);  // already revoked: untouched
    EXPECT_EQ(all[1].revokedAt, kNow + 7);  // expired, still replaced
    EXPECT_EQ(all[1].recordHmacSha256,
              PermissionGrantLedger::hmacSHA256Hex(all[1].canonicalSigningString(),
                                                   readFile(config_ + "/ledger.key")));
    EXPECT_EQ(all[2], otherPrefixes);
    EXPECT_EQ(all[3], otherScope);
    EXPECT_EQ(all[4], first);

    // Issued again: the first is revoked at the second's time, the second is active.
    PermissionGrant second = issue(ledger, S::commandPrefix, "git", {"status"}, kHour, kNow + 9);
    auto active = ledger.listAllGrants(false, kNow + 9);
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(active[0], otherPrefixes);
    EXPECT_EQ(active[1], otherScope);
    EXPECT_EQ(active[2], second);
    EXPECT_EQ(ledger.listAllGrants(true, kNow + 9)[4].revokedAt, kNow + 9);
    (void)expired;
}

TEST_F(PermissionGrantLedgerTest, RevokingNothingDoesNotRewriteTheLedger) {
    auto ledger = makeLedger();
    PermissionGrant grant = issue(ledger, PermissionGrantScope::clipboard, "*");
    ASSERT_TRUE(ledger.revokeGrant(grant.grantId, kNow + 1));
    PermissionGrant other = issue(ledger, PermissionGrantScope::clipboard, "x", {}, kHour, kNow + 2);
    std::string otherUpper = other.grantId;
    for (char& c : otherUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string before = readFile(ledgerFile());

    for (const std::string& id : {std::string("grt_00000000000000000000"),
                                  grant.grantId /* already revoked */, " " + other.grantId, otherUpper}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(ledger.revokeGrant(id, kNow + 50));
        EXPECT_EQ(readFile(ledgerFile()), before);  // updatedAt included
    }
    EXPECT_EQ(ledger.revokeAll(kNow + 60), 1);
    const std::string allRevoked = readFile(ledgerFile());
    EXPECT_NE(allRevoked, before);
    EXPECT_EQ(ledger.revokeAll(kNow + 70), 0);
    EXPECT_EQ(readFile(ledgerFile()), allRevoked);
}

TEST_F(PermissionGrantLedgerTest, RevokeAllCountsExpiredButNotRevokedGrants) {
    auto ledger = makeLedger();
    using S = PermissionGrantScope;
    issue(ledger, S::clipboard, "a");
    issue(ledger, S::clipboard, "b");
    issue(ledger, S::clipboard, "c", {}, 60, kNow - 3600);  // expired
    PermissionGrant revoked = issue(ledger, S::clipboard, "d");
    ASSERT_TRUE(ledger.revokeGrant(revoked.grantId, kNow));
    EXPECT_EQ(ledger.revokeAll(kNow + 1), 3);
    for (const auto& grant : ledger.listAllGrants(true, kNow + 1)) {
        EXPECT_EQ(grant.revokedAt, grant.grantId == revoked.grantId ? kNow : kNow + 1);
    }
}

TEST_F(PermissionGrantLedgerTest, WorkspaceRootsAndScopedWrites) {
    auto ledger = makeLedger();
    using S = PermissionGrantScope;
    const std::string proj = home_ + "/proj";
    issue(ledger, S::workspaceRoot, proj);
    issue(ledger, S::workspaceRoot, home_ + "/docs");
    issue(ledger, S::scopedWrites, proj + "/");
    issue(ledger, S::scopedWrites, home_ + "/gone", {}, 60, kNow - 3600);  // expired
    issue(ledger, S::clipboard, "*");
    EXPECT_EQ(ledger.activeWorkspaceRoots(kNow), (std::vector<std::string>{proj, home_ + "/docs"}));

    struct Case {
        std::string path;
        bool covered;
    };
    const Case cases[] = {
        {proj, true},
        {proj + "/src/x.txt", true},
        {"~/proj/src/../README", true},
        {home_ + "/project2", false},
        {home_ + "/docs/a", false},  // a workspace root is not a write grant
        {home_ + "/gone/a", false},  // expired
        {home_, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ledger.hasActiveScopedWriteGrant(c.path, kNow), c.covered);
    }
}

TEST_F(PermissionGrantLedgerTest, CommandGrants) {
    auto ledger = makeLedger();
    using S = PermissionGrantScope;
    issue(ledger, S::commandPrefix, "git", {"status"});
    issue(ledger, S::commandPrefix, "/usr/bin/make", {});
    issue(ledger, S::commandPrefix, "npm", {" test"});
    issue(ledger, S::commandPrefix, "cargo", {"build"}, 60, kNow - 3600);  // expired

    struct Case {
        const char* executable;
        std::vector<std::string> arguments;
        bool covered;
    };
    const Case cases[] = {
        {"/usr/bin/git", {"status", "-s"}, true},
        {"/usr/bin/git", {"status"}, true},
        {"/usr/bin/git", {"stash"}, false},
        {"/usr/bin/git", {}, false},
        {"/usr/bin/git", {"Status"}, false},
        {"/usr/bin/make", {"-j3", "all"}, true},  // no prefixes: any arguments
        {"/opt/homebrew/bin/make", {}, false},    // a full path matches only itself
        {"/usr/bin/npm", {" test"}, true},
        {"/usr/bin/npm", {"test"}, false},
        {"/usr/bin/cargo", {"build"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(ledger.hasActiveCommandGrant(c.executable, c.arguments, kNow), c.covered);
    }

    issue(ledger, S::commandPrefix, "*", {"--version"});
    EXPECT_TRUE(ledger.hasActiveCommandGrant("/opt/anything", {"--version"}, kNow));
    EXPECT_FALSE(ledger.hasActiveCommandGrant("/opt/anything", {"--help"}, kNow));
}

TEST_F(PermissionGrantLedgerTest, SimpleScopes) {
    auto ledger = makeLedger();
    using S = PermissionGrantScope;
    issue(ledger, S::appVisibility, "safari");
    issue(ledger, S::clipboard, "notes");
    issue(ledger, S::displayScreenshot, "*", {}, 60);

    struct Case {
        S scope;
        const char* target;
        bool covered;
    };
    const Case cases[] = {
        {S::appVisibility, "Safari", true},
        {S::appVisibility, "SAFARI", true},
        {S::appVisibility, "Mail", false},
        {S::clipboard, "*", false},  // only a "*" grant answers "*"
        {S::clipboard, "Notes", true},
        {S::displayScreenshot, "*", true},
        {S::displayScreenshot, "anything", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(ledger.hasActiveSimpleScope(c.scope, c.target, kNow), c.covered);
    }
    // Without a time the injected clock answers.
    EXPECT_TRUE(ledger.hasActiveSimpleScope(S::displayScreenshot, "*"));
    clock_.advance(60);
    EXPECT_FALSE(ledger.hasActiveSimpleScope(S::displayScreenshot, "*"));
}

TEST(PermissionGrantGuardTest, InterpreterBinaries) {
    struct Case {
        const char* target;
        bool interpreter;
    };
    constexpr Case cases[] = {
        {"", true},
        {"  ", true},
        {"*", true},
        {"/bin/zsh", true},
        {"Python3", true},
        {"python3.12", true},
        {"node20", true},
        {"/usr/bin/perl5.30", true},
        {"pypy3", true},
        {"javac", true},
        {"dotnet", true},
        {"/usr/bin/env", true},
        {"XARGS", true},
        {"osascript", true},
        {"/usr/bin/", false},
        {"git", false},
        {"/usr/bin/make", false},
        {"gcc", false},
        {"bunx", true},
        {"/opt/python/bin/pip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(PermissionGrantLedger::isInterpreterBinary(c.target), c.interpreter);
    }
}

TEST(PermissionGrantGuardTest, RefusesGrantMutatingToolNames) {
    struct Case {
        const char* name;
        bool refused;
    };
    constexpr Case cases[] = {
        {"kestrane_grant_issue", true},
        {"  KESTRANE_Permission_revoke\n", true},
        {"kestrane_grants", true},
        {"kestrane_permissions_list", true},  // the prefix alone decides
        {"Grants_Write", true},
        {" grants_write ", true},
        {"grants_write_all", false},
        {"fs_kestrane_grant", false},
        {"kestrane_memory_upsert", false},
        {"desktop_click", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            EXPECT_EQ(grantErrorReason([&] { PermissionGrantLedger::assertNoMCPGrantMutation(c.name); },
                                       PermissionGrantErrorCode::mcpMutationForbidden),
                      "MCP agents are strictly forbidden from creating, modifying, or revoking Kestrane "
                      "permission grants.");
        } else {
            EXPECT_NO_THROW(PermissionGrantLedger::assertNoMCPGrantMutation(c.name));
        }
    }
}

TEST_F(PermissionGrantLedgerTest, ConcurrentProcessesAllLandInTheLedger) {
    constexpr int kProcesses = 4;
    constexpr int kGrantsEach = 5;
    { auto ledger = makeLedger(); }
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(testing::startChild([&, p] {
            PermissionGrantLedger ledger(config_, clock_, env_);
            for (int i = 0; i < kGrantsEach; ++i) {
                ledger.issueGrant(PermissionGrantScope::appVisibility,
                                  "app-" + std::to_string(p) + "-" + std::to_string(i), {}, kHour,
                                  PermissionGrantIssuer::humanCLI, kNow);
            }
            return 0;
        }));
    }
    for (pid_t pid : children) EXPECT_EQ(testing::waitChild(pid), 0);
    auto ledger = makeLedger();
    auto grants = ledger.listAllGrants(false, kNow);
    std::set<std::string> targets;
    for (const auto& grant : grants) targets.insert(grant.target);
    EXPECT_EQ(grants.size(), static_cast<size_t>(kProcesses * kGrantsEach));
    EXPECT_EQ(targets.size(), static_cast<size_t>(kProcesses * kGrantsEach));
}

}  // namespace
}  // namespace kestrane
