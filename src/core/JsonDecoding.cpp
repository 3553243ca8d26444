#include "core/JsonDecoding.h"

#include "support/Numbers.h"

#include <cmath>
#include <utility>

namespace kestrane {

std::string describeCodingPath(const CodingPath& path) {
    std::string text;
    for (const CodingKey& key : path) {
        if (const auto* name = std::get_if<std::string>(&key)) {
            if (!text.empty()) text += '.';
            text += *name;
        } else {
            text += '[' + std::to_string(std::get<size_t>(key)) + ']';
        }
    }
    return text;
}

namespace {

std::string composeWhat(JsonDecodingError::Kind kind, const CodingPath& path, const std::string& description) {
    std::string where = describeCodingPath(path);
    std::string text(toString(kind));
    if (!where.empty()) text += " at " + where;
    return text + ": " + description;
}

}  // namespace

JsonDecodingError::JsonDecodingError(Kind kind, CodingPath codingPath, std::string description,
                                     std::optional<std::string> expectedType, std::exception_ptr underlying)
    : std::invalid_argument(composeWhat(kind, codingPath, description)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)),
      expectedType_(std::move(expectedType)),
      underlying_(std::move(underlying)) {}

std::string_view toString(JsonDecodingError::Kind kind) {
    switch (kind) {
        case JsonDecodingError::Kind::typeMismatch: return "typeMismatch";
        case JsonDecodingError::Kind::keyNotFound: return "keyNotFound";
        case JsonDecodingError::Kind::valueNotFound: return "valueNotFound";
        case JsonDecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "";
}

namespace JsonDecode {

namespace {

using Kind = JsonDecodingError::Kind;

std::string_view jsonTypeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "a dictionary";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "an unsupported value";
    }
}

}  // namespace

void typeMismatch(const CodingPath& at, std::string_view expected, const Json& found) {
    throw JsonDecodingError(Kind::typeMismatch, at,
                            "Expected to decode " + std::string(expected) + " but found " +
                                std::string(jsonTypeName(found)) + " instead.",
                            std::string(expected));
}

CodingPath child(const CodingPath& path, CodingKey key) {
    CodingPath next = path;
    next.push_back(std::move(key));
    return next;
}

void expectObject(const Json& value, const CodingPath& path, std::string_view typeName) {
    if (!value.is_object()) typeMismatch(path, typeName, value);
}

const Json& member(const Json& object, std::string_view key, const CodingPath& path) {
    auto it = object.find(key);
    if (it == object.end()) {
        throw JsonDecodingError(Kind::keyNotFound, child(path, std::string(key)),
                                "No value associated with key \"" + std::string(key) + "\".");
    }
    if (it->is_null()) {
        throw JsonDecodingError(Kind::valueNotFound, child(path, std::string(key)),
                                "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
    }
    return *it;
}

const Json* optionalMember(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string string(const Json& object, std::string_view key, const CodingPath& path) {
    const Json& value = member(object, key, path);
    if (!value.is_string()) typeMismatch(child(path, std::string(key)), "String", value);
    return value.get<std::string>();
}

std::optional<std::string> optionalString(const Json& object, std::string_view key, const CodingPath& path) {
    if (optionalMember(object, key) == nullptr) return std::nullopt;
    return string(object, key, path);
}

bool boolean(const Json& object, std::string_view key, const CodingPath& path) {
    const Json& value = member(object, key, path);
    if (!value.is_boolean()) typeMismatch(child(path, std::string(key)), "Bool", value);
    return value.get<bool>();
}

double number(const Json& object, std::string_view key, const CodingPath& path) {
    const Json& value = member(object, key, path);
    std::optional<double> d = jsonDouble(value);
    if (!d) typeMismatch(child(path, std::string(key)), "Double", value);
    return *d;
}

std::optional<double> optionalNumber(const Json& object, std::string_view key, const CodingPath& path) {
    if (optionalMember(object, key) == nullptr) return std::nullopt;
    return number(object, key, path);
}

int64_t int64(const Json& object, std::string_view key, const CodingPath& path) {
    const Json& value = member(object, key, path);
    CodingPath at = child(path, std::string(key));
    switch (classifyJsonNumber(value)) {
        case JsonNumberKind::integer: return *jsonInt64(value);
        case JsonNumberKind::floating: {
            double d = *jsonDouble(value);
            if (!std::isfinite(d) || std::trunc(d) != d) typeMismatch(at, "Int", value);
            // 2^63 itself is a whole double outside int64.
            std::optional<int64_t> whole = d < 9223372036854775808.0 ? truncateToInt64(d) : std::nullopt;
            if (!whole) {
                throw JsonDecodingError(Kind::dataCorrupted, at,
                                        "Parsed JSON number <" + formatMessageNumber(d) + "> does not fit in Int.");
            }
            return *whole;
        }
        case JsonNumberKind::notNumber: break;
    }
    typeMismatch(at, "Int", value);
}

int64_t integerInRange(const Json& object, std::string_view key, const CodingPath& path, int64_t lo, int64_t hi) {
    int64_t value = int64(object, key, path);
    if (value < lo || value > hi) {
        throw JsonDecodingError(Kind::dataCorrupted, child(path, std::string(key)),
                                "Parsed JSON number <" + std::to_string(value) + "> does not fit in the range " +
                                    std::to_string(lo) + "..." + std::to_string(hi) + ".");
    }
    return value;
}

std::vector<std::string> stringArray(const Json& object, std::string_view key, const CodingPath& path) {
    const Json& value = member(object, key, path);
    CodingPath at = child(path, std::string(key));
    if (!value.is_array()) typeMismatch(at, "Array<String>", value);
    std::vector<std::string> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const Json& element = value[i];
        if (element.is_null()) {
            throw JsonDecodingError(Kind::valueNotFound, child(at, i), "Expected String but found null instead.");
        }
        if (!element.is_string()) typeMismatch(child(at, i), "String", element);
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace JsonDecode

}  // namespace kestrane
