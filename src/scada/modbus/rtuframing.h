#pragma once
// Modbus RTU: each PDU between the station byte and the CRC-16. Only stations 1 .. 247 are
// addressed: no broadcast (station 0) is ever sent, and 248 .. 255 are reserved (Modbus over
// serial line, V1.02, section 2.2). A frame holds at most 256 bytes (section 2.5.1).

#include <cstdint>

#include "scada/modbus/modbusframing.h"

namespace qorvil::modbus {

class TRtuFraming final : public TFraming {
public:
    static constexpr int32_t MaxStation = 247;

    size_t HeaderLength() const override { return 1; }   // the station
    size_t TrailerLength() const override { return 2; }  // the CRC
    size_t MaxFrameLength() const override { return 256; }

    bool TakesUnit(int32_t Unit) const override { return Unit >= 1 && Unit <= MaxStation; }
    void Wrap(uint8_t Unit, BYTES& Frame) override;

    // From the station, function and first data byte: what is still to come, the CRC included.
    // A serial line has no length field: the rest follows from the function, and a head that
    // tells no length gives more than any frame holds.
    int32_t RestAfterHead(std::span<const uint8_t> Head) const override;
    bool HeadsTellLength() const override { return false; }
    // Requests are not numbered: a late answer cannot be told from a foreign one.
    bool AnswersEarlierRequest(std::span<const uint8_t> /*Request*/,
                               std::span<const uint8_t> /*Head*/) const override {
        return false;
    }
    TUnwrapped Unwrap(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                      TProtocolIOResult PortLink) const override;
};

}  // namespace qorvil::modbus
