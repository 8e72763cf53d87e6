/*
 * Reads big-endian fields from wire bytes with TWireReader, builds Modbus request PDUs from a tag
 * record, and checks reply PDUs against the request that was sent. BuildRequestPDU builds a read
 * when there is nothing to write and a write otherwise, and records the reply PDU length to
 * expect. DecodeReplyPDU parses the sent request again with ParseRequest, so the request bytes are
 * all the state it needs. It then maps exception replies through ExceptionResult and normal
 * replies through DecodeNormalReply into a TReplyEffect, which names the area and address range to
 * store or mark as faulted.
 */
#include "scada/modbuspdu.h"

#include <algorithm>
#include <cmath>

namespace qorvil::modbus {

// Fails without moving the position when no byte is left, so a chain of reads stops at the first
// shortfall.
bool TWireReader::ReadByte(uint8_t& Value) {
    if (Remaining() < 1) return false;
    Value = FBytes[FPos++];
    return true;
}

// High byte first: the bytes 0x01 0x2C read as 300.
bool TWireReader::ReadWord(uint16_t& Value) {
    if (Remaining() < 2) return false;
    Value = static_cast<uint16_t>(FBytes[FPos] << 8 | FBytes[FPos + 1]);
    FPos += 2;
    return true;
}

// A count beyond what remains fails and leaves the position where it was; a count of 0 yields an
// empty span.
bool TWireReader::ReadBytes(size_t Count, std::span<const uint8_t>& Bytes) {
    if (Remaining() < Count) return false;
    Bytes = FBytes.subspan(FPos, Count);
    FPos += Count;
    return true;
}

namespace {

// High byte first, and only the low 16 bits are kept: 300 becomes 0x01 0x2C.
void PutWord(BYTES& Pdu, uint32_t Value) {
    Pdu.push_back(static_cast<uint8_t>((Value >> 8) & 0xFF));
    Pdu.push_back(static_cast<uint8_t>(Value & 0xFF));
}

// Bytes that carry Count coils, eight to a byte.
uint32_t CoilBytes(uint32_t Count) { return Count / 8 + (Count % 8 != 0 ? 1 : 0); }

// Count coils from Bytes, the first in the least significant bit of the first byte.
TArrayOfDouble UnpackCoils(std::span<const uint8_t> Bytes, uint32_t Count) {
    TArrayOfDouble values(Count, 0.0);
    // Stops when Bytes runs out, and coils with no byte keep 0. With Count 10, coils 0..7 come
    // from bits 0..7 of byte 0 and coils 8..9 from bits 0..1 of byte 1.
    for (uint32_t i = 0; i < Count && i / 8 < Bytes.size(); ++i) {
        values[i] = (Bytes[i / 8] >> (i % 8)) & 1U;
    }
    return values;
}

TArrayOfDouble UnpackWords(std::span<const uint8_t> Bytes, uint32_t Count) {
    TArrayOfDouble values(Count, 0.0);
    // 2 * i + 1 < size makes sure both bytes of word i arrived, so an odd trailing byte is ignored
    // and words with no bytes stay 0.
    for (uint32_t i = 0; i < Count && 2 * i + 1 < Bytes.size(); ++i) {
        values[i] = Bytes[2 * i] * 256 + Bytes[2 * i + 1];
    }
    return values;
}

std::optional<TRequestPDU> BuildWritePDU(const TTagRec& TagRec, const TArrayOfDouble& ToWrite) {
    const auto function = static_cast<uint8_t>(TagRec.WriteFunction);
    const auto address = static_cast<uint32_t>(TagRec.Address);
    // Multiple writes start at the word the record points into; single writes at Address.
    const auto start = static_cast<uint32_t>(TagRec.Address + TagRec.Offset);
    // A record asking for fewer words than it brings writes only the words asked for, and one
    // bringing fewer writes only those it brings: nothing is sent that the caller did not give.
    const int64_t quantity = std::min<int64_t>(static_cast<int64_t>(ToWrite.size()), TagRec.Size);
    // Every write reply is the function and two echoed words, which makes 5 bytes.
    TRequestPDU request{{function}, 5};
    switch (TagRec.WriteFunction) {
        // ToWrite holds at least one value here because BuildRequestPDU sends an empty ToWrite to
        // reads. Any nonzero value is sent as ON (0xFF00), and zero as OFF (0x0000).
        case 5:
            PutWord(request.PDU, address);
            request.PDU.push_back(ToWrite[0] != 0 ? 0xFF : 0x00);
            request.PDU.push_back(0x00);
            return request;
        case 6:
            PutWord(request.PDU, address);
            // RegisterWord truncates the value and wraps it to 16 bits.
            PutWord(request.PDU, RegisterWord(ToWrite[0]));
            return request;
        case 15: {
            // quantity is below 1 when Size is zero or negative, so no request is built.
            if (quantity < 1 || quantity > MaxWriteCoils) return std::nullopt;
            const auto count = static_cast<uint32_t>(quantity);
            PutWord(request.PDU, start);
            PutWord(request.PDU, count);
            // Byte count first: 10 coils take 2 bytes, and coil 9 sets bit 1 of the second byte.
            request.PDU.push_back(static_cast<uint8_t>(CoilBytes(count)));
            const size_t first = request.PDU.size();
            request.PDU.resize(first + CoilBytes(count), 0);
            for (uint32_t i = 0; i < count; ++i) {
                if (ToWrite[i] != 0)
                    request.PDU[first + i / 8] |= static_cast<uint8_t>(1U << (i % 8));
            }
            return request;
        }
        case 16: {
            if (quantity < 1 || quantity > MaxWriteRegisters) return std::nullopt;
            const auto count = static_cast<uint32_t>(quantity);
            PutWord(request.PDU, start);
            PutWord(request.PDU, count);
            request.PDU.push_back(static_cast<uint8_t>(2 * count));
            for (uint32_t i = 0; i < count; ++i) PutWord(request.PDU, RegisterWord(ToWrite[i]));
            return request;
        }
        default:
            return std::nullopt;
    }
}

std::optional<TRequestPDU> BuildReadPDU(const TTagRec& TagRec) {
    const auto function = static_cast<uint8_t>(TagRec.ReadFunction);
    // Size is checked as a signed value in each case below before this unsigned copy is compared,
    // so a negative Size cannot pass as a huge count.
    const auto quantity = static_cast<uint32_t>(TagRec.Size);
    TRequestPDU request{{function}, 0};
    switch (TagRec.ReadFunction) {
        case 1:
        case 2:
            if (TagRec.Size < 1 || quantity > MaxReadBits) return std::nullopt;
            PutWord(request.PDU, static_cast<uint32_t>(TagRec.Address));
            PutWord(request.PDU, quantity);
            // Reply is the function, the byte count and the packed coils: 10 coils give 2 + 2 = 4.
            request.ReplyPDULength = static_cast<int32_t>(2 + CoilBytes(quantity));
            return request;
        case 3:
        case 4:
            if (TagRec.Size < 1 || quantity > MaxReadRegisters) return std::nullopt;
            PutWord(request.PDU, static_cast<uint32_t>(TagRec.Address));
            PutWord(request.PDU, quantity);
            // Reply is the function, the byte count and two bytes per register: 3 registers give 2
            // + 6 = 8.
            request.ReplyPDULength = static_cast<int32_t>(2 + 2 * quantity);
            return request;
        // The request is the function byte alone, and the reply is the function and one status
        // byte.
        case 7:
            request.ReplyPDULength = 2;
            return request;
        case 8:
            // Diagnostics, sub-function 0 (return query data) with data 0.
            request.PDU.insert(request.PDU.end(), {0x00, 0x00, 0x00, 0x00});
            // The reply echoes the function and the four bytes.
            request.ReplyPDULength = 5;
            return request;
        default:
            return std::nullopt;
    }
}

// The function, address range and area of a request we sent.
struct TRequestView {
    uint8_t Function = 0;
    // Stays None for 7 and 8, which name no address, so no image range is touched for them.
    TModbusArea Area = TModbusArea::None;
    uint16_t Address = 0;
    uint16_t Quantity = 0;          // for 5 and 6 the written value
    std::span<const uint8_t> Data;  // coil bytes or register words of 15 and 16; echo of 8
};

std::optional<TRequestView> ParseRequest(std::span<const uint8_t> Request) {
    TWireReader reader(Request);
    TRequestView view;
    if (!reader.ReadByte(view.Function)) return std::nullopt;
    switch (view.Function) {
        case 1:
            view.Area = TModbusArea::Outputs;
            break;
        case 2:
            view.Area = TModbusArea::Inputs;
            break;
        case 3:
            view.Area = TModbusArea::Registers;
            break;
        case 4:
            view.Area = TModbusArea::AnalogReg;
            break;
        case 5:
        case 15:
            view.Area = TModbusArea::Outputs;
            break;
        case 6:
        case 16:
            view.Area = TModbusArea::Registers;
            break;
        case 7:
            // Function 7 carries no address or quantity, so both stay 0.
            return view;
        case 8:
            if (!reader.ReadBytes(4, view.Data)) return std::nullopt;
            return view;
        default:
            return std::nullopt;
    }
    // For 5 and 6 the second word is the written value, not a count.
    if (!reader.ReadWord(view.Address) || !reader.ReadWord(view.Quantity)) return std::nullopt;
    if (view.Function == 15 || view.Function == 16) {
        uint8_t byteCount = 0;
        // Data is taken with the byte count the request itself carries; a request shorter than
        // that count cannot be parsed.
        if (!reader.ReadByte(byteCount) || !reader.ReadBytes(byteCount, view.Data)) {
            return std::nullopt;
        }
    }
    return view;
}

// Whether the next word of Reply is Expected.
bool EchoWord(TWireReader& Reply, uint16_t Expected) {
    // Fails both on a short reply and on a word that differs.
    uint16_t word = 0;
    return Reply.ReadWord(word) && word == Expected;
}

// Decodes a reply whose function code equals the request's; false when it does not fit.
bool DecodeNormalReply(const TRequestView& Request, TWireReader& Reply, TReplyEffect& Effect) {
    switch (Request.Function) {
        case 1:
        case 2:
        case 3:
        case 4: {
            // Functions 1 and 2 read bits; 3 and 4 read 16-bit registers.
            const bool coils = Request.Function <= 2;
            // 10 coils expect 2 bytes, and 3 registers expect 6.
            const uint32_t expected = coils ? CoilBytes(Request.Quantity) : 2U * Request.Quantity;
            uint8_t byteCount = 0;
            std::span<const uint8_t> data;
            // The reply must be exactly the byte count and that many bytes: a wrong count or
            // trailing bytes reject it.
            if (!Reply.ReadByte(byteCount) || byteCount != expected ||
                !Reply.ReadBytes(byteCount, data) || !Reply.AtEnd()) {
                return false;
            }
            Effect.Values =
                coils ? UnpackCoils(data, Request.Quantity) : UnpackWords(data, Request.Quantity);
            Effect.StoreValues = true;
            return true;
        }
        case 5:
        case 6:
            // For 5 the second word is the coil value sent (0xFF00 or 0), so a device echoing a
            // different value is rejected.
            if (!EchoWord(Reply, Request.Address) || !EchoWord(Reply, Request.Quantity) ||
                !Reply.AtEnd()) {
                return false;
            }
            // One value: for 5 it is 1.0 or 0.0, and for 6 it is the register word sent.
            Effect.Values = {Request.Function == 5 ? (Request.Quantity != 0 ? 1.0 : 0.0)
                                                   : static_cast<double>(Request.Quantity)};
            Effect.StoreValues = true;
            return true;
        case 15:
        case 16:
            if (!EchoWord(Reply, Request.Address) || !EchoWord(Reply, Request.Quantity) ||
                !Reply.AtEnd()) {
                return false;
            }
            // The device confirmed the write: the values are the ones we sent.
            Effect.Values = Request.Function == 15 ? UnpackCoils(Request.Data, Request.Quantity)
                                                   : UnpackWords(Request.Data, Request.Quantity);
            Effect.StoreValues = true;
            return true;
        // Read exception status: one byte, stored apart from the values.
        case 7: {
            uint8_t status = 0;
            if (!Reply.ReadByte(status) || !Reply.AtEnd()) return false;
            Effect.Status07 = status;
            return true;
        }
        case 8: {
            // A correct echo repeats the sub-function and its data; it carries no values.
            std::span<const uint8_t> echo;
            // Request.Data holds the four bytes sent, so the echo must match them byte for byte
            // and be followed by nothing.
            return Reply.ReadBytes(Request.Data.size(), echo) && Reply.AtEnd() &&
                   std::equal(echo.begin(), echo.end(), Request.Data.begin());
        }
        default:
            return false;
    }
}

}  // namespace

// An empty ToWrite selects a read; any values select the write function of the record.
std::optional<TRequestPDU> BuildRequestPDU(const TTagRec& TagRec, const TArrayOfDouble& ToWrite) {
    return ToWrite.empty() ? BuildReadPDU(TagRec) : BuildWritePDU(TagRec, ToWrite);
}

// Non-finite values become 0. Otherwise the fraction is dropped and the result wraps to 16 bits:
// -1 gives 65535, and 70000.7 gives 4464.
uint16_t RegisterWord(double Value) {
    if (!std::isfinite(Value)) return 0;
    double word = std::fmod(std::trunc(Value), 65536.0);
    if (word < 0) word += 65536.0;
    return static_cast<uint16_t>(word);
}

// Any other code, 9 included, becomes ioCommError.
TProtocolIOResult ExceptionResult(uint8_t Code) {
    using IO = TProtocolIOResult;
    switch (Code) {
        case 1:
            return IO::ioIllegalFunction;
        case 2:
            return IO::ioIllegalRegAddress;
        case 3:
            return IO::ioIllegalValue;
        case 4:
            return IO::ioPLCError;
        case 5:
            return IO::ioAcknowledge;
        case 6:
            return IO::ioBusy;
        case 7:
            return IO::ioNACK;
        case 8:
            return IO::ioMemoryParityError;
        case 10:
            return IO::ioGatewayUnavailable;
        case 11:
            return IO::ioDeviceGatewayFailedToRespond;
        default:
            return IO::ioCommError;
    }
}

TProtocolIOResult LinkResultOf(TIOResult Result) {
    switch (Result) {
        case TIOResult::iorOK:
            return TProtocolIOResult::ioOk;
        case TIOResult::iorTimeOut:
            return TProtocolIOResult::ioTimeOut;
        case TIOResult::iorNotReady:
        case TIOResult::iorNone:
            return TProtocolIOResult::ioDriverError;
        case TIOResult::iorPortError:
            return TProtocolIOResult::ioCommError;
    }
    // Reached only for a value outside the listed enumerators.
    return TProtocolIOResult::ioDriverError;
}

TReplyEffect DecodeReplyPDU(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                            TProtocolIOResult LinkResult) {
    TReplyEffect effect;
    const std::optional<TRequestView> request = ParseRequest(Request);
    // A request that cannot be parsed has no area, so nothing is recorded in the image.
    if (!request) {
        effect.Result = TProtocolIOResult::ioDriverError;
        return effect;
    }
    effect.Area = request->Area;
    effect.Address = request->Address;
    // Single writes touch one item, because their second word is a value, not a quantity.
    effect.Count = request->Function == 5 || request->Function == 6 ? 1 : request->Quantity;
    effect.IsStatus07 = request->Function == 7;

    // A failure is recorded over the requested range, without values; the blocks stay due.
    auto fail = [&effect](TProtocolIOResult Result, bool RecordInImage) {
        effect.Result = Result;
        effect.Values.clear();
        effect.StoreValues = false;
        // Functions 7 and 8 have no area, so their failures never mark the image.
        effect.RecordFault = RecordInImage && effect.Area != TModbusArea::None;
        return effect;
    };

    // A failed link marks the whole requested range faulted, whether it was a read or a write.
    if (LinkResult != TProtocolIOResult::ioOk) return fail(LinkResult, true);

    TWireReader reply(Reply);
    uint8_t function = 0;
    if (!reply.ReadByte(function)) return fail(TProtocolIOResult::ioCommError, true);
    // An exception reply is the request function with the high bit set: 0x83 answers function 3.
    if (function == (request->Function | 0x80)) {
        uint8_t code = 0;
        // An exception must be exactly the function and one code byte.
        if (!reply.ReadByte(code) || !reply.AtEnd()) {
            return fail(TProtocolIOResult::ioCommError, true);
        }
        // An exception to a write leaves the image as it was: nothing was read.
        return fail(ExceptionResult(code), request->Function <= 4);
    }
    // A different function code, or a body that does not fit the request, is a communication
    // error.
    if (function != request->Function || !DecodeNormalReply(*request, reply, effect)) {
        return fail(TProtocolIOResult::ioCommError, true);
    }
    effect.Result = TProtocolIOResult::ioOk;
    return effect;
}

}  // namespace qorvil::modbus
