#include "remote/transport/ReadDeadlineQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrane {
namespace {

using TimePoint = ReadDeadlineQueue::TimePoint;
using DueIds = std::vector<uint64_t>;

// Deadlines on the test's own clock: connection n was accepted at second n
// and waits 30 s for its request.
TimePoint deadlineAt(double secondsValue) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(secondsValue)));
}

struct DeadlineStep {
    enum Kind { add, remove, takeDue } kind;
    uint64_t id = 0;
    double time = 0;   // add: the deadline; takeDue: now
    DueIds due = {};      // takeDue: what comes out
    bool had = true;   // remove: whether the id had an entry
};

TEST(ReadDeadlineQueueTest, EntriesLeaveWithTheirConnectionsInAnyOrderAndDueOnesComeOutEarliestFirst) {
    struct Case {
        const char* name;
        std::vector<DeadlineStep> steps;
        size_t left;                      // entries at the end
        std::optional<double> earliest;   // the end's earliest deadline
    };
    const Case cases[] = {
        {"closing oldest first", {{DeadlineStep::add, 1, 31}, {DeadlineStep::add, 2, 32}, {DeadlineStep::add, 3, 33},
                                  {DeadlineStep::remove, 1}, {DeadlineStep::remove, 2}, {DeadlineStep::remove, 3}}, 0, std::nullopt},
        {"closing newest first", {{DeadlineStep::add, 1, 31}, {DeadlineStep::add, 2, 32}, {DeadlineStep::add, 3, 33},
                                  {DeadlineStep::remove, 3}, {DeadlineStep::remove, 2}, {DeadlineStep::remove, 1}}, 0, std::nullopt},
        {"closing from the middle out", {{DeadlineStep::add, 1, 31}, {DeadlineStep::add, 2, 32}, {DeadlineStep::add, 3, 33},
                                         {DeadlineStep::remove, 2}, {DeadlineStep::remove, 3}, {DeadlineStep::remove, 1}}, 0, std::nullopt},
        {"a silent front keeps only itself while the others close behind it",
         {{DeadlineStep::add, 1, 31}, {DeadlineStep::add, 2, 32}, {DeadlineStep::remove, 2}, {DeadlineStep::add, 3, 33}, {DeadlineStep::remove, 3},
          {DeadlineStep::add, 4, 34}, {DeadlineStep::remove, 4}},
         1, 31},
        {"the silent front comes out at its deadline, and nothing that closed comes with it",
         {{DeadlineStep::add, 1, 31}, {DeadlineStep::add, 2, 32}, {DeadlineStep::add, 3, 33}, {DeadlineStep::remove, 2},
          {DeadlineStep::takeDue, 0, 32.5, {1}}},
         1, 33},
        {"nothing is due before the earliest deadline", {{DeadlineStep::add, 1, 31}, {DeadlineStep::takeDue, 0, 30.9, {}}}, 1, 31},
        {"a deadline exactly now is due", {{DeadlineStep::add, 1, 31}, {DeadlineStep::takeDue, 0, 31, {1}}}, 0, std::nullopt},
        {"deadlines added out of order come out in deadline order",
         {{DeadlineStep::add, 2, 32}, {DeadlineStep::add, 1, 31}, {DeadlineStep::add, 3, 31}, {DeadlineStep::takeDue, 0, 40, {1, 3, 2}}}, 0,
         std::nullopt},
        {"a connection that comes out due is gone: closing it later finds nothing",
         {{DeadlineStep::add, 1, 31}, {DeadlineStep::takeDue, 0, 31, {1}}, {DeadlineStep::remove, 1, 0, {}, false}}, 0, std::nullopt},
        {"removing twice, or what never waited, finds nothing",
         {{DeadlineStep::add, 1, 31}, {DeadlineStep::remove, 1}, {DeadlineStep::remove, 1, 0, {}, false}, {DeadlineStep::remove, 9, 0, {}, false}},
         0, std::nullopt},
        {"a connection waiting again keeps one entry, at its new deadline",
         {{DeadlineStep::add, 1, 31}, {DeadlineStep::add, 2, 32}, {DeadlineStep::add, 1, 35}, {DeadlineStep::takeDue, 0, 33, {2}}}, 1, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadDeadlineQueue queue;
        for (const DeadlineStep& step : c.steps) {
            switch (step.kind) {
                case DeadlineStep::add: queue.add(step.id, deadlineAt(step.time)); break;
                case DeadlineStep::remove: EXPECT_EQ(queue.remove(step.id), step.had) << step.id; break;
                case DeadlineStep::takeDue: EXPECT_EQ(queue.takeDue(deadlineAt(step.time)), step.due) << step.time; break;
            }
        }
        EXPECT_EQ(queue.size(), c.left);
        EXPECT_EQ(queue.empty(), c.left == 0);
        const std::optional<TimePoint> earliest = queue.earliest();
        ASSERT_EQ(earliest.has_value(), c.earliest.has_value());
        if (earliest) {
            EXPECT_EQ(*earliest, deadlineAt(*c.earliest));
        }
    }
}

TEST(ReadDeadlineQueueTest, AChurnBehindASilentFrontLeavesNoEntryForAClosedConnection) {
    // One silent connection a second, and a thousand that connect and close
    // between each two: only the silent ones are left.
    ReadDeadlineQueue queue;
    uint64_t next = 0;
    std::vector<uint64_t> silent;
    for (int second = 0; second < 20; ++second) {
        silent.push_back(++next);
        queue.add(silent.back(), deadlineAt(second + 30.0));
        for (int i = 0; i < 1000; ++i) {
            const uint64_t id = ++next;
            queue.add(id, deadlineAt(second + 30.0 + i * 1e-4));
            ASSERT_TRUE(queue.remove(id));
        }
    }
    EXPECT_EQ(queue.size(), silent.size());
    EXPECT_EQ(queue.takeDue(deadlineAt(1000)), silent);
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace kestrane
