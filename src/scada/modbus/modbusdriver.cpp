#include "scada/modbus/modbusdriver.h"

#include <algorithm>
#include <limits>

#include "common/crossthread.h"
#include "common/exceptions.h"
#include "scada/driver/messages.h"
#include "scada/modbus/messages.h"
#include "scada/modbus/modbustransaction.h"

namespace qorvil {

using IO = TProtocolIOResult;

namespace {

// Limits of one block: Modbus reads at most 2000 coils or inputs, or 125 registers, at once (see
// modbuspdu.h).
constexpr int32_t MaxBitBlockItems = static_cast<int32_t>(modbus::MaxReadBits);
constexpr int32_t MaxRegisterBlockItems = static_cast<int32_t>(modbus::MaxReadRegisters);

// Modbus addresses are 16-bit: a range that runs past 65535 would wrap on the wire and reach
// other addresses, so the driver never asks for it.
constexpr int64_t AddressSpaceSize = 65536;

bool InAddressSpace(int64_t Address, int64_t Size) {
    return Address >= 0 && Size >= 0 && Address + Size <= AddressSpaceSize;
}

// Whether a request PDU (function code first) writes: functions 5, 6, 15 and 16.
bool IsWriteFunction(std::span<const uint8_t> RequestPDU) {
    if (RequestPDU.empty()) return false;
    const uint8_t function = RequestPDU.front();
    return function == 5 || function == 6 || function == 15 || function == 16;
}

// A hole limit as the memory manager takes it; a hole beyond its range bridges any gap anyway.
int32_t HoleLimit(uint32_t V) {
    return static_cast<int32_t>(std::min<uint32_t>(V, std::numeric_limits<int32_t>::max()));
}

// A device's own read limit, checked against the Modbus one.
uint32_t CheckedReadLimit(uint32_t V, uint32_t ModbusLimit, const char* Message) {
    if (V < 1 || V > ModbusLimit) throw Exception(Message);
    return V;
}

TModBusDriver::TTagBuilderEditor& InstalledTagBuilder() {
    static TModBusDriver::TTagBuilderEditor editor;
    return editor;
}

// Waits of the scan thread between two steps, in milliseconds. A queued write or a change of
// the registered tags ends any of them at once.
// - After reading a block that was not due (continuous polling): the device is not asked
//   faster than about once per millisecond, a load any device and line takes.
constexpr int32_t PollPace = 1;
// - Nothing registered, or nothing due for longer than this: the thread looks again this often.
constexpr int32_t LongestScanPause = 1000;
// - The port is closed or not connected: nothing can be read until it is.
constexpr int32_t PortDownScanPause = 50;

// A station that left this many exchanges in a row unanswered backs off (see
// SetBackOffSilentStations).
constexpr uint32_t SilencesBeforeBackingOff = 3;

// Milliseconds until the first block of Items falls due; 0 when one is due now.
int64_t MillisecondsToNextDue(const std::vector<TReqItem>& Items) {
    const TMonotonicTime now = MonotonicNow();
    int64_t next = LongestScanPause;
    for (const TReqItem& item : Items) {
        const TRegisterRange& block = *item.Block;
        const int64_t sinceAttempt = MillisecondsFrom(block.LastAttempt(), now);
        next = std::min(next, std::max<int64_t>(0, block.ScanTime() - sinceAttempt));
    }
    return next;
}

// The bytes of a packet's read buffer that actually arrived.
std::span<const uint8_t> ArrivedBytes(const TIOPacket& Packet) {
    return std::span<const uint8_t>(Packet.BufferToRead)
        .first(std::min<size_t>(Packet.Received, Packet.BufferToRead.size()));
}

}  // namespace

// Holds the port for this driver's exchanges and lets go on every way out. Another driver on
// the port may hold it: then this one waits, so that the steps of an exchange (discarding, the
// request and its reply, the rest of a long reply) never interleave with another driver's.
class TModBusDriver::TPortLock {
public:
    TPortLock(TCommPortDriver& Port, uint32_t DriverID)
        : FPort(Port), FDriverID(DriverID), FTaken(FPort.WaitForLock(DriverID)) {}
    // A lock this driver held already stays with it.
    ~TPortLock() {
        if (FTaken) FPort.Unlock(FDriverID);
    }
    TPortLock(const TPortLock&) = delete;
    TPortLock& operator=(const TPortLock&) = delete;

private:
    TCommPortDriver& FPort;
    const uint32_t FDriverID;
    const bool FTaken;
};

TModBusDriver::TModBusDriver(TComponent* AOwner, std::unique_ptr<modbus::TFraming> Framing)
    : TProtocolDriver(AOwner), FFraming(std::move(Framing)) {
    PReadSomethingAlways = true;
}

TModBusDriver::~TModBusDriver() = default;

// --- properties ------------------------------------------------------------------------------

void TModBusDriver::SetOutputMaxHole(uint32_t V) {
    TSettingChange change(*this);
    if (V == POutputMaxHole) return;
    POutputMaxHole = V;
    for (auto& plc : PModbusPLC) plc->Outputs.SetHoleSize(HoleLimit(V));
}

void TModBusDriver::SetInputMaxHole(uint32_t V) {
    TSettingChange change(*this);
    if (V == PInputMaxHole) return;
    PInputMaxHole = V;
    for (auto& plc : PModbusPLC) plc->Inputs.SetHoleSize(HoleLimit(V));
}

void TModBusDriver::SetRegisterMaxHole(uint32_t V) {
    TSettingChange change(*this);
    if (V == PRegistersMaxHole) return;
    PRegistersMaxHole = V;
    for (auto& plc : PModbusPLC) {
        plc->Registers.SetHoleSize(HoleLimit(V));
        plc->AnalogReg.SetHoleSize(HoleLimit(V));
    }
}

void TModBusDriver::SetMaxReadRegisters(uint32_t V) {
    const uint32_t limit =
        CheckedReadLimit(V, modbus::MaxReadRegisters, SRegisterReadLimitOutOfRange);
    TSettingChange change(*this);
    PMaxReadRegisters = limit;
    for (auto& plc : PModbusPLC) ApplyReadLimits(*plc);
}

void TModBusDriver::SetMaxReadBits(uint32_t V) {
    const uint32_t limit = CheckedReadLimit(V, modbus::MaxReadBits, SBitReadLimitOutOfRange);
    TSettingChange change(*this);
    PMaxReadBits = limit;
    for (auto& plc : PModbusPLC) ApplyReadLimits(*plc);
}

void TModBusDriver::SetStationReadLimits(int32_t Station, uint32_t MaxRegisters, uint32_t MaxBits) {
    const TReadLimits limits{
        CheckedReadLimit(MaxRegisters, modbus::MaxReadRegisters, SRegisterReadLimitOutOfRange),
        CheckedReadLimit(MaxBits, modbus::MaxReadBits, SBitReadLimitOutOfRange)};
    TSettingChange change(*this);
    PStationReadLimits[Station] = limits;
    if (TModBusPLC* plc = StationRecord(Station)) ApplyReadLimits(*plc);
}

void TModBusDriver::DropStationReadLimits(int32_t Station) {
    TSettingChange change(*this);
    if (PStationReadLimits.erase(Station) == 0) return;
    if (TModBusPLC* plc = StationRecord(Station)) ApplyReadLimits(*plc);
}

TReadLimits TModBusDriver::StationReadLimits(int32_t Station) const {
    const auto own = PStationReadLimits.find(Station);
    return own != PStationReadLimits.end() ? own->second
                                           : TReadLimits{PMaxReadRegisters, PMaxReadBits};
}

void TModBusDriver::ApplyReadLimits(TModBusPLC& PLC) {
    const TReadLimits limits = StationReadLimits(PLC.Station);
    PLC.Outputs.SetBlockSpan(static_cast<int32_t>(limits.Bits));
    PLC.Inputs.SetBlockSpan(static_cast<int32_t>(limits.Bits));
    PLC.Registers.SetBlockSpan(static_cast<int32_t>(limits.Registers));
    PLC.AnalogReg.SetBlockSpan(static_cast<int32_t>(limits.Registers));
}

void TModBusDriver::SetBackOffSilentStations(bool V) {
    FBackOffSilentStations.store(V);
    // A station may rest from now on, or one that rested is to be read at once.
    PlanChanged();
}

TModBusPLC* TModBusDriver::StationRecord(int32_t Station) {
    for (auto& plc : PModbusPLC) {
        if (plc->Station == Station) return plc.get();
    }
    return nullptr;
}

TModBusPLC& TModBusDriver::StationRecordFor(int32_t Station) {
    if (TModBusPLC* existing = StationRecord(Station)) return *existing;
    auto plc = std::make_unique<TModBusPLC>();
    plc->Station = Station;
    plc->Inputs.SetBlockSize(MaxBitBlockItems);
    plc->Inputs.SetHoleSize(HoleLimit(PInputMaxHole));
    plc->Outputs.SetBlockSize(MaxBitBlockItems);
    plc->Outputs.SetHoleSize(HoleLimit(POutputMaxHole));
    plc->Registers.SetBlockSize(MaxRegisterBlockItems);
    plc->Registers.SetHoleSize(HoleLimit(PRegistersMaxHole));
    plc->AnalogReg.SetBlockSize(MaxRegisterBlockItems);
    plc->AnalogReg.SetHoleSize(HoleLimit(PRegistersMaxHole));
    ApplyReadLimits(*plc);
    PModbusPLC.push_back(std::move(plc));
    return *PModbusPLC.back();
}

TPLCMemoryManager* TModBusDriver::AreaOf(TModBusPLC& PLC, int32_t ReadFunction) {
    switch (ReadFunction) {
        case 1:
            return &PLC.Outputs;
        case 2:
            return &PLC.Inputs;
        case 3:
            return &PLC.Registers;
        case 4:
            return &PLC.AnalogReg;
        default:
            return nullptr;
    }
}

TPLCMemoryManager* TModBusDriver::AreaOf(TModBusPLC& PLC, modbus::TModbusArea Area) {
    switch (Area) {
        case modbus::TModbusArea::Outputs:
            return &PLC.Outputs;
        case modbus::TModbusArea::Inputs:
            return &PLC.Inputs;
        case modbus::TModbusArea::Registers:
            return &PLC.Registers;
        case modbus::TModbusArea::AnalogReg:
            return &PLC.AnalogReg;
        case modbus::TModbusArea::None:
            return nullptr;
    }
    return nullptr;
}

// --- tags ------------------------------------------------------------------------------------

bool TModBusDriver::ScanFootprintOf(TTag* TagObj, TScanFootprint& Footprint) {
    auto* scanable = dynamic_cast<IScanableTagInterface*>(TagObj);
    if (scanable == nullptr) return false;
    Footprint = scanable->ScanFootprint();
    // A value size that does not divide the tag would leave words of no value.
    if (Footprint.ValueWords <= 0 || Footprint.Words % Footprint.ValueWords != 0) {
        Footprint.ValueWords = 1;
    }
    return Footprint.Scanned;
}

void TModBusDriver::DoAddTag(TTag* TagObj, bool /*TagValid*/) {
    // Refused before the image counts the tag's addresses a second time.
    if (IsMyTag(TagObj)) throw Exception(STagAlreadyLinked);
    TScanFootprint footprint;
    bool valid = false;
    if (ScanFootprintOf(TagObj, footprint)) {
        // A station the transport does not take gets no image: each refresh tells its tags that
        // their reads are refused.
        valid = !TakesStation(footprint.Station) || AddToImage(footprint);
    }
    TProtocolDriver::DoAddTag(TagObj, valid);
}

bool TModBusDriver::AddToImage(const TScanFootprint& Tag) {
    TModBusPLC& plc = StationRecordFor(Tag.Station);
    TPLCMemoryManager* area = AreaForRegistration(plc, Tag.ReadFunction);
    // A tag of no words has no address to scan; one past the address space none to reach.
    if (area == nullptr || Tag.Words <= 0 || !InAddressSpace(Tag.Address, Tag.Words)) {
        return false;
    }
    area->AddAddress(
        static_cast<uint32_t>(Tag.Address), static_cast<uint32_t>(Tag.Words / Tag.ValueWords),
        static_cast<uint32_t>(Tag.ValueWords), static_cast<uint32_t>(std::max(Tag.ScanTime, 0)));
    return true;
}

void TModBusDriver::DoDelTag(TTag* TagObj) {
    TScanFootprint tag;
    if (ScanFootprintOf(TagObj, tag) && TakesStation(tag.Station) && tag.Words > 0 &&
        InAddressSpace(tag.Address, tag.Words)) {
        if (TModBusPLC* plc = StationRecord(tag.Station)) {
            if (TPLCMemoryManager* area = AreaForRegistration(*plc, tag.ReadFunction)) {
                area->RemoveAddress(static_cast<uint32_t>(tag.Address),
                                    static_cast<uint32_t>(tag.Words / tag.ValueWords),
                                    static_cast<uint32_t>(tag.ValueWords));
            }
        }
    }
    TProtocolDriver::DoDelTag(TagObj);
}

TPLCMemoryManager* TModBusDriver::AreaForRegistration(TModBusPLC& PLC, int32_t RegType) {
    TPLCMemoryManager* area = AreaOf(PLC, RegType);
    if (area != nullptr && UpdatingMultipleTags()) area->DeferRegrouping();
    return area;
}

void TModBusDriver::MultipleTagsUpdated() {
    for (auto& plc : PModbusPLC) {
        for (TPLCMemoryManager* area :
             {&plc->Inputs, &plc->Outputs, &plc->Registers, &plc->AnalogReg}) {
            area->RegroupDeferred();
        }
    }
}

void TModBusDriver::SetTagBuilderEditor(TTagBuilderEditor Editor) {
    InstalledTagBuilder() = std::move(Editor);
}

void TModBusDriver::OpenTagEditor(const TInsertHook& InsertHook, const TCreateProc& CreateProc) {
    const TTagBuilderEditor& editor = InstalledTagBuilder();
    if (!editor) {
        TProtocolDriver::OpenTagEditor(InsertHook, CreateProc);
        return;
    }
    editor(this, Owner(), InsertHook, CreateProc);
}

uint8_t TModBusDriver::SizeOfTag(TTag* ATag, bool IsWrite, TProtocolTagType& ProtocolTagType) {
    TScanFootprint tag;
    int32_t function = 0;
    if (ScanFootprintOf(ATag, tag)) function = IsWrite ? tag.WriteFunction : tag.ReadFunction;
    switch (function) {
        case 1:
        case 2:
        case 5:
        case 15:
            ProtocolTagType = TProtocolTagType::ptBit;
            return 1;
        case 3:
        case 4:
        case 6:
        case 16:
            ProtocolTagType = TProtocolTagType::ptWord;
            return 16;
        default:
            return 16;
    }
}

// --- scan planning ---------------------------------------------------------------------------

int32_t TModBusDriver::SortGenericTagList(const TReqItem& Item1, const TReqItem& Item2) {
    const int combination = (Item1.NeedUpdate ? 1 : 0) + (Item2.NeedUpdate ? 2 : 0);
    if (combination == 1) return -1;
    if (combination == 2) return 1;
    if (Item1.OverdueRatio == Item2.OverdueRatio) return 0;
    return Item1.OverdueRatio > Item2.OverdueRatio ? -1 : 1;
}

void TModBusDriver::BuildTagRec(int32_t PLC, int32_t Func, int32_t StartAddress, int32_t Size,
                                TTagRec& TR) {
    TR = TTagRec{};
    TR.Station = PLC;
    TR.Address = StartAddress;
    TR.ReadFunction = Func;
    TR.Size = Size;
}

std::vector<TReqItem> TModBusDriver::ScanCandidates() {
    std::vector<TReqItem> items;
    const TMonotonicTime now = MonotonicNow();
    for (auto& plc : PModbusPLC) {
        if (Resting(*plc, now)) continue;
        for (const int32_t function : {1, 2, 3, 4}) {
            FCandidateBlocks.clear();
            AreaOf(*plc, function)->AppendScanCandidates(now, FCandidateBlocks);
            for (TRegisterRange* block : FCandidateBlocks) {
                TReqItem item;
                item.LastUpdate = block->LastUpdate();
                item.LastAttempt = block->LastAttempt();
                item.Block = block;
                item.Station = plc->Station;
                item.Func = function;
                item.StartAddress = block->AddressStart();
                item.Size = block->GetSize();
                item.UpdateRate = static_cast<int32_t>(
                    std::min<uint32_t>(block->ScanTime(), std::numeric_limits<int32_t>::max()));
                const int64_t sinceAttempt = MillisecondsFrom(item.LastAttempt, now);
                item.NeedUpdate = sinceAttempt >= static_cast<int64_t>(block->ScanTime());
                item.OverdueRatio = item.UpdateRate == 0 ? 0.0
                                                         : static_cast<double>(sinceAttempt) /
                                                               static_cast<double>(item.UpdateRate);
                items.push_back(item);
            }
        }
    }
    return items;
}

void TModBusDriver::DoScanRead(TObject* /*Sender*/, int32_t& NeedSleep) {
    if (IsDestroying()) {
        CrossThreadSwitch();
        return;
    }
    ForgetPastAnswersIfReopened();
    const std::vector<TReqItem> items = ScanCandidates();
    // Only the head of the order is read, so finding it is enough.
    const auto head = std::min_element(
        items.begin(), items.end(),
        [](const TReqItem& A, const TReqItem& B) { return SortGenericTagList(A, B) < 0; });
    if (head == items.end() || (!head->NeedUpdate && !PReadSomethingAlways)) {
        // Sleep until the next block falls due or a resting station is to be tried again.
        NeedSleep = static_cast<int32_t>(std::max<int64_t>(1, MillisecondsToNextTurn(items)));
        return;
    }
    TTagRec request;
    BuildTagRec(head->Station, head->Func, head->StartAddress, head->Size, request);
    TRegisterRange& block = *head->Block;
    const uint64_t answerBefore = block.Answer();
    TArrayOfDouble values;
    const IO result = ScanExchange(request, values);
    // A port that is down tells the tags nothing (they get no updates meanwhile), and the read
    // never reached the line: the block keeps its place, so that it is read first once the port
    // is back. Otherwise the block has had its turn, whatever the answer. Tags are added and
    // removed under the write lock this step holds, so the block is still there.
    if (result != IO::ioNullDriver) block.Attempted();
    // An exchange that ended before a reply could be decoded (no reply, bytes that answer
    // nothing, a line that broke off) leaves the image as it was. Its tags must hear of the
    // failure all the same, or they would go on taking the last values as fresh and good.
    if (result != IO::ioOk && result != IO::ioNullDriver && block.Answer() == answerBefore) {
        AreaOf(*StationRecord(head->Station), head->Func)
            ->SetFault(static_cast<uint32_t>(head->StartAddress), static_cast<uint32_t>(head->Size),
                       1, result);
    }
    // Planned while the blocks still stand (regrouped blocks are planned afresh).
    NeedSleep = PauseAfterRead(*head, result);
    if (StopBridgingIfRefused(*head, result) || SplitIfRefused(*head, result)) NeedSleep = 0;
}

TProtocolIOResult TModBusDriver::ScanExchange(const TTagRec& Request, TArrayOfDouble& Values) {
    // Reset on every way out: a synchronous read after a failed scan read keeps its read lock.
    struct TReleaseResources {
        explicit TReleaseResources(bool& Flag) : FFlag(Flag) { FFlag = true; }
        ~TReleaseResources() { FFlag = false; }
        TReleaseResources(const TReleaseResources&) = delete;
        TReleaseResources& operator=(const TReleaseResources&) = delete;
        bool& FFlag;
    } release(FMustReleaseResources);
    return DoRead(Request, Values, false);
}

int32_t TModBusDriver::PauseAfterRead(const TReqItem& Head, TProtocolIOResult Result) {
    if (Result == IO::ioNullDriver) return PortDownScanPause;
    // A due block is followed by the next one straight away.
    if (Head.NeedUpdate) return 0;
    // A poll of a block that was not due waits its pace, unless a block falls due meanwhile:
    // planned over the candidates as the read left the order.
    return static_cast<int32_t>(
        std::min<int64_t>(PollPace, MillisecondsToNextTurn(ScanCandidates())));
}

int64_t TModBusDriver::MillisecondsToNextTurn(const std::vector<TReqItem>& Items) const {
    int64_t next = MillisecondsToNextDue(Items);
    const TMonotonicTime now = MonotonicNow();
    for (const auto& plc : PModbusPLC) {
        if (!Resting(*plc, now)) continue;
        const TMonotonicTime retry = plc->LastSilence + SilentStationRetryPeriod();
        next = std::min(next, std::max<int64_t>(0, MillisecondsFrom(now, retry)));
    }
    return next;
}

TPLCMemoryManager* TModBusDriver::AreaRefusing(const TReqItem& Item, TProtocolIOResult Result) {
    // Exception 2 (an address the device does not have) or 3 (a quantity it does not take).
    if (Result != IO::ioIllegalRegAddress && Result != IO::ioIllegalValue) return nullptr;
    TModBusPLC* plc = StationRecord(Item.Station);
    return plc != nullptr ? AreaOf(*plc, Item.Func) : nullptr;
}

// In both steps the refused result stays with the wanted addresses until their own reads answer.
bool TModBusDriver::StopBridgingIfRefused(const TReqItem& Item, TProtocolIOResult Result) {
    TPLCMemoryManager* area = AreaRefusing(Item, Result);
    if (area == nullptr || !area->BridgesHoles(*Item.Block)) return false;
    area->ReadWithoutHoles(Item.StartAddress, Item.StartAddress + Item.Size - 1);
    return true;
}

bool TModBusDriver::SplitIfRefused(const TReqItem& Item, TProtocolIOResult Result) {
    TPLCMemoryManager* area = AreaRefusing(Item, Result);
    return area != nullptr && area->SplitBlock(*Item.Block);
}

// A port opened again may lead to another device, or to the same one started afresh: what was
// refused before no longer tells how to read it, nor does a station's silence tell that it is
// still away. Looked at by the scan step itself, which holds the blocks, rather than told by the
// port's event thread, whose notice could outlive the driver.
void TModBusDriver::ForgetPastAnswersIfReopened() {
    const TCommPortDriver* port = CommunicationPort();
    if (port == nullptr) return;
    const uint64_t openings = port->Openings();
    if (port == FOpeningsPort && openings == FOpeningsSeen) return;
    FOpeningsPort = port;
    FOpeningsSeen = openings;
    for (auto& plc : PModbusPLC) {
        plc->SilentExchanges = 0;
        for (TPLCMemoryManager* area :
             {&plc->Inputs, &plc->Outputs, &plc->Registers, &plc->AnalogReg}) {
            area->ReadInWholeBlocks();
        }
    }
}

// --- cache -----------------------------------------------------------------------------------

void TModBusDriver::DoGetValue(const TTagRec& TagObj, TScanReadRec& Values) {
    const auto size = static_cast<size_t>(std::max(TagObj.Size, 0));
    if (Values.Values.size() < size) Values.Values.resize(size);
    std::fill(Values.Values.begin(), Values.Values.end(), 0.0);

    // A station the transport does not take is refused; one without an image is a fault of the
    // driver. Either way the tag hears of it at once, with no values.
    const auto answerWithoutValues = [&](IO Result) {
        Values.ValuesTimeStamp = CrossNow();
        Values.ReadsOK = 0;
        Values.ReadFaults = 1;
        Values.LastQueryResult = Result;
        Values.Values.clear();
    };
    if (!TakesStation(TagObj.Station)) {
        answerWithoutValues(IO::ioIllegalRequest);
        return;
    }
    TModBusPLC* plc = StationRecord(TagObj.Station);
    if (plc == nullptr) {
        answerWithoutValues(IO::ioDriverError);
        return;
    }
    if (TPLCMemoryManager* area = AreaOf(*plc, TagObj.ReadFunction)) {
        area->GetValuesAndAnswer(static_cast<uint32_t>(TagObj.Address), static_cast<uint32_t>(size),
                                 Values.Values, Values.LastQueryResult, Values.ValuesTimeStamp,
                                 Values.Answer);
    }
    const bool ok = Values.LastQueryResult == IO::ioOk;
    Values.ReadsOK = ok ? 1 : 0;
    Values.ReadFaults = ok ? 0 : 1;
}

// --- exchanges -------------------------------------------------------------------------------

TProtocolIOResult TModBusDriver::DoRead(const TTagRec& TagRec, TArrayOfDouble& Values,
                                        bool /*Sync*/) {
    Values.clear();
    if (!InAddressSpace(TagRec.Address, TagRec.Size)) return IO::ioIllegalMemoryAddress;
    const size_t replyLength = modbus::EncodeRequest(*FFraming, TagRec, {}, FRequest);
    // A function the driver does not speak, or a station the transport does not take, never
    // reaches the line.
    if (FRequest.empty()) return IO::ioIllegalRequest;
    if (PCommPort == nullptr || !PCommPort->ReallyActive()) return IO::ioNullDriver;

    TPortLock lock(*PCommPort, DriverID());
    const IO exchanged = Exchange(FRequest, replyLength, FReply, FMustReleaseResources);
    return NoteExchangeWith(TagRec.Station,
                            exchanged == IO::ioOk ? DecodePkg(FReply, Values) : exchanged);
}

TProtocolIOResult TModBusDriver::DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                                         bool Sync) {
    // Without values the request would be a read.
    if (Values.empty()) return IO::ioIllegalRequest;
    if (!InAddressSpace(int64_t{TagRec.Address} + TagRec.Offset, TagRec.Size)) {
        return IO::ioIllegalMemoryAddress;
    }
    const size_t replyLength = modbus::EncodeRequest(*FFraming, TagRec, Values, FRequest);
    if (FRequest.empty()) return IO::ioIllegalRequest;
    if (PCommPort == nullptr || !PCommPort->ReallyActive()) return IO::ioNullDriver;

    TPortLock lock(*PCommPort, DriverID());
    // A queued write leaves the read lock for the device wait, as a scan read does: the update
    // thread then hands on the result of the write before it (and the tags' values) meanwhile,
    // instead of waiting behind every write queued after it.
    const IO exchanged = Exchange(FRequest, replyLength, FReply, !Sync);
    // What the device confirmed goes to the image; the caller has the values it wrote.
    return NoteExchangeWith(TagRec.Station,
                            exchanged == IO::ioOk ? DecodePkg(FReply, FWriteEcho) : exchanged);
}

BYTES TModBusDriver::EncodePkg(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                               int32_t& ResultLen) {
    BYTES frame;
    ResultLen = static_cast<int32_t>(modbus::EncodeRequest(*FFraming, TagObj, ToWrite, frame));
    return frame;
}

TProtocolIOResult TModBusDriver::Exchange(const BYTES& Request, size_t ReplyLength,
                                          TIOPacket& Reply, bool ReleaseReadLock) {
    modbus::TTransactionLine line{.Port = *PCommPort,
                                  .DriverID = DriverID(),
                                  .DelayBetweenCmds = PInternalDelayBetweenCmds,
                                  .BeginWait = {},
                                  .EndWait = {},
                                  .TimeLimit = FReplyTimeLimit.load()};
    // The read lock is left during the device wait, so that the update thread serves tags
    // meanwhile.
    if (ReleaseReadLock) {
        line.BeginWait = TNotifyEvent(this, &TModBusDriver::HighLatencyOperationWillBegin);
        line.EndWait = TNotifyEvent(this, &TModBusDriver::HighLatencyOperationWasEnded);
    }
    return modbus::TTransaction(line, *FFraming, FMore).Run(Request, ReplyLength, Reply);
}

// --- silent stations -------------------------------------------------------------------------

// Writes count as well as reads: a station that answers a write is there, one that leaves it
// unanswered is as silent as to a read.
TProtocolIOResult TModBusDriver::NoteExchangeWith(int32_t Station, TProtocolIOResult Result) {
    TModBusPLC* plc = StationRecord(Station);
    if (plc == nullptr) return Result;
    if (IsSilence(Result)) {
        plc->SilentExchanges = std::min(plc->SilentExchanges + 1, SilencesBeforeBackingOff);
        plc->LastSilence = MonotonicNow();
        // Its blocks are not read while it rests: the tags of every one of them hear of the
        // silence now, rather than going on with what they were told before.
        if (plc->SilentExchanges == SilencesBeforeBackingOff && BackOffSilentStations()) {
            ShowFault(*plc, Result);
        }
    } else if (IsStationReply(Result)) {
        plc->SilentExchanges = 0;
    }
    return Result;
}

bool TModBusDriver::IsSilence(TProtocolIOResult Result) const {
    switch (Result) {
        case IO::ioTimeOut:
        case IO::ioEmptyPacket:
            return true;
        case IO::ioGatewayUnavailable:
        case IO::ioDeviceGatewayFailedToRespond:
            return PGatewayBeforeStations;
        default:
            return false;
    }
}

// Values, or an exception the station itself gave (exception 10 and 11 of a station not
// behind a gateway included: IsSilence is asked first).
bool TModBusDriver::IsStationReply(TProtocolIOResult Result) {
    switch (Result) {
        case IO::ioOk:
        case IO::ioIllegalFunction:
        case IO::ioIllegalRegAddress:
        case IO::ioIllegalValue:
        case IO::ioPLCError:
        case IO::ioAcknowledge:
        case IO::ioBusy:
        case IO::ioNACK:
        case IO::ioMemoryParityError:
        case IO::ioGatewayUnavailable:
        case IO::ioDeviceGatewayFailedToRespond:
            return true;
        default:
            return false;
    }
}

bool TModBusDriver::Resting(const TModBusPLC& PLC, TMonotonicTime Now) const {
    return BackOffSilentStations() && PLC.SilentExchanges >= SilencesBeforeBackingOff &&
           Now - PLC.LastSilence < SilentStationRetryPeriod();
}

void TModBusDriver::ShowFault(TModBusPLC& PLC, TProtocolIOResult Fault) {
    for (TPLCMemoryManager* area : {&PLC.Inputs, &PLC.Outputs, &PLC.Registers, &PLC.AnalogReg}) {
        for (const auto& block : area->Blocks) {
            area->SetFault(static_cast<uint32_t>(block->AddressStart()),
                           static_cast<uint32_t>(block->GetSize()), 1, Fault);
        }
    }
}

// --- replies ---------------------------------------------------------------------------------

TProtocolIOResult TModBusDriver::DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) {
    Values.clear();
    IO portLink = modbus::LinkResultOf(Pkg.WriteIOResult);
    if (portLink == IO::ioOk) portLink = modbus::LinkResultOf(Pkg.ReadIOResult);
    const modbus::TUnwrapped frame =
        FFraming->Unwrap(Pkg.BufferToWrite, ArrivedBytes(Pkg), portLink);
    if (!frame.HasPDU) return frame.Link;
    return DecodePDU(frame.Unit, frame.RequestPDU, frame.ReplyPDU, frame.Link, Values);
}

TProtocolIOResult TModBusDriver::DecodePDU(uint8_t Station, std::span<const uint8_t> RequestPDU,
                                           std::span<const uint8_t> ReplyPDU,
                                           TProtocolIOResult LinkResult, TArrayOfDouble& Values) {
    modbus::TReplyEffect effect;
    effect.Values = std::move(Values);  // its storage, kept from one reply to the next
    modbus::DecodeReplyPDU(RequestPDU, ReplyPDU, LinkResult, effect);
    if (TModBusPLC* plc = StationRecord(Station)) {
        if (TPLCMemoryManager* area = AreaOf(*plc, effect.Area)) {
            // A confirmed write leaves the values written, which the tags of the area may take
            // as read; whether their reads go well, and when they last did, is for reads to
            // tell, and a failed write tells nothing about them.
            if (IsWriteFunction(RequestPDU)) {
                if (effect.StoreValues) area->StoreWritten(effect.Address, effect.Values);
            } else if (effect.StoreValues) {
                area->SetValues(effect.Address, effect.Count, 1, effect.Values, IO::ioOk);
            } else if (effect.RecordFault) {
                area->SetFault(effect.Address, effect.Count, 1, effect.Result);
            }
        }
        if (effect.IsStatus07) {
            if (effect.Result == IO::ioOk) {
                plc->Status07Value = effect.Status07;
                plc->Status07TimeStamp = CrossNow();
            }
            plc->Status07LastError = effect.Result;
        }
    }
    Values = std::move(effect.Values);
    return effect.Result;
}

}  // namespace qorvil
