#include "core/InteractionMode.h"

#include <string>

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

}  // namespace kestrane
