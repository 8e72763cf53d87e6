#pragma once
// Modbus TCP: each PDU behind the application header (transaction identifier, protocol
// identifier 0, length, unit). Requests are numbered, and a reply is taken only with the number
// of its request, so an answer that comes after its request gave up never lands on another.

#include <atomic>
#include <cstdint>

#include "scada/modbusdriver.h"

namespace qorvil {

class TModBusTCPDriver final : public TModBusDriver {
public:
    explicit TModBusTCPDriver(TComponent* AOwner = nullptr);
    ~TModBusTCPDriver() override;

    // A unit identifier is a byte: 1 .. 255 (gateways pass 248 .. 255 on to their devices).
    bool TakesStation(int32_t Station) const override { return Station >= 1 && Station <= 255; }

    // Each request framed takes the next transaction identifier (16 bits, wrapping).
    void EncodeFrame(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& ResultLen,
                     BYTES& Frame) override;
    TProtocolIOResult DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) override;
    // Taken from the length field: what follows the unit, function and first data byte.
    // Negative for a length no Modbus reply has.
    int32_t RemainingBytes(const BYTES& Buffer) override;

    // The identifier the next request carries.
    uint16_t NextTransactionID() const { return FTransactionID.load(); }
    void SetNextTransactionID(uint16_t V) { FTransactionID.store(V); }

protected:
    bool IsStaleReply(const BYTES& Request, const BYTES& ReplyHead) override;
    int32_t MaxReplyLength() override { return MaxADULength; }
    // The length field sizes every reply, whatever its unit or function.
    bool RepliesTellTheirLength() override { return true; }

private:
    static constexpr int32_t HeaderLength = 7;  // MBAP header, unit identifier included
    static constexpr int32_t MaxADULength = HeaderLength + 253;
    std::atomic<uint16_t> FTransactionID{0};
};

}  // namespace qorvil
