#include "cli/RemoteCommandHelpers.h"

#include <algorithm>
#include <array>

#include "support/Json.h"
#include "support/Text.h"

namespace kestrane::RemoteCommands {

namespace {
constexpr std::array<std::string_view, 51> kValuedFlags = {
    "--session",
    "-s",
    "--format",
    "-f",
    "--profile",
    "--allow-root",
    "--allow-tools",
    "--interaction-mode",
    "--allow-app",
    "--app",
    "--window",
    "--reason",
    "--host",
    "--port",
    "--tls-cert",
    "--tls-key",
    "--allow-host",
    "--allow-origin",
    "--endpoint",
    "--token",
    "--operator",
    "--pubkey",
    "--label",
    "--operator-id",
    "--revoke",
    "--ttl",
    "--max-turns",
    "--device",
    "--nonce",
    "--signature",
    "--client",
    "--home",
    "--command-path",
    "--remote-url",
    "--remote-token",
    "--remote-ca",
    "--remote-name",
    "--remote-fallback-url",
    "--url",
    "--fallback-url",
    "--ca-cert",
    "--workspace",
    "--config-dir",
    "--scope",
    "--target",
    "--arg-prefix",
    "--id",
    "--key",
    "--value",
    "--tag",
    "--max-reconnects",
};

void writeDocument(const Json& object, std::ostream& out) {
    std::string text;
    try {
        text = writeJson(object, JsonStyle::pretty);
    } catch (const JsonWriteError&) {
        return;  // nothing is written for a value JSON cannot hold
    }
    out << text << '\n';
    out.flush();
}
}  // namespace

std::span<const std::string_view> valuedFlags() {
    return kValuedFlags;
}

bool isValuedFlag(std::string_view argument) {
    return std::find(kValuedFlags.begin(), kValuedFlags.end(), argument) != kValuedFlags.end();
}

std::optional<std::string> firstSubcommand(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (isValuedFlag(argument)) {
            ++i;
            continue;
        }
        if (Text::startsWith(argument, "-")) continue;
        return argument;
    }
    return std::nullopt;
}

bool isApprovalHUDRequested(const std::vector<std::string>& arguments, const Environment& environment) {
    return std::find(arguments.begin(), arguments.end(), "--approval-hud") != arguments.end() ||
           environment.flag("KESTRANE_APPROVAL_HUD");
}

std::optional<std::string> flagValue(std::string_view flag, const std::vector<std::string>& arguments) {
    const auto it = std::find(arguments.begin(), arguments.end(), flag);
    if (it == arguments.end() || it + 1 == arguments.end() || Text::startsWith(*(it + 1), "-"))
        return std::nullopt;
    return *(it + 1);
}

std::optional<std::string> positionalAfter(std::string_view marker, const std::vector<std::string>& arguments) {
    const auto it = std::find(arguments.begin(), arguments.end(), marker);
    if (it == arguments.end()) return std::nullopt;
    for (size_t i = static_cast<size_t>(it - arguments.begin()) + 1; i < arguments.size(); i += 2) {
        if (!Text::startsWith(arguments[i], "--")) return arguments[i];
    }
    return std::nullopt;
}

std::vector<std::string> flagValues(std::string_view flag, const std::vector<std::string>& arguments) {
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == flag && !Text::startsWith(arguments[i + 1], "-")) {
            values.push_back(arguments[i + 1]);
            ++i;
        }
    }
    return values;
}

void writeJSON(const Json& object, std::ostream& out) {
    writeDocument(object, out);
}

void writeJSONError(std::string_view code, std::string_view message, std::ostream& err) {
    writeDocument(Json{{"ok", false}, {"error_code", code}, {"message", message}}, err);
}

}  // namespace kestrane::RemoteCommands
