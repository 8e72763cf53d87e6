#include "crossevent.h"

#include <chrono>

namespace qorvil {

TCrossEvent::TCrossEvent(bool AManualReset, bool InitialState)
    : FManualReset(AManualReset), FSignaled(InitialState) {}

bool TCrossEvent::SetEvent() {
    {
        std::lock_guard lock(FMutex);
        FSignaled = true;
    }
    if (FManualReset) {
        FChanged.notify_all();
    } else {
        FChanged.notify_one();
    }
    return true;
}

bool TCrossEvent::ResetEvent() {
    std::lock_guard lock(FMutex);
    FSignaled = false;
    return true;
}

TWaitResult TCrossEvent::WaitFor(uint32_t Timeout) {
    std::unique_lock lock(FMutex);
    const auto signaled = [this] { return FSignaled; };
    if (Timeout == INFINITE) {
        FChanged.wait(lock, signaled);
    } else if (!FChanged.wait_for(lock, std::chrono::milliseconds(Timeout), signaled)) {
        return TWaitResult::wrTimeout;
    }
    if (!FManualReset) FSignaled = false;
    return TWaitResult::wrSignaled;
}

}  // namespace qorvil
