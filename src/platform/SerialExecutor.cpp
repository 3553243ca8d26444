#include "platform/SerialExecutor.h"

#include <algorithm>
#include <cmath>

namespace kestrane::platform {

ThreadSerialExecutor::ThreadSerialExecutor() : thread_([this] { run(); }) {}

ThreadSerialExecutor::~ThreadSerialExecutor() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ThreadSerialExecutor::post(std::function<void()> task) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        ready_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void ThreadSerialExecutor::postAfter(double delaySeconds, std::function<void()> task) {
    if (!(delaySeconds > 0)) delaySeconds = 0;  // NaN too
    // A delay past what the clock can hold waits "forever" (a day is plenty
    // for a window that lives with the process).
    delaySeconds = std::min(delaySeconds, 86400.0);
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(delaySeconds));
    {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        delayed_.emplace(deadline, std::move(task));
    }
    wake_.notify_all();
}

void ThreadSerialExecutor::run() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (!ready_.empty()) {
            std::function<void()> task = std::move(ready_.front());
            ready_.pop_front();
            guard.unlock();
            task();
            task = nullptr;  // captured state goes before the lock is taken again
            guard.lock();
            continue;
        }
        if (delayed_.empty()) {
            wake_.wait(guard);
        } else {
            wake_.wait_until(guard, delayed_.begin()->first);
        }
    }
}

}  // namespace kestrane::platform
