#pragma once
// How desktop actions may touch the shared desktop: background allows no focus
// change and no keyboard input; handover needs an active operator grant for
// the target; isolated is for a confirmed isolated user session.

#include <optional>
#include <string_view>

#include "support/JsonFwd.h"

namespace kestrane {

enum class DesktopInteractionMode { background, handover, isolated };

// "background", "handover", "isolated".
[[nodiscard]] std::string_view toString(DesktopInteractionMode mode);
// Exact match only: "Background" or " handover" give nullopt.
[[nodiscard]] std::optional<DesktopInteractionMode> desktopInteractionModeFromString(std::string_view text);

[[nodiscard]] Json toJson(DesktopInteractionMode mode);
// Throws JsonDecodeError for anything but one of the three texts.
[[nodiscard]] DesktopInteractionMode desktopInteractionModeFromJson(const Json& json);

}  // namespace kestrane
