#pragma once
// The one JSON writer of the program and the strict reader.
//
// nlohmann::json is the DOM. Its default object type is an ordered std::map, so
// object keys already iterate in UTF-8 byte order; the writer relies on that.

#include "support/JsonFwd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane {

enum class JsonStyle {
    compact,  // no white space at all: the wire and compact files
    pretty,   // two-space indent, `"key" : value`
};

// Thrown by writeJson for a value JSON cannot hold (NaN, infinities).
class JsonWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by parseJson: the input is not one valid JSON text of valid UTF-8, or
// it nests deeper than kMaxJsonDepth.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kMaxJsonDepth = 512;

// Writes `value`: keys sorted by UTF-8 bytes at every level, every "/" as "\/",
// integers as integers, doubles in the shortest text that reads back to the
// same value ("1.0", "0.1", "1e+16"), invalid UTF-8 in strings replaced by
// U+FFFD. Throws JsonWriteError for NaN or an infinity anywhere in the tree.
[[nodiscard]] std::string writeJson(const Json& value, JsonStyle style = JsonStyle::compact);

// Escapes one string the way writeJson does, with the surrounding quotes.
[[nodiscard]] std::string writeJsonString(std::string_view text);

// Pieces of the compact form, for encoders that write a known record
// straight to text instead of building the DOM first; each appends exactly
// what writeJson writes for the same value.
// A string, with its quotes.
void appendJsonString(std::string& out, std::string_view text);
// An unsigned integer.
void appendJsonUnsigned(std::string& out, uint64_t value);
// A double. Throws JsonWriteError for NaN or an infinity.
void appendJsonDouble(std::string& out, double value);
// An object of string values (keys sorted by the text written).
void appendJsonObject(std::string& out, const std::map<std::string, std::string>& members);

// Parses exactly one JSON text (surrounding white space allowed). Strict: the
// input must be valid UTF-8, nesting is limited to kMaxJsonDepth, and trailing
// content is an error. Throws JsonParseError with a short reason.
[[nodiscard]] Json parseJson(std::string_view text);

}  // namespace kestrane
