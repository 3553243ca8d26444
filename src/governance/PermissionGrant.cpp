#include "governance/PermissionGrant.h"

#include "support/Numbers.h"

namespace kestrane {

namespace {

// Opens every signing string. Ledgers written with one tag are only readable
// with the same tag, so it never changes for this record version.
constexpr std::string_view kRecordTag = "kestrane.grant.record.v1";

struct ScopeName {
    PermissionGrantScope scope;
    std::string_view text;
};
constexpr ScopeName kScopeNames[] = {
    {PermissionGrantScope::workspaceRoot, "workspace_root"},
    {PermissionGrantScope::scopedWrites, "scoped_writes"},
    {PermissionGrantScope::commandPrefix, "command_prefix"},
    {PermissionGrantScope::clipboard, "clipboard"},
    {PermissionGrantScope::displayScreenshot, "display_screenshot"},
    {PermissionGrantScope::appVisibility, "app_visibility"},
};

struct IssuerName {
    PermissionGrantIssuer issuer;
    std::string_view text;
};
constexpr IssuerName kIssuerNames[] = {
    {PermissionGrantIssuer::humanHUD, "macos_hud_hid"},
    {PermissionGrantIssuer::humanCLI, "human_cli"},
    {PermissionGrantIssuer::humanDashboard, "loopback_dashboard_csrf"},
};

struct CodeName {
    PermissionGrantErrorCode code;
    std::string_view text;
};
constexpr CodeName kCodeNames[] = {
    {PermissionGrantErrorCode::signatureInvalid, "ERR_GRANT_SIGNATURE_INVALID"},
    {PermissionGrantErrorCode::grantExpired, "ERR_GRANT_EXPIRED"},
    {PermissionGrantErrorCode::mcpMutationForbidden, "ERR_GRANT_MCP_MUTATION_FORBIDDEN"},
    {PermissionGrantErrorCode::invalidGrantScope, "ERR_INVALID_GRANT_SCOPE"},
    {PermissionGrantErrorCode::interpreterWildcardForbidden, "ERR_INTERPRETER_WILDCARD_FORBIDDEN"},
};

std::string timeText(double seconds) {
    return formatFixed(seconds, 6);
}

}  // namespace

std::string_view toString(PermissionGrantScope scope) {
    for (const auto& entry : kScopeNames) {
        if (entry.scope == scope) return entry.text;
    }
    return {};
}

std::optional<PermissionGrantScope> permissionGrantScopeFromString(std::string_view text) {
    for (const auto& entry : kScopeNames) {
        if (entry.text == text) return entry.scope;
    }
    return std::nullopt;
}

std::string_view toString(PermissionGrantIssuer issuer) {
    for (const auto& entry : kIssuerNames) {
        if (entry.issuer == issuer) return entry.text;
    }
    return {};
}

std::optional<PermissionGrantIssuer> permissionGrantIssuerFromString(std::string_view text) {
    for (const auto& entry : kIssuerNames) {
        if (entry.text == text) return entry.issuer;
    }
    return std::nullopt;
}

std::string_view toString(PermissionGrantErrorCode code) {
    for (const auto& entry : kCodeNames) {
        if (entry.code == code) return entry.text;
    }
    return {};
}

std::optional<PermissionGrantErrorCode> permissionGrantErrorCodeFromString(std::string_view text) {
    for (const auto& entry : kCodeNames) {
        if (entry.text == text) return entry.code;
    }
    return std::nullopt;
}

PermissionGrantError::PermissionGrantError(PermissionGrantErrorCode code, std::string reason)
    : code_(code), reason_(std::move(reason)), what_(std::string(toString(code_)) + ": " + reason_) {}

bool PermissionGrant::isActive(double now) const {
    return !revokedAt.has_value() && now < expiresAt && expiresAt > createdAt;
}

std::string PermissionGrant::canonicalSigningString() const {
    std::string prefixes;
    for (size_t i = 0; i < allowedArgPrefix.size(); ++i) {
        if (i > 0) prefixes += '\x1f';
        prefixes += allowedArgPrefix[i];
    }
    std::string text;
    text.reserve(128 + target.size() + prefixes.size());
    text += kRecordTag;
    text += '|';
    text += grantId;
    text += '|';
    text += toString(scope);
    text += '|';
    text += target;
    text += '|';
    text += prefixes;
    text += '|';
    text += toString(issuedBy);
    text += '|';
    text += timeText(createdAt);
    text += '|';
    text += timeText(expiresAt);
    text += '|';
    text += revokedAt ? timeText(*revokedAt) : std::string("none");
    return text;
}

}  // namespace kestrane
