// The JSON form of a handover grant, one entry of the consent file.

#include "desktop/HandoverConsentStore.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(const HandoverGrant& grant) {
    Json json = Json::object();
    json["grantId"] = grant.grantId;
    json["sessionId"] = grant.sessionId;
    json["allowedApp"] = grant.allowedApp;
    if (grant.allowedWindowId) json["allowedWindowId"] = *grant.allowedWindowId;
    json["grantedBy"] = grant.grantedBy;
    json["createdAt"] = grant.createdAt;
    json["expiresAt"] = grant.expiresAt;
    json["status"] = grant.status;
    if (grant.interruptionReason) json["interruptionReason"] = *grant.interruptionReason;
    return json;
}

HandoverGrant handoverGrantFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "HandoverGrant");
    HandoverGrant grant;
    grant.grantId = readString(json, "grantId");
    grant.sessionId = readString(json, "sessionId");
    grant.allowedApp = readString(json, "allowedApp");
    grant.allowedWindowId = readOptionalString(json, "allowedWindowId");
    grant.grantedBy = readString(json, "grantedBy");
    grant.createdAt = readDouble(json, "createdAt");
    grant.expiresAt = readDouble(json, "expiresAt");
    grant.status = readString(json, "status");
    grant.interruptionReason = readOptionalString(json, "interruptionReason");
    return grant;
}

HandoverConsentStore::HandoverConsentStore(std::string baseDirectory, const Clock& clock, uid_t expectedUid)
    : baseDirectory_(std::move(baseDirectory)), clock_(clock), expectedUid_(expectedUid) {}

}  // namespace kestrane
