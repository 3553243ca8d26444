#include "remote/auth/ScopedTokenAuthority.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/DigestEngine.h"
#include "core/KestraneIdentity.h"
#include "core/RemoteError.h"
#include "remote/auth/RemoteCrypto.h"
#include "support/Base64.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::string_view kPrefix = "zvt_sess_";
constexpr std::string_view kSigningPrefix = "zvt_sess_v1.";
constexpr size_t kMaxTokenBytes = 8192;

[[noreturn]] void fail(std::string_view reason) {
    throw RemoteError::authTokenInvalid(std::string(reason));
}

std::string mac(std::string_view payload, std::string_view secret) {
    std::string input(kSigningPrefix);
    input.append(payload);
    return RemoteCrypto::hmacSHA256(input, secret);
}

// Whether `text` starts and ends with a visible ASCII character, so that
// neither trim (white space and line breaks, or spaces and tabs, Unicode
// separators included) would remove anything.
bool endsAreVisibleAscii(std::string_view text) {
    const auto visible = [](char c) { return c > ' ' && c < '\x7f'; };
    return !text.empty() && visible(text.front()) && visible(text.back());
}

bool startsWithBearer(std::string_view text) {
    constexpr std::string_view kBearer = "bearer ";
    if (text.size() < kBearer.size()) return false;
    for (size_t i = 0; i < kBearer.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kBearer[i]) return false;
    }
    return true;
}

}  // namespace

ScopedTokenAuthority::ScopedTokenAuthority(std::shared_ptr<DeviceIdentityStore> identityStore,
                                           const Clock& clock, RandomSource random)
    : identityStore_(std::move(identityStore)), clock_(clock), random_(std::move(random)) {
    if (!random_) random_ = [](size_t count) { return RemoteCrypto::randomBytes(count); };
}

ScopedTokenAuthority::IssuedToken ScopedTokenAuthority::issueToken(std::string_view operatorKeyId,
                                                                   CapabilityProfile profile,
                                                                   std::string_view allowRootsSha256,
                                                                   double ttl, int64_t maxTurns,
                                                                   bool allowExtendedTTL) {
    constexpr std::string_view kUnknownOperator = "Unknown or unpaired operator key ID.";
    if (operatorKeyId.empty()) fail(kUnknownOperator);
    const std::optional<PairedOperatorRecord> paired = identityStore_->getOperator(operatorKeyId);
    if (!paired) fail(kUnknownOperator);
    if (!std::isfinite(ttl)) fail("Invalid session token TTL.");
    const double lifetime = ttl <= 1 ? 1 : std::min(ttl, allowExtendedTTL ? extendedMaxTTL : maxTTL);
    const DeviceIdentity identity = identityStore_->loadOrCreateDeviceIdentity();
    const int64_t turns = maxTurns < 1 ? 1 : maxTurns;
    const std::string secret = identityStore_->loadTokenSigningSecret();
    const double issuedAt = clock_.now();
    if (!std::isfinite(issuedAt)) fail("Invalid system clock timestamp.");

    const std::string nonce = random_(16);
    const std::string idInput = identity.deviceId + "|" + std::string(operatorKeyId) + "|" +
                                formatJsonDouble(issuedAt) + "|" + hexLower(nonce);

    ScopedSessionTokenClaims claims;
    claims.tokenId = "tok_" + DigestEngine::sha256(idInput).substr(0, 20);
    claims.deviceId = identity.deviceId;
    claims.operatorKeyId = std::string(operatorKeyId);
    claims.profile = profile;
    claims.allowRootsSha256 = std::string(allowRootsSha256);
    claims.maxTurns = turns;
    claims.issuedAt = issuedAt;
    claims.expiresAt = issuedAt + lifetime;
    claims.operatorKeySha256 = DigestEngine::sha256(paired->publicKeyBase64);

    const std::string payload = base64UrlEncode(writeJson(toJson(claims), JsonStyle::compact));
    const std::string signature = base64UrlEncode(mac(payload, secret));
    return {std::string(kPrefix) + payload + "." + signature, std::move(claims)};
}

ScopedSessionTokenClaims ScopedTokenAuthority::verifyToken(std::string_view token) {
    return *verifySharedToken(token);
}

std::shared_ptr<const ScopedSessionTokenClaims> ScopedTokenAuthority::verifySharedToken(std::string_view token) {
    // A token as clients send it has nothing to trim: it is read in place.
    std::string trimmedCopy;
    std::string_view text = token;
    if (!endsAreVisibleAscii(text)) text = trimmedCopy = Text::trimWhitespaceAndNewlines(token);
    if (text.empty() || text.size() > kMaxTokenBytes) fail("Missing or oversized session token.");
    if (startsWithBearer(text)) {
        const std::string_view rest = text.substr(7);
        text = endsAreVisibleAscii(rest) ? rest : std::string_view(trimmedCopy = Text::trimSpacesAndTabs(rest));
    }
    if (!Text::startsWith(text, kPrefix)) fail("Invalid session token prefix.");

    const std::string_view rest = std::string_view(text).substr(kPrefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) {
        fail("Malformed session token structure.");
    }
    const std::string_view payload = rest.substr(0, dot);
    const std::string_view signaturePiece = rest.substr(dot + 1);
    if (payload.empty() || signaturePiece.empty()) fail("Malformed session token structure.");

    // Taken before anything is read: a token verified below is remembered
    // under this generation, which any later reading of the store moves.
    const std::optional<uint64_t> generation = identityStore_->keptTokenCheckGeneration();
    if (std::shared_ptr<const ScopedSessionTokenClaims> remembered = rememberedClaims(text, generation)) {
        return remembered;
    }

    const std::optional<std::string> claimsBytes = base64UrlDecode(payload);
    const std::optional<std::string> signature = base64UrlDecode(signaturePiece);
    if (!claimsBytes || !signature) fail("Invalid Base64URL encoding in session token.");

    // The signature is checked first against the secret on disk as it is,
    // without waiting for the store's lock (another process may hold it for
    // long): a forged token is refused at once. Only a token that secret
    // signed goes on to the reads that may wait; the secret they return
    // decides.
    const std::optional<std::string> onDisk = identityStore_->tokenSigningSecretWithoutWaiting();
    if (onDisk && !RemoteCrypto::constantTimeEqual(mac(payload, *onDisk), *signature)) {
        fail("Session token HMAC verification failed.");
    }
    const std::string secret = identityStore_->loadTokenSigningSecret();
    if ((!onDisk || !RemoteCrypto::constantTimeEqual(secret, *onDisk)) &&
        !RemoteCrypto::constantTimeEqual(mac(payload, secret), *signature)) {
        fail("Session token HMAC verification failed.");
    }

    ScopedSessionTokenClaims claims;
    try {
        claims = scopedSessionTokenClaimsFromJson(parseJson(*claimsBytes));
    } catch (...) {
        // This device signed it, so only the claims' form changed: an older build made it.
        fail("Session token claims cannot be read: the token was made by an older " +
             std::string(KestraneIdentity::command) + ". Mint a new one with `" +
             std::string(KestraneIdentity::command) + " token --operator <id>`.");
    }

    if (identityStore_->loadOrCreateDeviceIdentity().deviceId != claims.deviceId) {
        fail("Session token device ID mismatch.");
    }
    // The key the token was issued for must still be the paired one.
    const std::optional<PairedOperatorRecord> paired = identityStore_->getOperator(claims.operatorKeyId);
    if (!paired || DigestEngine::sha256(paired->publicKeyBase64) != claims.operatorKeySha256) {
        fail("Operator key is no longer paired with this device.");
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (revokedTokenIds_.count(claims.tokenId) > 0) fail("Session token has been revoked.");
    }
    const double now = clock_.now();
    if (!std::isfinite(now) || now > claims.expiresAt) fail("Session token has expired.");
    auto shared = std::make_shared<const ScopedSessionTokenClaims>(std::move(claims));
    remember(text, shared, secret, generation);
    return shared;
}

std::shared_ptr<const ScopedSessionTokenClaims> ScopedTokenAuthority::rememberedClaims(
    std::string_view token, std::optional<uint64_t> generation) {
    std::optional<Verified> entry;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = verified_.find(token);
        if (found == verified_.end()) return nullptr;
        const Verified& verified = found->second;
        if (generation && verified.generation == generation) {
            // The store still answers from the very secret, device id and
            // pairing this token passed under: those checks stand as they
            // were. Revocation and expiry are asked every time.
            checkRevocationAndExpiryLocked(*verified.claims);
            return verified.claims;
        }
        entry = verified;
    }
    const ScopedSessionTokenClaims& claims = *entry->claims;
    const std::optional<DeviceIdentityStore::KeptTokenCheck> kept =
        identityStore_->keptTokenCheck(claims.operatorKeyId);
    if (!kept || !RemoteCrypto::constantTimeEqual(kept->secret, entry->secret)) return nullptr;
    // The same checks, in the same order, as after a full decoding.
    if (kept->deviceId != claims.deviceId) fail("Session token device ID mismatch.");
    if (!kept->pairedPublicKeyBase64 ||
        DigestEngine::sha256(*kept->pairedPublicKeyBase64) != claims.operatorKeySha256) {
        fail("Operator key is no longer paired with this device.");
    }
    std::lock_guard<std::mutex> guard(mutex_);
    checkRevocationAndExpiryLocked(claims);
    // What passed now is the kept state of this generation.
    if (const auto found = verified_.find(token);
        found != verified_.end() && RemoteCrypto::constantTimeEqual(found->second.secret, entry->secret)) {
        found->second.generation = kept->generation;
    }
    return std::move(entry->claims);
}

void ScopedTokenAuthority::checkRevocationAndExpiryLocked(const ScopedSessionTokenClaims& claims) const {
    if (revokedTokenIds_.count(claims.tokenId) > 0) fail("Session token has been revoked.");
    const double now = clock_.now();
    if (!std::isfinite(now) || now > claims.expiresAt) fail("Session token has expired.");
}

void ScopedTokenAuthority::remember(std::string_view token, std::shared_ptr<const ScopedSessionTokenClaims> claims,
                                    const std::string& secret, std::optional<uint64_t> generation) {
    // A handful of tokens are live at a time; a flood of distinct valid
    // tokens only empties the memory now and then.
    constexpr size_t kRememberedTokens = 64;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = verified_.find(token);
    if (found != verified_.end()) {
        found->second = Verified{std::move(claims), secret, generation};
        return;
    }
    if (verified_.size() >= kRememberedTokens) verified_.clear();
    verified_.emplace(std::string(token), Verified{std::move(claims), secret, generation});
}

void ScopedTokenAuthority::revokeToken(std::string_view tokenId) {
    std::lock_guard<std::mutex> guard(mutex_);
    revokedTokenIds_.emplace(tokenId);
}

}  // namespace kestrane
