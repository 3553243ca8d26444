#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "core/ServiceError.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/HandoverConsentStore.h"
#include "support/Files.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::expectServiceError;
using testing::TempDir;
using Case = ServiceError::Case;

constexpr double kNow = 1'700'000'000.0;

class HandoverConsentStoreTest : public ::testing::Test {
  protected:
    HandoverConsentStoreTest() : base_(tmp_ / "runtime") {}

    HandoverConsentStore makeStore(uid_t uid = ::getuid()) {
        return HandoverConsentStore(base_, clock_, uid);
    }
    [[nodiscard]] std::string consentFile() const { return base_ + "/handover-consent.json"; }

    // requireMatchingActiveGrant for a target app, expecting a refusal.
    ServiceError refusal(const HandoverConsentStore& store, const std::string& session, int32_t pid,
                         std::optional<std::string> bundle, std::optional<std::string> name,
                         std::optional<std::string> window = std::nullopt,
                         Case kind = Case::handoverConsentRequired) {
        return expectServiceError(
            [&] { (void)store.requireMatchingActiveGrant(session, pid, bundle, name, window, "type"); },
            kind);
    }

    TempDir tmp_;
    std::string base_;
    ManualClock clock_{kNow};
};

TEST_F(HandoverConsentStoreTest, GrantRecordsAnActiveGrantInAPrivatePrettyFile) {
    HandoverConsentStore store = makeStore();
    const HandoverGrant grant = store.grant("default", " Safari \n", std::nullopt, 120, "operator");
    EXPECT_EQ(grant.grantId.size(), 16u);
    EXPECT_EQ(grant.grantId.rfind("hov_", 0), 0u);
    EXPECT_EQ(grant.grantId[12], '-');
    EXPECT_EQ(grant.grantId.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(grant.sessionId, "default");
    EXPECT_EQ(grant.allowedApp, "Safari");
    EXPECT_EQ(grant.grantedBy, "operator");
    EXPECT_EQ(grant.createdAt, kNow);
    EXPECT_EQ(grant.expiresAt, kNow + 120);
    EXPECT_EQ(grant.status, "active");
    EXPECT_EQ(grant.interruptionReason, std::nullopt);

    EXPECT_EQ(testing::modeOf(base_), 0700u);
    EXPECT_EQ(testing::modeOf(consentFile()), 0600u);
    const std::string text = testing::readRaw(consentFile()).value();
    EXPECT_EQ(text,
              "{\n"
              "  \"default\" : {\n"
              "    \"allowedApp\" : \"Safari\",\n"
              "    \"createdAt\" : 1700000000.0,\n"
              "    \"expiresAt\" : 1700000120.0,\n"
              "    \"grantId\" : \"" +
                  grant.grantId +
                  "\",\n"
                  "    \"grantedBy\" : \"operator\",\n"
                  "    \"sessionId\" : \"default\",\n"
                  "    \"status\" : \"active\"\n"
                  "  }\n"
                  "}");
    EXPECT_EQ(store.currentGrant("default"), grant);
}

TEST_F(HandoverConsentStoreTest, LifetimeIsClamped) {
    struct TtlCase {
        double ttl;
        double want;
    };
    const TtlCase cases[] = {{0, 1}, {-5, 1},  {std::nan(""), 1}, {0.5, 1},
                             {1, 1}, {60, 60}, {900, 900},        {1000, 900}};
    HandoverConsentStore store = makeStore();
    for (const TtlCase& c : cases) {
        SCOPED_TRACE(c.ttl);
        const HandoverGrant grant = store.grant("s1", "Safari", std::nullopt, c.ttl, "op");
        EXPECT_EQ(grant.expiresAt - grant.createdAt, c.want);
    }
}

TEST_F(HandoverConsentStoreTest, BlankApplicationIsRefusedAndNothingIsWritten) {
    HandoverConsentStore store = makeStore();
    for (const char* app : {"", "   ", "\t\n"}) {
        const ServiceError error = expectServiceError([&] { store.grant("s1", app, std::nullopt, 60, "op"); },
                                                      Case::invalidParameter);
        EXPECT_EQ(error.text("parameter"), "app");
        EXPECT_EQ(error.text("reason"), "Handover grant requires a non-empty target app identifier.");
        EXPECT_EQ(error.exitCode(), 2);
    }
    EXPECT_FALSE(testing::exists(base_));
}

TEST_F(HandoverConsentStoreTest, WindowIsKeptAsGivenUnlessBlank) {
    HandoverConsentStore store = makeStore();
    EXPECT_EQ(store.grant("s1", "Safari", std::string(" w-1 "), 60, "op").allowedWindowId, " w-1 ");
    EXPECT_EQ(store.grant("s1", "Safari", std::string("  "), 60, "op").allowedWindowId, std::nullopt);
    EXPECT_EQ(store.grant("s1", "Safari", std::string(""), 60, "op").allowedWindowId, std::nullopt);
}

TEST_F(HandoverConsentStoreTest, NewGrantReplacesOnlyItsOwnKey) {
    HandoverConsentStore store = makeStore();
    const HandoverGrant other = store.grant("s2", "Mail", std::nullopt, 60, "op");
    const HandoverGrant first = store.grant("s1", "Safari", std::nullopt, 60, "op");
    store.revoke("s1");
    const HandoverGrant second = store.grant("s1", "Notes", std::nullopt, 60, "op");
    EXPECT_NE(first.grantId, second.grantId);
    EXPECT_EQ(store.currentGrant("s1"), second);
    EXPECT_EQ(store.currentGrant("s2"), other);
}

TEST_F(HandoverConsentStoreTest, LookupsFallBackToDefaultThenStar) {
    HandoverConsentStore store = makeStore();
    EXPECT_EQ(store.currentGrant("s1"), std::nullopt);
    const HandoverGrant star = store.grant("*", "Safari", std::nullopt, 60, "op");
    EXPECT_EQ(store.currentGrant("s1"), star);
    const HandoverGrant fallback = store.grant("default", "Safari", std::nullopt, 60, "op");
    EXPECT_EQ(store.currentGrant("s1"), fallback);
    const HandoverGrant own = store.grant("s1", "Safari", std::nullopt, 60, "op");
    EXPECT_EQ(store.currentGrant("s1"), own);
    EXPECT_EQ(store.requireMatchingActiveGrant("s9", 1, std::nullopt, "Safari", std::nullopt, "focus"),
              fallback);
}

TEST_F(HandoverConsentStoreTest, MarkInterruptedUsesStarButNeverDefault) {
    HandoverConsentStore store = makeStore();
    const HandoverGrant fallback = store.grant("default", "Safari", std::nullopt, 60, "op");
    EXPECT_EQ(store.markInterrupted("s1", "focus drift"), std::nullopt);
    EXPECT_EQ(store.currentGrant("default"), fallback) << "unchanged";

    store.grant("*", "Safari", std::nullopt, 60, "op");
    const std::optional<HandoverGrant> marked = store.markInterrupted("s1", "focus drift");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->sessionId, "*");
    EXPECT_EQ(marked->status, "interrupted");
    EXPECT_EQ(marked->interruptionReason, "focus drift");
    const std::string text = testing::readRaw(consentFile()).value();
    const Json stored = parseJson(text);
    EXPECT_EQ(stored["*"]["status"], "interrupted");
    EXPECT_EQ(stored["default"]["status"], "active");
    EXPECT_FALSE(stored.contains("s1"));
}

TEST_F(HandoverConsentStoreTest, RevokeLooksUpTheExactKeyOnly) {
    HandoverConsentStore store = makeStore();
    store.grant("default", "Safari", std::nullopt, 60, "op");
    store.grant("*", "Safari", std::nullopt, 60, "op");
    const std::string before = testing::readRaw(consentFile()).value();
    EXPECT_EQ(store.revoke("s1"), std::nullopt);
    EXPECT_EQ(testing::readRaw(consentFile()), before);

    const HandoverGrant grant = store.grant("s1", "Safari", std::nullopt, 60, "op");
    const std::optional<HandoverGrant> revoked = store.revoke("s1");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, "revoked");
    EXPECT_EQ(revoked->interruptionReason, "Revoked by operator.");
    EXPECT_EQ(store.revoke("s1", std::string("done"))->interruptionReason, "done");

    ServiceError error = refusal(store, "s1", 10, std::nullopt, "Safari");
    EXPECT_EQ(error.text("reason"), "Shared-desktop handover grant '" + grant.grantId + "' is revoked.");
    EXPECT_EQ(error.text("app"), "Safari");
    EXPECT_EQ(error.text("action"), "type");
    clock_.advance(61);
    error = refusal(store, "s1", 10, std::nullopt, "Safari");
    EXPECT_EQ(error.text("reason"), "Shared-desktop handover grant '" + grant.grantId + "' expired.");
}

TEST_F(HandoverConsentStoreTest, ExpiryBoundaryAndInterruptedBeforeExpired) {
    HandoverConsentStore store = makeStore();
    store.grant("s1", "Safari", std::nullopt, 60, "op");
    clock_.set(kNow + 60);  // at exactly expiresAt the grant still holds
    EXPECT_NO_THROW(
        (void)store.requireMatchingActiveGrant("s1", 10, std::nullopt, "Safari", std::nullopt, "type"));
    clock_.set(kNow + 60.5);
    refusal(store, "s1", 10, std::nullopt, "Safari");

    store.markInterrupted("s1", "user typed");
    const ServiceError interrupted =
        refusal(store, "s1", 10, std::nullopt, "Safari", std::nullopt, Case::handoverInterrupted);
    EXPECT_EQ(interrupted.text("reason"), "user typed");
    EXPECT_EQ(interrupted.exitCode(), 1);

    // An interrupted grant without a reason gets the standard one.
    Json file = parseJson(testing::readRaw(consentFile()).value());
    file["s1"].erase("interruptionReason");
    testing::writeRaw(consentFile(), writeJson(file, JsonStyle::pretty));
    EXPECT_EQ(refusal(store, "s1", 10, std::nullopt, "Safari", std::nullopt, Case::handoverInterrupted)
                  .text("reason"),
              "Previous shared-desktop handover was interrupted by focus drift or user input.");
}

TEST_F(HandoverConsentStoreTest, ApplicationMatching) {
    struct MatchCase {
        const char* name;
        std::string allowedApp;
        int32_t pid;
        std::optional<std::string> bundleId;
        std::optional<std::string> appName;
        bool covered;
    };
    const MatchCase cases[] = {
        {.name = "any",
         .allowedApp = "*",
         .pid = 7,
         .bundleId = std::nullopt,
         .appName = std::nullopt,
         .covered = true},
        {.name = "bare pid",
         .allowedApp = "4242",
         .pid = 4242,
         .bundleId = std::nullopt,
         .appName = std::nullopt,
         .covered = true},
        {.name = "pid prefix any case",
         .allowedApp = "PID:4242",
         .pid = 4242,
         .bundleId = std::nullopt,
         .appName = std::nullopt,
         .covered = true},
        {.name = "other pid",
         .allowedApp = "pid:4243",
         .pid = 4242,
         .bundleId = std::nullopt,
         .appName = std::nullopt,
         .covered = false},
        {.name = "bundle id in another case",
         .allowedApp = "COM.apple.Safari",
         .pid = 1,
         .bundleId = "com.apple.safari",
         .appName = std::nullopt,
         .covered = true},
        {.name = "name contains the grant",
         .allowedApp = "safari",
         .pid = 1,
         .bundleId = std::nullopt,
         .appName = "Safari Technology Preview",
         .covered = true},
        {.name = "grant longer than the name",
         .allowedApp = "Safari Preview",
         .pid = 1,
         .bundleId = std::nullopt,
         .appName = "Safari",
         .covered = false},
        {.name = "bundle id is not substring-matched",
         .allowedApp = "com.apple",
         .pid = 1,
         .bundleId = "com.apple.safari",
         .appName = std::nullopt,
         .covered = false},
        {.name = "empty name",
         .allowedApp = "safari",
         .pid = 1,
         .bundleId = std::nullopt,
         .appName = "",
         .covered = false},
    };
    HandoverConsentStore store = makeStore();
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HandoverGrant grant = store.grant("s1", c.allowedApp, std::nullopt, 60, "op");
        if (c.covered) {
            EXPECT_EQ(
                store.requireMatchingActiveGrant("s1", c.pid, c.bundleId, c.appName, std::nullopt, "press"),
                grant);
            continue;
        }
        const ServiceError error = refusal(store, "s1", c.pid, c.bundleId, c.appName);
        const std::string display = c.appName    ? *c.appName
                                    : c.bundleId ? *c.bundleId
                                                 : "PID " + std::to_string(c.pid);
        EXPECT_EQ(error.text("app"), display);
        EXPECT_EQ(error.text("reason"), "Active handover grant '" + grant.grantId + "' covers '" +
                                            c.allowedApp + "', not '" + display + "'.");
    }
}

TEST_F(HandoverConsentStoreTest, NoGrantNamesTheTarget) {
    HandoverConsentStore store = makeStore();
    const ServiceError error = refusal(store, "s1", 4242, std::nullopt, std::nullopt);
    EXPECT_EQ(error.text("app"), "PID 4242");
    EXPECT_EQ(error.text("reason"), "No active shared-desktop handover grant exists for session 's1'.");
    EXPECT_EQ(error.exitCode(), 5);
    EXPECT_EQ(refusal(store, "s1", 1, std::string("com.x.y"), std::nullopt).text("app"), "com.x.y");
}

TEST_F(HandoverConsentStoreTest, WindowScope) {
    HandoverConsentStore store = makeStore();
    const HandoverGrant grant = store.grant("s1", "Safari", std::string("w-1"), 60, "op");
    EXPECT_NO_THROW(
        (void)store.requireMatchingActiveGrant("s1", 1, std::nullopt, "Safari", std::nullopt, "type"));
    EXPECT_NO_THROW(
        (void)store.requireMatchingActiveGrant("s1", 1, std::nullopt, "Safari", std::string(""), "type"));
    EXPECT_NO_THROW(
        (void)store.requireMatchingActiveGrant("s1", 1, std::nullopt, "Safari", std::string("w-1"), "type"));
    const ServiceError error = refusal(store, "s1", 1, std::nullopt, "Safari Preview", std::string("W-1"));
    EXPECT_EQ(error.text("app"), "Safari") << "the grant's app, not the display text";
    EXPECT_EQ(error.text("reason"),
              "Active handover grant '" + grant.grantId + "' is scoped to window 'w-1', not 'W-1'.");
}

TEST_F(HandoverConsentStoreTest, UndecodableFileHoldsNoGrantsAndIsReplacedByTheNextGrant) {
    ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    HandoverConsentStore store = makeStore();
    for (const char* content : {"{broken", "[]", R"({"s1":{"grantId":"hov_x"}})"}) {
        SCOPED_TRACE(content);
        testing::writeRaw(consentFile(), content);
        EXPECT_EQ(store.currentGrant("s1"), std::nullopt);
        EXPECT_EQ(refusal(store, "s1", 1, std::nullopt, "Safari").text("reason"),
                  "No active shared-desktop handover grant exists for session 's1'.");
    }
    store.grant("s2", "Mail", std::nullopt, 60, "op");
    const Json stored = parseJson(testing::readRaw(consentFile()).value());
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored.contains("s2"));
}

TEST_F(HandoverConsentStoreTest, GrantsInUntrustedPlacesAreIgnored) {
    HandoverConsentStore store = makeStore();
    store.grant("s1", "*", std::nullopt, 60, "op");
    const std::string content = testing::readRaw(consentFile()).value();
    {
        SCOPED_TRACE("directory owned by another user (injected expectation)");
        HandoverConsentStore foreign = makeStore(testing::foreignUid());
        EXPECT_EQ(foreign.currentGrant("s1"), std::nullopt);
        refusal(foreign, "s1", 1, std::nullopt, "Safari");
        expectServiceError([&] { foreign.grant("s1", "*", std::nullopt, 60, "op"); }, Case::insecureStorage);
        EXPECT_EQ(foreign.markInterrupted("s1", "x"), std::nullopt);
        EXPECT_EQ(testing::readRaw(consentFile()), content) << "nothing written";
    }
    {
        SCOPED_TRACE("consent file replaced by a link to a planted file");
        const std::string planted = tmp_ / "planted.json";
        testing::writeRaw(planted, content);
        ASSERT_EQ(::unlink(consentFile().c_str()), 0);
        ASSERT_EQ(::symlink(planted.c_str(), consentFile().c_str()), 0);
        EXPECT_EQ(store.currentGrant("s1"), std::nullopt);
        refusal(store, "s1", 1, std::nullopt, "Safari");
        // The next grant replaces the link, not the planted file.
        store.grant("s2", "Mail", std::nullopt, 60, "op");
        EXPECT_EQ(testing::readRaw(planted), content);
        struct stat st {};
        ASSERT_EQ(::lstat(consentFile().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

TEST_F(HandoverConsentStoreTest, DirectoryOfAnotherUserIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to uid 65534";
    HandoverConsentStore store = makeStore();
    store.grant("s1", "*", std::nullopt, 60, "op");
    ASSERT_EQ(::chown(base_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.currentGrant("s1"), std::nullopt);
    refusal(store, "s1", 1, std::nullopt, "Safari");
    ASSERT_EQ(::chown(base_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(consentFile().c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.currentGrant("s1"), std::nullopt) << "a consent file of another user";
}

TEST_F(HandoverConsentStoreTest, MarkInterruptedNeverThrows) {
    HandoverConsentStore store = makeStore();
    store.grant("s1", "*", std::nullopt, 60, "op");
    ASSERT_EQ(::chmod(consentFile().c_str(), 0600), 0);
    // The lock file's place taken by a directory: the lock cannot be had, so
    // nothing is saved, but the interruption is still reported.
    ASSERT_EQ(::unlink((base_ + "/.handover-consent.lock").c_str()), 0);
    ASSERT_EQ(::mkdir((base_ + "/.handover-consent.lock").c_str(), 0700), 0);
    const std::optional<HandoverGrant> marked = store.markInterrupted("s1", "drift");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->status, "interrupted");
    EXPECT_EQ(store.currentGrant("s1")->status, "active") << "not stored";
    EXPECT_THROW(store.revoke("s1"), SystemError) << "revoke reports what markInterrupted swallows";

    HandoverConsentStore nowhere(tmp_ / "file/child", clock_, ::getuid());
    testing::writeRaw(tmp_ / "file", "x");
    EXPECT_EQ(nowhere.markInterrupted("s1", "drift"), std::nullopt);
}

TEST_F(HandoverConsentStoreTest, WritersInSeveralProcessesLoseNothing) {
    constexpr int kProcesses = 6;
    HandoverConsentStore store = makeStore();
    store.grant("shared", "*", std::nullopt, 600, "op");
    const std::vector<int> codes = testing::raceInChildren(kProcesses, [&](int p) {
        HandoverConsentStore own = makeStore();
        for (int i = 0; i < 3; ++i) {
            own.grant("s" + std::to_string(p) + "-" + std::to_string(i), "Safari", std::nullopt, 60, "op");
        }
        if (p == 0) (void)own.revoke("shared");
        return 0;
    });
    for (const int code : codes) EXPECT_EQ(code, 0);

    const Json stored = parseJson(testing::readRaw(consentFile()).value());
    EXPECT_EQ(stored.size(), static_cast<size_t>(kProcesses * 3 + 1));
    EXPECT_EQ(stored["shared"]["status"], "revoked") << "the revocation was not lost";
}

TEST(HandoverGrantTest, JsonRoundTripAndRequiredKeys) {
    HandoverGrant grant{.grantId = "hov_01234567-89a",
                        .sessionId = "s1",
                        .allowedApp = "Safari",
                        .allowedWindowId = "w1",
                        .grantedBy = "op",
                        .createdAt = 1.5,
                        .expiresAt = 2.5,
                        .status = "whatever",
                        .interruptionReason = "r"};
    EXPECT_EQ(handoverGrantFromJson(toJson(grant)), grant);
    grant.allowedWindowId.reset();
    grant.interruptionReason.reset();
    const Json json = toJson(grant);
    EXPECT_FALSE(json.contains("allowedWindowId"));
    EXPECT_FALSE(json.contains("interruptionReason"));
    EXPECT_EQ(handoverGrantFromJson(json), grant);
    for (const char* key :
         {"grantId", "sessionId", "allowedApp", "grantedBy", "createdAt", "expiresAt", "status"}) {
        SCOPED_TRACE(key);
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW((void)handoverGrantFromJson(missing), std::invalid_argument);
    }
    Json textTime = json;
    textTime["createdAt"] = "1.5";
    EXPECT_THROW((void)handoverGrantFromJson(textTime), std::invalid_argument);
}

}  // namespace
}  // namespace kestrane
