#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/crossevent.h"
#include "common/crossthread.h"
#include "mainthreadpump.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;

TEST(CrossEvent, ManualResetReleasesEveryWaitUntilCleared) {
    TCrossEvent event(true, false);
    EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
    EXPECT_TRUE(event.SetEvent());
    EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_TRUE(event.ResetEvent());
    EXPECT_EQ(event.WaitFor(1), TWaitResult::wrTimeout);
}

TEST(CrossEvent, AutomaticResetReleasesOneWaitAndClearsItself) {
    TCrossEvent event(false, true);
    EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(CrossEvent, UnlimitedWaitEndsWhenAnotherThreadSets) {
    TCrossEvent event(false, false);
    std::thread setter([&] { event.SetEvent(); });
    EXPECT_EQ(event.WaitFor(INFINITE), TWaitResult::wrSignaled);
    setter.join();
}

// Waiters loop on one automatic-reset event while another thread sets it, once per round, at
// moments when a waiter may or may not be waiting yet: each set releases exactly one wait, none
// is lost and none is doubled.
TEST(CrossEvent, UnderContentionEachSetOfAnAutomaticResetEventReleasesExactlyOneWait) {
    constexpr int Rounds = 5000;
    for (const int waiters : {1, 2}) {
        SCOPED_TRACE(std::to_string(waiters) + " waiters");
        TCrossEvent event(false, false);
        std::atomic<int> sets{0};
        std::atomic<int> released{0};
        std::atomic<int> overshoots{0};
        std::atomic<bool> done{false};
        std::atomic<int> ended{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < waiters; ++w) {
            threads.emplace_back([&] {
                while (event.WaitFor(INFINITE) == TWaitResult::wrSignaled && !done.load()) {
                    if (++released > sets.load()) ++overshoots;
                }
                ++ended;
            });
        }
        bool lost = false;
        for (int round = 1; round <= Rounds && !lost; ++round) {
            ++sets;
            event.SetEvent();
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (released.load() < round && !lost) {
                lost = std::chrono::steady_clock::now() > deadline;
                std::this_thread::yield();
            }
        }
        EXPECT_FALSE(lost) << "a set released no wait, after " << released.load() << " sets";
        EXPECT_EQ(overshoots.load(), 0) << "a set released more than one wait";
        EXPECT_EQ(released.load(), sets.load());
        // Sets are not counted: the event is set again until every waiter has taken one to end.
        done = true;
        while (ended.load() < waiters) {
            event.SetEvent();
            std::this_thread::yield();
        }
        for (std::thread& t : threads) t.join();
    }
}

class TProbeThread : public TCrossThread {
public:
    ~TProbeThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<bool> Ran{false};
    std::atomic<size_t> StackSize{0};
    std::atomic<int> Loops{0};

protected:
    void Execute() override {
        Ran = true;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        StackSize = size;
        while (!Terminated()) {
            ++Loops;
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST(CrossThread, CreatedSuspendedRunsOnlyAfterWakeUpOnAFourMebibyteStack) {
    TProbeThread thread;
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(thread.Ran);
    EXPECT_FALSE(thread.Started());
    thread.WakeUp();
    thread.WakeUp();  // a second start does nothing
    EXPECT_TRUE(test::WaitWithoutPumping([&] { return thread.Loops > 0; }))
        << "the thread never ran";
    EXPECT_GE(thread.StackSize.load(), CrossThreadStackSize);
    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
}

TEST(CrossThread, ThreadNeverStartedIsReleasedWithoutWaiting) {
    TProbeThread thread;
    thread.Terminate();
    thread.WaitFor();
    EXPECT_FALSE(thread.Ran);
    EXPECT_FALSE(thread.Finished());
}

TEST(CrossThread, RefusedPriorityIsKeptAndTheThreadStillRuns) {
    TProbeThread thread;
    thread.SetPriority(TThreadPriority::tpTimeCritical);
    thread.WakeUp();
    thread.SetPriority(TThreadPriority::tpIdle);
    EXPECT_EQ(thread.Priority(), TThreadPriority::tpIdle);
    EXPECT_TRUE(test::WaitWithoutPumping([&] { return thread.Loops > 0; }))
        << "the thread never ran";
}

TEST(SystemThreadCount, CountsAffinityBitsZeroToThirtyOne) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(0, &mask);
    CPU_SET(2, &mask);
    EXPECT_EQ(CountLowProcessorBits(mask), 2);
    CPU_SET(40, &mask);  // beyond bit 31: not counted
    EXPECT_EQ(CountLowProcessorBits(mask), 2);
}

TEST(SystemThreadCount, FollowsTheCallersAffinity) {
    int seen = 0;
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        seen = GetSystemThreadCount();
        CrossThreadSwitch();  // with one processor it sleeps instead of spinning
    });
    pinned.join();
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace qorvil
