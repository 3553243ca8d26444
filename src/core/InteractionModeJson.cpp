// The JSON form of the desktop interaction mode.

#include "core/InteractionMode.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(DesktopInteractionMode mode) {
    return std::string(toString(mode));
}

DesktopInteractionMode desktopInteractionModeFromJson(const Json& json) {
    std::string text = jsonread::asString(json, {});
    std::optional<DesktopInteractionMode> mode = desktopInteractionModeFromString(text);
    if (!mode) {
        throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, {},
                              "Cannot initialize DesktopInteractionMode from invalid value '" + text + "'.");
    }
    return *mode;
}

}  // namespace kestrane
