#include "core/TicketTarget.h"

#include <cstdio>

#include "core/ApprovalTicket.h"
#include "support/Text.h"

namespace kestrane::TicketTarget {

namespace {

// Appends `c` (one code point, UTF-8) escaped when it is a control character.
void appendEscaped(std::string& out, std::string_view c, bool inDoubleQuotes) {
    const auto byte = static_cast<unsigned char>(c.front());
    if (c.size() == 1) {
        switch (byte) {
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            case '\\':
                out += inDoubleQuotes ? "\\\\" : "\\";
                return;
            case '"':
                out += inDoubleQuotes ? "\\\"" : "\"";
                return;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
            out += buffer;
            return;
        }
    }
    // C1 controls (U+0080...U+009F) and the line and paragraph separators.
    if (c.size() == 2 && byte == 0xC2 && static_cast<unsigned char>(c[1]) < 0xA0) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%04X}", static_cast<unsigned>(static_cast<unsigned char>(c[1])));
        out += buffer;
        return;
    }
    if (c == "\u2028" || c == "\u2029") {
        out += c == "\u2028" ? "\\u{2028}" : "\\u{2029}";
        return;
    }
    out += c;
}

// Splits valid UTF-8 into code points.
template <typename F>
void forEachCodePoint(std::string_view text, F&& f) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size()) length = text.size() - i;
        f(text.substr(i, length));
        i += length;
    }
}

std::string escaped(std::string_view text, bool inDoubleQuotes) {
    std::string out;
    forEachCodePoint(text, [&](std::string_view c) { appendEscaped(out, c, inDoubleQuotes); });
    return out;
}

bool isPlainWordCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_./=:,+@%^").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> of(const ApprovalTicket& ticket) {
    const auto found = ticket.metadata.find(std::string(kMetadataKey));
    if (found == ticket.metadata.end() || Text::trimWhitespaceAndNewlines(found->second).empty()) return std::nullopt;
    return found->second;
}

std::string preview(std::string_view text, size_t maxCharacters) {
    const std::string valid = Text::sanitizeUtf8(text);
    const std::string kept = Text::graphemePrefix(valid, maxCharacters);
    std::string out = "\"" + escaped(kept, true) + "\"";
    if (kept.size() < valid.size()) out += "\u2026";
    return out;
}

std::string quoteWord(std::string_view word) {
    const std::string valid = Text::sanitizeUtf8(word);
    if (valid.empty()) return "''";
    bool plain = true;
    for (char c : valid) plain = plain && isPlainWordCharacter(c);
    if (plain) return valid;
    std::string out = "'";
    forEachCodePoint(valid, [&](std::string_view c) {
        if (c == "'") {
            out += "'\\''";
        } else {
            appendEscaped(out, c, false);
        }
    });
    return out + "'";
}

std::string commandLine(std::string_view program, const std::vector<std::string>& arguments) {
    std::string out = quoteWord(program);
    for (const std::string& argument : arguments) out += " " + quoteWord(argument);
    return out;
}

std::string count(uint64_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

}  // namespace kestrane::TicketTarget
