/*
 * Builds request frames and matches reply heads to requests, whichever transport framing is in
 * use. EncodeRequest first reserves zeroed header room, then appends the PDU, and only then has
 * the framing fill the header for the unit and append its trailer. HeadAnswers works on any
 * framing because it only reads the unit and function bytes that follow the header.
 */
#include "scada/modbus/modbusframing.h"

#include "scada/modbus/modbuspdu.h"

namespace qorvil::modbus {

bool TFraming::HeadAnswers(std::span<const uint8_t> Request, std::span<const uint8_t> Head) const {
    // The unit is the header's last byte in both transports, and the function follows it.
    const auto unitAndFunction = [this](std::span<const uint8_t> Frame, uint8_t& Unit,
                                        uint8_t& Function) {
        TWireReader reader(Frame);
        std::span<const uint8_t> header;
        return reader.ReadBytes(HeaderLength() - 1, header) && reader.ReadByte(Unit) &&
               reader.ReadByte(Function);
    };
    uint8_t requestUnit = 0;
    uint8_t requestFunction = 0;
    uint8_t replyUnit = 0;
    uint8_t replyFunction = 0;
    // For a request with function 3, a head answers with function 3 or with 0x83, its exception,
    // and only from the same unit; a head too short to hold both bytes answers nothing.
    return unitAndFunction(Request, requestUnit, requestFunction) &&
           unitAndFunction(Head, replyUnit, replyFunction) && replyUnit == requestUnit &&
           (replyFunction == requestFunction || replyFunction == (requestFunction | 0x80));
}

size_t EncodeRequest(TFraming& Framing, const TTagRec& TagRec, const TArrayOfDouble& ToWrite,
                     BYTES& Frame) {
    Frame.assign(Framing.HeaderLength(), 0);  // filled by Wrap once the PDU behind it is known
    int32_t replyPDULength = 0;
    if (!Framing.TakesUnit(TagRec.Station) ||
        !AppendRequestPDU(TagRec, ToWrite, Frame, replyPDULength)) {
        Frame.clear();
        return 0;
    }
    Framing.Wrap(static_cast<uint8_t>(TagRec.Station), Frame);
    // For a framing with a 1-byte header, a 2-byte trailer and a read of 10 registers (reply PDU 2
    // + 20 = 22 bytes), this answers 25.
    return Framing.HeaderLength() + static_cast<size_t>(replyPDULength) + Framing.TrailerLength();
}

}  // namespace qorvil::modbus
