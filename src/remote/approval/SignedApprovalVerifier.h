#pragma once
// Turns an operator's Ed25519-signed approval into an approved ticket. The
// signature covers this device's id, the ticket's id, action, target digest,
// arguments digest and expiry as the store holds them, and a single-use
// nonce: a signature made for one action or target approves nothing else,
// and a captured request cannot be replayed.
//
// Order of checks: device, operator, nonce form, ticket (pending, not past
// its expiry, an expiry with an integer form), signature; only then is the
// nonce recorded, the ticket approved in the name of "signed:" + the operator
// key id, and one audit event written (its failure ignored). Only an approval
// that happens spends the nonce: a request refused before the nonce step, or
// whose approval fails, leaves it unused. A ticket that left the pending
// state between the read and the approval (a race lost to `approve`, a
// rejection, its expiry) is refused as not pending.
//
// Threads: one mutex serializes the verifications of this object and is
// held across the store calls; each store takes its own locks inside it.
// Across processes the nonce cache's and the ticket store's file locks keep
// a nonce from being accepted twice and a ticket from being approved twice.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ApprovalStoreProtocol.h"
#include "governance/AuditEmitter.h"
#include "remote/approval/NonceReplayCache.h"
#include "remote/approval/SignedApprovalVerifying.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "support/Time.h"

namespace kestrane {

class SignedApprovalVerifier final : public SignedApprovalVerifying {
  public:
    // `auditEmitter` may be null (no audit event). `clock` must outlive the
    // verifier. Never fails.
    SignedApprovalVerifier(std::shared_ptr<DeviceIdentityStore> identityStore,
                           std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                           std::shared_ptr<NonceReplayCache> replayCache,
                           std::shared_ptr<AuditEmitterProtocol> auditEmitter,
                           const Clock& clock = SystemClock::instance());

    // Throws RemoteError signatureVerifyFailed with the verifier's own texts;
    // the identity store's, the nonce cache's and the approval store's other
    // errors (storage) pass through unchanged.
    ApprovalTicket verifyAndApprove(const SignedApprovalRequest& request) override;

    // The operator's side: signs the canonical text of these values with the
    // operator's Base64 private key (seed). Without a nonce, a fresh one of
    // 32 lower-case hexadecimal digits. Throws what RemoteCrypto::signEd25519
    // throws, and signatureVerifyFailed for an expiry without integer form.
    [[nodiscard]] static SignedApprovalRequest createSignedRequest(
        std::string_view deviceId, std::string_view ticketId, std::string_view action,
        std::string_view targetDigest, std::string_view argumentsDigest, double expiresAt,
        std::string_view operatorKeyId, std::string_view operatorPrivateKeyBase64,
        std::optional<std::string> nonceHex = std::nullopt);
    [[nodiscard]] static SignedApprovalRequest createSignedRequest(
        std::string_view deviceId, const ApprovalTicket& ticket, std::string_view operatorKeyId,
        std::string_view operatorPrivateKeyBase64, std::optional<std::string> nonceHex = std::nullopt);

  private:
    // Takes a recorded nonce back; a failure to do so is swallowed.
    void forgetNonce(const std::string& nonceHex);

    std::shared_ptr<DeviceIdentityStore> identityStore_;
    std::shared_ptr<ApprovalStoreProtocol> approvalStore_;
    std::shared_ptr<NonceReplayCache> replayCache_;
    std::shared_ptr<AuditEmitterProtocol> auditEmitter_;
    const Clock& clock_;
    std::mutex verificationLock_;
};

}  // namespace kestrane
