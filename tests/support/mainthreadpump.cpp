/*
 * Bounded waits for tests: each loop checks its condition against a steady-clock deadline, either
 * running queued main-thread calls through CheckSynchronize or only sleeping 1 ms between checks.
 */
#include "mainthreadpump.h"

#include <thread>

#include "common/mainthread.h"

namespace qorvil::test {

bool PumpMainThreadUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        // Done is asked once more at the deadline, so a condition met during the last pump or
        // sleep still counts as success.
        if (std::chrono::steady_clock::now() >= deadline) return Done();
        CheckSynchronize(std::chrono::milliseconds(1));
    }
    return true;
}

bool WaitWithoutPumping(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= deadline) return Done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void DrainMainThread(std::chrono::milliseconds Quiet, std::chrono::milliseconds Limit) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (CheckSynchronize(Quiet) && std::chrono::steady_clock::now() < deadline) {
    }
}

}  // namespace qorvil::test
