#include <gtest/gtest.h>

#include "CLITestSupport.h"
#include "cli/InteractionSettings.h"
#include "core/ServiceError.h"

namespace kestrane {
namespace {

using Args = std::vector<std::string>;
using Mode = DesktopInteractionMode;

std::vector<std::string> physicalHost() {
    return {"Dell Inc. Precision 5570"};
}
std::vector<std::string> virtualHost() {
    return {"VMware Virtual Platform"};
}

struct SettingsCase {
    std::string_view name;
    Args args;
    std::vector<std::pair<std::string, std::string>> env = {};
    bool mock = false;
    IsolationAttestor::MachineModelProbe probe = physicalHost;
    Mode mode = Mode::background;
    bool keyboard = false;
    std::string_view errorCode = {};
    std::string_view errorText = {};
};

TEST(InteractionSettings, ModeAndKeyboardFromOptionsAndEnvironment) {
    const SettingsCase cases[] = {
        {.name = "nothing", .args = {"kestrane", "mcp"}},
        {.name = "handover in capitals allows the keyboard",
         .args = {"mcp", "--interaction-mode", "HANDOVER"},
         .mode = Mode::handover,
         .keyboard = true},
        {.name = "-k alone is isolated and its own confirmation",
         .args = {"mcp", "-k"},
         .mode = Mode::isolated,
         .keyboard = true},
        {.name = "keyboard variable alone is isolated",
         .args = {"mcp"},
         .env = {{"ORVANTO_ALLOW_KEYBOARD", "1"}},
         .mode = Mode::isolated,
         .keyboard = true},
        {.name = "keyboard variable other than 1",
         .args = {"mcp"},
         .env = {{"ORVANTO_ALLOW_KEYBOARD", "true"}}},
        {.name = "isolated unconfirmed on a physical host",
         .args = {"mcp", "--interaction-mode", "isolated"},
         .errorCode = "ISOLATED_SESSION_UNCONFIRMED"},
        {.name = "isolated with --mock",
         .args = {"mcp", "--interaction-mode", "isolated"},
         .mock = true,
         .mode = Mode::isolated,
         .keyboard = true},
        {.name = "isolated confirmed by flag",
         .args = {"mcp", "--interaction-mode", "isolated", "--confirm-isolated-session"},
         .mode = Mode::isolated,
         .keyboard = true},
        {.name = "isolated confirmed by variable",
         .args = {"mcp", "--interaction-mode", "isolated"},
         .env = {{"KESTRANE_CONFIRM_ISOLATED_SESSION", "1"}},
         .mode = Mode::isolated,
         .keyboard = true},
        {.name = "isolated on a virtual machine",
         .args = {"mcp", "--interaction-mode", "isolated"},
         .probe = virtualHost,
         .mode = Mode::isolated,
         .keyboard = true},
        {.name = "background ignores -k", .args = {"mcp", "-k", "--interaction-mode", "background"}},
        {.name = "mode from the variable",
         .args = {"mcp"},
         .env = {{"KESTRANE_INTERACTION_MODE", "handover"}},
         .mode = Mode::handover,
         .keyboard = true},
        {.name = "option wins over the variable",
         .args = {"mcp", "--interaction-mode", "background"},
         .env = {{"KESTRANE_INTERACTION_MODE", "bogus"}}},
        {.name = "empty variable is an unsupported mode",
         .args = {"mcp"},
         .env = {{"KESTRANE_INTERACTION_MODE", ""}},
         .errorCode = "INVALID_PARAMETER",
         .errorText =
             "Invalid value for parameter '--interaction-mode': Unsupported interaction mode ''. Expected "
             "'background', 'handover', or 'isolated'."},
        {.name = "unsupported mode keeps its letter case",
         .args = {"mcp", "--interaction-mode", "Bogus"},
         .errorCode = "INVALID_PARAMETER",
         .errorText = "Unsupported interaction mode 'Bogus'."},
        {.name = "--interaction-mode last is ignored",
         .args = {"mcp", "--interaction-mode"},
         .env = {{"KESTRANE_INTERACTION_MODE", "handover"}},
         .mode = Mode::handover,
         .keyboard = true},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        MapEnvironment env;
        for (const auto& [k, v] : c.env) env.set(k, v);
        if (c.errorCode.empty()) {
            const InteractionSettings s =
                CommanderBootstrap::parseInteractionConfig(CommandLine(c.args), c.mock, env, c.probe);
            EXPECT_EQ(s.interactionMode, c.mode);
            EXPECT_EQ(s.allowPhysicalKeyboard, c.keyboard);
            continue;
        }
        try {
            (void)CommanderBootstrap::parseInteractionConfig(CommandLine(c.args), c.mock, env, c.probe);
            ADD_FAILURE() << "no error";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.code(), c.errorCode);
            EXPECT_EQ(e.exitCode(), 2);
            EXPECT_NE(e.errorDescription().find(c.errorText), std::string::npos) << e.errorDescription();
        }
    }
}

TEST(InteractionSettings, AllowedAppsKeepOrderAndTakeDashValues) {
    const MapEnvironment env;
    const InteractionSettings s = CommanderBootstrap::parseInteractionConfig(
        {"mcp", "--allow-app", "Notes", "--allow-app", "-weird", "--allow-app"}, false, env, physicalHost);
    EXPECT_EQ(s.allowedApps, (Args{"Notes", "-weird"}));
}

}  // namespace
}  // namespace kestrane
