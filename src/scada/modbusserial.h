#pragma once
// Modbus RTU: each PDU between the station byte and the CRC-16. Only stations 1 .. 247 are
// addressed: no broadcast (station 0) is ever sent.

#include <cstdint>

#include "scada/modbusdriver.h"

namespace qorvil {

class TModBusRTUDriver final : public TModBusDriver {
public:
    explicit TModBusRTUDriver(TComponent* AOwner = nullptr);
    ~TModBusRTUDriver() override;

    void EncodeFrame(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& ResultLen,
                     BYTES& Frame) override;
    TProtocolIOResult DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) override;
    // From the station, function and first data byte: what is still to come, the CRC included.
    int32_t RemainingBytes(const BYTES& Buffer) override;

protected:
    int32_t MaxReplyLength() override { return MaxADULength; }

private:
    static constexpr int32_t MaxADULength = 256;  // station, largest PDU, CRC
};

}  // namespace qorvil
