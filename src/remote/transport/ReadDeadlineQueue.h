#pragma once
// The read deadlines of a listener's connections that wait for their
// request: one timer serves them all, waiting for the earliest.
//
// An entry lives exactly as long as its connection waits: the connection
// takes it out when its request is in or when it closes, in whatever order
// that happens, so a connection that stays silent at the front holds only
// its own entry and no memory of the connections that came and went behind
// it. Not thread-safe: the caller holds its own lock around every call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrane {

class ReadDeadlineQueue {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Sets the deadline of connection `id` (replacing one it had).
    void add(uint64_t id, TimePoint at);
    // Forgets the deadline of `id`; false when it had none.
    bool remove(uint64_t id);
    // Takes out the connections whose deadline is at or before `now`,
    // earliest first (accept order on a tie).
    [[nodiscard]] std::vector<uint64_t> takeDue(TimePoint now);
    // The earliest deadline; nullopt when no connection waits.
    [[nodiscard]] std::optional<TimePoint> earliest() const;
    [[nodiscard]] size_t size() const { return byId_.size(); }
    [[nodiscard]] bool empty() const { return byId_.empty(); }

  private:
    void releaseIfEmpty();

    std::set<std::pair<TimePoint, uint64_t>> order_;
    std::unordered_map<uint64_t, TimePoint> byId_;
};

}  // namespace kestrane
