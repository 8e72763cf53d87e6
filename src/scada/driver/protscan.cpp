#include "protscan.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/exceptions.h"
#include "common/mainthread.h"
#include "scada/driver/messages.h"
#include "scada/driver/protscanupdate.h"

namespace qorvil {

namespace {

const void* TagObjectOf(const TScanWriteRec& Record) { return Record.Tag.CallBack.Data(); }

}  // namespace

TScanThread::TScanThread(TScanUpdate* ScanUpdater) : PScanUpdater(ScanUpdater) {
    SetPriority(TThreadPriority::tpHighest);
}

TScanThread::~TScanThread() {
    Terminate();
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
    FWaitToWrite.SetEvent();  // ends an idle wait at once
    if (Started()) {
        WaitServingMainThread([this] { return WaitEnd(1) == TWaitResult::wrSignaled; });
    }
    WaitFor();
}

void TScanThread::Execute() {
    FInitEvent.SetEvent();
    while (!Terminated()) {
        CheckScanWriteCmd();
        const int32_t pause = ScanStep();
        if (pause > 0) {
            // Nothing to read for now, or a paced poll. A queued write or a change of plan ends
            // the wait, so writes are carried out at once and new tags are planned for at once.
            FWaitToWrite.WaitFor(static_cast<uint32_t>(pause));
        } else if (pause < 0) {
            CrossThreadSwitch();
        }
        const uint32_t minScan = FMinScan.load();
        if (minScan > 0) std::this_thread::sleep_for(std::chrono::milliseconds(minScan));
    }
    // A write that was queued is carried out, even when the driver is going: its tag may be
    // gone, but the operator who wrote the value expects it on the device.
    CarryOutQueuedWrites();
    FEnd.SetEvent();
}

int32_t TScanThread::ScanStep() {
    if (!OnDoScanRead) return NoReaderPause;
    try {
        int32_t needSleep = 0;
        OnDoScanRead(this, needSleep);
        return needSleep;
    } catch (...) {
        // A failed scan step must not end the device loop; the next step tries again, after a
        // pause so that a step failing every time does not keep a processor busy.
        return FailurePause;
    }
}

void TScanThread::CheckScanWriteCmd() {
    // Cleared before the queue is emptied: a write queued (or a plan change) from here on sets
    // it again, and the next wait ends at once.
    FWaitToWrite.ResetEvent();
    CarryOutQueuedWrites();
}

void TScanThread::CarryOutQueuedWrites() {
    if (!OnDoScanWrite) return;
    for (;;) {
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
    FInFlightTag = TagObjectOf(*record);
    FInFlightDropped = false;
    return record;
}

void TScanThread::HandOnResult(TScanWriteRec* Record) {
    std::lock_guard lock(FInFlightCS);
    FInFlightTag = nullptr;
    // Nobody is left to hear the result of a write whose tag has gone.
    if (FInFlightDropped || !Record->Tag.CallBack) {
        delete Record;
        return;
    }
    PScanUpdater->ScanWriteCallBack(Record);
}

void TScanThread::DropAnswersOf(const void* TagObject) {
    std::lock_guard lock(FInFlightCS);
    // The queued writes stay queued, only their way back to the tag is cut.
    FSpool.ForEachMessage([TagObject](TMSMsg& m) {
        if (m.MsgID != PSM_TAGSCANWRITE) return;
        auto& record = *static_cast<TScanWriteRec*>(m.WParam);
        if (TagObjectOf(record) == TagObject) record.Tag.CallBack = {};
    });
    if (FInFlightTag == TagObject) FInFlightDropped = true;
}

}  // namespace qorvil
