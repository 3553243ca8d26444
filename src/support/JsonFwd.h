#pragma once
// The JSON DOM's name without its definition. Headers that only pass JSON by
// reference or declare functions over it include this; the .cpp files that
// build or read values include support/Json.h.

#include <nlohmann/json_fwd.hpp>

namespace kestrane {

using Json = nlohmann::json;

}  // namespace kestrane
