#include "commander/process/TimerScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>

namespace kestrane {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTimerSchedulerTest, DueActionsRunAndCancelledOnesNever) {
    std::atomic<int> cancelledRuns{0};
    {
        ThreadTimerScheduler scheduler;
        // Scheduled from the scheduler's own thread, which then goes on to
        // sleep until this far deadline: the cancel frees the timer while the
        // thread waits for it, and the next schedule wakes the thread.
        std::promise<TimerScheduler::TimerId> far;
        (void)scheduler.schedule(0, [&] { far.set_value(scheduler.schedule(300, [&] { ++cancelledRuns; })); });
        auto farId = far.get_future();
        ASSERT_EQ(farId.wait_for(30s), std::future_status::ready);
        const TimerScheduler::TimerId id = farId.get();
        scheduler.cancel(id);
        scheduler.cancel(id);      // spent ids are ignored
        scheduler.cancel(424242);  // unknown ones too

        // An action may cancel timers, its own included, without blocking.
        std::promise<TimerScheduler::TimerId> self;
        std::promise<void> ran;
        auto selfId = self.get_future().share();
        self.set_value(scheduler.schedule(std::nan(""), [&, selfId] {
            scheduler.cancel(selfId.get());
            ran.set_value();
        }));
        ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
        (void)scheduler.schedule(300, [&] { ++cancelledRuns; });  // dropped at destruction
    }
    EXPECT_EQ(cancelledRuns.load(), 0);
}

TEST(ManualTimerSchedulerTest, FiresOnlyWhatIsPending) {
    ManualTimerScheduler scheduler;
    int runs = 0;
    const auto first = scheduler.schedule(5, [&] { ++runs; });
    (void)scheduler.schedule(7, [&] { runs += 10; });
    scheduler.cancel(first);
    EXPECT_EQ(scheduler.pendingDelays(), std::vector<double>{7});
    EXPECT_EQ(scheduler.fireAll(), 1u);
    EXPECT_EQ(runs, 10);
    EXPECT_EQ(scheduler.fireAll(), 0u);
}

}  // namespace
}  // namespace kestrane
