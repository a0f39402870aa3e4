// SPDX-License-Identifier: MIT
// Waiting for a condition with a deadline, for tests that cannot wait on a signal or a condition variable.
#pragma once

#include <chrono>
#include <thread>

namespace sayquill::test {

/// Checks `done` every `step` until it holds or `limit` passes; gives whether it held.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace sayquill::test
