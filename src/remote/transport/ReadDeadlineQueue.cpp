#include "remote/transport/ReadDeadlineQueue.h"

namespace kestrane {

void ReadDeadlineQueue::add(uint64_t id, TimePoint at) {
    const auto [found, inserted] = byId_.try_emplace(id, at);
    if (!inserted) {
        order_.erase({found->second, id});
        found->second = at;
    }
    order_.emplace(at, id);
}

bool ReadDeadlineQueue::remove(uint64_t id) {
    const auto found = byId_.find(id);
    if (found == byId_.end()) return false;
    order_.erase({found->second, id});
    byId_.erase(found);
    releaseIfEmpty();
    return true;
}

std::vector<uint64_t> ReadDeadlineQueue::takeDue(TimePoint now) {
    std::vector<uint64_t> due;
    while (!order_.empty() && order_.begin()->first <= now) {
        const uint64_t id = order_.begin()->second;
        order_.erase(order_.begin());
        byId_.erase(id);
        due.push_back(id);
    }
    releaseIfEmpty();
    return due;
}

void ReadDeadlineQueue::releaseIfEmpty() {
    // A queue that held a burst gives its bucket array back once it is empty.
    if (byId_.empty() && byId_.bucket_count() > 64) std::unordered_map<uint64_t, TimePoint>().swap(byId_);
}

std::optional<ReadDeadlineQueue::TimePoint> ReadDeadlineQueue::earliest() const {
    if (order_.empty()) return std::nullopt;
    return order_.begin()->first;
}

}  // namespace kestrane
