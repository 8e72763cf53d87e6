/*
 * Implements the base device tag. It links the tag to a protocol driver and keeps its addressing
 * and scan registration in step with that driver. It also sizes a buffer of raw protocol words
 * from the element type and the driver's word size, turns element offsets into word requests, and
 * stores the driver's answers in those words. A driver set while loading is held back until
 * Loaded. Linking it calls GetNewProtocolTagSize and then ResizeRawValues, while each addressing
 * change leaves the scan and joins it again around the new value. RebuildValues replays the held
 * words through TagCommandCallback so that overrides can recompute their values.
 */
#include "plctag.h"

#include <algorithm>
#include <limits>

#include "common/exceptions.h"
#include "common/guid.h"
#include "scada/driver/protocoldriver.h"

namespace qorvil {

namespace {

// Bits of one element of each tag type; pttDefault takes the protocol's word size.
uint8_t ElementBits(TTagType Type, uint8_t ProtocolWordSize) {
    // Bits per element, used as C against the protocol word size P in the word arithmetic below;
    // for example, pttWord gives 16 whatever the driver's word size.
    switch (Type) {
        case TTagType::pttDefault:
            return ProtocolWordSize;
        case TTagType::pttShortInt:
        case TTagType::pttByte:
            return 8;
        case TTagType::pttSmallInt:
        case TTagType::pttWord:
            return 16;
        case TTagType::pttLongInt:
        case TTagType::pttDWord:
        case TTagType::pttFloat:
            return 32;
        case TTagType::pttInt64:
        case TTagType::pttQWord:
        case TTagType::pttDouble:
            return 64;
    }
    return ProtocolWordSize;
}

// Index of the protocol word that holds tag element Offset.
int64_t FirstWordOf(int64_t Offset, int64_t C, int64_t P) {
    // Several small elements share one word when C < P (C 8, P 16, Offset 3 gives word 24/16 = 1);
    // otherwise each element takes C/P whole words (C 32, P 16, Offset 3 gives word 6).
    return C < P ? (C * Offset) / P : Offset * (C / P);
}

}  // namespace

TPLCTag::TPLCTag(TComponent* AOwner) : TTag(AOwner) {
    // The value timestamp starts at creation, so the timing methods have a base before the first
    // answer.
    StampValue(CrossNow());
    PAutoRead = true;
    PAutoWrite = true;
    PSize = 1;
    PRetries = 1;
    PUpdateTime = 1000;
}

TPLCTag::~TPLCTag() {
    // Destroying is flagged before leaving, so the driver is released while the tag is marked as
    // going away.
    LeaveDriverForDestruction();
    // FTagManager is only set in Loaded, so a tag that never finished loading is not removed from
    // a manager.
    if (FTagManager != nullptr) FTagManager->RemoveTag(this);
}

void TPLCTag::LeaveDriverForDestruction() {
    Destroying();
    LeaveDriver();
}

void TPLCTag::LeaveDriver() {
    if (PProtocolDriver == nullptr) return;
    // The pointer is cleared before the driver is called, so nothing reached from these calls sees
    // the tag as still linked.
    TProtocolDriver* driver = std::exchange(PProtocolDriver, nullptr);
    // Only an auto-read tag was added to the driver's scan, so only such a tag is removed from it.
    if (PAutoRead) driver->RemoveTag(this);
    // Answers already queued for this tag must never reach it once it has left the driver.
    driver->ForgetTag(this);
    RemoveFreeNotification(driver);
}

void TPLCTag::Notification(TComponent* AComponent, TOperation Operation) {
    TTag::Notification(AComponent, Operation);
    if (Operation != TOperation::opRemove) return;
    // A driver that goes away while this tag is not registered with it never calls RemoveDriver.
    if (AComponent == PProtocolDriver) PProtocolDriver = nullptr;
    if (AComponent == FProtocoloOnLoading) FProtocoloOnLoading = nullptr;
}

// --- driver link ---------------------------------------------------------------------------

void TPLCTag::SetProtocolDriver(TProtocolDriver* P) {
    if (IsLoading()) {
        // While loading, the driver is only remembered; Loaded links it once the other properties
        // are read.
        FProtocoloOnLoading = P;
        if (P != nullptr) FreeNotification(P);
        return;
    }
    if (P == PProtocolDriver) return;
    // The old driver is released before the new one is taken; assigning null just unlinks.
    LeaveDriver();
    if (P == nullptr) return;
    PProtocolDriver = P;
    FreeNotification(P);
    // The word size is asked of the new driver before the tag is registered, so the driver sees a
    // tag that is already sized.
    GetNewProtocolTagSize();
    if (PAutoRead) P->AddTag(this);
}

void TPLCTag::RemoveDriver() { LeaveDriver(); }

TScanFootprint TPLCTag::ScanFootprint() {
    // Collects in one record the settings that decide how the tag is scanned.
    TScanFootprint footprint;
    footprint.Scanned = ScanWords(footprint.Words, footprint.ValueWords);
    footprint.Station = static_cast<int32_t>(PLCStation());
    footprint.ReadFunction = static_cast<int32_t>(MemReadFunction());
    footprint.WriteFunction = static_cast<int32_t>(MemWriteFunction());
    footprint.Address = static_cast<int32_t>(MemAddress());
    footprint.ScanTime = RefreshTime();
    return footprint;
}

void TPLCTag::LeaveDriverScan() {
    if (Scanned()) PProtocolDriver->RemoveTag(this);
}

void TPLCTag::JoinDriverScan() {
    if (Scanned()) PProtocolDriver->AddTag(this);
}

template <class T>
void TPLCTag::ChangeAddressing(T& Field, const T& Value, TResize Resize) {
    // An unchanged value does not touch the driver's scan.
    if (Field == Value) return;
    LeaveDriverScan();
    Field = Value;
    // Memory address, sub-element, functions and path resize while the tag is out of the scan.
    // Rack, slot, station and file resize after it joins again. The refresh time never resizes. No
    // size is asked while loading.
    if (Resize == TResize::BeforeRegistering && !IsLoading()) GetNewProtocolTagSize();
    JoinDriverScan();
    if (Resize == TResize::AfterRegistering && !IsLoading()) GetNewProtocolTagSize();
}

void TPLCTag::SetPLCHack(uint32_t V) { ChangeAddressing(PRack, V, TResize::AfterRegistering); }
void TPLCTag::SetPLCSlot(uint32_t V) { ChangeAddressing(PSlot, V, TResize::AfterRegistering); }
void TPLCTag::SetPLCStation(uint32_t V) {
    ChangeAddressing(PStation, V, TResize::AfterRegistering);
}
void TPLCTag::SetMemFileDB(uint32_t V) { ChangeAddressing(PFile_DB, V, TResize::AfterRegistering); }
void TPLCTag::SetMemAddress(uint32_t V) {
    ChangeAddressing(PAddress, V, TResize::BeforeRegistering);
}
void TPLCTag::SetMemSubElement(uint32_t V) {
    ChangeAddressing(PSubElement, V, TResize::BeforeRegistering);
}
void TPLCTag::SetMemReadFunction(uint32_t V) {
    ChangeAddressing(PReadFunction, V, TResize::BeforeRegistering);
}
void TPLCTag::SetMemWriteFunction(uint32_t V) {
    ChangeAddressing(PWriteFunction, V, TResize::BeforeRegistering);
}
void TPLCTag::SetPath(const std::string& V) {
    ChangeAddressing(PPath, V, TResize::BeforeRegistering);
}

void TPLCTag::SetRefreshTime(TRefreshTime V) {
    // Zero or negative periods are refused before anything changes.
    if (V < 1) throw ERangeError("The scan period must be between 1 and 2147483647 ms!");
    ChangeAddressing(PUpdateTime, V, TResize::No);
}

void TPLCTag::SetTagType(TTagType NewType) {
    if (NewType == FTagType) return;
    LeaveDriverScan();
    FTagType = NewType;
    // While loading, the size and values are left for Loaded to settle.
    if (!IsLoading()) {
        UpdateTagSizeOnProtocol();
        RebuildValues();
    }
    JoinDriverScan();
}

void TPLCTag::SetAutoRead(bool V) {
    if (V == PAutoRead) return;
    PAutoRead = V;
    if (PProtocolDriver == nullptr) return;
    if (V) {
        // The scan stamp is renewed on joining, so the scan countdown starts from now rather than
        // from an old scan.
        StampScanUpdate();
        PProtocolDriver->AddTag(this);
    } else {
        PProtocolDriver->RemoveTag(this);
    }
}

void TPLCTag::SetAutoWrite(bool V) { PAutoWrite = V; }

void TPLCTag::SetSwapBytes(bool V) {
    if (V == FSwapBytes) return;
    FSwapBytes = V;
    // Raw words are kept as received, so a swap change only needs the values redecoded from them.
    RebuildValues();
}

void TPLCTag::SetSwapWords(bool V) {
    if (V == FSwapWords) return;
    FSwapWords = V;
    RebuildValues();
}

void TPLCTag::SetSwapDWords(bool V) {
    if (V == FSwapDWords) return;
    FSwapDWords = V;
    RebuildValues();
}

void TPLCTag::SetTagGUID(const std::string& V) {
    // The GUID is taken only while the component is being read from storage; other assignments are
    // ignored.
    if (ComponentState().Contains(TComponentStateItem::csReading)) PGUID = V;
}

void TPLCTag::RebuildTagGUID() { PGUID = CreateGUIDText(); }

// --- sizes ---------------------------------------------------------------------------------

void TPLCTag::GetNewProtocolTagSize() {
    if (PProtocolDriver == nullptr) {
        // Without a driver the word size is 1 bit and the raw buffer is left as it is.
        FProtocolWordSize = 1;
        return;
    }
    // A driver reporting 0 bits would make every word computation divide by zero; a word has at
    // least one bit.
    FProtocolWordSize =
        std::max<uint8_t>(1, PProtocolDriver->SizeOfTag(this, false, FProtocolTagType));
    // A pttDefault element has the protocol's word size.
    if (FTagType == TTagType::pttDefault) FCurrentWordSize = FProtocolWordSize.load();
    UpdateTagSizeOnProtocol();
}

void TPLCTag::UpdateTagSizeOnProtocol() {
    if (PProtocolDriver != nullptr) ResizeRawValues();
}

void TPLCTag::ResizeRawValues() {
    // Word count for S elements: with C < P it is the bits rounded up to words, so S 5, C 8, P 16
    // gives 40 bits and 3 words. Otherwise it is C/P words per element, so C 32, P 16, S 5 gives
    // 10 words.
    FCurrentWordSize = ElementBits(FTagType, FProtocolWordSize);
    const int64_t C = FCurrentWordSize;
    const int64_t P = FProtocolWordSize;
    const int64_t S = PSize;
    int64_t words = 0;
    if (C < P) {
        words = (S * C) / P + ((S * C) % P != 0 ? 1 : 0);
    } else {
        words = (C / P) * S;
    }
    // New words are zero; existing words keep their values when the size grows or shrinks.
    if (static_cast<int64_t>(FRawProtocolValues.size()) != words) {
        FRawProtocolValues.resize(static_cast<size_t>(words), 0.0);
    }
}

void TPLCTag::Loaded() {
    TTag::Loaded();
    // Applies the driver held back while loading.
    SetProtocolDriver(FProtocoloOnLoading);
    if (PProtocolDriver != nullptr) {
        UpdateTagSizeOnProtocol();
    } else {
        // Without a driver the sizes come from the word size of 1 bit.
        FCurrentWordSize = FProtocolWordSize.load();
        ResizeRawValues();
    }
    // The manager is remembered so the destructor can remove the tag from it.
    GetTagManager().AddTag(this);
    FTagManager = &GetTagManager();
}

// --- requests and answers ------------------------------------------------------------------

void TPLCTag::BuildTagRec(TTagRec& TR, int32_t Count, int32_t Offset) {
    TR.Rack = static_cast<int32_t>(PRack);
    TR.Slot = static_cast<int32_t>(PSlot);
    TR.Station = static_cast<int32_t>(PStation);
    TR.File_DB = static_cast<int32_t>(PFile_DB);
    TR.Address = static_cast<int32_t>(PAddress);
    TR.SubElement = static_cast<int32_t>(PSubElement);

    // A Count of 0 requests the whole tag, PSize elements.
    const int64_t M = Count != 0 ? Count : static_cast<int64_t>(PSize);
    const int64_t C = FCurrentWordSize;
    const int64_t P = FProtocolWordSize;
    const int64_t first = FirstWordOf(Offset, C, P);
    int64_t words = 0;
    if (C >= P) {
        words = M * (C / P);
    } else {
        // With several elements per word, the request runs from the word holding element Offset to
        // the word holding the last requested bit. For example, C 8, P 16, Offset 3, M 2 gives
        // first word 1 and 40 bits, so 3 words minus 1, which is 2 words.
        const int64_t bits = Offset * C + M * C;
        words = bits / P + (bits % P != 0 ? 1 : 0) - first;
    }
    TR.Offset = static_cast<int32_t>(first);
    TR.Size = static_cast<int32_t>(words);
    // Offset is a word index, while RealOffset keeps the element offset so the answer can be
    // placed by FirstWordOf.
    TR.RealOffset = Offset;

    TR.Path = PPath;
    TR.ReadFunction = static_cast<int32_t>(PReadFunction);
    TR.WriteFunction = static_cast<int32_t>(PWriteFunction);
    TR.Retries = static_cast<int32_t>(PRetries);
    TR.UpdateTime = PUpdateTime;
    TR.CallBack = MyCallBack();
}

// Pairs this tag with its answer handler, so IsMyCallback can tell its own requests apart.
TTagCommandCallBack TPLCTag::MyCallBack() { return {this, &TPLCTag::TagCommandCallback}; }

bool TPLCTag::IsMyCallback(const TTagCommandCallBack& CBack) { return CBack == MyCallBack(); }

void TPLCTag::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                 TTagCommand TagCommand, TProtocolIOResult LastResult,
                                 int32_t Offset) {
    const bool ok = LastResult == TProtocolIOResult::ioOk;
    // The first successful answer is never timed, because FFirtsRead is cleared only below. Later
    // successful scan reads whose timestamp differs from the held one add the elapsed milliseconds
    // for AvgUpdateRate.
    if (!FFirtsRead && TagCommand == TTagCommand::tcScanRead && ok &&
        ValuesTimeStamp != PValueTimestamp) {
        FTotalTime += MilliSecondsBetween(ValuesTimeStamp, PValueTimestamp);
        ++FReadCount;
    }
    // Any scan read answer, failed or not, renews the scan stamp.
    if (TagCommand == TTagCommand::tcScanRead) StampScanUpdate();
    if (ok) FFirtsRead = false;
    // Failures stop here, except ioNullDriver, whose values are still stored.
    if (!ok && LastResult != TProtocolIOResult::ioNullDriver) return;

    const int64_t first = FirstWordOf(Offset, FCurrentWordSize, FProtocolWordSize);
    // Values that would fall beyond the last raw word are dropped.
    for (size_t i = 0; i < Values.size(); ++i) {
        const int64_t word = first + static_cast<int64_t>(i);
        if (word < 0 || word >= static_cast<int64_t>(FRawProtocolValues.size())) break;
        FRawProtocolValues[static_cast<size_t>(word)] = Values[i];
    }
}

void TPLCTag::StoreLastResult(TTagCommand TagCommand, TProtocolIOResult LastResult) {
    switch (TagCommand) {
        case TTagCommand::tcScanRead:
            PLastASyncReadCmdResult = LastResult;
            break;
        case TTagCommand::tcScanWrite:
            PLastASyncWriteCmdResult = LastResult;
            break;
        case TTagCommand::tcRead:
            PLastSyncReadCmdResult = LastResult;
            break;
        case TTagCommand::tcWrite:
            PLastSyncWriteCmdResult = LastResult;
            break;
        case TTagCommand::tcInternalUpdate:
            break;
    }
}

void TPLCTag::RebuildValues() {
    // A copy is passed, so the callback reads a fixed snapshot while it writes the raw words.
    const TArrayOfDouble raw = FRawProtocolValues;
    // Replayed as an internal update at offset 0 with the held timestamp, which skips the read
    // statistics and the scan stamp.
    TagCommandCallback(raw, PValueTimestamp, TTagCommand::tcInternalUpdate, TProtocolIOResult::ioOk,
                       0);
}

void TPLCTag::ScanRead() {}

TTagWordLayout TPLCTag::WordLayout() const {
    TTagWordLayout layout;
    layout.TagType = FTagType;
    layout.ProtocolTagType = FProtocolTagType;
    layout.CurrentWordSize = FCurrentWordSize;
    layout.ProtocolWordSize = FProtocolWordSize;
    layout.SwapDWords = FSwapDWords;
    layout.SwapWords = FSwapWords;
    layout.SwapBytes = FSwapBytes;
    return layout;
}

TArrayOfDouble TPLCTag::PLCValuesToTagValues(const TArrayOfDouble& Values, uint32_t Offset) {
    return qorvil::PLCValuesToTagValues(WordLayout(), Values, Offset);
}

TArrayOfDouble TPLCTag::TagValuesToPLCValues(const TArrayOfDouble& Values, uint32_t Offset) {
    // The raw words held are passed along with the values to convert.
    return qorvil::TagValuesToPLCValues(WordLayout(), Values, Offset, FRawProtocolValues);
}

// --- timing --------------------------------------------------------------------------------

void TPLCTag::StampValue(TDateTime Stamp) {
    // The monotonic arrival time moves only when the timestamp really changes, so a repeated stamp
    // does not restart the countdown.
    if (Stamp != PValueTimestamp.load()) FValueArrived = MonotonicNow();
    PValueTimestamp = Stamp;
}

void TPLCTag::StampScanUpdate() {
    PLastScanTimestamp = CrossNow();
    FScanUpdated = MonotonicNow();
}

int64_t TPLCTag::RemainingMiliseconds() { return RemainingMiliseconds(MonotonicNow()); }

int64_t TPLCTag::RemainingMilisecondsForNextScan() {
    return RemainingMilisecondsForNextScan(MonotonicNow());
}

int64_t TPLCTag::RemainingMiliseconds(TMonotonicTime Now) {
    // Goes negative once the value is overdue, for example UpdateTime 1000 with 1200 ms elapsed
    // gives -200.
    return PUpdateTime - MillisecondsFrom(FValueArrived.load(), Now);
}

int64_t TPLCTag::RemainingMilisecondsForNextScan(TMonotonicTime Now) {
    return PUpdateTime - MillisecondsFrom(FScanUpdated.load(), Now);
}

int64_t TPLCTag::RemainingMiliseconds(TDateTime Now) {
    // Same countdown, measured against the wall-clock value timestamp instead of the monotonic
    // arrival time.
    return PUpdateTime - MilliSecondsBetween(Now, PValueTimestamp);
}

int64_t TPLCTag::RemainingMilisecondsForNextScan(TDateTime Now) {
    return PUpdateTime - MilliSecondsBetween(Now, PLastScanTimestamp);
}

double TPLCTag::AvgUpdateRate() const {
    // -1 means no timed read yet; otherwise it is the mean milliseconds between changed answers.
    if (FReadCount == 0) return -1.0;
    return static_cast<double>(FTotalTime) / static_cast<double>(FReadCount);
}

}  // namespace qorvil
