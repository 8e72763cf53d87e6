#include "crossevent.h"

#include <chrono>

namespace qorvil {

TCrossEvent::TCrossEvent(bool AManualReset, bool InitialState)
    : FManualReset(AManualReset), FSignaled(InitialState) {}

bool TCrossEvent::SetEvent() {
    FSignaled.store(true);
    if (FWaiters.load() == 0) return true;
    // A waiter that counted itself has either not looked at the state yet (it holds the mutex,
    // and will find the event set) or waits already: after this pass it is woken.
    { std::lock_guard pass(FMutex); }
    if (FManualReset) {
        FChanged.notify_all();
    } else {
        FChanged.notify_one();
    }
    return true;
}

bool TCrossEvent::ResetEvent() {
    FSignaled.store(false);
    return true;
}

bool TCrossEvent::TakeSignal() {
    return FManualReset ? FSignaled.load() : FSignaled.exchange(false);
}

TWaitResult TCrossEvent::WaitFor(uint32_t Timeout) {
    std::unique_lock lock(FMutex);
    ++FWaiters;
    const auto signaled = [this] { return TakeSignal(); };
    bool taken = true;
    if (Timeout == INFINITE) {
        FChanged.wait(lock, signaled);
    } else {
        taken = FChanged.wait_for(lock, std::chrono::milliseconds(Timeout), signaled);
    }
    --FWaiters;
    return taken ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

}  // namespace qorvil
