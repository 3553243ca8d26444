#pragma once
// Equality rules shared by the desktop-model records that compare texts by
// Unicode canonical equivalence (a precomposed letter equals its decomposed
// form). Records not documented that way compare texts byte for byte.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Text.h"

namespace kestrane::modeleq {

[[nodiscard]] inline bool text(const std::string& a, const std::string& b) {
    return a == b || Text::canonicallyEqual(a, b);
}

[[nodiscard]] inline bool text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text(*a, *b);
}

[[nodiscard]] inline bool texts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!text(a[i], b[i])) return false;
    }
    return true;
}

// Maps by content: every key of one has a canonically equal key in the other
// holding an equal value, both ways round. Keys are compared canonically
// because the keys are texts too; the map itself orders them by bytes.
template <class V, class ValueEq>
[[nodiscard]] bool map(const std::map<std::string, V>& a, const std::map<std::string, V>& b,
                       ValueEq valueEq) {
    if (a.size() != b.size()) return false;
    auto covered = [&valueEq](const std::map<std::string, V>& x, const std::map<std::string, V>& y) {
        for (const auto& [key, value] : x) {
            auto exact = y.find(key);
            if (exact != y.end()) {
                if (!valueEq(value, exact->second)) return false;
                continue;
            }
            bool found = false;
            for (const auto& [otherKey, otherValue] : y) {
                if (Text::canonicallyEqual(key, otherKey) && valueEq(value, otherValue)) {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
        return true;
    };
    return covered(a, b) && covered(b, a);
}

[[nodiscard]] inline bool textMap(const std::map<std::string, std::string>& a,
                                  const std::map<std::string, std::string>& b) {
    return map(a, b, [](const std::string& x, const std::string& y) { return text(x, y); });
}

}  // namespace kestrane::modeleq
