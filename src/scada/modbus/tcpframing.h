#pragma once
// Modbus TCP: each PDU behind the MBAP header (transaction identifier, protocol identifier 0,
// length, unit). Requests are numbered, and a reply is taken only with the number of its
// request, so an answer that comes after its request gave up never lands on another.

#include <atomic>
#include <cstdint>

#include "scada/modbus/modbusframing.h"
#include "scada/modbus/modbuspdu.h"

namespace qorvil::modbus {

class TTcpFraming final : public TFraming {
public:
    static constexpr size_t MBAPLength = 7;  // the MBAP header, unit identifier included

    size_t HeaderLength() const override { return MBAPLength; }
    size_t TrailerLength() const override { return 0; }
    size_t MaxFrameLength() const override { return MBAPLength + MaxPDULength; }

    // A unit identifier is a byte: 1 .. 255 (gateways pass 248 .. 255 on to their devices).
    bool TakesUnit(int32_t Unit) const override { return Unit >= 1 && Unit <= 255; }
    // Each request wrapped takes the next transaction identifier (16 bits, wrapping).
    void Wrap(uint8_t Unit, BYTES& Frame) override;

    // Taken from the length field: what follows the unit, function and first data byte.
    // Negative for a length no Modbus reply has.
    int32_t RestAfterHead(std::span<const uint8_t> Head) const override;
    // The length field sizes every reply, whatever its unit or function.
    bool HeadsTellLength() const override { return true; }
    bool AnswersEarlierRequest(std::span<const uint8_t> Request,
                               std::span<const uint8_t> Head) const override;
    TUnwrapped Unwrap(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                      TProtocolIOResult PortLink) const override;

    // The identifier the next request carries.
    uint16_t NextTransactionID() const { return FTransactionID.load(); }
    void SetNextTransactionID(uint16_t V) { FTransactionID.store(V); }

private:
    std::atomic<uint16_t> FTransactionID{0};
};

}  // namespace qorvil::modbus
