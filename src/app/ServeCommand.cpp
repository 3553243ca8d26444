#include "app/ServeCommand.h"

#include <unistd.h>

#include <charconv>
#include <memory>

#include "app/RemoteServeStack.h"
#include "cli/InteractionSettings.h"
#include "cli/RemoteCommandHelpers.h"
#include "core/RemoteContracts.h"
#include "remote/transport/MockRemoteTransportDriver.h"
#include "remote/transport/NWRemoteTransportDriver.h"
#include "support/Json.h"
#include "support/LazyLibrary.h"

namespace kestrane::RemoteCommands {

namespace {

constexpr uint16_t kDefaultPort = 8765;

uint16_t parsePort(const std::optional<std::string>& text) {
    if (!text) return kDefaultPort;
    uint16_t port = 0;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, port);
    return ec == std::errc() && at == end ? port : kDefaultPort;
}

[[noreturn]] void parkForever() {
    for (;;) ::pause();
}

}  // namespace

int32_t runServe(const OperatorInvocation& call) {
    return runServe(call, [] { parkForever(); });
}

int32_t runServe(const OperatorInvocation& call, const std::function<void()>& park) {
    const CommandLine& given = call.options;
    const OperatorContext& context = call.context;

    const std::string host = given.value("--host").value_or("127.0.0.1");
    const uint16_t port = parsePort(given.value("--port"));
    const std::string profileText = given.value("--profile").value_or("accessibility");
    const std::optional<CapabilityProfile> profile = capabilityProfileFromString(profileText);
    if (!profile || std::string(toString(*profile)) != profileText) {
        writeJSONError("INVALID_ARGUMENTS", "Unsupported --profile '" + profileText + "'.", context.err);
        return 2;
    }
    if (const std::optional<std::string> missing = unloadableRemoteLibrary()) {
        writeJSONError(kLibraryUnavailableCode, "kestrane serve cannot start: " + *missing, context.err);
        return 1;
    }

    const InteractionSettings interaction =
        CommanderBootstrap::parseInteractionConfig(given, call.isMock, context.environment);
    const RemoteServeConfig config(host, port, given.value("--tls-cert"), given.value("--tls-key"),
                                   given.values("--allow-host"), given.values("--allow-origin"), *profile,
                                   true, 300, 10.0, 1048576);
    config.validateStartupSecurity();

    const std::string interactionMode(toString(interaction.interactionMode));
    if (given.has("--dry-run")) {
        writeJSON(Json{{"ok", true},
                       {"mode", "serve_dry_run"},
                       {"host", host},
                       {"port", port},
                       {"profile", profileText},
                       {"interactionMode", interactionMode},
                       {"isLoopbackBind", config.isLoopbackBind()}},
                  context.out);
        return 0;
    }

    std::unique_ptr<RemoteTransportDriver> transport;
    if (!call.isMock || context.environment.flag("KESTRANE_TEST_REAL_TRANSPORT")) {
        transport = std::make_unique<NWRemoteTransportDriver>();
    } else {
        transport = std::make_unique<MockRemoteTransportDriver>();
    }

    RemoteServeStackOptions options;
    options.packArguments = given;
    options.isMock = call.isMock;
    options.interaction = interaction;
    options.approvalHUDRequested = isApprovalHUDRequested(given, context.environment);
    options.approvalHUDLabel = "Remote Serve Operator";
    const std::shared_ptr<RemoteServeStack> stack =
        startRemoteServeStack(config, call.driver, *transport, options,
                              RemoteServeHost{&context.environment, &context.clock, context.uid, &context.err});

    writeJSON(Json{{"ok", true},
                   {"status", "listening"},
                   {"host", host},
                   {"port", transport->boundPort().value_or(port)},
                   {"profile", profileText},
                   {"interactionMode", interactionMode}},
              context.out);
    context.out.flush();
    park();
    transport->stop();
    return 0;
}

}  // namespace kestrane::RemoteCommands
