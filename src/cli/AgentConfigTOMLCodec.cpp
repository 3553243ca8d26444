#include "cli/AgentConfigTOMLCodec.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "cli/TomlParser.h"
#include "support/Text.h"

namespace kestrane::AgentConfigTOMLCodec {

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

std::string testedForm(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return Text::trimSpacesAndTabs(line);
}

bool isHeader(std::string_view tested) {
    return Text::startsWith(tested, "[") && Text::endsWith(tested, "]");
}

std::optional<std::string> headerOf(std::string_view line) {
    const std::string tested = testedForm(line);
    if (!Text::startsWith(tested, "[")) return std::nullopt;
    // A "#" starts a comment unless it stands inside a quoted key.
    char quote = 0;
    size_t end = tested.size();
    for (size_t i = 0; i < tested.size(); ++i) {
        const char ch = tested[i];
        if (quote == '"' && ch == '\\') {
            ++i;
        } else if (quote != 0) {
            if (ch == quote) quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '#') {
            end = i;
            break;
        }
    }
    std::string header = Text::trimSpacesAndTabs(std::string_view(tested).substr(0, end));
    if (!isHeader(header)) return std::nullopt;
    return header;
}

std::string_view lineEndOf(std::string_view text) {
    const size_t lineFeed = text.find('\n');
    const bool crlf = lineFeed != std::string_view::npos && lineFeed > 0 && text[lineFeed - 1] == '\r';
    return crlf ? "\r" : "";
}

std::string basicString(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string buildCodexSection(std::string_view tableKey, std::string_view commandPath,
                              const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
    std::string section = "[mcp_servers." + basicString(tableKey) + "]\n";
    section += "command = " + basicString(commandPath) + "\n";
    section += "args = [";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) section += ", ";
        section += basicString(args[i]);
    }
    section += "]";
    if (!env.empty()) {
        section += "\nenv = { ";
        bool first = true;
        for (const auto& [key, value] : env) {
            if (!first) section += ", ";
            first = false;
            section += basicString(key) + " = " + basicString(value);
        }
        section += " }";
    }
    return section;
}

std::vector<bool> startsInsideMultilineString(const std::vector<std::string>& lines) {
    std::vector<bool> inside(lines.size(), false);
    // The delimiter of the open multi-line string, empty when none is open.
    std::string_view open;
    for (size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        inside[index] = !open.empty();
        size_t i = 0;
        while (i < line.size()) {
            const std::string_view rest = std::string_view(line).substr(i);
            if (!open.empty()) {
                if (open[0] == '"' && rest[0] == '\\') {
                    i += 2;
                } else if (Text::startsWith(rest, open)) {
                    // Up to two more quotes may close the string: the run ends it.
                    while (i < line.size() && line[i] == open[0]) ++i;
                    open = {};
                } else {
                    ++i;
                }
                continue;
            }
            if (rest[0] == '#') break;
            if (Text::startsWith(rest, R"(""")") || Text::startsWith(rest, "'''")) {
                open = Text::startsWith(rest, "'''") ? std::string_view("'''") : std::string_view(R"(""")");
                i += 3;
                continue;
            }
            if (rest[0] == '"' || rest[0] == '\'') {
                // A one-line string: skip to its closing quote.
                const char quote = rest[0];
                for (++i; i < line.size() && line[i] != quote; ++i) {
                    if (quote == '"' && line[i] == '\\') ++i;
                }
            }
            ++i;
        }
    }
    return inside;
}

size_t trailingCommentLines(const std::vector<std::string>& lines) {
    size_t count = 0;
    while (count < lines.size() && Text::startsWith(testedForm(lines[lines.size() - 1 - count]), "#")) ++count;
    return count;
}

namespace {

// `text` without a leading byte order mark, which goes to `bom`.
std::string_view setAsideByteOrderMark(std::string_view text, std::string& bom) {
    if (!Text::startsWith(text, kByteOrderMark)) return text;
    bom = kByteOrderMark;
    return text.substr(kByteOrderMark.size());
}

}  // namespace

std::string removeTOMLTable(std::string_view text, std::string_view tableKey) {
    const std::string key(tableKey);
    const std::array<std::string, 5> headers = {
        "[mcp_servers.\"" + key + "\"]",     "[mcp_servers.'" + key + "']",   "[mcp_servers." + key + "]",
        "[mcp_servers.\"" + key + "\".env]", "[mcp_servers." + key + ".env]",
    };
    std::string bom;
    std::vector<std::string> lines = splitLines(setAsideByteOrderMark(text, bom));
    const std::vector<bool> inString = startsInsideMultilineString(lines);
    std::vector<std::string> kept;
    std::vector<std::string> dropped;  // the lines of the table being dropped since its last string
    bool dropping = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        if (const std::optional<std::string> header = inString[i] ? std::nullopt : headerOf(line)) {
            const bool ours = std::find(headers.begin(), headers.end(), *header) != headers.end();
            if (dropping && !ours) {
                // The comments directly above the next table are that table's.
                const size_t comments = trailingCommentLines(dropped);
                std::move(dropped.end() - static_cast<std::ptrdiff_t>(comments), dropped.end(),
                          std::back_inserter(kept));
            }
            dropped.clear();
            dropping = ours;
            if (dropping) continue;
        } else if (dropping) {
            // A line of a multi-line string is no comment.
            if (inString[i]) {
                dropped.clear();
            } else {
                dropped.push_back(std::move(line));
            }
            continue;
        }
        kept.push_back(std::move(line));
    }
    return bom + joinLines(kept);
}

std::string upsertTOMLTable(std::string_view existing, std::string_view tableKey,
                            std::string_view newSection) {
    if (std::optional<std::string> problem = tomlParseProblem(existing)) throw UnparsableTOMLError(*problem);
    const std::string_view lineEnd = lineEndOf(existing);
    const bool crlf = !lineEnd.empty();
    std::string bom;
    std::vector<std::string> lines = splitLines(removeTOMLTable(setAsideByteOrderMark(existing, bom), tableKey));
    while (!lines.empty() && testedForm(lines.back()).empty()) lines.pop_back();
    if (!lines.empty()) {
        // The last kept line gets the file's line break too.
        if (crlf && !Text::endsWith(lines.back(), "\r")) lines.back() += '\r';
        lines.emplace_back(lineEnd);
    }
    for (std::string& line : splitLines(newSection)) lines.push_back(std::move(line) + std::string(lineEnd));
    return bom + joinLines(lines) + "\n";
}

std::optional<size_t> tomlParseErrorLine(std::string_view text) {
    try {
        (void)toml::parse(text);
        return std::nullopt;
    } catch (const toml::parse_error& e) {
        return static_cast<size_t>(e.source().begin.line);
    }
}

std::optional<std::string> tomlParseProblem(std::string_view text) {
    try {
        (void)toml::parse(text);
        return std::nullopt;
    } catch (const toml::parse_error& e) {
        std::string reason = Text::sanitizeUtf8(e.description());
        for (char& ch : reason) {
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
        }
        return Text::trimWhitespaceAndNewlines(reason) + " (line " + std::to_string(e.source().begin.line) + ")";
    }
}

namespace {

// The document without the named servers; nullopt when it does not parse.
std::optional<toml::table> withoutServers(std::string_view text, const std::vector<std::string>& serverKeys) {
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    if (toml::table* servers = document["mcp_servers"].as_table()) {
        for (const std::string& key : serverKeys) servers->erase(key);
        if (servers->empty()) document.erase("mcp_servers");
    }
    return document;
}

}  // namespace

bool definesServer(std::string_view text, std::string_view serverKey) {
    try {
        const toml::table document = toml::parse(text);
        const toml::table* servers = document["mcp_servers"].as_table();
        return servers != nullptr && servers->contains(serverKey);
    } catch (const toml::parse_error&) {
        return false;
    }
}

bool keepsOtherSettings(std::string_view original, std::string_view merged,
                        const std::vector<std::string>& serverKeys) {
    const std::optional<toml::table> before = withoutServers(original, serverKeys);
    const std::optional<toml::table> after = withoutServers(merged, serverKeys);
    return before && after && *before == *after;
}

}  // namespace kestrane::AgentConfigTOMLCodec
