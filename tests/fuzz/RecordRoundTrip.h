#pragma once
// A record reader given any JSON: it accepts or throws one of its documented
// errors, and what it accepts writes back to a form it reads as the same
// record.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane::fuzz {

// `decode(json)` returns the record or throws std::invalid_argument
// (JsonDecodeError derives from it).
template <typename Decode>
void checkRecordReader(std::string_view text, Decode decode, std::string_view name) {
    Json json;
    try {
        json = parseJson(text);
    } catch (const JsonParseError&) {
        return;
    }
    std::optional<decltype(decode(json))> record;
    try {
        record.emplace(decode(json));
    } catch (const std::invalid_argument&) {
        return;
    }
    const Json written = toJson(*record);
    try {
        require(decode(written) == *record, std::string(name) + ": the written form reads as another record");
    } catch (const std::exception& error) {
        fail(std::string(name) + ": the written form is refused: " + error.what());
    }
}

}  // namespace kestrane::fuzz
