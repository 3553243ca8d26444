#include "app/ConnectCommand.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <semaphore>
#include <thread>

#include "app/CommanderProfile.h"
#include "app/RemoteServeStack.h"
#include "cli/InteractionSettings.h"
#include "cli/RemoteCommandHelpers.h"
#include "core/RemoteContracts.h"
#include "core/RemoteError.h"
#include "remote/transport/MockRemoteTransportDriver.h"
#include "remote/transport/NWRemoteTransportDriver.h"
#include "remote/tunnel/ReverseWebSocketConnector.h"
#include "support/Json.h"
#include "support/LazyLibrary.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

namespace KestraneUpCommand {

std::optional<std::string> resolveConnectToken(const CommandLine& options, ScopedTokenAuthority& authority,
                                               CapabilityProfile requestedProfile,
                                               const Environment& environment) {
    std::optional<std::string> given = options.value("--token");
    if (!given) given = environment.get("KESTRANE_REMOTE_TOKEN");
    if (given) {
        std::string token = Text::trimWhitespaceAndNewlines(*given);
        if (!token.empty()) return token;
    }
    const std::optional<std::string> operatorFlag = options.value("--operator");
    const std::string operatorKeyId =
        operatorFlag ? Text::trimWhitespaceAndNewlines(*operatorFlag) : std::string();
    if (operatorKeyId.empty()) return std::nullopt;

    double lifetime = 900;
    if (const std::optional<std::string> ttl = options.value("--ttl")) {
        if (const std::optional<double> parsed = parseDouble(*ttl)) lifetime = *parsed;
    }
    int64_t maxTurns = 200;
    if (const std::optional<std::string> turns = options.value("--max-turns")) {
        if (const std::optional<int64_t> parsed = parseInt64(*turns)) maxTurns = *parsed;
    }
    const bool extended = options.has("--extended-ttl");
    return authority.issueToken(operatorKeyId, requestedProfile, "", lifetime, maxTurns, extended).token;
}

}  // namespace KestraneUpCommand

namespace RemoteCommands {

namespace {

constexpr const char* kUsage =
    "Usage: connect --endpoint <wss://...> (--operator <operatorKeyId> | --token <zvt_sess_...>)";

[[noreturn]] void parkForever() {
    for (;;) ::pause();
}

// What the reconnect worker needs; lives as long as the command.
struct ReconnectLoop {
    ReconnectLoop(const CommandLine& o, const OperatorContext& c) : options(o), context(c) {}

    const CommandLine options;  // a copy: the loop may outlive the call
    const OperatorContext& context;
    CapabilityProfile requestedProfile = CapabilityProfile::accessibility;
    std::string endpoint;
    bool allowInsecureLoopbackWs = false;
    std::optional<std::string> caCertPath;
    bool once = false;
    int64_t maxReconnects = std::numeric_limits<int64_t>::max();
    std::shared_ptr<ScopedTokenAuthority> authority;
    std::shared_ptr<RemoteSessionCoordinator> coordinator;
    std::shared_ptr<ReverseWebSocketConnector> connector;
    ConnectRuntime runtime;
    std::counting_semaphore<> dropped{0};
    std::atomic<bool> stopping{false};

    [[nodiscard]] RemoteConnectConfig configFor(const std::string& token) const {
        return RemoteConnectConfig(endpoint, token, allowInsecureLoopbackWs, true, 0.5, 15.0, caCertPath);
    }
    [[nodiscard]] std::function<void()> signalDrop() {
        return [this] { dropped.release(); };
    }

    void giveUp() {
        writeJSONError("ERR_REMOTE_TRANSPORT_FAILURE", "Tunnel disconnected.", context.err);
        context.out.flush();
        context.err.flush();
        runtime.exit(74);
    }

    // Tries until a tunnel is up again; false when told to stop.
    bool reconnect() {
        int64_t attempt = 0;
        while (!stopping) {
            if (coordinator->isPausedOnDisconnect()) {
                writeJSONError(
                    "ERR_SESSION_PAUSED_ON_DISCONNECT",
                    "Session paused after interrupted mutation; run 'kestrane resume' to reconnect.",
                    context.err);
                context.err.flush();
                runtime.sleep(1.0);
                continue;
            }
            try {
                runtime.sleep(connector->computeRandomBackoffDelay(attempt));
                ++attempt;
                if (stopping) return false;
                const std::optional<std::string> token = KestraneUpCommand::resolveConnectToken(
                    options, *authority, requestedProfile, context.environment);
                if (!token) continue;
                const ScopedSessionTokenClaims claims = authority->verifyToken(*token);
                connector->connect(claims, configFor(*token), signalDrop());
                return true;
            } catch (...) {
                // Every failed try is retried with the next back-off.
            }
        }
        return false;
    }

    void run() {
        dropped.acquire();
        if (stopping) return;
        if (once || maxReconnects <= 0) return giveUp();
        for (int64_t reconnections = 0;;) {
            if (!reconnect()) return;
            ++reconnections;
            writeJSON(Json{{"ok", true},
                           {"status", "reconnected"},
                           {"attempt", reconnections},
                           {"endpoint", endpoint}},
                      context.out);
            context.out.flush();
            dropped.acquire();
            if (stopping) return;
            if (reconnections >= maxReconnects) return giveUp();
        }
    }
};

}  // namespace

int32_t runConnect(const OperatorInvocation& call) {
    return runConnect(call, ConnectRuntime{});
}

int32_t runConnect(const OperatorInvocation& call, ConnectRuntime runtime) {
    const CommandLine& given = call.options;
    const OperatorContext& context = call.context;
    if (!runtime.park) runtime.park = [] { parkForever(); };
    if (!runtime.exit) runtime.exit = [](int32_t status) { ::_exit(status); };
    if (!runtime.sleep) {
        runtime.sleep = [](double seconds) {
            if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    }

    const std::optional<std::string> endpoint = given.value("--endpoint");
    if (!endpoint) {
        writeJSONError("INVALID_ARGUMENTS", kUsage, context.err);
        return 2;
    }
    const std::string profileText = given.value("--profile").value_or("accessibility");
    const std::optional<CapabilityProfile> requestedProfile = capabilityProfileFromString(profileText);
    if (!requestedProfile || std::string(toString(*requestedProfile)) != profileText) {
        writeJSONError("INVALID_ARGUMENTS", "Unsupported --profile '" + profileText + "'.", context.err);
        return 2;
    }
    if (const std::optional<std::string> missing = unloadableRemoteLibrary()) {
        writeJSONError(kLibraryUnavailableCode, "kestrane connect cannot start: " + *missing, context.err);
        return 1;
    }

    auto identityStore = std::make_shared<DeviceIdentityStore>(
        DeviceIdentityStore::Location::runtimeDirectory(context.environment, context.uid), context.clock,
        context.uid);
    auto authority = std::make_shared<ScopedTokenAuthority>(identityStore, context.clock);
    const std::optional<std::string> token =
        KestraneUpCommand::resolveConnectToken(given, *authority, *requestedProfile, context.environment);
    if (!token) {
        writeJSONError("INVALID_ARGUMENTS", kUsage, context.err);
        return 2;
    }

    const InteractionSettings interaction =
        CommanderBootstrap::parseInteractionConfig(given, call.isMock, context.environment);
    const bool allowInsecureLoopbackWs = given.has("--allow-insecure-loopback-ws");
    const std::optional<std::string> caCertPath = given.value("--ca-cert");
    const RemoteConnectConfig config(*endpoint, *token, allowInsecureLoopbackWs, true, 0.5, 15.0, caCertPath);
    config.validateStartupSecurity();

    const ScopedSessionTokenClaims claims = authority->verifyToken(*token);
    if (*requestedProfile == CapabilityProfile::commander && claims.profile != CapabilityProfile::commander) {
        throw RemoteError::profileToolDisabled("commander (session token is scoped to '" +
                                               std::string(toString(claims.profile)) + "')");
    }
    const bool commander =
        *requestedProfile == CapabilityProfile::commander && claims.profile == CapabilityProfile::commander;
    const std::string effectiveProfile(
        toString(commander ? CapabilityProfile::commander : CapabilityProfile::accessibility));
    const std::string interactionMode(toString(interaction.interactionMode));

    RemoteServeStackOptions options;
    // Only a commander connection builds the commander tools.
    options.packArguments = commander ? given : CommandLine({given.programPath()});
    options.isMock = call.isMock;
    options.interaction = interaction;
    options.coordinatorSettings = RemoteSessionCoordinator::Settings{.pauseOnDisconnect = true,
                                                                     .persistPauseAcrossRestarts = true,
                                                                     .maxConcurrentSessions = 4,
                                                                     .idleSessionTTLSeconds = 15};
    options.checkOperatorStillPaired = true;
    options.withSignedApprovalVerifier = false;
    options.approvalHUDRequested = isApprovalHUDRequested(given, context.environment);
    options.approvalHUDLabel = claims.operatorKeyId;
    const RemoteServeHost host{&context.environment, &context.clock, context.uid, &context.err};

    if (given.has("--dry-run")) {
        // The approval store and the tool pack are still built, so a dry run
        // fails where they would.
        auto approvals = std::make_shared<ApprovalStore>(
            ApprovalStore::Location::runtimeDirectory(context.environment, context.uid), 900, context.clock,
            context.uid);
        (void)CommanderBootstrap::parseAndBuildPack(
            options.packArguments, call.isMock, approvals,
            CommanderPackHost{&context.environment, &context.clock, context.uid});
        writeJSON(Json{{"ok", true},
                       {"mode", "connect_dry_run"},
                       {"endpoint", *endpoint},
                       {"operatorKeyId", claims.operatorKeyId},
                       {"profile", effectiveProfile},
                       {"interactionMode", interactionMode}},
                  context.out);
        return 0;
    }

    const std::shared_ptr<RemoteServeStack> stack = buildRemoteDesktopStack(call.driver, options, host);
    std::shared_ptr<RemoteTransportDriver> transport = runtime.transport;
    if (!transport) {
        if (!call.isMock || context.environment.flag("KESTRANE_TEST_REAL_TRANSPORT")) {
            transport = std::make_shared<NWRemoteTransportDriver>();
        } else {
            transport = std::make_shared<MockRemoteTransportDriver>();
        }
    }

    auto loop = std::make_shared<ReconnectLoop>(given, context);
    loop->requestedProfile = *requestedProfile;
    loop->endpoint = *endpoint;
    loop->allowInsecureLoopbackWs = allowInsecureLoopbackWs;
    loop->caCertPath = caCertPath;
    loop->authority = authority;
    loop->coordinator = stack->coordinator;
    loop->runtime = runtime;
    loop->once = given.has("--once") || given.has("--no-reconnect");
    if (const std::optional<std::string> limit = given.value("--max-reconnects")) {
        if (const std::optional<int64_t> parsed = parseInt64(*limit)) loop->maxReconnects = *parsed;
    }
    loop->connector = ReverseWebSocketConnector::create(config, transport, stack->engine, stack->coordinator,
                                                        stack->approvalStore, claims.maxTurns);

    loop->connector->connect(claims, std::nullopt, loop->signalDrop());
    writeJSON(Json{{"ok", true},
                   {"status", "connected"},
                   {"endpoint", *endpoint},
                   {"profile", effectiveProfile},
                   {"interactionMode", interactionMode}},
              context.out);
    context.out.flush();

    std::thread worker([loop] { loop->run(); });
    runtime.park();
    loop->stopping = true;
    loop->dropped.release();
    worker.join();
    loop->connector->disconnect();
    return 0;
}

}  // namespace RemoteCommands

}  // namespace kestrane
