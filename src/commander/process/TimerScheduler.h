#pragma once
// One-shot timers behind an interface, so the process supervisor's lifetime
// watchdogs can be fired by a test without waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrane {

class TimerScheduler {
  public:
    using TimerId = uint64_t;
    virtual ~TimerScheduler() = default;
    // Runs `action` once, `delaySeconds` from now (a negative or NaN delay is
    // 0), on the scheduler's own thread. Never blocks.
    virtual TimerId schedule(double delaySeconds, std::function<void()> action) = 0;
    // After this returns the action will not start; one already running may
    // still be finishing. Unknown and spent ids are ignored. Never blocks, so
    // an action may cancel timers, its own included.
    virtual void cancel(TimerId id) = 0;
};

// One thread that runs the due actions one after the other, in deadline
// order, timed by the monotonic clock. Destruction drops the pending actions
// and joins the thread after the running one returns.
class ThreadTimerScheduler final : public TimerScheduler {
  public:
    ThreadTimerScheduler();
    ~ThreadTimerScheduler() override;
    ThreadTimerScheduler(const ThreadTimerScheduler&) = delete;
    ThreadTimerScheduler& operator=(const ThreadTimerScheduler&) = delete;

    TimerId schedule(double delaySeconds, std::function<void()> action) override;
    void cancel(TimerId id) override;

  private:
    using Deadline = std::chrono::steady_clock::time_point;
    struct Pending {
        Deadline deadline;
        std::function<void()> action;
    };
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::map<TimerId, Pending> pending_;
    TimerId nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

// A scheduler that runs nothing by itself: a test fires the timers, on its
// own thread. Pending actions are released at destruction unrun.
class ManualTimerScheduler final : public TimerScheduler {
  public:
    TimerId schedule(double delaySeconds, std::function<void()> action) override;
    void cancel(TimerId id) override;

    // The delays of the pending timers, in id order.
    [[nodiscard]] std::vector<double> pendingDelays() const;
    // Runs every pending action (in id order) and returns how many ran.
    size_t fireAll();

  private:
    struct Pending {
        double delay;
        std::function<void()> action;
    };
    mutable std::mutex lock_;
    std::map<TimerId, Pending> pending_;
    TimerId nextId_ = 1;
};

}  // namespace kestrane
