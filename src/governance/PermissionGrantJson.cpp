// The JSON form of a permission grant as the grants ledger stores it.

#include "governance/PermissionGrant.h"

#include <stdexcept>

#include "core/JsonDecoding.h"
#include "support/Numbers.h"

namespace kestrane {

Json toJson(const PermissionGrant& grant) {
    Json json = Json::object();
    json["grantId"] = grant.grantId;
    json["scope"] = std::string(toString(grant.scope));
    json["target"] = grant.target;
    json["allowedArgPrefix"] = grant.allowedArgPrefix;
    json["issuedBy"] = std::string(toString(grant.issuedBy));
    json["createdAt"] = grant.createdAt;
    json["expiresAt"] = grant.expiresAt;
    if (grant.revokedAt) json["revokedAt"] = *grant.revokedAt;
    json["recordHmacSha256"] = grant.recordHmacSha256;
    return json;
}

PermissionGrant permissionGrantFromJson(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("grant is not an object");
    PermissionGrant grant;
    grant.grantId = jsonread::readString(json, "grantId");

    auto scope = permissionGrantScopeFromString(jsonread::readString(json, "scope"));
    if (!scope) throw std::invalid_argument("unknown grant scope");
    grant.scope = *scope;

    grant.target = jsonread::readString(json, "target");

    const Json& prefixes = jsonread::requiredMember(json, "allowedArgPrefix");
    if (!prefixes.is_array()) throw std::invalid_argument("allowedArgPrefix is not an array");
    for (const Json& entry : prefixes) {
        if (!entry.is_string()) throw std::invalid_argument("allowedArgPrefix entry is not a string");
        grant.allowedArgPrefix.push_back(entry.get<std::string>());
    }

    auto issuer = permissionGrantIssuerFromString(jsonread::readString(json, "issuedBy"));
    if (!issuer) throw std::invalid_argument("unknown grant issuer");
    grant.issuedBy = *issuer;

    grant.createdAt = jsonread::readDouble(json, "createdAt");
    grant.expiresAt = jsonread::readDouble(json, "expiresAt");
    if (auto it = json.find("revokedAt"); it != json.end() && !it->is_null()) {
        auto revoked = jsonDouble(*it);
        if (!revoked) throw std::invalid_argument("revokedAt is not a number");
        grant.revokedAt = *revoked;
    }
    grant.recordHmacSha256 = jsonread::readString(json, "recordHmacSha256");
    return grant;
}

}  // namespace kestrane
