#pragma once
// The short text that tells the person what a ticket is for: the file and
// its size, the program with every argument, the process and a preview of
// its input, the application and element. It lives in the ticket's metadata
// under "target" (readers that do not know the key ignore it), is written
// when the ticket is made and is shown wherever a person decides on it.
// The digests stay the binding; this text is for reading. Nothing secret
// goes in: no typed or set text, no file content.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

struct ApprovalTicket;

namespace TicketTarget {

inline constexpr std::string_view kMetadataKey = "target";

// The ticket's target text; nothing when it has none or only white space.
[[nodiscard]] std::optional<std::string> of(const ApprovalTicket& ticket);

// At most `maxCharacters` grapheme clusters of `text` in double quotes, with
// line feed, carriage return, tab, backslash and double quote as \n, \r, \t,
// \\ and \", other control characters (C0, DEL, C1) as \xNN or \u{NNNN}, and
// "…" after the closing quote when it was cut. Invalid UTF-8 is replaced.
[[nodiscard]] std::string preview(std::string_view text, size_t maxCharacters);

// A word as a person reads it on a command line: unchanged when it is made
// only of letters, digits and -_./=:,+@%^, else in single quotes with control
// characters escaped as in preview ('' for the empty word).
[[nodiscard]] std::string quoteWord(std::string_view word);

// The program and every argument, each quoted with quoteWord, joined by spaces.
[[nodiscard]] std::string commandLine(std::string_view program, const std::vector<std::string>& arguments);

// "1 byte", "2 bytes"; the same for any noun with a plain "s" plural.
[[nodiscard]] std::string count(uint64_t n, std::string_view noun);

}  // namespace TicketTarget
}  // namespace kestrane
