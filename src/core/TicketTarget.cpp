#include "core/TicketTarget.h"

#include <cstdio>

#include "core/ApprovalTicket.h"
#include "support/Text.h"
#include "support/Utf8.h"

namespace kestrane::TicketTarget {

namespace {

enum class Quoting { none, single, ansiC };

bool isPlainWordCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_./=:,+@%^").find(c) != std::string_view::npos;
}

// Calls f(bytes, decoded) for each code point of `text`, and for each
// invalid sequence (decoded.valid false, its bytes as they stand).
template <typename F>
void forEachUnit(std::string_view text, F&& f) {
    for (size_t pos = 0; pos < text.size();) {
        const utf8::Decoded d = utf8::decodeAt(text, pos);
        f(text.substr(pos, d.length), d);
        pos += d.length;
    }
}

bool needsEscape(const utf8::Decoded& d) {
    return !d.valid || Text::isHiddenOrUnassigned(d.scalar);
}

// The quoting `text` needs; `word` allows none.
Quoting quotingOf(std::string_view text, bool word) {
    bool plain = word && !text.empty();
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            plain = false;
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) return Quoting::ansiC;
        plain = plain && isPlainWordCharacter(c);
    }
    if (plain) return Quoting::none;
    bool hidden = false;
    forEachUnit(text, [&](std::string_view, const utf8::Decoded& d) {
        hidden = hidden || (d.scalar >= 0x80 || !d.valid ? needsEscape(d) : false);
    });
    return hidden ? Quoting::ansiC : Quoting::single;
}

void appendHex(std::string& out, const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string ansiCQuoted(std::string_view text) {
    std::string out = "$'";
    forEachUnit(text, [&](std::string_view bytes, const utf8::Decoded& d) {
        if (!d.valid) {
            for (char c : bytes) appendHex(out, "\\x%02X", static_cast<unsigned char>(c));
            return;
        }
        switch (d.scalar) {
            case '\\': out += "\\\\"; return;
            case '\'': out += "\\'"; return;
            case '\n': out += "\\n"; return;
            case '\t': out += "\\t"; return;
            case '\r': out += "\\r"; return;
            default: break;
        }
        if (needsEscape(d)) {
            appendHex(out, "\\u{%04X}", static_cast<unsigned>(d.scalar));
        } else {
            out += bytes;
        }
    });
    return out + "'";
}

std::string quoted(std::string_view text, bool word) {
    switch (quotingOf(text, word)) {
        case Quoting::none: return std::string(text);
        case Quoting::single: return singleQuoted(text);
        case Quoting::ansiC: return ansiCQuoted(text);
    }
    return ansiCQuoted(text);
}

}  // namespace

std::optional<std::string> of(const ApprovalTicket& ticket) {
    const auto found = ticket.metadata.find(std::string(kMetadataKey));
    if (found == ticket.metadata.end() || Text::trimWhitespaceAndNewlines(found->second).empty()) return std::nullopt;
    return found->second;
}

std::string quoteWord(std::string_view word) {
    return quoted(word, true);
}

std::string quoteText(std::string_view text) {
    return quoted(text, false);
}

std::string preview(std::string_view text, size_t maxCharacters) {
    // Cut by grapheme clusters where the text is valid UTF-8, so a character
    // is never split; by code points (an invalid byte counting as one) else.
    std::string_view kept = text;
    if (Text::isValidUtf8(text)) {
        kept = text.substr(0, Text::graphemePrefix(text, maxCharacters).size());
    } else {
        size_t units = 0;
        size_t end = 0;
        forEachUnit(text, [&](std::string_view bytes, const utf8::Decoded&) {
            if (units++ < maxCharacters) end += bytes.size();
        });
        kept = text.substr(0, end);
    }
    std::string out = quoteText(kept);
    if (kept.size() < text.size()) out += "\u2026";
    return out;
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
