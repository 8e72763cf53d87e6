/*
 * Builds Modbus request PDUs from tag records and decodes reply PDUs against the request that was
 * sent. TWireReader reads big-endian fields with bounds checks and answers false rather than
 * reading past the end. AppendRequestPDU chooses read or write encoding by whether ToWrite is
 * empty, and reports the reply PDU length the caller must wait for. DecodeReplyPDU parses the sent
 * request back, then checks the reply's function, exception code or echo against it, and fills a
 * TReplyEffect with the result, area, range and values.
 */
#include "scada/modbus/modbuspdu.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace qorvil::modbus {

bool TWireReader::ReadByte(uint8_t& Value) {
    // Each read checks Remaining first, so a short frame answers false and leaves the position
    // where it was.
    if (Remaining() < 1) return false;
    Value = FBytes[FPos++];
    return true;
}

bool TWireReader::ReadWord(uint16_t& Value) {
    if (Remaining() < 2) return false;
    // Big-endian: the bytes 0x12, 0x34 give 0x1234.
    Value = static_cast<uint16_t>(FBytes[FPos] << 8 | FBytes[FPos + 1]);
    FPos += 2;
    return true;
}

bool TWireReader::ReadBytes(size_t Count, std::span<const uint8_t>& Bytes) {
    // Bytes becomes a view into the frame, not a copy, so it is valid only while the frame's
    // storage is; a Count of 0 always succeeds with an empty view.
    if (Remaining() < Count) return false;
    Bytes = FBytes.subspan(FPos, Count);
    FPos += Count;
    return true;
}

namespace {

void PutWord(BYTES& Pdu, uint32_t Value) {
    // Only the low 16 bits go out, high byte first.
    Pdu.push_back(static_cast<uint8_t>((Value >> 8) & 0xFF));
    Pdu.push_back(static_cast<uint8_t>(Value & 0xFF));
}

// Bytes that carry Count coils, eight to a byte.
uint32_t CoilBytes(uint32_t Count) { return Count / 8 + (Count % 8 != 0 ? 1 : 0); }

// Count coils from Bytes into Values, the first in the least significant bit of the first byte.
void UnpackCoils(std::span<const uint8_t> Bytes, uint32_t Count, TArrayOfDouble& Values) {
    // Every coil starts at 0, and the loop stops once i / 8 passes the end of Bytes, so coils the
    // bytes do not carry stay 0. With Count 10, coil 9 is bit 1 of byte 1.
    Values.assign(Count, 0.0);
    for (uint32_t i = 0; i < Count && i / 8 < Bytes.size(); ++i) {
        Values[i] = (Bytes[i / 8] >> (i % 8)) & 1U;
    }
}

void UnpackWords(std::span<const uint8_t> Bytes, uint32_t Count, TArrayOfDouble& Values) {
    Values.resize(Count);
    // Only whole byte pairs count: with Count 3 and 5 bytes, complete is 2, and Values[2] is
    // filled with 0.
    const uint32_t complete = std::min<uint32_t>(Count, static_cast<uint32_t>(Bytes.size() / 2));
    const uint8_t* word = Bytes.data();
    for (uint32_t i = 0; i < complete; ++i, word += 2) Values[i] = word[0] << 8 | word[1];
    std::fill(Values.begin() + complete, Values.end(), 0.0);
}

// Bytes of the PDU of a write (function byte included); 0 for a write there is none of. The
// single writes (5 and 6) carry one coil or one register: a record asking for more is refused
// rather than cut to its first word.
size_t WritePDULength(const TTagRec& TagRec, int64_t Quantity) {
    // The lengths count function, address, quantity and byte count, then the data: 15 with 10
    // coils gives 6 + 2 = 8 bytes, and 16 with 3 registers gives 6 + 6 = 12.
    switch (TagRec.WriteFunction) {
        case 5:
        case 6:
            // Function, address word and value word.
            return TagRec.Size == 1 && Quantity == 1 ? 5 : 0;
        case 15:
            return Quantity < 1 || Quantity > MaxWriteCoils
                       ? 0
                       : 6 + CoilBytes(static_cast<uint32_t>(Quantity));
        case 16:
            return Quantity < 1 || Quantity > MaxWriteRegisters
                       ? 0
                       : 6 + 2 * static_cast<size_t>(Quantity);
        default:
            return 0;
    }
}

bool AppendWritePDU(const TTagRec& TagRec, const TArrayOfDouble& ToWrite, BYTES& Pdu,
                    int32_t& ReplyPDULength) {
    // A record asking for fewer words than it brings writes only the words asked for, and one
    // bringing fewer writes only those it brings: nothing is sent that the caller did not give.
    const int64_t quantity = std::min<int64_t>(static_cast<int64_t>(ToWrite.size()), TagRec.Size);
    const size_t length = WritePDULength(TagRec, quantity);
    if (length == 0) return false;
    Pdu.reserve(Pdu.size() + length);
    // Every write starts at the word the record points into.
    const auto start = static_cast<uint32_t>(TagRec.Address + TagRec.Offset);
    // WritePDULength has already refused a quantity below 1 for 15 and 16, so the clamp only keeps
    // the cast well defined.
    const auto count = static_cast<uint32_t>(std::max<int64_t>(quantity, 0));
    Pdu.push_back(static_cast<uint8_t>(TagRec.WriteFunction));
    // The reply to each of the four writes is 5 bytes: the function and two echoed words.
    ReplyPDULength = 5;
    switch (TagRec.WriteFunction) {
        case 5:
            PutWord(Pdu, start);
            // Any nonzero value switches the coil on (0xFF00); zero sends 0x0000.
            Pdu.push_back(ToWrite[0] != 0 ? 0xFF : 0x00);
            Pdu.push_back(0x00);
            break;
        case 6:
            PutWord(Pdu, start);
            PutWord(Pdu, RegisterWord(ToWrite[0]));
            break;
        case 15: {
            PutWord(Pdu, start);
            PutWord(Pdu, count);
            Pdu.push_back(static_cast<uint8_t>(CoilBytes(count)));
            const size_t first = Pdu.size();
            // The data bytes are zeroed first and then bits are ORed in: coil i goes to bit i % 8
            // of byte i / 8, so coil 10 sets bit 2 of the second byte.
            Pdu.resize(first + CoilBytes(count), 0);
            for (uint32_t i = 0; i < count; ++i) {
                if (ToWrite[i] != 0) Pdu[first + i / 8] |= static_cast<uint8_t>(1U << (i % 8));
            }
            break;
        }
        case 16:
            PutWord(Pdu, start);
            PutWord(Pdu, count);
            Pdu.push_back(static_cast<uint8_t>(2 * count));
            for (uint32_t i = 0; i < count; ++i) PutWord(Pdu, RegisterWord(ToWrite[i]));
            break;
    }
    return true;
}

bool AppendReadPDU(const TTagRec& TagRec, BYTES& Pdu, int32_t& ReplyPDULength) {
    const auto function = static_cast<uint8_t>(TagRec.ReadFunction);
    const auto quantity = static_cast<uint32_t>(TagRec.Size);
    switch (TagRec.ReadFunction) {
        case 1:
        case 2:
        case 3:
        case 4: {
            const bool bits = TagRec.ReadFunction <= 2;
            // Size is tested as signed, so a zero or negative size is refused before the unsigned
            // quantity is compared with the limit.
            if (TagRec.Size < 1 || quantity > (bits ? MaxReadBits : MaxReadRegisters)) {
                return false;
            }
            Pdu.reserve(Pdu.size() + 5);
            Pdu.push_back(function);
            PutWord(Pdu, static_cast<uint32_t>(TagRec.Address));
            PutWord(Pdu, quantity);
            // Function, byte count and data: 10 registers give 2 + 20 = 22 bytes, and 10 coils
            // give 2 + 2 = 4.
            ReplyPDULength = static_cast<int32_t>(2 + (bits ? CoilBytes(quantity) : 2 * quantity));
            return true;
        }
        case 7:
            Pdu.push_back(function);
            // The reply is the function and one status byte.
            ReplyPDULength = 2;
            return true;
        case 8:
            // Diagnostics, sub-function 0 (return query data) with data 0.
            Pdu.insert(Pdu.end(), {function, 0x00, 0x00, 0x00, 0x00});
            // A correct reply echoes all 5 bytes.
            ReplyPDULength = 5;
            return true;
        default:
            return false;
    }
}

// The function, address range and area of a request we sent.
struct TRequestView {
    uint8_t Function = 0;
    TModbusArea Area = TModbusArea::None;
    uint16_t Address = 0;
    uint16_t Quantity = 0;          // for 5 and 6 the written value
    std::span<const uint8_t> Data;  // coil bytes or register words of 15 and 16; echo of 8
};

// Reads back a request PDU this file built; answers nothing for a function it does not know or a
// request too short for its fields.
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
            return view;
        case 8:
            if (!reader.ReadBytes(4, view.Data)) return std::nullopt;
            return view;
        default:
            return std::nullopt;
    }
    // For 5 and 6 the second word is the value written, kept in Quantity.
    if (!reader.ReadWord(view.Address) || !reader.ReadWord(view.Quantity)) return std::nullopt;
    if (view.Function == 15 || view.Function == 16) {
        uint8_t byteCount = 0;
        // The byte count comes from the request itself, so Data covers exactly the bytes that were
        // sent.
        if (!reader.ReadByte(byteCount) || !reader.ReadBytes(byteCount, view.Data)) {
            return std::nullopt;
        }
    }
    return view;
}

// Whether the next word of Reply is Expected.
bool EchoWord(TWireReader& Reply, uint16_t Expected) {
    uint16_t word = 0;
    // False both for a reply too short to hold the word and for a word that differs.
    return Reply.ReadWord(word) && word == Expected;
}

// Decodes a reply whose function code equals the request's; false when it does not fit.
bool DecodeNormalReply(const TRequestView& Request, TWireReader& Reply, TReplyEffect& Effect) {
    switch (Request.Function) {
        case 1:
        case 2:
        case 3:
        case 4: {
            const bool coils = Request.Function <= 2;
            // 10 registers expect 20 data bytes and 10 coils expect 2; any other byte count is
            // refused.
            const uint32_t expected = coils ? CoilBytes(Request.Quantity) : 2U * Request.Quantity;
            uint8_t byteCount = 0;
            std::span<const uint8_t> data;
            if (!Reply.ReadByte(byteCount) || byteCount != expected ||
                !Reply.ReadBytes(byteCount, data) || !Reply.AtEnd()) {
                return false;
            }
            if (coils) {
                UnpackCoils(data, Request.Quantity, Effect.Values);
            } else {
                UnpackWords(data, Request.Quantity, Effect.Values);
            }
            Effect.StoreValues = true;
            return true;
        }
        case 5:
        case 6:
            if (!EchoWord(Reply, Request.Address) || !EchoWord(Reply, Request.Quantity) ||
                !Reply.AtEnd()) {
                return false;
            }
            // For 5, an echoed 0xFF00 stores 1.0 and 0 stores 0.0; for 6 the register word itself
            // is stored.
            Effect.Values.assign(1, Request.Function == 5 ? (Request.Quantity != 0 ? 1.0 : 0.0)
                                                          : static_cast<double>(Request.Quantity));
            Effect.StoreValues = true;
            return true;
        case 15:
        case 16:
            if (!EchoWord(Reply, Request.Address) || !EchoWord(Reply, Request.Quantity) ||
                !Reply.AtEnd()) {
                return false;
            }
            // The device confirmed the write: the values are the ones we sent.
            if (Request.Function == 15) {
                // The reply echoes only address and quantity, so the values are unpacked from the
                // request's data.
                UnpackCoils(Request.Data, Request.Quantity, Effect.Values);
            } else {
                UnpackWords(Request.Data, Request.Quantity, Effect.Values);
            }
            Effect.StoreValues = true;
            return true;
        case 7: {
            uint8_t status = 0;
            if (!Reply.ReadByte(status) || !Reply.AtEnd()) return false;
            // Only the status is kept; StoreValues stays false, so no values reach the image.
            Effect.Status07 = status;
            return true;
        }
        case 8: {
            // A correct echo repeats the sub-function and its data; it carries no values.
            std::span<const uint8_t> echo;
            // The 4 bytes of sub-function and data must come back unchanged and be the whole
            // reply.
            return Reply.ReadBytes(Request.Data.size(), echo) && Reply.AtEnd() &&
                   std::equal(echo.begin(), echo.end(), Request.Data.begin());
        }
        default:
            return false;
    }
}

}  // namespace

bool AppendRequestPDU(const TTagRec& TagRec, const TArrayOfDouble& ToWrite, BYTES& Frame,
                      int32_t& ReplyPDULength) {
    // An empty ToWrite means a read.
    return ToWrite.empty() ? AppendReadPDU(TagRec, Frame, ReplyPDULength)
                           : AppendWritePDU(TagRec, ToWrite, Frame, ReplyPDULength);
}

uint16_t RegisterWord(double Value) {
    // NaN and infinities give 0. Otherwise the value is truncated and wrapped into 0 .. 65535: 3.9
    // gives 3, -1 gives 65535, and 70000 gives 4464.
    if (!std::isfinite(Value)) return 0;
    double word = std::fmod(std::trunc(Value), 65536.0);
    if (word < 0) word += 65536.0;
    return static_cast<uint16_t>(word);
}

TProtocolIOResult ExceptionResult(uint8_t Code) {
    using IO = TProtocolIOResult;
    // Code 9, code 0 and codes above 11 all fall to ioCommError.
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
    // The final return covers a value outside the listed enumerators.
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
    return TProtocolIOResult::ioDriverError;
}

TReplyEffect DecodeReplyPDU(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                            TProtocolIOResult LinkResult) {
    // The same decoding, answering a fresh effect instead of reusing one.
    TReplyEffect effect;
    DecodeReplyPDU(Request, Reply, LinkResult, effect);
    return effect;
}

void DecodeReplyPDU(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                    TProtocolIOResult LinkResult, TReplyEffect& Effect) {
    // Everything but the storage of the values starts afresh.
    TArrayOfDouble values = std::move(Effect.Values);
    values.clear();
    Effect = TReplyEffect{};
    Effect.Values = std::move(values);

    const std::optional<TRequestView> request = ParseRequest(Request);
    // A request that cannot be parsed gives ioDriverError before any area or range is set.
    if (!request) {
        Effect.Result = TProtocolIOResult::ioDriverError;
        return;
    }
    Effect.Area = request->Area;
    Effect.Address = request->Address;
    // Single writes count 1 because their Quantity holds the written value.
    Effect.Count = request->Function == 5 || request->Function == 6 ? 1 : request->Quantity;
    Effect.IsStatus07 = request->Function == 7;

    // A failure is recorded over the requested range, without values; the blocks stay due.
    auto fail = [&Effect](TProtocolIOResult Result, bool RecordInImage) {
        Effect.Result = Result;
        Effect.Values.clear();
        Effect.StoreValues = false;
        // A fault is recorded only where there is an area, so for functions 7 and 8 (area None)
        // none ever is.
        Effect.RecordFault = RecordInImage && Effect.Area != TModbusArea::None;
    };

    // A port failure is recorded over the requested range without looking at the reply.
    if (LinkResult != TProtocolIOResult::ioOk) return fail(LinkResult, true);

    TWireReader reply(Reply);
    uint8_t function = 0;
    if (!reply.ReadByte(function)) return fail(TProtocolIOResult::ioCommError, true);
    // An exception reply is exactly the function with bit 0x80 set (0x83 for function 3) and one
    // code byte.
    if (function == (request->Function | 0x80)) {
        uint8_t code = 0;
        if (!reply.ReadByte(code) || !reply.AtEnd()) {
            return fail(TProtocolIOResult::ioCommError, true);
        }
        // An exception to a write leaves the image as it was: nothing was read.
        return fail(ExceptionResult(code), request->Function <= 4);
    }
    // A different function code, or a body that does not fit the request, counts as a
    // communication error.
    if (function != request->Function || !DecodeNormalReply(*request, reply, Effect)) {
        return fail(TProtocolIOResult::ioCommError, true);
    }
    Effect.Result = TProtocolIOResult::ioOk;
}

}  // namespace qorvil::modbus
