#pragma once
// The update thread of a protocol driver. It never touches the device: it answers scan reads from
// the driver's cache, passes scan-write results on, and collects the tags that are due for a
// cyclic update, delivering everything to the tags' callbacks in the main thread.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/component.h"
#include "common/crossevent.h"
#include "common/crossthread.h"
#include "common/messagespool.h"
#include "common/methodref.h"
#include "scada/driver/protocoltypes.h"

namespace qorvil {

class TProtocolDriver;

// Receives the average milliseconds a delivery of cyclic updates took in the main thread.
using TUserUpdateTimeProc = TMethod<void(double UserTime)>;

class TScanUpdate : public TCrossThread {
public:
    // Created suspended. Raises "The component owner of the update thread must be a protocol
    // driver!" when OwnerProtocol is anything else.
    TScanUpdate(TComponent* OwnerProtocol, const TUserUpdateTimeProc& UsrUpdTime);
    // Ends the loop and frees the requests and results still queued.
    ~TScanUpdate() override;

    // Queues a copy of a tag's request; its answer comes from the driver's cache.
    void ScanRead(const TTagRec& Tag);
    // Queues a carried-out scan write (the thread takes the record over) for delivery, ahead of
    // every scan read waiting.
    void ScanWriteCallBack(TScanWriteRec* SWPkg);
    // Requests termination and waits for the loop to end, letting the main thread run pending
    // calls meanwhile (the loop may be waiting for one).
    void Terminate() override;
    TWaitResult WaitEnd(uint32_t Timeout) { return FEnd.WaitFor(Timeout); }

    // Drops every answer for the tag whose callbacks are bound to TagObject: queued ones, the one
    // being delivered and its entry among the cyclic updates. After it returns (in the main
    // thread) the tag receives nothing more from this thread.
    void DropAnswersOf(const void* TagObject);
    // The registered tags changed: ends the wait, so that the next pass looks at them at once.
    void PlanChanged() { FSleepInterruptable.SetEvent(); }

    TGetValues OnGetValue;
    TGetMultipleValues OnScanTags;

protected:
    void Execute() override;

private:
    // Milliseconds between two passes without a cyclic source; requests and results still end
    // the wait at once.
    static constexpr int32_t NoSourcePause = 1000;

    void CheckScanReadOrWrite();
    void DeliverScanRead(TTagRec* Request);
    void DeliverScanWrite(TScanWriteRec* Record);
    // Main thread: hands FValues to the tag, unless its answers were dropped meanwhile.
    void SyncCallBack();
    void UpdateMultipleTags();
    // Collects due cyclic updates and delivers them; answers how long the thread may sleep.
    int32_t ScanTags();

    TUserUpdateTimeProc FUserUpdateTimeProc;
    TProtocolDriver* const FOwnerProtocolDriver;
    TCrossEvent FSleepInterruptable{false, false};
    TCrossEvent FEnd{true, false};
    TMessageSpool FSpool;

    // What is being delivered; read in the main thread while this thread waits for it.
    TTagCommandCallBack TagCBack;
    TScanReadRec FValues;
    TTagCommand FCmd = TTagCommand::tcScanRead;
    TArrayOfScanUpdateRec PScannedValues;

    // Guards the hand-over of requests and results against DropAnswersOf.
    std::mutex FDeliveryCS;
    bool FDeliveryDropped = false;

    int64_t FTotalDeliveryTime = 0;
    int64_t FDeliveries = 0;
};

}  // namespace qorvil
