#include "cli/AgentConfigTOMLCodec.h"

#include <algorithm>
#include <array>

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

std::string removeTOMLTable(std::string_view text, std::string_view tableKey) {
    const std::string key(tableKey);
    const std::array<std::string, 5> headers = {
        "[mcp_servers.\"" + key + "\"]",     "[mcp_servers.'" + key + "']",   "[mcp_servers." + key + "]",
        "[mcp_servers.\"" + key + "\".env]", "[mcp_servers." + key + ".env]",
    };
    std::vector<std::string> kept;
    bool dropping = false;
    for (std::string& line : splitLines(text)) {
        if (const std::optional<std::string> header = headerOf(line)) {
            dropping = std::find(headers.begin(), headers.end(), *header) != headers.end();
            if (dropping) continue;
        } else if (dropping) {
            continue;
        }
        kept.push_back(std::move(line));
    }
    return joinLines(kept);
}

std::string upsertTOMLTable(std::string_view existing, std::string_view tableKey,
                            std::string_view newSection) {
    const std::string_view lineEnd = lineEndOf(existing);
    const bool crlf = !lineEnd.empty();
    std::vector<std::string> lines = splitLines(removeTOMLTable(existing, tableKey));
    while (!lines.empty() && testedForm(lines.back()).empty()) lines.pop_back();
    if (!lines.empty()) {
        // The last kept line gets the file's line break too.
        if (crlf && !Text::endsWith(lines.back(), "\r")) lines.back() += '\r';
        lines.emplace_back(lineEnd);
    }
    for (std::string& line : splitLines(newSection)) lines.push_back(std::move(line) + std::string(lineEnd));
    return joinLines(lines) + "\n";
}

std::optional<size_t> tomlParseErrorLine(std::string_view text) {
    try {
        (void)toml::parse(text);
        return std::nullopt;
    } catch (const toml::parse_error& e) {
        return static_cast<size_t>(e.source().begin.line);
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

bool keepsOtherSettings(std::string_view original, std::string_view merged,
                        const std::vector<std::string>& serverKeys) {
    const std::optional<toml::table> before = withoutServers(original, serverKeys);
    const std::optional<toml::table> after = withoutServers(merged, serverKeys);
    return before && after && *before == *after;
}

}  // namespace kestrane::AgentConfigTOMLCodec
