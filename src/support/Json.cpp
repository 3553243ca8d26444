#include "support/Json.h"

#include "support/Numbers.h"
#include "support/Text.h"
#include "support/Utf8.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kestrane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view text) {
    out.push_back('"');
    for (size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b >= 0x80) {
            const utf8::Decoded d = utf8::decodeAt(text, pos);
            if (d.valid) out.append(text.substr(pos, d.length));
            else utf8::append(out, utf8::kReplacement);
            pos += d.length;
            continue;
        }
        ++pos;
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
                } else {
                    out.push_back(static_cast<char>(b));
                }
        }
    }
    out.push_back('"');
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
        // The DOM's std::map already iterates in byte order. A key with invalid
        // UTF-8 is written with U+FFFD in its place, which can move it, so such
        // objects are re-sorted by the text actually written.
        std::vector<std::pair<std::string, const Json*>> members;
        members.reserve(value.size());
        bool resort = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            if (Text::isValidUtf8(key)) {
                members.emplace_back(key, &it.value());
            } else {
                members.emplace_back(Text::sanitizeUtf8(key), &it.value());
                resort = true;
            }
        }
        if (resort) {
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) out_.push_back(',');
            first = false;
            newline(depth + 1);
            appendEscaped(out_, key);
            out_ += pretty_ ? " : " : ":";
            write(*member, depth + 1);
        }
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
