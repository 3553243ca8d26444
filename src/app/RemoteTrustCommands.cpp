#include "app/RemoteTrustCommands.h"

#include <algorithm>
#include <memory>

#include "cli/RemoteCommandHelpers.h"
#include "core/KestraneIdentity.h"
#include "core/RemoteContracts.h"
#include "desktop/SessionLockManager.h"
#include "governance/ApprovalStore.h"
#include "governance/AuditEmitter.h"
#include "remote/approval/NonceReplayCache.h"
#include "remote/approval/SignedApprovalVerifier.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/ScopedTokenAuthority.h"
#include "remote/tunnel/RemoteSessionCoordinator.h"
#include "support/Json.h"
#include "support/Numbers.h"

namespace kestrane::RemoteCommands {

namespace {

std::shared_ptr<DeviceIdentityStore> openStore(const OperatorContext& context) {
    return std::make_shared<DeviceIdentityStore>(
        DeviceIdentityStore::Location::runtimeDirectory(context.environment, context.uid), context.clock,
        context.uid);
}

// The default audit log, or none when it cannot be opened: the command goes
// on without an audit trail.
std::shared_ptr<AuditEmitterProtocol> openAuditEmitter(const OperatorContext& context) {
    try {
        return std::make_shared<AuditEmitter>(std::nullopt, context.uid, context.clock, context.environment);
    } catch (const AuditError&) {
        return nullptr;
    }
}

constexpr const char* kApproveSignedUsage =
    "Usage: approve-signed <ticketId> --operator <id> --nonce <hex32+> --signature <base64>";

}  // namespace

int32_t runPair(const OperatorInvocation& call) {
    const CommandLine& options = call.options;
    const OperatorContext& context = call.context;
    const std::shared_ptr<DeviceIdentityStore> store = openStore(context);
    const DeviceIdentity identity = store->loadOrCreateDeviceIdentity();

    if (options.has("--list")) {
        Json operators = Json::array();
        for (const PairedOperatorRecord& record : store->listOperators()) {
            operators.push_back(Json{{"operatorKeyId", record.operatorKeyId},
                                     {"label", record.label},
                                     {"sasFingerprint", record.sasFingerprint},
                                     {"pairedAt", record.pairedAt}});
        }
        writeJSON(Json{{"ok", true}, {"deviceId", identity.deviceId}, {"operators", std::move(operators)}},
                  context.out);
        return 0;
    }

    if (const std::optional<std::string> revoke = options.value("--revoke")) {
        const bool revoked = store->revokeOperator(*revoke);
        writeJSON(Json{{"ok", true}, {"revoked", revoked}, {"operatorKeyId", *revoke}}, context.out);
        return 0;
    }

    const std::optional<std::string> publicKey = options.value("--pubkey");
    if (!publicKey) {
        writeJSONError("INVALID_ARGUMENTS", "Missing --pubkey <base64-ed25519-public-key>.", context.err);
        return 2;
    }
    const std::string label = options.value("--label").value_or("Operator");
    const PairedOperatorRecord record =
        store->pairOperator(*publicKey, label, options.value("--operator-id"), context.clock.now());
    writeJSON(Json{{"ok", true},
                   {"deviceId", identity.deviceId},
                   {"devicePublicKeyBase64", identity.publicKeyBase64},
                   {"operatorKeyId", record.operatorKeyId},
                   {"label", record.label},
                   {"sasFingerprint", record.sasFingerprint}},
              context.out);
    return 0;
}

int32_t runToken(const OperatorInvocation& call) {
    const CommandLine& options = call.options;
    const OperatorContext& context = call.context;
    const std::optional<std::string> operatorKeyId = options.value("--operator");
    if (!operatorKeyId) {
        writeJSONError("INVALID_ARGUMENTS", "Missing --operator <operatorKeyId>.", context.err);
        return 2;
    }
    const bool extended = options.has("--extended-ttl");
    double lifetime = extended ? 2592000 : 900;
    int64_t maxTurns = extended ? 1000000 : 200;
    // Unparsable values keep the defaults; "inf" and "nan" parse and reach the
    // authority, which refuses them.
    if (const std::optional<std::string> ttl = options.value("--ttl")) {
        if (const std::optional<double> parsed = parseDouble(*ttl)) lifetime = *parsed;
    }
    if (const std::optional<std::string> turns = options.value("--max-turns")) {
        if (const std::optional<int64_t> parsed = parseInt64(*turns)) maxTurns = *parsed;
    }
    CapabilityProfile profile = CapabilityProfile::accessibility;
    if (const std::optional<std::string> name = options.value("--profile")) {
        const std::optional<CapabilityProfile> parsed = capabilityProfileFromString(*name);
        if (!parsed) {
            writeJSONError("INVALID_ARGUMENTS", "Unsupported --profile '" + *name + "'.", context.err);
            return 2;
        }
        profile = *parsed;
    }

    ScopedTokenAuthority authority(openStore(context), context.clock);
    const ScopedTokenAuthority::IssuedToken issued =
        authority.issueToken(*operatorKeyId, profile, "", lifetime, maxTurns, extended);
    writeJSON(Json{{"ok", true},
                   {"token", issued.token},
                   {"tokenId", issued.claims.tokenId},
                   {"deviceId", issued.claims.deviceId},
                   {"operatorKeyId", issued.claims.operatorKeyId},
                   {"profile", std::string(toString(issued.claims.profile))},
                   {"maxTurns", issued.claims.maxTurns},
                   {"expiresAt", issued.claims.expiresAt}},
              context.out);
    return 0;
}

int32_t runApproveSigned(const OperatorInvocation& call) {
    const CommandLine& options = call.options;
    const OperatorContext& context = call.context;
    const std::optional<std::string> ticketId = options.positionalAfter("approve-signed");
    const std::optional<std::string> operatorKeyId = options.value("--operator");
    const std::optional<std::string> nonce = options.value("--nonce");
    const std::optional<std::string> signature = options.value("--signature");
    if (!ticketId || !operatorKeyId || !nonce || !signature) {
        writeJSONError("INVALID_ARGUMENTS", kApproveSignedUsage, context.err);
        return 2;
    }

    const std::shared_ptr<DeviceIdentityStore> identityStore = openStore(context);
    const DeviceIdentity identity = identityStore->loadOrCreateDeviceIdentity();
    auto approvals = std::make_shared<ApprovalStore>(
        ApprovalStore::Location::runtimeDirectory(context.environment, context.uid), 900, context.clock,
        context.uid);
    auto nonces = std::make_shared<NonceReplayCache>(
        4096, 900, NonceReplayCache::defaultStorageFileURL(context.uid, context.environment), context.uid);
    SignedApprovalVerifier verifier(identityStore, approvals, nonces, openAuditEmitter(context), context.clock);

    SignedApprovalRequest request;
    request.deviceId = options.value("--device").value_or(identity.deviceId);
    request.ticketId = *ticketId;
    request.operatorKeyId = *operatorKeyId;
    request.nonceHex = *nonce;
    request.signatureBase64 = *signature;
    const ApprovalTicket ticket = verifier.verifyAndApprove(request);
    writeJSON(Json{{"ok", true},
                   {"ticketId", ticket.ticketId},
                   {"status", std::string(toString(ticket.status))},
                   {"approvedBy", ticket.approvedBy.value_or("")}},
              context.out);
    return 0;
}

int32_t runResume(const OperatorInvocation& call) {
    const OperatorContext& context = call.context;
    const std::string operatorKeyId = call.options.value("--operator").value_or("local_operator");
    auto locks = std::make_shared<SessionLockManager>(
        KestraneIdentity::storageDirectoryURL(context.uid, context.environment), 900,
        SessionLockManager::processServerInstanceId(), nullptr, nullptr, context.clock, context.uid);
    RemoteSessionCoordinator coordinator(locks, openAuditEmitter(context),
                                         RemoteSessionCoordinator::Settings{.pauseOnDisconnect = true,
                                                                            .persistPauseAcrossRestarts = true,
                                                                            .maxConcurrentSessions = 4,
                                                                            .idleSessionTTLSeconds = 15},
                                         context.clock, context.clock, context.uid);
    coordinator.resumeFromDisconnectPause(operatorKeyId);
    writeJSON(Json{{"ok", true}, {"status", "resumed"}, {"operatorKeyId", operatorKeyId}}, context.out);
    return 0;
}

}  // namespace kestrane::RemoteCommands
