#include "platform/SensitiveWindowGuard.h"

#include "core/CommanderError.h"
#include "core/KestraneIdentity.h"
#include "desktop/SelfTargetGuard.h"
#include "support/Text.h"

namespace kestrane::platform::SensitiveWindowGuard {

const std::vector<std::string_view>& blockedBundlePrefixes() {
    static const std::vector<std::string_view> prefixes = {
        "com.orvanto.kestrane", "com.apple.keychainaccess", "com.apple.securityagent", "com.1password",
        "com.agilebits.onepassword", "com.bitwarden", "org.keepassxc",
    };
    return prefixes;
}

const std::set<std::string, std::less<>>& blockedOwnerNames() {
    static const std::set<std::string, std::less<>> names = {
        "keychain access", "securityagent", "1password", "bitwarden", "keepassxc", "orvanto kestrane",
        // Linux: kestrane's approval window cannot hide from X11 capture, and
        // the desktop's own secret and authentication prompts.
        "orvanto-kestrane", "gcr-prompter", "seahorse", "pinentry-gtk-2", "pinentry-gnome3", "pinentry-qt",
        "polkit-gnome-authentication-agent-1", "kwalletmanager5",
    };
    return names;
}

void assertCaptureSafe(const std::optional<std::string>& bundleId, const std::optional<std::string>& ownerName,
                       bool secureInputActive, std::optional<int32_t> ownerPid) {
    if (secureInputActive) throw CommanderError::screenshotSensitiveWindow("Secure Event Input is active.");
    if (bundleId) {
        const std::string lowered = Text::toLower(Text::trimWhitespaceAndNewlines(*bundleId));
        if (!lowered.empty()) {
            for (const std::string_view prefix : blockedBundlePrefixes()) {
                if (Text::startsWith(lowered, prefix))
                    throw CommanderError::screenshotSensitiveWindow("Protected bundle blocked: " + lowered);
            }
        }
    }
    if (ownerName) {
        const std::string lowered = Text::toLower(Text::trimWhitespaceAndNewlines(*ownerName));
        if (!lowered.empty() && blockedOwnerNames().contains(lowered))
            throw CommanderError::screenshotSensitiveWindow("Protected window owner blocked: " + lowered);
    }
    if (ownerPid && SelfTargetGuard::isHelperProcess(*ownerPid)) {
        throw CommanderError::screenshotSensitiveWindow("Protected window owner blocked: " +
                                                        std::string(KestraneIdentity::packageId));
    }
}

}  // namespace kestrane::platform::SensitiveWindowGuard
