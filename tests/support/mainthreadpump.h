#pragma once
// Tests play the main thread's event loop themselves.

#include <chrono>
#include <functional>

namespace qorvil::test {

// Runs queued main-thread calls until Done answers true or Limit passes; answers Done().
// The limit only keeps a broken test from hanging; no test measures time with it.
bool PumpMainThreadUntil(const std::function<bool()>& Done,
                         std::chrono::milliseconds Limit = std::chrono::seconds(10));

// Waits without running main-thread calls (where the test deliberately leaves them queued, or
// another thread is watched) until Done answers true or Limit passes; answers Done(). The limit
// only keeps a broken test from hanging.
bool WaitWithoutPumping(const std::function<bool()>& Done,
                        std::chrono::milliseconds Limit = std::chrono::seconds(10));

// Runs queued main-thread calls until none arrives for Quiet, or Limit has passed (a tag
// scanned every millisecond never lets the queue stay quiet).
void DrainMainThread(std::chrono::milliseconds Quiet = std::chrono::milliseconds(20),
                     std::chrono::milliseconds Limit = std::chrono::seconds(2));

}  // namespace qorvil::test
