#pragma once
// Wall time and the injectable clock.

#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// Seconds since 1970 from CLOCK_REALTIME.
[[nodiscard]] double wallClockNow();

// The source of "now" for everything that expires or times. Injected; tests use
// ManualClock and never sleep.
class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual double now() const = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] double now() const override { return wallClockNow(); }
    // A shared instance for production wiring.
    static const SystemClock& instance();
};

// A clock that moves only when told. Not thread-safe for concurrent set/advance.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}
    [[nodiscard]] double now() const override { return now_; }
    void set(double t) { now_ = t; }
    void advance(double seconds) { now_ += seconds; }

private:
    double now_;
};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; the fraction of the second is dropped
// (rounded down, so -0.5 is 1969-12-31T23:59:59Z). NaN is read as 0 and times
// outside the years 0001-9999 are clamped to them.
[[nodiscard]] std::string iso8601(double secondsSince1970);
// Parses "YYYY-MM-DDTHH:MM:SS" with optional ".fraction", then a required zone:
// "Z" or "+hh:mm" / "-hh:mm". Dates and times are range-checked (no leap second).
[[nodiscard]] std::optional<double> parseIso8601(std::string_view text);

}  // namespace kestrane
