#include "support/Numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "support/Json.h"

namespace kestrane {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

// Lays out the shortest round-trip digits of a finite double. With the value
// written as 0.DIGITS x 10^point, the plain form is used while
// minPoint < point <= maxPoint, else the exponent form "d.ddde+XX".
std::string layoutShortest(double value, int minPoint, int maxPoint) {
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    // text is "[-]d[.ddd]e(+|-)XX"
    std::string out;
    size_t pos = 0;
    if (text[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const size_t e = text.find('e');
    std::string digits;
    for (size_t i = pos; i < e; ++i)
        if (text[i] != '.') digits.push_back(text[i]);
    int exponent = 0;
    std::string_view expText = text.substr(e + 1);
    if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

    const int k = static_cast<int>(digits.size());
    const int point = exponent + 1;
    if (point > minPoint && point <= maxPoint) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (k <= point) {
            out += digits;
            out.append(static_cast<size_t>(point - k), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<size_t>(point), std::string::npos);
        }
        return out;
    }

    out.push_back(digits[0]);
    if (k > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
    return out;
}

}  // namespace

JsonNumberKind classifyJsonNumber(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return JsonNumberKind::integer;
        case Json::value_t::number_unsigned:
            return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? JsonNumberKind::integer
                       : JsonNumberKind::floating;
        case Json::value_t::number_float: {
            // The value decides, not the spelling: "1.0" and "1e1" are whole.
            return wholeInt64(value.get<double>()) ? JsonNumberKind::integer : JsonNumberKind::floating;
        }
        default:
            return JsonNumberKind::notNumber;
    }
}

std::optional<int64_t> jsonInt64(const Json& value) {
    if (classifyJsonNumber(value) != JsonNumberKind::integer) return std::nullopt;
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_float()) return wholeInt64(value.get<double>());
    return value.get<int64_t>();
}

std::optional<double> jsonDouble(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<int64_t> truncateToInt64(double value) {
    if (std::isnan(value)) return std::nullopt;
    const double t = std::trunc(value);
    // -2^63 is exact and in range; 2^63 is the first value above INT64_MAX.
    if (t >= kTwoTo63 || t < -kTwoTo63) return std::nullopt;
    return static_cast<int64_t>(t);
}

std::optional<int64_t> wholeInt64(double value) {
    // -2^63 itself is left out: it is also what "-9223372036854775809", a
    // text beyond int64, reads as.
    if (!(value > -kTwoTo63 && value < kTwoTo63) || std::trunc(value) != value) return std::nullopt;
    return static_cast<int64_t>(value);
}

int64_t clampToInt64(double value, int64_t lo, int64_t hi, int64_t nanValue) {
    if (std::isnan(value)) return nanValue;
    const std::optional<int64_t> t = truncateToInt64(value);
    if (!t) return value > 0 ? hi : lo;
    if (*t < lo) return lo;
    if (*t > hi) return hi;
    return *t;
}

std::string formatMessageNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Plain from 1e-4 (point -3) up to below 1e16 (point 16).
    return layoutShortest(value, -4, 16);
}

std::string formatJsonDouble(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("JSON cannot hold NaN or an infinity");
    // Plain from 1e-4 up to below 1e15, as nlohmann::json lays out a double.
    return layoutShortest(value, -4, 15);
}

std::string formatFixed(double value, int digits) {
    if (digits < 0) digits = 0;
    if (digits > 300) digits = 300;
    std::string buffer(static_cast<size_t>(digits) + 330, '\0');
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, digits);
    if (result.ec != std::errc()) return {};
    buffer.resize(static_cast<size_t>(result.ptr - buffer.data()));
    return buffer;
}

namespace {

template <typename T>
std::optional<T> parseInteger(std::string_view text) {
    bool plus = false;
    if (!text.empty() && text[0] == '+') {
        plus = true;
        text.remove_prefix(1);
    }
    if (!text.empty() && text[0] == '-' && (plus || std::is_unsigned_v<T>)) return std::nullopt;
    const size_t digitStart = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (text.size() <= digitStart) return std::nullopt;
    for (size_t i = digitStart; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    T value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int64_t> parseInt64(std::string_view text) { return parseInteger<int64_t>(text); }
std::optional<uint64_t> parseUInt64(std::string_view text) { return parseInteger<uint64_t>(text); }

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace kestrane
