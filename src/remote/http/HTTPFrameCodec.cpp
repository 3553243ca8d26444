#include "remote/http/HTTPFrameCodec.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "core/RemoteError.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane::HTTPFrameCodec {

namespace {

RemoteError badRequest(std::string reason) {
    return RemoteError(RemoteErrorCode::rateLimitExceeded, 400, -32600, 65, std::move(reason));
}

RemoteError headerTooLarge() {
    return RemoteError(RemoteErrorCode::rateLimitExceeded, 429, -32005, 75,
                       "HTTP header block exceeds 16 KiB limit.");
}

RemoteError bodyTooLarge() {
    return RemoteError(RemoteErrorCode::rateLimitExceeded, 413, -32005, 75,
                       "HTTP request body exceeds maximum allowed size.");
}

constexpr std::string_view kUnsupportedLine = "Unsupported HTTP method, target, or protocol version.";

}  // namespace

std::optional<HeaderLine> splitHeaderLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HeaderLine{line.substr(0, colon), line.substr(colon + 1)};
}

bool headerBlockPastLimit(std::string_view data) {
    if (data.size() <= maxHeaderBytes) return false;
    if (data.find(headerDelimiter) != std::string_view::npos) {
        return data.find(headerDelimiter) > maxHeaderBytes;
    }
    // Not ended yet: within the limit while a delimiter that has begun at or
    // before the limit may still be completing (its bytes can arrive in
    // several pieces).
    for (size_t start = data.size() - std::min(data.size(), headerDelimiter.size() - 1); start <= maxHeaderBytes;
         ++start) {
        if (headerDelimiter.starts_with(data.substr(start))) return false;
    }
    return true;
}

namespace {

// Splits at every occurrence of `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

std::pair<std::string, std::string> parseRequestLine(std::string_view line) {
    const std::vector<std::string_view> pieces = split(line, " ");
    if (pieces.size() != 3) throw badRequest("Malformed HTTP request line.");
    const std::string method = Text::asciiUpper(pieces[0]);
    if (method.empty() ||
        !std::all_of(method.begin(), method.end(), [](char c) { return isAsciiLetter(c) || c == '-'; })) {
        throw badRequest(std::string(kUnsupportedLine));
    }
    if (!Text::startsWith(pieces[1], "/")) throw badRequest(std::string(kUnsupportedLine));
    if (pieces[2] != "HTTP/1.1" && pieces[2] != "HTTP/1.0") throw badRequest(std::string(kUnsupportedLine));
    return {method, std::string(pieces[1])};
}

bool containsWhitespace(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // The ASCII members of "white space and line breaks": tab through
        // carriage return, and the space.
        return std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    }
    for (const char32_t scalar : Text::toScalars(text)) {
        if (Text::isWhitespaceOrNewline(scalar) || scalar == U'\u2028' || scalar == U'\u2029') return true;
    }
    return false;
}

struct ParsedHeaders {
    RemoteInboundRequest::Headers headers;
    std::optional<int64_t> contentLength;
};

char asciiLowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLowerChar(x) == asciiLowerChar(y); });
}

// Orders header names as their ASCII lower-case forms would order.
struct AsciiCaselessLess {
    bool operator()(std::string_view a, std::string_view b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(asciiLowerChar(x)) < static_cast<unsigned char>(asciiLowerChar(y));
        });
    }
};

ParsedHeaders parseHeaderLines(std::span<const std::string_view> lines) {
    ParsedHeaders parsed;
    // The stored value of each name, by its lower-case form (the first
    // spelling is the one stored); keys are views into the lines.
    std::map<std::string_view, std::string*, AsciiCaselessLess> valueByLowerName;
    for (const std::string_view line : lines) {
        if (line.empty()) continue;
        const std::optional<HeaderLine> field = splitHeaderLine(line);
        if (!field) throw badRequest("Malformed HTTP header line.");
        const std::string_view name = field->name;
        // No white space before the colon or before the name (a folded
        // line): HTTP/1.1 has such a request refused, since readers that trim
        // and readers that do not would see different headers.
        if (name.empty() || containsWhitespace(name)) throw badRequest("Invalid HTTP header name.");
        const std::string value = Text::trimSpacesAndTabs(field->value);
        if (asciiEqualIgnoringCase(name, "transfer-encoding")) {
            throw badRequest("Chunked or custom Transfer-Encoding is not supported.");
        }
        const bool isContentLength = asciiEqualIgnoringCase(name, "content-length");
        if (isContentLength) {
            const bool digitsOnly = !value.empty() && std::all_of(value.begin(), value.end(), isAsciiDigit);
            const std::optional<int64_t> length = digitsOnly ? parseInt64(value) : std::nullopt;
            if (!length) throw badRequest("Invalid Content-Length header value.");
            if (parsed.contentLength && *parsed.contentLength != *length) {
                throw badRequest("Conflicting duplicate Content-Length headers.");
            }
            parsed.contentLength = length;
        }
        const auto seen = valueByLowerName.find(name);
        if (seen != valueByLowerName.end()) {
            if (!isContentLength) {
                std::string& stored = *seen->second;
                stored += ", ";
                stored += value;
            }
            continue;
        }
        valueByLowerName.emplace(name, &parsed.headers.emplace(std::string(name), value).first->second);
    }
    return parsed;
}

}  // namespace

namespace {

struct ParsedHead {
    std::string method;
    std::string path;
    ParsedHeaders parsed;
    size_t headerEnd = 0;
};

// The header block of `data`; nullopt while its end has not arrived.
std::optional<ParsedHead> parseHead(std::string_view data, uint64_t maxBody) {
    if (headerBlockPastLimit(data)) throw headerTooLarge();
    const size_t headerEnd = data.find(headerDelimiter);
    if (headerEnd == std::string_view::npos) return std::nullopt;

    const std::string_view block = data.substr(0, headerEnd);
    if (block.empty() || !Text::isValidUtf8(block)) throw badRequest("HTTP header block is empty or invalid UTF-8.");
    const std::vector<std::string_view> lines = split(block, "\r\n");
    if (lines.front().empty()) throw badRequest("Missing HTTP request line.");
    auto [method, path] = parseRequestLine(lines.front());
    ParsedHeaders parsed = parseHeaderLines(std::span<const std::string_view>(lines).subspan(1));

    if (parsed.contentLength && static_cast<uint64_t>(*parsed.contentLength) > maxBody) throw bodyTooLarge();
    return ParsedHead{std::move(method), std::move(path), std::move(parsed), headerEnd};
}

bool takesUndeclaredBody(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::optional<RequestHead> parseRequestHead(std::string_view data, std::string_view remoteAddress,
                                            int64_t maxBodyBytes) {
    const uint64_t maxBody = maxBodyBytes < 0 ? 0 : static_cast<uint64_t>(maxBodyBytes);
    std::optional<ParsedHead> head = parseHead(data, maxBody);
    if (!head) return std::nullopt;
    uint64_t bodyBytes = 0;
    if (head->parsed.contentLength) {
        bodyBytes = static_cast<uint64_t>(*head->parsed.contentLength);
    } else if (takesUndeclaredBody(head->method)) {
        bodyBytes = maxBody;
    }
    return RequestHead{
        RemoteInboundRequest(std::move(head->method), std::move(head->path), std::move(head->parsed.headers),
                             std::string(), std::string(remoteAddress)),
        bodyBytes};
}

namespace {

// The request of `data` with its body made by `makeBody(offset, length)`.
template <class MakeBody>
std::optional<RemoteInboundRequest> parseRequestWith(std::string_view data, std::string_view remoteAddress,
                                                     int64_t maxBodyBytes, MakeBody makeBody) {
    const uint64_t maxBody = maxBodyBytes < 0 ? 0 : static_cast<uint64_t>(maxBodyBytes);
    std::optional<ParsedHead> head = parseHead(data, maxBody);
    if (!head) return std::nullopt;
    std::string& method = head->method;
    std::string& path = head->path;
    ParsedHeaders& parsed = head->parsed;

    const size_t offset = head->headerEnd + headerDelimiter.size();
    const size_t arrived = data.size() - offset;
    size_t length = 0;
    if (parsed.contentLength) {
        length = static_cast<size_t>(*parsed.contentLength);
        if (arrived < length) return std::nullopt;
    } else {
        if (arrived > maxBody) throw bodyTooLarge();
        if (takesUndeclaredBody(method)) length = arrived;
    }
    if (length > maxBody) throw bodyTooLarge();
    return RemoteInboundRequest(std::move(method), std::move(path), std::move(parsed.headers),
                                makeBody(offset, length), std::string(remoteAddress));
}

}  // namespace

std::optional<RemoteInboundRequest> parseRequest(std::string_view data, std::string_view remoteAddress,
                                                 int64_t maxBodyBytes) {
    return parseRequestWith(data, remoteAddress, maxBodyBytes,
                            [data](size_t offset, size_t length) { return std::string(data.substr(offset, length)); });
}

std::optional<RemoteInboundRequest> parseRequestTakingBuffer(std::string& data, std::string_view remoteAddress,
                                                             int64_t maxBodyBytes) {
    return parseRequestWith(data, remoteAddress, maxBodyBytes, [&data](size_t offset, size_t length) {
        // A small body is copied: the buffer's storage is worth keeping only
        // when it is large.
        if (length < 4096) {
            std::string body = data.substr(offset, length);
            data.clear();
            return body;
        }
        data.erase(0, offset);
        data.resize(length);
        return std::exchange(data, std::string());
    });
}

std::string_view reasonPhrase(int64_t statusCode) {
    switch (statusCode) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return statusCode >= 200 && statusCode <= 299 ? "OK" : "Error";
    }
}

namespace {

std::string withoutLineBreaks(std::string_view text) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; })) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

}  // namespace

std::string serializeResponse(const RemoteOutboundResponse& response) {
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasContentLength = false;
    for (const auto& [name, value] : response.headers) {
        std::string cleanName = withoutLineBreaks(name);
        if (cleanName.empty()) continue;
        if (asciiEqualIgnoringCase(cleanName, "content-length")) hasContentLength = true;
        headers.emplace_back(std::move(cleanName), withoutLineBreaks(value));
    }
    if (!hasContentLength && !response.isSSEStream) {
        headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    }
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    size_t size = 32 + response.body.size();  // the status line and the blank line, with room
    for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out += "HTTP/1.1 ";
    out += std::to_string(response.statusCode);
    out += ' ';
    out += reasonPhrase(response.statusCode);
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    out += response.body;
    return out;
}

std::string formatSSEEvent(int64_t id, std::string_view event, std::string_view data) {
    std::string name = withoutLineBreaks(event);
    if (name.empty()) name = "message";
    const std::string text = Text::sanitizeUtf8(data);
    std::string normalized;
    normalized.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normalized.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            normalized.push_back(text[i]);
        }
    }
    std::string out = "id: " + std::to_string(id) + "\nevent: " + name + "\n";
    for (const std::string_view line : split(normalized, "\n")) {
        out += "data: ";
        out += line;
        out += "\n";
    }
    out += "\n";
    return out;
}

}  // namespace kestrane::HTTPFrameCodec
