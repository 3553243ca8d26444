#include "app/RemoteTrustCommands.h"

#include <algorithm>
#include <memory>

#include "cli/RemoteCommandHelpers.h"
#include "core/RemoteContracts.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/ScopedTokenAuthority.h"
#include "support/Json.h"
#include "support/Numbers.h"

namespace kestrane::RemoteCommands {

namespace {

bool hasArgument(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

std::shared_ptr<DeviceIdentityStore> openStore(const OperatorContext& context) {
    return std::make_shared<DeviceIdentityStore>(
        DeviceIdentityStore::Location::runtimeDirectory(context.environment, context.uid), context.clock,
        context.uid);
}

}  // namespace

int32_t runPair(const OperatorInvocation& call) {
    const std::vector<std::string>& arguments = call.arguments;
    const OperatorContext& context = call.context;
    const std::shared_ptr<DeviceIdentityStore> store = openStore(context);
    const DeviceIdentity identity = store->loadOrCreateDeviceIdentity();

    if (hasArgument(arguments, "--list")) {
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

    if (const std::optional<std::string> revoke = flagValue("--revoke", arguments)) {
        const bool revoked = store->revokeOperator(*revoke);
        writeJSON(Json{{"ok", true}, {"revoked", revoked}, {"operatorKeyId", *revoke}}, context.out);
        return 0;
    }

    const std::optional<std::string> publicKey = flagValue("--pubkey", arguments);
    if (!publicKey) {
        writeJSONError("INVALID_ARGUMENTS", "Missing --pubkey <base64-ed25519-public-key>.", context.err);
        return 2;
    }
    const std::string label = flagValue("--label", arguments).value_or("Operator");
    const PairedOperatorRecord record =
        store->pairOperator(*publicKey, label, flagValue("--operator-id", arguments), context.clock.now());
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
    const std::vector<std::string>& arguments = call.arguments;
    const OperatorContext& context = call.context;
    const std::optional<std::string> operatorKeyId = flagValue("--operator", arguments);
    if (!operatorKeyId) {
        writeJSONError("INVALID_ARGUMENTS", "Missing --operator <operatorKeyId>.", context.err);
        return 2;
    }
    const bool extended = hasArgument(arguments, "--extended-ttl");
    double lifetime = extended ? 2592000 : 900;
    int64_t maxTurns = extended ? 1000000 : 200;
    // Unparsable values keep the defaults; "inf" and "nan" parse and reach the
    // authority, which refuses them.
    if (const std::optional<std::string> ttl = flagValue("--ttl", arguments)) {
        if (const std::optional<double> parsed = parseDouble(*ttl)) lifetime = *parsed;
    }
    if (const std::optional<std::string> turns = flagValue("--max-turns", arguments)) {
        if (const std::optional<int64_t> parsed = parseInt64(*turns)) maxTurns = *parsed;
    }
    CapabilityProfile profile = CapabilityProfile::accessibility;
    if (const std::optional<std::string> name = flagValue("--profile", arguments)) {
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

}  // namespace kestrane::RemoteCommands
