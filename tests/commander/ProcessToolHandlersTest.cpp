#include "commander/tools/ProcessToolHandlers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "commander/ProcessTestSupport.h"
#include "commander/tools/CommanderMCPToolPack.h"
#include "governance/ApprovalStore.h"
#include "mock/MockCommanderDriver.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::outcome;
using testing::TempDir;

class ProcessToolHandlersTest : public ::testing::Test {
  protected:
    ProcessToolHandlersTest() {
        ::mkdir(root.c_str(), 0700);
        ::mkdir((dir / "tmp").c_str(), 0700);
        environment.set("HOME", dir / "home");
        environment.set("TMPDIR", dir / "tmp");
        environment.set("KESTRANE_CONFIG_DIR", dir / "config");
        store = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(dir / "tickets"), 900,
                                                clock, ::getuid());
    }

    std::unique_ptr<CommanderMCPToolPack> pack(bool autoApprove) {
        const CommanderProfileConfig config =
            CommanderProfileConfig::make({root}, false, autoApprove, std::nullopt, 8, "default", false, false, true,
                                         ProcessSandboxMode::disabled, false, false);
        const CommanderPackHost host{
            .environment = &environment, .clock = &clock, .uid = ::getuid(), .processTimers = timers};
        return std::make_unique<CommanderMCPToolPack>(config, std::make_shared<MockCommanderDriver>(), store, nullptr,
                                                      nullptr, nullptr, host);
    }

    // The data of a successful call.
    static Json data(CommanderMCPToolPack& p, const std::string& tool, const Json& args) {
        const Json answer = p.dispatchTool(tool, args);
        EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
        EXPECT_EQ(answer.value("command", ""), tool);
        return answer.value("data", Json());
    }

    TempDir dir{"proctools"};
    std::string root = dir / "root";
    MapEnvironment environment;
    ManualClock clock;
    std::shared_ptr<ManualTimerScheduler> timers = std::make_shared<ManualTimerScheduler>();
    std::shared_ptr<ApprovalStore> store;
};

TEST_F(ProcessToolHandlersTest, StartArgumentsTakeTheirDefaultsWhenAbsentOrMistyped) {
    auto p = pack(true);
    struct Case {
        std::string label;
        Json args;
        std::vector<std::string> arguments;
        bool pty;
        double ttl;
    };
    const std::vector<Case> cases = {
        // cat waits on its open input, so each lifetime timer stays pending.
        {"all defaults", Json{{"executable", "cat"}}, {}, false, 300},
        {"a list holding a number is empty", Json{{"executable", "cat"}, {"arguments", Json::array({"x", 1})}}, {},
         false, 300},
        {"mistyped switches and directory", Json{{"executable", "cat"}, {"pty", "yes"}, {"cwd", 5}}, {}, false, 300},
        {"given values", Json{{"executable", "cat"}, {"arguments", {"-"}}, {"pty", true}, {"ttl_seconds", 42}},
         {"-"}, true, 42},
        {"a fraction truncates", Json{{"executable", "cat"}, {"ttl_seconds", 2.9}}, {}, false, 2},
        {"a lifetime below one", Json{{"executable", "cat"}, {"ttl_seconds", -3}}, {}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Json snapshot = data(*p, "proc_start", c.args);
        EXPECT_EQ(snapshot["arguments"].get<std::vector<std::string>>(), c.arguments);
        EXPECT_EQ(snapshot["isPTY"], c.pty);
        EXPECT_EQ(snapshot["isRunning"], true);
        EXPECT_EQ(timers->pendingDelays(), std::vector<double>{c.ttl});
        // The kill closes cat's input before it signals: either may end it.
        EXPECT_EQ(data(*p, "proc_kill", Json{{"proc_session_id", snapshot["procSessionId"]}})["isRunning"], false);
    }
}

TEST_F(ProcessToolHandlersTest, TheOtherToolsReadTheirArgumentsInOrder) {
    auto p = pack(true);
    const std::string missingId =
        "MISSING_ARGUMENT: Missing required argument 'proc_session_id'. Usage: Parameter 'proc_session_id' is "
        "required. Next: pass that argument and retry.";
    EXPECT_EQ(outcome([&] { (void)p->dispatchTool("proc_stdin", Json::object()); }), missingId);
    EXPECT_EQ(outcome([&] { (void)p->dispatchTool("proc_kill", Json{{"proc_session_id", 7}}); }), missingId);
    EXPECT_EQ(outcome([&] { (void)p->dispatchTool("proc_start", Json{{"arguments", {"x"}}}); }).substr(0, 57),
              "MISSING_ARGUMENT: Missing required argument 'executable'.");

    const Json started = data(*p, "proc_start", Json{{"executable", "echo"}, {"arguments", {"hello"}}});
    const std::string id = started["procSessionId"];
    ASSERT_TRUE(testing::waitForExit(started["pgid"].get<pid_t>()));  // the guard, which ends after the program
    Json status;
    for (int i = 0; i < 100; ++i) {
        status = data(*p, "proc_status", Json{{"proc_session_id", id}, {"cursor_offset", 2}});
        if (!status["isRunning"].get<bool>() && status["outputText"] == "llo\n") break;
    }
    EXPECT_EQ(status["outputText"], "llo\n");
    EXPECT_EQ(status["exitCode"], 0);
    // Once a read has returned the ended child's output to its end (the one
    // above, or this one when the reader had not quite finished), the output is
    // freed and counts as dropped.
    (void)data(*p, "proc_status", Json{{"proc_session_id", id}, {"cursor_offset", 2}});
    status = data(*p, "proc_status", Json{{"proc_session_id", id}, {"cursor_offset", -1}});
    EXPECT_EQ(status["outputText"], "");
    EXPECT_EQ(status["droppedBytes"], 6);
    EXPECT_EQ(status["nextOffset"], 6);
    // Another session sees nothing; the listing is wrapped and carries no output.
    EXPECT_EQ(data(*p, "proc_list", Json{{"session_id", "other"}}), (Json{{"processes", Json::array()}}));
    const Json listed = data(*p, "proc_list", Json::object())["processes"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("outputText"));
    EXPECT_EQ(listed[0]["nextOffset"], 6);
    // proc_kill needs no ticket and ignores one.
    EXPECT_EQ(data(*p, "proc_kill", Json{{"proc_session_id", id}, {"approval_ticket", "bogus"}})["exitCode"], 0);
}

TEST_F(ProcessToolHandlersTest, AStartWithoutAutoApprovalAnswersWithATicket) {
    auto p = pack(false);
    const Json pending = p->dispatchTool("proc_start", Json{{"executable", "ls"}, {"arguments", {"-la"}}});
    EXPECT_EQ(pending["status"], "approval_required");
    EXPECT_EQ(pending["ok"], false);
    EXPECT_EQ(pending["action"], "proc_start");
    EXPECT_EQ(data(*p, "proc_list", Json::object())["processes"].size(), 0u);
}

}  // namespace
}  // namespace kestrane
