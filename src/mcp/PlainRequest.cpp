#include "mcp/PlainRequest.h"

#include <charconv>
#include <string>
#include <type_traits>

namespace kestrane {

namespace {

// Deep enough for any request envelope, far below the parser's own limit.
constexpr int kMaxDepth = 16;
// 18 digits always fit an int64, and the parser reads them as an integer.
constexpr size_t kMaxDigits = 18;

class Scanner {
  public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    [[nodiscard]] bool atEnd() const { return p_ == end_; }

    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Takes `c` (after white space) when it comes next.
    bool take(char c) {
        skipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    [[nodiscard]] bool peek(char c) {
        skipSpace();
        return p_ != end_ && *p_ == c;
    }

    // A string of printable ASCII without escapes; its text between the quotes.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const char* start = p_;
        for (; p_ != end_; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20 || c > 0x7E || c == '\\') return false;
        }
        return false;
    }

    // -?(0|[1-9][0-9]*) with at most kMaxDigits digits. A fraction or an
    // exponent after it is left unread, which fails the caller's next token.
    bool integer(int64_t& out) {
        skipSpace();
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        const char* digits = p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (static_cast<size_t>(p_ - digits) > kMaxDigits) return false;
        return std::from_chars(start, p_, out).ec == std::errc();
    }

    bool value(int depth) {
        skipSpace();
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                std::string_view ignored;
                return string(ignored);
            }
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: {
                int64_t ignored = 0;
                return integer(ignored);
            }
        }
    }

    // Scans an object whose members are read by `member(key)`, which takes
    // the value after the colon. Used for nested objects (every value
    // skipped) and, through the callback, for the top level.
    template <typename Member>
    bool members(Member&& member) {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view key;
            if (!string(key) || !take(':') || !member(key)) return false;
        } while (take(','));
        return take('}');
    }

  private:
    bool object(int depth) {
        if (depth > kMaxDepth) return false;
        return members([&](std::string_view) { return value(depth); });
    }

    bool array(int depth) {
        if (depth > kMaxDepth || !take('[')) return false;
        if (take(']')) return true;
        do {
            if (!value(depth)) return false;
        } while (take(','));
        return take(']');
    }

    bool word(std::string_view text) {
        if (static_cast<size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text) return false;
        p_ += text.size();
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

std::optional<PlainRequest> scanPlainRequest(std::string_view text) noexcept {
    Scanner scanner(text);
    PlainRequest request;
    bool haveVersion = false;
    bool haveMethod = false;
    bool haveId = false;
    const bool scanned = scanner.members([&](std::string_view key) {
        if (key == "jsonrpc") {
            if (haveVersion) return false;
            haveVersion = true;
            return scanner.string(request.jsonrpc);
        }
        if (key == "method") {
            if (haveMethod) return false;
            haveMethod = true;
            return scanner.string(request.method);
        }
        if (key == "id") {
            if (haveId) return false;
            haveId = true;
            if (scanner.peek('"')) {
                std::string_view id;
                if (!scanner.string(id)) return false;
                request.id = id;
                return true;
            }
            int64_t number = 0;
            if (!scanner.integer(number)) return false;
            request.id = number;
            return true;
        }
        return scanner.value(1);
    });
    scanner.skipSpace();
    if (!scanned || !scanner.atEnd() || !haveVersion || !haveMethod || !haveId) return std::nullopt;
    return request;
}

JSONRPCId plainRequestId(const PlainRequest& request) {
    return std::visit(
        [](auto value) {
            if constexpr (std::is_same_v<decltype(value), int64_t>) {
                return JSONRPCId::number(value);
            } else {
                return JSONRPCId::string(std::string(value));
            }
        },
        request.id);
}

}  // namespace kestrane
