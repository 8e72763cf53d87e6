#pragma once
// Threads of the field stack: created suspended with a fixed stack size, started by WakeUp, ended
// by a termination request that Execute polls. Also the processor-count and yield helpers.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "component.h"

namespace qorvil {

enum class TThreadPriority {
    tpIdle,
    tpLowest,
    tpLower,
    tpNormal,
    tpHigher,
    tpHighest,
    tpTimeCritical
};

// Every thread of the drivers and ports runs on a 4 MiB stack.
inline constexpr size_t CrossThreadStackSize = 4194304;

class TCrossThread : public TObject {
public:
    explicit TCrossThread(size_t StackSize = CrossThreadStackSize);
    TCrossThread(const TCrossThread&) = delete;
    TCrossThread& operator=(const TCrossThread&) = delete;
    // Requests termination and waits for the thread. A derived class whose Execute uses its own
    // members must stop the thread in its own destructor, before those members go.
    ~TCrossThread() override;

    // Starts a thread that has not been started; does nothing afterwards.
    void WakeUp();

    // Asks Execute to end; derived classes add their own waking and waiting.
    virtual void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }

    // Waits until Execute has returned; returns at once for a thread never started.
    void WaitFor();
    // Whether Execute has returned (false for a thread never started).
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    bool Started() const { return FStarted.load(); }

    // Best effort: a priority the system refuses (raising one needs privilege) is remembered and
    // silently not applied.
    void SetPriority(TThreadPriority Priority);
    TThreadPriority Priority() const { return FPriority.load(); }

protected:
    virtual void Execute() = 0;

private:
    static void* ThreadMain(void* Self);
    void ApplyPriority();

    const size_t FStackSize;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
    std::atomic<pid_t> FKernelId{0};  // 0 until the thread runs
    std::mutex FStartJoin;            // serialises WakeUp and WaitFor
    pthread_t FHandle{};
    std::atomic<bool> FStarted{false};
    bool FJoined = false;
};

// Number of set bits among processors 0..31 of an affinity mask.
int CountLowProcessorBits(const cpu_set_t& Mask);

// Processors this process may run on (affinity bits 0..31); the system's count when the mask
// cannot be read.
int GetSystemThreadCount();

// Gives up the processor: a 1 ms sleep when fewer than two processors are usable (a plain yield
// would hand the processor straight back), otherwise a thread yield.
void CrossThreadSwitch();

}  // namespace qorvil
