#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/CommanderError.h"
#include "desktop/SelfTargetGuard.h"
#include "platform/ClipboardPasteboardGuard.h"
#include "platform/SensitiveWindowGuard.h"

namespace kestrane::platform {
namespace {

// The reason of the CommanderError the call throws, "" when it passes.
template <typename Call>
std::string refusal(Call call, CommanderErrorCode expectedCode) {
    try {
        call();
    } catch (const CommanderError& error) {
        EXPECT_EQ(error.code, expectedCode);
        return error.reason;
    }
    return "";
}

TEST(SensitiveWindowGuardTest, RefusesProtectedBundlesOwnersAndSecureInput) {
    struct Case {
        std::optional<std::string> bundle = std::nullopt;
        std::optional<std::string> owner = std::nullopt;
        bool secure = false;
        std::string want;
    };
    const Case cases[] = {
        {.bundle = " COM.1Password.Mac ", .want = "Protected bundle blocked: com.1password.mac"},
        {.bundle = "com.bitwarden.desktop", .want = "Protected bundle blocked: com.bitwarden.desktop"},
        {.bundle = "com.orvanto.kestrane.hud", .want = "Protected bundle blocked: com.orvanto.kestrane.hud"},
        {.bundle = "org.example.com.1password", .want = ""},  // a prefix rule, not a substring rule
        {.owner = "Keychain Access", .want = "Protected window owner blocked: keychain access"},
        {.owner = "Keychain Access Helper", .want = ""},
        {.owner = "\tBitwarden\n", .want = "Protected window owner blocked: bitwarden"},
        {.owner = "Bitwarden Helper", .want = ""},
        {.owner = "gcr-prompter", .want = "Protected window owner blocked: gcr-prompter"},
        {.owner = "orvanto-kestrane", .want = "Protected window owner blocked: orvanto-kestrane"},
        {.owner = "pinentry-gnome3", .want = "Protected window owner blocked: pinentry-gnome3"},
        {.bundle = "   ", .owner = "", .want = ""},
        {.bundle = "org.gnome.gedit", .owner = "KeePassXC", .want = "Protected window owner blocked: keepassxc"},
        // Secure input refuses before the names are looked at.
        {.bundle = "com.1password", .owner = "1Password", .secure = true, .want = "Secure Event Input is active."},
        {.secure = true, .want = "Secure Event Input is active."},
        {.bundle = "org.gnome.gedit", .owner = "gedit", .want = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle.value_or("(none)") + " / " + c.owner.value_or("(none)"));
        EXPECT_EQ(refusal([&] { SensitiveWindowGuard::assertCaptureSafe(c.bundle, c.owner, c.secure); },
                          CommanderErrorCode::screenshotSensitiveWindow),
                  c.want);
    }
}

TEST(SensitiveWindowGuardTest, TheApprovalWindowsHelperIsRefusedByItsProcessWhateverItsName) {
    constexpr int32_t kHelper = 424242;
    const auto reason = [](std::optional<int32_t> pid) {
        return refusal([&] { SensitiveWindowGuard::assertCaptureSafe(std::nullopt, "kestrane", false, pid); },
                       CommanderErrorCode::screenshotSensitiveWindow);
    };
    EXPECT_EQ(reason(kHelper), "");
    SelfTargetGuard::registerHelperProcess(kHelper);
    EXPECT_EQ(reason(kHelper), "Protected window owner blocked: orvanto-kestrane");
    EXPECT_EQ(reason(kHelper + 1), "");
    EXPECT_EQ(reason(std::nullopt), "");
    SelfTargetGuard::unregisterHelperProcess(kHelper);
    EXPECT_EQ(reason(kHelper), "") << "a reaped helper's pid may belong to anyone";
}

TEST(ClipboardPasteboardGuardTest, ConcealedMarkersAnywhereInTheListRefuse) {
    const std::string reason = "Clipboard read refused: pasteboard contains concealed or transient credential data.";
    struct Case {
        std::vector<std::string> types;
        bool refused;
    };
    const Case cases[] = {
        {{"public.utf8-plain-text", "ORG.NSPASTEBOARD.TRANSIENTTYPE"}, true},
        {{"UTF8_STRING", " x-kde-passwordManagerHint "}, true},
        {{"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TIMESTAMP"}, false},
        {{"com.agilebits.onepassword"}, true},
        {{"org.nspasteboard.ConcealedTypeX"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types.empty() ? "(none)" : c.types.back());
        EXPECT_EQ(refusal([&] { ClipboardPasteboardGuard::assertTypesSafe(c.types); },
                          CommanderErrorCode::clipboardConcealedData),
                  c.refused ? reason : "");
    }
}

TEST(ClipboardPasteboardGuardTest, SizeLimitCountsUtf8Bytes) {
    auto repeat = [](std::string_view unit, size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += unit;
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"65536 ascii", repeat("a", 65536), false},
        {"65537 ascii", repeat("a", 65537), true},
        {"30000 two-byte", repeat("\xC3\xA9", 30000), false},
        {"40000 two-byte", repeat("\xC3\xA9", 40000), true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { ClipboardPasteboardGuard::assertPayloadSize(c.text); },
                          CommanderErrorCode::resourceCapExceeded),
                  c.refused ? "Clipboard plain-text payload exceeds 64 KiB limit." : "");
    }
}

}  // namespace
}  // namespace kestrane::platform
