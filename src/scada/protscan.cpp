/*
 * Runs a protocol driver's device loop: each pass carries out the queued scan writes, then one
 * scan read step, then pauses for the minimum scan time. ScanWrite posts write records to a
 * message spool, and the loop takes them oldest first under FInFlightCS and hands each result to
 * the update thread's ScanWriteCallBack. DropWritesOf deletes a tag's queued records and flags the
 * one in progress, so HandOnResult frees it instead of handing it on.
 */
#include "protscan.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/exceptions.h"
#include "common/hsstrings.h"
#include "common/mainthread.h"
#include "scada/protscanupdate.h"

namespace qorvil {

namespace {

// Records belong to the same tag when their callbacks are bound to the same object pointer.
const void* TagObjectOf(const TScanWriteRec& Record) { return Record.Tag.CallBack.Data(); }

}  // namespace

TScanThread::TScanThread(TScanUpdate* ScanUpdater) : PScanUpdater(ScanUpdater) {
    SetPriority(TThreadPriority::tpHighest);
}

TScanThread::~TScanThread() {
    Terminate();
    // Once the loop has stopped, the records still in the spool are owned by this thread and are
    // freed here.
    TMSMsg msg;
    while (FSpool.PeekMessage(msg, 0, 0, true)) delete static_cast<TScanWriteRec*>(msg.WParam);
}

void TScanThread::WaitInit() {
    while (FInitEvent.WaitFor(INFINITE) != TWaitResult::wrSignaled) {
    }
}

void TScanThread::ScanWrite(TScanWriteRec* SWPkg) {
    if (FInitEvent.WaitFor(INFINITE) != TWaitResult::wrSignaled) throw Exception(SThreadSuspended);
    FSpool.PostMessage(PSM_TAGSCANWRITE, SWPkg, nullptr, true);
    FWaitToWrite.SetEvent();
}

void TScanThread::Terminate() {
    TCrossThread::Terminate();
    if (Started()) {
        WaitServingMainThread([this] { return WaitEnd(1) == TWaitResult::wrSignaled; });
    }
    WaitFor();
}

void TScanThread::Execute() {
    // Set before the first pass, so that WaitInit and ScanWrite stop blocking.
    FInitEvent.SetEvent();
    while (!Terminated()) {
        CheckScanWriteCmd();
        ScanStep();
        const uint32_t minScan = FMinScan.load();
        if (minScan > 0) std::this_thread::sleep_for(std::chrono::milliseconds(minScan));
    }
    FEnd.SetEvent();
}

void TScanThread::ScanStep() {
    if (!OnDoScanRead) return;
    try {
        int32_t needSleep = 0;
        OnDoScanRead(this, needSleep);
        // For example, needSleep 5 pauses 5 ms, and -1 yields through CrossThreadSwitch.
        if (needSleep > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(needSleep));
        } else if (needSleep < 0) {
            CrossThreadSwitch();
        }
    } catch (...) {
        // A failed scan step must not end the device loop; the next step tries again.
    }
}

void TScanThread::CheckScanWriteCmd() {
    if (!OnDoScanWrite) return;
    // This waits at most 1 ms, and the spool is drained below whether or not the event was set.
    FWaitToWrite.WaitFor(1);
    FWaitToWrite.ResetEvent();
    while (!Terminated()) {
        // If termination stops the drain, the records left in the spool are freed by the
        // destructor.
        std::unique_ptr<TScanWriteRec> record(TakeOldestWrite());
        if (!record) return;
        try {
            record->WriteResult = OnDoScanWrite(record->Tag, record->ValuesToWrite);
        } catch (...) {
            // The write is not lost silently: its tag hears that the driver failed.
            record->WriteResult = TProtocolIOResult::ioDriverError;
        }
        HandOnResult(record.release());
    }
}

TScanWriteRec* TScanThread::TakeOldestWrite() {
    std::lock_guard lock(FInFlightCS);
    TMSMsg msg;
    if (!FSpool.PeekMessage(msg, PSM_TAGSCANWRITE, PSM_TAGSCANWRITE, true)) return nullptr;
    auto* record = static_cast<TScanWriteRec*>(msg.WParam);
    // This is recorded under the lock DropWritesOf takes, so a drop during the OnDoScanWrite call
    // is seen by HandOnResult.
    FInFlightTag = TagObjectOf(*record);
    FInFlightDropped = false;
    return record;
}

void TScanThread::HandOnResult(TScanWriteRec* Record) {
    std::lock_guard lock(FInFlightCS);
    FInFlightTag = nullptr;
    if (FInFlightDropped) {
        delete Record;
        return;
    }
    PScanUpdater->ScanWriteCallBack(Record);
}

void TScanThread::DropWritesOf(const void* TagObject) {
    std::lock_guard lock(FInFlightCS);
    const auto dropped = FSpool.ExtractMessages([TagObject](const TMSMsg& m) {
        return m.MsgID == PSM_TAGSCANWRITE &&
               TagObjectOf(*static_cast<TScanWriteRec*>(m.WParam)) == TagObject;
    });
    for (const TMSMsg& m : dropped) delete static_cast<TScanWriteRec*>(m.WParam);
    // OnDoScanWrite may still be using the record in progress, so it is only flagged here.
    if (FInFlightTag == TagObject) FInFlightDropped = true;
}

}  // namespace qorvil
