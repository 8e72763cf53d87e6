#include "scada/modbusserial.h"

#include <algorithm>

#include "scada/crc16utils.h"

namespace qorvil {

using IO = TProtocolIOResult;

TModBusRTUDriver::TModBusRTUDriver(TComponent* AOwner) : TModBusDriver(AOwner) {
    PFirstRequestLen = 3;
    PFuncByteOffset = 1;
    PCRCLen = 2;
    AfterConstruction();
}

TModBusRTUDriver::~TModBusRTUDriver() { BeforeDestruction(); }

void TModBusRTUDriver::EncodeFrame(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                                   int32_t& ResultLen, BYTES& Frame) {
    Frame.clear();
    ResultLen = 0;
    if (!TakesStation(TagObj.Station)) return;
    Frame.push_back(static_cast<uint8_t>(TagObj.Station));
    int32_t replyPDULength = 0;
    if (!modbus::AppendRequestPDU(TagObj, ToWrite, Frame, replyPDULength)) {
        Frame.clear();
        ResultLen = 0;
        return;
    }
    Frame.resize(Frame.size() + 2);
    Calcul_CRC(Frame);
    ResultLen = replyPDULength + 3;
}

int32_t TModBusRTUDriver::RemainingBytes(const BYTES& Buffer) {
    if (Buffer.size() < 3) return 255;
    const uint8_t function = Buffer[1];
    if ((function & 0x80) != 0) return 2;  // the CRC after the exception code
    switch (function) {
        case 1:
        case 2:
        case 3:
        case 4:
            return Buffer[2] + 2;  // the byte count, then the CRC
        case 5:
        case 6:
        case 15:
        case 16:
            return 5;  // address low byte, two value or quantity bytes, CRC
        case 7:
            return 2;  // the status byte came with the first part; the CRC
        case 8:
            return 5;  // the rest of sub-function and data, CRC
        default:
            return 255;
    }
}

TProtocolIOResult TModBusRTUDriver::DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) {
    Values.clear();
    const std::span<const uint8_t> request(Pkg.BufferToWrite);
    const std::span<const uint8_t> reply =
        std::span<const uint8_t>(Pkg.BufferToRead)
            .first(std::min<size_t>(Pkg.Received, Pkg.BufferToRead.size()));
    IO link = modbus::LinkResultOf(Pkg.WriteIOResult);
    if (link == IO::ioOk) link = modbus::LinkResultOf(Pkg.ReadIOResult);
    // Station byte and CRC at the least.
    if (request.size() < 3 || reply.empty()) return IO::ioDriverError;
    const uint8_t station = request[0];
    if (link == IO::ioOk && (reply.size() < 3 || reply[0] != station)) link = IO::ioCommError;
    // A reply garbled on the line tells nothing, not even which range failed.
    if (link == IO::ioOk && (!Test_CRC(request) || !Test_CRC(reply))) return IO::ioCommError;

    const auto requestPDU = request.subspan(1, request.size() - 3);
    const auto replyPDU =
        reply.size() >= 3 ? reply.subspan(1, reply.size() - 3) : std::span<const uint8_t>();
    return DecodePDU(station, requestPDU, replyPDU, link, Values);
}

}  // namespace qorvil
