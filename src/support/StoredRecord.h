#pragma once
// Reading a record a store keeps in a file. Every store decodes the bytes of
// its files through decodeStoredRecord, so a file that is empty, is not JSON,
// or holds JSON its record reader refuses always ends in the store's own
// error, never in the parser's exception.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/Json.h"

namespace kestrane {

// The step that clears a stored file which does not decode.
inline constexpr std::string_view kStoredRecordNextStep = "Next: move the file aside, or run kestrane cleanup.";

// The reason given for a stored file that does not decode: "<what> '<path>'
// cannot be read (<why>). Next: …". `why` is the parser's or the reader's
// own description; "it is empty" for an empty file.
[[nodiscard]] inline std::string storedRecordFailure(std::string_view what, std::string_view path,
                                                     std::string_view why) {
    std::string text(what);
    text += " '";
    text += path;
    text += "' cannot be read (";
    text += why;
    text += "). ";
    text += kStoredRecordNextStep;
    return text;
}

// Parses `bytes` and hands the JSON to `decode`. Any failure of the two (an
// empty file, a syntax error, a missing or mistyped member, a value out of
// range) calls `refuse(why)`, which throws the store's own error; `why` is
// the failure's own text. Other exceptions (memory, I/O) pass unchanged.
template <typename Decode, typename Refuse>
auto decodeStoredRecord(std::string_view bytes, Decode&& decode, Refuse&& refuse)
    -> decltype(decode(std::declval<const Json&>())) {
    std::string why;
    if (bytes.empty()) {
        why = "it is empty";
    } else {
        try {
            const Json json = parseJson(bytes);
            return std::forward<Decode>(decode)(json);
        } catch (const JsonParseError& error) {
            why = error.what();
        } catch (const Json::exception& error) {
            why = error.what();
        } catch (const std::logic_error& error) {
            // std::invalid_argument from the record readers, std::out_of_range
            // and std::domain_error from number conversions.
            why = error.what();
        }
    }
    std::forward<Refuse>(refuse)(why);
    throw std::logic_error("decodeStoredRecord: refuse returned");
}

}  // namespace kestrane
