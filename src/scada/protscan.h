#pragma once
// The scan thread of a protocol driver: the device loop. It calls the driver's scan step again and
// again and, between steps, carries out the queued scan writes, oldest first, handing each result
// to the update thread for delivery in the main thread.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/crossevent.h"
#include "common/crossthread.h"
#include "common/messagespool.h"
#include "scada/protocoltypes.h"

namespace qorvil {

class TScanUpdate;

class TScanThread : public TCrossThread {
public:
    // Created suspended; WakeUp starts it.
    explicit TScanThread(TScanUpdate* ScanUpdater);
    // Ends the loop and frees the writes still queued.
    ~TScanThread() override;

    // Blocks until the loop has started.
    void WaitInit();
    // Queues a scan write (the thread takes the record over). Raises "The thread is suspended?"
    // when the loop never started.
    void ScanWrite(TScanWriteRec* SWPkg);
    // Requests termination and waits for the loop to end, letting the main thread run pending
    // calls meanwhile (the partner update thread may be waiting for one).
    void Terminate() override;
    TWaitResult WaitEnd(uint32_t Timeout) { return FEnd.WaitFor(Timeout); }

    // Drops the queued and in-progress writes of the tag whose callbacks are bound to TagObject:
    // their results are never handed on.
    void DropWritesOf(const void* TagObject);

    TScanReadProc OnDoScanRead;
    TScanWriteProc OnDoScanWrite;
    uint32_t MinTimeOfScan() const { return FMinScan.load(); }
    void SetMinTimeOfScan(uint32_t V) { FMinScan.store(V); }

protected:
    void Execute() override;

private:
    // Milliseconds the loop waits when a step has nothing to read or fails.
    static constexpr int32_t IdlePause = 1;

    void CheckScanWriteCmd();
    // One call of the scan hook; answers its NeedSleep: > 0 wait that many milliseconds (or
    // until a write is queued), < 0 yield, 0 go on at once.
    int32_t ScanStep();
    TScanWriteRec* TakeOldestWrite();
    void HandOnResult(TScanWriteRec* Record);

    TCrossEvent FInitEvent{true, false};
    TCrossEvent FWaitToWrite{true, false};
    TCrossEvent FEnd{true, false};
    std::atomic<uint32_t> FMinScan{0};
    TMessageSpool FSpool;
    TScanUpdate* const PScanUpdater;

    // The write being carried out, and whether its tag has gone meanwhile.
    std::mutex FInFlightCS;
    const void* FInFlightTag = nullptr;
    bool FInFlightDropped = false;
};

}  // namespace qorvil
