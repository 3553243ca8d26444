// HTTP request framing: whatever a connection sends is a request, a call for
// more bytes, or a framing error with its own status; a complete request
// stays complete as more bytes arrive, and answers and events written from
// any text never fail.

#include "FuzzSupport.h"
#include "core/RemoteError.h"
#include "remote/http/HTTPFrameCodec.h"

using namespace kestrane;

namespace {

constexpr int64_t kMaxBody = 64 * 1024;

// The outcome of one parse: 0 more bytes needed, 1 a request, 2 an error.
int outcomeOf(std::string_view bytes, std::optional<RemoteInboundRequest>& request) {
    try {
        request = HTTPFrameCodec::parseRequest(bytes, "127.0.0.1", kMaxBody);
        return request ? 1 : 0;
    } catch (const RemoteError& error) {
        fuzz::require(error.httpStatus() == 400 || error.httpStatus() == 413 || error.httpStatus() == 429,
                      "a framing error answers with a status other than 400, 413 or 429");
        return 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    std::optional<RemoteInboundRequest> request;
    const int outcome = outcomeOf(text, request);
    if (outcome == 1) {
        fuzz::require(request->body().size() <= static_cast<size_t>(kMaxBody), "a body beyond the limit is accepted");
        fuzz::require(!request->path().empty() && request->path()[0] == '/', "a target that is not origin-form");
        for (const char c : request->method()) {
            fuzz::require(!(c >= 'a' && c <= 'z'), "the method is not upper-cased");
        }
    }
    // A request complete in the first half of the bytes is the same request
    // once the rest has come, unless its body is "every byte that arrived"
    // (POST, PUT or PATCH without Content-Length).
    std::optional<RemoteInboundRequest> half;
    if (outcomeOf(text.substr(0, size / 2), half) == 1) {
        const std::string& method = half->method();
        const bool bodyIsTheRest =
            !half->header("content-length") && (method == "POST" || method == "PUT" || method == "PATCH");
        if (!bodyIsTheRest) {
            fuzz::require(outcome == 1 && *request == *half, "more bytes change a complete request");
        }
    }

    RemoteOutboundResponse response;
    response.statusCode = size > 0 ? 100 + data[0] * 2 : 200;
    response.headers.emplace(std::string(text.substr(0, size / 3)), std::string(text.substr(size / 3)));
    response.body = std::string(text);
    response.isSSEStream = size % 2 == 1;
    const std::string written = HTTPFrameCodec::serializeResponse(response);
    fuzz::require(written.rfind("HTTP/1.1 ", 0) == 0, "an answer without a status line");
    fuzz::require(written.find("\r\n\r\n") != std::string::npos, "an answer without the blank line");
    const std::string event = HTTPFrameCodec::formatSSEEvent(static_cast<int64_t>(size), text, text);
    fuzz::require(event.size() >= 2 && event.substr(event.size() - 2) == "\n\n", "an event not ended by a blank line");
    return 0;
}
