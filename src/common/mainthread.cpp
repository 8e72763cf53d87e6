#include "mainthread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "exceptions.h"

namespace qorvil {

namespace {

// A Synchronize caller waits on this until the main thread has run its call.
struct TSyncWaiter {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    std::exception_ptr Error;
};

struct TQueuedCall {
    std::function<void()> Call;
    uint64_t Sequence = 0;
    const void* Target = nullptr;         // async calls only
    std::shared_ptr<TSyncWaiter> Waiter;  // Synchronize calls only
};

class TMainThreadQueue {
public:
    bool Enqueue(TQueuedCall Item) {
        std::function<void()> hook;
        {
            std::lock_guard lock(FMutex);
            if (FShuttingDown) return false;
            Item.Sequence = ++FLastSequence;
            FCalls.push_back(std::move(Item));
            hook = FWakeUpHook;
        }
        FArrived.notify_all();
        if (hook) hook();
        return true;
    }

    void RemoveTarget(const void* Target) {
        std::lock_guard lock(FMutex);
        std::erase_if(FCalls,
                      [Target](const TQueuedCall& c) { return !c.Waiter && c.Target == Target; });
    }

    // Waits up to Timeout for a call to arrive; answers the sequence number of the newest call
    // queued by then, the last one this drain may run.
    uint64_t WaitForCalls(std::chrono::milliseconds Timeout) {
        std::unique_lock lock(FMutex);
        if (Timeout.count() > 0) {
            FArrived.wait_for(lock, Timeout, [this] { return !FCalls.empty(); });
        }
        return FLastSequence;
    }

    // Calls are taken one at a time, so that a call removed by the one running before it (its
    // target destroyed) never runs.
    std::optional<TQueuedCall> TakeNext(uint64_t UpToSequence) {
        std::lock_guard lock(FMutex);
        if (FCalls.empty() || FCalls.front().Sequence > UpToSequence) return std::nullopt;
        TQueuedCall item = std::move(FCalls.front());
        FCalls.pop_front();
        return item;
    }

    void BeginShutdown() {
        std::lock_guard lock(FMutex);
        FShuttingDown = true;
    }

    bool ShuttingDown() {
        std::lock_guard lock(FMutex);
        return FShuttingDown;
    }

    void SetWakeUpHook(std::function<void()> Hook) {
        std::lock_guard lock(FMutex);
        FWakeUpHook = std::move(Hook);
    }

private:
    std::mutex FMutex;
    std::condition_variable FArrived;
    std::deque<TQueuedCall> FCalls;
    uint64_t FLastSequence = 0;
    bool FShuttingDown = false;
    std::function<void()> FWakeUpHook;
};

TMainThreadQueue& Queue() {
    static TMainThreadQueue queue;
    return queue;
}

// Recorded during static initialisation, which runs on the thread the process started on.
const std::thread::id MainThreadId = std::this_thread::get_id();

void RunQueued(TQueuedCall& Item) {
    if (!Item.Waiter) {
        Item.Call();
        return;
    }
    std::exception_ptr error;
    try {
        Item.Call();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(Item.Waiter->Mutex);
        // Moved, not copied: the caller ends up holding the only reference to the exception.
        Item.Waiter->Error = std::move(error);
        Item.Waiter->Finished = true;
    }
    Item.Waiter->Done.notify_all();
}

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == MainThreadId; }

bool Synchronize(const std::function<void()>& Call) {
    if (IsMainThread()) {
        Call();
        return true;
    }
    auto waiter = std::make_shared<TSyncWaiter>();
    if (!Queue().Enqueue({.Call = Call, .Waiter = waiter})) return false;
    std::exception_ptr error;
    {
        std::unique_lock lock(waiter->Mutex);
        waiter->Done.wait(lock, [&] { return waiter->Finished; });
        error = std::exchange(waiter->Error, nullptr);
    }
    if (error) std::rethrow_exception(error);
    return true;
}

void QueueAsyncCall(std::function<void()> Call, const void* Target) {
    Queue().Enqueue({.Call = std::move(Call), .Target = Target, .Waiter = nullptr});
}

void RemoveAsyncCalls(const void* Target) { Queue().RemoveTarget(Target); }

bool CheckSynchronize(std::chrono::milliseconds Timeout) {
    if (!IsMainThread()) throw Exception("CheckSynchronize must be called in the main thread");
    const uint64_t last = Queue().WaitForCalls(Timeout);
    // An exception of one async call must not strand the Synchronize callers queued behind it:
    // the rest still run before it propagates.
    std::exception_ptr firstError;
    bool ran = false;
    while (std::optional<TQueuedCall> item = Queue().TakeNext(last)) {
        ran = true;
        try {
            RunQueued(*item);
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (firstError) std::rethrow_exception(firstError);
    return ran;
}

void WaitServingMainThread(const std::function<bool()>& Done) {
    constexpr std::chrono::milliseconds Step(1);
    const bool serve = IsMainThread();
    while (!Done()) {
        if (serve) {
            CheckSynchronize(Step);
        } else {
            std::this_thread::sleep_for(Step);
        }
    }
}

void BeginShutdown() { Queue().BeginShutdown(); }

bool ShuttingDown() { return Queue().ShuttingDown(); }

void SetMainThreadWakeUpHook(std::function<void()> Hook) { Queue().SetWakeUpHook(std::move(Hook)); }

}  // namespace qorvil
