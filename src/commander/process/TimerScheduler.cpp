#include "commander/process/TimerScheduler.h"

#include <cmath>

namespace kestrane {

namespace {

std::chrono::steady_clock::duration delayOf(double seconds) {
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    // A year is far beyond every lifetime the supervisor allows.
    const double bounded = std::min(seconds, 365.0 * 86400.0);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

}  // namespace

ThreadTimerScheduler::ThreadTimerScheduler() : thread_([this] { run(); }) {}

ThreadTimerScheduler::~ThreadTimerScheduler() {
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

TimerScheduler::TimerId ThreadTimerScheduler::schedule(double delaySeconds, std::function<void()> action) {
    TimerId id = 0;
    {
        const std::lock_guard guard(lock_);
        id = nextId_++;
        pending_.emplace(id, Pending{std::chrono::steady_clock::now() + delayOf(delaySeconds), std::move(action)});
    }
    wake_.notify_all();
    return id;
}

void ThreadTimerScheduler::cancel(TimerId id) {
    std::function<void()> released;  // destroyed outside the lock
    const std::lock_guard guard(lock_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    released = std::move(it->second.action);
    pending_.erase(it);
}

void ThreadTimerScheduler::run() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        auto next = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (next == pending_.end() || it->second.deadline < next->second.deadline) next = it;
        }
        if (next == pending_.end()) {
            wake_.wait(guard);
            continue;
        }
        // A copy: a cancel while this thread waits frees the map node.
        const Deadline deadline = next->second.deadline;
        if (std::chrono::steady_clock::now() < deadline) {
            wake_.wait_until(guard, deadline);
            continue;  // something may have been added, cancelled or stopped
        }
        std::function<void()> action = std::move(next->second.action);
        pending_.erase(next);
        guard.unlock();
        action();
        action = nullptr;
        guard.lock();
    }
    std::map<TimerId, Pending> dropped;
    dropped.swap(pending_);
    guard.unlock();
}

TimerScheduler::TimerId ManualTimerScheduler::schedule(double delaySeconds, std::function<void()> action) {
    const std::lock_guard guard(lock_);
    const TimerId id = nextId_++;
    pending_.emplace(id, Pending{delaySeconds, std::move(action)});
    return id;
}

void ManualTimerScheduler::cancel(TimerId id) {
    std::function<void()> released;
    const std::lock_guard guard(lock_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    released = std::move(it->second.action);
    pending_.erase(it);
}

std::vector<double> ManualTimerScheduler::pendingDelays() const {
    const std::lock_guard guard(lock_);
    std::vector<double> out;
    for (const auto& [id, pending] : pending_) out.push_back(pending.delay);
    return out;
}

size_t ManualTimerScheduler::fireAll() {
    std::map<TimerId, Pending> due;
    {
        const std::lock_guard guard(lock_);
        due.swap(pending_);
    }
    for (auto& [id, pending] : due) pending.action();
    return due.size();
}

}  // namespace kestrane
