#pragma once
// The tool profile a server or a remote session runs with: "accessibility"
// (the desktop tools only) or "commander" (with the commander tools).

#include <optional>
#include <string_view>

namespace kestrane {

enum class CapabilityProfile { accessibility, commander };

// "accessibility" or "commander".
[[nodiscard]] std::string_view toString(CapabilityProfile profile);
// Exactly those two texts, else nullopt.
[[nodiscard]] std::optional<CapabilityProfile> capabilityProfileFromString(std::string_view text);

}  // namespace kestrane
