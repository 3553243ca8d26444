#include "core/InteractionMode.h"

#include <string>

#include "core/JsonDecoding.h"

namespace kestrane {

std::string_view toString(DesktopInteractionMode mode) {
    switch (mode) {
        case DesktopInteractionMode::background:
            return "background";
        case DesktopInteractionMode::handover:
            return "handover";
        case DesktopInteractionMode::isolated:
            return "isolated";
    }
    return "background";
}

std::optional<DesktopInteractionMode> desktopInteractionModeFromString(std::string_view text) {
    for (auto mode : {DesktopInteractionMode::background, DesktopInteractionMode::handover,
                      DesktopInteractionMode::isolated}) {
        if (toString(mode) == text) return mode;
    }
    return std::nullopt;
}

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
