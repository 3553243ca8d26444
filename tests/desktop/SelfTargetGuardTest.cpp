#include <gtest/gtest.h>

#include "core/RemoteError.h"
#include "desktop/SelfTargetGuard.h"

namespace kestrane {
namespace {

constexpr int32_t kSelf = 777;

struct PidCase {
    const char* name;
    int32_t pid;
    std::optional<std::string> bundleId;
    bool self;
};

TEST(SelfTargetGuardTest, AHelperProcessCountsAsThisProgramWhileRegistered) {
    constexpr int32_t kHelper = 31337;
    ResolvedApp helper;
    helper.pid = kHelper;
    helper.name = "kestrane";  // not named by AT-SPI: only the pid tells
    EXPECT_FALSE(SelfTargetGuard::isSelfTarget(helper, kSelf));
    SelfTargetGuard::registerHelperProcess(kHelper);
    SelfTargetGuard::registerHelperProcess(kHelper);  // counted: one unregistration leaves it
    EXPECT_TRUE(SelfTargetGuard::isSelfTarget(helper, kSelf));
    EXPECT_TRUE(SelfTargetGuard::isSelfTarget(kHelper, std::string("org.example.other"), kSelf));
    EXPECT_THROW(SelfTargetGuard::assertNotSelfTarget(helper, kSelf), RemoteError);
    EXPECT_FALSE(SelfTargetGuard::isSelfTarget(kHelper + 1, std::nullopt, kSelf));
    SelfTargetGuard::unregisterHelperProcess(kHelper);
    EXPECT_TRUE(SelfTargetGuard::isHelperProcess(kHelper));
    SelfTargetGuard::unregisterHelperProcess(kHelper);
    EXPECT_FALSE(SelfTargetGuard::isSelfTarget(helper, kSelf));
}

TEST(SelfTargetGuardTest, ProcessIdAndBundleIdRule) {
    const PidCase cases[] = {
        {.name = "own pid without bundle", .pid = kSelf, .bundleId = std::nullopt, .self = true},
        {.name = "own pid, foreign bundle", .pid = kSelf, .bundleId = "com.example.editor", .self = true},
        {.name = "other pid without bundle", .pid = 12, .bundleId = std::nullopt, .self = false},
        {.name = "application id", .pid = 12, .bundleId = "com.orvanto.kestrane", .self = true},
        {.name = "package id", .pid = 12, .bundleId = "orvanto-kestrane", .self = true},
        {.name = "capitals, blank and line break",
         .pid = 12,
         .bundleId = " COM.Orvanto.KESTRANE\n",
         .self = true},
        {.name = "longer dotted id is not a prefix match",
         .pid = 12,
         .bundleId = "com.orvanto.kestrane.helper",
         .self = false},
        {.name = "display name is not a bundle id", .pid = 12, .bundleId = "Orvanto Kestrane", .self = false},
        {.name = "empty bundle id", .pid = 12, .bundleId = "", .self = false},
    };
    for (const PidCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SelfTargetGuard::isSelfTarget(c.pid, c.bundleId, kSelf), c.self);

        ElementLocator locator;
        locator.refId = "@s1:e1";
        locator.targetPid = c.pid;
        locator.bundleId = c.bundleId;
        EXPECT_EQ(SelfTargetGuard::isSelfTarget(locator, kSelf), c.self);
        if (c.self) {
            EXPECT_THROW(SelfTargetGuard::assertNotSelfTarget(locator, kSelf), RemoteError);
            EXPECT_THROW(SelfTargetGuard::assertNotSelfTarget(c.pid, c.bundleId, kSelf), RemoteError);
        } else {
            EXPECT_NO_THROW(SelfTargetGuard::assertNotSelfTarget(locator, kSelf));
            EXPECT_NO_THROW(SelfTargetGuard::assertNotSelfTarget(c.pid, c.bundleId, kSelf));
        }
    }
}

struct AppCase {
    const char* name;
    int32_t pid;
    std::string appName;
    std::optional<std::string> bundleId;
    bool self;
};

TEST(SelfTargetGuardTest, ResolvedApplicationAlsoChecksNamesWithoutBundleId) {
    const AppCase cases[] = {
        {.name = "own pid", .pid = kSelf, .appName = "", .bundleId = std::nullopt, .self = true},
        {.name = "display name",
         .pid = 5,
         .appName = "Orvanto Kestrane",
         .bundleId = std::nullopt,
         .self = true},
        {.name = "display name padded, other case",
         .pid = 5,
         .appName = "\t orvanto KESTRANE ",
         .bundleId = std::nullopt,
         .self = true},
        {.name = "package id as name",
         .pid = 5,
         .appName = "orvanto-kestrane",
         .bundleId = std::nullopt,
         .self = true},
        {.name = "application id as name",
         .pid = 5,
         .appName = "com.orvanto.kestrane",
         .bundleId = std::nullopt,
         .self = true},
        {.name = "name with a foreign bundle id",
         .pid = 5,
         .appName = "Orvanto Kestrane",
         .bundleId = "com.example.other",
         .self = false},
        {.name = "protected bundle id, harmless name",
         .pid = 5,
         .appName = "Editor",
         .bundleId = "com.orvanto.kestrane",
         .self = true},
        {.name = "name containing the product name",
         .pid = 5,
         .appName = "Orvanto Kestrane Helper",
         .bundleId = std::nullopt,
         .self = false},
        {.name = "ordinary app", .pid = 5, .appName = "TextEdit", .bundleId = std::nullopt, .self = false},
    };
    for (const AppCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResolvedApp app;
        app.pid = c.pid;
        app.name = c.appName;
        app.bundleId = c.bundleId;
        EXPECT_EQ(SelfTargetGuard::isSelfTarget(app, kSelf), c.self);
        if (c.self) {
            EXPECT_THROW(SelfTargetGuard::assertNotSelfTarget(app, kSelf), RemoteError);
        } else {
            EXPECT_NO_THROW(SelfTargetGuard::assertNotSelfTarget(app, kSelf));
        }
    }
}

TEST(SelfTargetGuardTest, LocatorsNeverConsultNames) {
    // A locator has no name; the pid overload with the display name as bundle
    // id is the closest a caller can get, and it passes.
    EXPECT_FALSE(SelfTargetGuard::isSelfTarget(5, std::optional<std::string>("orvanto kestrane"), kSelf));
}

TEST(SelfTargetGuardTest, RefusalCarriesTheRemoteErrorValues) {
    ResolvedApp app;
    app.pid = kSelf;
    try {
        SelfTargetGuard::assertNotSelfTarget(app, kSelf);
        FAIL() << "expected a refusal";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.code(), RemoteErrorCode::selfTargetForbidden);
        EXPECT_EQ(error.codeText(), "ERR_SELF_TARGET_FORBIDDEN");
        EXPECT_EQ(error.httpStatus(), 403);
        EXPECT_EQ(error.jsonRpcCode(), -32010);
        EXPECT_EQ(error.cliExitCode(), 77);
        EXPECT_STREQ(error.what(), "Targeting com.orvanto.kestrane or its approval HUD is forbidden.");
        EXPECT_EQ(error.reason(), error.what());
    }
}

TEST(SelfTargetGuardTest, ProtectedBundleIdsAreExactlyTheTwoIdentities) {
    EXPECT_EQ(SelfTargetGuard::protectedBundleIds(),
              (std::set<std::string, std::less<>>{"com.orvanto.kestrane", "orvanto-kestrane"}));
}

}  // namespace
}  // namespace kestrane
