#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>

#include "core/CommanderContracts.h"
#include "core/JsonDecoding.h"

namespace kestrane {
namespace {

// Independent oracle for the allow-roots digest.
std::string opensslSha256(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    char buf[3];
    for (unsigned char byte : digest) {
        std::snprintf(buf, sizeof buf, "%02x", byte);
        hex += buf;
    }
    return hex;
}

CommanderProfileConfig sampleConfig(int64_t maxProcesses) {
    return CommanderProfileConfig::make({"/work/a", "/work/b"}, true, false, std::set<std::string>{"fs_read"},
                                        maxProcesses, "default", false, true, true,
                                        ProcessSandboxMode::strict, false, true);
}

TEST(CommanderToolNamesTest, FourteenNamesInOrder) {
    const auto& all = CommanderToolNames::all();
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all.front(), "fs_read");
    EXPECT_EQ(all.back(), "desktop_clipboard_write");
    EXPECT_EQ(CommanderToolNames::allSet().size(), 14u);
    EXPECT_TRUE(CommanderToolNames::allSet().count("proc_stdin"));
    EXPECT_EQ(CommanderMemoryToolNames::all(),
              (std::vector<std::string>{"kestrane_memory_list", "kestrane_memory_upsert",
                                        "kestrane_memory_delete"}));
    EXPECT_EQ(CommanderMemoryToolNames::allSet().size(), 3u);
}

TEST(ProcessSandboxModeTest, OnlyTheExactTextsAreModes) {
    EXPECT_EQ(processSandboxModeFromString("disabled"), ProcessSandboxMode::disabled);
    EXPECT_EQ(processSandboxModeFromString("auto"), ProcessSandboxMode::automatic);
    EXPECT_EQ(processSandboxModeFromString("strict"), ProcessSandboxMode::strict);
    EXPECT_FALSE(processSandboxModeFromString("Strict"));
    EXPECT_FALSE(processSandboxModeFromString("automatic"));
}

TEST(CommanderProfileConfigTest, ConstructorRaisesTheProcessLimitToOne) {
    struct Case {
        int64_t given;
        int64_t stored;
    };
    constexpr Case cases[] = {{0, 1}, {-5, 1}, {INT64_MIN, 1}, {1, 1}, {8, 8}, {INT64_MAX, INT64_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(sampleConfig(c.given).maxConcurrentProcesses, c.stored);
    }
}

TEST(CommanderProfileConfigTest, JsonRoundTripsAndReadsWithoutClamping) {
    CommanderProfileConfig config = sampleConfig(8);
    EXPECT_EQ(commanderProfileConfigFromJson(parseJson(writeJson(toJson(config)))), config);

    Json json = toJson(config);
    EXPECT_EQ(json["processSandboxMode"], "strict");
    json["maxConcurrentProcesses"] = 0;
    EXPECT_EQ(commanderProfileConfigFromJson(json).maxConcurrentProcesses, 0);

    // Absent or null allowedTools reads as absent, and absent is not written.
    json.erase("allowedTools");
    EXPECT_FALSE(commanderProfileConfigFromJson(json).allowedTools.has_value());
    json["allowedTools"] = nullptr;
    EXPECT_FALSE(commanderProfileConfigFromJson(json).allowedTools.has_value());
    config.allowedTools.reset();
    EXPECT_FALSE(toJson(config).contains("allowedTools"));
}

TEST(CommanderProfileConfigTest, AllowedToolsCompareAsSets) {
    Json json = toJson(sampleConfig(2));
    json["allowedTools"] = {"fs_write", "fs_read", "fs_write"};
    CommanderProfileConfig read = commanderProfileConfigFromJson(json);
    EXPECT_EQ(read.allowedTools, (std::set<std::string>{"fs_read", "fs_write"}));
}

TEST(CommanderProfileConfigTest, ReadingRefusesMissingKeysAndBadValues) {
    const Json good = toJson(sampleConfig(2));
    struct Case {
        std::string_view name;
        std::string_view key;
        Json value;  // discarded when `remove`
        bool remove;
        JsonDecodeError::Kind kind;
    };
    const Case cases[] = {
        {"no usePermissionGrants", "usePermissionGrants", nullptr, true, JsonDecodeError::Kind::keyNotFound},
        {"no allowRoots", "allowRoots", nullptr, true, JsonDecodeError::Kind::keyNotFound},
        {"mode in capitals", "processSandboxMode", "Strict", false, JsonDecodeError::Kind::dataCorrupted},
        {"limit as text", "maxConcurrentProcesses", "8", false, JsonDecodeError::Kind::typeMismatch},
        {"limit with a fraction", "maxConcurrentProcesses", 1.5, false, JsonDecodeError::Kind::dataCorrupted},
        {"root not text", "allowRoots", Json::array({"/a", 3}), false, JsonDecodeError::Kind::typeMismatch},
        {"flag as number", "allowClipboard", 1, false, JsonDecodeError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = good;
        if (c.remove) {
            json.erase(std::string(c.key));
        } else {
            json[std::string(c.key)] = c.value;
        }
        try {
            (void)commanderProfileConfigFromJson(json);
            ADD_FAILURE() << "read succeeded";
        } catch (const JsonDecodeError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.key(), c.key);
        }
    }
}

TEST(AllowRootsDigestTest, SortedJoinedWithLineFeedsAndOrderIndependent) {
    const std::string ab = CommanderProfileConfig::computeAllowRootsDigest({"/a", "/b"});
    EXPECT_EQ(ab, opensslSha256("/a\n/b"));
    EXPECT_EQ(CommanderProfileConfig::computeAllowRootsDigest({"/b", "/a"}), ab);
    EXPECT_EQ(CommanderProfileConfig::computeAllowRootsDigest({"/c", "/a", "/b"}),
              CommanderProfileConfig::computeAllowRootsDigest({"/b", "/c", "/a"}));
    // Empty list: the digest of empty input, not "".
    EXPECT_EQ(CommanderProfileConfig::computeAllowRootsDigest({}), opensslSha256(""));
    EXPECT_EQ(CommanderProfileConfig::computeAllowRootsDigest({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Duplicates stay and no line feed at the end.
    EXPECT_EQ(CommanderProfileConfig::computeAllowRootsDigest({"/a", "/a"}), opensslSha256("/a\n/a"));
    EXPECT_EQ(CommanderProfileConfig::computeAllowRootsDigest({"/a"}), opensslSha256("/a"));
}

TEST(AllowRootsDigestTest, OrdersByScalarValuesAfterNormalisation) {
    // "/e\u0301" (decomposed) normalises to "/\u00e9", which sorts after "/z";
    // by raw bytes it would sort before it. The texts themselves are hashed unchanged.
    const std::string decomposed = "/e\xcc\x81";
    EXPECT_EQ(CommanderProfileConfig::computeAllowRootsDigest({decomposed, "/z"}),
              opensslSha256("/z\n" + decomposed));
    // Scalar order, not UTF-16 order: U+FF61 sorts before U+1F600.
    const std::string halfwidth = "/\xef\xbd\xa1";
    const std::string emoji = "/\xf0\x9f\x98\x80";
    EXPECT_EQ(CommanderProfileConfig::computeAllowRootsDigest({emoji, halfwidth}),
              opensslSha256(halfwidth + "\n" + emoji));
}

TEST(ScreenshotCaptureRequestTest, ConstructorClampsTheLongestEdge) {
    struct Case {
        int64_t given;
        int64_t stored;
    };
    constexpr Case cases[] = {{10, 64},     {63, 64},     {64, 64}, {65, 65},        {1920, 1920},
                              {1921, 1920}, {5000, 1920}, {-1, 64}, {INT64_MIN, 64}, {INT64_MAX, 1920}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(
            ScreenshotCaptureRequest::make(ScreenshotScope::display, std::nullopt, std::nullopt, c.given)
                .maxEdge,
            c.stored);
    }
}

TEST(ScreenshotCaptureRequestTest, JsonWritesOptionalsOnlyWhenPresent) {
    auto bare = ScreenshotCaptureRequest::make(ScreenshotScope::display, std::nullopt, std::nullopt, 800);
    EXPECT_EQ(writeJson(toJson(bare)), R"({"maxEdge":800,"scope":"display"})");
    auto full = ScreenshotCaptureRequest::make(ScreenshotScope::window, "w-1", 4294967295u, 800);
    EXPECT_EQ(screenshotCaptureRequestFromJson(parseJson(writeJson(toJson(full)))), full);

    // Reading keeps maxEdge unclamped; a display id beyond 32 bits fails.
    Json json = parseJson(R"({"scope":"window","maxEdge":5,"windowId":null})");
    ScreenshotCaptureRequest read = screenshotCaptureRequestFromJson(json);
    EXPECT_EQ(read.maxEdge, 5);
    EXPECT_FALSE(read.windowId.has_value());
    json["displayId"] = 4294967296LL;
    EXPECT_THROW((void)screenshotCaptureRequestFromJson(json), JsonDecodeError);
    json["displayId"] = -1;
    EXPECT_THROW((void)screenshotCaptureRequestFromJson(json), JsonDecodeError);
    EXPECT_THROW((void)screenshotCaptureRequestFromJson(parseJson(R"({"scope":"screen","maxEdge":5})")),
                 JsonDecodeError);
}

TEST(ScreenshotArtifactTest, JsonRoundTripRequiresEveryKey) {
    ScreenshotArtifact artifact{.pngBase64 = "iVBORw0KGgo=",
                                .width = 640,
                                .height = 480,
                                .byteCount = 8,
                                .sha256 = std::string(64, 'a'),
                                .scope = ScreenshotScope::window,
                                .targetId = "w-7"};
    Json json = toJson(artifact);
    EXPECT_EQ(screenshotArtifactFromJson(parseJson(writeJson(json))), artifact);
    for (const auto& [key, value] : json.items()) {
        SCOPED_TRACE(key);
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW((void)screenshotArtifactFromJson(missing), JsonDecodeError);
    }
}

}  // namespace
}  // namespace kestrane
