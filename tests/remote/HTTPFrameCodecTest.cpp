#include "remote/http/HTTPFrameCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/RemoteError.h"

namespace kestrane {
namespace {

using HTTPFrameCodec::formatSSEEvent;
using HTTPFrameCodec::parseRequest;
using HTTPFrameCodec::serializeResponse;

constexpr int64_t kMaxBody = 64;

// The error parseRequest throws, or a failure when it throws none.
RemoteError parseError(std::string_view data, int64_t maxBody = kMaxBody) {
    try {
        (void)parseRequest(data, "127.0.0.1:5000", maxBody);
    } catch (const RemoteError& error) {
        return error;
    }
    ADD_FAILURE() << "no error for " << data;
    return RemoteError::rateLimitExceeded("none");
}

TEST(HTTPFrameCodecTest, AContentLengthRequestIsIncompleteUntilItsLastByteAtEveryCut) {
    const std::string request =
        "POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 17\r\n\r\n{\"jsonrpc\":\"2.0\"}";
    const std::optional<RemoteInboundRequest> whole = parseRequest(request, "peer", kMaxBody);
    ASSERT_TRUE(whole);
    for (size_t cut = 0; cut < request.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(parseRequest(std::string_view(request).substr(0, cut), "peer", kMaxBody));
    }
    EXPECT_EQ(whole->method(), "POST");
    EXPECT_EQ(whole->path(), "/mcp?x=1");
    EXPECT_EQ(whole->body(), "{\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(whole->remoteAddress(), "peer");
    EXPECT_EQ(whole->header("content-length"), "17");
    // Bytes after the declared body are not part of it.
    EXPECT_EQ(parseRequest(request + "GET / HTTP/1.1\r\n\r\n", "peer", kMaxBody), whole);
}

TEST(HTTPFrameCodecTest, HeaderBlockLimitIsSixteenKiB) {
    const std::string filler(HTTPFrameCodec::maxHeaderBytes, 'a');
    EXPECT_FALSE(parseRequest(filler, "p", kMaxBody));
    // The delimiter's bytes do not count: begun at the limit, it may still be arriving.
    for (const std::string_view partial : {"\r", "\r\n", "\r\n\r"}) {
        SCOPED_TRACE(partial.size());
        EXPECT_FALSE(parseRequest(filler + std::string(partial), "p", kMaxBody));
        EXPECT_EQ(parseError(filler + "a" + std::string(partial)).httpStatus(), 429);
    }
    EXPECT_EQ(parseError(filler + "a").httpStatus(), 429);
    EXPECT_EQ(parseError(filler + "\r\n\ra").httpStatus(), 429);

    // A block of exactly 16384 bytes (delimiter excluded) parses; one more byte does not.
    auto blockOf = [](size_t size) {
        std::string block = "GET / HTTP/1.1\r\nX: ";
        block += std::string(size - block.size(), 'v');
        return block + "\r\n\r\n";
    };
    EXPECT_TRUE(parseRequest(blockOf(HTTPFrameCodec::maxHeaderBytes), "p", kMaxBody));
    const RemoteError tooLarge = parseError(blockOf(HTTPFrameCodec::maxHeaderBytes + 1));
    EXPECT_EQ(tooLarge, RemoteError(RemoteErrorCode::rateLimitExceeded, 429, -32005, 75,
                                    "HTTP header block exceeds 16 KiB limit."));
}

struct RefusalCase {
    std::string_view name;
    std::string data;
    int status = 400;
    std::string_view reason;
};

TEST(HTTPFrameCodecTest, RefusesMalformedFramesWithTheirReasons) {
    const RefusalCase cases[] = {
        {.name = "empty block", .data = "\r\n\r\n", .reason = "HTTP header block is empty or invalid UTF-8."},
        {.name = "invalid utf-8", .data = "GET /\xff HTTP/1.1\r\n\r\n",
         .reason = "HTTP header block is empty or invalid UTF-8."},
        {.name = "blank request line", .data = "\r\nHost: a\r\n\r\n", .reason = "Missing HTTP request line."},
        {.name = "double space", .data = "GET  / HTTP/1.1\r\n\r\n", .reason = "Malformed HTTP request line."},
        {.name = "trailing space", .data = "GET / HTTP/1.1 \r\n\r\n", .reason = "Malformed HTTP request line."},
        {.name = "bare LF", .data = "GET / HTTP/1.1\nHost: a\r\n\r\n", .reason = "Malformed HTTP request line."},
        {.name = "absolute target", .data = "GET http://a/ HTTP/1.1\r\n\r\n",
         .reason = "Unsupported HTTP method, target, or protocol version."},
        {.name = "asterisk target", .data = "OPTIONS * HTTP/1.1\r\n\r\n",
         .reason = "Unsupported HTTP method, target, or protocol version."},
        {.name = "HTTP/2", .data = "GET / HTTP/2\r\n\r\n",
         .reason = "Unsupported HTTP method, target, or protocol version."},
        {.name = "lower-case version", .data = "GET / http/1.1\r\n\r\n",
         .reason = "Unsupported HTTP method, target, or protocol version."},
        {.name = "digit in method", .data = "G3T / HTTP/1.1\r\n\r\n",
         .reason = "Unsupported HTTP method, target, or protocol version."},
        {.name = "no colon", .data = "GET / HTTP/1.1\r\nHost a\r\n\r\n", .reason = "Malformed HTTP header line."},
        {.name = "empty name", .data = "GET / HTTP/1.1\r\n : a\r\n\r\n", .reason = "Invalid HTTP header name."},
        {.name = "space inside name", .data = "GET / HTTP/1.1\r\nX Y: a\r\n\r\n",
         .reason = "Invalid HTTP header name."},
        {.name = "space before the colon", .data = "POST / HTTP/1.1\r\nContent-Length : 1\r\n\r\nx",
         .reason = "Invalid HTTP header name."},
        {.name = "tab before the colon", .data = "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n",
         .reason = "Invalid HTTP header name."},
        {.name = "folded line", .data = "GET / HTTP/1.1\r\nHost: a\r\n\tX: b\r\n\r\n",
         .reason = "Invalid HTTP header name."},
        {.name = "no-break space before the name", .data = "GET / HTTP/1.1\r\n\xC2\xA0X: b\r\n\r\n",
         .reason = "Invalid HTTP header name."},
        {.name = "chunked", .data = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         .reason = "Chunked or custom Transfer-Encoding is not supported."},
        {.name = "identity coding", .data = "POST / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n",
         .reason = "Chunked or custom Transfer-Encoding is not supported."},
        {.name = "plus sign", .data = "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx",
         .reason = "Invalid Content-Length header value."},
        {.name = "blank length", .data = "POST / HTTP/1.1\r\nContent-Length:  \r\n\r\n",
         .reason = "Invalid Content-Length header value."},
        {.name = "letter", .data = "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\n",
         .reason = "Invalid Content-Length header value."},
        {.name = "beyond int64", .data = "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
         .reason = "Invalid Content-Length header value."},
        {.name = "conflicting lengths", .data = "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nxy",
         .reason = "Conflicting duplicate Content-Length headers."},
        {.name = "declared body too large", .data = "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n",
         .status = 413, .reason = "HTTP request body exceeds maximum allowed size."},
        {.name = "undeclared body too large", .data = "POST / HTTP/1.1\r\n\r\n" + std::string(65, 'b'),
         .status = 413, .reason = "HTTP request body exceeds maximum allowed size."},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteError error = parseError(c.data);
        EXPECT_EQ(error.code(), RemoteErrorCode::rateLimitExceeded);
        EXPECT_EQ(error.httpStatus(), c.status);
        EXPECT_EQ(error.jsonRpcCode(), c.status == 400 ? -32600 : -32005);
        EXPECT_EQ(error.cliExitCode(), c.status == 400 ? 65 : 75);
        EXPECT_EQ(error.reason(), c.reason);
    }
}

TEST(HTTPFrameCodecTest, AHeadIsReadBeforeItsBodyWithTheSizeItAnnounces) {
    struct Case {
        std::string_view name;
        std::string data;
        std::optional<uint64_t> bodyBytes;  // nullopt: no head yet
    };
    const Case cases[] = {
        {.name = "declared, none sent",
         .data = "POST /mcp?x=1 HTTP/1.1\r\nContent-Length: 10\r\nA: b\r\n\r\n",
         .bodyBytes = 10},
        {.name = "declared, some sent",
         .data = "POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
         .bodyBytes = 10},
        {.name = "undeclared POST", .data = "POST /mcp HTTP/1.1\r\n\r\n", .bodyBytes = kMaxBody},
        {.name = "GET", .data = "GET /mcp HTTP/1.1\r\n\r\n", .bodyBytes = 0},
        {.name = "head not ended",
         .data = "POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n",
         .bodyBytes = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<HTTPFrameCodec::RequestHead> head =
            HTTPFrameCodec::parseRequestHead(c.data, "127.0.0.1:5000", kMaxBody);
        ASSERT_EQ(head.has_value(), c.bodyBytes.has_value());
        if (!head) continue;
        EXPECT_EQ(head->bodyBytes, *c.bodyBytes);
        EXPECT_EQ(head->request.body(), "");
        EXPECT_EQ(head->request.path(),
                  c.data.substr(c.data.find(' ') + 1, c.data.find(" HTTP") - c.data.find(' ') - 1));
        EXPECT_EQ(head->request.remoteAddress(), "127.0.0.1:5000");
    }
    EXPECT_EQ(HTTPFrameCodec::parseRequestHead(cases[0].data, "a", kMaxBody)->request.header("a"), "b");

    // A head is refused for what the whole request would be refused for in its head.
    for (const std::string_view data :
         {std::string_view("POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n"),
          std::string_view("POST / HTTP/1.1\r\nX Y: a\r\nContent-Length: 9\r\n\r\n"),
          std::string_view("GET / HTTP/2\r\n\r\n")}) {
        SCOPED_TRACE(data);
        try {
            (void)HTTPFrameCodec::parseRequestHead(data, "a", kMaxBody);
            ADD_FAILURE() << "no error";
        } catch (const RemoteError& error) {
            EXPECT_EQ(error, parseError(data));
        }
    }
}

TEST(HTTPFrameCodecTest, ReadsMethodsHeadersAndBodiesAsSent) {
    const auto minimal = parseRequest("get / HTTP/1.0\r\n\r\n", "p", kMaxBody);
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->method(), "GET");
    EXPECT_TRUE(minimal->headers().empty());
    EXPECT_TRUE(minimal->body().empty());

    // Repeats join under the first spelling; Content-Length keeps its first value.
    const auto merged = parseRequest(
        "POST /a HTTP/1.1\r\nHost: a\r\nhost: b\r\nContent-Length: 2\r\nCONTENT-LENGTH: 2\r\n"
        "X-Trim: \t\xC2\xA0v:w \t\r\n\r\nokrest",
        "p", kMaxBody);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->headers(), (RemoteInboundRequest::Headers{
                                     {"Host", "a, b"}, {"Content-Length", "2"}, {"X-Trim", "v:w"}}));
    EXPECT_EQ(merged->body(), "ok");

    // Without Content-Length only POST, PUT and PATCH take what arrived.
    for (const std::string_view method : {"POST", "PUT", "PATCH", "GET", "DELETE"}) {
        SCOPED_TRACE(method);
        const auto request = parseRequest(std::string(method) + " / HTTP/1.1\r\n\r\nabcd", "p", kMaxBody);
        ASSERT_TRUE(request);
        const bool takesBody = method == "POST" || method == "PUT" || method == "PATCH";
        EXPECT_EQ(request->body(), takesBody ? "abcd" : "");
    }
    // A declared body of 10 bytes with 4 so far waits for the rest.
    EXPECT_FALSE(parseRequest("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", "p", kMaxBody));
    // A negative body limit counts as 0.
    EXPECT_EQ(parseError("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", -5).httpStatus(), 413);
}

TEST(HTTPFrameCodecTest, SerializesSortedHeadersWithLengthAndWithoutLineBreaks) {
    RemoteOutboundResponse response;
    response.statusCode = 200;
    response.headers = {{"Content-Type", "application/json"}, {"X-Evil", "a\r\nInjected: 1"}, {"\r\n", "gone"}};
    response.body = "{}";
    EXPECT_EQ(serializeResponse(response),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n"
              "X-Evil: aInjected: 1\r\n\r\n{}");

    response.headers = {{"content-length", "7"}, {"a", "1"}};
    EXPECT_EQ(serializeResponse(response), "HTTP/1.1 200 OK\r\na: 1\r\ncontent-length: 7\r\n\r\n{}");

    response = {};
    response.statusCode = 200;
    response.isSSEStream = true;
    response.body = "id: 1\n\n";
    EXPECT_EQ(serializeResponse(response), "HTTP/1.1 200 OK\r\n\r\nid: 1\n\n");

    for (const auto& [status, line] : std::initializer_list<std::pair<int64_t, std::string_view>>{
             {409, "HTTP/1.1 409 Error\r\n"}, {203, "HTTP/1.1 203 OK\r\n"}, {413, "HTTP/1.1 413 Payload Too Large\r\n"},
             {204, "HTTP/1.1 204 No Content\r\n"}}) {
        RemoteOutboundResponse r;
        r.statusCode = status;
        EXPECT_TRUE(serializeResponse(r).starts_with(line)) << status;
    }
}

TEST(HTTPFrameCodecTest, FormatsOneEventPerCallWithOneDataLinePerLine) {
    EXPECT_EQ(formatSSEEvent(3, "message", "a"), "id: 3\nevent: message\ndata: a\n\n");
    EXPECT_EQ(formatSSEEvent(1, "", ""), "id: 1\nevent: message\ndata: \n\n");
    EXPECT_EQ(formatSSEEvent(2, "x\r\ny", "a\r\nb\rc\n"), "id: 2\nevent: xy\ndata: a\ndata: b\ndata: c\ndata: \n\n");
    EXPECT_EQ(formatSSEEvent(4, "m", "\xff"), "id: 4\nevent: m\ndata: \xEF\xBF\xBD\n\n");
}

// The request of a block holding `lines` after "POST /mcp HTTP/1.1", with no body.
std::optional<RemoteInboundRequest> parseLines(const std::vector<std::string>& lines) {
    std::string data = "POST /mcp HTTP/1.1\r\n";
    for (const std::string& line : lines) data += line + "\r\n";
    return parseRequest(data + "\r\n", "p", kMaxBody);
}

TEST(HTTPFrameCodecTest, EveryHeaderTheServerReadsIsFoundInAnyCaseWithItsRepeatsJoined) {
    // Each name as sent (in another case), twice, around other headers; the
    // lookups spell it as the router and the gate do, and in lower case.
    const std::string_view names[] = {"Host",   "Origin",         "Sec-Fetch-Site",        "Authorization",
                                      "Accept", "Mcp-Session-Id", "MCP-Protocol-Version", "X-Kestrane-Lock-Scope",
                                      "Last-Event-ID", "Content-Type"};
    const auto spelled = [](std::string_view name, bool upper) {
        std::string out(name);
        for (char& c : out) c = upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
        return out;
    };
    for (const std::string_view name : names) {
        SCOPED_TRACE(name);
        const auto request = parseLines({"X-Before: 1", spelled(name, true) + ": \t first value\xC2\xA0 ",
                                         "Content-Length: 0", spelled(name, false) + ":second", "X-After: 2"});
        ASSERT_TRUE(request);
        for (const std::string& lookup : {std::string(name), spelled(name, false), spelled(name, true)}) {
            EXPECT_EQ(request->header(lookup), "first value, second");
            EXPECT_EQ(request->headerView(lookup), "first value, second");
        }
        EXPECT_EQ(request->headers(), (RemoteInboundRequest::Headers{{"X-Before", "1"},
                                                                     {spelled(name, true), "first value, second"},
                                                                     {"Content-Length", "0"},
                                                                     {"X-After", "2"}}));
        // A name that only starts or ends like it is another header.
        EXPECT_EQ(request->header(std::string(name) + "x"), std::nullopt);
        EXPECT_EQ(request->header(std::string(name).substr(1)), std::nullopt);
    }
}

TEST(HTTPFrameCodecTest, ManyHeadersKeepEveryNameAndJoinEveryRepeat) {
    // Names repeated up to three times in varying case, interleaved, past the
    // count the parser keeps in place, and a name first seen before that
    // point repeated after it; Content-Length repeated keeps its first value.
    for (const size_t distinct : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{60}}) {
        SCOPED_TRACE(distinct);
        std::vector<std::string> lines;
        std::map<std::string, std::string> want;
        std::vector<std::string> firstSpelling(distinct);
        for (size_t round = 0; round < 3; ++round) {
            for (size_t i = 0; i < distinct; ++i) {
                if (round > i % 3) continue;
                std::string name = "X-Field-" + std::to_string(i);
                if (round == 1) name = "x-FIELD-" + std::to_string(i);
                if (round == 2) name = "X-field-" + std::to_string(i);
                const std::string value = "v" + std::to_string(i) + "." + std::to_string(round);
                lines.push_back(name + ": " + value);
                if (round == 0) {
                    firstSpelling[i] = name;
                    want[name] = value;
                } else {
                    want[firstSpelling[i]] += ", " + value;
                }
            }
            lines.push_back(round == 0 ? "Content-Length: 0" : "content-LENGTH: 00");
        }
        want["Content-Length"] = "0";
        const auto request = parseLines(lines);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->headers(), want);
        for (size_t i = 0; i < distinct; ++i) {
            EXPECT_EQ(request->header("X-FIELD-" + std::to_string(i)), want[firstSpelling[i]]);
        }
        EXPECT_EQ(request->header("content-length"), "0");
    }
}

TEST(HTTPFrameCodecTest, AHeadAtTheLimitOfShortLinesParses) {
    // A 16384-byte block of the shortest header lines, all one name and all
    // different names: every line is kept (joined or on its own).
    const std::string requestLine = "GET / HTTP/1.1";
    for (const bool sameName : {true, false}) {
        SCOPED_TRACE(sameName);
        std::string block = requestLine;
        size_t lines = 0;
        std::map<std::string, std::string> want;
        while (true) {
            const std::string name = sameName ? "a" : std::to_string(lines);
            const std::string line = "\r\n" + name + ":";
            if (block.size() + line.size() > HTTPFrameCodec::maxHeaderBytes) break;
            block += line;
            const bool repeat = want.count(name) != 0;
            want[name] += repeat ? ", " : "";
            ++lines;
        }
        const size_t pad = HTTPFrameCodec::maxHeaderBytes - block.size();
        block.append(pad, sameName ? 'x' : ' ');
        const auto request = parseRequest(block + "\r\n\r\n", "p", kMaxBody);
        ASSERT_TRUE(request);
        if (sameName) want["a"] += std::string(pad, 'x');
        EXPECT_EQ(request->headers(), want);
        EXPECT_EQ(parseError(block + "y\r\n\r\n").httpStatus(), 429);
    }
}

TEST(HTTPFrameCodecTest, HeaderNamesAreRefusedForWhiteSpaceAtEveryPosition) {
    // Long names are read a word at a time: each position of each word,
    // and the bytes next to white space that are not white space.
    const std::string name = "X-A-Rather-Long-Header-Name";
    for (size_t at = 0; at <= name.size(); ++at) {
        SCOPED_TRACE(at);
        for (const std::string_view white : {" ", "\t", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8",
                                             "\xE3\x80\x80"}) {
            std::string bad = name;
            bad.insert(at, white);
            EXPECT_EQ(parseError("GET / HTTP/1.1\r\n" + bad + ": v\r\n\r\n").reason(), "Invalid HTTP header name.");
        }
        for (const std::string_view other : {"!", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x80\x8B"}) {
            std::string good = name;
            good.insert(at, other);
            const auto request = parseRequest("GET / HTTP/1.1\r\n" + good + ": v\r\n\r\n", "p", kMaxBody);
            ASSERT_TRUE(request) << good;
            EXPECT_EQ(request->header(good), "v");
        }
    }
}

TEST(HTTPFrameCodecTest, CompletenessReadsTheFirstContentLengthAsTheParserDoes) {
    struct Case {
        std::string_view name;
        std::string data;
        bool complete;
    };
    const Case cases[] = {
        {.name = "body arrived", .data = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", .complete = true},
        {.name = "body pending", .data = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nok", .complete = false},
        {.name = "any case, later line", .data = "POST / HTTP/1.1\r\nA: b\r\ncONTENT-lENGTH: 3\r\n\r\nok",
         .complete = false},
        {.name = "no-break spaces around", .data = "POST / HTTP/1.1\r\nContent-Length:\xC2\xA0" "3\xE3\x80\x80\r\n\r\nok",
         .complete = false},
        {.name = "over the body limit", .data = "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", .complete = true},
        {.name = "invalid UTF-8 elsewhere, body pending",
         .data = "POST / HTTP/1.1\r\nContent-Length: 3\r\nX: \xff\r\n\r\nok", .complete = true},
        {.name = "invalid UTF-8 in the length", .data = "POST / HTTP/1.1\r\nContent-Length: \xff" "3\r\n\r\nok",
         .complete = true},
        {.name = "name of fifteen letters", .data = "POST / HTTP/1.1\r\nContent-Lengths: 3\r\n\r\nok", .complete = true},
        {.name = "colon first inside", .data = "POST / HTTP/1.1\r\nContent:Length: 3\r\n\r\nok", .complete = true},
        {.name = "block not ended", .data = "POST / HTTP/1.1\r\nContent-Length: 0\r\n", .complete = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HTTPFrameCodec::hasCompleteFrame(c.data, kMaxBody), c.complete);
    }
}

// What a reply's bytes were before the serializer took its shortcut for
// names without line breaks: names cleaned of CR and LF, empty ones dropped,
// Content-Length added unless present in any case or an event stream, a
// stable sort by name, values cleaned.
std::string referenceSerialization(const RemoteOutboundResponse& response) {
    const auto clean = [](std::string text) {
        std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
        return text;
    };
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
        const std::string cleanName = clean(name);
        if (cleanName.empty()) continue;
        std::string lower = cleanName;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        hasLength = hasLength || lower == "content-length";
        headers.emplace_back(cleanName, clean(value));
    }
    if (!hasLength && !response.isSSEStream) headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "HTTP/1.1 " + std::to_string(response.statusCode) + " " +
                      std::string(HTTPFrameCodec::reasonPhrase(response.statusCode)) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out + "\r\n" + response.body;
}

TEST(HTTPFrameCodecTest, SerializesManyAndOddHeadersAsTheSortedFormDoes) {
    using Headers = std::map<std::string, std::string>;
    const Headers many = [] {
        Headers headers;
        for (int i = 0; i < 40; ++i) headers["X-Header-" + std::to_string(i)] = std::string(static_cast<size_t>(i), 'v');
        return headers;
    }();
    const Headers cases[] = {
        {},
        many,
        {{"Content-Lengt", "a"}, {"Content-Length0", "b"}, {"Content-Lengti", "c"}, {"Content-Lengtg", "d"},
         {"Content-", "e"}, {"Connection", "close"}, {"content-type", "f"}, {"\xC3\xA9tag", "g"}, {"~", "h"},
         {"0", "i"}, {"", "dropped"}, {"Z", ""}},
        {{"CONTENT-LENGTH", "5"}, {"A", "1"}, {"zz", "2"}},
        {{"Content-Length", "12345"}, {"Content-Type", "x"}},
        {{"X-Value", "a\r\nInjected: 1\n\r"}, {"Y", "\r\n"}, {"Z", "tail\r"}},
        {{"A\rZ", "1"}, {"AB", "2"}, {"AZ", "3"}, {"\r\n", "gone"}, {"Content-\nLength", "9"}, {"B\n", "4"}},
        {{"A\rZ", "1"}, {"AB", "2"}, {"Content-Lengtg\r", "x"}},
    };
    for (const int64_t status : {200, 202, 404, 599}) {
        for (const bool sse : {false, true}) {
            for (const size_t bodySize : {size_t{0}, size_t{9}, size_t{10}, size_t{1000}}) {
                for (const Headers& headers : cases) {
                    SCOPED_TRACE(::testing::PrintToString(headers));
                    SCOPED_TRACE(bodySize);
                    RemoteOutboundResponse response;
                    response.statusCode = status;
                    response.isSSEStream = sse;
                    response.headers = headers;
                    response.body = std::string(bodySize, 'b');
                    EXPECT_EQ(serializeResponse(response), referenceSerialization(response));
                }
            }
        }
    }
    // One literal form, so that the reference itself is pinned.
    RemoteOutboundResponse response;
    response.statusCode = 202;
    response.headers = {{"Mcp-Session-Id", "s"}, {"Content-Type", "t"}, {"Cache-Control", "no"}};
    response.body = "0123456789";
    EXPECT_EQ(serializeResponse(response), "HTTP/1.1 202 Accepted\r\nCache-Control: no\r\nContent-Length: 10\r\n"
                                           "Content-Type: t\r\nMcp-Session-Id: s\r\n\r\n0123456789");
}

}  // namespace
}  // namespace kestrane
