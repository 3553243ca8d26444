#include "support/Url.h"

namespace kestrane {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isGenDelim(char c) {
    return std::string_view(":/?#[]@").find(c) != std::string_view::npos;
}

// Every byte allowed somewhere in a URL, and every "%" followed by two hex digits.
bool wellFormedBytes(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && !isGenDelim(c)) return false;
    }
    return true;
}

// reg-name or IPv4 address: unreserved, sub-delims and "%XX" only.
bool isRegName(std::string_view host) {
    for (char c : host) {
        if (!isUnreserved(c) && !isSubDelim(c) && c != '%') return false;
    }
    return true;
}

bool isIPv6Literal(std::string_view inside) {
    if (inside.empty()) return false;
    for (char c : inside) {
        if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::optional<UrlAuthority> parseUrlAuthority(std::string_view url) {
    if (!wellFormedBytes(url)) return std::nullopt;
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        const char c = url[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    UrlAuthority result;
    result.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

    if (const size_t at = authority.find('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        if (userinfo.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        result.userinfo = std::string(userinfo);
        authority.remove_prefix(at + 1);
        if (authority.find('@') != std::string_view::npos) return std::nullopt;
    }

    std::string_view portText;
    bool hasPortSeparator = false;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inside = authority.substr(1, close - 1);
        if (!isIPv6Literal(inside)) return std::nullopt;
        result.host = std::string(inside);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            hasPortSeparator = true;
            portText = after.substr(1);
        }
    } else {
        const size_t portColon = authority.find(':');
        const std::string_view host = authority.substr(0, portColon);
        if (!isRegName(host)) return std::nullopt;
        result.host = std::string(host);
        if (portColon != std::string_view::npos) {
            hasPortSeparator = true;
            portText = authority.substr(portColon + 1);
        }
    }
    if (hasPortSeparator && !portText.empty()) {
        if (portText.size() > 5) return std::nullopt;
        uint32_t port = 0;
        for (char c : portText) {
            if (!isDigit(c)) return std::nullopt;
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port > 65535) return std::nullopt;
        result.port = static_cast<uint16_t>(port);
    }
    return result;
}

}  // namespace kestrane
