#pragma once
// One human-issued, time-limited permission grant, what it covers, and the
// error family of the grant ledger.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "support/JsonFwd.h"

namespace kestrane {

// What a grant covers. In JSON a scope is its raw value; any other text is refused.
enum class PermissionGrantScope {
    workspaceRoot,      // "workspace_root": a directory as an extra allow-root
    scopedWrites,       // "scoped_writes": writes at or below a directory
    commandPrefix,      // "command_prefix": an executable with arguments starting with given prefixes
    clipboard,          // "clipboard"
    displayScreenshot,  // "display_screenshot"
    appVisibility,      // "app_visibility"
};

inline constexpr std::array<PermissionGrantScope, 6> kAllPermissionGrantScopes = {
    PermissionGrantScope::workspaceRoot,     PermissionGrantScope::scopedWrites,
    PermissionGrantScope::commandPrefix,     PermissionGrantScope::clipboard,
    PermissionGrantScope::displayScreenshot, PermissionGrantScope::appVisibility,
};

[[nodiscard]] std::string_view toString(PermissionGrantScope scope);
// Exact, case-sensitive raw values only.
[[nodiscard]] std::optional<PermissionGrantScope> permissionGrantScopeFromString(std::string_view text);

// Who issued a grant; part of the signed text.
enum class PermissionGrantIssuer {
    humanHUD,        // "macos_hud_hid"
    humanCLI,        // "human_cli"
    humanDashboard,  // "loopback_dashboard_csrf"
};

[[nodiscard]] std::string_view toString(PermissionGrantIssuer issuer);
[[nodiscard]] std::optional<PermissionGrantIssuer> permissionGrantIssuerFromString(std::string_view text);

enum class PermissionGrantErrorCode {
    signatureInvalid,              // "ERR_GRANT_SIGNATURE_INVALID": storage, integrity, file safety
    grantExpired,                  // "ERR_GRANT_EXPIRED": for callers' mappings; the ledger never raises it
    mcpMutationForbidden,          // "ERR_GRANT_MCP_MUTATION_FORBIDDEN"
    invalidGrantScope,             // "ERR_INVALID_GRANT_SCOPE"
    interpreterWildcardForbidden,  // "ERR_INTERPRETER_WILDCARD_FORBIDDEN"
};

[[nodiscard]] std::string_view toString(PermissionGrantErrorCode code);
[[nodiscard]] std::optional<PermissionGrantErrorCode> permissionGrantErrorCodeFromString(
    std::string_view text);

// The ledger's one error type. what() is the code's raw value, ": " and the reason.
class PermissionGrantError : public Error {
  public:
    PermissionGrantError(PermissionGrantErrorCode code, std::string reason);

    [[nodiscard]] PermissionGrantErrorCode code() const { return code_; }
    [[nodiscard]] std::string_view codeText() const override { return toString(code_); }
    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::permissionGrant; }
    [[nodiscard]] std::string messageText() const override { return reason_; }
    // 78: the grant ledger is configuration that must be mended first.
    [[nodiscard]] int32_t exitCode() const override { return 78; }

    friend bool operator==(const PermissionGrantError& a, const PermissionGrantError& b) {
        return a.code_ == b.code_ && a.reason_ == b.reason_;
    }

  private:
    PermissionGrantErrorCode code_;
    std::string reason_;
    std::string what_;
};

struct PermissionGrant {
    std::string grantId;  // "grt_" + 20 lower-case hexadecimal digits
    PermissionGrantScope scope = PermissionGrantScope::workspaceRoot;
    std::string target;
    std::vector<std::string> allowedArgPrefix;  // exactly as issued
    PermissionGrantIssuer issuedBy = PermissionGrantIssuer::humanCLI;
    double createdAt = 0;
    double expiresAt = 0;
    std::optional<double> revokedAt;
    std::string recordHmacSha256;

    // Not revoked, now < expiresAt, and expiresAt > createdAt (a grant whose
    // expiry does not lie after its creation is never active).
    [[nodiscard]] bool isActive(double now) const;

    // The text the record HMAC covers: a fixed record tag, id, scope, target,
    // prefixes joined by U+001F, issuer, and the three times in fixed notation
    // with six decimals ("none" for an absent revocation), joined by "|".
    // Nothing is escaped. Changing this text invalidates every stored ledger.
    [[nodiscard]] std::string canonicalSigningString() const;

    // Every field; times as exact doubles.
    friend bool operator==(const PermissionGrant& a, const PermissionGrant& b) = default;
};

// JSON object with the field names as keys; `revokedAt` left out while absent.
[[nodiscard]] Json toJson(const PermissionGrant& grant);
// Every key but `revokedAt` is required with its JSON type (a null `revokedAt`
// counts as absent); other keys are ignored. Throws std::invalid_argument.
[[nodiscard]] PermissionGrant permissionGrantFromJson(const Json& json);

}  // namespace kestrane
