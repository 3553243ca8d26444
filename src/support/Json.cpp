#include "support/Json.h"

#include "support/Numbers.h"
#include "support/Text.h"
#include "support/Utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace kestrane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a byte of a string needs: nothing (copied as it is), an escape, or a
// look at the UTF-8 sequence it starts.
enum ByteKind : unsigned char { plain, escaped, multiByte };

constexpr auto kByteKinds = [] {
    std::array<ByteKind, 256> kinds{};
    for (size_t b = 0; b < 256; ++b) {
        if (b < 0x20 || b == '"' || b == '\\' || b == '/') kinds[b] = escaped;
        else if (b >= 0x80) kinds[b] = multiByte;
        else kinds[b] = plain;
    }
    return kinds;
}();

void appendEscape(std::string& out, unsigned char b) {
    switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
            out.append(escape, sizeof escape);
        }
    }
}

// Copies runs of bytes that need nothing in one append each.
void appendEscaped(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* const data = text.data();
    size_t runStart = 0;
    for (size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(data[pos]);
        switch (kByteKinds[b]) {
            case plain:
                ++pos;
                break;
            case multiByte: {
                const utf8::Decoded d = utf8::decodeAt(text, pos);
                if (!d.valid) {
                    out.append(data + runStart, pos - runStart);
                    utf8::append(out, utf8::kReplacement);
                    runStart = pos + d.length;
                }
                pos += d.length;
                break;
            }
            case escaped:
                out.append(data + runStart, pos - runStart);
                appendEscape(out, b);
                runStart = ++pos;
                break;
        }
    }
    out.append(data + runStart, text.size() - runStart);
    out.push_back('"');
}

// Calls write(key, value) for each member of `members` (a map keyed by
// std::string, so in byte order) in the order the writer lays them out: a key
// with invalid UTF-8 is written with U+FFFD in its place, which can move it,
// so such maps are re-sorted by the text actually written.
template <typename Map, typename Write>
void forEachMemberAsWritten(const Map& members, Write&& write) {
    bool allValid = true;
    for (const auto& member : members) {
        if (!Text::isValidUtf8(member.first)) {
            allValid = false;
            break;
        }
    }
    if (allValid) {
        for (const auto& [key, value] : members) write(std::string_view(key), value);
        return;
    }
    using Value = typename Map::mapped_type;
    std::vector<std::pair<std::string, const Value*>> sorted;
    sorted.reserve(members.size());
    for (const auto& [key, value] : members) sorted.emplace_back(Text::sanitizeUtf8(key), &value);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : sorted) write(std::string_view(key), *value);
}

class Writer {
public:
    explicit Writer(JsonStyle style) : pretty_(style == JsonStyle::pretty) {}

    void write(const Json& value, int depth) {
        switch (value.type()) {
            case Json::value_t::null: out_ += "null"; break;
            case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: out_ += std::to_string(value.get<int64_t>()); break;
            case Json::value_t::number_unsigned: out_ += std::to_string(value.get<uint64_t>()); break;
            case Json::value_t::number_float: {
                const double d = value.get<double>();
                if (!std::isfinite(d)) throw JsonWriteError("JSON cannot hold NaN or an infinity");
                out_ += formatJsonDouble(d);
                break;
            }
            case Json::value_t::string: appendEscaped(out_, value.get_ref<const Json::string_t&>()); break;
            case Json::value_t::array: writeArray(value, depth); break;
            case Json::value_t::object: writeObject(value, depth); break;
            case Json::value_t::binary: throw JsonWriteError("JSON cannot hold a binary value");
            case Json::value_t::discarded: throw JsonWriteError("JSON cannot hold a discarded value");
        }
    }

    std::string take() { return std::move(out_); }

private:
    void newline(int depth) {
        if (!pretty_) return;
        out_.push_back('\n');
        out_.append(static_cast<size_t>(depth) * 2, ' ');
    }

    void writeArray(const Json& value, int depth) {
        if (value.empty()) {
            out_ += "[]";
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const Json& element : value) {
            if (!first) out_.push_back(',');
            first = false;
            newline(depth + 1);
            write(element, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
    }

    void writeObject(const Json& value, int depth) {
        if (value.empty()) {
            out_ += "{}";
            return;
        }
        out_.push_back('{');
        bool first = true;
        forEachMemberAsWritten(value.get_ref<const Json::object_t&>(), [&](std::string_view key, const Json& member) {
            if (!first) out_.push_back(',');
            first = false;
            newline(depth + 1);
            appendEscaped(out_, key);
            out_ += pretty_ ? " : " : ":";
            write(member, depth + 1);
        });
        newline(depth);
        out_.push_back('}');
    }

    bool pretty_;
    std::string out_;
};

// Nesting depth of the text, counted without recursion: brackets outside
// strings. Stops early once the limit is passed.
bool exceedsDepth(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                --depth;
                break;
            default: break;
        }
    }
    return false;
}

}  // namespace

std::string writeJson(const Json& value, JsonStyle style) {
    Writer writer(style);
    writer.write(value, 0);
    return writer.take();
}

std::string writeJsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendEscaped(out, text);
    return out;
}

void appendJsonString(std::string& out, std::string_view text) { appendEscaped(out, text); }

void appendJsonUnsigned(std::string& out, uint64_t value) {
    char buffer[20];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendJsonDouble(std::string& out, double value) {
    if (!std::isfinite(value)) throw JsonWriteError("JSON cannot hold NaN or an infinity");
    out += formatJsonDouble(value);
}

void appendJsonObject(std::string& out, const std::map<std::string, std::string>& members) {
    out.push_back('{');
    bool first = true;
    forEachMemberAsWritten(members, [&](std::string_view key, const std::string& value) {
        if (!first) out.push_back(',');
        first = false;
        appendEscaped(out, key);
        out.push_back(':');
        appendEscaped(out, value);
    });
    out.push_back('}');
}

Json parseJson(std::string_view text) {
    if (!Text::isValidUtf8(text)) throw JsonParseError("JSON text is not valid UTF-8");
    // The library's lexer reads a NUL byte as the end of input, which would
    // let anything after it through. A raw NUL is never valid JSON.
    if (text.find('\0') != std::string_view::npos) throw JsonParseError("JSON text contains a NUL byte");
    if (exceedsDepth(text, kMaxJsonDepth)) throw JsonParseError("JSON text nests deeper than 512 levels");
    try {
        return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        throw JsonParseError(e.what());
    }
}

}  // namespace kestrane
