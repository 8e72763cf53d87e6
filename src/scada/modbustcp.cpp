/*
 * Frames Modbus TCP requests behind a seven-byte MBAP header and checks replies against it before
 * the shared DecodePDU step. EncodeFrame reserves the header, appends the PDU, then stamps the
 * next transaction identifier, the length and the unit. RemainingBytes and IsStaleReply read that
 * header back from the first bytes received, and DecodePkg checks the whole reply header before
 * passing both PDUs on.
 */
#include "scada/modbustcp.h"

#include <algorithm>

namespace qorvil {

using IO = TProtocolIOResult;

TModBusTCPDriver::TModBusTCPDriver(TComponent* AOwner) : TModBusDriver(AOwner) {
    PInternalDelayBetweenCmds = 0;
    // 9 is the header, the function and the first data byte: the prefix from which RemainingBytes
    // sizes the rest.
    PFirstRequestLen = 9;
    PFuncByteOffset = 7;
    PCRCLen = 0;
    AfterConstruction();
}

TModBusTCPDriver::~TModBusTCPDriver() { BeforeDestruction(); }

void TModBusTCPDriver::EncodeFrame(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                                   int32_t& ResultLen, BYTES& Frame) {
    Frame.assign(HeaderLength, 0);  // filled once the PDU behind it is known
    int32_t replyPDULength = 0;
    // A refused station or record leaves an empty frame and ResultLen 0.
    if (!TakesStation(TagObj.Station) ||
        !modbus::AppendRequestPDU(TagObj, ToWrite, Frame, replyPDULength)) {
        Frame.clear();
        ResultLen = 0;
        return;
    }
    // 16-bit counter: after 65535 the next identifier is 0.
    const uint16_t transaction = FTransactionID.fetch_add(1);
    // A 5-byte PDU gives a 12-byte frame and a length of 6.
    const auto length = static_cast<uint16_t>(Frame.size() - HeaderLength + 1);  // unit + PDU
    Frame[0] = static_cast<uint8_t>(transaction >> 8);
    Frame[1] = static_cast<uint8_t>(transaction & 0xFF);
    Frame[2] = 0x00;
    Frame[3] = 0x00;
    Frame[4] = static_cast<uint8_t>(length >> 8);
    Frame[5] = static_cast<uint8_t>(length & 0xFF);
    Frame[6] = static_cast<uint8_t>(TagObj.Station);
    // Whole expected reply: reading 3 registers expects 8 + 7 = 15 bytes.
    ResultLen = replyPDULength + HeaderLength;
}

int32_t TModBusTCPDriver::RemainingBytes(const BYTES& Buffer) {
    // The length field is bytes 4 and 5, so fewer than 6 bytes cannot be sized yet.
    if (Buffer.size() < 6) return -1;
    const int32_t length = Buffer[4] << 8 | Buffer[5];
    // The unit and at least a function and one byte; at most a unit and the largest PDU.
    if (length < 3 || length > 1 + static_cast<int32_t>(modbus::MaxPDULength)) return -1;
    // Length 9 leaves 6 bytes to come after the first 9.
    return length - 3;
}

// Compares only the transaction identifier; a buffer too short to hold it never counts as stale.
bool TModBusTCPDriver::IsStaleReply(const BYTES& Request, const BYTES& ReplyHead) {
    return Request.size() >= 2 && ReplyHead.size() >= 2 &&
           (Request[0] != ReplyHead[0] || Request[1] != ReplyHead[1]);
}

TProtocolIOResult TModBusTCPDriver::DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) {
    Values.clear();
    const std::span<const uint8_t> request(Pkg.BufferToWrite);
    const std::span<const uint8_t> reply =
        std::span<const uint8_t>(Pkg.BufferToRead)
            .first(std::min<size_t>(Pkg.Received, Pkg.BufferToRead.size()));
    // A request without a PDU after its header cannot be decoded.
    if (request.size() <= HeaderLength) return IO::ioDriverError;
    const uint8_t unit = request[HeaderLength - 1];

    IO link = modbus::LinkResultOf(Pkg.WriteIOResult);
    // The read result counts only when the write succeeded.
    if (link == IO::ioOk) link = modbus::LinkResultOf(Pkg.ReadIOResult);
    if (link == IO::ioOk) {
        // The header must frame exactly the bytes that arrived, for this unit and request, in
        // the Modbus protocol (identifier 0): bytes of another protocol are not Modbus data.
        const bool framed =
            reply.size() > HeaderLength && reply[0] == request[0] && reply[1] == request[1] &&
            reply[2] == 0 && reply[3] == 0 &&
            static_cast<size_t>(reply[4] << 8 | reply[5]) == reply.size() - (HeaderLength - 1);
        if (!framed || reply[HeaderLength - 1] != unit) link = IO::ioCommError;
    }
    const auto replyPDU =
        reply.size() > HeaderLength ? reply.subspan(HeaderLength) : std::span<const uint8_t>();
    return DecodePDU(unit, request.subspan(HeaderLength), replyPDU, link, Values);
}

}  // namespace qorvil
