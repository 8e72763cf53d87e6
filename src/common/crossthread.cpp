/*
 * Runs a derived class's Execute on a pthread with a fixed stack size. WakeUp starts the thread
 * once and WaitFor joins it once; both take the same mutex. On start the thread records its kernel
 * id and applies the remembered priority as a nice value. An exception that escapes Execute
 * becomes a diagnostic line, and the thread then marks itself finished. Processor counting and a
 * yield helper sit alongside.
 */
#include "crossthread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "debugout.h"

namespace qorvil {

namespace {

// Per-thread nice values standing in for the priority classes: normal threads share the
// processor fairly, so the nearest sound thing is a nice level per class.
int NiceOf(TThreadPriority Priority) {
    // A lower nice value gives a larger share of the processor; values below 0 usually need
    // privilege.
    switch (Priority) {
        case TThreadPriority::tpIdle:
            return 19;
        case TThreadPriority::tpLowest:
            return 10;
        case TThreadPriority::tpLower:
            return 5;
        case TThreadPriority::tpNormal:
            return 0;
        case TThreadPriority::tpHigher:
            return -5;
        case TThreadPriority::tpHighest:
            return -10;
        case TThreadPriority::tpTimeCritical:
            return -15;
    }
    // Reached only by a value outside the enumerators, which is treated as normal.
    return 0;
}

}  // namespace

TCrossThread::TCrossThread(size_t StackSize) : FStackSize(StackSize) {}

TCrossThread::~TCrossThread() {
    // In the base destructor this virtual call reaches only TCrossThread::Terminate. WaitFor then
    // blocks until Execute returns, or returns at once for a thread never started.
    Terminate();
    WaitFor();
}

void TCrossThread::WakeUp() {
    std::lock_guard lock(FStartJoin);
    if (FStarted) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, FStackSize);
    const int error = pthread_create(&FHandle, &attr, &TCrossThread::ThreadMain, this);
    pthread_attr_destroy(&attr);
    // FStarted stays false when creation fails, so a later WakeUp can try again.
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    FStarted = true;
}

void TCrossThread::Terminate() { FTerminated.store(true, std::memory_order_release); }

void TCrossThread::WaitFor() {
    std::lock_guard lock(FStartJoin);
    // FJoined keeps a handle from being joined twice; under the lock, WaitFor cannot join while
    // WakeUp is still creating the thread.
    if (!FStarted || FJoined) return;
    pthread_join(FHandle, nullptr);
    FJoined = true;
}

void TCrossThread::SetPriority(TThreadPriority Priority) {
    FPriority.store(Priority);
    ApplyPriority();
}

void TCrossThread::ApplyPriority() {
    const pid_t tid = FKernelId.load();
    if (tid == 0) return;  // applied when the thread starts
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(FPriority.load()));
}

void* TCrossThread::ThreadMain(void* Self) {
    auto* thread = static_cast<TCrossThread*>(Self);
    // The id is stored before the priority is read. A SetPriority that runs concurrently either
    // stores its priority before this read or finds the id set, so the latest priority is always
    // applied.
    thread->FKernelId.store(gettid());
    thread->ApplyPriority();
    try {
        thread->Execute();
    } catch (const std::exception& e) {
        OutputDebugString(std::string("Thread ended by an exception: ") + e.what());
    } catch (...) {
        OutputDebugString("Thread ended by an unknown exception");
    }
    // Set after Execute has returned or thrown.
    thread->FFinished.store(true, std::memory_order_release);
    return nullptr;
}

int CountLowProcessorBits(const cpu_set_t& Mask) {
    int count = 0;
    for (int cpu = 0; cpu < 32; ++cpu) {
        if (CPU_ISSET(cpu, &Mask)) ++count;
    }
    return count;
}

int GetSystemThreadCount() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // With pid 0 the mask is the calling thread's affinity.
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) return CountLowProcessorBits(mask);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

void CrossThreadSwitch() {
    if (GetSystemThreadCount() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
        std::this_thread::yield();
    }
}

}  // namespace qorvil
