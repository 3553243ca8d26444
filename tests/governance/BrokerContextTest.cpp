#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "GovernanceTestFiles.h"
#include "governance/BrokerContext.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr std::string_view kConversation = "0b7f3c2e-1d2a-4f5b-9c8d-7e6f5a4b3c2d";
constexpr std::string_view kTurn = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr std::string_view kRun = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
constexpr std::string_view kCorrelation = "99999999-8888-4777-a666-555555555555";

const std::string kGuidance =
    "Next: fix the file named by ORVANTO_MCP_BROKER_CONTEXT so this user owns it and its mode is 0600, or "
    "unset "
    "ORVANTO_MCP_BROKER_CONTEXT. Orvanto Kestrane starts without a broker file. An invalid file stops "
    "startup.";

Json validContextJson() {
    return Json{
        {"tenant_id", "tenant-1"},
        {"space_id", "space-1"},
        {"conversation_id", kConversation},
        {"turn_id", kTurn},
        {"run_id", kRun},
        {"agent_id", "agent-1"},
        {"correlation_id", kCorrelation},
        {"fencing_token", "17"},
    };
}

std::string unavailable(std::string_view reason) {
    return "[mcp_broker_unavailable] Broker unavailable: " + std::string(reason) + ". " + kGuidance;
}

template <typename F>
BrokerError catchBrokerError(F&& body) {
    try {
        body();
    } catch (const BrokerError& error) {
        return error;
    }
    ADD_FAILURE() << "no BrokerError";
    return BrokerError::unavailable("none");
}

// ---------------------------------------------------------------------------
// parse

TEST(BrokerContextParseTest, ReadsSnakeAndCamelMembers) {
    Json json = validContextJson();
    json["tenantId"] = 5;  // not text: the snake_case member is used
    json["spaceId"] = "space-camel";
    json["capability_id"] = "ffffffff-ffff-4fff-bfff-ffffffffffff";
    json["runner_id"] = "runner";
    json["databaseUrl"] = "postgres://x";
    json["version"] = 3;
    const BrokerContext context = BrokerContext::parse(writeJson(json));
    EXPECT_EQ(context.tenantId, "tenant-1");
    EXPECT_EQ(context.spaceId, "space-camel");
    EXPECT_EQ(context.fencingToken, "17");
    EXPECT_EQ(context.capabilityId, "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(context.runnerId, "runner");
    EXPECT_EQ(context.databaseUrl, "postgres://x");
    EXPECT_EQ(context.version, 3);
    EXPECT_EQ(context.effectivePolicy, EffectivePolicy());
}

TEST(BrokerContextParseTest, FencingTokenNumberIsTextOfItsValueNotItsSpelling) {
    struct Case {
        std::string_view number;
        std::string_view token;
    };
    constexpr Case kCases[] = {
        {"1", "1"},
        {"1.0", "1"},
        {"7.0", "7"},
        {"1e1", "10"},
        {"9.2e18", "9200000000000000000"},
        {"1e19", "1e+19"},
        {"1.5", "1.5"},
        {"\"1\"", "1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.number);
        Json json = validContextJson();
        json.erase("fencing_token");
        std::string text = writeJson(json);
        text.insert(text.size() - 1, ",\"fencingToken\":" + std::string(c.number));
        EXPECT_EQ(BrokerContext::parse(text).fencingToken, c.token);
    }
}

TEST(BrokerContextParseTest, FencingTokenSourcesInOrder) {
    struct Case {
        std::string_view label;
        Json members;
        std::optional<std::string> token;
    };
    const Case kCases[] = {
        {"camel text first", {{"fencingToken", "a"}, {"fencing_token", "b"}}, "a"},
        {"snake text beats a camel number", {{"fencingToken", 5}, {"fencing_token", "b"}}, "b"},
        {"camel number beats a snake number", {{"fencingToken", 5}, {"fencing_token", 6}}, "5"},
        {"snake number", {{"fencingToken", nullptr}, {"fencing_token", 42}}, "42"},
        {"empty text is a token", {{"fencing_token", ""}}, ""},
        {"boolean true", {{"fencingToken", true}}, "1"},
        {"fraction", {{"fencingToken", 2.5}}, "2.5"},
        {"large unsigned",
         {{"fencingToken", Json(uint64_t{18446744073709551615ull})}},
         "18446744073709551615"},
        {"missing", Json::object(), std::nullopt},
        {"null and object only",
         {{"fencingToken", nullptr}, {"fencing_token", Json::object()}},
         std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        Json json = validContextJson();
        json.erase("fencing_token");
        for (const auto& [key, value] : c.members.items()) json[key] = value;
        if (c.token) {
            EXPECT_EQ(BrokerContext::parse(writeJson(json)).fencingToken, *c.token);
        } else {
            const BrokerError error = catchBrokerError([&] { (void)BrokerContext::parse(writeJson(json)); });
            EXPECT_EQ(error.reason(), "Context JSON missing required fencing_token");
        }
    }
}

TEST(BrokerContextParseTest, MissingOrEmptyIdentityIsUnavailable) {
    const std::string reason =
        "Context JSON missing required identity fields (tenant_id, space_id, conversation_id, turn_id, "
        "run_id, "
        "agent_id, correlation_id)";
    for (std::string_view key :
         {"tenant_id", "space_id", "conversation_id", "turn_id", "run_id", "agent_id", "correlation_id"}) {
        SCOPED_TRACE(key);
        Json missing = validContextJson();
        missing.erase(std::string(key));
        EXPECT_EQ(
            catchBrokerError([&] { (void)BrokerContext::parse(writeJson(missing)); }).errorDescription(),
            unavailable(reason));
        Json empty = validContextJson();
        empty[std::string(key)] = "";
        EXPECT_EQ(catchBrokerError([&] { (void)BrokerContext::parse(writeJson(empty)); }).reason(), reason);
    }
    // An empty camelCase text wins over a good snake_case one, and is empty.
    Json json = validContextJson();
    json["agentId"] = "";
    EXPECT_EQ(catchBrokerError([&] { (void)BrokerContext::parse(writeJson(json)); }).reason(), reason);
    // Blanks are a value for the free-text fields.
    json = validContextJson();
    json["agent_id"] = "  ";
    EXPECT_EQ(BrokerContext::parse(writeJson(json)).agentId, "  ");
}

TEST(BrokerContextParseTest, NotAnObjectIsUnavailable) {
    for (std::string_view data : {"", "   \n", "[]", "{", "\"x\"", "\xff{}"}) {
        SCOPED_TRACE(data);
        EXPECT_EQ(catchBrokerError([&] { (void)BrokerContext::parse(data); }).reason(),
                  "Context file does not contain a valid JSON object");
    }
}

TEST(BrokerContextParseTest, UnattributableNamesEveryBadFieldInOrder) {
    Json json = validContextJson();
    json["turn_id"] = "not-a-uuid";
    json["run_id"] = "run_0123456789abcdef0123456789abcdef";
    const BrokerError error = catchBrokerError([&] { (void)BrokerContext::parse(writeJson(json)); });
    EXPECT_EQ(error.errorCase(), BrokerError::Case::brokerUnattributable);
    EXPECT_EQ(error.reasonCode(), "mcp_broker_unattributable");
    EXPECT_EQ(error.fields(), (std::vector<std::string>{"turn_id", "run_id"}));
    const std::string detail =
        "Canonical UUID check failed for turn_id, run_id \xE2\x80\x94 the broker context holds the "
        "conversation/evidence uuid form; the dispatch/runner form is text shaped run_<32 hex> and is what "
        "the "
        "board shows in current_dispatch.run_id";
    EXPECT_EQ(error.detail(), detail);
    EXPECT_EQ(error.errorDescription(),
              "[mcp_broker_unattributable] Broker unattributable on fields [turn_id, run_id]: " + detail +
                  ". " + kGuidance);

    // An empty capability id is present, so it is checked (and fails).
    json = validContextJson();
    json["capability_id"] = "";
    EXPECT_EQ(catchBrokerError([&] { (void)BrokerContext::parse(writeJson(json)); }).fields(),
              std::vector<std::string>{"capability_id"});
}

TEST(BrokerContextParseTest, CanonicalUuidForm) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    constexpr Case kCases[] = {
        {"0b7f3c2e-1d2a-4f5b-9c8d-7e6f5a4b3c2d", true},
        {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", true},  // no version bits are checked
        {"0b7f3c2e1d2a4f5b9c8d7e6f5a4b3c2d", false},
        {"{0b7f3c2e-1d2a-4f5b-9c8d-7e6f5a4b3c2}", false},
        {"0b7f3c2e-1d2a-4f5b-9c8d-7e6f5a4b3c2", false},
        {"0b7f3c2e-1d2a-4f5b-9c8d-7e6f5a4b3c2dd", false},
        {"0b7f3c2e-1d2a-4f5b-9c8d_7e6f5a4b3c2d", false},
        {"gb7f3c2e-1d2a-4f5b-9c8d-7e6f5a4b3c2d", false},
        {"                                    ", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BrokerContext::isValidCanonicalUUID(c.text), c.valid);
    }
}

TEST(BrokerContextParseTest, PolicyMemberAndVersion) {
    Json json = validContextJson();
    json["effectivePolicy"] = nullptr;  // present: hides the snake_case member
    json["effective_policy"] = Json{{"per_turn_call_budget", 3}};
    EXPECT_EQ(BrokerContext::parse(writeJson(json)).perTurnCallBudget(), 32);

    json.erase("effectivePolicy");
    EXPECT_EQ(BrokerContext::parse(writeJson(json)).perTurnCallBudget(), 3);

    struct VersionCase {
        Json value;
        int64_t version;
    };
    const VersionCase kVersions[] = {
        {Json(), 1}, {Json("2"), 1}, {Json(2.5), 1}, {Json(2.0), 2}, {Json(7), 7}, {Json(1e300), 1},
    };
    for (const auto& c : kVersions) {
        SCOPED_TRACE(c.value.dump());
        Json withVersion = validContextJson();
        if (!c.value.is_null()) withVersion["version"] = c.value;
        EXPECT_EQ(BrokerContext::parse(writeJson(withVersion)).version, c.version);
    }
}

// ---------------------------------------------------------------------------
// derived values

TEST(BrokerContextDerivedTest, FencingTokenInt) {
    struct Case {
        std::string_view token;
        std::optional<int64_t> value;
    };
    constexpr Case kCases[] = {
        {"007", 7},
        {"-3", -3},
        {"+4", 4},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {" 1", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.token);
        BrokerContext context = BrokerContext::parse(writeJson(validContextJson()));
        context.fencingToken = std::string(c.token);
        EXPECT_EQ(context.fencingTokenInt(), c.value);
    }
}

TEST(BrokerContextDerivedTest, BrokerIdCoversTheTurnButNotTenantOrAgent) {
    const BrokerContext base = BrokerContext::parse(writeJson(validContextJson()));
    const std::string id = base.brokerId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    BrokerContext other = base;
    other.tenantId = "another";
    other.agentId = "another";
    EXPECT_EQ(other.brokerId(), id);
    other.fencingToken = "18";
    EXPECT_NE(other.brokerId(), id);
}

TEST(BrokerContextDerivedTest, AdmissionHoldsTheIdentityTexts) {
    Json json = validContextJson();
    json["runner_id"] = "r";
    json["database_url"] = "db";
    const AnyCodableMap admission = BrokerContext::parse(writeJson(json)).admission();
    std::vector<std::string> keys;
    for (const auto& [key, value] : admission) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"agent_id", "conversation_id", "correlation_id", "fencing_token",
                                        "run_id", "runner_id", "space_id", "tenant_id", "turn_id"}));
    EXPECT_EQ(admission.at("fencing_token"), AnyCodable("17"));
}

TEST(BrokerContextDerivedTest, MakeRunsTheIdentityCheck) {
    EXPECT_NO_THROW((void)BrokerContext::make("t", "s", std::string(kConversation), std::string(kTurn),
                                              std::string(kRun), "a", std::string(kCorrelation), "1"));
    const BrokerError error = catchBrokerError([&] {
        (void)BrokerContext::make("t", "s", "bad", std::string(kTurn), std::string(kRun), "a", "bad", "1");
    });
    EXPECT_EQ(error.fields(), (std::vector<std::string>{"conversation_id", "correlation_id"}));
}

// ---------------------------------------------------------------------------
// errors

TEST(BrokerErrorTest, JsonFormHasExactlyOneCase) {
    const BrokerError unattributable = BrokerError::unattributable({"turn_id"}, "d");
    EXPECT_EQ(writeJson(toJson(unattributable)),
              R"({"brokerUnattributable":{"detail":"d","fields":["turn_id"]}})");
    EXPECT_EQ(brokerErrorFromJson(toJson(unattributable)), unattributable);
    const BrokerError unavailableError = BrokerError::unavailable("r");
    EXPECT_EQ(brokerErrorFromJson(parseJson(R"({"brokerUnavailable":{"reason":"r"},"other":1})")),
              unavailableError);

    for (std::string_view json :
         {R"({})", R"({"other":1})", R"({"brokerUnavailable":{"reason":"r"},"brokerUnattributable":{}})"}) {
        SCOPED_TRACE(json);
        try {
            (void)brokerErrorFromJson(parseJson(json));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    EXPECT_THROW((void)brokerErrorFromJson(parseJson(R"({"brokerUnavailable":{}})")), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// loading files

class BrokerContextLoadTest : public ::testing::Test {
  protected:
    std::string writeContext(const std::string& name, const std::string& data, mode_t mode = 0600) {
        const std::string path = dir_ / name;
        writeFile(path, data, mode);
        return path;
    }
    std::string validFile(const std::string& name = "context.json") {
        return writeContext(name, writeJson(validContextJson()));
    }
    BrokerError loadError(const std::string& path, const BrokerContextLoadHooks& hooks = {}) {
        return catchBrokerError([&] { (void)BrokerContext::loadFromFile(path, ::getuid(), env_, hooks); });
    }

    TempDir dir_;
    MapEnvironment env_;
};

TEST_F(BrokerContextLoadTest, LoadsAValidPrivateFile) {
    const std::string path = validFile();
    const BrokerContext context = BrokerContext::loadFromFile(path, ::getuid(), env_);
    EXPECT_EQ(context.tenantId, "tenant-1");

    env_.set("ORVANTO_MCP_BROKER_CONTEXT", "  " + path + "\n");
    EXPECT_EQ(BrokerContext::loadFromEnvironment(env_, ::getuid()), context);
}

TEST_F(BrokerContextLoadTest, EnvironmentWithoutAPathIsUnavailable) {
    const std::string reason = "ORVANTO_MCP_BROKER_CONTEXT environment variable is not set or empty";
    EXPECT_EQ(catchBrokerError([&] { (void)BrokerContext::loadFromEnvironment(env_, ::getuid()); }).reason(),
              reason);
    env_.set("ORVANTO_MCP_BROKER_CONTEXT", " \t \n");
    EXPECT_EQ(catchBrokerError([&] { (void)BrokerContext::loadFromEnvironment(env_, ::getuid()); }).reason(),
              reason);
}

TEST_F(BrokerContextLoadTest, ModeMustBeExactly0600) {
    const std::string data = writeJson(validContextJson());
    struct Case {
        mode_t mode;
        std::string_view shown;
    };
    constexpr Case kCases[] = {
        {0644, "0o0644"}, {0640, "0o0640"}, {0400, "0o0400"}, {0700, "0o0700"}, {0602, "0o0602"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.shown);
        const std::string path = writeContext("mode-" + std::string(c.shown) + ".json", data, c.mode);
        EXPECT_EQ(loadError(path).errorDescription(),
                  unavailable("Insecure context file permissions: " + std::string(c.shown) +
                              " (strictly requires 0o0600 / S_IRUSR | S_IWUSR)"));
    }
}

TEST_F(BrokerContextLoadTest, PathChecks) {
    const std::string target = validFile();
    const std::string link = dir_ / "link.json";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(loadError(link).reason(), "Context file is a symbolic link: '" + link + "'");

    EXPECT_EQ(loadError(dir_.path()).reason(), "Context path is not a regular file: '" + dir_.path() + "'");

    const std::string missing = dir_ / "missing.json";
    EXPECT_EQ(loadError(missing).reason(), "Context file not found or inaccessible at '" + missing +
                                               "' (errno: " + std::to_string(ENOENT) + ")");

    const std::string empty = writeContext("empty.json", "");
    EXPECT_EQ(loadError(empty).reason(), "Context file is empty at '" + empty + "'");

    const std::string array = writeContext("array.json", "[1]");
    EXPECT_EQ(loadError(array).reason(), "Context file does not contain a valid JSON object");

    EXPECT_EQ(
        catchBrokerError([&] { (void)BrokerContext::loadFromFile(target, ::getuid() + 1, env_); }).reason(),
        "Context file ownership mismatch: expected UID " + std::to_string(::getuid() + 1) + ", got " +
            std::to_string(::getuid()));
}

// Whether the guidance follows is the error's own flag, not a search of its
// text: a path that reads "Next: " keeps the guidance, and the one reason
// with a step of its own (a file far too large to be a context) stands
// without it.
TEST_F(BrokerContextLoadTest, OnlyAReasonWithItsOwnStepDropsTheGuidance) {
    ASSERT_EQ(makeDirectories(dir_ / "Next: ask", 0700), 0);
    const std::string empty = writeContext("Next: ask/context.json", "");
    EXPECT_EQ(loadError(empty).errorDescription(), unavailable("Context file is empty at '" + empty + "'"));

    const std::string large = writeContext("large.json", "");
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(BrokerContext::maxContextFileBytes) + 1), 0);
    const BrokerError error = loadError(large);
    EXPECT_EQ(error.nextStep(), BrokerError::NextStep::inReason);
    EXPECT_EQ(error.errorDescription(), "[mcp_broker_unavailable] Broker unavailable: " + error.reason());
    EXPECT_EQ(error.errorDescription().find(kGuidance), std::string::npos);
    EXPECT_NE(error.reason().find("' is larger than " + std::to_string(BrokerContext::maxContextFileBytes) +
                                  " bytes, so it is not a broker context. Next: point ORVANTO_MCP_BROKER_CONTEXT"),
              std::string::npos)
        << error.reason();
}

TEST_F(BrokerContextLoadTest, PathIsStandardisedBeforeUseAndInMessages) {
    const std::string path = validFile();
    EXPECT_NO_THROW(
        (void)BrokerContext::loadFromFile(dir_.path() + "//./sub/../context.json", ::getuid(), env_));

    env_.set("HOME", dir_.path());
    EXPECT_EQ(BrokerContext::loadFromFile("~/context.json", ::getuid(), env_).tenantId, "tenant-1");

    const std::string messy = dir_.path() + "/./nothing//here.json/";
    EXPECT_EQ(loadError(messy).reason(), "Context file not found or inaccessible at '" + dir_.path() +
                                             "/nothing/here.json' (errno: " + std::to_string(ENOENT) + ")");
}

TEST_F(BrokerContextLoadTest, OpenedDescriptorIsCheckedAgain) {
    const std::string path = validFile();

    // Loosened between the path checks and the open.
    BrokerContextLoadHooks loosen{[&] { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); }};
    EXPECT_EQ(loadError(path, loosen).reason(),
              "Descriptor security verification failed on opened context file");

    // Swapped for a link to a good file: the no-follow open refuses it.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::string other = validFile("other.json");
    BrokerContextLoadHooks swap{[&] {
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
    }};
    EXPECT_EQ(loadError(path, swap).reason(),
              "Failed to open context file descriptor (errno: " + std::to_string(ELOOP) + ")");

    // Swapped for a directory.
    const std::string third = validFile("third.json");
    BrokerContextLoadHooks toDirectory{[&] {
        ASSERT_EQ(::unlink(third.c_str()), 0);
        ASSERT_EQ(::mkdir(third.c_str(), 0600), 0);
    }};
    EXPECT_EQ(loadError(third, toDirectory).reason(),
              "Descriptor security verification failed on opened context file");
}

TEST_F(BrokerContextLoadTest, ForeignOwnerIsRefused) {
    if (!testing::isRoot()) GTEST_SKIP() << "changing a file's owner needs root";
    const std::string path = validFile();
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(loadError(path).reason(),
              "Context file ownership mismatch: expected UID " + std::to_string(::getuid()) + ", got 65534");
}

TEST_F(BrokerContextLoadTest, WriterRoundTripsThroughTheLoader) {
    Json json = validContextJson();
    json["capability_id"] = "ffffffff-ffff-4fff-bfff-ffffffffffff";
    json["effective_policy"] = parseJson(
        R"({"allowlist":["desktop_click"],"per_turn_call_budget":4,"tools":{"desktop_click":{"limit":2}}})");
    const BrokerContext context = BrokerContext::parse(writeJson(json));
    const std::string path = dir_ / "nested/dir/context.json";
    BrokerContext::writeContextFile(path, context);

    EXPECT_EQ(testing::modeOf(path), 0600);
    EXPECT_EQ(testing::modeOf(dir_ / "nested"), 0700);
    EXPECT_EQ(BrokerContext::loadFromFile(path, ::getuid(), env_), context);
    EXPECT_EQ(brokerContextFromJson(parseJson(testing::readFile(path))), context);
    // Pretty, sorted, camelCase.
    const std::string text = testing::readFile(path);
    EXPECT_NE(text.find("\"agentId\" : \"agent-1\""), std::string::npos) << text;
    EXPECT_LT(text.find("\"agentId\""), text.find("\"tenantId\""));

    // No temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_ / "nested/dir"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kestrane
