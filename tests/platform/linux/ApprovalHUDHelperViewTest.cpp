#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/SelfTargetGuard.h"
#include "platform/linux/ApprovalHUDHelperView.h"

namespace kestrane::platform::linux_host {
namespace {

// The helper's side played by a shell script on descriptor 3.
ApprovalHUDHelperView::Launch script(const std::string& body) {
    return {.program = "/bin/sh", .arguments = {"sh", "-c", body}, .readyTimeoutSeconds = 30};
}

// Collects reports; waits (bounded by the helper's own end) for a count.
class Collector final : public ApprovalHUDViewEvents {
  public:
    void panelShown(uint64_t panelId, double shownAt) override {
        add("shown " + std::to_string(panelId) + " " + std::to_string(shownAt));
    }
    void approveActivated(uint64_t panelId, const ApprovalInputFacts& facts) override {
        add("approve " + std::to_string(panelId) + (facts.hasCurrentEvent ? " event" : "") +
            (facts.isPhysicalHIDSource ? " physical" : "") + (facts.pointerMovedBySoftware ? " moved" : ""));
    }
    void rejectActivated(uint64_t panelId) override { add("reject " + std::to_string(panelId)); }
    void targetSeen(uint64_t panelId, size_t linesUnseen, double) override {
        add("target " + std::to_string(panelId) + " unseen " + std::to_string(linesUnseen));
    }
    void panelCovered(uint64_t panelId, bool covered, double) override {
        add("covered " + std::to_string(panelId) + (covered ? " yes" : " no"));
    }
    void othersWaiting(size_t count) override { add("others " + std::to_string(count)); }
    void viewLost(const std::string& reason) override { add("lost: " + reason); }

    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock guard(lock_);
        // Bounded: a helper that never answers fails the test, not the run.
        changed_.wait_for(guard, std::chrono::seconds(30), [&] { return seen_.size() >= count; });
        return seen_;
    }

  private:
    void add(std::string line) {
        std::lock_guard guard(lock_);
        seen_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

TEST(ApprovalHUDHelperView, AHelperThatCannotStartGivesItsReason) {
    struct Case {
        const char* name;
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {"its own reason",
         R"sh(printf '{"reason":"no X11 display (DISPLAY is not set)","type":"failed"}\n' >&3; exit 1)sh",
         "no X11 display (DISPLAY is not set)"},
        {"ended early", "exit 4", "the helper process ended before it was ready"},
        {"not one of ours", "printf 'hello\\n' >&3; read -r line <&3",
         "the helper process sent an unreadable line (not JSON: "},
        {"shown before ready", R"sh(printf '{"panel":1,"type":"reject"}\n' >&3; read -r line <&3)sh",
         "the helper process did not say it was ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = ApprovalHUDHelperView::start(script(c.body));
        ASSERT_TRUE(std::holds_alternative<std::string>(started));
        EXPECT_EQ(std::get<std::string>(started).substr(0, c.reason.size()), c.reason);
    }
    ApprovalHUDHelperView::Launch missing{.program = "/nonexistent/kestrane", .arguments = {"kestrane"}};
    auto started = ApprovalHUDHelperView::start(missing);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_EQ(std::get<std::string>(started),
              "starting the helper process failed: No such file or directory");
}

TEST(ApprovalHUDHelperView, CommandsGoOutReportsComeBackAndTheEndIsReportedOnce) {
    // Ready and the first half of a report in one write: the bytes after
    // "ready" must be kept. The report ends only once the panel is presented
    // (a whole report sent with "ready" could arrive before setEvents), then
    // the helper approves, rejects on the close and exits.
    const std::string body = R"sh(printf '{"type":"ready"}\n{"at":5.5,"panel":1,' >&3
while read -r line <&3; do
  case "$line" in
    *'"type":"present"'*) printf '"type":"shown"}\n{"panel":1,"seen":false,"type":"target","unseen":3}\n{"covered":true,"panel":1,"type":"covered"}\n{"at":5.7,"covered":false,"panel":1,"type":"covered"}\n{"at":5.75,"panel":1,"seen":true,"type":"target","unseen":0}\n{"at":6.0,"hasCurrentEvent":true,"keyboard":false,"panel":1,"physical":true,"softwareMotion":true,"type":"approve"}\n{"count":2,"type":"others"}\n' >&3 ;;
    *'"type":"close"'*) printf '{"panel":1,"type":"reject"}\n' >&3; exit 7 ;;
  esac
done)sh";
    auto started = ApprovalHUDHelperView::start(script(body));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ApprovalHUDHelperView>>(started))
        << std::get<std::string>(started);
    auto view = std::get<std::shared_ptr<ApprovalHUDHelperView>>(std::move(started));
    Collector collector;
    view->setEvents(&collector);
    view->showPanel(ApprovalPanelContent{
        .panelId = 1, .ticketId = "T-1", .title = "t", .rows = {{"Operator:", "x", false}}});
    view->setStatus(1, "s", true);
    view->closePanel(1);
    const std::vector<std::string> seen = collector.waitFor(9);
    EXPECT_EQ(seen, (std::vector<std::string>{"shown 1 5.500000", "target 1 unseen 3", "covered 1 yes",
                                              "covered 1 no", "target 1 unseen 0", "approve 1 event physical moved",
                                              "others 2", "reject 1",
                                              "lost: the helper process exited with status 7"}));
    view->setEvents(nullptr);
    // Writing to a helper that is gone is harmless.
    view->beep(1);
}

TEST(ApprovalHUDHelperView, DestroyingTheViewEndsTheHelper) {
    auto started = ApprovalHUDHelperView::start(
        script(R"sh(printf '{"type":"ready"}\n' >&3; while read -r line <&3; do :; done; exit 0)sh"));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ApprovalHUDHelperView>>(started));
    const pid_t pid = std::get<std::shared_ptr<ApprovalHUDHelperView>>(started)->helperPid();
    EXPECT_TRUE(SelfTargetGuard::isHelperProcess(pid)) << "the helper is this program for the guards";
    started = std::string();  // the view goes
    EXPECT_EQ(::kill(pid, 0), -1) << "the helper is reaped";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(SelfTargetGuard::isHelperProcess(pid));
}

}  // namespace
}  // namespace kestrane::platform::linux_host
