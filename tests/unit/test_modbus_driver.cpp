// The Modbus driver against a scripted peer: what it writes, how it reads and checks replies,
// what reaches the memory image, and tags following the peer through the driver's threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/crossdatetime.h"
#include "common/exceptions.h"
#include "hexbytes.h"
#include "mainthreadpump.h"
#include "memoryport.h"
#include "modbusimage.h"
#include "modbustags.h"
#include "probetag.h"
#include "scada/modbus/crc16utils.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {
namespace {

using IO = TProtocolIOResult;

using test::Hex;
using test::HexOf;
using test::ImageOf;
using test::TAnswer;
using test::TImage;

// How each framing wraps a reply PDU.
struct TRtu {
    using Driver = TModBusRTUDriver;
    static constexpr const char* Name = "Rtu";
    static constexpr size_t PduOffset = 1;  // the station byte comes first
    static BYTES Frame(Driver&, uint8_t Station, const BYTES& Pdu, uint16_t /*Ahead*/ = 0) {
        BYTES frame{Station};
        frame.insert(frame.end(), Pdu.begin(), Pdu.end());
        frame.resize(frame.size() + 2);
        Calcul_CRC(frame);
        return frame;
    }
    static BYTES Answer(Driver& D, const BYTES& /*Request*/, uint8_t Station, const BYTES& Pdu) {
        return Frame(D, Station, Pdu);
    }
};

struct TTcp {
    using Driver = TModBusTCPDriver;
    static constexpr const char* Name = "Tcp";
    static constexpr size_t PduOffset = 7;  // behind the application header and the unit
    // Numbered as Request is.
    static BYTES Answer(Driver&, const BYTES& Request, uint8_t Station, const BYTES& Pdu) {
        return FrameWithID(static_cast<uint16_t>(Request.at(0) << 8 | Request.at(1)), Station, Pdu);
    }
    // Numbered for the request the driver sends next, or Ahead requests later.
    static BYTES Frame(Driver& D, uint8_t Station, const BYTES& Pdu, uint16_t Ahead = 0) {
        return FrameWithID(static_cast<uint16_t>(D.NextTransactionID() + Ahead), Station, Pdu);
    }
    static BYTES FrameWithID(uint16_t ID, uint8_t Station, const BYTES& Pdu) {
        BYTES frame{static_cast<uint8_t>(ID >> 8),
                    static_cast<uint8_t>(ID & 0xFF),
                    0,
                    0,
                    static_cast<uint8_t>((Pdu.size() + 1) >> 8),
                    static_cast<uint8_t>((Pdu.size() + 1) & 0xFF),
                    Station};
        frame.insert(frame.end(), Pdu.begin(), Pdu.end());
        return frame;
    }
};

constexpr uint8_t Station = 247;

// Station 247 with holding registers 10 and 11 and coils 0 to 2 in its image. Nothing is
// scanned on its own: the blocks are never due and the driver does not read for the sake of
// it, so every exchange is one the test asks for.
template <class Framing>
class ModbusExchange : public testing::Test {
protected:
    using Driver = typename Framing::Driver;

    void SetUp() override {
        Port.SetActive(true);
        Bus.SetReadSomethingAlways(false);
        Bus.SetCommPort(&Port);
        for (const uint32_t address : {10U, 11U}) AddTag(3, address);
        for (const uint32_t address : {0U, 1U, 2U}) AddTag(1, address);
    }
    void TearDown() override {
        Tags.clear();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }

    void AddTag(uint32_t Function, uint32_t Address) {
        Tags.push_back(test::NumberTagOn(Bus, {.Station = Station,
                                               .ReadFunction = Function,
                                               .Address = Address,
                                               .RefreshTime = 100000000}));
    }

    BYTES Reply(const std::string& Pdu, uint8_t From = Station, uint16_t Ahead = 0) {
        return Framing::Frame(Bus, From, Hex(Pdu), Ahead);
    }

    TAnswer Read(int32_t Function, int32_t Address, int32_t Size, int32_t At = Station) {
        TAnswer answer;
        TTagRec rec;
        rec.Station = At;
        rec.ReadFunction = Function;
        rec.Address = Address;
        rec.Size = Size;
        rec.CallBack = TTagCommandCallBack(&answer, &TAnswer::On);
        Bus.Read(rec);
        return answer;
    }

    TAnswer Write(int32_t Function, int32_t Address, const TArrayOfDouble& Values,
                  int32_t At = Station) {
        TAnswer answer;
        TTagRec rec;
        rec.Station = At;
        rec.WriteFunction = Function;
        rec.Address = Address;
        rec.Size = static_cast<int32_t>(Values.size());
        rec.CallBack = TTagCommandCallBack(&answer, &TAnswer::On);
        Bus.Write(rec, Values);
        return answer;
    }

    TModBusPLC& Record() { return *Bus.StationRecord(Station); }
    TImage Registers() { return ImageOf(Record().Registers); }
    TImage Coils() { return ImageOf(Record().Outputs); }
    IO RegistersResult() { return Record().Registers.Blocks.front()->LastError; }

    // A good read of the registers, which leaves 1 and 2 in the image.
    void ExpectNormalPollSucceeds() {
        Port.QueueReply(Reply("03 04 00 01 00 02"));
        const TAnswer answer = Read(3, 10, 2);
        EXPECT_EQ(answer.Result, IO::ioOk);
        EXPECT_EQ(Registers().Values, (std::vector<double>{1, 2}));
    }

    test::TMemoryPort Port;
    Driver Bus;
    std::vector<std::unique_ptr<TPLCTagNumber>> Tags;
};

using Framings = testing::Types<TRtu, TTcp>;
TYPED_TEST_SUITE(ModbusExchange, Framings, test::TTypeNames);

TYPED_TEST(ModbusExchange, ReadStoresTheValuesAndStampsTheBlock) {
    this->Port.QueueReply(this->Reply("03 04 12 34 FF FF"));
    const TDateTime asked = CrossNow();
    const TAnswer answer = this->Read(3, 10, 2);
    const TDateTime answered = CrossNow();
    EXPECT_EQ(answer.Result, IO::ioOk);
    EXPECT_EQ(answer.Values, (TArrayOfDouble{0x1234, 65535}));
    const TImage after = this->Registers();
    EXPECT_EQ(after.Values, (std::vector<double>{0x1234, 65535}));
    // Stamped by this read: not before it was asked for, not after it was answered.
    EXPECT_GE(after.Stamps.front(), asked);
    EXPECT_LE(after.Stamps.front(), answered);
    EXPECT_EQ(this->RegistersResult(), IO::ioOk);
}

// Each reply is read to its exact length, so the one behind it is left whole for its request.
TYPED_TEST(ModbusExchange, EveryRequestFirstDiscardsWhatWaitsOnThePort) {
    const int before = this->Port.DiscardCount();
    this->Port.QueueReply(this->Reply("03 04 00 01 00 02"));
    this->Read(3, 10, 2);
    this->Port.QueueReply(this->Reply("06 00 0A 00 07"));
    this->Write(6, 10, {7});
    EXPECT_EQ(this->Port.DiscardCount(), before + 2);
}

TYPED_TEST(ModbusExchange, RepliesAreReadToTheirExactLength) {
    this->Port.QueueReply(this->Reply("83 02"));
    this->Port.QueueReply(this->Reply("03 04 00 03 00 04", Station, 1));
    EXPECT_EQ(this->Read(3, 10, 2).Result, IO::ioIllegalRegAddress);
    EXPECT_EQ(this->Read(3, 10, 2).Result, IO::ioOk);
}

TYPED_TEST(ModbusExchange, CoilRepliesUnpackBitsFromTheLeastSignificant) {
    this->Port.QueueReply(this->Reply("01 01 05"));
    const TAnswer answer = this->Read(1, 0, 3);
    EXPECT_EQ(answer.Result, IO::ioOk);
    EXPECT_EQ(answer.Values, (TArrayOfDouble{1, 0, 1}));
    EXPECT_EQ(this->Coils().Values, (std::vector<double>{1, 0, 1}));
}

// Replies that do not answer the request: the result tells so, the values and stamps of the
// image stay, and the next poll is served normally.
struct TBadReplyCase {
    const char* Name;
    const char* Pdu;
    uint8_t From;
    size_t CutFromEnd;
    IO Expected;
};

TYPED_TEST(ModbusExchange, BadRepliesLeaveTheImageAndTheNextPollWorks) {
    const TBadReplyCase cases[] = {
        {"another station", "03 04 00 07 00 07", 9, 0, IO::ioCommError},
        {"another function", "04 04 00 07 00 07", Station, 0, IO::ioCommError},
        {"exception of another function", "81 02", Station, 0, IO::ioCommError},
        {"unknown exception code", "83 09", Station, 0, IO::ioCommError},
        {"fewer data bytes than asked", "03 02 00 07", Station, 0, IO::ioCommError},
        {"more data bytes than asked", "03 06 00 07 00 07 00 07", Station, 0, IO::ioCommError},
        {"cut short", "03 04 00 07 00 07", Station, 2, IO::ioTimeOut},
        {"two bytes", "03 04 00 07 00 07", Station, 0, IO::ioEmptyPacket},
        {"nothing", "", Station, 0, IO::ioEmptyPacket},
    };
    this->ExpectNormalPollSucceeds();
    for (const TBadReplyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TImage before = this->Registers();
        BYTES reply = std::string(c.Pdu).empty() ? BYTES{} : this->Reply(c.Pdu, c.From);
        reply.resize(reply.size() - c.CutFromEnd);
        if (c.Expected == IO::ioEmptyPacket) reply.resize(std::min<size_t>(reply.size(), 2));
        this->Port.QueueReply(reply);
        const TAnswer answer = this->Read(3, 10, 2);
        EXPECT_EQ(answer.Result, c.Expected);
        EXPECT_TRUE(answer.Values.empty());
        EXPECT_EQ(this->Registers(), before);
        EXPECT_FALSE(this->Port.Locked());
        this->ExpectNormalPollSucceeds();
    }
}

TYPED_TEST(ModbusExchange, ExceptionCodesMapToResultsAndFaultTheReadRange) {
    const std::pair<uint8_t, IO> cases[] = {
        {1, IO::ioIllegalFunction},
        {2, IO::ioIllegalRegAddress},
        {3, IO::ioIllegalValue},
        {4, IO::ioPLCError},
        {5, IO::ioAcknowledge},
        {6, IO::ioBusy},
        {7, IO::ioNACK},
        {8, IO::ioMemoryParityError},
        {10, IO::ioGatewayUnavailable},
        {11, IO::ioDeviceGatewayFailedToRespond},
        {0, IO::ioCommError},
        {9, IO::ioCommError},
        {12, IO::ioCommError},
        {255, IO::ioCommError},
    };
    this->ExpectNormalPollSucceeds();
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(code));
        const TImage before = this->Registers();
        char pdu[8];
        std::snprintf(pdu, sizeof pdu, "83 %02X", code);
        this->Port.QueueReply(this->Reply(pdu));
        EXPECT_EQ(this->Read(3, 10, 2).Result, expected);
        EXPECT_EQ(this->Registers(), before);
        EXPECT_EQ(this->RegistersResult(), expected);
    }
}

struct TWriteCase {
    const char* Name;
    int32_t Function;
    int32_t Address;
    TArrayOfDouble Values;
    const char* Echo;
    bool Coils;
    std::vector<double> Image;
};

TYPED_TEST(ModbusExchange, ConfirmedWritesStoreTheWrittenValues) {
    const TWriteCase cases[] = {
        {"one register", 6, 11, {-1.7}, "06 00 0B FF FF", false, {0, 65535}},
        {"registers", 16, 10, {1, 2}, "10 00 0A 00 02", false, {1, 2}},
        {"one coil", 5, 1, {7}, "05 00 01 FF 00", true, {0, 1, 0}},
        {"coils", 15, 0, {1, 0, 1}, "0F 00 00 00 03", true, {1, 0, 1}},
    };
    for (const TWriteCase& c : cases) {
        SCOPED_TRACE(c.Name);
        this->Port.QueueReply(this->Reply(c.Echo));
        EXPECT_EQ(this->Write(c.Function, c.Address, c.Values).Result, IO::ioOk);
        EXPECT_EQ(c.Coils ? this->Coils().Values : this->Registers().Values, c.Image);
    }
}

TYPED_TEST(ModbusExchange, RefusedOrMisconfirmedWritesLeaveTheImage) {
    const std::pair<const char*, IO> cases[] = {
        {"90 02", IO::ioIllegalRegAddress},   // an exception to function 16 is read as one
        {"10 00 0B 00 02", IO::ioCommError},  // another address confirmed
        {"10 00 0A 00 01", IO::ioCommError},  // another quantity confirmed
    };
    for (const auto& [echo, expected] : cases) {
        SCOPED_TRACE(echo);
        const TImage before = this->Registers();
        const IO resultBefore = this->RegistersResult();
        this->Port.QueueReply(this->Reply(echo));
        EXPECT_EQ(this->Write(16, 10, {5, 6}).Result, expected);
        EXPECT_EQ(this->Registers(), before);
        // A failed write says nothing of how the registers read.
        EXPECT_EQ(this->RegistersResult(), resultBefore);
    }
}

TYPED_TEST(ModbusExchange, AFunctionTheDriverDoesNotSpeakNeverReachesTheLine) {
    EXPECT_EQ(this->Read(9, 10, 1).Result, IO::ioIllegalRequest);
    EXPECT_EQ(this->Write(3, 10, {1}).Result, IO::ioIllegalRequest);
    EXPECT_TRUE(this->Port.Sent().empty());
}

// Modbus addresses are 16-bit: a range past 65535 would wrap around on the wire.
TYPED_TEST(ModbusExchange, RangesPastTheAddressSpaceNeverReachTheLine) {
    EXPECT_EQ(this->Read(3, 65535, 2).Result, IO::ioIllegalMemoryAddress);
    EXPECT_EQ(this->Read(3, 70000, 1).Result, IO::ioIllegalMemoryAddress);
    EXPECT_EQ(this->Write(16, 65535, {1, 2}).Result, IO::ioIllegalMemoryAddress);
    EXPECT_EQ(this->Write(6, 70000, {1}).Result, IO::ioIllegalMemoryAddress);
    EXPECT_TRUE(this->Port.Sent().empty());
    // The last register is still in reach.
    this->Port.QueueReply(this->Reply("06 FF FF 00 07"));
    EXPECT_EQ(this->Write(6, 65535, {7}).Result, IO::ioOk);
}

TYPED_TEST(ModbusExchange, AClosedPortIsNoDriver) {
    this->Port.SetActive(false);
    EXPECT_EQ(this->Read(3, 10, 2).Result, IO::ioNullDriver);
    EXPECT_EQ(this->Write(6, 10, {1}).Result, IO::ioNullDriver);
    EXPECT_TRUE(this->Port.Sent().empty());
}

TYPED_TEST(ModbusExchange, ARequestThatCouldNotBeWrittenEndsBeforeDecoding) {
    const TImage before = this->Registers();
    this->Port.SetWriteResult(TIOResult::iorPortError);
    EXPECT_EQ(this->Read(3, 10, 2).Result, IO::ioEmptyPacket);
    EXPECT_EQ(this->Registers(), before);
    this->Port.SetWriteResult(TIOResult::iorOK);
    this->ExpectNormalPollSucceeds();
}

TYPED_TEST(ModbusExchange, ResynchronisingDrainsEverythingWaiting) {
    // The head of a reply from another station; a TCP reply states its length, so it is made
    // one no reply has (a whole reply from another unit is skipped by its length instead).
    BYTES junk = this->Reply("03 04 00 07 00 07", 9);
    if constexpr (std::is_same_v<TypeParam, TTcp>) junk[4] = 0x01;
    for (int i = 0; i < 300; ++i) junk.push_back(static_cast<uint8_t>(i));
    this->Port.QueueReply(junk);
    EXPECT_EQ(this->Read(3, 10, 2).Result, IO::ioCommError);
    EXPECT_FALSE(this->Port.Locked());
    this->ExpectNormalPollSucceeds();
}

// ---------------------------------------------------------------------------------------------
// Modbus TCP

using TcpExchange = ModbusExchange<TTcp>;

TEST_F(TcpExchange, WireExamples) {
    Port.QueueReply(Hex("00 00 00 00 00 07 F7 03 04 00 01 00 02"));
    const TAnswer read = Read(3, 10, 2);
    EXPECT_EQ(HexOf(Port.Sent()), "00 00 00 00 00 06 F7 03 00 0A 00 02");
    EXPECT_EQ(read.Result, IO::ioOk);
    EXPECT_EQ(read.Values, (TArrayOfDouble{1, 2}));

    Port.QueueReply(Hex("00 01 00 00 00 03 F7 83 02"));
    EXPECT_EQ(Read(3, 10, 2).Result, IO::ioIllegalRegAddress);

    const size_t sentBefore = Port.Sent().size();
    Port.QueueReply(Hex("00 02 00 00 00 06 F7 10 00 0A 00 02"));
    EXPECT_EQ(Write(16, 10, {1, 2}).Result, IO::ioOk);
    const BYTES sent = Port.Sent();
    EXPECT_EQ(HexOf(BYTES(sent.begin() + static_cast<ptrdiff_t>(sentBefore), sent.end())),
              "00 02 00 00 00 0B F7 10 00 0A 00 02 04 00 01 00 02");
    EXPECT_EQ(Registers().Values, (std::vector<double>{1, 2}));
}

// The peer answers one request late: the late answer comes in front of the answer to the next
// request, and must not be taken for it.
TEST_F(TcpExchange, ALateAnswerIsDiscardedAndTheNextAnswerTaken) {
    const uint16_t first = Bus.NextTransactionID();
    EXPECT_EQ(Read(3, 10, 2).Result, IO::ioEmptyPacket);  // the peer is silent for now
    const TImage before = Registers();

    Port.QueueReply(TTcp::FrameWithID(first, Station, Hex("03 04 00 6F 00 DE")));
    Port.QueueReply(Reply("03 04 00 01 00 02"));
    const TAnswer answer = Read(3, 10, 2);
    EXPECT_EQ(answer.Result, IO::ioOk);
    EXPECT_EQ(answer.Values, (TArrayOfDouble{1, 2}));
    EXPECT_EQ(Registers().Values, (std::vector<double>{1, 2}));
    EXPECT_NE(Registers(), before);
    ExpectNormalPollSucceeds();
}

TEST_F(TcpExchange, LateAnswersOfAnyKindAreSkippedWhole) {
    const uint16_t next = Bus.NextTransactionID();
    Port.QueueReply(TTcp::FrameWithID(next - 2, Station, Hex("10 00 0A 00 02")));
    Port.QueueReply(TTcp::FrameWithID(next - 1, 3, Hex("83 02")));
    Port.QueueReply(Reply("03 04 00 05 00 06"));
    EXPECT_EQ(Read(3, 10, 2).Result, IO::ioOk);
    EXPECT_EQ(Registers().Values, (std::vector<double>{5, 6}));
}

TEST_F(TcpExchange, OnlyLateAnswersLeaveTheImage) {
    const TImage before = Registers();
    Port.QueueReply(
        TTcp::FrameWithID(Bus.NextTransactionID() + 7, Station, Hex("03 04 00 6F 00 DE")));
    EXPECT_EQ(Read(3, 10, 2).Result, IO::ioEmptyPacket);
    EXPECT_EQ(Registers(), before);
    ExpectNormalPollSucceeds();
}

TEST_F(TcpExchange, ALengthFieldLargerThanAnyReplyIsRefusedBeforeReading) {
    const TImage before = Registers();
    BYTES reply = Reply("03 04 00 01 00 02");
    reply[4] = 0x01;  // 0x0107 bytes announced
    Port.QueueReply(reply);
    EXPECT_EQ(Read(3, 10, 2).Result, IO::ioCommError);
    EXPECT_EQ(Registers(), before);
    ExpectNormalPollSucceeds();
}

TEST_F(TcpExchange, BytesAfterTheDataWithinTheLengthAreRefused) {
    const TImage before = Registers();
    Port.QueueReply(Reply("03 04 00 07 00 07 EE EE"));
    EXPECT_EQ(Read(3, 10, 2).Result, IO::ioCommError);
    EXPECT_EQ(Registers(), before);
    ExpectNormalPollSucceeds();
}

TEST_F(TcpExchange, AReplyOfAnotherProtocolNeverReachesTheImage) {
    const TImage before = Registers();
    BYTES reply = Reply("03 04 00 6F 00 DE");
    reply[3] = 0x01;  // protocol identifier 1
    Port.QueueReply(reply);
    const TAnswer answer = Read(3, 10, 2);
    EXPECT_EQ(answer.Result, IO::ioCommError);
    EXPECT_TRUE(answer.Values.empty());
    EXPECT_EQ(Registers(), before);
    ExpectNormalPollSucceeds();
}

// A reply numbered as the request but from another unit or for another function is read to the
// end its length gives and refused there: what the device sends next (here the answer to the
// following request) is not drained with it.
TEST_F(TcpExchange, AMisdirectedReplyIsRefusedAtTheEndOfItsFrame) {
    const std::pair<const char*, uint8_t> cases[] = {{"03 04 00 6F 00 DE", 3},
                                                     {"04 04 00 6F 00 DE", Station}};
    for (const auto& [pdu, unit] : cases) {
        SCOPED_TRACE(pdu);
        const TImage before = Registers();
        Port.QueueReply(Reply(pdu, unit));
        Port.QueueReply(Reply("03 04 00 05 00 06", Station, 1));
        EXPECT_EQ(Read(3, 10, 2).Result, IO::ioCommError);
        EXPECT_EQ(Registers(), before);
        const TAnswer next = Read(3, 10, 2);
        EXPECT_EQ(next.Result, IO::ioOk);
        EXPECT_EQ(next.Values, (TArrayOfDouble{5, 6}));
    }
}

// A unit identifier is a whole byte, 255 included, but unit 0 is no station the driver reads:
// a write to it is refused before anything is sent.
TEST_F(TcpExchange, AWriteToUnit255WaitsForItsReplyAndOneToUnitZeroIsRefused) {
    Port.QueueReply(Reply("06 00 0A 00 01", 255));
    EXPECT_EQ(Write(6, 10, {1}, 255).Result, IO::ioOk);
    ExpectNormalPollSucceeds();

    const std::string sent = HexOf(Port.Sent());
    EXPECT_EQ(Write(6, 10, {1}, 0).Result, IO::ioIllegalRequest);
    EXPECT_EQ(HexOf(Port.Sent()), sent);
}

// ---------------------------------------------------------------------------------------------
// Modbus RTU

using RtuExchange = ModbusExchange<TRtu>;

TEST_F(RtuExchange, WireExamples) {
    Port.QueueReply(Hex("F7 10 00 0A 00 02 75 5C"));
    EXPECT_EQ(Write(16, 10, {1, 2}).Result, IO::ioOk);
    EXPECT_EQ(HexOf(Port.Sent()), "F7 10 00 0A 00 02 04 00 01 00 02 BE 5A");
    EXPECT_EQ(Registers().Values, (std::vector<double>{1, 2}));

    Port.QueueReply(Reply("03 04 00 03 00 04"));
    EXPECT_EQ(Read(3, 10, 2).Values, (TArrayOfDouble{3, 4}));
    EXPECT_EQ(HexOf(Port.Sent()).substr(39), "F7 03 00 0A 00 02 F0 9F");

    Port.QueueReply(Hex("01 83 02 C0 F1"));
    EXPECT_EQ(Read(3, 0, 10, 1).Result, IO::ioIllegalRegAddress);
    EXPECT_EQ(HexOf(Port.Sent()).substr(63), "01 03 00 00 00 0A C5 CD");
}

TEST_F(RtuExchange, ABadCRCRecordsNothing) {
    ExpectNormalPollSucceeds();
    const TImage before = Registers();
    for (const size_t fromEnd : {1U, 2U}) {
        SCOPED_TRACE(fromEnd);
        BYTES reply = Reply("03 04 00 07 00 07");
        reply[reply.size() - fromEnd] ^= 0x01;
        Port.QueueReply(reply);
        EXPECT_EQ(Read(3, 10, 2).Result, IO::ioCommError);
        EXPECT_EQ(Registers(), before);
        EXPECT_EQ(RegistersResult(), IO::ioOk) << "not even a fault is recorded";
    }
    ExpectNormalPollSucceeds();
}

// Station 0 would reach every device on the line as a broadcast, which the driver never sends.
TEST_F(RtuExchange, AWriteToStationZeroIsRefusedAndNothingIsSent) {
    const TImage before = Coils();
    EXPECT_EQ(Write(5, 1, {1}, 0).Result, IO::ioIllegalRequest);
    EXPECT_EQ(HexOf(Port.Sent()), "");
    EXPECT_EQ(Coils(), before);
}

TEST_F(RtuExchange, ExceptionStatusAndDiagnosticsAreSizedAsModbusDefinesThem) {
    Port.QueueReply(Reply("07 6D"));
    EXPECT_EQ(Read(7, 0, 0).Result, IO::ioOk);
    EXPECT_EQ(Record().Status07Value, 0x6D);
    EXPECT_EQ(Record().Status07LastError, IO::ioOk);

    Port.QueueReply(Reply("87 04"));
    EXPECT_EQ(Read(7, 0, 0).Result, IO::ioPLCError);
    EXPECT_EQ(Record().Status07Value, 0x6D);
    EXPECT_EQ(Record().Status07LastError, IO::ioPLCError);

    Port.QueueReply(Reply("08 00 00 00 00"));
    EXPECT_EQ(Read(8, 0, 0).Result, IO::ioOk) << "a correct echo";
    Port.QueueReply(Reply("08 00 00 00 01"));
    EXPECT_EQ(Read(8, 0, 0).Result, IO::ioCommError) << "an echo that differs";
    ExpectNormalPollSucceeds();
}

// ---------------------------------------------------------------------------------------------
// Tags following the peer through the driver's threads

template <class Framing>
class ModbusScan : public testing::Test {
protected:
    using Driver = typename Framing::Driver;

    // The peer answers every read of one item with the current device value.
    void Serve(uint8_t Function) {
        Port.SetOnWrite([this, Function] {
            const double value = DeviceValue.load();
            BYTES pdu{Function};
            if (Function <= 2) {
                pdu.insert(pdu.end(), {0x01, static_cast<uint8_t>(value != 0 ? 1 : 0)});
            } else {
                const auto word = static_cast<uint16_t>(value);
                pdu.insert(pdu.end(), {0x02, static_cast<uint8_t>(word >> 8),
                                       static_cast<uint8_t>(word & 0xFF)});
            }
            if constexpr (std::is_same_v<Framing, TTcp>) {
                // The request being written has just taken its number.
                Port.QueueReply(
                    TTcp::FrameWithID(static_cast<uint16_t>(Bus.NextTransactionID() - 1), 1, pdu));
            } else {
                Port.QueueReply(Framing::Frame(Bus, 1, pdu));
            }
        });
    }

    void TearDown() override {
        Tag.reset();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }

    std::atomic<double> DeviceValue{0};
    test::TMemoryPort Port;
    Driver Bus;
    std::unique_ptr<TPLCTagNumber> Tag;
};

TYPED_TEST_SUITE(ModbusScan, Framings, test::TTypeNames);

TYPED_TEST(ModbusScan, NumericTagsFollowTheDeviceInEveryArea) {
    const std::pair<uint8_t, std::vector<double>> areas[] = {
        {1, {1, 0, 1}}, {2, {1, 0}}, {3, {1234, 65535, 0}}, {4, {7, 40000}}};
    this->Port.SetActive(true);
    this->Bus.SetCommPort(&this->Port);
    for (const auto& [function, values] : areas) {
        SCOPED_TRACE(static_cast<int>(function));
        this->DeviceValue = values.front();
        this->Serve(function);
        this->Tag = test::NumberTagOn(this->Bus, {.ReadFunction = function, .Address = 5});
        for (const double value : values) {
            this->DeviceValue = value;
            EXPECT_TRUE(test::PumpMainThreadUntil([&] { return this->Tag->Value() == value; }))
                << "waiting for " << value;
        }
        this->Tag.reset();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }
}

// The device refuses one range and serves another, both scanned at the same rate: the refused
// block takes its turn like any other, so the served tag keeps following the device.
TYPED_TEST(ModbusScan, ARefusedRangeDoesNotStarveTheOthers) {
    constexpr uint16_t Refused = 1000;
    this->Port.SetOnRequest([this](const BYTES& Request) {
        const size_t pdu = TypeParam::PduOffset;
        if (Request.size() < pdu + 5) return;
        const auto address = static_cast<uint16_t>(Request[pdu + 1] << 8 | Request[pdu + 2]);
        const auto word = static_cast<uint16_t>(this->DeviceValue.load());
        const BYTES reply = address == Refused ? BYTES{0x83, 0x02}
                                               : BYTES{0x03, 0x02, static_cast<uint8_t>(word >> 8),
                                                       static_cast<uint8_t>(word & 0xFF)};
        this->Port.QueueReply(TypeParam::Answer(this->Bus, Request, 1, reply));
    });
    this->Port.SetActive(true);
    this->Bus.SetCommPort(&this->Port);
    auto addTag = [this](uint32_t Address) {
        return test::NumberTagOn(this->Bus, {.Address = Address});
    };
    const auto refused = addTag(Refused);
    const auto served = addTag(5);

    EXPECT_TRUE(test::PumpMainThreadUntil(
        [&] { return refused->LastASyncReadStatus() == IO::ioIllegalRegAddress; }));
    for (const double value : {11.0, 12.0, 13.0}) {
        this->DeviceValue = value;
        EXPECT_TRUE(test::PumpMainThreadUntil([&] { return served->Value() == value; }))
            << "waiting for " << value;
        EXPECT_EQ(served->LastASyncReadStatus(), IO::ioOk);
    }
    EXPECT_EQ(refused->LastASyncReadStatus(), IO::ioIllegalRegAddress);
}

// A line slower than the tag's refresh time: the tag falls due many times while one read is on
// its way, and takes each answer of the device once.
TYPED_TEST(ModbusScan, EachAnswerOfTheDeviceIsTakenOnce) {
    auto answers = std::make_shared<std::atomic<int>>(0);
    this->Port.SetOnRequest([this, answers](const BYTES& Request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ++*answers;  // before the reply is there to be taken
        this->Port.QueueReply(TypeParam::Answer(this->Bus, Request, 1, {0x03, 0x02, 0x00, 0x07}));
    });
    this->Port.SetActive(true);
    this->Bus.SetCommPort(&this->Port);
    this->Tag = test::NumberTagOn(this->Bus, {.Address = 5, .RefreshTime = 2});

    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return answers->load() >= 5; }));
    this->Tag->SetAutoRead(false);  // no more cyclic updates
    test::DrainMainThread();
    // Read in this order: every answer taken was counted before it could be taken.
    const uint32_t taken = this->Tag->CommReadsOK();
    const int given = answers->load();
    EXPECT_GE(taken, 1U);
    EXPECT_LE(taken, static_cast<uint32_t>(given));
    EXPECT_EQ(this->Tag->Value(), 7);
}

// Two queued writes of one register, the second still on the line when the first has ended:
// the first result reaches its tag while the second waits for its device, and each result comes
// with the value it is for, in the order written, whatever its outcome.
TEST(ModbusWriteResults, EachQueuedWriteIsAnsweredWhenItsOwnExchangeEnds) {
    using namespace std::chrono_literals;
    test::TMemoryPort port;
    TModBusTCPDriver driver;
    driver.SetReadSomethingAlways(false);
    std::mutex mutex;
    std::condition_variable changed;
    bool firstAnswered = false;
    bool firstAnsweredDuringSecond = false;
    port.SetOnRequest([&](const BYTES& Request) {
        // Header, then function, address and value or quantity.
        if (Request.size() != 12) return;
        const uint8_t* pdu = Request.data() + 7;
        const uint16_t id = static_cast<uint16_t>(driver.NextTransactionID() - 1);
        if (pdu[0] == 0x03) {
            port.QueueReply(TTcp::FrameWithID(id, 1, Hex("03 02 00 07")));
            return;
        }
        if (pdu[4] == 1) {
            // A slow device: the update thread's pass over the tags comes meanwhile and waits
            // for the read lock.
            std::this_thread::sleep_for(200ms);
            port.QueueReply(TTcp::FrameWithID(id, 1, Hex("06 00 08 00 01")));
            return;
        }
        // The device thinks about the second write until the first has been answered (or
        // long past any exchange's limit).
        std::unique_lock lock(mutex);
        firstAnsweredDuringSecond = changed.wait_for(lock, 10s, [&] { return firstAnswered; });
        port.QueueReply(TTcp::FrameWithID(id, 1, Hex("86 04")));
    });
    port.SetActive(true);
    driver.SetCommPort(&port);
    test::TProbeTag tag;
    tag.SetPLCStation(1);
    tag.SetMemAddress(8);
    tag.SetMemWriteFunction(6);
    tag.SetProtocolDriver(&driver);
    // A register followed beside it keeps the update thread's passes coming.
    auto followed = test::NumberTagOn(driver, {.Address = 9});

    tag.ScanWrite({1}, 1, 0);
    tag.ScanWrite({2}, 1, 0);
    const auto writeAnswers = [&] {
        std::vector<const test::TProbeTag::TAnswer*> answers;
        for (const auto& answer : tag.Answers) {
            if (answer.Command == TTagCommand::tcScanWrite) answers.push_back(&answer);
        }
        return answers;
    };
    EXPECT_TRUE(test::PumpMainThreadUntil([&] {
        if (!writeAnswers().empty()) {
            std::lock_guard lock(mutex);
            firstAnswered = true;
            changed.notify_all();
        }
        return writeAnswers().size() == 2;
    }));
    EXPECT_TRUE(firstAnsweredDuringSecond)
        << "the first result waited for the second write's exchange";
    const auto answers = writeAnswers();
    ASSERT_EQ(answers.size(), 2U);
    EXPECT_EQ(answers[0]->Values, (TArrayOfDouble{1}));
    EXPECT_EQ(answers[0]->Result, IO::ioOk);
    EXPECT_EQ(answers[1]->Values, (TArrayOfDouble{2}));
    EXPECT_EQ(answers[1]->Result, IO::ioPLCError);
    tag.SetProtocolDriver(nullptr);
    followed.reset();
    test::DrainMainThread(std::chrono::milliseconds(1));
}

// A port fault that throws in the middle of a scan exchange, while the driver has left its read
// lock for the device wait: the lock is taken back exactly once on the way out, so the scan goes
// on, the update thread serves the tag, and a synchronous read keeps its lock for its exchange.
TEST(ModbusScanFaults, AnExchangeThatThrowsGivesBackTheLockItLeft) {
    test::TMemoryPort port;
    TModBusTCPDriver driver;
    std::atomic<bool> thrown{false};
    port.SetOnWrite([&] {
        if (!thrown.exchange(true)) throw std::runtime_error("line fault");
        // The request being written has just taken its number.
        port.QueueReply(TTcp::FrameWithID(static_cast<uint16_t>(driver.NextTransactionID() - 1), 1,
                                          Hex("03 02 00 2A")));
    });
    port.SetActive(true);
    driver.SetCommPort(&port);
    auto tag = test::NumberTagOn(driver, {.Address = 5});
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return tag->Value() == 42; }));
    EXPECT_TRUE(thrown);
    tag->Read();
    EXPECT_EQ(tag->LastSyncReadStatus(), IO::ioOk);
    tag.reset();
    test::DrainMainThread(std::chrono::milliseconds(1));
}

// The scan thread holds the block it reads across the device wait: a setting that regroups the
// blocks waits for that read to end instead of replacing the block under it.
TEST(ModbusSettings, SettersThatRegroupWaitForTheScanReadInProgress) {
    using namespace std::chrono_literals;
    struct TSetter {
        const char* Name;
        std::function<void(TModBusDriver&)> Set;
    };
    const TSetter setters[] = {
        {"read registers", [](TModBusDriver& D) { D.SetMaxReadRegisters(1); }},
        {"read bits", [](TModBusDriver& D) { D.SetMaxReadBits(1); }},
        {"register hole", [](TModBusDriver& D) { D.SetRegisterMaxHole(0); }},
        {"output hole", [](TModBusDriver& D) { D.SetOutputMaxHole(0); }},
        {"input hole", [](TModBusDriver& D) { D.SetInputMaxHole(0); }},
    };
    test::TMemoryPort port;
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;   // exchanges that reached the device
    int left = 0;      // and went on
    bool open = true;  // while the tags are added
    const auto setOpen = [&](bool Open) {
        std::lock_guard lock(mutex);
        open = Open;
        changed.notify_all();
    };
    port.SetOnWrite([&] {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        if (!changed.wait_for(lock, 10s, [&] { return open; })) {
            ADD_FAILURE() << "the device was never let answer";
        }
        ++left;
    });
    port.SetActive(true);
    TModBusTCPDriver driver;
    driver.SetCommPort(&port);
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    for (const uint32_t function : {1U, 2U, 3U}) {
        for (const uint32_t address : {4U, 6U}) {
            tags.push_back(
                test::NumberTagOn(driver, {.ReadFunction = function, .Address = address}));
        }
    }
    setOpen(false);

    for (const TSetter& setter : setters) {
        SCOPED_TRACE(setter.Name);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return arrived > left; }))
                << "no scan read came";
        }
        std::atomic<bool> returned{false};
        std::thread change([&] {
            setter.Set(driver);
            returned = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(returned) << "the blocks were regrouped under the scan read";
        // The device answers from now on until the setting is made.
        setOpen(true);
        change.join();
        setOpen(false);
    }
    setOpen(true);
    tags.clear();
    test::DrainMainThread(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------------------------------------
// Registration, word sizes, holes and scan order

TEST(ModbusTags, OnlyStationsOneTo255AndReadFunctionsOneToFourAreScanned) {
    TModBusTCPDriver driver;
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    auto add = [&](uint32_t Station, uint32_t Function) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(Station);
        tag->SetMemAddress(4);
        tag->SetMemReadFunction(Function);
        tag->SetRefreshTime(100000000);
        tag->SetProtocolDriver(&driver);
        tags.push_back(std::move(tag));
    };
    add(0, 3);
    add(256, 3);
    add(5, 7);
    add(255, 4);
    EXPECT_EQ(driver.StationRecord(0), nullptr);
    EXPECT_EQ(driver.StationRecord(256), nullptr);
    ASSERT_NE(driver.StationRecord(5), nullptr);
    TModBusPLC& five = *driver.StationRecord(5);
    EXPECT_TRUE(five.Outputs.Blocks.empty() && five.Inputs.Blocks.empty() &&
                five.Registers.Blocks.empty() && five.AnalogReg.Blocks.empty());
    ASSERT_NE(driver.StationRecord(255), nullptr);
    EXPECT_EQ(driver.StationRecord(255)->AnalogReg.Blocks.size(), 1U);

    tags.back().reset();
    EXPECT_TRUE(driver.StationRecord(255)->AnalogReg.Blocks.empty());
    EXPECT_NE(driver.StationRecord(255), nullptr) << "station records stay";
}

// Whoever creates it, a tag whose words run past 65535 is registered as not valid and adds
// nothing to the image.
TEST(ModbusTags, TagsPastTheAddressSpaceAreNotValidAndNotScanned) {
    TModBusTCPDriver driver;
    const struct {
        uint32_t Address;
        TTagType Type;
        bool Valid;
    } cases[] = {
        {65535, TTagType::pttDefault, true},  {65534, TTagType::pttFloat, true},
        {65535, TTagType::pttFloat, false},   {65536, TTagType::pttDefault, false},
        {70000, TTagType::pttDefault, false}, {0xFFFFFFFFu, TTagType::pttDefault, false},
    };
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    for (const auto& c : cases) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(1);
        tag->SetTagType(c.Type);
        tag->SetMemAddress(c.Address);
        tag->SetMemReadFunction(3);
        tag->SetRefreshTime(100000000);
        tag->SetProtocolDriver(&driver);
        EXPECT_EQ(tag->IsValidTag(), c.Valid) << c.Address;
        tags.push_back(std::move(tag));
    }
    for (const auto& block : driver.StationRecord(1)->Registers.Blocks) {
        EXPECT_LE(block->AddressStart() + block->GetSize(), 65536) << "a block past the end";
    }
    tags.clear();
    EXPECT_TRUE(driver.StationRecord(1)->Registers.Blocks.empty());
}

TEST(ModbusTags, WordSizeFollowsTheFunctionOfTheDirection) {
    TModBusRTUDriver driver;
    TPLCTagNumber tag(nullptr);
    tag.SetMemReadFunction(3);
    tag.SetMemWriteFunction(15);
    TProtocolTagType type = TProtocolTagType::ptDouble;
    EXPECT_EQ(driver.SizeOfTag(&tag, true, type), 1);
    EXPECT_EQ(type, TProtocolTagType::ptBit);
    EXPECT_EQ(driver.SizeOfTag(&tag, false, type), 16);
    EXPECT_EQ(type, TProtocolTagType::ptWord);
    tag.SetMemReadFunction(7);
    type = TProtocolTagType::ptFloat;
    EXPECT_EQ(driver.SizeOfTag(&tag, false, type), 16);
    EXPECT_EQ(type, TProtocolTagType::ptFloat);
}

TEST(ModbusTags, HoleLimitsReachEveryStation) {
    TModBusTCPDriver driver;
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    for (const uint32_t station : {1U, 2U}) {
        auto tag = std::make_unique<TPLCTagNumber>(nullptr);
        tag->SetPLCStation(station);
        tag->SetMemReadFunction(3);
        tag->SetRefreshTime(100000000);
        tag->SetProtocolDriver(&driver);
        tags.push_back(std::move(tag));
    }
    {
        TProtocolDriver::TMultipleTagsUpdate exclusive(driver);
        driver.SetRegisterMaxHole(3);
        driver.SetOutputMaxHole(7);
    }
    for (const int32_t station : {1, 2}) {
        TModBusPLC& plc = *driver.StationRecord(station);
        EXPECT_EQ(plc.Registers.MaxHole(), 3);
        EXPECT_EQ(plc.AnalogReg.MaxHole(), 3);
        EXPECT_EQ(plc.Outputs.MaxHole(), 7);
        EXPECT_EQ(plc.Inputs.MaxHole(), 50);
        EXPECT_EQ(plc.Registers.MaxBlockItems(), 125);
        EXPECT_EQ(plc.Inputs.MaxBlockItems(), 2000);
    }
}

TEST(ModbusTags, ARefusedSecondRegistrationCountsNoAddress) {
    TModBusTCPDriver driver;
    auto tag = test::NumberTagOn(driver, {.Address = 4, .RefreshTime = 100000000});
    try {
        driver.AddTag(tag.get());
        FAIL() << "registered twice";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "This Tag already linked with this protocol driver!");
    }
    tag.reset();
    EXPECT_TRUE(driver.StationRecord(1)->Registers.Blocks.empty())
        << "the refused registration left a count on address 4";
}

// Tags on every address 0 .. 39 of the registers of station 1 and the coils of station 2.
TEST(ModbusTags, ReadLimitsBoundTheSpanOfEveryStationsBlocks) {
    TModBusTCPDriver driver;
    EXPECT_EQ(driver.MaxReadRegisters(), 125U);
    EXPECT_EQ(driver.MaxReadBits(), 2000U);
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    auto addTags = [&](uint32_t Station, uint32_t Function) {
        for (uint32_t a = 0; a < 40; ++a) {
            tags.push_back(test::NumberTagOn(driver, {.Station = Station,
                                                      .ReadFunction = Function,
                                                      .Address = a,
                                                      .RefreshTime = 100000000}));
        }
    };
    auto spans = [](const TPLCMemoryManager& Area) {
        std::vector<std::pair<int32_t, int32_t>> list;
        for (const auto& block : Area.Blocks) {
            list.emplace_back(block->AddressStart(), block->AddressEnd());
        }
        return list;
    };
    using Spans = std::vector<std::pair<int32_t, int32_t>>;
    addTags(1, 3);
    addTags(2, 1);
    {
        TProtocolDriver::TMultipleTagsUpdate exclusive(driver);
        driver.SetMaxReadRegisters(32);
        driver.SetMaxReadBits(16);
    }
    EXPECT_EQ(spans(driver.StationRecord(1)->Registers), (Spans{{0, 31}, {32, 39}}));
    EXPECT_EQ(spans(driver.StationRecord(2)->Outputs), (Spans{{0, 15}, {16, 31}, {32, 39}}));
    addTags(3, 4);
    EXPECT_EQ(spans(driver.StationRecord(3)->AnalogReg), (Spans{{0, 31}, {32, 39}}));

    struct TRefused {
        void (TModBusDriver::*Set)(uint32_t);
        uint32_t Value;
        const char* Message;
    };
    const TRefused refused[] = {
        {&TModBusDriver::SetMaxReadRegisters, 0,
         "The largest read of registers must be between 1 and 125!"},
        {&TModBusDriver::SetMaxReadRegisters, 126,
         "The largest read of registers must be between 1 and 125!"},
        {&TModBusDriver::SetMaxReadBits, 0,
         "The largest read of coils or inputs must be between 1 and 2000!"},
        {&TModBusDriver::SetMaxReadBits, 2001,
         "The largest read of coils or inputs must be between 1 and 2000!"},
    };
    for (const TRefused& r : refused) {
        SCOPED_TRACE(r.Value);
        try {
            (driver.*r.Set)(r.Value);
            FAIL() << "accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), r.Message);
        }
    }
    EXPECT_EQ(driver.MaxReadRegisters(), 32U);
    EXPECT_EQ(driver.MaxReadBits(), 16U);
}

// A 32-bit value is read in one request: the read limit cuts the blocks before it.
TEST(ModbusTags, ReadLimitsNeverCutAValue) {
    TModBusTCPDriver driver;
    std::vector<std::unique_ptr<TPLCTagNumber>> tags;
    for (uint32_t a = 0; a <= 30; ++a) {
        tags.push_back(test::NumberTagOn(driver, {.Address = a, .RefreshTime = 100000000}));
    }
    tags.push_back(test::NumberTagOn(
        driver, {.Address = 31, .RefreshTime = 100000000, .Type = TTagType::pttDWord}));
    {
        TProtocolDriver::TMultipleTagsUpdate exclusive(driver);
        driver.SetMaxReadRegisters(32);
    }
    auto spans = [&driver] {
        std::vector<std::pair<int32_t, int32_t>> list;
        for (const auto& block : driver.StationRecord(1)->Registers.Blocks) {
            list.emplace_back(block->AddressStart(), block->AddressEnd());
        }
        return list;
    };
    using Spans = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(spans(), (Spans{{0, 30}, {31, 32}}));
    // The value's tag leaves: nothing holds the two registers together any more.
    tags.pop_back();
    tags.push_back(test::NumberTagOn(driver, {.Address = 31, .RefreshTime = 100000000}));
    tags.push_back(test::NumberTagOn(driver, {.Address = 32, .RefreshTime = 100000000}));
    EXPECT_EQ(spans(), (Spans{{0, 31}, {32, 32}}));
}

TEST(ModbusTags, TheTagBuilderIsTheInstalledOne) {
    TComponent owner(nullptr);
    TModBusRTUDriver driver(&owner);
    EXPECT_TRUE(driver.HasTabBuilderEditor());
    EXPECT_THROW(driver.OpenTagEditor({}, {}), Exception) << "none installed";

    TModBusDriver* calledWith = nullptr;
    TComponent* ownerGiven = nullptr;
    TModBusDriver::SetTagBuilderEditor([&](TModBusDriver* Driver, TComponent* Owner,
                                           const TProtocolDriver::TInsertHook&,
                                           const TProtocolDriver::TCreateProc&) {
        calledWith = Driver;
        ownerGiven = Owner;
    });
    driver.OpenTagEditor({}, {});
    TModBusDriver::SetTagBuilderEditor(nullptr);
    EXPECT_EQ(calledWith, &driver);
    EXPECT_EQ(ownerGiven, &owner);
}

// A port that is never up and remembers which threads asked. Of a driver's threads the update
// thread asks on every pass, the scan thread only when it reads a block.
class TDownPort : public test::TMemoryPort {
public:
    bool ReallyActive() override {
        std::lock_guard lock(FMutex);
        if (std::this_thread::get_id() != FTestThread) FAskers.insert(std::this_thread::get_id());
        return false;
    }
    size_t Askers() {
        std::lock_guard lock(FMutex);
        return FAskers.size();
    }

private:
    std::mutex FMutex;
    const std::thread::id FTestThread = std::this_thread::get_id();
    std::set<std::thread::id> FAskers;
};

// While the port is down a read never reaches the line: the block keeps its place, to be read
// first once the port is back instead of waiting up to a period more.
TEST(ModbusScanOrder, AReadThatNeverReachedTheLineIsNoTurn) {
    TDownPort port;
    TModBusTCPDriver driver;
    driver.SetReadSomethingAlways(false);
    driver.SetCommPort(&port);
    constexpr uint32_t Period = 100000000;
    auto tag = test::NumberTagOn(driver, {.Address = 4, .RefreshTime = Period});
    const TMonotonicTime due = MonotonicNow() - 2 * std::chrono::milliseconds(Period);
    TRegisterRange* block = nullptr;
    {
        TProtocolDriver::TMultipleTagsUpdate exclusive(driver);
        block = driver.StationRecord(1)->Registers.Blocks.at(0).get();
        block->SetLastRead(due);
    }

    ASSERT_TRUE(test::PumpMainThreadUntil([&] { return port.Askers() >= 2; }))
        << "the scan thread never read the due block";

    TProtocolDriver::TMultipleTagsUpdate exclusive(driver);  // the scan step is over
    EXPECT_EQ(block->LastAttempt(), due);
    EXPECT_EQ(block->ReadFaults(), 0U);
}

TEST(ModbusScanOrder, DueBlocksFirstThenTheMostOverdue) {
    auto item = [](bool Due, double Ratio) {
        TReqItem i;
        i.NeedUpdate = Due;
        i.OverdueRatio = Ratio;
        return i;
    };
    struct TCase {
        TReqItem A, B;
        int32_t Expected;
    };
    const TCase cases[] = {
        {item(true, 0.5), item(false, 9), -1},    {item(false, 9), item(true, 0.5), 1},
        {item(true, 3), item(true, 2), -1},       {item(true, 2), item(true, 3), 1},
        {item(false, 0.2), item(false, 0.1), -1}, {item(true, 0), item(true, 0), 0},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TModBusDriver::SortGenericTagList(c.A, c.B), c.Expected);
    }
}

}  // namespace
}  // namespace qorvil
