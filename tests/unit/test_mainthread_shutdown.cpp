// The shutting-down state is process-wide and final, so it has a test program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/mainthread.h"
#include "mainthreadpump.h"

namespace qorvil {
namespace {

TEST(MainThreadQueueShutdown, CallsQueuedBeforeShutdownStillRunLaterOnesAreRefused) {
    bool early = false;
    bool late = false;
    QueueAsyncCall([&] { early = true; }, nullptr);
    BeginShutdown();
    EXPECT_TRUE(ShuttingDown());
    QueueAsyncCall([&] { late = true; }, nullptr);

    std::atomic<bool> synchronized{true};
    std::atomic<bool> ranFromThread{false};
    std::thread worker([&] { synchronized = Synchronize([&] { ranFromThread = true; }); });
    worker.join();  // must not block: nothing would ever run the call

    test::DrainMainThread();
    EXPECT_TRUE(early);
    EXPECT_FALSE(late);
    EXPECT_FALSE(synchronized);
    EXPECT_FALSE(ranFromThread);
}

}  // namespace
}  // namespace qorvil
