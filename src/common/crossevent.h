#pragma once
// An event object: threads wait on it until another thread sets it. A manual-reset event stays set
// until cleared; an automatic-reset event releases one waiter and clears itself.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "component.h"

namespace qorvil {

enum class TWaitResult { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

// Timeout meaning "wait without limit".
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// A TObject so that it can travel where an object is expected (a packet's caller field).
class TCrossEvent : public TObject {
public:
    TCrossEvent(bool AManualReset, bool InitialState);
    TCrossEvent(const TCrossEvent&) = delete;
    TCrossEvent& operator=(const TCrossEvent&) = delete;

    // Both answer whether the event could be changed; with this implementation they always can.
    bool SetEvent();
    bool ResetEvent();

    // Waits until the event is set or Timeout milliseconds have passed (INFINITE: no limit).
    TWaitResult WaitFor(uint32_t Timeout);

    bool ManualReset() const { return FManualReset; }

private:
    // Whether the event is set now; taken by the waiter an automatic-reset event releases.
    bool TakeSignal();

    const bool FManualReset;
    // The state changes without the mutex, so that setting or clearing an event nobody waits
    // for takes no lock (a driver does both on every exchange). Waiters count themselves under
    // the mutex before they look at the state; a setter that finds one passes through the mutex
    // before waking it, so that no wake-up is lost.
    std::atomic<bool> FSignaled;
    std::atomic<int32_t> FWaiters{0};
    std::mutex FMutex;
    std::condition_variable FChanged;
};

}  // namespace qorvil
