#pragma once
// One serial queue of work with delayed work: the thread that owns the
// approval window's state. Tasks run one at a time, in the order they were
// posted (a delayed task when its delay has passed, in deadline order).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrane::platform {

class SerialExecutor {
  public:
    virtual ~SerialExecutor() = default;
    // Queues `task`. Never blocks; may be called from any thread, a task of
    // this executor included. After the executor stopped, dropped.
    virtual void post(std::function<void()> task) = 0;
    // Queues `task` to run `delaySeconds` from now (negative or NaN: 0).
    virtual void postAfter(double delaySeconds, std::function<void()> task) = 0;
};

// A thread of its own. Destruction drops the queued and delayed tasks and
// joins the thread after the running task returns; it must not happen on
// the executor's own thread.
class ThreadSerialExecutor final : public SerialExecutor {
  public:
    ThreadSerialExecutor();
    ~ThreadSerialExecutor() override;
    ThreadSerialExecutor(const ThreadSerialExecutor&) = delete;
    ThreadSerialExecutor& operator=(const ThreadSerialExecutor&) = delete;

    void post(std::function<void()> task) override;
    void postAfter(double delaySeconds, std::function<void()> task) override;

  private:
    using Deadline = std::chrono::steady_clock::time_point;
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::multimap<Deadline, std::function<void()>> delayed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestrane::platform
