#pragma once
// The text that tells the person what a ticket is for: the file and its size,
// the program with every argument, the process and the whole input it will
// get, the application and element, the text to type. It lives in the
// ticket's metadata under "target" (readers that do not know the key ignore
// it), is written once when the ticket is made and is shown as it is wherever
// a person decides on it: `kestrane ticket`, the ticket tool, the
// approval-required answer and the approval window. The digests stay the
// binding; this text is for reading, so it must read one way only.
//
// Every piece the agent or an application supplied goes through quoteWord or
// quoteText: two different pieces never give the same text, and the text reads
// back to the piece's exact bytes with a shell's quoting rules. Nothing the
// person decides on is cut; only element labels, which the application chose,
// are previews. Secure-field text never goes in (its length does).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane {

struct ApprovalTicket;

namespace TicketTarget {

inline constexpr std::string_view kMetadataKey = "target";

// The ticket's target text; nothing when it has none or only white space.
[[nodiscard]] std::optional<std::string> of(const ApprovalTicket& ticket);

// A word as a shell reads it back:
// - unchanged when it is not empty and made only of ASCII letters, digits and
//   -_./=:,+@%^;
// - in single quotes when every character shows as itself ('\'' for a quote,
//   '' for the empty word);
// - else in ANSI-C form, $'...', with \\, \', \n, \t and \r, \u{NNNN} (at
//   least four upper-case hex digits) for every other code point a reader
//   cannot see or tell apart (Text::isHiddenOrUnassigned: controls, format
//   characters such as the bidi overrides and isolates and U+200B, line and
//   paragraph separators, unassigned and private-use code points, spaces other
//   than U+0020, default-ignorable code points such as U+034F and the
//   variation selectors), and \xNN for each byte that is not part of valid
//   UTF-8;
// - a grapheme cluster of more than kMaxClusterCodePoints code points keeps
//   its first ones as they are and has each further one written \u{NNNN}
//   (so in ANSI-C form): one character of the text can never be drawn wider
//   or taller than a few, whichever view shows it.
[[nodiscard]] std::string quoteWord(std::string_view word);

// The most code points of one grapheme cluster that the quoting leaves as
// they are; longer clusters (a letter under hundreds of marks, a run of
// conjoining jamo) are not written by any script's text.
inline constexpr size_t kMaxClusterCodePoints = 8;

// `text` quoted as quoteWord quotes a word that needs quotes: always between
// quotes, so a text reads as one piece in a sentence ('' when empty).
[[nodiscard]] std::string quoteText(std::string_view text);

// The first `maxCharacters` grapheme clusters of `text`, quoted with
// quoteText, and "…" after the closing quote when it was cut. For texts an
// application chose (element labels), never for what the agent asks to do.
[[nodiscard]] std::string preview(std::string_view text, size_t maxCharacters);

// The program and every argument, each quoted with quoteWord, joined by spaces.
[[nodiscard]] std::string commandLine(std::string_view program, const std::vector<std::string>& arguments);

// Where the quoting of a target text separates its arguments: the byte
// offsets [begin, end) of each run between spaces, tabs and line breaks that
// stand outside quotes, in order. '...' quotes everything up to the next
// quote; $'...' everything up to a quote that no backslash escapes; a
// backslash outside quotes escapes the next character. An unclosed quote
// runs to the end. Of a commandLine, the spans are its words.
[[nodiscard]] std::vector<std::pair<size_t, size_t>> argumentSpans(std::string_view text);

// `text` (a target text) with every right-to-left code point
// (Text::bidiKindOf: a right-to-left letter or an Arabic digit), and each
// non-spacing mark that follows one, written \u{NNNN} as the quoting writes
// hidden code points: a line that reads in stored order in any view. `text`
// itself when it has no such code point.
[[nodiscard]] std::string escapeRightToLeft(std::string_view text);

// "1 byte", "2 bytes"; the same for any noun with a plain "s" plural.
[[nodiscard]] std::string count(uint64_t n, std::string_view noun);

}  // namespace TicketTarget
}  // namespace kestrane
