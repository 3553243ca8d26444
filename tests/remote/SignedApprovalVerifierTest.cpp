#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "core/ApprovalError.h"
#include "core/DigestEngine.h"
#include "governance/ApprovalStore.h"
#include "governance/AuditEmitter.h"
#include "remote/RemoteTestSupport.h"
#include "remote/approval/SignedApprovalVerifier.h"

namespace kestrane {
namespace {

using testing::kDeviceId;
using testing::kOperatorId;
using testing::kOperatorPrivate;
using testing::kOperatorPublic;

constexpr const char* kTicketId = "76C5408D-D9BF-4D80-8F3B-E40272836753";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";
constexpr double kExpiresAt = 1700000900.75;
constexpr const char* kVectorSignature =
    "IYeA2g1Qkm3uO1QhJIrsYQvqlNmaFv6Lo0ggwp3qLLg1GevweY3UbZ5GNQqJNGvb42Njt60aAba6WuC5JciuAA==";

class ThrowingAudit final : public AuditEmitterProtocol {
  public:
    AuditEvent emit(const AuditRecord&) override { throw AuditError::auditWriteFailed("disk full"); }
    AuditVerification verifyAuditLogIntegrity() override { return {}; }
};

// The real store, with something that happens just before an approval (a
// person deciding the ticket first, a failing disk).
class RacingStore final : public ApprovalStoreProtocol {
  public:
    RacingStore(std::shared_ptr<ApprovalStore> inner, std::function<void(const std::string&)> beforeApprove)
        : inner_(std::move(inner)), beforeApprove_(std::move(beforeApprove)) {}
    ApprovalTicket createTicket(const std::string& action, const ElementLocator& locator, const StringMap& arguments,
                                const StringMap& metadata, const std::string& sessionId,
                                const std::optional<std::string>& callerId,
                                const std::optional<std::string>& spaceId) override {
        return inner_->createTicket(action, locator, arguments, metadata, sessionId, callerId, spaceId);
    }
    std::optional<ApprovalTicket> getTicket(const std::string& id) override { return inner_->getTicket(id); }
    ApprovalTicket approveTicket(const std::string& id, const std::optional<std::string>& by) override {
        beforeApprove_(id);
        return inner_->approveTicket(id, by);
    }
    ApprovalTicket rejectTicket(const std::string& id, const std::optional<std::string>& by,
                                const std::optional<std::string>& reason) override {
        return inner_->rejectTicket(id, by, reason);
    }
    ApprovalTicket consumeTicket(const std::string& id) override { return inner_->consumeTicket(id); }
    ApprovalTicket invalidateTicket(const std::string& id, const std::string& reason) override {
        return inner_->invalidateTicket(id, reason);
    }
    std::vector<ApprovalTicket> listTickets(const std::optional<TicketStatus>& status) override {
        return inner_->listTickets(status);
    }
    int64_t purgeExpiredTickets() override { return inner_->purgeExpiredTickets(); }

  private:
    std::shared_ptr<ApprovalStore> inner_;
    std::function<void(const std::string&)> beforeApprove_;
};

class SignedApprovalVerifierTest : public ::testing::Test {
  protected:
    SignedApprovalVerifierTest() {
        identity = remote.open(clock);
        (void)identity->pairOperator(kOperatorPublic, "phone", std::string(kOperatorId), clock.now());
        approvals = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(remote.root / "approvals"),
                                                    900, clock, ::getuid());
        nonces = std::make_shared<NonceReplayCache>(4096, 900, remote.file("used-nonces.json"), ::getuid());
        audit = std::make_shared<AuditEmitter>(remote.root / "audit.jsonl", ::getuid(), clock);
    }

    // A pending ticket with exactly these bound values, written as the store writes it.
    ApprovalTicket plantTicket(const std::string& id, const std::string& action = "click",
                               double expiresAt = kExpiresAt) {
        ApprovalTicket ticket = approvals->createTicket(
            "click",
            ElementLocator::make("r1", 4242, std::string("com.example.editor"), 5.0, std::string("w-1"),
                                 std::nullopt, {0, 3}, "AXButton", std::nullopt, std::string("save"),
                                 std::string("h1"), false, clock.now(), clock.now() + 900),
            {}, {});
        ::unlink(approvals->ticketFilePath(ticket.ticketId).c_str());
        ticket.ticketId = id;
        ticket.action = action;
        ticket.targetDigest = DigestEngine::sha256("target");
        ticket.argumentsDigest = DigestEngine::sha256("args");
        ticket.expiresAt = expiresAt;
        testing::writeFile(approvals->ticketFilePath(id), writeJson(toJson(ticket)));
        return ticket;
    }

    SignedApprovalVerifier verifier(std::shared_ptr<AuditEmitterProtocol> emitter) {
        return SignedApprovalVerifier(identity, approvals, nonces, std::move(emitter), clock);
    }

    SignedApprovalRequest signedFor(const ApprovalTicket& ticket, const std::string& nonce = kNonce) {
        return SignedApprovalVerifier::createSignedRequest(kDeviceId, ticket, kOperatorId, kOperatorPrivate, nonce);
    }

    std::string ticketBytes(const std::string& id) { return testing::readFile(approvals->ticketFilePath(id)); }

    ManualClock clock{1700000000.0};
    testing::RemoteDirectory remote{true};
    std::shared_ptr<DeviceIdentityStore> identity;
    std::shared_ptr<ApprovalStore> approvals;
    std::shared_ptr<NonceReplayCache> nonces;
    std::shared_ptr<AuditEmitter> audit;
};

TEST_F(SignedApprovalVerifierTest, TheVectorApprovesTheTicketAndIsAudited) {
    const ApprovalTicket ticket = plantTicket(kTicketId);
    const SignedApprovalRequest request = signedFor(ticket);
    EXPECT_EQ(request.signatureBase64, kVectorSignature);
    EXPECT_EQ(*SignedApprovalRequest::canonicalPreimage(kDeviceId, kTicketId, "click", ticket.targetDigest,
                                                        ticket.argumentsDigest, kExpiresAt, kNonce),
              "orvanto-approval-v1|dev_ff73a0647bbc29aa|76C5408D-D9BF-4D80-8F3B-E40272836753|click|"
              "34a04005bcaf206eec990bd9637d9fdb6725e0a0c0d4aebf003f17f4c956eb5c|"
              "090772cf4068973daad3f715eb788d39fe2c02be42efd86de81f0e59198d6237|1700000900|"
              "00112233445566778899aabbccddeeff");

    SignedApprovalVerifier subject = verifier(audit);
    const ApprovalTicket approved = subject.verifyAndApprove(request);
    EXPECT_EQ(approved.status, TicketStatus::approved);
    EXPECT_EQ(approved.approvedBy, "signed:op_e64f81b24130");
    EXPECT_EQ(approvals->getTicket(kTicketId)->status, TicketStatus::approved);

    const std::string log = testing::readFile(remote.root / "audit.jsonl");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    const Json event = parseJson(log);
    EXPECT_EQ(event["eventType"], "tool.completed");
    EXPECT_EQ(event["toolName"], "kestrane_approve_signed");
    EXPECT_EQ(event["action"], "approve_signed");
    EXPECT_EQ(event["outcome"], "approved");
    EXPECT_EQ(event["refId"], "r1");
    EXPECT_EQ(event["targetDigest"], ticket.targetDigest);
    EXPECT_EQ(event["sanitizedSummary"],
              (Json{{"ticketId", kTicketId}, {"operatorKeyId", "[REDACTED]"}}));
    EXPECT_FALSE(event.contains("errorCode"));

    // The same request again: the ticket is no longer pending.
    testing::expectRemoteError([&] { (void)subject.verifyAndApprove(request); },
                               RemoteError::signatureVerifyFailed("Ticket is not pending or has expired."));
}

TEST_F(SignedApprovalVerifierTest, RefusalsBeforeTheNonceStepLeaveNonceAndTicketUntouched) {
    const ApprovalTicket ticket = plantTicket(kTicketId);
    const SignedApprovalRequest good = signedFor(ticket);
    struct Case {
        const char* label;
        std::function<void(SignedApprovalRequest&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"empty device", [](auto& r) { r.deviceId = ""; }, "Device ID mismatch on signed approval."},
        {"foreign device", [](auto& r) { r.deviceId = "dev_0000000000000000"; },
         "Device ID mismatch on signed approval."},
        {"empty operator", [](auto& r) { r.operatorKeyId = ""; }, "Operator key is not paired with this device."},
        {"unpaired operator", [](auto& r) { r.operatorKeyId = "op_other"; },
         "Operator key is not paired with this device."},
        {"short nonce", [](auto& r) { r.nonceHex = std::string(31, 'a'); },
         "Nonce must be at least 32 hexadecimal characters (128 bits)."},
        {"empty ticket id", [](auto& r) { r.ticketId = ""; }, "Pending ticket not found."},
        {"no such ticket", [](auto& r) { r.ticketId = "NOPE"; }, "Pending ticket not found."},
        {"malformed signature", [](auto& r) { r.signatureBase64 = "not base64"; },
         "Invalid Ed25519 operator signature."},
        {"signature of another nonce",
         [&](auto& r) { r.signatureBase64 = signedFor(ticket, std::string(32, 'f')).signatureBase64; },
         "Invalid Ed25519 operator signature."},
        {"upper-case nonce signed in lower case", [](auto& r) { r.nonceHex = "00112233445566778899AABBCCDDEEFF"; },
         "Invalid Ed25519 operator signature."},
        {"signature over another action",
         [&](auto& r) {
             ApprovalTicket other = ticket;
             other.action = "type";
             r.signatureBase64 = signedFor(other).signatureBase64;
         },
         "Invalid Ed25519 operator signature."},
        {"signature over another expiry",
         [&](auto& r) {
             ApprovalTicket other = ticket;
             other.expiresAt += 1;
             r.signatureBase64 = signedFor(other).signatureBase64;
         },
         "Invalid Ed25519 operator signature."},
    };
    SignedApprovalVerifier subject = verifier(audit);
    const std::string before = ticketBytes(kTicketId);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SignedApprovalRequest request = good;
        c.change(request);
        testing::expectRemoteError([&] { (void)subject.verifyAndApprove(request); },
                                   RemoteError::signatureVerifyFailed(std::string(c.reason)));
        EXPECT_EQ(ticketBytes(kTicketId), before);
    }
    EXPECT_EQ(nonces->activeCount(clock.now()), 0u);
    EXPECT_FALSE(std::filesystem::exists(remote.root / "audit.jsonl"));
    EXPECT_EQ(subject.verifyAndApprove(good).status, TicketStatus::approved);
}

TEST_F(SignedApprovalVerifierTest, ANonceApprovesOnceEvenAcrossVerifiersAndLetterCase) {
    const std::string upper = "00112233445566778899AABBCCDDEEFF";
    const ApprovalTicket first = plantTicket("T1");
    const ApprovalTicket second = plantTicket("T2");
    SignedApprovalVerifier one = verifier(audit);
    EXPECT_EQ(one.verifyAndApprove(signedFor(first, upper)).status, TicketStatus::approved);

    // A second verifier over its own cache of the same file: the lower-case twin is a replay.
    auto otherNonces = std::make_shared<NonceReplayCache>(4096, 900, remote.file("used-nonces.json"), ::getuid());
    SignedApprovalVerifier two(identity, approvals, otherNonces, nullptr, clock);
    testing::expectRemoteError(
        [&] { (void)two.verifyAndApprove(signedFor(second, kNonce)); },
        RemoteError::signatureVerifyFailed("Replay detected: approval nonce has already been used."));
    EXPECT_EQ(approvals->getTicket("T2")->status, TicketStatus::pending);
}

TEST_F(SignedApprovalVerifierTest, ALostRaceIsNotPendingAndOnlyAnApprovalSpendsTheNonce) {
    struct Case {
        const char* label;
        std::function<void(const std::string& id)> beforeApprove;
        std::optional<TicketStatus> decidedAs;  // nullopt: the store's own error passes through
    };
    const Case kCases[] = {
        {"a person approves first", [&](const std::string& id) { (void)approvals->approveTicket(id, "person"); },
         TicketStatus::approved},
        {"a person rejects first",
         [&](const std::string& id) { (void)approvals->rejectTicket(id, "person", std::string("no")); },
         TicketStatus::rejected},
        {"the store cannot write",
         [](const std::string& id) { throw ApprovalError::storageWriteFailed(id, "disk full"); }, std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const ApprovalTicket ticket = plantTicket(kTicketId);
        SignedApprovalVerifier racing(identity, std::make_shared<RacingStore>(approvals, c.beforeApprove), nonces,
                                      audit, clock);
        if (c.decidedAs) {
            testing::expectRemoteError([&] { (void)racing.verifyAndApprove(signedFor(ticket)); },
                                       RemoteError::signatureVerifyFailed("Ticket is not pending or has expired."));
            EXPECT_EQ(approvals->getTicket(kTicketId)->status, *c.decidedAs);
        } else {
            EXPECT_THROW((void)racing.verifyAndApprove(signedFor(ticket)), ApprovalError);
        }
        // Unspent in memory and in the file another process reads.
        EXPECT_EQ(nonces->activeCount(clock.now()), 0u);
        NonceReplayCache fromFile(4096, 900, remote.file("used-nonces.json"), ::getuid());
        EXPECT_EQ(fromFile.activeCount(clock.now()), 0u);
    }
    // The nonce still approves a ticket it was signed for; then it is spent.
    const ApprovalTicket next = plantTicket("T-next");
    EXPECT_EQ(verifier(nullptr).verifyAndApprove(signedFor(next)).status, TicketStatus::approved);
    EXPECT_EQ(nonces->activeCount(clock.now()), 1u);
    EXPECT_FALSE(testing::exists(remote.root / "audit.jsonl")) << "a lost race writes no approval event";
}

TEST_F(SignedApprovalVerifierTest, StaleTicketsAreRefusedWithoutSpendingTheNonce) {
    struct Case {
        const char* label;
        double expiresAt;
        double now;
    };
    const Case cases[] = {
        {"past its expiry", kExpiresAt, kExpiresAt + 0.5},
        {"expiry without an integer form", 1e300, 1700000000.0},
        {"clock not finite", kExpiresAt, std::numeric_limits<double>::quiet_NaN()},
    };
    SignedApprovalVerifier subject = verifier(audit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        clock.set(1700000000.0);
        (void)plantTicket("STALE", "click", c.expiresAt);
        // Refused before the signature is looked at: any well-formed request will do.
        SignedApprovalRequest request = signedFor(plantTicket("OTHER"));
        request.ticketId = "STALE";
        const std::string before = ticketBytes("STALE");
        clock.set(c.now);
        testing::expectRemoteError([&] { (void)subject.verifyAndApprove(request); },
                                   RemoteError::signatureVerifyFailed("Ticket is not pending or has expired."));
        EXPECT_EQ(ticketBytes("STALE"), before);
    }
    clock.set(1700000000.0);
    EXPECT_EQ(nonces->activeCount(clock.now()), 0u);
}

TEST_F(SignedApprovalVerifierTest, StoreErrorsPassThroughAndAuditFailuresAreSwallowed) {
    SignedApprovalVerifier subject = verifier(std::make_shared<ThrowingAudit>());
    SignedApprovalRequest malformed = signedFor(plantTicket(kTicketId));
    malformed.ticketId = "../x";
    EXPECT_THROW((void)subject.verifyAndApprove(malformed), ApprovalError);
    EXPECT_EQ(nonces->activeCount(clock.now()), 0u);

    const ApprovalTicket approved = subject.verifyAndApprove(signedFor(plantTicket(kTicketId)));
    EXPECT_EQ(approved.status, TicketStatus::approved);
    EXPECT_EQ(approved.approvedBy, "signed:op_e64f81b24130");
}

TEST_F(SignedApprovalVerifierTest, AnOperatorRevokedAfterSigningIsRefused) {
    const SignedApprovalRequest request = signedFor(plantTicket(kTicketId));
    ASSERT_TRUE(identity->revokeOperator(kOperatorId));
    testing::expectRemoteError([&] { (void)verifier(audit).verifyAndApprove(request); },
                               RemoteError::signatureVerifyFailed("Operator key is not paired with this device."));
}

TEST(SignedApprovalRequestTest, ANonceIsMadeWhenNoneIsGiven) {
    const SignedApprovalRequest request = SignedApprovalVerifier::createSignedRequest(
        kDeviceId, "T", "click", "t", "a", 1700000000, kOperatorId, kOperatorPrivate);
    EXPECT_EQ(request.nonceHex.size(), 32u);
    EXPECT_EQ(request.nonceHex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_THROW((void)SignedApprovalVerifier::createSignedRequest(kDeviceId, "T", "click", "t", "a", 1, kOperatorId,
                                                                   "AAAA"),
                 RemoteError);
}

}  // namespace
}  // namespace kestrane
