#pragma once
// The per-user, HMAC-signed ledger of human-issued permission grants.
//
// Files in the ledger directory: "grants.json" (the signed envelope),
// "ledger.key" (32 random bytes, the HMAC key, made on first use) and
// ".grants.lock" (the cross-process lock). Every instance operation is one
// transaction: the instance mutex, then an exclusive flock on the lock file,
// then the key and the fully verified grant list read afresh from disk. A
// ledger that fails verification makes every instance operation fail with
// ERR_GRANT_SIGNATURE_INVALID, queries included, until a person repairs it.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "governance/PermissionGrant.h"
#include "support/Environment.h"
#include "support/Time.h"

namespace kestrane {

class PermissionGrantLedger {
  public:
    static constexpr std::string_view schemaVersion = "kestrane.grants.v1";
    static constexpr double minTTLSeconds = 60;
    // Offered by callers when a person gives no lifetime; the ledger never applies it.
    static constexpr double defaultTTLSeconds = 86400;
    static constexpr double maxTTLSeconds = 604800;
    // The largest files read: grants are a few hundred bytes each and expire
    // within a week, so a ledger of tens of thousands stays far below this;
    // the key is 32 bytes.
    static constexpr size_t maxLedgerFileBytes = 16 * 1024 * 1024;
    static constexpr size_t maxKeyFileBytes = 4 * 1024;
    static constexpr std::array<std::string_view, 4> inlineCodeFlags = {"-c", "-e", "--eval", "--command"};

    // `baseDirectory` absent: the persistent configuration directory of `env`.
    // Creates the directory (0700, with parents) when missing and refuses a
    // symbolic link, a non-directory or a directory of another user. Throws
    // PermissionGrantError (signatureInvalid) or, when creating the directory
    // fails, SystemError — unchanged. `clock` and `env` must outlive the ledger.
    explicit PermissionGrantLedger(std::optional<std::string> baseDirectory = std::nullopt,
                                   const Clock& clock = SystemClock::instance(),
                                   const Environment& env = ProcessEnvironment::instance());

    PermissionGrantLedger(const PermissionGrantLedger&) = delete;
    PermissionGrantLedger& operator=(const PermissionGrantLedger&) = delete;

    [[nodiscard]] const std::string& baseDirectory() const { return baseDirectory_; }
    [[nodiscard]] const std::string& ledgerFilePath() const { return ledgerFile_; }
    [[nodiscard]] const std::string& keyFilePath() const { return keyFile_; }
    [[nodiscard]] const std::string& lockFilePath() const { return lockFile_; }

    // The checks issueGrant makes before it touches any file, alone: throws
    // PermissionGrantError (invalidGrantScope or interpreterWildcardForbidden)
    // for a request it would refuse; returns the target as it would be stored.
    // Lets a caller that must do other work first find out now whether the
    // grant it seals at the end will be refused.
    [[nodiscard]] std::string checkGrantRequest(PermissionGrantScope scope, std::string_view target,
                                                const std::vector<std::string>& allowedArgPrefix,
                                                double ttlSeconds) const;

    // Validates the request before touching any file (checkGrantRequest),
    // then appends the new grant and revokes
    // every unrevoked grant with the same scope, identical target text and
    // identical prefix list.
    PermissionGrant issueGrant(PermissionGrantScope scope, std::string_view target,
                               const std::vector<std::string>& allowedArgPrefix, double ttlSeconds,
                               PermissionGrantIssuer issuedBy, double now);

    // Revokes the unrevoked grants with exactly this id. False, and no write,
    // when none changed.
    bool revokeGrant(std::string_view grantId, double now);
    // Revokes every unrevoked grant (expired ones too); returns how many. No
    // write when 0.
    int revokeAll(double now);

    [[nodiscard]] std::vector<PermissionGrant> listAllGrants(bool includeInactive, double now);
    // Canonical targets of active workspace-root and scoped-write grants, first
    // occurrence first, no duplicates.
    [[nodiscard]] std::vector<std::string> activeWorkspaceRoots(double now);
    // Whether an active scoped-write grant covers the path (may begin with "~").
    [[nodiscard]] bool hasActiveScopedWriteGrant(std::string_view targetPath, double now);
    [[nodiscard]] bool hasActiveCommandGrant(std::string_view executableRealPath,
                                             const std::vector<std::string>& arguments, double now);
    // `now` absent: the injected clock.
    [[nodiscard]] bool hasActiveSimpleScope(PermissionGrantScope scope, std::string_view target,
                                            std::optional<double> now = std::nullopt);

    // Shells, interpreters and wrappers that run arbitrary code ("*" included).
    [[nodiscard]] static bool isInterpreterBinary(std::string_view target);
    // Throws mcpMutationForbidden for a tool name that would create, change or
    // revoke grants; any other name passes.
    static void assertNoMCPGrantMutation(std::string_view toolName);

    // HMAC-SHA256 of the message's bytes with the key's bytes, lower-case hex.
    [[nodiscard]] static std::string hmacSHA256Hex(std::string_view message, std::string_view key);
    // The envelope MAC: over "kestrane.grants.v1|" + "id:mac" of each grant joined by ",".
    [[nodiscard]] static std::string computeLedgerMac(const std::vector<PermissionGrant>& grants,
                                                      std::string_view key);

  private:
    template <typename F>
    auto withLedgerTransaction(F&& body) -> decltype(body());

    std::string loadOrCreateSecretKeyLocked();
    std::vector<PermissionGrant> loadVerifiedGrantsLocked(std::string_view key);
    void saveVerifiedGrantsLocked(const std::vector<PermissionGrant>& grants, std::string_view key,
                                  double now);

    std::string baseDirectory_;
    std::string ledgerFile_;
    std::string keyFile_;
    std::string lockFile_;
    const Clock& clock_;
    const Environment& env_;
    std::mutex lock_;
};

}  // namespace kestrane
