#include "remote/http/HTTPFrameCodec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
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

// Eight bytes at a time: header texts are scanned a word per step where a
// byte-wise loop would cost several instructions per byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

uint64_t loadWord(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Whether a byte of `word` is zero.
bool hasZeroByte(uint64_t word) {
    return ((word - kOnes) & ~word & kHighs) != 0;
}

// Whether a byte of `word` is below 0x21 or above 0x7F. (The subtraction's
// borrow can flag a byte above one that really is below 0x21, never a word
// without one: a filter, exact about words.)
bool hasControlSpaceOrNonAscii(uint64_t word) {
    return (((word - kOnes * 0x21) & ~word) | word) & kHighs;
}

}  // namespace

std::optional<HeaderLine> splitHeaderLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HeaderLine{line.substr(0, colon), line.substr(colon + 1)};
}

namespace {

// headerBlockPastLimit for a block whose delimiter is not in `data`.
bool unendedBlockPastLimit(std::string_view data) {
    if (data.size() <= maxHeaderBytes) return false;
    // Within the limit while a delimiter that has begun at or before the
    // limit may still be completing (its bytes can arrive in several pieces).
    for (size_t start = data.size() - std::min(data.size(), headerDelimiter.size() - 1); start <= maxHeaderBytes;
         ++start) {
        if (headerDelimiter.starts_with(data.substr(start))) return false;
    }
    return true;
}

char asciiLowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Orders header names as their ASCII lower-case forms would order.
struct AsciiCaselessLess {
    bool operator()(std::string_view a, std::string_view b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(asciiLowerChar(x)) < static_cast<unsigned char>(asciiLowerChar(y));
        });
    }
};

}  // namespace

bool headerBlockPastLimit(std::string_view data) {
    if (data.size() <= maxHeaderBytes) return false;
    const size_t headerEnd = data.find(headerDelimiter);
    if (headerEnd != std::string_view::npos) return headerEnd > maxHeaderBytes;
    return unendedBlockPastLimit(data);
}

namespace {

// hasCompleteFrame once the header block has ended within its limit: by the
// first Content-Length line.
bool completeByLength(std::string_view block, size_t bodyBytes, uint64_t maxBodyBytes) {
    size_t lineStart = block.find("\r\n");
    if (lineStart == std::string_view::npos) return true;  // fewer than two lines
    constexpr std::string_view kContentLength = "content-length";
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        const size_t lineEnd = block.find("\r\n", lineStart);
        const std::string_view line =
            block.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        // The name is everything before the first colon (splitHeaderLine):
        // "content-length" holds none, so its colon is the first.
        if (line.size() > kContentLength.size() && line[kContentLength.size()] == ':' &&
            Text::asciiEqualIgnoringCase(line.substr(0, kContentLength.size()), kContentLength)) {
            const std::string_view value = Text::trimSpacesAndTabsView(line.substr(kContentLength.size() + 1));
            std::string_view digits = value;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            const std::optional<int64_t> length = parseInt64(digits);
            if (value.empty() || !length || *length < 0) return true;
            // A body declared over the limit is refused before it is sent.
            return bodyBytes >= static_cast<uint64_t>(*length) || static_cast<uint64_t>(*length) > maxBodyBytes;
        }
        lineStart = lineEnd;
    }
    return true;
}

}  // namespace

bool hasCompleteFrame(std::string_view data, uint64_t maxBodyBytes) {
    const size_t headerEnd = data.find(headerDelimiter);
    // A header block past its limit will never parse: complete, so that it
    // is refused now rather than at the read cap.
    if (headerEnd == std::string_view::npos) return unendedBlockPastLimit(data);
    if (headerEnd > maxHeaderBytes) return true;
    const std::string_view block = data.substr(0, headerEnd);
    // A block that is not UTF-8 is complete too; it needs checking only when
    // the answer would otherwise be "not yet". (Before that check the value
    // below is trimmed as valid UTF-8 would be: when the block is not, the
    // answer is "complete" whatever the value says.)
    return completeByLength(block, data.size() - headerEnd - headerDelimiter.size(), maxBodyBytes) ||
           !Text::isValidUtf8(block);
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

struct RequestLine {
    std::string_view method;  // as sent: the request stores it upper-cased
    std::string_view path;
};

RequestLine parseRequestLine(std::string_view line) {
    // Exactly three pieces between single spaces.
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        throw badRequest("Malformed HTTP request line.");
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return isAsciiLetter(c) || c == '-'; })) {
        throw badRequest(std::string(kUnsupportedLine));
    }
    if (!target.starts_with('/')) throw badRequest(std::string(kUnsupportedLine));
    if (version != "HTTP/1.1" && version != "HTTP/1.0") throw badRequest(std::string(kUnsupportedLine));
    return {method, target};
}

// Whether `text` holds a member of "white space and line breaks", U+2028 or U+2029.
bool containsWhitespace(std::string_view text) {
    // Words of visible ASCII (a header name's usual bytes) hold none; the
    // last word may overlap the one before it.
    if (text.size() >= 8) {
        bool clean = true;
        for (size_t pos = 0; clean && pos + 8 <= text.size(); pos += 8) {
            clean = !hasControlSpaceOrNonAscii(loadWord(text.data() + pos));
        }
        if (clean && !hasControlSpaceOrNonAscii(loadWord(text.data() + text.size() - 8))) return false;
    }
    for (size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (static_cast<unsigned char>(c) >= 0x80) {
            for (const char32_t scalar : Text::toScalars(text)) {
                if (Text::isWhitespaceOrNewline(scalar) || scalar == U'\u2028' || scalar == U'\u2029') return true;
            }
            return false;
        }
        // The ASCII members: tab through carriage return, and the space.
        if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    }
    return false;
}

// One header line of a block: its name and trimmed value (views into the
// block) and its place among the lines of the same name.
struct FieldLine {
    std::string_view name;
    std::string_view value;
    uint32_t leader = 0;      // 1 + the index of the first line of this name; 0 on that line itself
    uint32_t nextRepeat = 0;  // the next line whose value joins this one (0: none)
    uint32_t lastRepeat = 0;  // on a first line: the last line chained to it (0: none)
};

// The header lines of one block in the order they came, with the repeats of
// each name chained to its first line. The first lines sit in place; a block
// of many lines spills to the heap and finds earlier names through a map
// (a long block of short lines must not cost a scan of every earlier line).
class FieldLines {
  public:
    FieldLines() = default;
    FieldLines(const FieldLines&) = delete;
    FieldLines& operator=(const FieldLines&) = delete;

    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] const FieldLine& operator[](size_t index) const { return data()[index]; }

    // Adds a line; when an earlier line has its name (ASCII case ignored),
    // the new one is marked as its repeat and, when `join`, its value is
    // chained to that line's. Returns whether the name is new.
    bool add(std::string_view name, std::string_view value, bool join) {
        if (size_ == kInPlace) {
            spilled_.reserve(2 * kInPlace);
            spilled_.assign(inPlace_.begin(), inPlace_.end());
            for (size_t i = 0; i < size_; ++i) {
                if (inPlace_[i].leader == 0) byName_.emplace(inPlace_[i].name, i);
            }
        }
        const std::optional<size_t> first = firstWithName(name);
        const FieldLine line{name, value, first ? static_cast<uint32_t>(*first + 1) : 0, 0, 0};
        if (size_ < kInPlace) {
            inPlace_[size_] = line;
        } else {
            spilled_.push_back(line);
            if (!first) byName_.emplace(name, size_);
        }
        if (first && join) {
            FieldLine& leader = data()[*first];
            const size_t last = leader.lastRepeat != 0 ? leader.lastRepeat : *first;
            data()[last].nextRepeat = static_cast<uint32_t>(size_);
            leader.lastRepeat = static_cast<uint32_t>(size_);
        }
        ++size_;
        return !first;
    }

  private:
    static constexpr size_t kInPlace = 16;

    [[nodiscard]] FieldLine* data() { return spilled_.empty() ? inPlace_.data() : spilled_.data(); }
    [[nodiscard]] const FieldLine* data() const { return spilled_.empty() ? inPlace_.data() : spilled_.data(); }

    [[nodiscard]] std::optional<size_t> firstWithName(std::string_view name) const {
        if (!spilled_.empty()) {
            const auto found = byName_.find(name);
            return found == byName_.end() ? std::nullopt : std::optional<size_t>(found->second);
        }
        for (size_t i = 0; i < size_; ++i) {
            if (inPlace_[i].leader == 0 && Text::asciiEqualIgnoringCase(inPlace_[i].name, name)) return i;
        }
        return std::nullopt;
    }

    std::array<FieldLine, kInPlace> inPlace_;
    std::vector<FieldLine> spilled_;
    std::map<std::string_view, size_t, AsciiCaselessLess> byName_;
    size_t size_ = 0;
};

struct ParsedHead {
    std::string method;
    std::string path;
    RemoteHeaderFields fields;
    std::optional<int64_t> contentLength;
    size_t headerEnd = 0;
};

// The header block of `data`; nullopt while its end has not arrived.
std::optional<ParsedHead> parseHead(std::string_view data, uint64_t maxBody) {
    const size_t headerEnd = data.find(headerDelimiter);
    if (headerEnd == std::string_view::npos) {
        if (unendedBlockPastLimit(data)) throw headerTooLarge();
        return std::nullopt;
    }
    if (headerEnd > maxHeaderBytes) throw headerTooLarge();

    const std::string_view block = data.substr(0, headerEnd);
    if (block.empty() || !Text::isValidUtf8(block)) throw badRequest("HTTP header block is empty or invalid UTF-8.");
    size_t lineEnd = block.find("\r\n");
    const std::string_view requestLine = block.substr(0, lineEnd);
    if (requestLine.empty()) throw badRequest("Missing HTTP request line.");
    RequestLine request = parseRequestLine(requestLine);

    ParsedHead head{std::string(request.method), std::string(request.path), {}, std::nullopt, headerEnd};
    FieldLines lines;
    size_t fieldCount = 0;
    size_t fieldBytes = 0;
    while (lineEnd != std::string_view::npos) {
        const size_t lineStart = lineEnd + 2;
        lineEnd = block.find("\r\n", lineStart);
        const std::string_view line =
            block.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        if (line.empty()) continue;
        const std::optional<HeaderLine> field = splitHeaderLine(line);
        if (!field) throw badRequest("Malformed HTTP header line.");
        const std::string_view name = field->name;
        // No white space before the colon or before the name (a folded
        // line): HTTP/1.1 has such a request refused, since readers that trim
        // and readers that do not would see different headers.
        if (name.empty() || containsWhitespace(name)) throw badRequest("Invalid HTTP header name.");
        // The block is valid UTF-8: the view keeps what trimSpacesAndTabs would.
        const std::string_view value = Text::trimSpacesAndTabsView(field->value);
        if (Text::asciiEqualIgnoringCase(name, "transfer-encoding")) {
            throw badRequest("Chunked or custom Transfer-Encoding is not supported.");
        }
        const bool isContentLength = Text::asciiEqualIgnoringCase(name, "content-length");
        if (isContentLength) {
            const bool digitsOnly = !value.empty() && std::all_of(value.begin(), value.end(), isAsciiDigit);
            const std::optional<int64_t> length = digitsOnly ? parseInt64(value) : std::nullopt;
            if (!length) throw badRequest("Invalid Content-Length header value.");
            if (head.contentLength && *head.contentLength != *length) {
                throw badRequest("Conflicting duplicate Content-Length headers.");
            }
            head.contentLength = length;
        }
        // Repeats join the first spelling's value with ", "; Content-Length
        // keeps its first value.
        if (lines.add(name, value, !isContentLength)) {
            ++fieldCount;
            fieldBytes += name.size() + value.size();
        } else if (!isContentLength) {
            fieldBytes += 2 + value.size();
        }
    }

    head.fields.reserve(fieldCount, fieldBytes);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].leader != 0) continue;
        head.fields.append(lines[i].name, lines[i].value);
        for (size_t repeat = lines[i].nextRepeat; repeat != 0; repeat = lines[repeat].nextRepeat) {
            head.fields.extendLastValue(", ");
            head.fields.extendLastValue(lines[repeat].value);
        }
    }
    if (head.contentLength && static_cast<uint64_t>(*head.contentLength) > maxBody) throw bodyTooLarge();
    return head;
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
    if (head->contentLength) {
        bodyBytes = static_cast<uint64_t>(*head->contentLength);
    } else if (takesUndeclaredBody(head->method)) {
        bodyBytes = maxBody;
    }
    return RequestHead{RemoteInboundRequest::withFields(std::move(head->method), std::move(head->path),
                                                        std::move(head->fields), std::string(),
                                                        std::string(remoteAddress)),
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

    const size_t offset = head->headerEnd + headerDelimiter.size();
    const size_t arrived = data.size() - offset;
    size_t length = 0;
    if (head->contentLength) {
        length = static_cast<size_t>(*head->contentLength);
        if (arrived < length) return std::nullopt;
    } else {
        if (arrived > maxBody) throw bodyTooLarge();
        if (takesUndeclaredBody(head->method)) length = arrived;
    }
    if (length > maxBody) throw bodyTooLarge();
    return RemoteInboundRequest::withFields(std::move(head->method), std::move(head->path), std::move(head->fields),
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

namespace {

// The offset of the first CR or LF in `text`, npos when none.
size_t findLineBreak(std::string_view text) {
    size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8) {
        const uint64_t word = loadWord(text.data() + pos);
        if (hasZeroByte(word ^ (kOnes * '\r')) || hasZeroByte(word ^ (kOnes * '\n'))) break;
    }
    for (; pos < text.size(); ++pos) {
        if (text[pos] == '\r' || text[pos] == '\n') return pos;
    }
    return std::string_view::npos;
}

bool hasLineBreak(std::string_view text) {
    return findLineBreak(text) != std::string_view::npos;
}

void appendWithoutLineBreaks(std::string& out, std::string_view text) {
    for (;;) {
        const size_t at = findLineBreak(text);
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

// "HTTP/1.1 <status> <reason>\r\n".
void appendStatusLine(std::string& out, int64_t statusCode) {
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), statusCode);
    out += "HTTP/1.1 ";
    out.append(digits, written.ptr);
    out += ' ';
    out += reasonPhrase(statusCode);
    out += "\r\n";
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    appendWithoutLineBreaks(out, value);
    out += "\r\n";
}

// The general form: names cleaned of line breaks, then sorted (stably: two
// names that clean to the same text keep their order).
std::string serializeWithCleanedNames(const RemoteOutboundResponse& response) {
    std::vector<std::pair<std::string, std::string_view>> headers;
    bool hasContentLength = false;
    for (const auto& [name, value] : response.headers) {
        std::string cleanName = withoutLineBreaks(name);
        if (cleanName.empty()) continue;
        if (Text::asciiEqualIgnoringCase(cleanName, "content-length")) hasContentLength = true;
        headers.emplace_back(std::move(cleanName), value);
    }
    const std::string length = std::to_string(response.body.size());
    if (!hasContentLength && !response.isSSEStream) headers.emplace_back("Content-Length", length);
    std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    size_t size = 32 + response.body.size();
    for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    appendStatusLine(out, response.statusCode);
    for (const auto& [name, value] : headers) appendHeader(out, name, value);
    out += "\r\n";
    out += response.body;
    return out;
}

}  // namespace

std::string serializeResponse(const RemoteOutboundResponse& response) {
    constexpr std::string_view kContentLength = "Content-Length";
    // The map holds its names in byte order: with no line break in any name
    // that is already the order written, and the added Content-Length goes
    // before the first name above it (none equals it: it is added only when
    // no name reads "content-length" in any case). With no line break in
    // any value either, the size is known before writing.
    size_t headerBytes = 0;
    bool hasContentLength = false;
    for (const auto& [name, value] : response.headers) {
        if (hasLineBreak(name) || hasLineBreak(value)) return serializeWithCleanedNames(response);
        if (name.empty()) continue;
        if (Text::asciiEqualIgnoringCase(name, "content-length")) hasContentLength = true;
        headerBytes += name.size() + value.size() + 4;
    }
    char lengthDigits[24];
    const std::string_view length(
        lengthDigits,
        static_cast<size_t>(std::to_chars(std::begin(lengthDigits), std::end(lengthDigits), response.body.size()).ptr -
                            lengthDigits));
    bool lengthPending = !hasContentLength && !response.isSSEStream;
    if (lengthPending) headerBytes += kContentLength.size() + length.size() + 4;

    char statusDigits[24];
    const std::string_view status(
        statusDigits,
        static_cast<size_t>(
            std::to_chars(std::begin(statusDigits), std::end(statusDigits), response.statusCode).ptr - statusDigits));
    const std::string_view reason = reasonPhrase(response.statusCode);
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    const size_t headBytes = kVersion.size() + status.size() + 1 + reason.size() + 2 + headerBytes + 2;

    std::string out;
    out.reserve(headBytes + response.body.size());
    out.resize(headBytes);
    char* cursor = out.data();
    const auto put = [&cursor](std::string_view text) {
        std::memcpy(cursor, text.data(), text.size());
        cursor += text.size();
    };
    const auto putHeader = [&put](std::string_view name, std::string_view value) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    };
    put(kVersion);
    put(status);
    put(" ");
    put(reason);
    put("\r\n");
    for (const auto& [name, value] : response.headers) {
        if (name.empty()) continue;
        if (lengthPending && std::string_view(name) > kContentLength) {
            putHeader(kContentLength, length);
            lengthPending = false;
        }
        putHeader(name, value);
    }
    if (lengthPending) putHeader(kContentLength, length);
    put("\r\n");
    out.append(response.body);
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
