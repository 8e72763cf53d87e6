#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/mainthread.h"
#include "mainthreadpump.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;

TEST(MainThreadQueue, TestsRunInTheMainThread) { EXPECT_TRUE(IsMainThread()); }

TEST(MainThreadQueue, SynchronizeInTheMainThreadRunsAtOnce) {
    bool ran = false;
    EXPECT_TRUE(Synchronize([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(MainThreadQueue, SynchronizeFromAnotherThreadRunsInMainThreadWhileItWaits) {
    std::atomic<bool> ranInMain{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        EXPECT_FALSE(IsMainThread());
        Synchronize([&] { ranInMain = IsMainThread(); });
        returned = true;
    });
    // The worker blocks in Synchronize until the main thread, waiting here, runs its call.
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(ranInMain);
}

TEST(MainThreadQueue, CheckSynchronizeWakesWhenACallArrives) {
    std::atomic<bool> ran{false};
    std::thread worker([&] { Synchronize([&] { ran = true; }); });
    // One wait far longer than the call takes to come: it must end because the call came, not
    // because its time ran out (after which the call would run all the same).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ran && std::chrono::steady_clock::now() < deadline) {
        CheckSynchronize(std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
    }
    EXPECT_LT(std::chrono::steady_clock::now(), deadline)
        << "the call's arrival did not wake the waiting main thread";
    EXPECT_TRUE(ran);
    // Whatever happened, the worker is let go.
    test::PumpMainThreadUntil([&] { return ran.load(); });
    worker.join();
}

TEST(MainThreadQueue, SynchronizeHandsTheCallsExceptionToItsCaller) {
    std::atomic<bool> caught{false};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            Synchronize([] { throw std::runtime_error("handler failed"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "handler failed";
        }
        done = true;
    });
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(caught);
}

TEST(MainThreadQueue, AsyncCallsRunInQueueOrder) {
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) QueueAsyncCall([&order, i] { order.push_back(i); }, nullptr);
    });
    worker.join();
    test::DrainMainThread();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainThreadQueue, RemovedCallsOfADestroyedTargetNeverRun) {
    int doomed = 0;
    int survivor = 0;
    std::vector<const char*> ran;
    QueueAsyncCall([&] { ran.push_back("doomed 1"); }, &doomed);
    QueueAsyncCall([&] { ran.push_back("survivor"); }, &survivor);
    QueueAsyncCall([&] { ran.push_back("doomed 2"); }, &doomed);
    RemoveAsyncCalls(&doomed);
    test::DrainMainThread();
    EXPECT_EQ(ran, (std::vector<const char*>{"survivor"}));
}

TEST(MainThreadQueue, ACallThatDestroysATargetStopsItsLaterCallsInTheSameDrain) {
    int target = 0;
    std::vector<const char*> ran;
    QueueAsyncCall(
        [&] {
            ran.push_back("destroyer");
            RemoveAsyncCalls(&target);
        },
        nullptr);
    QueueAsyncCall([&] { ran.push_back("late call of the destroyed target"); }, &target);
    CheckSynchronize();
    EXPECT_EQ(ran, (std::vector<const char*>{"destroyer"}));
}

TEST(MainThreadQueue, RemovingATargetKeepsSynchronizeCallersServed) {
    std::atomic<bool> queued{false};
    std::atomic<bool> done{false};
    SetMainThreadWakeUpHook([&] { queued = true; });
    std::thread worker([&] {
        Synchronize([] {});
        done = true;
    });
    EXPECT_TRUE(test::WaitWithoutPumping([&] { return queued.load(); }))
        << "the wake-up hook never heard of the call";
    SetMainThreadWakeUpHook(nullptr);
    // A Synchronize call has no target; removing the null target must not strand its caller.
    RemoveAsyncCalls(nullptr);
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return done.load(); }));
    worker.join();
}

TEST(MainThreadQueue, WakeUpHookIsCalledForEveryQueuedCall) {
    std::atomic<int> wakeUps{0};
    SetMainThreadWakeUpHook([&] { ++wakeUps; });
    std::thread worker([] { QueueAsyncCall([] {}, nullptr); });
    worker.join();
    QueueAsyncCall([] {}, nullptr);
    SetMainThreadWakeUpHook(nullptr);
    test::DrainMainThread();
    EXPECT_EQ(wakeUps, 2);
}

TEST(MainThreadQueue, WaitServingMainThreadLetsAWaitingThreadFinish) {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        Synchronize([] {});
        finished = true;
    });
    WaitServingMainThread([&] { return finished.load(); });
    worker.join();
}

TEST(MainThreadQueue, CheckSynchronizeOutsideTheMainThreadIsRefused) {
    std::atomic<bool> refused{false};
    std::thread worker([&] {
        try {
            CheckSynchronize();
        } catch (const std::exception&) {
            refused = true;
        }
    });
    worker.join();
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace qorvil
