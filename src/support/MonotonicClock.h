#pragma once
// Elapsed time for budgets and timeouts: seconds from CLOCK_MONOTONIC, which a
// change of the wall clock never moves. Injected wherever a budget is read, so
// tests drive it by hand and never sleep.

namespace kestrane {

class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    // Seconds since an arbitrary fixed point; never decreases.
    [[nodiscard]] virtual double seconds() const = 0;
};

class SystemMonotonicClock final : public MonotonicClock {
  public:
    [[nodiscard]] double seconds() const override;
    static const SystemMonotonicClock& instance();
};

}  // namespace kestrane
