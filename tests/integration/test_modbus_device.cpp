// The Modbus drivers against an independent device (libmodbus), over TCP on loopback and over RTU
// on a pty pair, with the real ports and the drivers' threads running; the test pumps the main
// thread, where the tags receive their values.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/exceptions.h"
#include "mainthreadpump.h"
#include "modbusdevice.h"
#include "modbustags.h"
#include "pacedrtudevice.h"
#include "ptypair.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "scada/tags/plcblock.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {
namespace {

using IO = TProtocolIOResult;
using test::PumpMainThreadUntil;

constexpr int32_t Station = 1;
constexpr uint32_t OutsideTheMap = 1000;  // the device serves addresses 0 .. 999 of each area

// How each framing reaches the device. The device is declared after the line it serves, and the
// port after the device, so that each goes before what it depends on.
struct TTcpLink {
    using Driver = TModBusTCPDriver;
    static constexpr const char* Name = "Tcp";
    test::TModbusDevice Device = test::TModbusDevice::Tcp();
    TTCP_UDPPort Port{nullptr};

    bool Open() {
        Port.SetHost("127.0.0.1");
        Port.SetPort(Device.Port());
        Port.SetTimeout(500);  // the device answers: a generous limit
        Port.SetActive(true);
        return PumpMainThreadUntil([this] { return Port.ReallyActive(); });
    }
};

struct TRtuLink {
    using Driver = TModBusRTUDriver;
    static constexpr const char* Name = "Rtu";
    test::TPtyPair Line;
    test::TModbusDevice Device = test::TModbusDevice::Rtu(Line.PeerEnd(), Station);
    TSerialPortDriver Port{nullptr};

    bool Open() {
        Port.SetCOMPort(Line.PortEnd());  // 19200 8N1, as the device
        Port.SetTimeout(500);             // the device answers: a generous limit
        Port.SetWriteReadDelay(0);
        Port.SetActive(true);
        return Port.Active();
    }
};

template <class Link>
class ModbusDevice : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Wire.Open());
        Bus.SetCommPort(&Wire.Port);
    }

    void TearDown() override {
        Tags.clear();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }

    // A tag of Station scanned every few milliseconds (the driver polls all the time anyway).
    TPLCTagNumber& AddTag(uint32_t ReadFunction, uint32_t Address, uint32_t WriteFunction = 0,
                          TTagType Type = TTagType::pttDefault, uint32_t RefreshTime = 5) {
        Tags.push_back(test::NumberTagOn(Bus, {.Station = Station,
                                               .ReadFunction = ReadFunction,
                                               .Address = Address,
                                               .RefreshTime = RefreshTime,
                                               .WriteFunction = WriteFunction,
                                               .Type = Type,
                                               .SyncWrites = true}));
        return *Tags.back();
    }

    test::TModbusDevice& Device() { return Wire.Device; }

    Link Wire;
    typename Link::Driver Bus;
    std::vector<std::unique_ptr<TPLCTagNumber>> Tags;
};

using Links = testing::Types<TTcpLink, TRtuLink>;
TYPED_TEST_SUITE(ModbusDevice, Links, test::TTypeNames);

TYPED_TEST(ModbusDevice, TagsFollowValuesTheDeviceChangesInEveryArea) {
    struct Area {
        uint32_t Function;
        const char* Name;
        std::vector<long> Values;  // each differs from the one before, the first from 0
    };
    const Area areas[] = {
        {3, "hr", {1234, 65535, 0, 7}},
        {4, "ir", {40000, 1, 0, 2}},
        {1, "co", {1, 0, 1, 0}},
        {2, "di", {1, 0, 1, 0}},
    };
    // Neighbouring addresses in all four areas: a value turning up in the wrong area or at the
    // wrong address shows.
    std::vector<TPLCTagNumber*> tags;
    for (const Area& area : areas) tags.push_back(&this->AddTag(area.Function, 20 + area.Function));

    for (size_t step = 0; step < areas[0].Values.size(); ++step) {
        for (const Area& area : areas) {
            this->Device().Set(area.Name, 20 + area.Function, area.Values[step]);
        }
        for (size_t i = 0; i < tags.size(); ++i) {
            SCOPED_TRACE(std::string(areas[i].Name) + " step " + std::to_string(step));
            const auto expected = static_cast<double>(areas[i].Values[step]);
            EXPECT_TRUE(PumpMainThreadUntil([&] { return tags[i]->Value() == expected; }))
                << "the tag shows " << tags[i]->Value();
            EXPECT_EQ(tags[i]->LastASyncReadStatus(), IO::ioOk);
        }
    }
}

TYPED_TEST(ModbusDevice, WritesOfEveryWriteFunctionReachTheDevice) {
    struct Case {
        uint32_t WriteFunction;
        uint32_t ReadFunction;
        TTagType Type;
        double Value;
        const char* Area;
        std::vector<long> Expected;  // from the tag's address on
    };
    const Case cases[] = {
        {5, 1, TTagType::pttDefault, 1, "co", {1}},
        {6, 3, TTagType::pttDefault, 54321, "hr", {54321}},
        // Eight coils, least significant bit first.
        {15, 1, TTagType::pttByte, 0xA5, "co", {1, 0, 1, 0, 0, 1, 0, 1}},
        // Two registers, the low word first.
        {16, 3, TTagType::pttDWord, 0x0002'0003, "hr", {3, 2}},
    };
    uint32_t address = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE("function " + std::to_string(c.WriteFunction));
        TPLCTagNumber& tag = this->AddTag(c.ReadFunction, address, c.WriteFunction, c.Type);
        tag.SetValue(c.Value);
        EXPECT_EQ(tag.LastSyncWriteStatus(), IO::ioOk);
        EXPECT_EQ(tag.Value(), c.Value);
        for (size_t i = 0; i < c.Expected.size(); ++i) {
            EXPECT_EQ(this->Device().Get(c.Area, static_cast<int>(address + i)), c.Expected[i])
                << "at offset " << i;
        }
        // Nothing beyond the written range.
        EXPECT_EQ(this->Device().Get(c.Area, static_cast<int>(address + c.Expected.size())), 0);
        address += 20;
    }
}

// The single writes (5 and 6) reach the element written, not the first of its block; a value of
// more than one word or bit is refused by them and never reaches the device cut to its first.
TYPED_TEST(ModbusDevice, SingleWritesReachTheElementWrittenAndCarryOneWordOrBit) {
    struct Case {
        uint32_t WriteFunction;
        uint32_t ReadFunction;
        const char* Area;
        double Value;
    };
    const Case cases[] = {{6, 3, "hr", 99}, {5, 1, "co", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("function " + std::to_string(c.WriteFunction));
        TPLCBlock block(nullptr);
        block.SetPLCStation(Station);
        block.SetMemAddress(10);
        block.SetSize(4);
        block.SetMemReadFunction(c.ReadFunction);
        block.SetMemWriteFunction(c.WriteFunction);
        block.SetSyncWrites(true);
        block.SetProtocolDriver(&this->Bus);
        block.SetValue(2, c.Value);
        EXPECT_EQ(block.LastSyncWriteStatus(), IO::ioOk);
        EXPECT_EQ(this->Device().Get(c.Area, 12), static_cast<long>(c.Value));
        EXPECT_EQ(this->Device().Get(c.Area, 10), 0) << "the write landed on the block's start";
    }

    this->Device().Set("hr", 40, 7);
    this->Device().Set("hr", 41, 8);
    TPLCTagNumber& wide = this->AddTag(3, 40, 6, TTagType::pttDWord);
    wide.SetValue(0x0005'0006);
    EXPECT_EQ(wide.LastSyncWriteStatus(), IO::ioIllegalRequest);
    EXPECT_EQ(this->Device().Get("hr", 40), 7);
    EXPECT_EQ(this->Device().Get("hr", 41), 8);
}

// Both tags are scanned at the same rate: the refused range keeps being asked for and keeps its
// fault, and the other range keeps following the device.
TYPED_TEST(ModbusDevice, AnAddressOutsideTheMapFaultsOnlyItsOwnRange) {
    TPLCTagNumber& outside = this->AddTag(3, OutsideTheMap);
    TPLCTagNumber& inside = this->AddTag(3, 5);

    EXPECT_TRUE(PumpMainThreadUntil(
        [&] { return outside.LastASyncReadStatus() == IO::ioIllegalRegAddress; }));
    outside.Read();
    EXPECT_EQ(outside.LastSyncReadStatus(), IO::ioIllegalRegAddress);

    for (const long value : {77L, 78L, 79L}) {
        this->Device().Set("hr", 5, value);
        EXPECT_TRUE(PumpMainThreadUntil([&] { return inside.Value() == value; }));
        EXPECT_EQ(inside.LastASyncReadStatus(), IO::ioOk);
    }
    EXPECT_EQ(outside.LastASyncReadStatus(), IO::ioIllegalRegAddress);
}

// The device takes writes to register 30 but refuses to read it: a write to the tag leaves its
// reads failing, as they are.
TYPED_TEST(ModbusDevice, AWriteDoesNotPassFailingReadsOffAsGood) {
    this->Device().AddGap("hr", 30, 30);
    TPLCTagNumber& tag = this->AddTag(3, 30, 6);
    ASSERT_TRUE(
        PumpMainThreadUntil([&] { return tag.LastASyncReadStatus() == IO::ioIllegalRegAddress; }));

    tag.SetValue(77);

    EXPECT_EQ(tag.LastSyncWriteStatus(), IO::ioOk);
    EXPECT_EQ(this->Device().Get("hr", 30), 77);
    {
        TProtocolDriver::TMultipleTagsUpdate exclusive(this->Bus);
        const TRegisterRange& block = *this->Bus.StationRecord(Station)->Registers.Blocks.at(0);
        EXPECT_EQ(block.ReadSuccess(), 0U) << "the write's echo was counted as a read";
        EXPECT_EQ(block.LastError, IO::ioIllegalRegAddress);
    }
    const uint32_t faults = tag.CommReadErrors();
    EXPECT_TRUE(PumpMainThreadUntil([&] { return tag.CommReadErrors() >= faults + 3; }));
    EXPECT_EQ(tag.CommReadsOK(), 0U);
    EXPECT_EQ(tag.LastASyncReadStatus(), IO::ioIllegalRegAddress);
}

// Registers 0, 2, 4 ... 138 share blocks across their holes; no request may span more than the
// registers the device reads at once: the 125 Modbus allows, or the device's own limit.
TYPED_TEST(ModbusDevice, EveryTagFollowsTheDeviceWhateverTheSpanOfItsArea) {
    for (const int limit : {125, 32}) {
        SCOPED_TRACE("device limit " + std::to_string(limit));
        {
            TProtocolDriver::TMultipleTagsUpdate exclusive(this->Bus);
            this->Bus.SetMaxReadRegisters(static_cast<uint32_t>(limit));
        }
        this->Device().LimitReads(limit, 2000);
        if (this->Tags.empty()) {
            for (uint32_t a = 0; a <= 138; a += 2) this->AddTag(3, a);
        }
        for (uint32_t a = 0; a <= 138; a += 2) {
            this->Device().Set("hr", static_cast<int>(a), limit + a);
        }
        for (const auto& tag : this->Tags) {
            const double expected = limit + tag->MemAddress();
            ASSERT_TRUE(PumpMainThreadUntil([&] { return tag->Value() == expected; }))
                << "register " << tag->MemAddress() << " shows " << tag->Value();
            EXPECT_EQ(tag->LastASyncReadStatus(), IO::ioOk);
        }
        // The holes are still bridged: as few blocks as the limit allows.
        TProtocolDriver::TMultipleTagsUpdate exclusive(this->Bus);
        EXPECT_EQ(this->Bus.StationRecord(Station)->Registers.Blocks.size(),
                  static_cast<size_t>((139 + limit - 1) / limit));
    }
}

// The device has no registers 12 .. 17: a block bridging them is refused, and the tags around
// the gap are then read on their own.
TYPED_TEST(ModbusDevice, TagsAroundAddressesTheDeviceLacksAreStillRead) {
    this->Device().AddGap("hr", 12, 17);
    this->Device().Set("hr", 10, 110);
    this->Device().Set("hr", 19, 119);
    TPLCTagNumber& before = this->AddTag(3, 10);
    TPLCTagNumber& after = this->AddTag(3, 19);
    TPLCTagNumber& inside = this->AddTag(3, 14);

    EXPECT_TRUE(PumpMainThreadUntil([&] { return before.Value() == 110 && after.Value() == 119; }))
        << before.Value() << " " << after.Value();
    EXPECT_EQ(before.LastASyncReadStatus(), IO::ioOk);
    EXPECT_EQ(after.LastASyncReadStatus(), IO::ioOk);
    EXPECT_TRUE(PumpMainThreadUntil(
        [&] { return inside.LastASyncReadStatus() == IO::ioIllegalRegAddress; }));
    this->Device().Set("hr", 19, 219);
    EXPECT_TRUE(PumpMainThreadUntil([&] { return after.Value() == 219; }));
    EXPECT_EQ(after.LastASyncReadStatus(), IO::ioOk);
}

// A device that reads at most 4 registers at once, with the driver not told: the block 10 .. 14
// is refused (exception 3), and its registers are then read on their own.
TYPED_TEST(ModbusDevice, ABlockTooLongForTheDeviceIsReadWithoutItsHoles) {
    this->Device().LimitReads(4, 2000);
    std::vector<TPLCTagNumber*> tags;
    for (const uint32_t a : {10U, 12U, 14U}) {
        this->Device().Set("hr", static_cast<int>(a), 100 + a);
        tags.push_back(&this->AddTag(3, a));
    }
    for (TPLCTagNumber* tag : tags) {
        const double expected = 100 + tag->MemAddress();
        EXPECT_TRUE(PumpMainThreadUntil([&] { return tag->Value() == expected; }))
            << "register " << tag->MemAddress() << " shows " << tag->Value();
        EXPECT_EQ(tag->LastASyncReadStatus(), IO::ioOk);
    }
}

// A device that reads at most 32 registers at once and has no register 40, the driver told of
// neither, with a page following registers 0 .. 99: the refused blocks are split until each part
// is read, and only the register the device lacks shows the fault. In both poll modes, each on
// registers of its own, so that what the driver learnt in the first does not help the second.
TYPED_TEST(ModbusDevice, ADeviceRefusingPartOfABlockGivesEveryOtherValue) {
    this->Device().LimitReads(32, 2000);
    for (const bool continuous : {true, false}) {
        SCOPED_TRACE(continuous ? "continuous" : "period");
        this->Bus.SetReadSomethingAlways(continuous);
        const uint32_t first = continuous ? 0 : 200;
        const uint32_t lacking = first + 40;
        this->Device().AddGap("hr", static_cast<int>(lacking), static_cast<int>(lacking));
        std::vector<TPLCTagNumber*> tags;
        for (uint32_t a = first; a < first + 100; ++a) {
            this->Device().Set("hr", static_cast<int>(a), 1000 + a);
            // Scanned once a second, as a page's registers are.
            tags.push_back(&this->AddTag(3, a, 0, TTagType::pttDefault, 1000));
        }
        TPLCTagNumber& refused = *tags[lacking - first];
        auto arrived = [&] {
            return std::count_if(tags.begin(), tags.end(), [&](TPLCTagNumber* Tag) {
                return Tag != &refused && Tag->Value() == 1000 + Tag->MemAddress() &&
                       Tag->LastASyncReadStatus() == IO::ioOk;
            });
        };
        EXPECT_TRUE(PumpMainThreadUntil([&] { return arrived() == 99; }))
            << arrived() << " values of 99 arrived";
        EXPECT_TRUE(PumpMainThreadUntil([&] {
            return refused.LastASyncReadStatus() == IO::ioIllegalRegAddress;
        })) << "result "
            << static_cast<int>(refused.LastASyncReadStatus());
        this->Tags.clear();
    }
}

// The same device on a serial line at 19200 baud, its replies coming at the line's pace.
TEST(RefusingDevice, OnASerialLineAt19200BaudGivesEveryOtherValue) {
    constexpr int Offset = 1000;  // register n holds n + Offset
    for (const bool continuous : {true, false}) {
        SCOPED_TRACE(continuous ? "continuous" : "period");
        test::TPtyPair line;
        test::TPacedRtuDevice device(line.PeerEnd(), 19200, 10, Offset);
        device.Refuse(32, 40);
        TSerialPortDriver port{nullptr};
        port.SetCOMPort(line.PortEnd());  // 19200 8N1
        port.SetTimeout(100);
        port.SetWriteReadDelay(0);
        port.SetActive(true);
        ASSERT_TRUE(port.Active());
        TModBusRTUDriver bus;
        bus.SetReadSomethingAlways(continuous);
        bus.SetCommPort(&port);
        std::vector<std::unique_ptr<TPLCTagNumber>> tags;
        for (uint32_t a = 0; a < 100; ++a) {
            tags.push_back(test::NumberTagOn(
                bus, {.Station = Station, .ReadFunction = 3, .Address = a, .RefreshTime = 1000}));
        }
        auto arrived = [&] {
            return std::count_if(tags.begin(), tags.end(), [](const auto& Tag) {
                return Tag->Value() == Offset + Tag->MemAddress() &&
                       Tag->LastASyncReadStatus() == IO::ioOk;
            });
        };
        EXPECT_TRUE(PumpMainThreadUntil([&] { return arrived() == 99; }))
            << arrived() << " values of 99 arrived";
        EXPECT_TRUE(PumpMainThreadUntil([&] {
            return tags[40]->LastASyncReadStatus() == IO::ioIllegalRegAddress;
        })) << "result "
            << static_cast<int>(tags[40]->LastASyncReadStatus());
        tags.clear();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }
}

// A device that refused every read of more than one register while it started, and reads whole
// blocks once it runs: after the port is reopened, the driver asks for whole blocks again.
TYPED_TEST(ModbusDevice, AReopenedPortReadsWholeBlocksAgain) {
    this->Device().LimitReads(1, 1);
    std::vector<TPLCTagNumber*> tags;
    for (uint32_t a = 0; a < 8; ++a) {
        this->Device().Set("hr", static_cast<int>(a), 50 + a);
        tags.push_back(&this->AddTag(3, a));
    }
    for (TPLCTagNumber* tag : tags) {
        const double expected = 50 + tag->MemAddress();
        ASSERT_TRUE(PumpMainThreadUntil([&] { return tag->Value() == expected; }))
            << "register " << tag->MemAddress() << " shows " << tag->Value();
    }
    auto blocks = [this] {
        TProtocolDriver::TMultipleTagsUpdate exclusive(this->Bus);
        return this->Bus.StationRecord(Station)->Registers.Blocks.size();
    };
    EXPECT_EQ(blocks(), tags.size()) << "each register read on its own";

    this->Device().LimitReads(125, 2000);
    this->Wire.Port.SetActive(false);
    ASSERT_TRUE(this->Wire.Open());

    EXPECT_TRUE(PumpMainThreadUntil([&] { return blocks() == 1; })) << blocks() << " blocks";
    this->Device().Set("hr", 7, 99);
    EXPECT_TRUE(PumpMainThreadUntil([&] { return tags.back()->Value() == 99; }))
        << tags.back()->Value();
    EXPECT_EQ(tags.back()->LastASyncReadStatus(), IO::ioOk);
}

// The device while the driver follows six registers of one block, over three of the tags'
// cyclic updates: continuous polling keeps asking it between the updates, period polling asks
// it for each. (How fast each asks is measured by the benchmarks.)
TYPED_TEST(ModbusDevice, ContinuousPollingKeepsAskingAndPeriodPollingAsksForEachUpdate) {
    constexpr uint32_t Refresh = 200;  // ms
    constexpr uint32_t Updates = 3;
    for (const bool continuous : {true, false}) {
        SCOPED_TRACE(continuous ? "continuous" : "period");
        this->Bus.SetReadSomethingAlways(continuous);
        std::vector<TPLCTagNumber*> tags;
        for (uint32_t address = 0; address < 6; ++address) {
            tags.push_back(&this->AddTag(3, address, 0, TTagType::pttDefault, Refresh));
        }
        TPLCTagNumber& clock = *tags.front();
        ASSERT_TRUE(PumpMainThreadUntil([&] { return clock.CommReadsOK() >= 1; }))
            << "the first read never reached the tag";
        const uint32_t readsBefore = clock.CommReadsOK();
        const long requestsBefore = this->Device().Requests();
        const auto updated = [&] { return clock.CommReadsOK() >= readsBefore + Updates; };
        ASSERT_TRUE(PumpMainThreadUntil(updated))
            << "the tag took " << clock.CommReadsOK() - readsBefore << " reads";
        const long requests = this->Device().Requests() - requestsBefore;
        if (continuous) {
            EXPECT_GT(requests, static_cast<long>(Updates) * 2);
        } else {
            EXPECT_GE(requests, static_cast<long>(Updates) - 1);
        }
        // With period polling the tags are due before their block is first read: they hear
        // nothing until it is, rather than a fault the device never gave.
        EXPECT_EQ(clock.CommReadErrors(), 0U);
        this->Tags.clear();
    }
}

// A device that stops answering is a fault to its tags, heard only after the device really
// failed to answer, until it answers again. (How often each tag hears of it is measured by the
// benchmarks.)
TYPED_TEST(ModbusDevice, ASilentDeviceIsAFaultToItsTagsUntilItAnswersAgain) {
    constexpr uint32_t Refresh = 50;  // ms, below the ports' time-outs
    std::vector<TPLCTagNumber*> tags;
    for (uint32_t address = 0; address < 3; ++address) {
        tags.push_back(&this->AddTag(3, address, 0, TTagType::pttDefault, Refresh));
    }
    ASSERT_TRUE(PumpMainThreadUntil([&] { return tags.back()->CommReadsOK() >= 1; }))
        << "the first read never reached the tag";
    EXPECT_EQ(tags.back()->CommReadErrors(), 0U);
    this->Device().SetSilent(true);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return tags.back()->CommReadErrors() >= 1; }))
        << "the silent device was never a fault";
    EXPECT_NE(tags.back()->LastASyncReadStatus(), IO::ioOk);
    this->Device().SetSilent(false);
    EXPECT_TRUE(PumpMainThreadUntil([&] { return tags.back()->LastASyncReadStatus() == IO::ioOk; }))
        << "the device answers again, the tag still shows "
        << static_cast<int>(tags.back()->LastASyncReadStatus());
}

// The page writes a register and at once switches screens, which releases the register's tag
// (or hands it to another driver) inside the register list's bulk bracket: the write waits in
// the scan thread's queue while the tag leaves, and still reaches the device.
TYPED_TEST(ModbusDevice, AWriteQueuedForATagThatLeavesStillReachesTheDevice) {
    enum class TLeave { Released, DriverCleared };
    for (const TLeave leave : {TLeave::Released, TLeave::DriverCleared}) {
        SCOPED_TRACE(leave == TLeave::Released ? "released" : "driver cleared");
        const uint32_t address = leave == TLeave::Released ? 300 : 301;
        auto tag = test::NumberTagOn(
            this->Bus,
            {.Station = Station, .ReadFunction = 3, .Address = address, .WriteFunction = 16});
        {
            TProtocolDriver::TMultipleTagsUpdate bracket(this->Bus);
            tag->SetValue(4321);  // queued; the scan thread waits for the bracket
            if (leave == TLeave::Released) {
                tag.reset();
            } else {
                tag->SetProtocolDriver(nullptr);
            }
        }
        EXPECT_TRUE(PumpMainThreadUntil(
            [&] { return this->Device().Get("hr", static_cast<int>(address)) == 4321; }));
        test::DrainMainThread(std::chrono::milliseconds(20));
        if (tag) {
            EXPECT_EQ(tag->LastASyncWriteStatus(), IO::ioNone);  // nobody to answer
        }
    }
}

// A station the transport does not take is neither read nor written, and never reaches another
// station cut to a byte (257 would be unit 1) or every station as a broadcast (0 on a serial
// line): each read and write is refused, and the line stays quiet. Modbus TCP takes the whole
// byte, 248 .. 255 included.
TYPED_TEST(ModbusDevice, AStationTheTransportDoesNotTakeIsRefusedAndNeverSent) {
    constexpr bool tcp = std::is_same_v<TypeParam, TTcpLink>;
    struct Case {
        uint32_t Station;
        bool Taken;
    };
    const Case cases[] = {{0, false}, {255, tcp}, {248, tcp}, {256, false}, {257, false}};
    uint32_t address = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE("station " + std::to_string(c.Station));
        ++address;
        auto tag = test::NumberTagOn(
            this->Bus,
            {.Station = c.Station, .Address = address, .WriteFunction = 6, .SyncWrites = true});
        const long requestsBefore = this->Device().Requests();
        tag->SetValue(4242);
        if (c.Taken) {
            EXPECT_EQ(tag->LastSyncWriteStatus(), IO::ioOk);
            EXPECT_EQ(this->Device().Get("hr", static_cast<int>(address)), 4242);
            continue;
        }
        tag->Read();
        EXPECT_EQ(tag->LastSyncReadStatus(), IO::ioIllegalRequest);
        tag->SetValue(4242);
        EXPECT_EQ(tag->LastSyncWriteStatus(), IO::ioIllegalRequest);
        EXPECT_TRUE(PumpMainThreadUntil([&] {
            return tag->LastASyncReadStatus() == IO::ioIllegalRequest;
        })) << "the scan does not tell the tag that its reads are refused";
        EXPECT_EQ(this->Device().Get("hr", static_cast<int>(address)), 0);
        EXPECT_EQ(this->Device().Requests(), requestsBefore);
    }
}

// Three devices behind one gateway connection, each taking its own request size: station 1
// reads with the driver's limits, station 2 with its own set before its tags came, station 3
// with its own set while it is being read; once station 2's are dropped it reads with the
// driver's. Each station's reads, as the device saw them, go up to its limits and no further.
TEST(StationReadLimits, EachStationIsAskedWithinItsOwnLimits) {
    TTcpLink wire;
    ASSERT_TRUE(wire.Open());
    TModBusTCPDriver bus;
    bus.SetCommPort(&wire.Port);
    bus.SetMaxReadRegisters(30);
    bus.SetMaxReadBits(40);
    bus.SetStationReadLimits(2, 10, 16);
    constexpr uint32_t Registers = 40;
    constexpr uint32_t Coils = 64;
    std::map<int32_t, std::vector<std::unique_ptr<TPLCTagNumber>>> tags;
    for (const int32_t station : {1, 2, 3}) {
        for (uint32_t a = 0; a < Registers + Coils; ++a) {
            const bool coil = a >= Registers;
            tags[station].push_back(
                test::NumberTagOn(bus, {.Station = static_cast<uint32_t>(station),
                                        .ReadFunction = coil ? 1U : 3U,
                                        .Address = coil ? a - Registers : a}));
        }
    }
    // Every tag of the station read twice more: at least one read wholly after a change.
    const auto readAgain = [&](int32_t Station) {
        std::vector<uint32_t> before;
        for (const auto& tag : tags[Station]) before.push_back(tag->CommReadsOK());
        return PumpMainThreadUntil([&] {
            for (size_t i = 0; i < before.size(); ++i) {
                if (tags[Station][i]->CommReadsOK() < before[i] + 2) return false;
            }
            return true;
        });
    };
    const auto asked = [&](int32_t Station) {
        wire.Device.LargestReads(Station);  // from here on
        EXPECT_TRUE(readAgain(Station)) << "station " << Station << " is not read";
        const auto largest = wire.Device.LargestReads(Station);
        return std::pair(largest.Registers, largest.Bits);
    };

    EXPECT_EQ(asked(1), std::pair(30, 40));
    EXPECT_EQ(asked(2), std::pair(10, 16));
    bus.SetStationReadLimits(3, 25, 125);
    EXPECT_EQ(asked(3), std::pair(25, 64)) << "station 3 wants no more than 64 coils";
    EXPECT_EQ(asked(2), std::pair(10, 16)) << "station 3's limits are its own";
    bus.DropStationReadLimits(2);
    EXPECT_EQ(asked(2), std::pair(30, 40));
    EXPECT_EQ(bus.StationReadLimits(2).Registers, 30U);
    EXPECT_THROW(bus.SetStationReadLimits(1, 126, 40), Exception);
    EXPECT_THROW(bus.SetStationReadLimits(1, 30, 0), Exception);
    EXPECT_EQ(asked(1), std::pair(30, 40)) << "a refused setting changes nothing";
    tags.clear();
    test::DrainMainThread(std::chrono::milliseconds(1));
}

// A serial port that notes, at each step of every exchange (discarding, writing, reading), which
// thread asks and which driver holds the port.
class TWatchedSerialPort : public TSerialPortDriver {
public:
    TWatchedSerialPort() : TSerialPortDriver(nullptr) {}
    struct TStep {
        std::thread::id Thread;
        uint32_t Holder;
    };
    std::vector<TStep> Steps() {
        std::lock_guard lock(FMutex);
        return FSteps;
    }

protected:
    void Read(TIOPacket* Packet) override {
        Note();
        TSerialPortDriver::Read(Packet);
    }
    void Write(TIOPacket* Packet) override {
        Note();
        TSerialPortDriver::Write(Packet);
    }
    void DiscardInput() override {
        Note();
        TSerialPortDriver::DiscardInput();
    }

private:
    void Note() {
        std::lock_guard lock(FMutex);
        FSteps.push_back({std::this_thread::get_id(), LockedBy()});
    }
    std::mutex FMutex;
    std::vector<TStep> FSteps;
};

// Two drivers share one line: one follows a register, the other writes another over and over.
// Each step of every exchange runs while its own driver holds the port: a thread works for one
// driver only, so all its steps name one holder, and the writes from this thread name the
// writer. Steps that ran unlocked, or under the other driver's lock, would interleave the two
// drivers' requests and replies.
TEST(SharedSerialLine, EveryExchangeOfTwoDriversRunsUnderItsOwnLock) {
    test::TPtyPair line;
    test::TModbusDevice device = test::TModbusDevice::Rtu(line.PeerEnd(), Station);
    TWatchedSerialPort port;
    port.SetCOMPort(line.PortEnd());
    port.SetTimeout(100);
    port.SetWriteReadDelay(0);
    port.SetActive(true);
    ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();
    TModBusRTUDriver scanner;
    TModBusRTUDriver writer;
    scanner.SetCommPort(&port);
    writer.SetCommPort(&port);
    auto followed = test::NumberTagOn(scanner, {.Station = Station, .Address = 50});
    auto written = test::NumberTagOn(writer, {.Station = Station,
                                              .Address = 60,
                                              .RefreshTime = 60000,
                                              .WriteFunction = 6,
                                              .SyncWrites = true});

    constexpr int Writes = 100;
    for (int i = 1; i <= Writes; ++i) {
        written->SetValue(i);
        EXPECT_EQ(written->LastSyncWriteStatus(), IO::ioOk) << "write " << i;
    }
    EXPECT_EQ(device.Get("hr", 60), Writes);
    device.Set("hr", 50, 77);
    EXPECT_TRUE(PumpMainThreadUntil([&] { return followed->Value() == 77; }));
    followed.reset();
    written.reset();
    test::DrainMainThread(std::chrono::milliseconds(1));

    const std::vector<TWatchedSerialPort::TStep> steps = port.Steps();
    std::map<std::thread::id, uint32_t> holderOf;
    size_t writerSteps = 0;
    for (const auto& step : steps) {
        ASSERT_NE(step.Holder, 0U) << "a step ran with the port unlocked";
        const auto [known, added] = holderOf.emplace(step.Thread, step.Holder);
        ASSERT_EQ(known->second, step.Holder) << "a thread's step ran under another driver's lock";
        if (step.Thread == std::this_thread::get_id()) {
            EXPECT_EQ(step.Holder, writer.DriverID());
            ++writerSteps;
        }
    }
    EXPECT_GE(writerSteps, 3U * Writes) << "each write discards, writes and reads";
}

}  // namespace
}  // namespace qorvil
