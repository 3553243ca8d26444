#pragma once
// A quick reading of a JSON-RPC request in the plain form clients send for
// the small calls ("ping", "tools/list"), so the engine can answer them
// without building a DOM.
//
// It accepts only text it can read completely and safely without one: a JSON
// object (white space around its tokens allowed) whose strings are printable
// ASCII without escapes, whose numbers are integers of at most 18 digits,
// with true, false, null, arrays and objects nested at most 16 deep, whose
// top-level keys "jsonrpc", "method" and "id" each appear once, "jsonrpc" and
// "method" as strings and "id" as a string or an integer. Everything it
// accepts is valid JSON that the strict parser reads with the same three
// values; everything else (escapes, other bytes, fractions, exponents, a
// missing or odd "id", trailing text, ...) is nullopt and goes to the full
// parser, which answers it as it always has.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "mcp/MCPTypes.h"

namespace kestrane {

struct PlainRequest {
    std::string_view jsonrpc;  // the string's text, as written (no escapes)
    std::string_view method;
    std::variant<std::string_view, int64_t> id;
};

// Views into `text`; never throws.
[[nodiscard]] std::optional<PlainRequest> scanPlainRequest(std::string_view text) noexcept;

// The request's id as the strict parser would give it.
[[nodiscard]] JSONRPCId plainRequestId(const PlainRequest& request);

}  // namespace kestrane
