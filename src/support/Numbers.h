#pragma once
// Number classification and conversions that must never hit undefined behaviour.

#include "support/JsonFwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// How a JSON number is read: an integer when its value is integral and lies
// within int64, whatever its spelling ("1", "1.0" and "1e1" are all the
// integer 1 or 10), otherwise a double (a fraction, or a value beyond int64
// such as 1e19 or an unsigned value above INT64_MAX).
enum class JsonNumberKind { notNumber, integer, floating };

[[nodiscard]] JsonNumberKind classifyJsonNumber(const Json& value);

// The int64 of a JSON number classified as an integer (see
// classifyJsonNumber); nullopt for anything else.
[[nodiscard]] std::optional<int64_t> jsonInt64(const Json& value);

// The value of any JSON number as a double; nullopt when not a number.
[[nodiscard]] std::optional<double> jsonDouble(const Json& value);

// Truncates toward zero. nullopt for NaN and for values whose truncation lies
// outside int64 (C++ casts of those are undefined).
[[nodiscard]] std::optional<int64_t> truncateToInt64(double value);

// The integer a double holds when it has no fraction and lies strictly
// between -2^63 and 2^63; nullopt otherwise (NaN and infinities included).
[[nodiscard]] std::optional<int64_t> wholeInt64(double value);

// Truncates toward zero, clamping to [lo, hi]; NaN gives `nanValue`.
[[nodiscard]] int64_t clampToInt64(double value, int64_t lo, int64_t hi, int64_t nanValue);

// Numbers inside messages: the shortest text that reads back to the same
// double, always with a fractional part ("900.0", "0.5", "1718000000.5").
// Magnitudes >= 1e16 or < 1e-4 use the exponent form ("1e+16", "1e-05").
// NaN and infinities give "nan", "inf", "-inf".
[[nodiscard]] std::string formatMessageNumber(double value);

// A finite double the way the JSON writer writes it: the shortest text that
// reads back to the same value, with a fraction ("1.0", "0.1", "-0.0"), and the
// exponent form for magnitudes >= 1e15 or < 1e-4 ("1e+15", "1e-05"). Throws
// std::invalid_argument for NaN and infinities.
[[nodiscard]] std::string formatJsonDouble(double value);

// Locale-free fixed notation with `digits` decimals ("%.6f").
[[nodiscard]] std::string formatFixed(double value, int digits);

// Decimal integer texts: optional sign, ASCII digits only, whole text.
[[nodiscard]] std::optional<int64_t> parseInt64(std::string_view text);
[[nodiscard]] std::optional<uint64_t> parseUInt64(std::string_view text);

// A decimal floating-point text (std::from_chars general format), whole text.
// Accepts "nan"/"inf" as from_chars does; callers that need finite values check.
[[nodiscard]] std::optional<double> parseDouble(std::string_view text);

}  // namespace kestrane
