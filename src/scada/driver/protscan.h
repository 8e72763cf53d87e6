#pragma once
// The scan thread of a protocol driver: the device loop. It calls the driver's scan step again and
// again and, between steps, carries out the queued scan writes, oldest first, handing each result
// to the update thread for delivery in the main thread. Between steps it waits as long as the
// step asks; a queued write or a change of what there is to read ends the wait at once.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/crossevent.h"
#include "common/crossthread.h"
#include "common/messagespool.h"
#include "scada/driver/protocoltypes.h"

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

    // The tag whose callbacks are bound to TagObject has left the driver: its queued and
    // in-progress writes are still carried out, but their results are never handed on.
    void DropAnswersOf(const void* TagObject);
    // What there is to read has changed (tags came or went, the scan mode changed): ends the
    // wait between two steps, so that the next step plans afresh.
    void PlanChanged() { FWaitToWrite.SetEvent(); }

    TScanReadProc OnDoScanRead;
    TScanWriteProc OnDoScanWrite;
    uint32_t MinTimeOfScan() const { return FMinScan.load(); }
    void SetMinTimeOfScan(uint32_t V) { FMinScan.store(V); }

protected:
    void Execute() override;

private:
    // Milliseconds the loop waits after a scan step that failed.
    static constexpr int32_t FailurePause = 1;
    // Without a scan hook there is never anything to read; the loop waits for writes, and wakes
    // this often all the same.
    static constexpr int32_t NoReaderPause = 1000;

    void CheckScanWriteCmd();
    // Carries out every queued write, oldest first (also those queued while it runs).
    void CarryOutQueuedWrites();
    // One call of the scan hook; answers its NeedSleep: > 0 wait that many milliseconds (or
    // until a write is queued or the plan changes), < 0 yield, 0 go on at once.
    int32_t ScanStep();
    TScanWriteRec* TakeOldestWrite();
    void HandOnResult(TScanWriteRec* Record);

    TCrossEvent FInitEvent{true, false};
    TCrossEvent FWaitToWrite{true, false};
    TCrossEvent FEnd{true, false};
    std::atomic<uint32_t> FMinScan{0};
    TMessageSpool FSpool;
    TScanUpdate* const PScanUpdater;

    // The write being carried out, and whether its tag has left the driver meanwhile.
    std::mutex FInFlightCS;
    const void* FInFlightTag = nullptr;
    bool FInFlightDropped = false;
};

}  // namespace qorvil
