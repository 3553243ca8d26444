#include "mcp/PlainRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/Json.h"
#include "support/Numbers.h"

namespace kestrane {
namespace {

std::string describe(const PlainRequest& r) {
    std::string id = std::holds_alternative<int64_t>(r.id) ? std::to_string(std::get<int64_t>(r.id))
                                                           : "\"" + std::string(std::get<std::string_view>(r.id)) + "\"";
    return std::string(r.jsonrpc) + " " + std::string(r.method) + " " + id;
}

// What the strict parser reads from `text`, in the scanner's terms; nullopt
// when it refuses the text or the three members are not plain.
std::optional<std::string> parsedFields(std::string_view text) {
    Json message;
    try {
        message = parseJson(text);
    } catch (const JsonParseError&) {
        return std::nullopt;
    }
    if (!message.is_object() || !message.contains("jsonrpc") || !message.contains("method") ||
        !message.contains("id")) {
        return std::nullopt;
    }
    const Json& version = message["jsonrpc"];
    const Json& method = message["method"];
    const Json& id = message["id"];
    if (!version.is_string() || !method.is_string()) return std::nullopt;
    std::string idText;
    if (id.is_string()) {
        idText = "\"" + id.get<std::string>() + "\"";
    } else if (id.is_number_integer()) {
        const std::optional<int64_t> n = jsonInt64(id);
        if (!n) return std::nullopt;
        idText = std::to_string(*n);
    } else {
        return std::nullopt;
    }
    return version.get<std::string>() + " " + method.get<std::string>() + " " + idText;
}

// Whatever the scanner accepts, the parser accepts with the same jsonrpc,
// method and id.
void expectAgreesWithParser(std::string_view text) {
    const std::optional<PlainRequest> scanned = scanPlainRequest(text);
    if (!scanned) return;
    const std::optional<std::string> parsed = parsedFields(text);
    EXPECT_EQ(parsed, std::optional<std::string>(describe(*scanned))) << "text: " << text;
}

TEST(PlainRequestTest, ReadsThePlainFormsClientsSend) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    constexpr Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "2.0 ping 1"},
        {R"({"method":"tools/list","jsonrpc":"2.0","id":"a/b c"})", "2.0 tools/list \"a/b c\""},
        {R"( { "jsonrpc" : "2.0" ,	"id" : -42 , "method" : "ping" } )", "2.0 ping -42"},
        {"{\"jsonrpc\":\"2.0\",\r\n\"id\":0,\"method\":\"ping\"}\n", "2.0 ping 0"},
        {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", "2.0 ping 0"},
        {R"({"jsonrpc":"2.0","id":999999999999999999,"method":"ping"})", "2.0 ping 999999999999999999"},
        {R"({"jsonrpc":"2.0","id":"","method":""})", "2.0  \"\""},
        {R"({"jsonrpc":"1.0","id":3,"method":"x"})", "1.0 x 3"},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})", "2.0 tools/list 7"},
        {R"({"params":{"cursor":"c1","_meta":{"progressToken":5,"list":[1,-2,"x",true,false,null,[],{}]}},)"
         R"("jsonrpc":"2.0","id":8,"method":"tools/list"})",
         "2.0 tools/list 8"},
        {R"({"jsonrpc":"2.0","id":9,"method":"ping","params":[1],"extra":null,"extra":true})", "2.0 ping 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<PlainRequest> scanned = scanPlainRequest(c.text);
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(describe(*scanned), c.want);
        expectAgreesWithParser(c.text);
    }
}

TEST(PlainRequestTest, LeavesEverythingElseToTheParser) {
    const std::string deep17 = std::string(16, '[') + std::string(16, ']');
    const std::string cases[] = {
        // not an object, or not all of it
        "", "   ", "[]", "42", R"("ping")", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
        R"({"jsonrpc":"2.0","id":1,"method":"ping"}})", R"({"jsonrpc":"2.0","id":1,"method":"ping")",
        R"({"jsonrpc":"2.0","id":1,"method":"ping",})", R"({"jsonrpc":"2.0" "id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"method" "ping"})", R"({,"jsonrpc":"2.0","id":1,"method":"ping"})",
        // the three members missing, odd or twice (the parser keeps the last)
        R"({"jsonrpc":"2.0","method":"ping"})", R"({"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1})",
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":{},"method":"ping"})", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
        R"({"jsonrpc":2.0,"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"method":7})",
        R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","method":"ping"})",
        R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1,"method":"ping"})",
        // numbers that are not plain integers
        R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":01,"method":"ping"})", R"({"jsonrpc":"2.0","id":-,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":+1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1000000000000000000,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1e999]})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)" + std::string(400, '9') + "]}",
        // strings with escapes or bytes outside printable ASCII
        R"({"jsonrpc":"2.0","id":"a\/b","method":"ping"})", R"({"jsonrpc":"2.0","id":1,"method":"p\u0069ng"})",
        R"({"jsonrpc":"2.0","id":1,"\u006dethod":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":\"\xC3\xA9\",\"method\":\"ping\"}",
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\xC3\x28\"}", "{\"jsonrpc\":\"2.0\",\"id\":\"a\tb\",\"method\":\"ping\"}",
        R"({"jsonrpc":"2.0","id":1,"method":"ping)" + std::string(1, '\0') + R"("})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + std::string(1, '\0'),
        "{\"jsonrpc\":\"2.0\",\"id\":\"\x7F\",\"method\":\"ping\"}",
        // words and nesting
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":tru})", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":True})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":nul})", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1,]})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1 2]})", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{1:2}})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep17 + "}",
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"\f}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(scanPlainRequest(text).has_value());
    }
    // One level less deep is still read.
    const std::string deep16 = std::string(15, '[') + std::string(15, ']');
    EXPECT_TRUE(scanPlainRequest(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep16 + "}").has_value());
}

// Every text one edit away from a plain request: where the scanner still
// reads it, the parser must read the same three values.
TEST(PlainRequestTest, EditedRequestsAgreeWithTheParser) {
    const std::string seeds[] = {
        R"({"jsonrpc":"2.0","id":12,"method":"ping"})",
        R"( {"method":"tools/list","params":{"a":[1,{"b":null}],"c":"d"},"id":"x1","jsonrpc":"2.0"} )",
        R"({"id":-5,"jsonrpc":"2.0","method":"tools/list","params":[true,false,-0,"s"]})",
    };
    const std::string bytes = std::string("\"\\{}[],: \t\n0129-.eE+xtfnul", 27) + std::string("\0\x7F\x80\xC3\xFF", 5);
    size_t checked = 0;
    size_t accepted = 0;
    std::set<std::string> seen;
    auto check = [&](const std::string& text) {
        if (!seen.insert(text).second) return;
        ++checked;
        if (scanPlainRequest(text)) ++accepted;
        expectAgreesWithParser(text);
    };
    for (const std::string& seed : seeds) {
        for (size_t i = 0; i <= seed.size(); ++i) {
            check(seed.substr(0, i));
            if (i < seed.size()) check(seed.substr(0, i) + seed.substr(i + 1));
            for (const char b : bytes) {
                check(seed.substr(0, i) + b + seed.substr(i));
                if (i < seed.size()) {
                    std::string replaced = seed;
                    replaced[i] = b;
                    check(replaced);
                }
            }
        }
    }
    // The edits reach both sides: some are still read, the rest are not.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, checked);
    std::printf("%zu edited texts, %zu read by the scanner\n", checked, accepted);
}

}  // namespace
}  // namespace kestrane
