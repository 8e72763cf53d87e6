#pragma once
// One Modbus request and its whole reply on a port: the request goes out, the head of the reply
// is read, late answers to earlier requests are skipped, a reply for another unit or function
// is dropped, a line that carries bytes fitting no reply is drained, and the rest of the reply
// is read. What the reply means is for the framing and the PDU decoder to say afterwards.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/component.h"
#include "scada/driver/protocoltypes.h"
#include "scada/modbus/modbusframing.h"
#include "scada/ports/commport.h"

namespace qorvil::modbus {

// The port side of a transaction, as the driver holding the port lock sets it.
struct TTransactionLine {
    TCommPortDriver& Port;
    uint32_t DriverID = 0;
    uint32_t DelayBetweenCmds = 0;  // milliseconds between the request and its reply's read
    // Around every wait for the device (OnBegin and OnEnd of the port commands); empty for none.
    TNotifyEvent BeginWait;
    TNotifyEvent EndWait;
    // Longest the transaction may spend discarding replies that belong to other requests or
    // resynchronising after a reply that fits no request; each port read keeps its own time-out.
    std::chrono::milliseconds TimeLimit{3000};
};

class TTransaction {
public:
    // More is the buffer of the reads after the head, kept by the caller so that its storage
    // outlives one transaction and a transaction allocates nothing.
    TTransaction(const TTransactionLine& Line, const TFraming& Framing, TIOPacket& More)
        : FLine(Line), FFraming(Framing), FMore(More) {}

    // Sends Request, whose complete reply is ReplyLength bytes long, and reads its reply, under
    // the port lock the caller holds. Reply gets it (BufferToRead holding just the bytes that
    // arrived) when the answer is ioOk; any other answer ends the transaction before decoding.
    TProtocolIOResult Run(const BYTES& Request, size_t ReplyLength, TIOPacket& Reply);

private:
    // Reads Count bytes into FMore; false when the port did not perform the read.
    bool ReadMore(uint32_t Count);
    // The bytes still to come after Head; none when Head announces a length no reply of the
    // transport has.
    std::optional<uint32_t> RestAfter(const BYTES& Head) const;
    // Whether Head, which answers the request and announces Rest more bytes, announces a reply
    // of another length than the request's: it can then only be wrong, whatever its data.
    bool LengthDiffers(const BYTES& Head, uint32_t Rest, size_t ReplyLength) const;
    // Reads and drops Rest bytes; false when they do not arrive.
    bool Skip(uint32_t Rest);
    // Reads single bytes until the line is quiet, a read fails or the time limit passes.
    void Resynchronise();
    // Appends the Rest bytes of the reply whose head is in Reply.
    TProtocolIOResult ReadRest(uint32_t Rest, TIOPacket& Reply);

    const TTransactionLine& FLine;
    const TFraming& FFraming;
    TIOPacket& FMore;
    const std::chrono::steady_clock::time_point FDeadline =
        std::chrono::steady_clock::now() + FLine.TimeLimit;
};

}  // namespace qorvil::modbus
