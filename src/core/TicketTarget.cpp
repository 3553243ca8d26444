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

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Whether a grapheme cluster of `quoted` (valid UTF-8, as every quoting
// writes) holds more than kMaxClusterCodePoints code points. Clusters are
// taken on the quoted text as drawn, so a quote or an escape that a mark
// would join counts too.
bool hasLongCluster(std::string_view quoted) {
    if (isAscii(quoted)) return false;
    for (const std::string& cluster : Text::graphemeClusters(quoted)) {
        if (cluster.size() > kMaxClusterCodePoints && utf8::codePointCount(cluster) > kMaxClusterCodePoints)
            return true;
    }
    return false;
}

// `quoted` (an ANSI-C quoted text) with each code point past the
// kMaxClusterCodePoints-th of its cluster written \u{NNNN}; it reads back
// the same. Such a code point is never ASCII (no ASCII character extends a
// cluster, and the form holds no raw CR LF), and its escape starts a cluster
// of its own, so one pass leaves every cluster short; the loop only guards
// that reasoning.
std::string escapeLongClusters(std::string quoted) {
    while (hasLongCluster(quoted)) {
        std::string out;
        out.reserve(quoted.size());
        for (const std::string& cluster : Text::graphemeClusters(quoted)) {
            size_t codePoints = 0;
            for (size_t pos = 0; pos < cluster.size();) {
                const utf8::Decoded d = utf8::decodeAt(cluster, pos);
                if (++codePoints > kMaxClusterCodePoints && d.scalar >= 0x80) {
                    appendHex(out, "\\u{%04X}", static_cast<unsigned>(d.scalar));
                } else {
                    out.append(cluster, pos, d.length);
                }
                pos += d.length;
            }
        }
        quoted = std::move(out);
    }
    return quoted;
}

std::string quoted(std::string_view text, bool word) {
    switch (quotingOf(text, word)) {
        case Quoting::none: return std::string(text);  // ASCII only
        case Quoting::single: {
            std::string single = singleQuoted(text);
            return hasLongCluster(single) ? escapeLongClusters(ansiCQuoted(text)) : single;
        }
        case Quoting::ansiC: return escapeLongClusters(ansiCQuoted(text));
    }
    return escapeLongClusters(ansiCQuoted(text));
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

std::vector<std::pair<size_t, size_t>> argumentSpans(std::string_view text) {
    enum class Quote { none, single, ansiC };
    std::vector<std::pair<size_t, size_t>> spans;
    Quote quote = Quote::none;
    size_t begin = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == Quote::none && (c == ' ' || c == '\t' || c == '\n')) {
            if (begin != std::string_view::npos) spans.emplace_back(begin, i);
            begin = std::string_view::npos;
            continue;
        }
        if (begin == std::string_view::npos) begin = i;
        switch (quote) {
            case Quote::none:
                if (c == '\\') {
                    ++i;
                } else if (c == '\'') {
                    quote = i > begin && text[i - 1] == '$' ? Quote::ansiC : Quote::single;
                }
                break;
            case Quote::single:
                if (c == '\'') quote = Quote::none;
                break;
            case Quote::ansiC:
                if (c == '\\') {
                    ++i;
                } else if (c == '\'') {
                    quote = Quote::none;
                }
                break;
        }
    }
    if (begin != std::string_view::npos) spans.emplace_back(begin, text.size());
    return spans;
}

std::string escapeRightToLeft(std::string_view text) {
    if (!Text::hasRightToLeft(text)) return std::string(text);
    std::string out;
    bool afterEscaped = false;  // a non-spacing mark here belongs to an escaped letter
    forEachUnit(text, [&](std::string_view bytes, const utf8::Decoded& d) {
        const Text::BidiKind kind = d.valid ? Text::bidiKindOf(d.scalar) : Text::BidiKind::other;
        afterEscaped = kind == Text::BidiKind::rightToLeft ||
                       (afterEscaped && kind == Text::BidiKind::nonSpacingMark);
        if (afterEscaped) {
            appendHex(out, "\\u{%04X}", static_cast<unsigned>(d.scalar));
        } else {
            out += bytes;
        }
    });
    return out;
}

std::string count(uint64_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

}  // namespace kestrane::TicketTarget
