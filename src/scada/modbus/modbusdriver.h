#pragma once
// The Modbus driver: one memory image per station and address area, scan planning that reads the
// most overdue block on each call, and synchronous reads and writes. The bytes around the PDU
// belong to the framing the transport chooses (modbusframing.h); the line side of an exchange to
// the transaction (modbustransaction.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/crossdatetime.h"
#include "common/monotonic.h"
#include "scada/driver/plcmemorymanager.h"
#include "scada/driver/protocoldriver.h"
#include "scada/modbus/modbusframing.h"
#include "scada/modbus/modbuspdu.h"
#include "scada/ports/commtypes.h"

namespace qorvil {

// What the driver keeps of one station: the images of its four areas, one item per address.
struct TModBusPLC {
    int32_t Station = 0;
    TPLCMemoryManager Inputs;     // discrete inputs, read with function 2
    TPLCMemoryManager Outputs;    // coils, read with 1, written with 5 and 15
    TPLCMemoryManager Registers;  // holding registers, read with 3, written with 6 and 16
    TPLCMemoryManager AnalogReg;  // input registers, read with 4
    double Status07Value = 0;     // status byte of the last good function 7 reply
    TDateTime Status07TimeStamp = 0;
    TProtocolIOResult Status07LastError = TProtocolIOResult::ioNone;
    // Exchanges in a row that the station left unanswered, and when the last of them ended
    // (see SetBackOffSilentStations). Kept by the exchanges, under the driver's write lock.
    uint32_t SilentExchanges = 0;
    TMonotonicTime LastSilence = NeverDone;
};

// The most registers (functions 3 and 4) and coils or inputs (functions 1 and 2) one read
// request may ask of a station.
struct TReadLimits {
    uint32_t Registers = 0;
    uint32_t Bits = 0;
};

// One candidate block read of a scan cycle.
struct TReqItem {
    TDateTime LastUpdate = 0;
    int32_t Station = 0;
    int32_t Func = 0;
    int32_t StartAddress = 0;
    int32_t Size = 0;
    int32_t UpdateRate = 0;
    bool Read = false;
    // Due: at least UpdateRate milliseconds have passed since LastAttempt.
    bool NeedUpdate = false;
    // Milliseconds since LastAttempt per millisecond of UpdateRate (0 for a rate of 0), taken
    // once when the list is built so that sorting compares fixed keys.
    double OverdueRatio = 0;
    // When the block was last read or tried, on the monotonic clock. The order goes by it
    // rather than by the last good read: a block whose reads fail is never read well, and would
    // otherwise be read again on nearly every call while the other blocks of the driver wait.
    TMonotonicTime LastAttempt = NeverDone;
    // The block itself, stamped as tried once its read is over.
    TRegisterRange* Block = nullptr;
};

class TModBusDriver : public TProtocolDriver {
public:
    // Framing is the transport's, the driver's from now on.
    TModBusDriver(TComponent* AOwner, std::unique_ptr<modbus::TFraming> Framing);
    // Frees the station records after the base has stopped the threads.
    ~TModBusDriver() override;

    uint32_t OutputMaxHole() const { return POutputMaxHole; }
    void SetOutputMaxHole(uint32_t V);
    uint32_t InputMaxHole() const { return PInputMaxHole; }
    void SetInputMaxHole(uint32_t V);
    uint32_t RegisterMaxHole() const { return PRegistersMaxHole; }
    void SetRegisterMaxHole(uint32_t V);

    // The most registers (functions 3 and 4) and the most coils or inputs (functions 1 and 2)
    // the device reads in one request: no scan request spans more, holes included. Modbus
    // allows 125 and 2000, the defaults; many devices take less. A value outside 1 .. the Modbus
    // limit is refused with an exception. Like the hole limits, set them before tags are added
    // or inside a TMultipleTagsUpdate bracket: they regroup the blocks of every station without
    // limits of its own (each setter waits for a scan read in progress to end first).
    uint32_t MaxReadRegisters() const { return PMaxReadRegisters; }
    void SetMaxReadRegisters(uint32_t V);
    uint32_t MaxReadBits() const { return PMaxReadBits; }
    void SetMaxReadBits(uint32_t V);
    // Read limits of one station of the line, for a device that takes other request sizes than
    // the rest: the station's blocks are planned with them instead of MaxReadRegisters and
    // MaxReadBits, which stay for every station without limits of its own. The station need
    // have no tags yet; its tags added later are planned with them. Refused, with nothing
    // changed, as the defaults' setters refuse; the same rules of when to set them. Dropping
    // them gives the station the defaults again.
    void SetStationReadLimits(int32_t Station, uint32_t MaxRegisters, uint32_t MaxBits);
    void DropStationReadLimits(int32_t Station);
    // The limits the station's reads are planned with: its own, or the defaults. Main thread.
    TReadLimits StationReadLimits(int32_t Station) const;

    // For a line or gateway connection that several devices share (one station or unit each):
    // a station that stops answering must not take the line's time from the others. When on,
    // a station whose last three exchanges in a row went unanswered (a time-out, or no reply
    // at all; behind a Modbus TCP gateway also exception 10 or 11, the gateway's word that the
    // unit does not answer) rests: it is read at most once per SilentStationRetryPeriod until
    // it answers again, and meanwhile every tag of it shows the last of those failures. Any
    // reply of the station itself (values, or an exception of its own) ends the rest at once;
    // an exchange that tells neither (the port down, bytes that answer nothing) changes
    // nothing. Queued writes go out as ever, each before the next read, whatever their
    // station. Off by default: the driver of one device asks it as often as its scan wants.
    // May be set at any time, from any thread.
    bool BackOffSilentStations() const { return FBackOffSilentStations.load(); }
    void SetBackOffSilentStations(bool V);
    // How often a resting station is tried; 5 s unless set otherwise. Any thread, any time.
    std::chrono::milliseconds SilentStationRetryPeriod() const { return FRetryPeriod.load(); }
    void SetSilentStationRetryPeriod(std::chrono::milliseconds V) { FRetryPeriod.store(V); }

    // Longest one exchange may spend discarding replies that belong to other requests or
    // resynchronising after a reply that fits no request; each port read keeps its own time-out.
    // Read by the scan thread at each exchange; may be set at any time.
    std::chrono::milliseconds ReplyTimeLimit() const { return FReplyTimeLimit.load(); }
    void SetReplyTimeLimit(std::chrono::milliseconds V) { FReplyTimeLimit.store(V); }

    // The station record, or none. For the owner's inspection between exchanges.
    TModBusPLC* StationRecord(int32_t Station);

    uint8_t SizeOfTag(TTag* ATag, bool IsWrite, TProtocolTagType& ProtocolTagType) override;

    // --- interface surface (see TProtocolDriver): the tag builder, which nothing in this
    // program installs ---
    // A tool that builds Modbus tags for a design-time session; called with the driver and its
    // owner.
    using TTagBuilderEditor =
        std::function<void(TModBusDriver* Driver, TComponent* Owner, const TInsertHook& InsertHook,
                           const TCreateProc& CreateProc)>;
    // Installs the process's Modbus tag builder; an empty one uninstalls it. Main thread only.
    static void SetTagBuilderEditor(TTagBuilderEditor Editor);
    // Runs the installed tag builder; without one the base refuses.
    void OpenTagEditor(const TInsertHook& InsertHook, const TCreateProc& CreateProc) override;
    bool HasTabBuilderEditor() override { return true; }

    // Negative when Item1 is to be read first: due blocks first, then the most overdue relative
    // to its own scan time.
    static int32_t SortGenericTagList(const TReqItem& Item1, const TReqItem& Item2);

    // Whether the transport addresses Station (see TFraming::TakesUnit). The driver reads and
    // writes no other station: it sends no broadcast, and never cuts a station number to fit
    // the frame's byte.
    bool TakesStation(int32_t Station) const { return FFraming->TakesUnit(Station); }
    // The whole request frame (empty for a function the driver does not speak or a station the
    // transport does not take); ResultLen gets the length of the complete reply. A non-empty
    // ToWrite asks for a write.
    BYTES EncodePkg(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& ResultLen);
    // Checks one finished exchange (request in BufferToWrite, reply in BufferToRead, Received
    // bytes of it valid), fills Values and the memory image.
    TProtocolIOResult DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values);

protected:
    void DoAddTag(TTag* TagObj, bool TagValid) override;
    void DoDelTag(TTag* TagObj) override;
    // Regroups the image once for all the tags of the bracket.
    void MultipleTagsUpdated() override;
    void DoScanRead(TObject* Sender, int32_t& NeedSleep) override;
    void DoGetValue(const TTagRec& TagObj, TScanReadRec& Values) override;
    TProtocolIOResult DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                              bool Sync) override;
    TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool Sync) override;

    // Checks the PDU of a reply against the PDU of its request and applies the outcome to the
    // image of Station. LinkResult is what the framing found before the PDU.
    TProtocolIOResult DecodePDU(uint8_t Station, std::span<const uint8_t> RequestPDU,
                                std::span<const uint8_t> ReplyPDU, TProtocolIOResult LinkResult,
                                TArrayOfDouble& Values);

    bool FMustReleaseResources = false;
    uint32_t POutputMaxHole = 50;
    uint32_t PInputMaxHole = 50;
    uint32_t PRegistersMaxHole = 10;
    uint32_t PInternalDelayBetweenCmds = 5;
    uint32_t PMaxReadRegisters = 125;
    uint32_t PMaxReadBits = 2000;
    // Stations with read limits of their own; main thread, under exclusive access.
    std::map<int32_t, TReadLimits> PStationReadLimits;
    // Whether exceptions 10 and 11 come from a gateway in front of the stations rather than
    // from a station: then they say that the station did not answer.
    bool PGatewayBeforeStations = false;
    std::vector<std::unique_ptr<TModBusPLC>> PModbusPLC;

private:
    class TPortLock;
    // What the driver reads for TagObj, its value size made whole; false for a tag with
    // nothing to read.
    static bool ScanFootprintOf(TTag* TagObj, TScanFootprint& Footprint);
    // Adds the addresses of a tag of a station the transport takes; false for a tag that has
    // none to scan.
    bool AddToImage(const TScanFootprint& Tag);
    static void BuildTagRec(int32_t PLC, int32_t Func, int32_t StartAddress, int32_t Size,
                            TTagRec& TR);
    static TPLCMemoryManager* AreaOf(TModBusPLC& PLC, int32_t ReadFunction);
    static TPLCMemoryManager* AreaOf(TModBusPLC& PLC, modbus::TModbusArea Area);
    TModBusPLC& StationRecordFor(int32_t Station);
    // Plans the station's blocks with the limits it reads with.
    void ApplyReadLimits(TModBusPLC& PLC);
    // Per image and scan period the block the scan order puts first: the most overdue block of
    // the driver is one of them, and so is the one falling due next. In station, function and
    // address order, the order ties are broken in. A resting station offers none.
    std::vector<TReqItem> ScanCandidates();
    // The image of RegType at PLC, its regrouping deferred while inside a bracket.
    TPLCMemoryManager* AreaForRegistration(TModBusPLC& PLC, int32_t RegType);
    // After a scan read of Item answered Result: a device that refuses a block bridging holes
    // as a whole has its wanted addresses there read on their own from now on. Answers whether
    // the blocks were regrouped (which ends every pointer to them).
    bool StopBridgingIfRefused(const TReqItem& Item, TProtocolIOResult Result);
    // The same for a block without holes: it is split in two, each read on its own; a value is
    // never split, so a refused value alone shows the fault. The cuts stay until the port opens
    // again.
    bool SplitIfRefused(const TReqItem& Item, TProtocolIOResult Result);
    // The image of Item when Result is a refusal of the addresses or the quantity asked for.
    TPLCMemoryManager* AreaRefusing(const TReqItem& Item, TProtocolIOResult Result);
    // Once the port has opened again since the last scan step, the images read whole blocks
    // again (see TPLCMemoryManager::ReadInWholeBlocks) and no station counts as silent.
    void ForgetPastAnswersIfReopened();
    // A scan read: DoRead with the read lock left for the device wait.
    TProtocolIOResult ScanExchange(const TTagRec& Request, TArrayOfDouble& Values);
    // NeedSleep after reading Head, the head of this step's candidates, with Result.
    int32_t PauseAfterRead(const TReqItem& Head, TProtocolIOResult Result);
    // Milliseconds until a block of Items falls due or a resting station is to be tried
    // again, at most LongestScanPause; 0 when one is now.
    int64_t MillisecondsToNextTurn(const std::vector<TReqItem>& Items) const;

    // --- silent stations (see SetBackOffSilentStations) ---
    // Notes how an exchange with Station ended; answers Result.
    TProtocolIOResult NoteExchangeWith(int32_t Station, TProtocolIOResult Result);
    // Whether Result says that the station did not answer, or that it did.
    bool IsSilence(TProtocolIOResult Result) const;
    static bool IsStationReply(TProtocolIOResult Result);
    // Whether the station backs off and is not to be tried again before Now.
    bool Resting(const TModBusPLC& PLC, TMonotonicTime Now) const;
    // Every block of the station shows Fault.
    static void ShowFault(TModBusPLC& PLC, TProtocolIOResult Fault);

    // The transaction of Request, whose reply is ReplyLength bytes long, under the port lock
    // the caller holds (see TTransaction::Run).
    TProtocolIOResult Exchange(const BYTES& Request, size_t ReplyLength, TIOPacket& Reply,
                               bool ReleaseReadLock);

    const std::unique_ptr<modbus::TFraming> FFraming;
    // What the exchanges work in, kept so that their buffers keep their storage and an exchange
    // allocates nothing: the request, its reply, the further reads of a reply, and the values a
    // device confirms of a write. Guarded by the write lock, under which every exchange runs.
    BYTES FRequest;
    TIOPacket FReply;
    TIOPacket FMore;
    TArrayOfDouble FWriteEcho;

    std::vector<TRegisterRange*> FCandidateBlocks;  // scratch of ScanCandidates
    // The port and its number of openings at the last scan step (see ForgetPastAnswersIfReopened).
    const TCommPortDriver* FOpeningsPort = nullptr;
    uint64_t FOpeningsSeen = 0;
    std::atomic<std::chrono::milliseconds> FReplyTimeLimit{std::chrono::milliseconds(3000)};
    std::atomic<bool> FBackOffSilentStations{false};
    std::atomic<std::chrono::milliseconds> FRetryPeriod{std::chrono::milliseconds(5000)};
};

}  // namespace qorvil
