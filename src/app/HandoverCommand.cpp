#include "app/HandoverCommand.h"

#include <algorithm>
#include <cmath>

#include "cli/RemoteCommandHelpers.h"
#include "core/SessionLockRecord.h"
#include "desktop/HandoverConsentStore.h"
#include "desktop/SessionLockManager.h"
#include "support/Json.h"
#include "support/Numbers.h"

namespace kestrane::RemoteCommands {

namespace {

constexpr double kDefaultLifetime = 120;
constexpr std::string_view kDefaultRevokeReason = "Revoked by operator via kestrane handover.";
constexpr std::string_view kGrantUsage =
    "Usage: kestrane handover --grant --app <name|bundleId|pid> [--window <windowId>] [--ttl <seconds>] "
    "[--session <id>]";

int32_t revoke(HandoverConsentStore& store, const std::string& sessionId, const CommandLine& options,
               const OperatorContext& context) {
    const std::string reason = options.value("--reason").value_or(std::string(kDefaultRevokeReason));
    const std::optional<HandoverGrant> revoked = store.revoke(sessionId, reason);
    writeJSON(Json{{"ok", true},
                   {"command", "handover"},
                   {"action", "revoke"},
                   {"sessionId", sessionId},
                   {"revoked", revoked.has_value()}},
              context.out);
    return 0;
}

// Ends a human takeover of the session. Failures are ignored: the grant stands.
void endTakeover(const HandoverConsentStore& store, const std::string& sessionId,
                 const OperatorContext& context) {
    try {
        SessionLockManager locks(store.baseDirectory(), 900, SessionLockManager::processServerInstanceId(),
                                 {}, {}, context.clock, context.uid);
        if (locks.getStatus(sessionId).controlState == SessionControlState::humanTakeover) {
            locks.releaseTakeover(sessionId, std::string("handover_regranted"));
        }
    } catch (...) {
    }
}

int32_t grant(HandoverConsentStore& store, const std::string& sessionId, const CommandLine& options,
              const OperatorContext& context) {
    const std::optional<std::string> app = options.value("--app");
    if (!app) {
        writeJSONError("MISSING_ARGUMENT", kGrantUsage, context.err);
        return 2;
    }
    const std::optional<std::string> window = options.value("--window");
    const double lifetime = handoverLifetime(options.value("--ttl"));
    const std::string grantedBy = options.value("--operator").value_or("local_operator");

    const HandoverGrant granted = store.grant(sessionId, *app, window, lifetime, grantedBy);
    endTakeover(store, sessionId, context);

    writeJSON(Json{{"ok", true},
                   {"command", "handover"},
                   {"action", "grant"},
                   {"grantId", granted.grantId},
                   {"sessionId", granted.sessionId},
                   {"allowedApp", granted.allowedApp},
                   {"allowedWindowId", granted.allowedWindowId.value_or("")},
                   {"expiresAt", granted.expiresAt},
                   {"status", granted.status}},
              context.out);
    return 0;
}

int32_t report(const HandoverConsentStore& store, const std::string& sessionId,
               const OperatorContext& context) {
    const std::optional<HandoverGrant> current = store.currentGrant(sessionId);
    if (!current) {
        writeJSON(Json{{"ok", true},
                       {"command", "handover"},
                       {"active", false},
                       {"sessionId", sessionId},
                       {"status", "none"}},
                  context.out);
        return 0;
    }
    const double now = context.clock.now();
    const bool expired = current->status == "active" && current->isExpired(now);
    writeJSON(Json{{"ok", true},
                   {"command", "handover"},
                   {"active", current->isActive(now)},
                   {"grantId", current->grantId},
                   {"sessionId", current->sessionId},
                   {"allowedApp", current->allowedApp},
                   {"allowedWindowId", current->allowedWindowId.value_or("")},
                   {"expiresAt", current->expiresAt},
                   {"status", expired ? std::string("expired") : current->status},
                   {"interruptionReason", current->interruptionReason.value_or("")}},
              context.out);
    return 0;
}

}  // namespace

double handoverLifetime(const std::optional<std::string>& ttlValue) {
    if (!ttlValue) return kDefaultLifetime;
    const std::optional<double> seconds = parseDouble(*ttlValue);
    if (!seconds || !std::isfinite(*seconds)) return kDefaultLifetime;
    return *seconds;
}

int32_t runHandover(const CommandLine& options, const OperatorContext& context) {
    std::string sessionId = options.value("--session").value_or(options.value("-s").value_or("default"));
    HandoverConsentStore store(HandoverConsentStore::defaultBaseDirectory(context.environment), context.clock,
                               context.uid);

    const std::optional<std::string> revokeTarget = options.value("--revoke");
    if (options.has("--revoke-grant") || options.has("--revoke-handover") ||
        (options.has("--revoke") && !revokeTarget)) {
        return revoke(store, sessionId, options, context);
    }
    if (revokeTarget) return revoke(store, *revokeTarget, options, context);
    if (options.has("--grant")) return grant(store, sessionId, options, context);
    return report(store, sessionId, context);
}

}  // namespace kestrane::RemoteCommands
