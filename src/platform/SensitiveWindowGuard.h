#pragma once
// The rule that keeps credential windows out of screenshots: keychain and
// security dialogs, password managers, kestrane's own windows, and anything
// while a password field holds the keyboard.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::platform::SensitiveWindowGuard {

// Bundle-id prefixes, tested in this order.
[[nodiscard]] const std::vector<std::string_view>& blockedBundlePrefixes();
// Lower-case owner names (whole-name equality), those of every platform and
// the Linux program names of keyrings, pinentry and polkit prompts and of
// kestrane's own approval window.
[[nodiscard]] const std::set<std::string, std::less<>>& blockedOwnerNames();

// Throws CommanderError screenshotSensitiveWindow: "Secure Event Input is
// active." when `secureInputActive`; else "Protected bundle blocked: <id>"
// when the trimmed, lower-cased bundle id starts with a blocked prefix; else
// "Protected window owner blocked: <name>" when the trimmed, lower-cased
// owner name is blocked; else "Protected window owner blocked:
// orvanto-kestrane" when `ownerPid` is one of this program's helper
// processes (the approval window, which X11 cannot hide from capture). Blank
// texts are not tested.
void assertCaptureSafe(const std::optional<std::string>& bundleId, const std::optional<std::string>& ownerName,
                       bool secureInputActive, std::optional<int32_t> ownerPid = std::nullopt);

}  // namespace kestrane::platform::SensitiveWindowGuard
