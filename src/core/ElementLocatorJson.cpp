// The JSON form of ElementLocator, with its own strict readers.

#include "core/ElementLocator.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/KestraneIdentity.h"
#include "support/Json.h"

namespace kestrane {

Json toJson(const ElementLocator& locator) {
    Json json = Json::object();
    json["refId"] = locator.refId;
    json["targetPid"] = static_cast<int64_t>(locator.targetPid);
    if (locator.bundleId) json["bundleId"] = *locator.bundleId;
    json["processStartTime"] = locator.processStartTime;
    if (locator.windowId) json["windowId"] = *locator.windowId;
    json["rootKind"] = std::string(toString(locator.rootKind));
    Json path = Json::array();
    for (int64_t index : locator.pathIndices) path.push_back(index);
    json["pathIndices"] = std::move(path);
    json["role"] = locator.role;
    if (locator.subrole) json["subrole"] = *locator.subrole;
    if (locator.identifier) json["identifier"] = *locator.identifier;
    if (locator.titleHash) json["titleHash"] = *locator.titleHash;
    json["isSecure"] = locator.isSecure;
    json["createdAt"] = locator.createdAt;
    json["expiresAt"] = locator.expiresAt;
    if (locator.label) json["label"] = *locator.label;
    return json;
}

namespace {

[[noreturn]] void fail(std::string_view key, std::string_view problem) {
    throw std::invalid_argument("ElementLocator: key '" + std::string(key) + "' " + std::string(problem));
}

[[noreturn]] void failType(std::string_view key, std::string_view expected, const Json& found) {
    fail(key, "must be " + std::string(expected) + ", found " + found.type_name());
}

// The value under `key`, or nullptr when the key is missing or null.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& required(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) fail(key, "is missing");
    return *it;
}

std::string readString(const Json& value, std::string_view key) {
    if (!value.is_string()) failType(key, "a string", value);
    return value.get<std::string>();
}

std::optional<std::string> readOptionalString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    return readString(*value, key);
}

// An integer within [lo, hi]. A floating-point number with an integral value
// is accepted as that integer; a fraction, or a value outside the range, fails.
int64_t readInteger(const Json& value, std::string_view key, int64_t lo, int64_t hi) {
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (hi < 0 || u > static_cast<uint64_t>(hi)) fail(key, "is out of range");
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) {
        const int64_t i = value.get<int64_t>();
        if (i < lo || i > hi) fail(key, "is out of range");
        return i;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) fail(key, "must be an integer");
        // 2^63 is the first double past INT64_MAX; every double below it and
        // at or above -2^63 converts exactly.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) fail(key, "is out of range");
        const auto i = static_cast<int64_t>(d);
        if (i < lo || i > hi) fail(key, "is out of range");
        return i;
    }
    failType(key, "an integer", value);
}

double readNumber(const Json& value, std::string_view key) {
    if (!value.is_number()) failType(key, "a number", value);
    return value.get<double>();
}

}  // namespace

ElementLocator elementLocatorFromJson(const Json& json, const Clock& clock) {
    if (!json.is_object())
        throw std::invalid_argument(std::string("ElementLocator: expected an object, found ") +
                                    json.type_name());
    // Keys are read in field order; the first failure ends decoding.
    ElementLocator locator;
    locator.refId = readString(required(json, "refId"), "refId");
    locator.targetPid = static_cast<int32_t>(readInteger(required(json, "targetPid"), "targetPid",
                                                         std::numeric_limits<int32_t>::min(),
                                                         std::numeric_limits<int32_t>::max()));
    locator.bundleId = readOptionalString(json, "bundleId");
    if (const Json* value = member(json, "processStartTime"))
        locator.processStartTime = readNumber(*value, "processStartTime");
    locator.windowId = readOptionalString(json, "windowId");
    if (const Json* value = member(json, "rootKind")) {
        const std::string text = readString(*value, "rootKind");
        const std::optional<ElementRootKind> kind = elementRootKindFromString(text);
        if (!kind) fail("rootKind", "has an unknown value \"" + text + "\"");
        locator.rootKind = *kind;
    } else {
        locator.rootKind = locator.windowId ? ElementRootKind::window : ElementRootKind::application;
    }
    if (const Json* value = member(json, "pathIndices")) {
        if (!value->is_array()) failType("pathIndices", "an array", *value);
        for (const Json& element : *value) {
            locator.pathIndices.push_back(readInteger(element, "pathIndices",
                                                      std::numeric_limits<int64_t>::min(),
                                                      std::numeric_limits<int64_t>::max()));
        }
    }
    locator.role = readString(required(json, "role"), "role");
    locator.subrole = readOptionalString(json, "subrole");
    locator.identifier = readOptionalString(json, "identifier");
    locator.titleHash = readOptionalString(json, "titleHash");
    if (const Json* value = member(json, "isSecure")) {
        if (!value->is_boolean()) failType("isSecure", "a boolean", *value);
        locator.isSecure = value->get<bool>();
    }
    if (const Json* value = member(json, "createdAt")) {
        locator.createdAt = readNumber(*value, "createdAt");
    } else {
        locator.createdAt = clock.now();
    }
    if (const Json* value = member(json, "expiresAt")) {
        locator.expiresAt = readNumber(*value, "expiresAt");
    } else {
        locator.expiresAt = clock.now() + KestraneIdentity::expiryWindow;
    }
    // Absent in records written before labels were kept.
    locator.label = readOptionalString(json, "label");
    return locator;
}

}  // namespace kestrane
