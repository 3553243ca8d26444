#include "core/JsonDecoding.h"
#include "core/RemoteContracts.h"

namespace kestrane {

namespace {

CapabilityProfile readProfile(const Json& json) {
    return jsonread::readEnum<CapabilityProfile>(json, "profile", capabilityProfileFromString);
}

}  // namespace

Json toJson(const RemoteServeConfig& config) {
    Json out = Json::object();
    out["host"] = config.host();
    out["port"] = config.port();
    jsonwrite::putOptional(out, "tlsCertPath", config.tlsCertPath());
    jsonwrite::putOptional(out, "tlsKeyPath", config.tlsKeyPath());
    out["allowedHosts"] = config.allowedHosts();
    out["allowedOrigins"] = config.allowedOrigins();
    out["profile"] = std::string(toString(config.profile()));
    out["pauseOnDisconnect"] = config.pauseOnDisconnect();
    out["maxRequestsPerWindow"] = config.maxRequestsPerWindow();
    out["rateWindowSeconds"] = config.rateWindowSeconds();
    out["maxBodyBytes"] = config.maxBodyBytes();
    return out;
}

RemoteServeConfig remoteServeConfigFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "RemoteServeConfig");
    return RemoteServeConfig::unfloored(
        readString(json, "host"),
        static_cast<uint16_t>(asUnsigned(requiredMember(json, "port"), "port", 65535)),
        readOptionalString(json, "tlsCertPath"), readOptionalString(json, "tlsKeyPath"),
        readStringArray(json, "allowedHosts"), readStringArray(json, "allowedOrigins"), readProfile(json),
        readBool(json, "pauseOnDisconnect"), readInt64(json, "maxRequestsPerWindow"),
        readDouble(json, "rateWindowSeconds"), readInt64(json, "maxBodyBytes"));
}

Json toJson(const RemoteConnectConfig& config) {
    Json out = Json::object();
    out["endpointURL"] = config.endpointURL();
    out["pairToken"] = config.pairToken();
    out["allowInsecureLoopbackWs"] = config.allowInsecureLoopbackWs();
    out["pauseOnDisconnect"] = config.pauseOnDisconnect();
    out["reconnectMinDelay"] = config.reconnectMinDelay();
    out["reconnectMaxDelay"] = config.reconnectMaxDelay();
    jsonwrite::putOptional(out, "tlsCACertPath", config.tlsCACertPath());
    return out;
}

RemoteConnectConfig remoteConnectConfigFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "RemoteConnectConfig");
    return RemoteConnectConfig::unfloored(
        readString(json, "endpointURL"), readString(json, "pairToken"),
        readBool(json, "allowInsecureLoopbackWs"), readBool(json, "pauseOnDisconnect"),
        readDouble(json, "reconnectMinDelay"), readDouble(json, "reconnectMaxDelay"),
        readOptionalString(json, "tlsCACertPath"));
}

Json toJson(const PairedOperatorRecord& record) {
    return Json{{"operatorKeyId", record.operatorKeyId},
                {"label", record.label},
                {"publicKeyBase64", record.publicKeyBase64},
                {"sasFingerprint", record.sasFingerprint},
                {"pairedAt", record.pairedAt}};
}

PairedOperatorRecord pairedOperatorRecordFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "PairedOperatorRecord");
    return {readString(json, "operatorKeyId"), readString(json, "label"), readString(json, "publicKeyBase64"),
            readString(json, "sasFingerprint"), readDouble(json, "pairedAt")};
}

Json toJson(const ScopedSessionTokenClaims& claims) {
    return Json{{"tokenId", claims.tokenId},
                {"deviceId", claims.deviceId},
                {"operatorKeyId", claims.operatorKeyId},
                {"profile", std::string(toString(claims.profile))},
                {"allowRootsSha256", claims.allowRootsSha256},
                {"maxTurns", claims.maxTurns},
                {"issuedAt", claims.issuedAt},
                {"expiresAt", claims.expiresAt},
                {"operatorKeySha256", claims.operatorKeySha256}};
}

ScopedSessionTokenClaims scopedSessionTokenClaimsFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "ScopedSessionTokenClaims");
    ScopedSessionTokenClaims claims;
    claims.tokenId = readString(json, "tokenId");
    claims.deviceId = readString(json, "deviceId");
    claims.operatorKeyId = readString(json, "operatorKeyId");
    claims.profile = readProfile(json);
    claims.allowRootsSha256 = readString(json, "allowRootsSha256");
    claims.maxTurns = readInt64(json, "maxTurns");
    claims.issuedAt = readDouble(json, "issuedAt");
    claims.expiresAt = readDouble(json, "expiresAt");
    claims.operatorKeySha256 = readString(json, "operatorKeySha256");
    return claims;
}

Json toJson(const SignedApprovalRequest& request) {
    return Json{{"deviceId", request.deviceId},
                {"ticketId", request.ticketId},
                {"operatorKeyId", request.operatorKeyId},
                {"nonceHex", request.nonceHex},
                {"signatureBase64", request.signatureBase64}};
}

SignedApprovalRequest signedApprovalRequestFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "SignedApprovalRequest");
    return {readString(json, "deviceId"), readString(json, "ticketId"), readString(json, "operatorKeyId"),
            readString(json, "nonceHex"), readString(json, "signatureBase64")};
}

}  // namespace kestrane
