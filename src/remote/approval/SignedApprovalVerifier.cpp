#include "remote/approval/SignedApprovalVerifier.h"

#include <cmath>

#include "core/ApprovalError.h"
#include "core/RemoteError.h"
#include "remote/auth/RemoteCrypto.h"
#include "support/Random.h"

namespace kestrane {

namespace {

[[noreturn]] void refuse(const char* reason) {
    throw RemoteError::signatureVerifyFailed(std::string(reason));
}

constexpr const char* kNotPending = "Ticket is not pending or has expired.";

// The ticket left the pending state, or its store, between the read and the
// approval: a race lost to `approve`, a rejection or the expiry.
bool lostTheTicket(const ApprovalError& error) {
    switch (error.kind()) {
        case ApprovalError::Case::invalidStatusTransition:
        case ApprovalError::Case::ticketExpired:
        case ApprovalError::Case::ticketNotFound:
        case ApprovalError::Case::ticketAlreadyConsumed:
        case ApprovalError::Case::ticketRejected:
        case ApprovalError::Case::ticketInvalidated:
            return true;
        default:
            return false;
    }
}

}  // namespace

SignedApprovalVerifier::SignedApprovalVerifier(std::shared_ptr<DeviceIdentityStore> identityStore,
                                               std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                                               std::shared_ptr<NonceReplayCache> replayCache,
                                               std::shared_ptr<AuditEmitterProtocol> auditEmitter,
                                               const Clock& clock)
    : identityStore_(std::move(identityStore)),
      approvalStore_(std::move(approvalStore)),
      replayCache_(std::move(replayCache)),
      auditEmitter_(std::move(auditEmitter)),
      clock_(clock) {}

ApprovalTicket SignedApprovalVerifier::verifyAndApprove(const SignedApprovalRequest& request) {
    const std::lock_guard guard(verificationLock_);

    const DeviceIdentity identity = identityStore_->loadOrCreateDeviceIdentity();
    if (request.deviceId.empty() || request.deviceId != identity.deviceId) {
        refuse("Device ID mismatch on signed approval.");
    }
    std::optional<PairedOperatorRecord> paired;
    if (!request.operatorKeyId.empty()) paired = identityStore_->getOperator(request.operatorKeyId);
    if (!paired) refuse("Operator key is not paired with this device.");
    if (!NonceReplayCache::isValidNonceHex(request.nonceHex)) {
        refuse("Nonce must be at least 32 hexadecimal characters (128 bits).");
    }
    std::optional<ApprovalTicket> ticket;
    if (!request.ticketId.empty()) ticket = approvalStore_->getTicket(request.ticketId);
    if (!ticket) refuse("Pending ticket not found.");

    const double now = clock_.now();
    if (ticket->status != TicketStatus::pending || !std::isfinite(now) || now > ticket->expiresAt) {
        refuse(kNotPending);
    }
    // An expiry without an integer form cannot have been signed.
    const std::optional<std::string> canonical = SignedApprovalRequest::canonicalPreimage(
        request.deviceId, ticket->ticketId, ticket->action, ticket->targetDigest, ticket->argumentsDigest,
        ticket->expiresAt, request.nonceHex);
    if (!canonical) refuse(kNotPending);
    if (!RemoteCrypto::verifyEd25519(*canonical, request.signatureBase64, paired->publicKeyBase64)) {
        refuse("Invalid Ed25519 operator signature.");
    }

    // The nonce is recorded before the approval, so a second ticket signed
    // with it is refused meanwhile, and taken back when the approval does not
    // happen: only a completed approval spends it.
    replayCache_->checkAndRecord(request.nonceHex, now);
    ApprovalTicket approved;
    try {
        approved = approvalStore_->approveTicket(ticket->ticketId, "signed:" + paired->operatorKeyId);
    } catch (const ApprovalError& e) {
        forgetNonce(request.nonceHex);
        // Someone else decided the ticket (or it lapsed) since it was read.
        if (lostTheTicket(e)) refuse(kNotPending);
        throw;
    } catch (...) {
        forgetNonce(request.nonceHex);
        throw;
    }

    if (auditEmitter_) {
        AuditRecord record;
        record.eventType = AuditEventType::toolCompleted;
        record.toolName = "kestrane_approve_signed";
        record.action = "approve_signed";
        record.refId = ticket->refId;
        record.targetDigest = ticket->targetDigest;
        record.outcome = "approved";
        record.sanitizedSummary = std::map<std::string, std::string>{
            {"ticketId", ticket->ticketId}, {"operatorKeyId", paired->operatorKeyId}};
        try {
            (void)auditEmitter_->emit(record);
        } catch (...) {
            // The approval stands without its audit line.
        }
    }
    return approved;
}

void SignedApprovalVerifier::forgetNonce(const std::string& nonceHex) {
    try {
        replayCache_->forget(nonceHex);
    } catch (...) {
        // The nonce stays spent: safe, only this request's retry is refused.
    }
}

SignedApprovalRequest SignedApprovalVerifier::createSignedRequest(
    std::string_view deviceId, std::string_view ticketId, std::string_view action, std::string_view targetDigest,
    std::string_view argumentsDigest, double expiresAt, std::string_view operatorKeyId,
    std::string_view operatorPrivateKeyBase64, std::optional<std::string> nonceHex) {
    std::string nonce = nonceHex ? std::move(*nonceHex) : hexLower(secureRandomBytes(16));
    const std::optional<std::string> canonical = SignedApprovalRequest::canonicalPreimage(
        deviceId, ticketId, action, targetDigest, argumentsDigest, expiresAt, nonce);
    if (!canonical) refuse(kNotPending);
    SignedApprovalRequest request;
    request.deviceId = std::string(deviceId);
    request.ticketId = std::string(ticketId);
    request.operatorKeyId = std::string(operatorKeyId);
    request.signatureBase64 = RemoteCrypto::signEd25519(*canonical, operatorPrivateKeyBase64);
    request.nonceHex = std::move(nonce);
    return request;
}

SignedApprovalRequest SignedApprovalVerifier::createSignedRequest(std::string_view deviceId,
                                                                  const ApprovalTicket& ticket,
                                                                  std::string_view operatorKeyId,
                                                                  std::string_view operatorPrivateKeyBase64,
                                                                  std::optional<std::string> nonceHex) {
    return createSignedRequest(deviceId, ticket.ticketId, ticket.action, ticket.targetDigest,
                               ticket.argumentsDigest, ticket.expiresAt, operatorKeyId, operatorPrivateKeyBase64,
                               std::move(nonceHex));
}

}  // namespace kestrane
