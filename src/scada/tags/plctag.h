#pragma once
// The communication tag: a tag bound to a protocol driver. It turns its addressing into the
// requests a driver works with, stays registered with its driver exactly while it has one and
// AutoRead is on (re-registering around every change the driver depends on), keeps the protocol
// words the driver last delivered, and converts between those words and its own elements.

#include <atomic>
#include <cstdint>
#include <string>

#include "scada/driver/tag.h"
#include "scada/tags/tagconversion.h"

namespace qorvil {

class TProtocolDriver;
class TTagMananger;

// Raised with the command an answer belongs to and its result.
using TTagCommandResultEvent =
    TMethod<void(TObject* Sender, TTagCommand TagCommand, TProtocolIOResult Result)>;

class TPLCTag : public TTag, public IManagedTagInterface, public IScanableTagInterface {
public:
    explicit TPLCTag(TComponent* AOwner);
    // Leaves the driver and the tag manager, then destroys the tag.
    ~TPLCTag() override;

    // Raised by every concrete tag once an answer has been applied (value, counters, statuses and
    // the other events), failed ones included: a write's owner learns how its write ended, also
    // when no write-OK or write-fault event tells it (a port that is down answers ioNullDriver),
    // and a reader whether the device answered.
    TTagCommandResultEvent OnCommandResult;

    // --- properties -------------------------------------------------------------------------
    TProtocolDriver* ProtocolDriver() const { return PProtocolDriver; }
    virtual void SetProtocolDriver(TProtocolDriver* P);
    TTagType TagType() const { return FTagType; }
    virtual void SetTagType(TTagType NewType);
    bool SwapBytes() const { return FSwapBytes; }
    bool SwapWords() const { return FSwapWords; }
    bool SwapDWords() const { return FSwapDWords; }
    virtual void SetSwapBytes(bool V);
    virtual void SetSwapWords(bool V);
    virtual void SetSwapDWords(bool V);
    bool SyncWrites() const { return FSyncWrites; }
    void SetSyncWrites(bool V) { FSyncWrites = V; }
    // Takes a value only while the tag is read from a stored form; ignored otherwise.
    void SetTagGUID(const std::string& V);

    virtual void SetAutoRead(bool V);
    virtual void SetAutoWrite(bool V);
    virtual void SetMemAddress(uint32_t V);
    virtual void SetMemFileDB(uint32_t V);
    virtual void SetMemReadFunction(uint32_t V);
    virtual void SetMemWriteFunction(uint32_t V);
    virtual void SetMemSubElement(uint32_t V);
    virtual void SetPath(const std::string& V);  // LongAddress
    virtual void SetPLCStation(uint32_t V);
    virtual void SetPLCHack(uint32_t V);  // PLCRack
    virtual void SetPLCSlot(uint32_t V);
    // UpdateTime and RefreshTime; a period outside 1 .. 2147483647 ms raises a range error.
    virtual void SetRefreshTime(TRefreshTime V);
    void SetRetries(uint32_t V) { PRetries = V; }

    TDateTime ValueTimestamp() const { return PValueTimestamp.load(); }
    TProtocolIOResult LastSyncReadStatus() const { return PLastSyncReadCmdResult; }
    TProtocolIOResult LastSyncWriteStatus() const { return PLastSyncWriteCmdResult; }
    TProtocolIOResult LastASyncReadStatus() const { return PLastASyncReadCmdResult; }
    TProtocolIOResult LastASyncWriteStatus() const { return PLastASyncWriteCmdResult; }
    // A value written by the program that no successful read or write has confirmed yet.
    bool Modified() const { return PModified; }
    // Number of protocol words the tag covers.
    int32_t GetTagSizeOnProtocol() const { return static_cast<int32_t>(FRawProtocolValues.size()); }
    int32_t TagSizeOnProtocol() const { return GetTagSizeOnProtocol(); }
    // Average milliseconds between successive new scan values; -1 until one was measured.
    double AvgUpdateRate() const;

    // --- operations -------------------------------------------------------------------------
    // Asks the driver for the protocol word size again.
    void GetNewProtocolTagSize();
    void RebuildTagGUID() override;

    // Requests a scan read; the base does nothing.
    virtual void ScanRead();
    virtual void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) = 0;
    virtual void Read() = 0;
    virtual void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) = 0;

    void Loaded() override;

    // --- IScanableTagInterface: called by the driver, some of it from its update thread -----
    int64_t RemainingMiliseconds() override;
    int64_t RemainingMilisecondsForNextScan() override;
    int64_t RemainingMiliseconds(TMonotonicTime Now) override;
    int64_t RemainingMilisecondsForNextScan(TMonotonicTime Now) override;
    int64_t RemainingMiliseconds(TDateTime Now) override;
    int64_t RemainingMilisecondsForNextScan(TDateTime Now) override;
    bool IsValidTag() override { return PValidTag.load(); }
    bool IsMyCallback(const TTagCommandCallBack& CBack) override;
    void SetTagValidity(bool TagValidity) override { PValidTag.store(TagValidity); }
    void BuildTagRec(TTagRec& TR, int32_t Count, int32_t Offset) override;
    // The tag's addressing, with the words its class says it reads (see ScanWords).
    TScanFootprint ScanFootprint() override;
    void RemoveDriver() override;

protected:
    // The first thing a concrete tag's destructor does: leave the driver while the whole tag still
    // exists, since the driver's update thread calls into registered tags.
    void LeaveDriverForDestruction();
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // The words a driver reads for the tag, and those of one value; false (the base) for a tag
    // that reads none.
    virtual bool ScanWords(int32_t& /*Words*/, int32_t& /*ValueWords*/) const { return false; }
    virtual TArrayOfDouble PLCValuesToTagValues(const TArrayOfDouble& Values, uint32_t Offset);
    virtual TArrayOfDouble TagValuesToPLCValues(const TArrayOfDouble& Values, uint32_t Offset);
    virtual void UpdateTagSizeOnProtocol();
    // Recomputes the value from the raw words already held, without counting a read.
    virtual void RebuildValues();
    // The common part of every answer: statistics, scan timestamp and raw words. Concrete tags
    // run it first, then convert and notify.
    virtual void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                    TTagCommand TagCommand, TProtocolIOResult LastResult,
                                    int32_t Offset);
    // Keeps the result of a command in its status property (LastSyncReadStatus and the others);
    // an internal update keeps none.
    void StoreLastResult(TTagCommand TagCommand, TProtocolIOResult LastResult);
    // This tag's TagCommandCallback as the callback of its requests.
    TTagCommandCallBack MyCallBack();
    TTagWordLayout WordLayout() const;
    // Keeps Stamp as the value's wall-clock stamp; a new stamp is a new value, whose age the
    // due times count from now on the monotonic clock.
    void StampValue(TDateTime Stamp);
    // Stamps a scan update now, on both clocks.
    void StampScanUpdate();

    TArrayOfDouble FRawProtocolValues{0.0};
    bool PModified = false;
    bool FSyncWrites = false;
    TProtocolDriver* PProtocolDriver = nullptr;
    // Wall-clock stamps, for what users see.
    std::atomic<TDateTime> PLastScanTimestamp{0.0};
    std::atomic<TDateTime> PValueTimestamp{0.0};
    // The same moments on the monotonic clock, which the due times count from: when the current
    // value arrived (see StampValue), when the last scan update did.
    std::atomic<TMonotonicTime> FValueArrived{NeverDone};
    std::atomic<TMonotonicTime> FScanUpdated{NeverDone};
    TProtocolIOResult PLastSyncReadCmdResult = TProtocolIOResult::ioNone;
    TProtocolIOResult PLastSyncWriteCmdResult = TProtocolIOResult::ioNone;
    TProtocolIOResult PLastASyncReadCmdResult = TProtocolIOResult::ioNone;
    TProtocolIOResult PLastASyncWriteCmdResult = TProtocolIOResult::ioNone;
    TProtocolTagType FProtocolTagType = TProtocolTagType::ptBit;
    TTagType FTagType = TTagType::pttDefault;
    bool FSwapDWords = false;
    bool FSwapWords = false;
    bool FSwapBytes = false;
    // Read by the driver's update thread through BuildTagRec.
    std::atomic<uint8_t> FProtocolWordSize{1};
    std::atomic<uint8_t> FCurrentWordSize{1};

private:
    // Whether the tag is (to be) registered with its driver.
    bool Scanned() const { return PProtocolDriver != nullptr && PAutoRead; }
    void LeaveDriverScan();
    void JoinDriverScan();
    // When a change of addressing asks the driver for the word size again.
    enum class TResize { No, BeforeRegistering, AfterRegistering };
    // The registration rule shared by the addressing setters: nothing when unchanged; otherwise
    // leave the scan, store, then recompute sizes and re-register in the given order.
    template <class T>
    void ChangeAddressing(T& Field, const T& Value, TResize Resize);
    // Unregisters if registered, drops the driver's queued answers for this tag and forgets it.
    void LeaveDriver();
    void ResizeRawValues();

    int64_t FTotalTime = 0;
    int64_t FReadCount = 0;
    bool FFirtsRead = true;
    TProtocolDriver* FProtocoloOnLoading = nullptr;
    std::atomic<bool> PValidTag{false};
    // The manager this tag registered with at the end of loading; none for tags made in code.
    TTagMananger* FTagManager = nullptr;
};

}  // namespace qorvil
