#pragma once
// The wrapper in which the command line prints a successful result: ok true,
// the command's name and the result as `data`. The command line never builds
// an envelope for a failure (it prints its own flat error object), but the
// record itself allows any combination and writes what it holds.

#include <optional>
#include <string>

#include "core/JsonDecoding.h"
#include "core/ModelEquality.h"
#include "support/Json.h"

namespace kestrane {

template <class Payload>
struct CommandEnvelope {
    bool ok = false;
    std::string command;
    std::optional<Payload> data;
    std::optional<std::string> error;

    // Texts by canonical equivalence, `data` by the payload's own equality.
    friend bool operator==(const CommandEnvelope& a, const CommandEnvelope& b) {
        return a.ok == b.ok && modeleq::text(a.command, b.command) && a.data == b.data &&
               modeleq::text(a.error, b.error);
    }
};

namespace envelope_detail {
inline Json payloadToJson(const Json& payload) {
    return payload;
}
template <class Payload>
Json payloadToJson(const Payload& payload) {
    return toJson(payload);  // found by argument-dependent lookup
}
}  // namespace envelope_detail

// Keys "ok", "command", and "data" / "error" only when present. `data` is the
// payload's own JSON form (a Json payload is written as it is).
template <class Payload>
[[nodiscard]] Json toJson(const CommandEnvelope<Payload>& envelope) {
    Json j = {{"ok", envelope.ok}, {"command", envelope.command}};
    if (envelope.data) j["data"] = envelope_detail::payloadToJson(*envelope.data);
    jsonwrite::putOptional(j, "error", envelope.error);
    return j;
}

// Reads an envelope; `readPayload` turns the "data" value into a Payload and
// throws on failure. "ok" and "command" are required; "data" and "error" may
// be missing or null. Throws JsonDecodeError.
template <class Payload, class ReadPayload>
[[nodiscard]] CommandEnvelope<Payload> commandEnvelopeFromJson(const Json& json, ReadPayload readPayload) {
    using namespace jsonread;
    requireObject(json, "CommandEnvelope");
    CommandEnvelope<Payload> e;
    e.ok = readBool(json, "ok");
    e.command = readString(json, "command");
    if (const Json* d = optionalMember(json, "data")) e.data = readPayload(*d);
    e.error = readOptionalString(json, "error");
    return e;
}

}  // namespace kestrane
