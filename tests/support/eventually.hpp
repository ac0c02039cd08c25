#pragma once
// Polls a condition until it holds or the time is up; true when it held.
// The condition is asked once more at the end, so a slow last poll still counts.

#include <chrono>
#include <thread>

namespace vesk::testing {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

}  // namespace vesk::testing
