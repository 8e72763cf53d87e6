// A bus several devices share, with the Modbus drivers' back-off from silent stations on: three
// stations on one serial line (a pty pair and a device that answers at the line's real pace),
// and units behind a gateway on one TCP connection (libmodbus answering for the gateway). A
// station that stops answering is asked once per retry period while the others' values go on
// flowing, and writes to any station go out before the next read.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mainthreadpump.h"
#include "modbusdevice.h"
#include "modbustags.h"
#include "pacedrtudevice.h"
#include "ptypair.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "scada/tags/plctagnumber.h"

namespace qorvil {
namespace {

using Clock = std::chrono::steady_clock;
using IO = TProtocolIOResult;
using test::PumpMainThreadUntil;

constexpr uint32_t Registers = 20;  // followed on each station, holding registers 0 .. 19

using TTags = std::vector<std::unique_ptr<TPLCTagNumber>>;

// The registers 0 .. Registers - 1 of Station, each a tag.
TTags FollowRegisters(TProtocolDriver& Driver, uint32_t Station, uint32_t Refresh) {
    TTags tags;
    for (uint32_t a = 0; a < Registers; ++a) {
        tags.push_back(test::NumberTagOn(
            Driver, {.Station = Station, .ReadFunction = 3, .Address = a, .RefreshTime = Refresh}));
    }
    return tags;
}

// Whether every tag shows Result; with values n + Offset at register n when good.
bool AllShow(const TTags& Tags, IO Result, int Offset = 0) {
    return std::all_of(Tags.begin(), Tags.end(), [&](const auto& Tag) {
        return Tag->LastASyncReadStatus() == Result &&
               (Result != IO::ioOk || Tag->Value() == Tag->MemAddress() + Offset);
    });
}

// Whether every tag shows the failure of a read that went unanswered: neither a value nor
// nothing at all.
bool AllShowSilence(const TTags& Tags) {
    return AllShow(Tags, IO::ioEmptyPacket) || AllShow(Tags, IO::ioTimeOut);
}

double Milliseconds(Clock::duration D) {
    return std::chrono::duration<double, std::milli>(D).count();
}

// --- one serial line -----------------------------------------------------------------------

constexpr auto LineRetry = std::chrono::milliseconds(1000);

// Stations 1, 2 and 3 on one line at 19200 baud, 8N1.
struct TSharedLine {
    explicit TSharedLine(bool Continuous, uint32_t PortTimeout = 50) {
        Port.SetCOMPort(Line.PortEnd());
        Port.SetTimeout(PortTimeout);
        Port.SetWriteReadDelay(0);
        Port.SetActive(true);
        Bus.SetReadSomethingAlways(Continuous);
        Bus.SetBackOffSilentStations(true);
        Bus.SetSilentStationRetryPeriod(LineRetry);
        Bus.SetCommPort(&Port);
    }
    ~TSharedLine() {
        Bus.SetCommPort(nullptr);
        test::DrainMainThread(std::chrono::milliseconds(1));
    }

    test::TPtyPair Line;
    test::TPacedRtuDevice Device{Line.PeerEnd(), 19200, 10};
    TSerialPortDriver Port{nullptr};
    TModBusRTUDriver Bus;
};

// Station 3 falls silent and answers again later, while stations 1 and 2 answer throughout;
// polled continuously, and once per refresh time of the tags. A register of station 3 read
// less often than the others (a block of its own, whose turn comes late while the station
// rests: at each try the station's other block is more overdue) shows the silence as well.
TEST(SharedSerialLine, ASilentStationIsAskedOncePerRetryPeriodAndTheOthersFlow) {
    struct Case {
        const char* Name;
        bool Continuous;
        uint32_t Refresh;    // ms
        size_t OthersReads;  // of each working station while the silent one rests
    };
    const Case cases[] = {{"continuous", true, 5, 40}, {"period", false, 200, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSharedLine bus(c.Continuous);
        ASSERT_TRUE(bus.Port.Active());
        std::map<uint8_t, TTags> tags;
        for (const uint8_t station : {1, 2, 3}) {
            tags[station] = FollowRegisters(bus.Bus, station, c.Refresh);
        }
        TTags seldom;
        seldom.push_back(test::NumberTagOn(
            bus.Bus,
            {.Station = 3, .ReadFunction = 3, .Address = 200, .RefreshTime = 10 * c.Refresh}));
        ASSERT_TRUE(PumpMainThreadUntil([&] {
            return AllShow(tags[3], IO::ioOk) && AllShow(seldom, IO::ioOk);
        })) << "station 3 does not answer at first";
        auto asked = [&](uint8_t Station) { return bus.Device.RequestsFor(Station); };

        const size_t silentFrom = asked(3);
        bus.Device.SetSilent(3, true);
        // The tags show the first silence; the station rests after the third.
        ASSERT_TRUE(PumpMainThreadUntil([&] {
            return AllShowSilence(tags[3]) && asked(3) >= silentFrom + 3;
        })) << "station 3's tags show "
            << static_cast<int>(tags[3].front()->LastASyncReadStatus());
        // Resting: the others are read over and over, station 3 once per retry period at most.
        const auto start = Clock::now();
        const size_t silentBefore = asked(3);
        const size_t firstBefore = asked(1);
        const size_t secondBefore = asked(2);
        ASSERT_TRUE(PumpMainThreadUntil([&] {
            return asked(1) >= firstBefore + c.OthersReads &&
                   asked(2) >= secondBefore + c.OthersReads &&
                   Clock::now() - start >= 2 * LineRetry;
        })) << "stations 1 and 2 were asked "
            << asked(1) - firstBefore << " and " << asked(2) - secondBefore << " times";
        const double periods = Milliseconds(Clock::now() - start) / Milliseconds(LineRetry);
        EXPECT_LE(static_cast<double>(asked(3) - silentBefore), periods + 1)
            << "station 3 asked while resting, over " << periods << " retry periods";
        EXPECT_TRUE(AllShowSilence(tags[3])) << "station 3's tags forgot its silence";
        EXPECT_TRUE(PumpMainThreadUntil([&] { return AllShowSilence(seldom); }))
            << "the seldom read register shows " << seldom.front()->Value() << ", result "
            << static_cast<int>(seldom.front()->LastASyncReadStatus());
        EXPECT_TRUE(PumpMainThreadUntil([&] {
            return AllShow(tags[1], IO::ioOk) && AllShow(tags[2], IO::ioOk);
        })) << "the working stations' values do not all arrive";

        // Answering again: values at the next try, then asked as often as the others.
        bus.Device.SetSilent(3, false);
        EXPECT_TRUE(PumpMainThreadUntil([&] {
            return AllShow(tags[3], IO::ioOk) && AllShow(seldom, IO::ioOk);
        })) << "station 3 answers again, its tags still show "
            << static_cast<int>(tags[3].front()->LastASyncReadStatus());
        const size_t backBefore = asked(3);
        const size_t firstAgain = asked(1);
        ASSERT_TRUE(PumpMainThreadUntil([&] { return asked(1) >= firstAgain + 10; }));
        EXPECT_GE(asked(3) - backBefore, 5U) << "station 3 is still kept waiting";
        tags.clear();
        seldom.clear();
    }
}

// A write queued while a resting station is being tried goes out as soon as that exchange is
// over, before any read: to a station that answers and to the resting one itself. Each write
// is queued once the line carries a try of the resting station, whose wait for an answer (the
// port's three reads) leaves the test ample time.
TEST(SharedSerialLine, AWriteGoesOutRightAfterTheTryOfARestingStation) {
    TSharedLine bus(/*Continuous=*/true, /*PortTimeout=*/100);
    ASSERT_TRUE(bus.Port.Active());
    bus.Bus.SetSilentStationRetryPeriod(std::chrono::milliseconds(300));
    bus.Device.SetSilent(3, true);
    TTags followed = FollowRegisters(bus.Bus, 1, 5);
    TTags resting = FollowRegisters(bus.Bus, 3, 5);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return AllShowSilence(resting); }));

    for (const uint32_t station : {1U, 3U, 1U, 3U}) {
        SCOPED_TRACE("a write to station " + std::to_string(station));
        auto written = test::NumberTagOn(bus.Bus, {.Station = station,
                                                   .ReadFunction = 3,
                                                   .Address = 100,
                                                   .RefreshTime = 60000,
                                                   .WriteFunction = 6});
        const size_t seen = bus.Device.Requests().size();
        auto tryOfTheRestingStation = [&]() -> std::optional<size_t> {
            const auto requests = bus.Device.Requests();
            for (size_t i = seen; i < requests.size(); ++i) {
                if (requests[i].Station == 3 && requests[i].Function == 3) return i;
            }
            return std::nullopt;
        };
        ASSERT_TRUE(PumpMainThreadUntil([&] { return tryOfTheRestingStation().has_value(); }));
        const size_t tried = *tryOfTheRestingStation();
        written->SetValue(4321);  // queued for the scan thread
        ASSERT_TRUE(PumpMainThreadUntil([&] { return bus.Device.Requests().size() > tried + 1; }));
        const test::TPacedRtuDevice::TRequest next = bus.Device.Requests()[tried + 1];
        EXPECT_EQ(next.Function, 6) << "station " << int{next.Station} << " was read first";
        EXPECT_EQ(next.Station, station);
        EXPECT_EQ(next.Address, 100);
        written.reset();
    }
    EXPECT_TRUE(PumpMainThreadUntil([&] { return AllShow(followed, IO::ioOk); }));
}

// --- one gateway connection ------------------------------------------------------------------

// Units 1 and 2 behind a gateway, unit 2's device not answering: the gateway says so with
// exception 10 or 11. With back-off, unit 2 is asked once per retry period at most, and its tags
// show the gateway's word; without (one device on its own connection), it is asked as often as
// unit 1.
TEST(SharedGateway, AUnitTheGatewayCannotReachIsAskedOncePerRetryPeriod) {
    constexpr auto Retry = std::chrono::milliseconds(300);
    struct Case {
        int Exception;
        bool BackOff;
        IO Shown;
    };
    const Case cases[] = {{10, true, IO::ioGatewayUnavailable},
                          {11, true, IO::ioDeviceGatewayFailedToRespond},
                          {11, false, IO::ioDeviceGatewayFailedToRespond}};
    for (const Case& c : cases) {
        SCOPED_TRACE("exception " + std::to_string(c.Exception) +
                     (c.BackOff ? " backing off" : " not backing off"));
        test::TModbusDevice gateway = test::TModbusDevice::Tcp();
        gateway.AnswerAsGateway(2, c.Exception);
        for (int a = 0; a < static_cast<int>(Registers); ++a) gateway.Set("hr", a, 500 + a);
        TTCP_UDPPort port{nullptr};
        port.SetHost("127.0.0.1");
        port.SetPort(gateway.Port());
        port.SetTimeout(500);
        port.SetActive(true);
        ASSERT_TRUE(PumpMainThreadUntil([&] { return port.ReallyActive(); }));
        TModBusTCPDriver bus;
        bus.SetBackOffSilentStations(c.BackOff);
        bus.SetSilentStationRetryPeriod(Retry);
        bus.SetCommPort(&port);
        TTags reached = FollowRegisters(bus, 1, 5);
        TTags unreached = FollowRegisters(bus, 2, 5);

        ASSERT_TRUE(PumpMainThreadUntil([&] {
            return gateway.Requests(2) >= 3 && AllShow(unreached, c.Shown);
        })) << "unit 2's tags show "
            << static_cast<int>(unreached.front()->LastASyncReadStatus());
        const auto start = Clock::now();
        const long unreachedBefore = gateway.Requests(2);
        const long reachedBefore = gateway.Requests(1);
        ASSERT_TRUE(PumpMainThreadUntil([&] {
            return gateway.Requests(1) >= reachedBefore + 100 && Clock::now() - start >= 3 * Retry;
        }));
        const double periods = Milliseconds(Clock::now() - start) / Milliseconds(Retry);
        const long unreachedAsked = gateway.Requests(2) - unreachedBefore;
        const long reachedAsked = gateway.Requests(1) - reachedBefore;
        if (c.BackOff) {
            EXPECT_LE(static_cast<double>(unreachedAsked), periods + 1)
                << "over " << periods << " retry periods";
        } else {
            EXPECT_GE(unreachedAsked, reachedAsked / 3) << "unit 1 asked " << reachedAsked;
        }
        EXPECT_TRUE(AllShow(unreached, c.Shown));
        EXPECT_TRUE(PumpMainThreadUntil([&] { return AllShow(reached, IO::ioOk, 500); }));

        gateway.AnswerAsGateway(2, 0);
        EXPECT_TRUE(PumpMainThreadUntil([&] { return AllShow(unreached, IO::ioOk, 500); }))
            << "unit 2 answers again, its tags still show "
            << static_cast<int>(unreached.front()->LastASyncReadStatus());
        reached.clear();
        unreached.clear();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }
}

}  // namespace
}  // namespace qorvil
