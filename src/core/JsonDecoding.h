#pragma once
// Strict readers for the JSON forms of the value records, and the one error
// they throw. A missing optional key and a JSON null both read as absent; a
// required key that is missing or null, or a value of the wrong JSON type,
// fails. Nothing is trimmed, clamped or defaulted here.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/Json.h"

namespace kestrane {

// One step of a coding path: an object key or an array index.
using CodingKey = std::variant<std::string, size_t>;
// The keys and indexes that lead from the top of a document to a value.
using CodingPath = std::vector<CodingKey>;

// "a.b[2].c"; the top is "".
[[nodiscard]] std::string describeCodingPath(const CodingPath& path);

// A JSON value that does not decode as the record asked for. what() is the
// description; `key` names the member concerned (empty for the value itself).
// Readers that know where in the document they are (see `at`) also give the
// whole coding path, the expected type of a type mismatch, and the nested
// failure that caused this one.
class JsonDecodeError : public std::invalid_argument {
  public:
    enum class Kind {
        keyNotFound,    // a required key is missing
        valueNotFound,  // a required key holds null
        typeMismatch,   // the value has the wrong JSON type
        dataCorrupted,  // right type, unusable value (unknown enum text, out of range)
    };

    JsonDecodeError(Kind kind, std::string key, const std::string& description)
        : std::invalid_argument(description), kind_(kind), key_(std::move(key)) {
        if (!key_.empty()) codingPath_.push_back(key_);
    }

    // A failure located by its full coding path; `key` becomes the path's
    // last object key.
    [[nodiscard]] static JsonDecodeError at(Kind kind, CodingPath codingPath, const std::string& description,
                                            std::optional<std::string> expectedType = std::nullopt,
                                            std::exception_ptr underlying = nullptr);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] std::string description() const { return what(); }
    [[nodiscard]] const CodingPath& codingPath() const { return codingPath_; }
    [[nodiscard]] const std::optional<std::string>& expectedType() const { return expectedType_; }
    [[nodiscard]] std::exception_ptr underlying() const { return underlying_; }

  private:
    Kind kind_;
    std::string key_;
    CodingPath codingPath_;
    std::optional<std::string> expectedType_;
    std::exception_ptr underlying_;
};

namespace jsonread {

// Throws typeMismatch unless `value` is an object. `what` names the record.
const Json& requireObject(const Json& value, std::string_view what);

// The member, or nullptr when it is missing or null.
[[nodiscard]] const Json* optionalMember(const Json& object, std::string_view key);
// The member; keyNotFound when missing, valueNotFound when null.
[[nodiscard]] const Json& requiredMember(const Json& object, std::string_view key);

// Conversions of one value; `key` only labels the error.
[[nodiscard]] std::string asString(const Json& value, std::string_view key);
[[nodiscard]] bool asBool(const Json& value, std::string_view key);
// A JSON integer within the int32 range (dataCorrupted outside it).
[[nodiscard]] int32_t asInt32(const Json& value, std::string_view key);
// A JSON integer within the int64 range.
[[nodiscard]] int64_t asInt64(const Json& value, std::string_view key);
// A JSON integer within [0, max].
[[nodiscard]] uint64_t asUnsigned(const Json& value, std::string_view key, uint64_t max);
// Any JSON number.
[[nodiscard]] double asDouble(const Json& value, std::string_view key);

[[nodiscard]] std::string readString(const Json& object, std::string_view key);
[[nodiscard]] std::optional<std::string> readOptionalString(const Json& object, std::string_view key);
[[nodiscard]] bool readBool(const Json& object, std::string_view key);
[[nodiscard]] std::optional<bool> readOptionalBool(const Json& object, std::string_view key);
[[nodiscard]] int32_t readInt32(const Json& object, std::string_view key);
[[nodiscard]] std::optional<int32_t> readOptionalInt32(const Json& object, std::string_view key);
[[nodiscard]] int64_t readInt64(const Json& object, std::string_view key);
[[nodiscard]] std::optional<int64_t> readOptionalInt64(const Json& object, std::string_view key);
[[nodiscard]] double readDouble(const Json& object, std::string_view key);
[[nodiscard]] std::optional<double> readOptionalDouble(const Json& object, std::string_view key);
[[nodiscard]] std::vector<std::string> readStringArray(const Json& object, std::string_view key);
[[nodiscard]] std::map<std::string, std::string> readStringMap(const Json& object, std::string_view key);

// A required array whose elements are read by `element`.
template <class T, class ReadElement>
[[nodiscard]] std::vector<T> readArray(const Json& object, std::string_view key, ReadElement element) {
    const Json& value = requiredMember(object, key);
    if (!value.is_array()) {
        throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, std::string(key),
                              "Expected an array for key '" + std::string(key) + "'.");
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& item : value) out.push_back(element(item));
    return out;
}

// A text member that must be one of an enumeration's texts.
template <class E, class Parse>
[[nodiscard]] E readEnum(const Json& object, std::string_view key, Parse parse) {
    std::string text = readString(object, key);
    std::optional<E> parsed = parse(text);
    if (!parsed) {
        throw JsonDecodeError(
            JsonDecodeError::Kind::dataCorrupted, std::string(key),
            "Cannot initialize from invalid value '" + text + "' for key '" + std::string(key) + "'.");
    }
    return *parsed;
}

}  // namespace jsonread

namespace jsonwrite {

// Writes `value` under `key` only when present.
template <class T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

[[nodiscard]] Json stringMap(const std::map<std::string, std::string>& map);

}  // namespace jsonwrite

}  // namespace kestrane
