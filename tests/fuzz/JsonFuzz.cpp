// The strict reader and the one writer: whatever the reader accepts, the
// writer writes in a form the reader accepts again and that writes back to
// the same bytes (compact and pretty alike). Raw bytes given to the string
// writer always come out as one valid JSON string.

#include "FuzzSupport.h"
#include "support/Json.h"

using namespace kestrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);

    // Any bytes as a string value: invalid UTF-8 is replaced, never thrown.
    const std::string quoted = writeJsonString(text);
    const Json asString = parseJson(quoted);
    fuzz::require(asString.is_string(), "writeJsonString gave something other than a string");
    fuzz::require(writeJsonString(asString.get<std::string>()) == quoted, "writeJsonString is not stable");

    Json value;
    try {
        value = parseJson(text);
    } catch (const JsonParseError&) {
        return 0;
    }
    std::string compact;
    try {
        compact = writeJson(value);
    } catch (const JsonWriteError&) {
        // A number too large for a double reads as an infinity, which the
        // writer refuses by contract.
        return 0;
    }
    const std::string pretty = writeJson(value, JsonStyle::pretty);
    const Json again = parseJson(compact);
    fuzz::require(writeJson(again) == compact, "compact form does not write back to itself");
    fuzz::require(writeJson(again, JsonStyle::pretty) == pretty, "pretty form differs after a round trip");
    fuzz::require(writeJson(parseJson(pretty)) == compact, "pretty form does not read back to the value");
    return 0;
}
