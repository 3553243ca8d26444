#include "cli/RemoteCommandHelpers.h"

#include <algorithm>
#include <array>

#include "support/Json.h"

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

bool isApprovalHUDRequested(const CommandLine& commandLine, const Environment& environment) {
    return commandLine.has("--approval-hud") || environment.flag("KESTRANE_APPROVAL_HUD");
}

void writeJSON(const Json& object, std::ostream& out) {
    writeDocument(object, out);
}

void writeJSONError(std::string_view code, std::string_view message, std::ostream& err) {
    writeDocument(Json{{"ok", false}, {"error_code", code}, {"message", message}}, err);
}

}  // namespace kestrane::RemoteCommands
