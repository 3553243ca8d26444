#pragma once
// A hand-driven executor and clock, and a view that records what the
// approval controller asked of it, for the approval window's tests.

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ApprovalHUDView.h"
#include "platform/SerialExecutor.h"
#include "support/MonotonicClock.h"

namespace kestrane::platform::testing {

class ManualMonotonicClock final : public MonotonicClock {
  public:
    double now = 1.0;
    [[nodiscard]] double seconds() const override { return now; }
};

// Runs nothing by itself: runReady() runs the queued tasks and the delayed
// ones whose time on `clock` has come, in order, until none is left.
class ManualSerialExecutor final : public SerialExecutor {
  public:
    explicit ManualSerialExecutor(ManualMonotonicClock& clock) : clock_(clock) {}

    void post(std::function<void()> task) override { ready_.push_back(std::move(task)); }
    void postAfter(double delaySeconds, std::function<void()> task) override {
        delayed_.emplace(clock_.now + delaySeconds, std::move(task));
    }

    size_t runReady() {
        size_t ran = 0;
        for (;;) {
            while (!delayed_.empty() && delayed_.begin()->first <= clock_.now) {
                ready_.push_back(std::move(delayed_.begin()->second));
                delayed_.erase(delayed_.begin());
            }
            if (ready_.empty()) return ran;
            std::function<void()> task = std::move(ready_.front());
            ready_.erase(ready_.begin());
            task();
            ++ran;
        }
    }
    // Moves the clock on and runs what became due.
    size_t advance(double seconds) {
        clock_.now += seconds;
        return runReady();
    }
    [[nodiscard]] size_t pending() const { return ready_.size() + delayed_.size(); }

  private:
    ManualMonotonicClock& clock_;
    std::vector<std::function<void()>> ready_;
    std::multimap<double, std::function<void()>> delayed_;
};

// Keeps the panels it was asked to show and logs every call as text
// ("show 1", "status 1 red <text>", "status 1 <text>", "waiting 1 <text>",
// "enable 1", "disable 1", "beep 1", "close 1"). Unless told otherwise,
// reports each panel's target as seen whole as soon as it is shown, as a
// view does for a target that fits.
class FakeApprovalHUDView final : public ApprovalHUDView {
  public:
    ApprovalHUDViewEvents* events = nullptr;
    std::map<uint64_t, ApprovalPanelContent> open;  // shown and not closed
    std::vector<std::string> log;
    bool reportsTargetSeen = true;

    void setEvents(ApprovalHUDViewEvents* sink) override { events = sink; }
    void showPanel(const ApprovalPanelContent& content) override {
        open[content.panelId] = content;
        log.push_back("show " + std::to_string(content.panelId));
        if (events && reportsTargetSeen)
            events->targetSeen(content.panelId, 0, std::numeric_limits<double>::infinity());
    }
    void setStatus(uint64_t panelId, const std::string& text, bool isError) override {
        if (auto found = open.find(panelId); found != open.end()) found->second.status = text;
        log.push_back("status " + std::to_string(panelId) + (isError ? " red " : " ") + text);
    }
    void setWaiting(uint64_t panelId, const std::string& text, size_t queued) override {
        if (auto found = open.find(panelId); found != open.end()) {
            found->second.waiting = text;
            found->second.queued = queued;
        }
        log.push_back("waiting " + std::to_string(panelId) + " " + text);
    }
    void setApproveEnabled(uint64_t panelId, bool enabled) override {
        log.push_back((enabled ? "enable " : "disable ") + std::to_string(panelId));
    }
    void beep(uint64_t panelId) override { log.push_back("beep " + std::to_string(panelId)); }
    void closePanel(uint64_t panelId) override {
        open.erase(panelId);
        log.push_back("close " + std::to_string(panelId));
    }
};

}  // namespace kestrane::platform::testing
