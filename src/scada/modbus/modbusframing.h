#pragma once
// What a Modbus transport puts around the PDU. The driver and its transaction speak to a line only
// through this: how a request is wrapped for a unit, how much of a reply to read first, what that
// first part tells, and what the whole frame holds. One framing per transport (tcpframing.h for
// the MBAP header, rtuframing.h for the station byte and CRC of a serial line).

#include <cstddef>
#include <cstdint>
#include <span>

#include "scada/driver/protocoltypes.h"
#include "scada/ports/commtypes.h"

namespace qorvil::modbus {

// A reply frame taken apart.
struct TUnwrapped {
    // Whether the PDUs below are to be decoded. A frame that tells nothing about its request (a
    // request frame the framing did not build, a reply garbled on the line) is not: Link is then
    // the whole answer, and no image is touched.
    bool HasPDU = false;
    uint8_t Unit = 0;  // the unit the request addressed
    std::span<const uint8_t> RequestPDU;
    std::span<const uint8_t> ReplyPDU;  // empty when the reply carries none
    // The port's result, or what the framing found wrong around the PDU (see DecodeReplyPDU).
    TProtocolIOResult Link = TProtocolIOResult::ioOk;
};

class TFraming {
public:
    virtual ~TFraming() = default;

    // Bytes in front of the PDU, and behind it.
    virtual size_t HeaderLength() const = 0;
    virtual size_t TrailerLength() const = 0;
    // The head of a reply, read first: the header, the function and the byte after it, enough
    // for every framing to tell how much follows.
    size_t HeadLength() const { return HeaderLength() + 2; }
    // The largest frame the transport carries; nothing longer is ever read.
    virtual size_t MaxFrameLength() const = 0;

    // Whether the transport addresses Unit. A request for another is never framed, and a unit
    // number is never cut to fit the frame's byte.
    virtual bool TakesUnit(int32_t Unit) const = 0;
    // Frame holds HeaderLength() bytes of room, then a PDU: fills the header for Unit and appends
    // the trailer.
    virtual void Wrap(uint8_t Unit, BYTES& Frame) = 0;

    // Given the head of a reply, how many bytes are still to come; negative when the head can
    // begin no reply of the transport.
    virtual int32_t RestAfterHead(std::span<const uint8_t> Head) const = 0;
    // Whether the head of any reply, even one to another unit or function, tells the length of
    // the whole reply (so that a reply fitting no request can be skipped whole instead of
    // draining the line).
    virtual bool HeadsTellLength() const = 0;
    // Whether Head answers an earlier request than Request: a late answer to be skipped. Only a
    // framing that numbers its requests can tell.
    virtual bool AnswersEarlierRequest(std::span<const uint8_t> Request,
                                       std::span<const uint8_t> Head) const = 0;
    // Whether Head can answer Request: the same unit and function, or that function's exception.
    bool HeadAnswers(std::span<const uint8_t> Request, std::span<const uint8_t> Head) const;

    // Takes a finished exchange apart: Request as Wrap left it, Reply the bytes that arrived,
    // PortLink what the port answered (ioOk when both directions went well).
    virtual TUnwrapped Unwrap(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                              TProtocolIOResult PortLink) const = 0;
};

// The request frame for TagRec: its PDU (see AppendRequestPDU) wrapped by Framing. Answers the
// length of the reply that completes it; 0, Frame empty, for a request that is refused (a unit
// the transport does not take, a function the driver does not speak, a quantity that does not
// fit). Frame keeps its storage from one request to the next.
size_t EncodeRequest(TFraming& Framing, const TTagRec& TagRec, const TArrayOfDouble& ToWrite,
                     BYTES& Frame);

}  // namespace qorvil::modbus
