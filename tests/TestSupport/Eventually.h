#pragma once
// Bounded wait (30 s, reached only when the test fails) for something another
// thread or process does. It polls every millisecond instead of spinning, so
// on a small machine it leaves the core to what it waits for.

#include <chrono>
#include <functional>
#include <thread>

namespace kestrane::testing {

inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace kestrane::testing
