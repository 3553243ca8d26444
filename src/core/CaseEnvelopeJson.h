#pragma once
// The JSON form the error families share for a case and its payload:
// {"<caseName>": {<label>: value, ...}}, one object whose single case-naming
// member holds the payload. Members whose keys name no case are ignored by
// readers. Each family keeps its own payload labels and its own error type;
// only the envelope lives here.

#include <optional>
#include <string_view>
#include <utility>

#include "support/Json.h"

namespace kestrane {

// What a reader reports when an envelope holds no case key or more than one.
inline constexpr const char* kCaseKeyCountMessage = "Invalid number of keys found, expected one.";

// {"<caseName>": payload}.
[[nodiscard]] Json wrapCase(std::string_view caseName, Json payload);

template <class Found>
struct CaseMember {
    Found found;          // what the lookup answered for the member's key
    const Json* payload;  // the member's value, unchecked
};

// The single member of `envelope` whose key `lookup` recognises. `lookup`
// takes a key and answers something that tests true for a case name (a
// pointer to the case's table row, or an optional case). Answers nullopt
// when no member or more than one is recognised. `envelope` must be an
// object; the caller checks that and throws its own error.
template <class Lookup>
[[nodiscard]] auto findSingleCase(const Json& envelope, Lookup lookup)
    -> std::optional<CaseMember<decltype(lookup(std::string_view{}))>> {
    using Found = decltype(lookup(std::string_view{}));
    std::optional<CaseMember<Found>> single;
    for (auto it = envelope.begin(); it != envelope.end(); ++it) {
        Found found = lookup(std::string_view(it.key()));
        if (!found) continue;
        if (single) return std::nullopt;
        single = CaseMember<Found>{std::move(found), &it.value()};
    }
    return single;
}

}  // namespace kestrane
