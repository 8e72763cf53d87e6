#include "protocoldriver.h"

#include <algorithm>

#include "common/crossthread.h"
#include "common/exceptions.h"
#include "common/hsstrings.h"
#include "scada/driver/messages.h"
#include "scada/driver/protscan.h"
#include "scada/driver/protscanupdate.h"

namespace qorvil {

namespace {

// Driver IDs are 1, 2, 3 ...; 0 means "no driver" to a port's lock.
std::atomic<uint32_t> DriverCount{1};

const void* ObjectOf(const TTag* Tag) { return dynamic_cast<const void*>(Tag); }

}  // namespace

// Exclusive access for the length of a scope.
class TProtocolDriver::TExclusiveAccess {
public:
    explicit TExclusiveAccess(TProtocolDriver& Driver) : FDriver(Driver) {
        FDriver.EnterExclusiveAccess();
    }
    ~TExclusiveAccess() { FDriver.LeaveExclusiveAccess(); }
    TExclusiveAccess(const TExclusiveAccess&) = delete;
    TExclusiveAccess& operator=(const TExclusiveAccess&) = delete;

private:
    TProtocolDriver& FDriver;
};

// Value fetching: the read lock only, with the pause event cleared meanwhile.
class TProtocolDriver::TReadAccess {
public:
    explicit TReadAccess(TProtocolDriver& Driver) : FDriver(Driver) {
        FDriver.FPause.ResetEvent();
        FDriver.FReadCS.lock();
    }
    ~TReadAccess() {
        FDriver.FReadCS.unlock();
        FDriver.FPause.SetEvent();
    }
    TReadAccess(const TReadAccess&) = delete;
    TReadAccess& operator=(const TReadAccess&) = delete;

private:
    TProtocolDriver& FDriver;
};

TProtocolDriver::TMultipleTagsUpdate::TMultipleTagsUpdate(TProtocolDriver& Driver)
    : FDriver(Driver) {
    FDriver.EnterExclusiveAccess();
    ++FDriver.PUpdatingMultipleTags;
}

TProtocolDriver::TMultipleTagsUpdate::~TMultipleTagsUpdate() {
    if (--FDriver.PUpdatingMultipleTags == 0) {
        try {
            FDriver.MultipleTagsUpdated();
        } catch (...) {
            // A destructor must not throw; what was registered stays registered.
        }
    }
    FDriver.LeaveExclusiveAccess();
}

TProtocolDriver::TSettingChange::TSettingChange(TProtocolDriver& Driver)
    : FDriver(Driver), FTaken(!Driver.UpdatingMultipleTags()) {
    if (FTaken) FDriver.EnterExclusiveAccess();
}

TProtocolDriver::TSettingChange::~TSettingChange() {
    if (FTaken) FDriver.LeaveExclusiveAccess();
}

// Clear the pause event first, so that the scan thread starts no new step while this waits for
// the write and read locks; released in reverse order.
void TProtocolDriver::EnterExclusiveAccess() {
    while (!FPause.ResetEvent()) CrossThreadSwitch();
    FWriteCS.lock();
    FReadCS.lock();
}

void TProtocolDriver::LeaveExclusiveAccess() {
    FReadCS.unlock();
    FWriteCS.unlock();
    FPause.SetEvent();
}

// --- life cycle ----------------------------------------------------------------------------

TProtocolDriver::TProtocolDriver(TComponent* AOwner)
    : TComponent(AOwner), PDriverID(DriverCount.fetch_add(1)) {
    PScanUpdateThread = std::make_unique<TScanUpdate>(
        this, TUserUpdateTimeProc(this, &TProtocolDriver::UpdateUserTime));
    PScanUpdateThread->OnGetValue = TGetValues(this, &TProtocolDriver::SafeGetValue);
    PScanUpdateThread->OnScanTags = TGetMultipleValues(this, &TProtocolDriver::GetMultipleValues);
    PScanReadThread = std::make_unique<TScanThread>(PScanUpdateThread.get());
    PScanReadThread->SetPriority(TThreadPriority::tpTimeCritical);
    PScanReadThread->OnDoScanRead = TScanReadProc(this, &TProtocolDriver::SafeScanRead);
    PScanReadThread->OnDoScanWrite = TScanWriteProc(this, &TProtocolDriver::SafeScanWrite);
}

TProtocolDriver::~TProtocolDriver() { BeforeDestruction(); }

void TProtocolDriver::AfterConstruction() {
    PScanUpdateThread->WakeUp();
    PScanReadThread->WakeUp();
    PScanReadThread->WaitInit();
}

void TProtocolDriver::BeforeDestruction() {
    if (FDestructionDone) return;
    FDestructionDone = true;
    Destroying();
    PScanReadThread->Terminate();
    PScanUpdateThread->Terminate();
    // Each tag unregisters itself, which shortens the list.
    while (!PTags.empty()) PTags.back().Scanable->RemoveDriver();
    SetCommPort(nullptr);
    PScanReadThread.reset();
    PScanUpdateThread.reset();
}

// --- tags ----------------------------------------------------------------------------------

void TProtocolDriver::AddTag(TTag* TagObj) {
    if (dynamic_cast<IScanableTagInterface*>(TagObj) == nullptr) {
        throw Exception(SScanableTagInterfaceNotSupported);
    }
    // Inside a multiple-tags bracket the caller holds exclusive access already. Registration
    // happens in the main thread only, which is what makes skipping the locks safe.
    if (PUpdatingMultipleTags != 0) {
        DoAddTag(TagObj, false);
        return;
    }
    TExclusiveAccess access(*this);
    DoAddTag(TagObj, false);
}

void TProtocolDriver::RemoveTag(TTag* TagObj) {
    if (PUpdatingMultipleTags != 0) {
        DoDelTag(TagObj);
        return;
    }
    TExclusiveAccess access(*this);
    DoDelTag(TagObj);
}

void TProtocolDriver::DoAddTag(TTag* TagObj, bool TagValid) {
    const void* object = ObjectOf(TagObj);
    if (FTagIndex.contains(object)) throw Exception(STagAlreadyLinked);
    auto& scanable = dynamic_cast<IScanableTagInterface&>(*TagObj);
    PTags.push_back({TagObj, &scanable, ++FLastRegistration});
    FTagIndex.emplace(object, TRegistration{TagObj, FLastRegistration});
    scanable.SetTagValidity(TagValid);
    PlanChanged();
}

void TProtocolDriver::DoDelTag(TTag* TagObj) {
    auto it = std::find_if(PTags.begin(), PTags.end(),
                           [TagObj](const TTagEntry& Entry) { return Entry.Tag == TagObj; });
    if (it == PTags.end()) return;
    it->Scanable->SetTagValidity(false);
    PTags.erase(it);
    FTagIndex.erase(ObjectOf(TagObj));
    PlanChanged();
}

void TProtocolDriver::PlanChanged() {
    if (PScanReadThread) PScanReadThread->PlanChanged();
    if (PScanUpdateThread) PScanUpdateThread->PlanChanged();
}

void TProtocolDriver::SetReadSomethingAlways(bool V) {
    PReadSomethingAlways.store(V);
    PlanChanged();
}

bool TProtocolDriver::IsMyTag(const TTag* TagObj) const {
    return FTagIndex.contains(ObjectOf(TagObj));
}

TTag* TProtocolDriver::Tag(int32_t Index) const {
    if (Index < 0 || Index >= TagCount()) throw Exception(SOutOfBounds);
    return PTags[static_cast<size_t>(Index)].Tag;
}

TTag* TProtocolDriver::TagOfCallback(const TTagCommandCallBack& CallBack,
                                     uint64_t Registration) const {
    auto it = FTagIndex.find(CallBack.Data());
    if (it == FTagIndex.end() || it->second.Number != Registration) return nullptr;
    return it->second.Tag;
}

void TProtocolDriver::ForgetTag(TTag* TagObj) {
    const void* object = ObjectOf(TagObj);
    // The scan thread's writes first: the result of a write it finishes after this is then
    // dropped by itself, and one it handed on before is found by the update thread's drop below.
    // The writes themselves are still carried out.
    if (PScanReadThread) PScanReadThread->DropAnswersOf(object);
    if (PScanUpdateThread) PScanUpdateThread->DropAnswersOf(object);
}

// --- tools and ports ---------------------------------------------------------------------

std::string TProtocolDriver::LiteralTagAddress(TTag* /*ATag*/, TTag* /*ABlockTag*/) { return {}; }

void TProtocolDriver::OpenTagEditor(const TInsertHook& /*InsertHook*/,
                                    const TCreateProc& /*CreateProc*/) {
    throw Exception(SNoTagBuilderTool);
}

void TProtocolDriver::CommPortCallBack(TIOPacket& Result) {
    if (Result.Res2 != nullptr) {
        auto* waiting = static_cast<TIOPacket*>(Result.Res2);
        if (waiting != &Result) *waiting = Result;
    }
    if (auto* done = dynamic_cast<TCrossEvent*>(Result.Res1)) done->SetEvent();
}

// --- requests ------------------------------------------------------------------------------

uint32_t TProtocolDriver::NextID(uint32_t& ID) {
    ++ID;  // wraps to 0 after 4294967295
    return ID;
}

uint32_t TProtocolDriver::ScanRead(const TTagRec& TagRec) {
    std::lock_guard callers(PCallersCS);
    if (IsLoading() || IsDestroying()) return 0;
    const uint32_t id = NextID(FScanReadID);
    PScanUpdateThread->ScanRead(TagRec);
    return id;
}

uint32_t TProtocolDriver::ScanWrite(const TTagRec& TagRec, const TArrayOfDouble& Values) {
    if (ReadOnly()) {
        if (TagRec.CallBack) {
            TagRec.CallBack(Values, CrossNow(), TTagCommand::tcScanWrite,
                            TProtocolIOResult::ioReadOnlyProtocol, TagRec.RealOffset);
        }
        return 0;
    }
    {
        std::lock_guard callers(PCallersCS);
        if (!IsLoading() && !IsDestroying()) {
            const uint32_t id = NextID(FScanWriteID);
            auto record = std::make_unique<TScanWriteRec>();
            record->SWID = id;
            record->Tag = TagRec;
            record->ValuesToWrite = Values;
            record->WriteResult = TProtocolIOResult::ioNone;
            record->ValueTimeStamp = CrossNow();
            PScanReadThread->ScanWrite(record.get());
            record.release();  // the scan thread owns it now
            CrossThreadSwitch();
            return id;
        }
    }
    // A driver that is loading or going away carries nothing out: the tag hears so at once
    // rather than waiting for an answer that never comes. Answered outside the callers' lock, as
    // the tag may ask again from its callback.
    if (TagRec.CallBack) {
        TagRec.CallBack(Values, CrossNow(), TTagCommand::tcScanWrite,
                        TProtocolIOResult::ioDriverError, TagRec.RealOffset);
    }
    return 0;
}

void TProtocolDriver::Read(const TTagRec& TagRec) {
    TExclusiveAccess access(*this);
    // The storage of the values is kept for the next read; a callback that reads again
    // meanwhile finds none kept and works in storage of its own.
    TArrayOfDouble values = std::move(FSyncReadValues);
    const TProtocolIOResult result = DoRead(TagRec, values, true);
    if (TagRec.CallBack) {
        TagRec.CallBack(values, CrossNow(), TTagCommand::tcRead, result, TagRec.RealOffset);
    }
    FSyncReadValues = std::move(values);
}

void TProtocolDriver::Write(const TTagRec& TagRec, const TArrayOfDouble& Values) {
    if (ReadOnly()) {
        if (TagRec.CallBack) {
            TagRec.CallBack(Values, CrossNow(), TTagCommand::tcWrite,
                            TProtocolIOResult::ioReadOnlyProtocol, TagRec.RealOffset);
        }
        return;
    }
    TExclusiveAccess access(*this);
    const TProtocolIOResult result = DoWrite(TagRec, Values, true);
    if (TagRec.CallBack) {
        TagRec.CallBack(Values, CrossNow(), TTagCommand::tcWrite, result, TagRec.RealOffset);
    }
}

// --- thread hooks --------------------------------------------------------------------------

void TProtocolDriver::SafeScanRead(TObject* Sender, int32_t& NeedSleep) {
    FPause.WaitFor(INFINITE);
    {
        std::lock_guard write(FWriteCS);
        std::lock_guard read(FReadCS);
        DoScanRead(Sender, NeedSleep);
    }
    CrossThreadSwitch();
}

TProtocolIOResult TProtocolDriver::SafeScanWrite(const TTagRec& TagRec,
                                                 const TArrayOfDouble& Values) {
    if (ReadOnly()) return TProtocolIOResult::ioReadOnlyProtocol;
    TExclusiveAccess access(*this);
    return DoWrite(TagRec, Values, false);
}

void TProtocolDriver::SafeGetValue(const TTagRec& TagRec, TScanReadRec& Values) {
    TReadAccess access(*this);
    DoGetValue(TagRec, Values);
}

int64_t TProtocolDriver::RemainingForUpdate(IScanableTagInterface& Tag, TMonotonicTime Now) const {
    const int64_t byLastUpdate = Tag.RemainingMilisecondsForNextScan(Now);
    if (!PReadSomethingAlways) return byLastUpdate;
    // By value age alone, a tag whose value stopped ageing (a silent device, a bus slower than
    // the refresh time) would be due on every pass; its last update must have run out as well,
    // so that it hears once per refresh time how things stand.
    return std::max(Tag.RemainingMiliseconds(Now), byLastUpdate);
}

int32_t TProtocolDriver::GetMultipleValues(TArrayOfScanUpdateRec& MultiValues) {
    TReadAccess access(*this);
    if (IsDestroying()) return 0;
    if (PTags.empty()) return IdleUpdatePause;
    if (PCommPort == nullptr || !PCommPort->ReallyActive()) return PortDownUpdatePause;

    int32_t result = IdleUpdatePause;
    const size_t before = MultiValues.size();
    // One clock reading for the pass: it takes a few milliseconds at most, and a tag that falls
    // due meanwhile is taken by the next one.
    const TMonotonicTime now = MonotonicNow();
    for (TTagEntry& entry : PTags) {
        IScanableTagInterface& scanable = *entry.Scanable;
        if (!scanable.IsValidTag()) continue;
        const int64_t remaining = RemainingForUpdate(scanable, now);
        if (remaining > 0) {
            result = static_cast<int32_t>(std::min<int64_t>(result, remaining));
            continue;
        }
        // Room for every tag once one is due: a pass where none is allocates nothing.
        if (MultiValues.size() == before) MultiValues.reserve(before + PTags.size());
        TTagRec request;
        scanable.BuildTagRec(request, 0, 0);
        TScanReadRec values;
        values.Values.resize(static_cast<size_t>(std::max(request.Size, 0)));
        DoGetValue(request, values);
        // Neither when the device has not answered for these values yet (a fault would be
        // counted that never happened) nor when its answers since the tag's last update are
        // not in yet (a slow line) is there anything to tell the tag: it would count an
        // answer it already had.
        const bool numbered = values.Answer != 0;
        if (values.LastQueryResult == TProtocolIOResult::ioNone ||
            (numbered && values.Answer <= entry.AnswerTaken)) {
            result = std::min(result, FirstAnswerPause);
            continue;
        }
        if (numbered) entry.AnswerTaken = values.Answer;
        MultiValues.push_back({std::move(request.CallBack), values.ValuesTimeStamp,
                               values.LastQueryResult, std::move(values.Values),
                               entry.Registration});
    }
    if (MultiValues.size() != before) result = 0;
    return result;
}

// --- port ----------------------------------------------------------------------------------

void TProtocolDriver::SetCommPort(TCommPortDriver* CommPort) {
    TExclusiveAccess access(*this);
    if (CommPort == PCommPort) return;
    if (PCommPort != nullptr) {
        if (PCommPort->LockedBy() == PDriverID) PCommPort->Unlock(PDriverID);
        PCommPort->DelProtocol(this);
    }
    if (CommPort != nullptr) CommPort->AddProtocol(this);
    PCommPort = CommPort;
}

TNotifyEvent TProtocolDriver::GetPortOpenedEvent() {
    return {this, &TProtocolDriver::DoPortOpened};
}
TNotifyEvent TProtocolDriver::GetPortClosedEvent() {
    return {this, &TProtocolDriver::DoPortClosed};
}
TNotifyEvent TProtocolDriver::GetPortDisconnectedEvent() {
    return {this, &TProtocolDriver::DoPortDisconnected};
}

TNotifyThisEvents TProtocolDriver::NotifyThisEvents() { return {}; }

void TProtocolDriver::DoPortOpened(TObject* Sender) {
    TExclusiveAccess access(*this);
    PortOpened(Sender);
}

void TProtocolDriver::DoPortClosed(TObject* Sender) {
    TExclusiveAccess access(*this);
    PortClosed(Sender);
}

void TProtocolDriver::DoPortDisconnected(TObject* Sender) {
    TExclusiveAccess access(*this);
    PortDisconnected(Sender);
}

void TProtocolDriver::DoPortRemoved(TObject* Sender) {
    if (Sender == PCommPort) SetCommPort(nullptr);
}

void TProtocolDriver::PortOpened(TObject* /*Sender*/) {}
void TProtocolDriver::PortClosed(TObject* /*Sender*/) {}
void TProtocolDriver::PortDisconnected(TObject* /*Sender*/) {}

void TProtocolDriver::HighLatencyOperationWillBegin(TObject* /*Sender*/) { FReadCS.unlock(); }

void TProtocolDriver::HighLatencyOperationWasEnded(TObject* /*Sender*/) { FReadCS.lock(); }

}  // namespace qorvil
