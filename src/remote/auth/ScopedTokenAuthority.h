#pragma once
// Issues and verifies scoped bearer session tokens.
//
// Token text: "zvt_sess_" + Base64URL(claims JSON) + "." + Base64URL(MAC),
// no padding. The claims JSON is compact with sorted keys; the MAC is
// HMAC-SHA-256 under the device's 32-byte token secret over "zvt_sess_v1." +
// the payload exactly as it stands in the token. Verification needs no token
// database: it checks the MAC, then the claims against the live identity and
// operator list, so unpairing an operator revokes its tokens at once. The
// claims carry the digest of the operator's paired public key: pairing
// another key under the same id leaves the old tokens refused.
//
// Verification checks size, prefix, structure and encoding before any file is
// read, and the MAC (constant time) before the claims are decoded. The MAC is
// first checked against the secret read without the store's file lock
// (DeviceIdentityStore::tokenSigningSecretWithoutWaiting): a forged token is
// refused at once even while another process holds that lock, and only a
// token the secret signed may wait for it. A token
// that passed is remembered with its claims and the secret it was checked
// under; the same token again skips the MAC and the decoding only while the
// identity store answers from what it kept (its directory and files
// unchanged) with that same secret. The revocation set and the expiry are
// checked on every call; the device id and the operator's pairing are
// compared again whenever the store has read anything since the token last
// passed (its kept state's generation moved), and otherwise stand as they
// were compared. Any thread may call; the object's own lock guards the
// revocation set and the remembered tokens.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/RemoteContracts.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/SessionTokenVerifying.h"
#include "support/Time.h"

namespace kestrane {

class ScopedTokenAuthority final : public SessionTokenVerifying {
  public:
    static constexpr double defaultTTL = 900;
    static constexpr double maxTTL = 3600;
    static constexpr double extendedMaxTTL = 2592000;

    // The source of the 16 random bytes of a token id (tests fix it).
    using RandomSource = std::function<std::string(size_t)>;

    // `clock` must outlive the authority.
    ScopedTokenAuthority(std::shared_ptr<DeviceIdentityStore> identityStore, const Clock& clock,
                         RandomSource random = {});

    struct IssuedToken {
        std::string token;
        ScopedSessionTokenClaims claims;
    };

    // Throws RemoteError authTokenInvalid: "Unknown or unpaired operator key
    // ID." (empty id, before the store is touched, or not paired), "Invalid
    // session token TTL." (not finite), "Invalid system clock timestamp.".
    // The lifetime is 1 s for requests up to 1 s, else capped at maxTTL (or
    // extendedMaxTTL with allowExtendedTTL); a turn limit below 1 becomes 1.
    [[nodiscard]] IssuedToken issueToken(std::string_view operatorKeyId, CapabilityProfile profile,
                                         std::string_view allowRootsSha256, double ttl, int64_t maxTurns,
                                         bool allowExtendedTTL);

    // See SessionTokenVerifying. A token is valid up to and including its
    // expiresAt.
    [[nodiscard]] ScopedSessionTokenClaims verifyToken(std::string_view token) override;
    // The remembered claims themselves (see SessionTokenVerifying).
    [[nodiscard]] std::shared_ptr<const ScopedSessionTokenClaims> verifySharedToken(std::string_view token) override;

    // Refuses this token id in this object from now on (memory only).
    void revokeToken(std::string_view tokenId);

  private:
    std::shared_ptr<DeviceIdentityStore> identityStore_;
    const Clock& clock_;
    RandomSource random_;
    // The claims of a token whose MAC and decoding passed under `secret`,
    // and the store's generation (keptTokenCheckGeneration) whose secret,
    // device id and pairing all its checks passed against.
    struct Verified {
        std::shared_ptr<const ScopedSessionTokenClaims> claims;
        std::string secret;
        std::optional<uint64_t> generation;
    };
    // The remembered token's claims when the store's kept state still holds
    // its secret, device and operator (at once when `generation`, taken
    // before, is the remembered one); nullptr sends the call the full way.
    [[nodiscard]] std::shared_ptr<const ScopedSessionTokenClaims> rememberedClaims(
        std::string_view token, std::optional<uint64_t> generation);
    // Throws the refusal of a revoked or expired token. Holds mutex_.
    void checkRevocationAndExpiryLocked(const ScopedSessionTokenClaims& claims) const;
    void remember(std::string_view token, std::shared_ptr<const ScopedSessionTokenClaims> claims,
                  const std::string& secret, std::optional<uint64_t> generation);

    std::mutex mutex_;
    std::set<std::string, std::less<>> revokedTokenIds_;
    std::map<std::string, Verified, std::less<>> verified_;  // by token text, bounded
};

}  // namespace kestrane
