#include "protscanupdate.h"

#include <memory>
#include <utility>

#include "common/crossdatetime.h"
#include "common/exceptions.h"
#include "common/mainthread.h"
#include "scada/driver/messages.h"
#include "scada/driver/protocoldriver.h"

namespace qorvil {

namespace {

TProtocolDriver* AsProtocolDriver(TComponent* Owner) {
    auto* driver = dynamic_cast<TProtocolDriver*>(Owner);
    if (driver == nullptr) throw Exception(SUpdateThreadWrongOwner);
    return driver;
}

const TTagCommandCallBack& CallBackOf(const TMSMsg& Msg) {
    if (Msg.MsgID == PSM_TAGSCANREAD) return static_cast<TTagRec*>(Msg.WParam)->CallBack;
    return static_cast<TScanWriteRec*>(Msg.WParam)->Tag.CallBack;
}

void FreePayload(const TMSMsg& Msg) {
    if (Msg.MsgID == PSM_TAGSCANREAD) {
        delete static_cast<TTagRec*>(Msg.WParam);
    } else if (Msg.MsgID == PSM_TAGSCANWRITE) {
        delete static_cast<TScanWriteRec*>(Msg.WParam);
    }
}

}  // namespace

TScanUpdate::TScanUpdate(TComponent* OwnerProtocol, const TUserUpdateTimeProc& UsrUpdTime)
    : FUserUpdateTimeProc(UsrUpdTime), FOwnerProtocolDriver(AsProtocolDriver(OwnerProtocol)) {
    SetPriority(TThreadPriority::tpHighest);
}

TScanUpdate::~TScanUpdate() {
    Terminate();
    TMSMsg msg;
    while (FSpool.PeekMessage(msg, 0, 0, true)) FreePayload(msg);
}

void TScanUpdate::ScanRead(const TTagRec& Tag) {
    auto request = std::make_unique<TTagRec>(Tag);
    FSpool.PostMessage(PSM_TAGSCANREAD, request.get(), nullptr, false);
    request.release();
    FSleepInterruptable.SetEvent();
}

void TScanUpdate::ScanWriteCallBack(TScanWriteRec* SWPkg) {
    FSpool.PostMessage(PSM_TAGSCANWRITE, SWPkg, nullptr, true);
    FSleepInterruptable.SetEvent();
}

void TScanUpdate::Terminate() {
    TCrossThread::Terminate();
    FSleepInterruptable.SetEvent();
    if (Started()) {
        WaitServingMainThread([this] { return WaitEnd(1) == TWaitResult::wrSignaled; });
    }
    WaitFor();
}

void TScanUpdate::Execute() {
    while (!Terminated()) {
        try {
            // Cleared before the queue is looked at: a scan read, a write result or a change of
            // tags arriving from here on ends the coming wait at once, however long it is.
            FSleepInterruptable.ResetEvent();
            CheckScanReadOrWrite();
            const int32_t sleepTime = ScanTags();
            FSleepInterruptable.WaitFor(static_cast<uint32_t>(sleepTime < 1 ? 1 : sleepTime));
        } catch (...) {
            // A failed pass must not end the deliveries; the next pass goes on.
        }
    }
    FEnd.SetEvent();
}

int32_t TScanUpdate::ScanTags() {
    if (!OnScanTags) return NoSourcePause;
    TArrayOfScanUpdateRec collected;
    int32_t sleepTime = OnScanTags(collected);
    if (collected.empty()) return sleepTime;
    {
        std::lock_guard lock(FDeliveryCS);
        PScannedValues = std::move(collected);
    }
    const TMonotonicTime start = MonotonicNow();
    Synchronize([this] { UpdateMultipleTags(); });
    const int64_t took = MillisecondsFrom(start, MonotonicNow());
    {
        std::lock_guard lock(FDeliveryCS);
        PScannedValues.clear();
    }
    FTotalDeliveryTime += took;
    ++FDeliveries;
    sleepTime -= static_cast<int32_t>(took);
    if (FUserUpdateTimeProc) {
        FUserUpdateTimeProc(static_cast<double>(FTotalDeliveryTime / FDeliveries));
    }
    return sleepTime;
}

void TScanUpdate::CheckScanReadOrWrite() {
    while (!Terminated()) {
        TMSMsg msg;
        {
            // Taking the message and naming its tag happen at once, so that DropAnswersOf finds
            // an answer either still queued or as the one being delivered.
            std::lock_guard lock(FDeliveryCS);
            if (!FSpool.PeekMessage(msg, PSM_TAGSCANREAD, PSM_TAGSCANWRITE, true)) return;
            TagCBack = CallBackOf(msg);
            FDeliveryDropped = false;
        }
        // Forgotten also when the delivery raises, so that a drop cannot mark the next one.
        struct TForgetDelivery {
            TScanUpdate& Thread;
            ~TForgetDelivery() {
                std::lock_guard lock(Thread.FDeliveryCS);
                Thread.TagCBack = {};
            }
        } forget{*this};
        if (msg.MsgID == PSM_TAGSCANREAD) {
            DeliverScanRead(static_cast<TTagRec*>(msg.WParam));
        } else {
            DeliverScanWrite(static_cast<TScanWriteRec*>(msg.WParam));
        }
    }
}

void TScanUpdate::DeliverScanRead(TTagRec* Request) {
    const std::unique_ptr<TTagRec> request(Request);
    FValues = TScanReadRec{};
    FValues.Offset = request->Offset;
    FValues.RealOffset = request->RealOffset;
    if (OnGetValue) {
        OnGetValue(*request, FValues);
    } else {
        FValues.LastQueryResult = TProtocolIOResult::ioDriverError;
    }
    FCmd = TTagCommand::tcScanRead;
    Synchronize([this] { SyncCallBack(); });
    FValues.Values.clear();
}

void TScanUpdate::DeliverScanWrite(TScanWriteRec* Record) {
    const std::unique_ptr<TScanWriteRec> record(Record);
    FValues = TScanReadRec{};
    FValues.Values = record->ValuesToWrite;
    FValues.Offset = record->Tag.Offset;
    FValues.RealOffset = record->Tag.RealOffset;
    FValues.ValuesTimeStamp = record->ValueTimeStamp;
    FValues.LastQueryResult = record->WriteResult;
    FCmd = TTagCommand::tcScanWrite;
    Synchronize([this] { SyncCallBack(); });
    FValues.Values.clear();
}

void TScanUpdate::SyncCallBack() {
    TTagCommandCallBack callBack;
    {
        std::lock_guard lock(FDeliveryCS);
        if (!FDeliveryDropped) callBack = TagCBack;
    }
    if (Terminated() || !callBack) return;
    callBack(FValues.Values, FValues.ValuesTimeStamp, FCmd, FValues.LastQueryResult,
             FValues.RealOffset);
}

void TScanUpdate::UpdateMultipleTags() {
    for (size_t i = 0;; ++i) {
        TScanUpdateRec entry;
        {
            // Taken one at a time: a callback may make another tag leave, which blanks that
            // tag's later entry.
            std::lock_guard lock(FDeliveryCS);
            if (i >= PScannedValues.size()) break;
            entry = std::move(PScannedValues[i]);
        }
        if (!entry.CallBack) continue;
        // Only to the registration it was collected for: a tag that left and joined again
        // since (its address, station or function changed) waits for values of its new
        // address.
        TTag* tag = FOwnerProtocolDriver->TagOfCallback(entry.CallBack, entry.Registration);
        if (tag == nullptr || tag->IsDestroying()) continue;
        try {
            entry.CallBack(entry.Values, entry.ValueTimeStamp, TTagCommand::tcScanRead,
                           entry.LastResult, 0);
        } catch (...) {
            // One tag that cannot take its values must not keep the others from theirs.
        }
    }
}

void TScanUpdate::DropAnswersOf(const void* TagObject) {
    std::lock_guard lock(FDeliveryCS);
    const auto dropped = FSpool.ExtractMessages([TagObject](const TMSMsg& m) {
        return (m.MsgID == PSM_TAGSCANREAD || m.MsgID == PSM_TAGSCANWRITE) &&
               CallBackOf(m).Data() == TagObject;
    });
    for (const TMSMsg& m : dropped) FreePayload(m);
    if (TagCBack && TagCBack.Data() == TagObject) FDeliveryDropped = true;
    for (TScanUpdateRec& entry : PScannedValues) {
        if (entry.CallBack.Data() == TagObject) entry.CallBack = {};
    }
}

}  // namespace qorvil
