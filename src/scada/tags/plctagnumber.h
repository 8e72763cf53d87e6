#pragma once
// The numeric tag: one number read from and written to the device through the protocol driver.
// Every answer of the driver (and of the tag itself, when it has none) goes through
// TagCommandCallback, which turns it into the value, the counters, the statuses and the events.
//
// Without a driver the tag is a value held in memory: each write comes back at once with
// ioNullDriver, which sets the value and raises the change events without touching the counters.

#include <cstdint>

#include "scada/tags/plcnumber.h"

namespace qorvil {

class TPLCTagNumber final : public TPLCNumberMappable {
public:
    explicit TPLCTagNumber(TComponent* AOwner);

    // Leaves the driver first, while the whole tag still exists.
    ~TPLCTagNumber() override;

    double GetValueRaw() override { return PValueRaw; }
    // Marks the tag Modified and writes Value, synchronously with SyncWrites, through the scan
    // thread otherwise. The value itself changes when the write's result comes back.
    void SetValueRaw(double Value) override;

    // A scan read when registered with a driver (AutoRead); otherwise nothing.
    void ScanRead() override;
    // A synchronous read whenever a driver is set, AutoRead or not.
    void Read() override;
    // Writes Values, the first being element Offset; the request always covers the whole tag
    // (Count is not used). A conversion range error is raised before anything is sent. With
    // AutoWrite off the write is applied at once as if the device had confirmed it, without
    // counting it.
    void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
    void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
    using TPLCNumber::ScanWrite;
    using TPLCNumber::Write;

protected:
    // All the tag's words make its one value.
    bool ScanWords(int32_t& Words, int32_t& ValueWords) const override;
    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                            TTagCommand TagCommand, TProtocolIOResult LastResult,
                            int32_t Offset) override;

private:
    TTagRec WholeTagRec();
    // Applies a read result; answers whether the value changed.
    bool ApplyReadResult(const TArrayOfDouble& Elements, TDateTime ValuesTimeStamp,
                         TTagCommand TagCommand, TProtocolIOResult LastResult);
    // Applies a write result; answers whether the value changed.
    bool ApplyWriteResult(const TArrayOfDouble& Elements, TProtocolIOResult LastResult);
};

}  // namespace qorvil
