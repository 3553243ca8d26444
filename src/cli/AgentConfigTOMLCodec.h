#pragma once
// Text functions over the TOML configuration file of the Codex client: the
// basic-string escaping, the "[mcp_servers.<key>]" section of one MCP server
// entry, the removal of an entry's tables and the merge that moves the entry
// to the end of the file. The merge works on lines, so the user's comments and
// order survive; tomlParseErrorLine checks the result before anyone writes it.
//
// Lines are split at line feeds. A carriage return before a line feed is part
// of the line for keeping (kept lines stay byte for byte) but is ignored when
// a line is tested as a table header or as blank; the lines the merge adds end
// in CRLF when the text's first line break is CRLF.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::AgentConfigTOMLCodec {

// `text` inside double quotes as a TOML basic string: \b \t \n \f \r \" \\,
// every other control character (U+0000..U+001F, U+007F) as \u00XX; all other
// bytes unchanged.
[[nodiscard]] std::string basicString(std::string_view text);

// Three lines, or four with a non-empty `env` (keys in ascending byte order),
// joined by line feeds with no final one:
//   [mcp_servers."<key>"]
//   command = "<commandPath>"
//   args = ["a", "b"]
//   env = { "K" = "v" }
[[nodiscard]] std::string buildCodexSection(std::string_view tableKey, std::string_view commandPath,
                                            const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env);

// Drops the key's tables — the headers [mcp_servers."<key>"],
// [mcp_servers.'<key>'], [mcp_servers.<key>], [mcp_servers."<key>".env] and
// [mcp_servers.<key>.env] (the key used as given), a trailing comment allowed
// — each with every line up to the next header of any other name, except the
// comment lines directly above that header: they describe the next table and
// stay with it. A line inside a multi-line string is never a header, and a
// byte order mark at the start of the text stays there.
[[nodiscard]] std::string removeTOMLTable(std::string_view text, std::string_view tableKey);

// Thrown by the merges for a text that is not a TOML document: its lines
// cannot be told apart reliably (a multi-line string that never ends hides
// every header after it), so no merge of it is attempted. what() is
// tomlParseProblem's text.
class UnparsableTOMLError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// removeTOMLTable, then trailing blank lines dropped, one blank line (when
// anything remains), `newSection` and one final line break. Throws
// UnparsableTOMLError when `existing` does not parse.
[[nodiscard]] std::string upsertTOMLTable(std::string_view existing, std::string_view tableKey,
                                          std::string_view newSection);

// The UTF-8 byte order mark a file may begin with; the line merges set it
// aside and put it back in front of their result.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// For each line of `lines` (a TOML text cut by splitLines), whether it
// begins inside a multi-line string (three double or three single quotes):
// such a line is string content, never a header or a comment.
[[nodiscard]] std::vector<bool> startsInsideMultilineString(const std::vector<std::string>& lines);

// How many of the last lines of `lines` are comment lines ("#" after spaces
// and tabs), counting back from the end and stopping at the first other
// line: the comment block that sits directly above whatever follows.
[[nodiscard]] size_t trailingCommentLines(const std::vector<std::string>& lines);

// The line pieces the merges work with. splitLines cuts at line feeds (a
// final line feed leaves a last empty line); joinLines puts line feeds
// between lines, none after the last.
[[nodiscard]] std::vector<std::string> splitLines(std::string_view text);
[[nodiscard]] std::string joinLines(const std::vector<std::string>& lines);
// A line as the header and blank tests see it: one trailing carriage return
// dropped, then spaces and tabs trimmed.
[[nodiscard]] std::string testedForm(std::string_view line);
// Whether a tested form is a table header: it begins with "[" and ends with "]".
[[nodiscard]] bool isHeader(std::string_view tested);
// The table header a line holds ("[a.b]" or "[[a]]"), as the tested form with
// a trailing "# comment" outside quoted keys cut off and trimmed again;
// nullopt for any other line.
[[nodiscard]] std::optional<std::string> headerOf(std::string_view line);
// "\r" when the text's first line break is CRLF, else "": what the lines a
// merge adds carry before their line feed.
[[nodiscard]] std::string_view lineEndOf(std::string_view text);

// nullopt when `text` is a valid TOML document; otherwise the 1-based line of
// the first error the parser reports.
[[nodiscard]] std::optional<size_t> tomlParseErrorLine(std::string_view text);
// nullopt when `text` is a valid TOML document; otherwise the parser's own
// reason for the first error and its line: "<reason> (line N)", control
// characters shown as spaces.
[[nodiscard]] std::optional<std::string> tomlParseProblem(std::string_view text);

// Whether `text` parses and its "mcp_servers" table holds `serverKey`, in
// any form TOML allows (a table header, dotted keys, an inline table): the
// check that a removal really took the entry out.
[[nodiscard]] bool definesServer(std::string_view text, std::string_view serverKey);

// The check made before a merged file is written: true when both texts parse
// and, once the named "mcp_servers" entries are taken out of both (and an
// "mcp_servers" table left empty with them), the two documents are equal.
// So a merge that dropped or changed anything of the user's is never written.
[[nodiscard]] bool keepsOtherSettings(std::string_view original, std::string_view merged,
                                      const std::vector<std::string>& serverKeys);

}  // namespace kestrane::AgentConfigTOMLCodec
