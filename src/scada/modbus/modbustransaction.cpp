#include "scada/modbus/modbustransaction.h"

#include <algorithm>

#include "scada/modbus/modbuspdu.h"

namespace qorvil::modbus {

using IO = TProtocolIOResult;

namespace {

// Cuts a packet's read buffer down to the bytes that actually arrived.
void KeepArrivedBytes(TIOPacket& Packet) {
    Packet.BufferToRead.resize(std::min<size_t>(Packet.Received, Packet.BufferToRead.size()));
}

// Whether Head, whose header is HeaderLength bytes long, carries an exception reply.
bool IsExceptionHead(std::span<const uint8_t> Head, size_t HeaderLength) {
    TWireReader reader(Head);
    std::span<const uint8_t> header;
    uint8_t function = 0;
    return reader.ReadBytes(HeaderLength, header) && reader.ReadByte(function) &&
           (function & 0x80) != 0;
}

}  // namespace

bool TTransaction::ReadMore(uint32_t Count) {
    return FLine.Port.IOCommandSync(TIOCommand::iocRead, 0, {}, Count, FLine.DriverID, 0, &FMore,
                                    FLine.BeginWait, FLine.EndWait) != 0;
}

std::optional<uint32_t> TTransaction::RestAfter(const BYTES& Head) const {
    const int32_t rest = FFraming.RestAfterHead(Head);
    if (rest < 0 || FFraming.HeadLength() + static_cast<size_t>(rest) > FFraming.MaxFrameLength()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(rest);
}

bool TTransaction::LengthDiffers(const BYTES& Head, uint32_t Rest, size_t ReplyLength) const {
    // An exception reply has a length of its own, the same for every request.
    return !IsExceptionHead(Head, FFraming.HeaderLength()) &&
           FFraming.HeadLength() + Rest != ReplyLength;
}

bool TTransaction::Skip(uint32_t Rest) {
    return Rest == 0 || (ReadMore(Rest) && FMore.ReadIOResult == TIOResult::iorOK);
}

void TTransaction::Resynchronise() {
    while (std::chrono::steady_clock::now() < FDeadline) {
        if (!ReadMore(1) || FMore.ReadIOResult != TIOResult::iorOK) return;
    }
}

TProtocolIOResult TTransaction::ReadRest(uint32_t Rest, TIOPacket& Reply) {
    if (Rest == 0) return IO::ioOk;
    if (!ReadMore(Rest)) return IO::ioDriverError;
    KeepArrivedBytes(FMore);
    Reply.BufferToRead.insert(Reply.BufferToRead.end(), FMore.BufferToRead.begin(),
                              FMore.BufferToRead.end());
    Reply.Received += FMore.Received;
    if (FMore.ReadIOResult != TIOResult::iorOK) Reply.ReadIOResult = FMore.ReadIOResult;
    return IO::ioOk;
}

TProtocolIOResult TTransaction::Run(const BYTES& Request, size_t ReplyLength, TIOPacket& Reply) {
    // Bytes an earlier exchange left on the line (a reply that came after its time-out, trailing
    // bytes) must not be taken for the answer to this request.
    FLine.Port.DiscardPendingInput(FLine.DriverID);
    const auto head = static_cast<uint32_t>(FFraming.HeadLength());
    if (FLine.Port.IOCommandSync(TIOCommand::iocWriteRead, static_cast<uint32_t>(Request.size()),
                                 Request, head, FLine.DriverID, FLine.DelayBetweenCmds, &Reply,
                                 FLine.BeginWait, FLine.EndWait) == 0 ||
        // A request that did not leave whole (a serial line that would not fall silent) has no
        // answer: what the read took from the line is someone else's traffic.
        Reply.WriteIOResult != TIOResult::iorOK || Reply.ReadIOResult != TIOResult::iorOK) {
        return IO::ioEmptyPacket;
    }
    KeepArrivedBytes(Reply);

    // Answers to earlier requests that arrived late are read whole and dropped, until ours
    // comes, the line falls silent or the time limit passes.
    std::optional<uint32_t> rest = RestAfter(Reply.BufferToRead);
    while (rest && FFraming.AnswersEarlierRequest(Request, Reply.BufferToRead)) {
        if (!Skip(*rest) || std::chrono::steady_clock::now() >= FDeadline || !ReadMore(head) ||
            FMore.ReadIOResult != TIOResult::iorOK) {
            return IO::ioEmptyPacket;
        }
        KeepArrivedBytes(FMore);
        Reply.BufferToRead = FMore.BufferToRead;
        Reply.Received = FMore.Received;
        rest = RestAfter(Reply.BufferToRead);
    }

    if (!rest) {
        // The bytes fit no reply at all: drop what follows them on the line.
        Resynchronise();
        return IO::ioCommError;
    }
    if (!FFraming.HeadAnswers(Request, Reply.BufferToRead)) {
        // A whole reply, but from another unit or for another function: where its length is
        // known it is read and dropped at once, otherwise the line is drained.
        if (!FFraming.HeadsTellLength() || !Skip(*rest)) Resynchronise();
        return IO::ioCommError;
    }
    if (LengthDiffers(Reply.BufferToRead, *rest, ReplyLength)) {
        // The answer announces a length no answer to this request has: whatever its data, it
        // is wrong. It is read as far as it announces and dropped.
        Skip(*rest);
        return IO::ioCommError;
    }
    return ReadRest(*rest, Reply);
}

}  // namespace qorvil::modbus
