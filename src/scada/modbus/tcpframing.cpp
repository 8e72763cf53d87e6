#include "scada/modbus/tcpframing.h"

#include "scada/modbus/modbuspdu.h"

namespace qorvil::modbus {

namespace {

struct TMBAPHeader {
    uint16_t Transaction = 0;
    uint16_t Protocol = 0;
    uint16_t Length = 0;  // of what follows it: the unit and the PDU
    uint8_t Unit = 0;
};

bool ReadHeader(TWireReader& Reader, TMBAPHeader& Header) {
    return Reader.ReadWord(Header.Transaction) && Reader.ReadWord(Header.Protocol) &&
           Reader.ReadWord(Header.Length) && Reader.ReadByte(Header.Unit);
}

bool ReadTransaction(std::span<const uint8_t> Frame, uint16_t& Transaction) {
    TWireReader reader(Frame);
    return reader.ReadWord(Transaction);
}

}  // namespace

void TTcpFraming::Wrap(uint8_t Unit, BYTES& Frame) {
    const uint16_t transaction = FTransactionID.fetch_add(1);
    const auto length = static_cast<uint16_t>(Frame.size() - MBAPLength + 1);  // unit + PDU
    Frame[0] = static_cast<uint8_t>(transaction >> 8);
    Frame[1] = static_cast<uint8_t>(transaction & 0xFF);
    Frame[2] = 0x00;
    Frame[3] = 0x00;
    Frame[4] = static_cast<uint8_t>(length >> 8);
    Frame[5] = static_cast<uint8_t>(length & 0xFF);
    Frame[6] = Unit;
}

int32_t TTcpFraming::RestAfterHead(std::span<const uint8_t> Head) const {
    TWireReader reader(Head);
    uint16_t transaction = 0;
    uint16_t protocol = 0;
    uint16_t length = 0;
    if (!reader.ReadWord(transaction) || !reader.ReadWord(protocol) || !reader.ReadWord(length)) {
        return -1;
    }
    // The unit and at least a function and one byte; at most a unit and the largest PDU.
    if (length < 3 || length > 1 + MaxPDULength) return -1;
    return length - 3;
}

bool TTcpFraming::AnswersEarlierRequest(std::span<const uint8_t> Request,
                                        std::span<const uint8_t> Head) const {
    uint16_t requested = 0;
    uint16_t answered = 0;
    return ReadTransaction(Request, requested) && ReadTransaction(Head, answered) &&
           requested != answered;
}

TUnwrapped TTcpFraming::Unwrap(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                               TProtocolIOResult PortLink) const {
    TUnwrapped frame;
    TWireReader request(Request);
    TMBAPHeader sent;
    if (!ReadHeader(request, sent) || request.AtEnd() ||
        !request.ReadBytes(request.Remaining(), frame.RequestPDU)) {
        frame.Link = TProtocolIOResult::ioDriverError;
        return frame;
    }
    frame.HasPDU = true;
    frame.Unit = sent.Unit;
    frame.Link = PortLink;

    TWireReader reply(Reply);
    TMBAPHeader received;
    const bool headerArrived = ReadHeader(reply, received);
    if (headerArrived) reply.ReadBytes(reply.Remaining(), frame.ReplyPDU);
    // The header must frame exactly the bytes that arrived, for this unit and request, in the
    // Modbus protocol (identifier 0): bytes of another protocol are not Modbus data.
    const bool framed = headerArrived && !frame.ReplyPDU.empty() &&
                        received.Transaction == sent.Transaction && received.Protocol == 0 &&
                        received.Length == frame.ReplyPDU.size() + 1 && received.Unit == sent.Unit;
    if (frame.Link == TProtocolIOResult::ioOk && !framed)
        frame.Link = TProtocolIOResult::ioCommError;
    return frame;
}

}  // namespace qorvil::modbus
