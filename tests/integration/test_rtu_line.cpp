// Modbus RTU through the real serial port on a pty pair, where the line's timing matters: long
// replies at low speeds arriving at the pace of a real line, requests that must leave the line
// whole, and a line that is pulled and plugged back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "modbustags.h"
#include "pacedrtudevice.h"
#include "ptypair.h"
#include "scada/crc16utils.h"
#include "scada/modbusserial.h"
#include "scada/plcblock.h"
#include "scada/serialport.h"

namespace qorvil {
namespace {

using IO = TProtocolIOResult;
using test::PumpMainThreadUntil;

constexpr int32_t Station = 1;
constexpr uint32_t LargestRead = 125;  // registers: the largest read Modbus allows

std::unique_ptr<TPLCBlock> RegisterBlock(TProtocolDriver& Driver, uint32_t Size) {
    auto block = std::make_unique<TPLCBlock>(nullptr);
    block->SetPLCStation(Station);
    block->SetMemAddress(0);
    block->SetMemReadFunction(3);
    block->SetSize(Size);
    block->SetRefreshTime(60000);  // read on demand; the scan reads it once
    block->SetProtocolDriver(&Driver);
    return block;
}

// --- character time ------------------------------------------------------------------------------

TEST(SerialLineTiming, CharacterTimeAndFrameSilenceFollowSpeedAndFraming) {
    struct Case {
        TSerialBaudRate Baud;
        TSerialDataBits Data;
        TSerialParity Parity;
        TSerialStopBits Stop;
        int64_t CharacterUs;
        int64_t SilenceUs;
    };
    using B = TSerialBaudRate;
    const Case cases[] = {
        // 11 bits (start, 8 data, parity, stop) at 1200 baud; 3.5 characters of silence.
        {B::br1200, TSerialDataBits::db8, TSerialParity::spEven, TSerialStopBits::sb1, 9167, 32084},
        // 10 bits without parity.
        {B::br9600, TSerialDataBits::db8, TSerialParity::spNone, TSerialStopBits::sb1, 1042, 3647},
        // Two stop bits and 7 data bits: 1 + 7 + 1 + 2 = 11.
        {B::br19200, TSerialDataBits::db7, TSerialParity::spOdd, TSerialStopBits::sb2, 573, 2005},
        // Above 19200 baud the silence is a fixed 1.75 ms.
        {B::br38400, TSerialDataBits::db8, TSerialParity::spEven, TSerialStopBits::sb1, 287, 1750},
        {B::br115200, TSerialDataBits::db8, TSerialParity::spNone, TSerialStopBits::sb1, 87, 1750},
    };
    for (const Case& c : cases) {
        TSerialPortDriver port(nullptr);
        port.SetBaundRate(c.Baud);
        port.SetDataBits(c.Data);
        port.SetParity(c.Parity);
        port.SetStopBits(c.Stop);
        SCOPED_TRACE(port.MakeDCBString());
        EXPECT_EQ(port.CharacterTime().count(), c.CharacterUs);
        EXPECT_EQ(port.InterFrameSilence().count(), c.SilenceUs);
    }
}

// --- reply window ---------------------------------------------------------------------------------

// The device sends 255 bytes at 1200 baud, 8E1: about 2.3 s, far beyond the port's Timeout of
// 100 ms, which is only the margin on top of the reply's own transmission time.
TEST(SerialLineTiming, LargestReadArrivesWholeAtTwelveHundredBaud) {
    test::TPtyPair line;
    test::TPacedRtuDevice device(line.PeerEnd(), 1200, 11);
    TSerialPortDriver port(nullptr);
    port.SetCOMPort(line.PortEnd());
    port.SetBaundRate(TSerialBaudRate::br1200);
    port.SetParity(TSerialParity::spEven);
    port.SetTimeout(100);
    port.SetWriteReadDelay(0);
    TModBusRTUDriver driver;
    driver.SetCommPort(&port);
    // Each read takes 2.3 s at this speed; the scan may read the block as well.
    auto block = RegisterBlock(driver, LargestRead);
    port.SetActive(true);
    ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();

    block->Read();
    EXPECT_EQ(block->LastSyncReadStatus(), IO::ioOk);
    for (uint32_t i = 0; i < LargestRead; ++i) EXPECT_EQ(block->GetValue(i), i) << i;
    block.reset();
    test::DrainMainThread();
}

// --- requests left unread -------------------------------------------------------------------------

// The next request discards what waits on the line before it goes out; that must be the input
// only. (On a pseudo-terminal, discarding output throws away what the far end has not read yet,
// as discarding a UART's output throws away what it has not sent.)
TEST(SerialLineTiming, ARequestLeavesTheLineWholeBeforeTheNextRequest) {
    test::TPtyPair line;
    test::TPeerEnd peer(line.PeerEnd());
    TSerialPortDriver port(nullptr);
    port.SetCOMPort(line.PortEnd());
    port.SetTimeout(20);
    port.SetWriteReadDelay(0);
    port.SetActive(true);
    ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();
    TModBusRTUDriver driver;
    driver.SetCommPort(&port);

    auto first = test::NumberTagOn(driver, {.Station = Station,
                                            .Address = 40,
                                            .RefreshTime = 60000,
                                            .WriteFunction = 6,
                                            .SyncWrites = true});
    auto second = test::NumberTagOn(driver, {.Station = Station,
                                             .Address = 41,
                                             .RefreshTime = 60000,
                                             .WriteFunction = 6,
                                             .SyncWrites = true});
    // The device is slow to take its input: the next request goes out before it reads anything.
    first->SetValue(4242);  // nobody answers either
    second->SetValue(7);

    BYTES firstFrame{Station, 0x06, 0x00, 0x28, 0x10, 0x92, 0, 0};
    Calcul_CRC(firstFrame);
    BYTES secondFrame{Station, 0x06, 0x00, 0x29, 0x00, 0x07, 0, 0};
    Calcul_CRC(secondFrame);
    // The scan reads the tags too; its requests may come before, between or after.
    const BYTES got = peer.Receive(4096, std::chrono::milliseconds(1000));
    const auto contains = [&](const BYTES& Frame) {
        return std::search(got.begin(), got.end(), Frame.begin(), Frame.end()) != got.end();
    };
    EXPECT_TRUE(contains(firstFrame)) << "the first request did not reach the device whole";
    EXPECT_TRUE(contains(secondFrame));
    first.reset();
    second.reset();
    test::DrainMainThread();
}

// --- a line that goes and comes back ---------------------------------------------------------------

// Records the port's application events.
struct TLineEvents {
    void Attach(TSerialPortDriver& Port) {
        Port.OnCommPortOpened = {this, &TLineEvents::Opened};
        Port.OnCommPortDisconnected = {this, &TLineEvents::Lost};
        Port.OnCommPortOpenError = {this, &TLineEvents::OpenError};
        Port.OnCommErrorReading = {this, &TLineEvents::Error};
        Port.OnCommErrorWriting = {this, &TLineEvents::Error};
    }
    void Opened(TObject*) { ++Opens; }
    void Lost(TObject*) { ++Losses; }
    void OpenError(TObject*) { ++OpenErrors; }
    void Error(TIOResult) { ++Errors; }

    std::atomic<int> Opens{0};
    std::atomic<int> Losses{0};
    std::atomic<int> OpenErrors{0};
    std::atomic<int> Errors{0};
};

class TTempDir {
public:
    TTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qorvil-line-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        FPath = pattern;
    }
    ~TTempDir() { std::filesystem::remove_all(FPath); }
    std::filesystem::path Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

// A USB adapter pulled and plugged back: its node goes and comes back under the same name.
class LostSerialLine : public ::testing::Test {
protected:
    void SetUp() override {
        Port.SetAcceptAnyPortName(true);  // the node is a link outside /dev
        Port.SetCOMPort(Line.PortEnd());
        Port.SetBaundRate(TSerialBaudRate::br115200);
        Port.SetTimeout(50);
        Port.SetWriteReadDelay(0);
        Port.SetReconnectInterval(100);
        Events.Attach(Port);
        Port.SetActive(true);
        ASSERT_TRUE(Port.Active()) << Port.LastOSErrorMessage();
        Driver.SetCommPort(&Port);
    }

    void TearDown() override {
        Block.reset();
        test::DrainMainThread();
    }

    // Plugs the line back and waits until values come again without anything done to the port.
    void PlugBackAndSeeValues() {
        Line.Replug();
        Device = std::make_unique<test::TPacedRtuDevice>(Line.PeerEnd(), 115200, 10);
        ASSERT_TRUE(PumpMainThreadUntil([&] { return Port.ReallyActive(); }));
        Block->Read();
        EXPECT_EQ(Block->LastSyncReadStatus(), IO::ioOk);
        EXPECT_EQ(Block->GetValue(3), 3);
    }

    TTempDir Dir;
    test::TPtyPair Line{(Dir.Path() / "ttyUSB0").string()};
    std::unique_ptr<test::TPacedRtuDevice> Device =
        std::make_unique<test::TPacedRtuDevice>(Line.PeerEnd(), 115200, 10);
    TLineEvents Events;
    TSerialPortDriver Port{nullptr};
    TModBusRTUDriver Driver;
    std::unique_ptr<TPLCBlock> Block = RegisterBlock(Driver, 4);
};

TEST_F(LostSerialLine, ALossWhileIdleIsReportedOnceAndTheLineComesBackByItself) {
    Device.reset();
    Line.Unplug();
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Losses == 1; }));
    EXPECT_TRUE(Port.Active());  // the port still wants its line
    EXPECT_FALSE(Port.ReallyActive());

    // Reads while the line is away fail at once and raise nothing more.
    Block->Read();
    EXPECT_EQ(Block->LastSyncReadStatus(), IO::ioNullDriver);
    test::DrainMainThread(std::chrono::milliseconds(300));  // several reopening attempts
    EXPECT_EQ(Events.Losses, 1);
    EXPECT_EQ(Events.OpenErrors, 0);

    const int opensBefore = Events.Opens;
    PlugBackAndSeeValues();
    EXPECT_TRUE(PumpMainThreadUntil([&] { return Events.Opens == opensBefore + 1; }));
}

TEST_F(LostSerialLine, ALossDuringAnExchangeIsReportedOnceAndTheLineComesBackByItself) {
    Block->Read();
    ASSERT_EQ(Block->LastSyncReadStatus(), IO::ioOk);
    // Pulled while the driver keeps reading: the exchange that meets it reports it.
    Port.SetReconnectInterval(100000);  // not back before the test looks
    Device.reset();
    Line.Unplug();
    Block->Read();
    EXPECT_NE(Block->LastSyncReadStatus(), IO::ioOk);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Losses == 1; }));
    for (int i = 0; i < 3; ++i) Block->Read();
    test::DrainMainThread();
    EXPECT_EQ(Events.Losses, 1);
    // The failing write (none when the port's watch noticed the loss first), no flood after it.
    EXPECT_LE(Events.Errors, 1);

    Port.SetReconnectInterval(100);
    PlugBackAndSeeValues();
}

TEST_F(LostSerialLine, ClosingALostLineEndsTheAttemptsToReopenIt) {
    Device.reset();
    Line.Unplug();
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Losses == 1; }));
    Port.SetActive(false);
    EXPECT_FALSE(Port.Active());
    Line.Replug();
    test::DrainMainThread(std::chrono::milliseconds(400));
    EXPECT_FALSE(Port.ReallyActive());
    EXPECT_FALSE(Port.Active());
}

}  // namespace
}  // namespace qorvil
