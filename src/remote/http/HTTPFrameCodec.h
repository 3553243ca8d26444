#pragma once
// The byte level of the Streamable HTTP transport: at most one HTTP/1.1
// request out of the bytes one connection has received so far, the bytes of
// one response, and the text of one Server-Sent Events event.
//
// One request per connection: the codec never reports how many bytes it
// consumed, and it supports neither pipelining nor any Transfer-Encoding
// (chunked bodies included); only origin-form targets ("/...") are accepted.
//
// Every framing failure is a RemoteError with the code ERR_RATE_LIMIT_EXCEEDED
// and its own HTTP status, JSON-RPC code, exit code and reason; the listener
// answers with the status and the reason. All functions are pure and may run
// on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/RemoteTransportContract.h"

namespace kestrane::HTTPFrameCodec {

// The largest accepted header block, in bytes, delimiter excluded.
inline constexpr size_t maxHeaderBytes = 16384;
// The end of the header block.
inline constexpr std::string_view headerDelimiter = "\r\n\r\n";

// Whether the header block at the start of `data` is already known to be
// longer than maxHeaderBytes: it has ended past the limit, or it has not
// ended and no delimiter begun at or before the limit can still complete.
// The listener's completeness test and the parser both ask this.
[[nodiscard]] bool headerBlockPastLimit(std::string_view data);

// Whether a listener has read enough of a request to hand it to the parser:
// a header block already known to be past its limit (headerBlockPastLimit),
// or the block has ended and, when the first Content-Length line (names read
// as the parser reads them) holds a non-negative decimal number (optional
// sign), that many body bytes are there or that number is above
// `maxBodyBytes`. Lenient on purpose: anything odd counts as complete, and
// the parser then refuses it. Never allocates.
[[nodiscard]] bool hasCompleteFrame(std::string_view data, uint64_t maxBodyBytes);

// One header line as the parser reads it: the name is every byte before the
// first colon, untrimmed (white space in it makes the parser refuse the
// request), the value every byte after it, untrimmed. nullopt without a
// colon. The listener's completeness test reads names the same way.
struct HeaderLine {
    std::string_view name;
    std::string_view value;
};
[[nodiscard]] std::optional<HeaderLine> splitHeaderLine(std::string_view line);

// The request when `data` holds a complete one; nullopt when more bytes are
// needed (keep the buffer, read more, call again with the longer buffer).
// `maxBodyBytes` below 0 counts as 0. The method is upper-cased; the path is
// kept as in the request line (query included); the headers are one field
// per name, compared without ASCII case, in the order the names first came,
// each under its first spelling, its value trimmed of spaces and tabs
// (repeats are joined with ", ", Content-Length keeps its first value). Without Content-Length, POST, PUT and PATCH take
// every byte that arrived after the header block, other methods none.
// Throws RemoteError:
//   429 -32005 75 "HTTP header block exceeds 16 KiB limit."
//   400 -32600 65 "HTTP header block is empty or invalid UTF-8."
//   400 -32600 65 "Missing HTTP request line."
//   400 -32600 65 "Malformed HTTP request line."
//   400 -32600 65 "Unsupported HTTP method, target, or protocol version."
//   400 -32600 65 "Malformed HTTP header line."
//   400 -32600 65 "Invalid HTTP header name." (empty, or holding white
//                 space: before the colon, or leading, as a folded line)
//   400 -32600 65 "Chunked or custom Transfer-Encoding is not supported."
//   400 -32600 65 "Invalid Content-Length header value."
//   400 -32600 65 "Conflicting duplicate Content-Length headers."
//   413 -32005 75 "HTTP request body exceeds maximum allowed size."
[[nodiscard]] std::optional<RemoteInboundRequest> parseRequest(std::string_view data,
                                                               std::string_view remoteAddress,
                                                               int64_t maxBodyBytes);

// The same, except that a complete request takes its body from `data`
// itself (its storage: no copy of a large body) and leaves `data` empty;
// nullopt and every error leave `data` as it was.
[[nodiscard]] std::optional<RemoteInboundRequest> parseRequestTakingBuffer(std::string& data,
                                                                           std::string_view remoteAddress,
                                                                           int64_t maxBodyBytes);

// The header block of a request whose body may not have arrived yet.
struct RequestHead {
    RemoteInboundRequest request;  // with an empty body
    // The body the head announces: its Content-Length, else `maxBodyBytes`
    // for POST, PUT and PATCH (which take what arrives), else 0.
    uint64_t bodyBytes = 0;
};
// The head once `data` holds the end of the header block, nullopt before.
// Throws what parseRequest throws for the header block (413 for a
// Content-Length above `maxBodyBytes`).
[[nodiscard]] std::optional<RequestHead> parseRequestHead(std::string_view data,
                                                          std::string_view remoteAddress,
                                                          int64_t maxBodyBytes);

// Status line, headers sorted by name in byte order (CR and LF removed from
// names and values, headers with an empty name dropped), a Content-Length
// unless the response carries one (any letter case) or is an event stream,
// the blank line and the body. Adds no Connection header. Never fails.
[[nodiscard]] std::string serializeResponse(const RemoteOutboundResponse& response);

// One event: "id: <id>", "event: <name>" (CR and LF removed; "message" when
// empty) and one "data: " line per line of `data` (read as UTF-8 with invalid
// sequences replaced; CR LF and lone CR count as line ends), then a blank
// line. Never fails.
[[nodiscard]] std::string formatSSEEvent(int64_t id, std::string_view event, std::string_view data);

// "OK", "Created", ..., "Service Unavailable"; other 2xx "OK", the rest "Error".
[[nodiscard]] std::string_view reasonPhrase(int64_t statusCode);

}  // namespace kestrane::HTTPFrameCodec
