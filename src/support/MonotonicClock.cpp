#include "support/MonotonicClock.h"

#include <ctime>

namespace kestrane {

double SystemMonotonicClock::seconds() const {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const SystemMonotonicClock& SystemMonotonicClock::instance() {
    static const SystemMonotonicClock clock;
    return clock;
}

}  // namespace kestrane
