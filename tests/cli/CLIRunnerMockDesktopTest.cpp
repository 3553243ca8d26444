// The runner over the real desktop service and stores with the mock driver.
// Each `process` is a new runner with a new mock world; they share state only
// through the runtime directory (TMPDIR) and HOME of the test, as separate
// kestrane processes do.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "CLITestSupport.h"
#include "cli/CLIRunner.h"
#include "core/UnverifiedAccessibilityDriver.h"
#include "mock/MockAccessibilityDriver.h"

namespace kestrane {
namespace {

using clitest::Captured;
using clitest::TempDir;
using Args = std::vector<std::string>;

// The reference of the first element with this title, depth first.
std::optional<std::string> findRef(const Json& node, std::string_view title) {
    if (node.value("title", "") == title) return node.value("ref_id", "");
    if (node.contains("children"))
        for (const Json& child : node["children"])
            if (auto ref = findRef(child, title)) return ref;
    return std::nullopt;
}

class CLIRunnerMockDesktopTest : public ::testing::Test {
  protected:
    CLIRunnerMockDesktopTest() {
        env.set("TMPDIR", dir.path());
        env.set("HOME", dir.path() + "/home");
    }

    // One kestrane process: a fresh mock world, the test's directories.
    int32_t process(const Args& args, std::shared_ptr<PlatformAccessibilityDriver> driver = nullptr) {
        out.clear();
        if (!driver) driver = std::make_shared<MockAccessibilityDriver>(clock);
        Args full = {"kestrane", "--mock"};
        full.insert(full.end(), args.begin(), args.end());
        CLIRunner runner(driver, nullptr, out.outWriter(), out.errWriter(),
                         CLIRunnerHost{.environment = &env, .clock = &clock, .uid = ::getuid()});
        return runner.execute(CommandLine(full));
    }

    std::string snapshotRef(std::string_view title) {
        EXPECT_EQ(process({"snapshot", "--app", "MockEditor"}), 0);
        const Json doc = out.document();
        EXPECT_EQ(doc.value("command", ""), "snapshot");
        const std::optional<std::string> ref = findRef(doc["data"]["tree"], title);
        EXPECT_TRUE(ref.has_value()) << out.out.front();
        return ref.value_or("");
    }

    TempDir dir;
    MapEnvironment env;
    ManualClock clock;
    Captured out;
};

TEST_F(CLIRunnerMockDesktopTest, ApprovalLoopAcrossProcesses) {
    const std::string ref = snapshotRef("Save");
    EXPECT_EQ(out.err, Args{"[INFO] Running with MockAccessibilityDriver (--mock engaged)."});

    ASSERT_EQ(process({"click", ref}), 5);
    const std::string ticketId = out.document().value("ticket_id", "");
    ASSERT_FALSE(ticketId.empty());
    EXPECT_EQ(out.err.back(), "[WARN] Action 'click' requires human approval. Ticket created: " + ticketId);

    // Not approved yet: the retry is refused and the ticket stays pending.
    EXPECT_EQ(process({"click", ref, "--approval-ticket", ticketId}), 5);
    EXPECT_EQ(out.document().value("error_code", ""), "TICKET_NOT_APPROVED");

    ASSERT_EQ(process({"approve", ticketId}), 0);
    EXPECT_EQ(out.document()["data"], (Json{{"ticketId", ticketId}, {"status", "approved"}}));

    ASSERT_EQ(process({"click", ref, "--approval-ticket", ticketId}), 0);
    EXPECT_EQ(out.document().value("command", ""), "click");
    EXPECT_EQ(out.document()["data"].value("action", ""), "click");

    // Single use: the same retry again fails through the error report.
    EXPECT_EQ(process({"click", ref, "--approval-ticket", ticketId}), 1);
    EXPECT_EQ(out.document().value("error_code", ""), "TICKET_ALREADY_CONSUMED");

    ASSERT_EQ(process({"ticket", ticketId}), 0);
    EXPECT_EQ(out.document()["data"].value("status", ""), "consumed");
}

TEST_F(CLIRunnerMockDesktopTest, TypeAlwaysMakesATicketWithTheTextBound) {
    const std::string ref = snapshotRef("Document Area");
    ASSERT_EQ(process({"type", ref, "hello", "world"}), 5);
    const Json pending = out.document();
    const std::string ticketId = pending.value("ticketId", "");
    EXPECT_EQ(pending.value("action", ""), "type");
    EXPECT_EQ(pending.value("arguments_digest", ""),
              computeArgumentsDigest({{"refId", ref}, {"text", "hello world"}, {"clearExisting", "false"}}));

    // The ticket view shows the typed text whole, as the person approves it.
    ASSERT_EQ(process({"ticket", ticketId}), 0);
    EXPECT_NE(out.document()["data"].value("target", "").find("type 'hello world' into AXTextField"),
              std::string::npos)
        << out.out.front();

    ASSERT_EQ(process({"approve", ticketId, "--by", "ann"}), 0);
    // Other text than the approved one does not match the ticket.
    EXPECT_EQ(process({"-k", "type", ref, "goodbye", "-t", ticketId}), 1);
    EXPECT_EQ(out.document().value("error_code", ""), "TAMPERED_ARGUMENTS_DIGEST");
}

TEST_F(CLIRunnerMockDesktopTest, TypedTextRunsOnceApprovedWithTheKeyboardOn) {
    const std::string ref = snapshotRef("Document Area");
    ASSERT_EQ(process({"type", ref, "hi"}), 5);
    const std::string ticketId = out.document().value("ticketId", "");
    ASSERT_EQ(process({"approve", ticketId}), 0);
    EXPECT_EQ(process({"-k", "type", ref, "hi", "--approval-ticket", ticketId}), 0);
    EXPECT_EQ(out.document().value("command", ""), "type");
}

TEST_F(CLIRunnerMockDesktopTest, RejectedTicketsCannotRun) {
    const std::string ref = snapshotRef("Submit");
    ASSERT_EQ(process({"set-value", ref, "x"}), 5);
    const std::string ticketId = out.document().value("ticketId", "");
    ASSERT_EQ(process({"reject", ticketId, "--reason", "not now"}), 0);
    EXPECT_EQ(out.document()["data"],
              (Json{{"ticketId", ticketId}, {"status", "rejected"}, {"reason", "not now"}}));
    EXPECT_EQ(process({"set-value", ref, "x", "-t", ticketId}), 1);
    EXPECT_EQ(out.document().value("error_code", ""), "TICKET_REJECTED");
    // A second decision on the same ticket is refused.
    EXPECT_NE(process({"approve", ticketId}), 0);
    EXPECT_EQ(out.document().value("ok", true), false);
}

TEST_F(CLIRunnerMockDesktopTest, UnknownTargetsAreNotFound) {
    // No snapshot yet: the session itself is unknown.
    EXPECT_EQ(process({"type", "@s1:e999", "hi"}), 3);
    EXPECT_EQ(out.document().value("error_code", ""), "SESSION_NOT_FOUND");
    (void)snapshotRef("Save");
    EXPECT_EQ(process({"type", "@s1:e999", "hi"}), 3);
    EXPECT_EQ(out.document().value("error_code", ""), "ELEMENT_NOT_FOUND");
    EXPECT_EQ(process({"snapshot", "--app", "NoSuchApp"}), 3);
    EXPECT_EQ(out.document().value("code", ""), "NOT_FOUND");
    EXPECT_EQ(out.document().value("error_code", ""), "APP_NOT_FOUND");
    EXPECT_EQ(process({"ticket", "00000000-0000-4000-8000-000000000000"}), 3);
    // Ticket ids and sessions that try to leave the runtime directory are refused.
    for (const Args& args : {Args{"approve", "../../etc/passwd"}, Args{"ticket", "../x"},
                             Args{"-s", "../../x", "snapshot", "--app", "MockEditor"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_NE(process(args), 0);
        EXPECT_EQ(out.document().value("ok", true), false);
    }
}

TEST_F(CLIRunnerMockDesktopTest, DiffInANewProcessIsAFirstSnapshot) {
    (void)snapshotRef("Save");
    ASSERT_EQ(process({"diff", "--app", "MockEditor"}), 0);
    const Json data = out.document()["data"];
    EXPECT_EQ(data.value("base_snapshot_id", "x"), "");
    EXPECT_NE(data.value("summary", "").find("No prior snapshot to diff against."), std::string::npos);
}

TEST_F(CLIRunnerMockDesktopTest, SessionsAndAuditThroughTheStores) {
    ASSERT_EQ(process({"takeover", "--session", "s2", "--by", "ann"}), 0);
    EXPECT_EQ(out.document()["data"].value("control_state", ""), "human_takeover");
    ASSERT_EQ(process({"session-status", "-s", "s2"}), 0);
    EXPECT_EQ(out.document()["data"].value("control_state", ""), "human_takeover");
    ASSERT_EQ(process({"release-takeover", "--session", "s2"}), 0);
    EXPECT_EQ(out.document()["data"].value("control_state", ""), "available");
    ASSERT_EQ(process({"audit-verify"}), 0);
    EXPECT_EQ(out.document()["data"], (Json{{"isValid", true}, {"eventCount", 0}}));
}

TEST_F(CLIRunnerMockDesktopTest, StandByDriversReportNoTrust) {
    // --mock without a driver of the caller's: the stand-by driver named "mock".
    out.clear();
    Args args = {"kestrane", "--mock", "status"};
    CLIRunner runner(nullptr, nullptr, out.outWriter(), out.errWriter(),
                     CLIRunnerHost{.environment = &env, .clock = &clock, .uid = ::getuid()});
    EXPECT_EQ(runner.execute(CommandLine(args)), 4);
    EXPECT_EQ(out.document()["data"].value("platform", ""), "mock");
    EXPECT_EQ(out.err.front(), "[INFO] Running with MockAccessibilityDriver (--mock engaged).");

    EXPECT_EQ(process({"list-apps"}, std::make_shared<UnverifiedAccessibilityDriver>("linux")), 1);
    EXPECT_EQ(out.document().value("ok", true), false);
}

}  // namespace
}  // namespace kestrane
