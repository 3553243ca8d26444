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

#include "core/JsonDecodeError.h"
#include "support/Json.h"

namespace kestrane {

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
