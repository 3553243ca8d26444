#pragma once
// The object graph behind a Streamable HTTP endpoint, started on a given
// transport: the device identity and token authority, the desktop stack
// (desktop/DesktopStack.h: the approval store, the session locks and the
// desktop service) with the commander pack and the audit log, the engine,
// the session coordinator, the signed-approval verifier (when asked for) and
// the router, whose tracked handler the transport receives.
// `kestrane serve`, the app broker daemon and the HTTP benchmark build the
// same stack; what differs between them is in RemoteServeStackOptions.
//
// Everything lives in the per-user runtime directory of `host.uid` under
// `host.environment`'s TMPDIR; nothing is created before the device
// identity store.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/InteractionSettings.h"
#include "commander/tools/CommanderMCPToolPack.h"
#include "core/ApprovalHUDPresenter.h"
#include "core/PlatformAccessibilityDriver.h"
#include "core/RemoteContracts.h"
#include "core/RemoteTransportContract.h"
#include "desktop/DesktopService.h"
#include "desktop/SessionLockManager.h"
#include "governance/ApprovalStore.h"
#include "governance/AuditEmitter.h"
#include "mcp/MCPServerEngine.h"
#include "remote/approval/NonceReplayCache.h"
#include "remote/approval/SignedApprovalVerifier.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/ScopedTokenAuthority.h"
#include "remote/http/StreamableHTTPRouter.h"
#include "remote/tunnel/RemoteSessionCoordinator.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {

// What the callers of the stack set differently.
struct RemoteServeStackOptions {
    // The command line CommanderBootstrap::parseAndBuildPack reads: serve
    // passes its own, the broker a fixed one.
    CommandLine packArguments;
    bool isMock = false;
    // The desktop service's interaction mode, keyboard switch and allowed apps.
    InteractionSettings interaction;
    RemoteSessionCoordinator::Settings coordinatorSettings{
        .pauseOnDisconnect = true, .persistPauseAcrossRestarts = true, .maxConcurrentSessions = 32,
        .idleSessionTTLSeconds = 15};
    // The coordinator checks that each session's operator is still paired.
    bool checkOperatorStillPaired = true;
    // A SignedApprovalVerifier over a nonce cache in "remote/used-nonces.json"
    // answers POST /mcp/approve; without it the route refuses.
    bool withSignedApprovalVerifier = true;
    // The approval window: asked for, and the operator label of its prompts.
    // Ignored when mocked.
    bool approvalHUDRequested = false;
    std::string approvalHUDLabel = "Remote Serve Operator";
};

struct RemoteServeHost {
    const Environment* environment = &ProcessEnvironment::instance();
    const Clock* clock = &SystemClock::instance();
    uid_t uid = ::getuid();
    // The approval window's warning line and the router's error lines; none:
    // standard error.
    std::ostream* err = nullptr;
};

// Owns the graph for the life of the endpoint. The transport keeps the
// router's handler, so the stack must outlive the transport's stop().
struct RemoteServeStack {
    RemoteServeStack() = default;
    RemoteServeStack(const RemoteServeStack&) = delete;
    RemoteServeStack& operator=(const RemoteServeStack&) = delete;
    // The store lets go of its new-ticket hook first: the hook holds the
    // window, which then ends here, before the stores it decides in.
    ~RemoteServeStack() {
        if (approvalWindow && approvalStore) approvalStore->setOnTicketCreated({});
    }

    std::shared_ptr<DeviceIdentityStore> identityStore;
    std::shared_ptr<ScopedTokenAuthority> tokenAuthority;
    std::shared_ptr<ApprovalStore> approvalStore;
    std::shared_ptr<CommanderMCPToolPack> commanderPack;  // null without the commander profile
    std::shared_ptr<SessionLockManager> sessionLockManager;
    std::shared_ptr<AuditEmitter> auditEmitter;
    std::shared_ptr<DesktopService> service;
    std::shared_ptr<MCPServerEngine> engine;
    std::shared_ptr<RemoteSessionCoordinator> coordinator;
    std::shared_ptr<NonceReplayCache> nonceCache;               // null without the verifier
    std::shared_ptr<SignedApprovalVerifier> approvalVerifier;  // null without the verifier
    std::shared_ptr<StreamableHTTPRouter> router;
    std::shared_ptr<ApprovalHUDPresenter> approvalWindow;  // null unless asked for and shown
    // Writes one line to the host's error stream: the window and the router
    // write from their own threads, so every line goes through this one lock.
    std::function<void(std::string_view line)> writeErrorLine;
    // Vouches for the trust files the identity store, the lock manager and
    // the coordinator kept (support/FileChangeWatch.h); null when the system
    // offers no watch, and they then check their files themselves.
    std::shared_ptr<FileChangeWatch> changeWatch;
};

// The part of the stack a transport does not shape: everything up to the
// coordinator with its operator check and clean-up hook (no verifier, no
// router). The tunnel of `connect` serves this. Throws what the stores, the
// pack, the audit log and the desktop service throw.
[[nodiscard]] std::shared_ptr<RemoteServeStack> buildRemoteDesktopStack(
    const std::shared_ptr<PlatformAccessibilityDriver>& driver, const RemoteServeStackOptions& options,
    const RemoteServeHost& host = {});

// The libraries a remote server needs from its first request on: OpenSSL
// (keys, tokens, TLS) and ICU (the text of requests). nullopt when both load,
// else the text naming the first that does not and its package, for
// `serve`, `connect` and the app broker to refuse to start with.
[[nodiscard]] std::optional<std::string> unloadableRemoteLibrary();
// The same for OpenSSL alone: what the operator commands that sign, verify
// or make keys (`pair`, `token`, `approve-signed`, `up`) check first.
[[nodiscard]] std::optional<std::string> unloadableCryptoLibrary();

// Builds the stack over `driver` and starts `transport` with the router's
// tracked handler. Throws what the stores, the pack, the audit log, the
// desktop service and the transport throw; a failure leaves no listener.
[[nodiscard]] std::shared_ptr<RemoteServeStack> startRemoteServeStack(
    const RemoteServeConfig& config, const std::shared_ptr<PlatformAccessibilityDriver>& driver,
    RemoteTransportDriver& transport, const RemoteServeStackOptions& options, const RemoteServeHost& host = {});

}  // namespace kestrane
