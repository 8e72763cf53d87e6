// Modbus wire formats without a line: CRC, request frames of both framings, reply sizing, and
// the decoders fed with random and cut replies.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hexbytes.h"
#include "scada/modbus/crc16utils.h"
#include "scada/modbus/modbuspdu.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/modbus/rtuframing.h"
#include "scada/modbus/tcpframing.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {
namespace {

using IO = TProtocolIOResult;

using test::Hex;
using test::HexOf;

// A read record: only station, read function, address and size are set, and the other fields keep
// their defaults.
TTagRec ReadRec(int32_t Station, int32_t Function, int32_t Address, int32_t Size) {
    TTagRec rec;
    rec.Station = Station;
    rec.ReadFunction = Function;
    rec.Address = Address;
    rec.Size = Size;
    return rec;
}

// A write record; Offset moves the written address, so address 100 with offset 2 becomes 0x66,
// which is 102, in RegistersAtOffset.
TTagRec WriteRec(int32_t Station, int32_t Function, int32_t Address, int32_t Size,
                 int32_t Offset = 0) {
    TTagRec rec;
    rec.Station = Station;
    rec.WriteFunction = Function;
    rec.Address = Address;
    rec.Size = Size;
    rec.Offset = Offset;
    return rec;
}

// The whole request frame for Rec in Framing, and the length of its reply in ResultLen, as the
// drivers encode them.
BYTES Encode(modbus::TFraming& Framing, const TTagRec& Rec, const TArrayOfDouble& ToWrite,
             int32_t& ResultLen) {
    // EncodeRequest fills frame and returns the expected reply length; for a refused request the
    // length is 0 and the frame stays empty.
    BYTES frame;
    ResultLen = static_cast<int32_t>(modbus::EncodeRequest(Framing, Rec, ToWrite, frame));
    return frame;
}

// ---------------------------------------------------------------------------------------------
// CRC

TEST(ModbusCRC, FillsTheLastTwoBytesLowByteFirst) {
    // The last two bytes are placeholders: Calcul_CRC overwrites them in place, low byte first,
    // and returns the 16-bit value, so 0xCDC5 shows as C5 CD.
    BYTES frame = Hex("01 03 00 00 00 0A 00 00");
    EXPECT_EQ(Calcul_CRC(frame), 0xCDC5U);
    EXPECT_EQ(HexOf(frame), "01 03 00 00 00 0A C5 CD");
    EXPECT_TRUE(Test_CRC(frame));
}

// A flipped bit in either CRC byte fails the check, and buffers of one byte or none fail because
// no CRC fits in them.
TEST(ModbusCRC, AnAlteredCheckByteFailsEitherWay) {
    const BYTES good = Hex("F7 10 00 0A 00 02 75 5C");
    ASSERT_TRUE(Test_CRC(good));
    BYTES lastAltered = good;
    lastAltered[7] ^= 0x01;
    EXPECT_FALSE(Test_CRC(lastAltered));
    BYTES secondLastAltered = good;
    secondLastAltered[6] ^= 0x80;
    EXPECT_FALSE(Test_CRC(secondLastAltered));
    EXPECT_FALSE(Test_CRC(BYTES{0xFF}));
    EXPECT_FALSE(Test_CRC(BYTES{}));
}

// ---------------------------------------------------------------------------------------------
// Request frames: one PDU table, checked inside both framings

struct TRequestCase {
    const char* Name;
    TTagRec Rec;
    TArrayOfDouble ToWrite;
    // The expected PDU alone, function byte first, without station, header or CRC.
    const char* PDU;
    // Reply PDU length from the function byte on; two holding registers give 1 function + 1 byte
    // count + 4 data = 6.
    int32_t ReplyPDULength;
};

class ModbusRequest : public testing::TestWithParam<TRequestCase> {};

// The expected RTU frame is the station, the PDU and a CRC computed with Calcul_CRC; the reply
// adds 3 bytes to the PDU for station and CRC.
TEST_P(ModbusRequest, RtuFrameIsStationPduAndCrc) {
    const TRequestCase& c = GetParam();
    modbus::TRtuFraming framing;
    int32_t resultLen = -1;
    const BYTES frame = Encode(framing, c.Rec, c.ToWrite, resultLen);
    BYTES expected = Hex(c.PDU);
    expected.insert(expected.begin(), static_cast<uint8_t>(c.Rec.Station));
    expected.resize(expected.size() + 2);
    Calcul_CRC(expected);
    EXPECT_EQ(HexOf(frame), HexOf(expected));
    EXPECT_EQ(resultLen, c.ReplyPDULength + 3);
}

// The expected header is transaction 12 34, protocol 0, then the big-endian count of the unit byte
// plus the PDU; the reply adds 7 header bytes to its PDU.
TEST_P(ModbusRequest, TcpFrameIsHeaderUnitAndPdu) {
    const TRequestCase& c = GetParam();
    modbus::TTcpFraming framing;
    framing.SetNextTransactionID(0x1234);
    int32_t resultLen = -1;
    const BYTES frame = Encode(framing, c.Rec, c.ToWrite, resultLen);
    const BYTES pdu = Hex(c.PDU);
    BYTES expected = {0x12,
                      0x34,
                      0x00,
                      0x00,
                      static_cast<uint8_t>((pdu.size() + 1) >> 8),
                      static_cast<uint8_t>((pdu.size() + 1) & 0xFF),
                      static_cast<uint8_t>(c.Rec.Station)};
    expected.insert(expected.end(), pdu.begin(), pdu.end());
    EXPECT_EQ(HexOf(frame), HexOf(expected));
    EXPECT_EQ(resultLen, c.ReplyPDULength + 7);
}

// Worked sizes: 125 input registers need 1+1+250 = 252 bytes, and 2000 inputs pack into 250 bytes,
// also 252. Address 0x12345 keeps its low 16 bits, 0x2345. Any nonzero coil value, such as 0.5,
// writes FF 00. In TenCoilsOfTwelveValues, the bits are packed low bit first, 1,0,1,1,0,0,0,0
// giving 0D and 1,1 giving 03; the last two values are dropped. 65536 written as a register wraps
// to 0.
INSTANTIATE_TEST_SUITE_P(
    EveryFunction, ModbusRequest,
    testing::Values(
        TRequestCase{"ReadTenCoils", ReadRec(1, 1, 0x0102, 10), {}, "01 01 02 00 0A", 4},
        TRequestCase{"ReadInputs", ReadRec(1, 2, 7, 17), {}, "02 00 07 00 11", 5},
        TRequestCase{"ReadHolding", ReadRec(247, 3, 10, 2), {}, "03 00 0A 00 02", 6},
        TRequestCase{"ReadInputRegisters", ReadRec(1, 4, 0, 125), {}, "04 00 00 00 7D", 252},
        TRequestCase{"ReadMostInputs", ReadRec(1, 2, 0, 2000), {}, "02 00 00 07 D0", 252},
        TRequestCase{"AddressCutTo16Bits", ReadRec(1, 3, 0x12345, 1), {}, "03 23 45 00 01", 4},
        TRequestCase{"ExceptionStatus", ReadRec(1, 7, 0, 0), {}, "07", 2},
        TRequestCase{"Diagnostics", ReadRec(1, 8, 0, 0), {}, "08 00 00 00 00", 5},
        TRequestCase{"CoilOn", WriteRec(1, 5, 12, 1), {0.5}, "05 00 0C FF 00", 5},
        TRequestCase{"CoilOff", WriteRec(1, 5, 12, 1), {0}, "05 00 0C 00 00", 5},
        // A single write goes to the word the record points into, as a multiple one does.
        TRequestCase{
            "RegisterNegativeAtOffset", WriteRec(1, 6, 100, 1, 2), {-1.7}, "06 00 66 FF FF", 5},
        TRequestCase{"CoilAtOffset", WriteRec(1, 5, 12, 1, 3), {1}, "05 00 0F FF 00", 5},
        TRequestCase{"RegisterWraps", WriteRec(1, 6, 1, 1), {65536 + 7}, "06 00 01 00 07", 5},
        TRequestCase{"TenCoilsOfTwelveValues",
                     WriteRec(1, 15, 0, 10),
                     {1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
                     "0F 00 00 00 0A 02 0D 03",
                     5},
        // Fewer values than Size: only the values given are written, in as many bytes as
        // they need.
        TRequestCase{"SevenCoilsOfTen",
                     WriteRec(1, 15, 0, 10),
                     {1, 1, 1, 1, 1, 1, 1},
                     "0F 00 00 00 07 01 7F",
                     5},
        TRequestCase{"RegistersAtOffset",
                     WriteRec(247, 16, 100, 2, 2),
                     {1, 65536},
                     "10 00 66 00 02 04 00 01 00 00",
                     5},
        TRequestCase{"FewerRegistersThanSize",
                     WriteRec(1, 16, 10, 3),
                     {0x1234},
                     "10 00 0A 00 01 02 12 34",
                     5}),
    [](const testing::TestParamInfo<TRequestCase>& Info) { return Info.param.Name; });

// A request EncodeRequest must refuse: an unknown function, a function of the wrong direction, a
// size of zero, or too many items.
struct TRefusedCase {
    const char* Name;
    TTagRec Rec;
    TArrayOfDouble ToWrite;
};

class ModbusRefusedRequest : public testing::TestWithParam<TRefusedCase> {};

// Neither framing may return a frame or a reply length, and the TCP transaction counter must stay
// at 0.
TEST_P(ModbusRefusedRequest, GivesNoFrameInEitherFraming) {
    const TRefusedCase& c = GetParam();
    modbus::TRtuFraming rtu;
    modbus::TTcpFraming tcp;
    int32_t rtuLen = -1;
    int32_t tcpLen = -1;
    EXPECT_TRUE(Encode(rtu, c.Rec, c.ToWrite, rtuLen).empty());
    EXPECT_TRUE(Encode(tcp, c.Rec, c.ToWrite, tcpLen).empty());
    EXPECT_EQ(rtuLen, 0);
    EXPECT_EQ(tcpLen, 0);
    EXPECT_EQ(tcp.NextTransactionID(), 0) << "a refused request takes no transaction number";
}

// The limits shown: 126 registers or 2001 coils are refused on read, and 124 registers or 1969
// coils on write. 65537 is refused outright rather than cut to 16 bits. A single write whose Size
// is 2 is refused whether one value or two are given.
INSTANTIATE_TEST_SUITE_P(
    UnknownOrOversized, ModbusRefusedRequest,
    testing::Values(
        TRefusedCase{"ReadFunction9", ReadRec(1, 9, 0, 1), {}},
        TRefusedCase{"ReadFunction0", ReadRec(1, 0, 0, 1), {}},
        TRefusedCase{"WriteFunction3", WriteRec(1, 3, 0, 1), {1}},
        TRefusedCase{"WriteSizeZero", WriteRec(1, 16, 0, 0), {1}},
        TRefusedCase{"ReadSizeZero", ReadRec(1, 3, 0, 0), {}},
        TRefusedCase{"Read126Registers", ReadRec(1, 4, 0, 126), {}},
        TRefusedCase{"Read2001Coils", ReadRec(1, 1, 0, 2001), {}},
        // Cut to 16 bits it would ask for one register.
        TRefusedCase{"ReadPast16Bits", ReadRec(1, 3, 0, 65537), {}},
        TRefusedCase{"TooManyRegisters", WriteRec(1, 16, 0, 124), TArrayOfDouble(124, 1.0)},
        TRefusedCase{"TooManyCoils", WriteRec(1, 15, 0, 1969), TArrayOfDouble(1969, 1.0)},
        // A single write carries one word or bit; it is never cut to the first of several.
        TRefusedCase{"TwoRegistersBySingleWrite", WriteRec(1, 6, 10, 2), {1, 2}},
        TRefusedCase{"TwoCoilsBySingleWrite", WriteRec(1, 5, 10, 2), {1, 1}},
        TRefusedCase{"OneOfTwoRegistersBySingleWrite", WriteRec(1, 6, 10, 2), {1}}),
    [](const testing::TestParamInfo<TRefusedCase>& Info) { return Info.param.Name; });

// Ten registers give a 25-byte reply: station, function, byte count, 20 data bytes and 2 CRC
// bytes; a multiple-write reply is 1 station + 5 PDU + 2 CRC = 8.
TEST(ModbusRtu, WireExamples) {
    modbus::TRtuFraming framing;
    int32_t len = 0;
    EXPECT_EQ(HexOf(Encode(framing, ReadRec(1, 3, 0, 10), {}, len)), "01 03 00 00 00 0A C5 CD");
    EXPECT_EQ(len, 25);
    EXPECT_EQ(HexOf(Encode(framing, ReadRec(247, 3, 10, 2), {}, len)), "F7 03 00 0A 00 02 F0 9F");
    EXPECT_EQ(HexOf(Encode(framing, WriteRec(247, 16, 10, 2), {1, 2}, len)),
              "F7 10 00 0A 00 02 04 00 01 00 02 BE 5A");
    EXPECT_EQ(len, 8);
}

// A fresh TTcpFraming numbers its first request 0 and its second 1; the length field 6 is the unit
// byte plus a 5-byte PDU, and the reply lengths are 7 + 6 = 13 and 7 + 5 = 12.
TEST(ModbusTcp, WireExamples) {
    modbus::TTcpFraming framing;
    int32_t len = 0;
    EXPECT_EQ(HexOf(Encode(framing, ReadRec(247, 3, 10, 2), {}, len)),
              "00 00 00 00 00 06 F7 03 00 0A 00 02");
    EXPECT_EQ(len, 13);
    EXPECT_EQ(HexOf(Encode(framing, WriteRec(247, 16, 10, 2), {1, 2}, len)),
              "00 01 00 00 00 0B F7 10 00 0A 00 02 04 00 01 00 02");
    EXPECT_EQ(len, 12);
}

// -1.7 truncates to -1, whose low 16 bits are FFFF, and -65537 also ends in FFFF; 1e300, NaN and
// -infinity, which fit no integer, give 0.
TEST(ModbusRegisterWord, TruncatesTowardZeroAndKeepsTheLow16Bits) {
    EXPECT_EQ(modbus::RegisterWord(-1.7), 0xFFFF);
    EXPECT_EQ(modbus::RegisterWord(65536), 0);
    EXPECT_EQ(modbus::RegisterWord(65535.9), 65535);
    EXPECT_EQ(modbus::RegisterWord(-65537), 0xFFFF);
    EXPECT_EQ(modbus::RegisterWord(1e300), 0);
    EXPECT_EQ(modbus::RegisterWord(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(modbus::RegisterWord(-std::numeric_limits<double>::infinity()), 0);
}

// Byte 1 is the low byte of the transaction number; after 0xFFFF the next request wraps to 0.
TEST(ModbusTcp, RequestsAreNumberedAndTheNumberWraps) {
    modbus::TTcpFraming framing;
    int32_t len = 0;
    EXPECT_EQ(Encode(framing, ReadRec(1, 3, 0, 1), {}, len)[1], 0x00);
    EXPECT_EQ(Encode(framing, ReadRec(1, 3, 0, 1), {}, len)[1], 0x01);
    framing.SetNextTransactionID(0xFFFF);
    const BYTES last = Encode(framing, ReadRec(1, 3, 0, 1), {}, len);
    const BYTES wrapped = Encode(framing, ReadRec(1, 3, 0, 1), {}, len);
    EXPECT_EQ(HexOf(BYTES(last.begin(), last.begin() + 2)), "FF FF");
    EXPECT_EQ(HexOf(BYTES(wrapped.begin(), wrapped.begin() + 2)), "00 00");
}

// ---------------------------------------------------------------------------------------------
// Sizing the rest of a reply

struct TSizingCase {
    // Head is the start of a reply as received; Remaining is how many more bytes RestAfterHead
    // asks for.
    const char* Name;
    const char* Head;
    int32_t Remaining;
};

class ModbusRtuSizing : public testing::TestWithParam<TSizingCase> {};

// RTU sizing reads the function byte and, for reads, the byte count: 03 with count 0x14 = 20 needs
// 20 data + 2 CRC = 22 more bytes.
TEST_P(ModbusRtuSizing, FromTheFirstThreeBytes) {
    const modbus::TRtuFraming framing;
    EXPECT_EQ(framing.RestAfterHead(Hex(GetParam().Head)), GetParam().Remaining);
}

// An exception or exception-status head needs only the 2 CRC bytes; a write or diagnostics reply
// is 8 bytes, so 5 remain after 3; an unknown function or a head under 3 bytes asks for 255.
INSTANTIATE_TEST_SUITE_P(Functions, ModbusRtuSizing,
                         testing::Values(TSizingCase{"TooShort", "01 03", 255},
                                         TSizingCase{"Exception", "01 83 02", 2},
                                         TSizingCase{"ReadCoils", "01 01 02", 4},
                                         TSizingCase{"ReadRegisters", "01 03 14", 22},
                                         TSizingCase{"WriteCoil", "01 05 00", 5},
                                         TSizingCase{"WriteRegisters", "01 10 00", 5},
                                         TSizingCase{"ExceptionStatus", "01 07 6D", 2},
                                         TSizingCase{"Diagnostics", "01 08 00", 5},
                                         TSizingCase{"Unknown", "01 41 00", 255}),
                         [](const testing::TestParamInfo<TSizingCase>& Info) {
                             return Info.param.Name;
                         });

class ModbusTcpSizing : public testing::TestWithParam<TSizingCase> {};

// TCP sizing takes the big-endian length in bytes 5 and 6, which counts from the unit byte on;
// three of those bytes are already in the 9-byte head, so length 7 leaves 4, 3 leaves 0, and 254
// leaves 251.
TEST_P(ModbusTcpSizing, FromTheLengthField) {
    const modbus::TTcpFraming framing;
    EXPECT_EQ(framing.RestAfterHead(Hex(GetParam().Head)), GetParam().Remaining);
}

// A length above 254, one with its high byte set, or one below 3 gives -1.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ModbusTcpSizing,
    testing::Values(TSizingCase{"Registers", "00 00 00 00 00 07 F7 03 04", 4},
                    TSizingCase{"Exception", "00 00 00 00 00 03 F7 83 02", 0},
                    TSizingCase{"Largest", "00 00 00 00 00 FE 01 03 FA", 251},
                    // Lengths no reply has are refused before anything more is read.
                    TSizingCase{"TooLong", "00 00 00 00 00 FF 01 03 FA", -1},
                    TSizingCase{"HighByteSet", "00 00 00 00 01 07 01 03 04", -1},
                    TSizingCase{"TooShort", "00 00 00 00 00 02 01 03 04", -1}),
    [](const testing::TestParamInfo<TSizingCase>& Info) { return Info.param.Name; });

// ---------------------------------------------------------------------------------------------
// Taking a reply frame apart: the unit, both PDUs and what was wrong around them

struct TUnwrapCase {
    const char* Name;
    const char* Request;
    const char* Reply;
    // The result the port reported for the read, passed to Unwrap.
    IO PortLink;
    // Whether Unwrap must return the PDUs; when false, the unit and PDUs go unchecked.
    bool HasPDU;
    // The result Unwrap must report once the framing has been checked.
    IO Link;
    const char* ReplyPDU;
};

// Every case uses unit 1 and a request for one holding register at 0, so the unit and the request
// PDU are compared with fixed values.
void ExpectUnwrapped(const modbus::TFraming& Framing, const TUnwrapCase& C) {
    const BYTES request = Hex(C.Request);
    const BYTES reply = Hex(C.Reply);
    const modbus::TUnwrapped frame = Framing.Unwrap(request, reply, C.PortLink);
    EXPECT_EQ(frame.HasPDU, C.HasPDU);
    EXPECT_EQ(frame.Link, C.Link);
    if (!C.HasPDU) return;
    EXPECT_EQ(frame.Unit, 1);
    EXPECT_EQ(HexOf(BYTES(frame.RequestPDU.begin(), frame.RequestPDU.end())), "03 00 00 00 01");
    EXPECT_EQ(HexOf(BYTES(frame.ReplyPDU.begin(), frame.ReplyPDU.end())), C.ReplyPDU);
}

class ModbusTcpUnwrap : public testing::TestWithParam<TUnwrapCase> {};

// A mismatch of transaction, protocol, length or unit with the request gives ioCommError but still
// hands back whatever PDU follows the header.
TEST_P(ModbusTcpUnwrap, ChecksTheHeaderAgainstTheRequest) {
    ExpectUnwrapped(modbus::TTcpFraming(), GetParam());
}

// Transaction 5, reading one holding register at 0 from unit 1.
constexpr const char* TcpRequest = "00 05 00 00 00 06 01 03 00 00 00 01";

// LengthOfFewerBytes declares 4 bytes but 5 follow, and the PDU is still returned as it arrived.
// HeaderOnly and CutHeader yield an empty PDU. A request too short to hold a PDU gives
// ioDriverError and no PDU.
INSTANTIATE_TEST_SUITE_P(
    Frames, ModbusTcpUnwrap,
    testing::Values(
        TUnwrapCase{"Answer", TcpRequest, "00 05 00 00 00 05 01 03 02 00 2A", IO::ioOk, true,
                    IO::ioOk, "03 02 00 2A"},
        TUnwrapCase{"OtherTransaction", TcpRequest, "00 06 00 00 00 05 01 03 02 00 2A", IO::ioOk,
                    true, IO::ioCommError, "03 02 00 2A"},
        TUnwrapCase{"OtherProtocol", TcpRequest, "00 05 00 01 00 05 01 03 02 00 2A", IO::ioOk, true,
                    IO::ioCommError, "03 02 00 2A"},
        TUnwrapCase{"LengthOfFewerBytes", TcpRequest, "00 05 00 00 00 04 01 03 02 00 2A", IO::ioOk,
                    true, IO::ioCommError, "03 02 00 2A"},
        TUnwrapCase{"OtherUnit", TcpRequest, "00 05 00 00 00 05 02 03 02 00 2A", IO::ioOk, true,
                    IO::ioCommError, "03 02 00 2A"},
        TUnwrapCase{"HeaderOnly", TcpRequest, "00 05 00 00 00 01 01", IO::ioOk, true,
                    IO::ioCommError, ""},
        TUnwrapCase{"CutHeader", TcpRequest, "00 05 00", IO::ioOk, true, IO::ioCommError, ""},
        // What the port found is kept: a reply that timed out is no framing fault.
        TUnwrapCase{"PortTimedOut", TcpRequest, "00 05 00 00 00 05 01 03", IO::ioTimeOut, true,
                    IO::ioTimeOut, "03"},
        TUnwrapCase{"RequestWithoutPDU", "00 05 00 00 00 01 01", "00 05 00 00 00 05 01 03 02 00 2A",
                    IO::ioOk, false, IO::ioDriverError, ""}),
    [](const testing::TestParamInfo<TUnwrapCase>& Info) { return Info.param.Name; });

class ModbusRtuUnwrap : public testing::TestWithParam<TUnwrapCase> {};

// The reply PDU lies between the station byte and the CRC; a station unlike the request's gives
// ioCommError with the PDU kept.
TEST_P(ModbusRtuUnwrap, ChecksStationAndCrc) { ExpectUnwrapped(modbus::TRtuFraming(), GetParam()); }

// Station 1, reading one holding register at 0, with its CRC.
constexpr const char* RtuRequest = "01 03 00 00 00 01 84 0A";

// A reply cut before its CRC keeps the port's ioTimeOut and reports an empty PDU; an empty reply,
// or a request too short for a CRC, gives ioDriverError with no PDU.
INSTANTIATE_TEST_SUITE_P(
    Frames, ModbusRtuUnwrap,
    testing::Values(
        TUnwrapCase{"Answer", RtuRequest, "01 03 02 00 2A 39 9B", IO::ioOk, true, IO::ioOk,
                    "03 02 00 2A"},
        TUnwrapCase{"Exception", RtuRequest, "01 83 02 C0 F1", IO::ioOk, true, IO::ioOk, "83 02"},
        TUnwrapCase{"OtherStation", RtuRequest, "02 03 02 00 2A 7D 9B", IO::ioOk, true,
                    IO::ioCommError, "03 02 00 2A"},
        // A garbled reply tells nothing, not even which range failed: nothing to decode.
        TUnwrapCase{"BadCrc", RtuRequest, "01 03 02 00 2A 39 9C", IO::ioOk, false, IO::ioCommError,
                    ""},
        TUnwrapCase{"CutBeforeTheCrc", RtuRequest, "01 03", IO::ioTimeOut, true, IO::ioTimeOut, ""},
        TUnwrapCase{"NothingArrived", RtuRequest, "", IO::ioTimeOut, false, IO::ioDriverError, ""},
        TUnwrapCase{"RequestWithoutCrc", "01 03", "01 03 02 00 2A 39 9B", IO::ioOk, false,
                    IO::ioDriverError, ""}),
    [](const testing::TestParamInfo<TUnwrapCase>& Info) { return Info.param.Name; });

// ---------------------------------------------------------------------------------------------
// The decoders never read or write outside what they were given

// Random replies, cut and uncut, against a request of every function, for both framings. The
// seed is fixed so that a failure repeats.
class ModbusDecoderFuzz : public testing::Test {
protected:
    // Eight tags, one per read function for each driver, are owned by Tags so they live as long as
    // the drivers.
    void SetUp() override {
        // Images for station 1 on all four areas, so decoded replies reach SetValues/SetFault.
        for (const uint32_t function : {1U, 2U, 3U, 4U}) {
            for (TModBusDriver* driver :
                 {static_cast<TModBusDriver*>(&Rtu), static_cast<TModBusDriver*>(&Tcp)}) {
                auto tag = std::make_unique<TPLCTagNumber>(nullptr);
                tag->SetPLCStation(1);
                tag->SetMemAddress(3);
                tag->SetMemReadFunction(function);
                tag->SetRefreshTime(1000000);
                tag->SetProtocolDriver(driver);
                Tags.push_back(std::move(tag));
            }
        }
    }

    // One request per supported function; each of the reads of functions 1 to 4 covers address 3
    // at station 1, where the SetUp tags sit.
    static std::vector<std::pair<TTagRec, TArrayOfDouble>> Requests() {
        return {{ReadRec(1, 1, 0, 10), {}},
                {ReadRec(1, 2, 3, 1), {}},
                {ReadRec(1, 3, 0, 8), {}},
                {ReadRec(1, 4, 3, 2), {}},
                {ReadRec(1, 7, 0, 0), {}},
                {ReadRec(1, 8, 0, 0), {}},
                {WriteRec(1, 5, 3, 1), {1}},
                {WriteRec(1, 6, 3, 1), {9}},
                {WriteRec(1, 15, 0, 9), {1, 0, 1, 1, 1, 0, 0, 1, 1}},
                {WriteRec(1, 16, 2, 3), {1, 2, 3}}};
    }

    // A reply that looks like one: the request's header and function (sometimes as an
    // exception), then random bytes.
    static BYTES RandomReply(std::mt19937& Random, const BYTES& Request, size_t Head) {
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_int_distribution<size_t> length(0, 40);
        // Copies Head + 1 bytes, the header and the function byte, so Request must be at least
        // that long.
        BYTES reply(Request.begin(), Request.begin() + static_cast<ptrdiff_t>(Head + 1));
        if (byte(Random) < 128) reply[Head] |= 0x80;
        // Then 0 to 40 random bytes follow the function byte.
        const size_t extra = length(Random);
        for (size_t i = 0; i < extra; ++i) reply.push_back(static_cast<uint8_t>(byte(Random)));
        return reply;
    }

    // The PDU of a correct answer to RequestPDU, data bytes random.
    static BYTES CorrectReplyPDU(std::mt19937& Random, std::span<const uint8_t> RequestPDU) {
        std::uniform_int_distribution<int> byte(0, 255);
        // The quantity comes big-endian from request bytes 3 and 4; 10 coils give (10+7)/8 = 2
        // data bytes, and 3 registers give 6.
        const uint8_t function = RequestPDU[0];
        const uint32_t quantity =
            RequestPDU.size() >= 5 ? static_cast<uint32_t>(RequestPDU[3] << 8 | RequestPDU[4]) : 0;
        BYTES pdu{function};
        size_t data = 0;
        switch (function) {
            case 1:
            case 2:
                data = (quantity + 7) / 8;
                break;
            case 3:
            case 4:
                data = 2 * quantity;
                break;
            case 7:
                pdu.push_back(static_cast<uint8_t>(byte(Random)));
                return pdu;
            case 8:
                return {RequestPDU.begin(), RequestPDU.end()};
            // Function 7 gets one status byte and 8 echoes the whole request; the write functions
            // echo function, address and quantity, 5 bytes.
            default:
                return {RequestPDU.begin(), RequestPDU.begin() + 5};
        }
        pdu.push_back(static_cast<uint8_t>(data));
        for (size_t i = 0; i < data; ++i) pdu.push_back(static_cast<uint8_t>(byte(Random)));
        return pdu;
    }

    // Random replies, and correct replies cut at a random length, through Driver's decoder.
    // Head is the framing's header length before the function byte.
    void Feed(TModBusDriver& Driver, size_t Head, bool Rtu) {
        std::mt19937 random(20261216);
        std::uniform_int_distribution<int> pick(0, 3);
        TProtocolDriver::TMultipleTagsUpdate exclusive(Driver);
        // 600 rounds over 10 requests make 6000 decodes per driver.
        for (int round = 0; round < 600; ++round) {
            for (const auto& [rec, toWrite] : Requests()) {
                int32_t len = 0;
                TIOPacket pkg;
                pkg.BufferToWrite = Driver.EncodePkg(rec, toWrite, len);
                const BYTES& request = pkg.BufferToWrite;
                BYTES reply;
                bool correct = false;  // a correct reply, maybe cut short
                size_t wholeLength = 0;
                // Half the time the reply is random; for RTU, three in four of those get a valid
                // CRC over their last two bytes, so decoding goes past the CRC check to the random
                // content.
                if (pick(random) < 2) {
                    reply = RandomReply(random, request, Head);
                    if (Rtu && reply.size() >= 2 && pick(random) != 0) Calcul_CRC(reply);
                } else {
                    // The request PDU runs from the header to the end, less the 2 CRC bytes for
                    // RTU.
                    const size_t pduEnd = Rtu ? request.size() - 2 : request.size();
                    const BYTES pdu =
                        CorrectReplyPDU(random, std::span(request).subspan(Head, pduEnd - Head));
                    reply.assign(request.begin(), request.begin() + static_cast<ptrdiff_t>(Head));
                    // For TCP the length field is rewritten to cover the unit byte and the new
                    // PDU.
                    if (!Rtu) {
                        reply[4] = static_cast<uint8_t>((pdu.size() + 1) >> 8);
                        reply[5] = static_cast<uint8_t>((pdu.size() + 1) & 0xFF);
                    }
                    reply.insert(reply.end(), pdu.begin(), pdu.end());
                    if (Rtu) {
                        reply.resize(reply.size() + 2);
                        Calcul_CRC(reply);
                    }
                    correct = true;
                    wholeLength = reply.size();
                    // The correct reply is cut to a random length from 0 to its full size, so it
                    // is left whole about once in wholeLength + 1 tries.
                    reply.resize(std::uniform_int_distribution<size_t>(0, reply.size())(random));
                }
                // Sometimes fewer bytes arrived than the buffer holds.
                pkg.BufferToRead = reply;
                // One time in four Received reports only half the buffer, and separately one in
                // four the read reports a timeout.
                pkg.Received =
                    static_cast<uint32_t>(pick(random) == 0 ? reply.size() / 2 : reply.size());
                pkg.ReadIOResult = pick(random) == 0 ? TIOResult::iorTimeOut : TIOResult::iorOK;
                TArrayOfDouble values;
                const IO result = Driver.DecodePkg(pkg, values);
                // A failed decode must return no values.
                if (result != IO::ioOk) {
                    EXPECT_TRUE(values.empty());
                }
                if (!correct) continue;
                // A correct reply decodes exactly when all of it arrived.
                const bool whole = reply.size() == wholeLength && pkg.Received == reply.size() &&
                                   pkg.ReadIOResult == TIOResult::iorOK;
                SCOPED_TRACE(HexOf(request) + " answered " + HexOf(reply));
                if (!whole) {
                    EXPECT_NE(result, IO::ioOk) << "a reply cut short was taken";
                    continue;
                }
                ++WholeReplies;
                EXPECT_EQ(result, IO::ioOk) << "a whole correct reply was refused";
                if (rec.ReadFunction >= 1 && rec.ReadFunction <= 4) {
                    EXPECT_EQ(values.size(), static_cast<size_t>(rec.Size));
                }
            }
        }
        // Fails if no correct reply ever arrived whole under this seed, since the success checks
        // would then never run.
        EXPECT_GT(WholeReplies, 0) << "no correct reply arrived whole";
    }

    // Whole correct replies counted over one Feed.
    int WholeReplies = 0;
    TModBusRTUDriver Rtu;
    TModBusTCPDriver Tcp;
    std::vector<std::unique_ptr<TPLCTagNumber>> Tags;
};

// The RTU header before the function byte is the station byte alone.
TEST_F(ModbusDecoderFuzz, RtuSurvivesRandomAndCutReplies) { Feed(Rtu, 1, true); }

// The TCP header before the function byte is 7 bytes: transaction, protocol, length and unit.
TEST_F(ModbusDecoderFuzz, TcpSurvivesRandomAndCutReplies) { Feed(Tcp, 7, false); }

// Request and reply PDUs of 0 to 24 random bytes; the request's function is kept to 0 to 16 and
// the reply copies it, so decoding gets past the function check. Stored values must number Count,
// and a failure must carry none.
TEST(ModbusPduFuzz, AnyRequestAndReplyBytesDecodeWithinBounds) {
    std::mt19937 random(77);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 24);
    for (int round = 0; round < 20000; ++round) {
        BYTES request(length(random));
        BYTES reply(length(random));
        for (auto& b : request) b = static_cast<uint8_t>(byte(random));
        for (auto& b : reply) b = static_cast<uint8_t>(byte(random));
        if (!request.empty()) request[0] = static_cast<uint8_t>(byte(random) % 17);
        if (!request.empty() && !reply.empty()) reply[0] = request[0];
        const modbus::TReplyEffect effect = modbus::DecodeReplyPDU(request, reply, IO::ioOk);
        if (effect.StoreValues) {
            EXPECT_EQ(effect.Values.size(), effect.Count);
        }
        if (effect.Result != IO::ioOk) {
            EXPECT_TRUE(effect.Values.empty());
        }
    }
}

}  // namespace
}  // namespace qorvil
