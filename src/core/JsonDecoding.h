#pragma once
// Decoding failures that say what went wrong and where, and the small typed
// readers the value records use to build them. A failure names its kind, the
// coding path (keys and indexes from the top of the document to the offending
// value), a description and, for a type mismatch, the expected type.
//
// JsonDecodingError derives from std::invalid_argument so callers that only
// care that a document did not read can catch that.

#include "support/Json.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrane {

// One step of a coding path: an object key or an array index.
using CodingKey = std::variant<std::string, size_t>;
using CodingPath = std::vector<CodingKey>;

// "a.b[2].c"; the top is "".
[[nodiscard]] std::string describeCodingPath(const CodingPath& path);

class JsonDecodingError : public std::invalid_argument {
public:
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

    JsonDecodingError(Kind kind, CodingPath codingPath, std::string description,
                      std::optional<std::string> expectedType = std::nullopt,
                      std::exception_ptr underlying = nullptr);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const CodingPath& codingPath() const { return codingPath_; }
    [[nodiscard]] const std::string& description() const { return description_; }
    // The type that was expected (type mismatches only).
    [[nodiscard]] const std::optional<std::string>& expectedType() const { return expectedType_; }
    // A failure of a nested reader that caused this one, when there is one.
    [[nodiscard]] std::exception_ptr underlying() const { return underlying_; }

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string description_;
    std::optional<std::string> expectedType_;
    std::exception_ptr underlying_;
};

[[nodiscard]] std::string_view toString(JsonDecodingError::Kind kind);

// Typed member readers. `object` must already be a JSON object located at
// `path`; each failure refers to the member's own location (path + key):
// a missing member is keyNotFound, a null one valueNotFound, a member of the
// wrong JSON type typeMismatch.
namespace JsonDecode {

[[nodiscard]] CodingPath child(const CodingPath& path, CodingKey key);

// Throws the type mismatch for `found` at `at`, naming the expected type.
[[noreturn]] void typeMismatch(const CodingPath& at, std::string_view expected, const Json& found);

// Fails with typeMismatch at `path` unless `value` is an object.
void expectObject(const Json& value, const CodingPath& path, std::string_view typeName = "Dictionary");

// The member itself, present and not null.
[[nodiscard]] const Json& member(const Json& object, std::string_view key, const CodingPath& path);
// The member when present and not null, else nullptr.
[[nodiscard]] const Json* optionalMember(const Json& object, std::string_view key);

[[nodiscard]] std::string string(const Json& object, std::string_view key, const CodingPath& path);
[[nodiscard]] std::optional<std::string> optionalString(const Json& object, std::string_view key,
                                                        const CodingPath& path);
[[nodiscard]] bool boolean(const Json& object, std::string_view key, const CodingPath& path);
// A JSON number (integer or not) as a double.
[[nodiscard]] double number(const Json& object, std::string_view key, const CodingPath& path);
[[nodiscard]] std::optional<double> optionalNumber(const Json& object, std::string_view key,
                                                   const CodingPath& path);
// A whole JSON number within int64 (integral doubles such as 3.0 count);
// anything else typeMismatch, and a whole number outside int64 dataCorrupted.
[[nodiscard]] int64_t int64(const Json& object, std::string_view key, const CodingPath& path);
// As int64, within [lo, hi]; outside the range dataCorrupted.
[[nodiscard]] int64_t integerInRange(const Json& object, std::string_view key, const CodingPath& path,
                                     int64_t lo, int64_t hi);
[[nodiscard]] std::vector<std::string> stringArray(const Json& object, std::string_view key,
                                                   const CodingPath& path);

}  // namespace JsonDecode

}  // namespace kestrane
