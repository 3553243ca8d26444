#pragma once
// RemoteInboundRequest::header without the copy: the same header (the first
// stored one, in the map's order, whose name equals `name` in ASCII case),
// as a view into the request. The router and the gate read a few headers of
// every request, the bearer token among them.

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/RemoteTransportContract.h"

namespace kestrane {

[[nodiscard]] inline std::optional<std::string_view> headerView(const RemoteInboundRequest& request,
                                                                std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [key, value] : request.headers()) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

}  // namespace kestrane
