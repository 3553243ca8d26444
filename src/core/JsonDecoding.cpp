#include "core/JsonDecoding.h"

#include <limits>

#include "support/Numbers.h"

namespace kestrane {

std::string describeCodingPath(const CodingPath& path) {
    std::string text;
    for (const CodingKey& step : path) {
        if (const auto* name = std::get_if<std::string>(&step)) {
            if (!text.empty()) text += '.';
            text += *name;
        } else {
            text += '[' + std::to_string(std::get<size_t>(step)) + ']';
        }
    }
    return text;
}

JsonDecodeError JsonDecodeError::at(Kind kind, CodingPath codingPath, const std::string& description,
                                    std::optional<std::string> expectedType, std::exception_ptr underlying) {
    std::string key;
    for (auto it = codingPath.rbegin(); it != codingPath.rend(); ++it) {
        if (const auto* name = std::get_if<std::string>(&*it)) {
            key = *name;
            break;
        }
    }
    JsonDecodeError error(kind, std::move(key), description);
    error.codingPath_ = std::move(codingPath);
    error.expectedType_ = std::move(expectedType);
    error.underlying_ = std::move(underlying);
    return error;
}

}  // namespace kestrane

namespace kestrane::jsonread {

namespace {

using Kind = JsonDecodeError::Kind;

std::string typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        default:
            return "an unsupported value";
    }
}

[[noreturn]] void throwTypeMismatch(std::string_view key, std::string_view expected, const Json& found) {
    std::string where = key.empty() ? std::string() : " for key '" + std::string(key) + "'";
    throw JsonDecodeError(
        Kind::typeMismatch, std::string(key),
        "Expected " + std::string(expected) + where + " but found " + typeName(found) + ".");
}

[[noreturn]] void throwCorrupted(std::string_view key, std::string_view why) {
    throw JsonDecodeError(Kind::dataCorrupted, std::string(key),
                          std::string(why) + (key.empty() ? "" : " (key '" + std::string(key) + "')") + ".");
}

}  // namespace

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) throwTypeMismatch({}, std::string("an object for ") + std::string(what), value);
    return value;
}

const Json* optionalMember(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& requiredMember(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end()) {
        throw JsonDecodeError(Kind::keyNotFound, std::string(key),
                              "No value associated with key '" + std::string(key) + "'.");
    }
    if (it->is_null()) {
        throw JsonDecodeError(Kind::valueNotFound, std::string(key),
                              "Expected a value for key '" + std::string(key) + "' but found null.");
    }
    return *it;
}

std::string asString(const Json& value, std::string_view key) {
    if (!value.is_string()) throwTypeMismatch(key, "a string", value);
    return value.get<std::string>();
}

bool asBool(const Json& value, std::string_view key) {
    if (!value.is_boolean()) throwTypeMismatch(key, "a boolean", value);
    return value.get<bool>();
}

int64_t asInt64(const Json& value, std::string_view key) {
    if (!value.is_number()) throwTypeMismatch(key, "an integer", value);
    std::optional<int64_t> n = jsonInt64(value);
    if (!n) throwCorrupted(key, "Number does not fit a 64-bit signed integer");
    return *n;
}

int32_t asInt32(const Json& value, std::string_view key) {
    if (!value.is_number()) throwTypeMismatch(key, "an integer", value);
    std::optional<int64_t> n = jsonInt64(value);
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
        throwCorrupted(key, "Number does not fit a 32-bit signed integer");
    }
    return static_cast<int32_t>(*n);
}

uint64_t asUnsigned(const Json& value, std::string_view key, uint64_t max) {
    if (!value.is_number()) throwTypeMismatch(key, "an integer", value);
    if (value.is_number_unsigned() && value.get<uint64_t>() <= max) return value.get<uint64_t>();
    std::optional<int64_t> n = jsonInt64(value);
    if (!n || *n < 0 || static_cast<uint64_t>(*n) > max) throwCorrupted(key, "Number is out of range");
    return static_cast<uint64_t>(*n);
}

double asDouble(const Json& value, std::string_view key) {
    if (!value.is_number()) throwTypeMismatch(key, "a number", value);
    return *jsonDouble(value);
}

std::string readString(const Json& object, std::string_view key) {
    return asString(requiredMember(object, key), key);
}

std::optional<std::string> readOptionalString(const Json& object, std::string_view key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asString(*v, key);
}

bool readBool(const Json& object, std::string_view key) {
    return asBool(requiredMember(object, key), key);
}

std::optional<bool> readOptionalBool(const Json& object, std::string_view key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asBool(*v, key);
}

int32_t readInt32(const Json& object, std::string_view key) {
    return asInt32(requiredMember(object, key), key);
}

std::optional<int32_t> readOptionalInt32(const Json& object, std::string_view key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asInt32(*v, key);
}

int64_t readInt64(const Json& object, std::string_view key) {
    return asInt64(requiredMember(object, key), key);
}

std::optional<int64_t> readOptionalInt64(const Json& object, std::string_view key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asInt64(*v, key);
}

double readDouble(const Json& object, std::string_view key) {
    return asDouble(requiredMember(object, key), key);
}

std::optional<double> readOptionalDouble(const Json& object, std::string_view key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asDouble(*v, key);
}

std::vector<std::string> readStringArray(const Json& object, std::string_view key) {
    return readArray<std::string>(object, key, [key](const Json& item) { return asString(item, key); });
}

std::map<std::string, std::string> readStringMap(const Json& object, std::string_view key) {
    const Json& value = requiredMember(object, key);
    if (!value.is_object()) throwTypeMismatch(key, "an object", value);
    std::map<std::string, std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it)
        out.emplace(it.key(), asString(it.value(), it.key()));
    return out;
}

}  // namespace kestrane::jsonread

namespace kestrane::jsonwrite {

Json stringMap(const std::map<std::string, std::string>& map) {
    Json out = Json::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

}  // namespace kestrane::jsonwrite
