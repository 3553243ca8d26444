#include "remote/http/HTTPFrameCodec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace kestrane
