#include <gtest/gtest.h>

#include <string_view>
#include <unordered_set>

#include "core/JsonDecoding.h"
#include "mcp/MCPTypes.h"

namespace kestrane {
namespace {

struct IdCase {
    std::string_view json;
    std::optional<JSONRPCId> want;
};

TEST(JSONRPCIdTest, DecodingKeepsOnlyStringsIntegersAndNull) {
    const IdCase cases[] = {
        {.json = "7", .want = JSONRPCId::number(7)},
        {.json = "-3", .want = JSONRPCId::number(-3)},
        {.json = "\"7\"", .want = JSONRPCId::string("7")},
        {.json = "null", .want = JSONRPCId::null()},
        {.json = "1", .want = JSONRPCId::number(1)},
        {.json = "1.0", .want = JSONRPCId::number(1)},
        {.json = "1e1", .want = JSONRPCId::number(10)},
        {.json = "9.2e18", .want = JSONRPCId::number(9200000000000000000)},
        {.json = "1e19", .want = JSONRPCId::null()},
        {.json = "1.5", .want = JSONRPCId::null()},
        {.json = "\"1\"", .want = JSONRPCId::string("1")},
        {.json = "true", .want = JSONRPCId::null()},
        {.json = "{}", .want = JSONRPCId::null()},
        {.json = "[]", .want = JSONRPCId::null()},
        {.json = "18446744073709551615", .want = JSONRPCId::null()},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JSONRPCId::fromJson(parseJson(c.json)), *c.want);
    }
}

TEST(JSONRPCIdTest, ExtractionFromAMessageDropsFractionsAndNeverWraps) {
    const IdCase cases[] = {
        {.json = R"({"id":7.9})", .want = JSONRPCId::number(7)},
        {.json = R"({"id":-7.9})", .want = JSONRPCId::number(-7)},
        {.json = R"({"id":true})", .want = JSONRPCId::number(1)},
        {.json = R"({"id":false})", .want = JSONRPCId::number(0)},
        {.json = R"({"id":"7"})", .want = JSONRPCId::string("7")},
        {.json = R"({"id":null})", .want = JSONRPCId::null()},
        {.json = R"({"id":{"a":1}})", .want = JSONRPCId::null()},
        {.json = R"({"id":[1]})", .want = JSONRPCId::null()},
        {.json = R"({"id":9223372036854775807})", .want = JSONRPCId::number(INT64_MAX)},
        {.json = R"({"id":-9223372036854775808})", .want = JSONRPCId::number(INT64_MIN)},
        // Outside the 64-bit range: the null id, never a wrapped number.
        {.json = R"({"id":18446744073709551615})", .want = JSONRPCId::null()},
        {.json = R"({"id":9.3e18})", .want = JSONRPCId::null()},
        {.json = R"({"id":-9.3e18})", .want = JSONRPCId::null()},
        {.json = R"({"id":1e300})", .want = JSONRPCId::null()},
        {.json = R"({"method":"x"})", .want = std::nullopt},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(extractJSONRPCId(parseJson(c.json)), c.want);
    }
}

TEST(JSONRPCIdTest, EqualityAndHashSeparateTheCases) {
    JSONRPCIdHash hash;
    EXPECT_NE(JSONRPCId::string("1"), JSONRPCId::number(1));
    EXPECT_EQ(hash(JSONRPCId::number(42)), hash(JSONRPCId::number(42)));
    std::unordered_set<JSONRPCId, JSONRPCIdHash> ids = {JSONRPCId::string("1"), JSONRPCId::number(1),
                                                        JSONRPCId::null(), JSONRPCId::number(1)};
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::get<int64_t>(JSONRPCId::number(5).rawValue()), 5);
}

TEST(JSONRPCEnvelopeTest, ResponseIdIsOmittedOnlyWhenAbsent) {
    Json absent = toJson(JSONRPCResponse::withError(std::nullopt, JSONRPCError::parseError()));
    EXPECT_FALSE(absent.contains("id"));
    EXPECT_FALSE(absent.contains("result"));
    EXPECT_EQ(absent["error"]["code"], -32700);
    EXPECT_FALSE(absent["error"].contains("data"));

    Json null = toJson(JSONRPCResponse::withError(JSONRPCId::null(), JSONRPCError::invalidRequest()));
    ASSERT_TRUE(null.contains("id"));
    EXPECT_TRUE(null["id"].is_null());
    EXPECT_EQ(null["jsonrpc"], "2.0");

    Json result =
        toJson(JSONRPCResponse::withResult(JSONRPCId::string("a"), AnyCodable(AnyCodable::Object{})));
    EXPECT_EQ(writeJson(result), R"({"id":"a","jsonrpc":"2.0","result":{}})");
}

TEST(JSONRPCEnvelopeTest, StandardErrors) {
    struct Case {
        JSONRPCError error;
        int64_t code;
        std::string_view message;
    };
    const Case cases[] = {
        {JSONRPCError::parseError(), -32700, "Parse error: Invalid JSON"},
        {JSONRPCError::invalidRequest(), -32600, "Invalid Request: Malformed JSON-RPC 2.0 envelope"},
        {JSONRPCError::serverNotInitialized(), -32002,
         "Server not initialized: 'initialize' must precede tool requests"},
        {JSONRPCError::methodNotFound("tools/foo"), -32601, "Method not found: 'tools/foo'"},
        {JSONRPCError::internalError("boom"), -32603, "Internal error: boom"},
        {JSONRPCError::invalidParams("bad"), -32602, "Invalid params: bad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.code, c.code);
        EXPECT_EQ(c.error.message, c.message);
        EXPECT_FALSE(c.error.data.has_value());
    }
}

TEST(JSONRPCEnvelopeTest, DecodingReadsNullIdAsAbsentAndChecksTypes) {
    JSONRPCRequest request = jsonRpcRequestFromJson(
        parseJson(R"({"jsonrpc":"2.0","id":null,"method":"ping","params":{"a":[1,2.5]}})"));
    EXPECT_FALSE(request.id.has_value());
    ASSERT_TRUE(request.params.has_value());
    EXPECT_EQ(writeJson(toJson(request)), R"({"jsonrpc":"2.0","method":"ping","params":{"a":[1,2.5]}})");

    for (std::string_view bad : {R"({"jsonrpc":"2.0"})", R"({"jsonrpc":2,"method":"x"})",
                                 R"({"jsonrpc":"2.0","method":"x","params":[1]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)jsonRpcRequestFromJson(parseJson(bad)), JsonDecodeError);
    }

    JSONRPCResponse response = jsonRpcResponseFromJson(
        parseJson(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"m","data":{"k":true}}})"));
    EXPECT_EQ(response.id, JSONRPCId::number(4));
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->data, AnyCodable(AnyCodable::Object{{"k", true}}));
    EXPECT_EQ(jsonRpcResponseFromJson(toJson(response)), response);
}

TEST(MCPToolTest, HumanizedTitles) {
    struct Case {
        std::string_view name;
        std::string_view want;
    };
    constexpr Case cases[] = {
        {"desktop_list_apps", "Desktop List Apps"},
        {"fs_read", "FS Read"},
        {"proc_start", "Process Start"},
        {"desktop_get_ticket", "Desktop Get Ticket"},
        {"kestrane_memory_list", "Kestrane Memory List"},
        {"__x__", "X"},
        {"list-apps", "List-apps"},
        {"MCP_ui_OS_pty_Id", "MCP UI OS PTY ID"},
        {"PROC", "Process"},
        {"", ""},
        {"___", "___"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(humanizeToolName(c.name), c.want);
    }
}

TEST(MCPToolTest, ConstructorKeepsTitleAndHintsInStepAndUnsetHintsAreNotWritten) {
    MCPTool bare = makeMCPTool("desktop_list_apps", std::nullopt, "List.", MCPToolInputSchema{});
    EXPECT_EQ(bare.title, "Desktop List Apps");
    EXPECT_EQ(bare.annotations.title, "Desktop List Apps");
    Json json = toJson(bare);
    for (std::string_view hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
        EXPECT_FALSE(json.contains(hint)) << hint;
        EXPECT_FALSE(json["annotations"].contains(hint)) << hint;
    }
    EXPECT_EQ(writeJson(json["inputSchema"]), R"({"properties":{},"type":"object"})");

    MCPTool hinted = makeMCPTool("x", "Given", "d", MCPToolInputSchema{}, true, false, std::nullopt, true);
    Json h = toJson(hinted);
    EXPECT_EQ(h["title"], "Given");
    EXPECT_EQ(h["annotations"]["title"], "Given");
    EXPECT_EQ(h["readOnlyHint"], true);
    EXPECT_EQ(h["annotations"]["destructiveHint"], false);
    EXPECT_EQ(h["annotations"]["openWorldHint"], true);
    EXPECT_FALSE(h["annotations"].contains("idempotentHint"));
    EXPECT_EQ(mcpToolFromJson(h), hinted);
}

TEST(MCPToolTest, DecodingDerivesNothing) {
    Json tool = toJson(makeMCPTool("fs_read", std::nullopt, "Read.", MCPToolInputSchema{}));
    for (std::string_view key : {"name", "title", "description", "inputSchema", "annotations"}) {
        SCOPED_TRACE(key);
        Json missing = tool;
        missing.erase(std::string(key));
        EXPECT_THROW((void)mcpToolFromJson(missing), JsonDecodeError);
    }
}

TEST(MCPToolTest, PropertyCarriesDefaultBoundsAndEnumOnlyWhenSet) {
    MCPToolProperty property{"integer", "n", AnyCodable(int64_t{5}), 1, 9, std::vector<std::string>{"a"}};
    Json json = toJson(property);
    EXPECT_EQ(writeJson(json),
              R"({"default":5,"description":"n","enum":["a"],"maximum":9,"minimum":1,"type":"integer"})");
    EXPECT_EQ(mcpToolPropertyFromJson(json), property);
    EXPECT_EQ(writeJson(toJson(MCPToolProperty{"string", "s", {}, {}, {}, {}})),
              R"({"description":"s","type":"string"})");
}

TEST(CallToolResultTest, TextResultHasOneTextItemAndAlwaysTheFlag) {
    CallToolResult result = CallToolResult::text("{\"ok\":true}", false);
    EXPECT_EQ(writeJson(toJson(result)),
              R"({"content":[{"text":"{\"ok\":true}","type":"text"}],"isError":false})");
    EXPECT_EQ(callToolResultFromJson(toJson(result)), result);
    EXPECT_THROW((void)callToolResultFromJson(parseJson(R"({"content":[]})")), JsonDecodeError);
}

TEST(RedactedTicketResponseTest, SnakeCaseKeysAndRoleOnlyWhenPresent) {
    RedactedTicketResponse r{.ticketId = "T",
                             .action = "click",
                             .refId = "@s1:e2",
                             .role = std::nullopt,
                             .status = "pending",
                             .targetDigest = "td",
                             .argumentsDigest = "ad",
                             .createdAt = 1.5,
                             .expiresAt = 901.5,
                             .instructions = "i",
                             .target = std::nullopt};
    Json json = toJson(r);
    EXPECT_EQ(json.size(), 9u);
    EXPECT_FALSE(json.contains("role"));
    r.role = "AXButton";
    json = toJson(r);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "arguments_digest", "created_at", "expires_at",
                                              "instructions", "ref_id", "role", "status", "target_digest",
                                              "ticket_id"}));
    EXPECT_EQ(redactedTicketResponseFromJson(json), r);
    // The target text, only when the ticket has one.
    r.target = "click AXButton \"ok\" in 'Editor' (pid 7)";
    json = toJson(r);
    EXPECT_EQ(json["target"], *r.target);
    EXPECT_EQ(redactedTicketResponseFromJson(json), r);
}

}  // namespace
}  // namespace kestrane
