#include "scada/modbus/rtuframing.h"

#include "scada/modbus/crc16utils.h"
#include "scada/modbus/modbuspdu.h"

namespace qorvil::modbus {

namespace {

// What RestAfterHead answers for a head that tells no length: more than any frame holds.
constexpr int32_t UnknownRest = 255;

// The PDU between the station byte and the CRC of Frame; false when Frame has no room for both.
bool ReadStationAndPDU(std::span<const uint8_t> Frame, uint8_t& Station,
                       std::span<const uint8_t>& PDU) {
    TWireReader reader(Frame);
    return Frame.size() >= 3 && reader.ReadByte(Station) && reader.ReadBytes(Frame.size() - 3, PDU);
}

}  // namespace

void TRtuFraming::Wrap(uint8_t Unit, BYTES& Frame) {
    Frame[0] = Unit;
    Frame.resize(Frame.size() + TrailerLength());
    Calcul_CRC(Frame);
}

int32_t TRtuFraming::RestAfterHead(std::span<const uint8_t> Head) const {
    TWireReader reader(Head);
    uint8_t station = 0;
    uint8_t function = 0;
    uint8_t first = 0;
    if (!reader.ReadByte(station) || !reader.ReadByte(function) || !reader.ReadByte(first)) {
        return UnknownRest;
    }
    if ((function & 0x80) != 0) return 2;  // the CRC after the exception code
    switch (function) {
        case 1:
        case 2:
        case 3:
        case 4:
            return first + 2;  // the byte count, then the CRC
        case 5:
        case 6:
        case 15:
        case 16:
            return 5;  // address low byte, two value or quantity bytes, CRC
        case 7:
            return 2;  // the status byte came with the head; the CRC
        case 8:
            return 5;  // the rest of sub-function and data, CRC
        default:
            return UnknownRest;
    }
}

TUnwrapped TRtuFraming::Unwrap(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                               TProtocolIOResult PortLink) const {
    TUnwrapped frame;
    uint8_t requested = 0;
    // Station byte and CRC at the least.
    if (!ReadStationAndPDU(Request, requested, frame.RequestPDU) || Reply.empty()) {
        frame.Link = TProtocolIOResult::ioDriverError;
        return frame;
    }
    uint8_t answered = 0;
    const bool whole = ReadStationAndPDU(Reply, answered, frame.ReplyPDU);
    frame.Unit = requested;
    frame.Link = PortLink;
    if (frame.Link == TProtocolIOResult::ioOk && (!whole || answered != requested)) {
        frame.Link = TProtocolIOResult::ioCommError;
    }
    // A reply garbled on the line tells nothing, not even which range failed.
    if (frame.Link == TProtocolIOResult::ioOk && (!Test_CRC(Request) || !Test_CRC(Reply))) {
        frame.Link = TProtocolIOResult::ioCommError;
        return frame;
    }
    frame.HasPDU = true;
    return frame;
}

}  // namespace qorvil::modbus
