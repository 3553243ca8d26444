#pragma once
// One JSON value of any shape, as the wire and the broker policy carry it.
//
// Storage rules: null, a boolean, a 64-bit signed integer (a JSON number that is
// integral in its text and fits int64), a double (every other number: "1.0",
// "1e2" and unsigned values above INT64_MAX included), a text, a list or a map.
// Lists and maps hold plain values of the same kinds directly; there is no
// second wrapper layer inside them.
//
// Equality compares the textual descriptions of the held values (see
// description()), so values of different kinds with the same text are equal:
// the integer 1 equals the text "1", and the double 1.0 equals the text "1.0".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/JsonFwd.h"

namespace kestrane {

class AnyCodable {
  public:
    using Array = std::vector<AnyCodable>;
    using Object = std::map<std::string, AnyCodable, std::less<>>;
    using Value = std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object>;

    AnyCodable() : value_(nullptr) {}
    AnyCodable(std::nullptr_t) : value_(nullptr) {}
    AnyCodable(bool b) : value_(b) {}
    AnyCodable(int v) : value_(static_cast<int64_t>(v)) {}
    AnyCodable(int64_t v) : value_(v) {}
    AnyCodable(double v) : value_(v) {}
    AnyCodable(const char* s) : value_(std::string(s)) {}
    AnyCodable(std::string s) : value_(std::move(s)) {}
    AnyCodable(std::string_view s) : value_(std::string(s)) {}
    AnyCodable(Array a) : value_(std::move(a)) {}
    AnyCodable(Object o) : value_(std::move(o)) {}

    [[nodiscard]] const Value& value() const { return value_; }

    [[nodiscard]] bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
    template <typename T>
    [[nodiscard]] bool holds() const {
        return std::holds_alternative<T>(value_);
    }
    template <typename T>
    [[nodiscard]] const T* get() const {
        return std::get_if<T>(&value_);
    }

    // Reads a JSON value by the storage rules above. Throws
    // std::invalid_argument("Unsupported AnyCodable value") for anything a JSON
    // text cannot hold (binary or discarded DOM values).
    [[nodiscard]] static AnyCodable fromJson(const Json& json);
    // The JSON form of the held value, element by element.
    [[nodiscard]] Json toJson() const;

    // The text the equality compares: a boolean as "true"/"false", an integer
    // in decimal, a double in its shortest round-trip text with a fractional
    // part ("1.0", "0.1", "1e+16"), a text as itself, null as "null"; a list as
    // "[a, b]" and a map as "[k: v, …]" with keys in byte order ("[:]" when
    // empty), texts inside lists and maps written quoted.
    [[nodiscard]] std::string description() const;

    friend bool operator==(const AnyCodable& a, const AnyCodable& b) {
        return a.description() == b.description();
    }

  private:
    Value value_;
};

using AnyCodableMap = std::map<std::string, AnyCodable, std::less<>>;

}  // namespace kestrane
