#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/RemoteCommands.h"
#include "core/KestraneIdentity.h"
#include "governance/ApprovalStore.h"
#include "remote/RemoteTestSupport.h"
#include "remote/approval/SignedApprovalVerifier.h"

namespace kestrane {
namespace {

using testing::OperatorFixture;

constexpr const char* kOperatorKey = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=";

class RemoteTrustCommandsTest : public ::testing::Test {
  protected:
    int32_t run(std::initializer_list<std::string> words) {
        std::vector<std::string> arguments{"kestrane"};
        arguments.insert(arguments.end(), words);
        fixture.clearStreams();
        const OperatorContext context = fixture.context();
        return RemoteCommands::maybeExecute(CommandLine(arguments), nullptr, true, context).value_or(-1);
    }

    OperatorFixture fixture;
};

TEST_F(RemoteTrustCommandsTest, PairingAndTokensUseTheInvocationsClockAndDirectories) {
    ASSERT_EQ(run({"pair", "--pubkey", kOperatorKey, "--operator-id", " phone\n"}), 0) << fixture.err.str();
    const Json paired = OperatorFixture::document(fixture.out);
    EXPECT_EQ(paired["operatorKeyId"], "phone");
    EXPECT_EQ(paired["label"], "Operator");

    ASSERT_EQ(run({"pair", "--list"}), 0);
    const Json listed = OperatorFixture::document(fixture.out);
    EXPECT_EQ(listed["deviceId"], paired["deviceId"]);
    EXPECT_EQ(listed["operators"][0]["pairedAt"], 1'750'000'000.0);

    fixture.clock.set(1'750'000'100.25);
    ASSERT_EQ(run({"token", "--operator", "phone", "--ttl", "-10", "--max-turns", "+7"}), 0)
        << fixture.err.str();
    const Json token = OperatorFixture::document(fixture.out);
    EXPECT_EQ(token["expiresAt"], 1'750'000'100.25 + 900);
    EXPECT_EQ(token["maxTurns"], 7);
    EXPECT_EQ(token["operatorKeyId"], "phone");
    EXPECT_EQ(token["deviceId"], paired["deviceId"]);

    const std::string runtime = fixture.dir / ("orvanto-kestrane-" + std::to_string(::getuid()));
    EXPECT_FALSE(testing::readFile(runtime + "/remote/paired_operators.json").empty());
}

TEST_F(RemoteTrustCommandsTest, ListWinsThenRevokeThenPubkeyIsRequired) {
    ASSERT_EQ(run({"pair", "--list", "--pubkey", kOperatorKey}), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out)["operators"], Json::array());

    ASSERT_EQ(run({"pair", "--revoke", "op_e64f81b24130", "--pubkey", kOperatorKey}), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out),
              (Json{{"ok", true}, {"revoked", false}, {"operatorKeyId", "op_e64f81b24130"}}));

    EXPECT_EQ(run({"pair", "--revoke", "--label", "x"}), 2);
    EXPECT_EQ(OperatorFixture::document(fixture.err)["message"],
              "Missing --pubkey <base64-ed25519-public-key>.");
    EXPECT_EQ(fixture.out.str(), "");
}


// A pending ticket in the invocation's runtime directory, signed by the paired
// operator "phone" over a fresh nonce.
class SignedApprovalCommandTest : public RemoteTrustCommandsTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(run({"pair", "--pubkey", kOperatorKey, "--operator-id", "phone"}), 0) << fixture.err.str();
        deviceId = OperatorFixture::document(fixture.out)["deviceId"];
        ApprovalStore store(ApprovalStore::Location::runtimeDirectory(fixture.environment, ::getuid()), 900,
                            fixture.clock, ::getuid());
        ticket = store.createTicket(
            "click",
            ElementLocator::make("r1", 4242, std::string("com.example.editor"), 5.0, std::string("w-1"),
                                 std::nullopt, {0, 3}, "AXButton", std::nullopt, std::string("save"),
                                 std::string("h1"), false, fixture.clock.now(), fixture.clock.now() + 900),
            {}, {});
        request = SignedApprovalVerifier::createSignedRequest(deviceId, ticket, "phone", testing::kOperatorPrivate);
    }

    std::string deviceId;
    ApprovalTicket ticket;
    SignedApprovalRequest request;
};

TEST_F(SignedApprovalCommandTest, MissingArgumentsPrintTheUsage) {
    const std::initializer_list<std::string> cases[] = {
        {"approve-signed", "--operator", "phone", "--nonce", "n", "--signature", "s"},
        {"approve-signed", "T", "--nonce", "n", "--signature", "s"},
        {"approve-signed", "T", "--operator", "phone", "--signature", "s"},
        {"approve-signed", "T", "--operator", "phone", "--nonce", "n"},
        {"approve-signed", "T", "--operator", "phone", "--nonce", "n", "--signature"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(words)));
        EXPECT_EQ(run(words), 2);
        EXPECT_EQ(fixture.out.str(), "");
        EXPECT_EQ(OperatorFixture::document(fixture.err),
                  (Json{{"ok", false},
                        {"error_code", "INVALID_ARGUMENTS"},
                        {"message",
                         "Usage: approve-signed <ticketId> --operator <id> --nonce <hex32+> --signature <base64>"}}));
    }
}

TEST_F(SignedApprovalCommandTest, ApprovesOnceWithTheTicketIdBeforeOrAfterTheFlags) {
    ASSERT_EQ(run({"approve-signed", "--operator", "phone", "--nonce", request.nonceHex, "--signature",
                   request.signatureBase64, ticket.ticketId}),
              0)
        << fixture.err.str();
    EXPECT_EQ(OperatorFixture::document(fixture.out), (Json{{"ok", true},
                                                           {"ticketId", ticket.ticketId},
                                                           {"status", "approved"},
                                                           {"approvedBy", "signed:phone"}}));

    EXPECT_EQ(run({"approve-signed", ticket.ticketId, "--operator", "phone", "--nonce", request.nonceHex,
                   "--signature", request.signatureBase64}),
              77);
    EXPECT_EQ(OperatorFixture::document(fixture.err),
              (Json{{"ok", false},
                    {"error_code", "ERR_SIGNATURE_VERIFY_FAILED"},
                    {"message", "Ticket is not pending or has expired."}}));

    // A device id given on the command line is checked, not trusted.
    EXPECT_EQ(run({"approve-signed", ticket.ticketId, "--operator", "phone", "--nonce", request.nonceHex,
                   "--signature", request.signatureBase64, "--device", "dev_0000000000000000"}),
              77);
    EXPECT_EQ(OperatorFixture::document(fixture.err)["message"], "Device ID mismatch on signed approval.");
}

TEST_F(SignedApprovalCommandTest, AMalformedTicketIdIsTheStoresErrorAndSpendsNoNonce) {
    EXPECT_EQ(run({"approve-signed", "bad/id", "--operator", "phone", "--nonce", request.nonceHex, "--signature",
                   request.signatureBase64}),
              1);
    EXPECT_EQ(OperatorFixture::document(fixture.err)["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ(run({"approve-signed", ticket.ticketId, "--operator", "phone", "--nonce", request.nonceHex,
                   "--signature", request.signatureBase64}),
              0)
        << fixture.err.str();
}

TEST_F(RemoteTrustCommandsTest, ResumeLiftsAPlantedPauseAndSucceedsWithoutOne) {
    const std::string runtime = KestraneIdentity::storageDirectoryURL(::getuid(), fixture.environment);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const std::string latch = runtime + "/remote-pause-latch.json";
    testing::writeFile(
        latch,
        R"({"coordinatorId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","latchId":"1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b",)"
        R"("ownerPID":4242,"record":{"interrupted_at":1700000000.25,"operator_key_id":"op_e64f81b24130",)"
        R"("outcome":"unknown","session_id":"4b0c2a7e-5f1d-4e8a-9c3b-2d6f8a1e0b7c","tool":"desktop_click"},)"
        R"("status":"paused"})");
    ASSERT_EQ(run({"resume"}), 0) << fixture.err.str();
    EXPECT_EQ(OperatorFixture::document(fixture.out),
              (Json{{"ok", true}, {"status", "resumed"}, {"operatorKeyId", "local_operator"}}));
    EXPECT_FALSE(std::filesystem::exists(latch));
    const std::string log = testing::readFile(runtime + "/audit.jsonl");
    EXPECT_NE(log.find("\"action\":\"resume_from_disconnect_pause\""), std::string::npos) << log;

    ASSERT_EQ(run({"resume", "--operator", "op_carol"}), 0);
    EXPECT_EQ(OperatorFixture::document(fixture.out),
              (Json{{"ok", true}, {"status", "resumed"}, {"operatorKeyId", "op_carol"}}));
}

}  // namespace
}  // namespace kestrane
