#pragma once
// A protocol driver over an in-memory device: 16-bit words by address. Every device exchange goes
// through the linked port (so a TMemoryPort's write hook can make it slow or hold it), and the
// scan step copies the whole device into the driver's cache with the time of the copy.

#include <map>
#include <mutex>

#include "scada/driver/protocoldriver.h"

namespace qorvil::test {

// Final: its constructor starts the driver's threads, which call its overrides at once.
class TTestDriver final : public TProtocolDriver {
public:
    explicit TTestDriver(TComponent* AOwner = nullptr);
    ~TTestDriver() override;

    // The device's memory, as the device itself would change it.
    void SetDeviceWord(int32_t Address, double Value);
    double DeviceWord(int32_t Address);
    // Result of the following writes (ioOk stores the values in the device).
    void SetWriteResult(TProtocolIOResult Result);
    // Milliseconds the scan thread sleeps after each scan step.
    void SetScanPause(int32_t Milliseconds);
    int ScanSteps();
    int Writes();
    // Registrations and removals that reached the driver.
    int AddTagCalls() const { return FAddTagCalls; }
    int DelTagCalls() const { return FDelTagCalls; }

protected:
    void DoAddTag(TTag* TagObj, bool TagValid) override;
    void DoDelTag(TTag* TagObj) override;
    uint8_t SizeOfTag(TTag* ATag, bool IsWrite, TProtocolTagType& ProtocolTagType) override;
    void DoScanRead(TObject* Sender, int32_t& NeedSleep) override;
    void DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) override;
    TProtocolIOResult DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                              bool Sync) override;
    TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool Sync) override;

private:
    // One request/answer on the port; false when the port cannot exchange.
    bool Exchange();

    struct TCachedWord {
        double Value = 0.0;
        TDateTime TimeStamp = 0.0;
    };

    std::mutex FDeviceCS;  // the device is changed by tests while the scan thread reads it
    std::map<int32_t, double> FDevice;
    TProtocolIOResult FWriteResult = TProtocolIOResult::ioOk;
    int32_t FScanPause = 1;
    int FScanSteps = 0;
    int FWrites = 0;
    int FAddTagCalls = 0;  // main thread only
    int FDelTagCalls = 0;
    // The cache, guarded by the driver's read lock.
    std::map<int32_t, TCachedWord> FCache;
    TProtocolIOResult FLastScanResult = TProtocolIOResult::ioNone;
};

}  // namespace qorvil::test
