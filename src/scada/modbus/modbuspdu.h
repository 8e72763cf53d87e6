#pragma once
// The Modbus protocol data unit (function code and data) of every request the driver sends, and
// the checking and decoding of the replies, independent of the framing around them. Decoding
// never touches a memory image: it answers what the reply means, and the driver applies it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "scada/driver/protocoltypes.h"
#include "scada/ports/commtypes.h"

namespace qorvil::modbus {

// Largest quantities one request may carry (coils or registers), as Modbus limits them: the
// quantity ranges of functions 1, 2, 3, 4, 15 and 16 in the Modbus application protocol, V1.1b3,
// sections 6.1 to 6.4, 6.11 and 6.12.
inline constexpr uint32_t MaxReadBits = 2000;
inline constexpr uint32_t MaxReadRegisters = 125;
inline constexpr uint32_t MaxWriteCoils = 1968;
inline constexpr uint32_t MaxWriteRegisters = 123;
// Largest PDU of any request or reply: the 256-byte serial frame less station and CRC (Modbus
// application protocol, V1.1b3, section 4.1).
inline constexpr size_t MaxPDULength = 253;

// Reads wire bytes through a cursor that never passes the end of what arrived.
class TWireReader {
public:
    explicit TWireReader(std::span<const uint8_t> Bytes) : FBytes(Bytes) {}
    size_t Remaining() const { return FBytes.size() - FPos; }
    bool AtEnd() const { return Remaining() == 0; }
    bool ReadByte(uint8_t& Value);
    // High byte first.
    bool ReadWord(uint16_t& Value);
    // The next Count bytes, consumed; false (nothing consumed) when fewer remain.
    bool ReadBytes(size_t Count, std::span<const uint8_t>& Bytes);

private:
    std::span<const uint8_t> FBytes;
    size_t FPos = 0;
};

// Appends the request for TagRec to Frame (behind the framing's header) and sets ReplyPDULength
// to the length of the reply PDU that answers it: a write by WriteFunction when ToWrite has
// values, else a read by ReadFunction. False, Frame as it was, for a function the driver does not
// speak, or for a read or write whose quantity does not fit in one request (a quantity is never
// cut to fit). A frame reused from one request to the next keeps its storage, so that building a
// request allocates nothing.
bool AppendRequestPDU(const TTagRec& TagRec, const TArrayOfDouble& ToWrite, BYTES& Frame,
                      int32_t& ReplyPDULength);

// A value as the register word Modbus sends: truncated toward zero, low 16 bits kept (-1 gives
// 0xFFFF, 65536 gives 0). A value that is not a number gives 0.
uint16_t RegisterWord(double Value);

// The exception code of an exception reply as a result; codes Modbus does not define give
// ioCommError.
TProtocolIOResult ExceptionResult(uint8_t Code);

// The address area a request works on.
enum class TModbusArea { None, Outputs, Inputs, Registers, AnalogReg };

// What one reply means for the station's memory image.
struct TReplyEffect {
    TProtocolIOResult Result = TProtocolIOResult::ioOk;
    TArrayOfDouble Values;  // filled only for a good reply
    TModbusArea Area = TModbusArea::None;
    uint32_t Address = 0;
    uint32_t Count = 0;
    bool StoreValues = false;  // SetValues(Address, Values) on Area
    bool RecordFault = false;  // SetFault(Address, Count, Result) on Area
    // Function 7: the status byte of a good reply, else the failure to record.
    bool IsStatus07 = false;
    double Status07 = 0;
};

// Checks Reply against Request (both PDUs: function code first) and decodes it. LinkResult is
// what the framing found before the PDU (port results, station, frame check); when it is not
// ioOk, the reply is not decoded and the failure is recorded on the request's range. A reply
// that does not fit its request in every field - function, length, byte count, echoed address,
// quantity or value - is ioCommError and its data is never used.
TReplyEffect DecodeReplyPDU(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                            TProtocolIOResult LinkResult);
// The same into Effect, whose Values keep their storage from one reply to the next.
void DecodeReplyPDU(std::span<const uint8_t> Request, std::span<const uint8_t> Reply,
                    TProtocolIOResult LinkResult, TReplyEffect& Effect);

// Maps the result of one direction of a port exchange.
TProtocolIOResult LinkResultOf(TIOResult Result);

}  // namespace qorvil::modbus
