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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "modbusimage.h"
#include "modbustags.h"
#include "pacedrtudevice.h"
#include "ptypair.h"
#include "scada/modbus/crc16utils.h"
#include "scada/modbus/modbusserial.h"
#include "scada/ports/serialport.h"
#include "scada/tags/plcblock.h"
#include "tempfolder.h"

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

// --- reply window
// ---------------------------------------------------------------------------------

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

// --- requests left unread
// -------------------------------------------------------------------------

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

// --- silence before a request --------------------------------------------------------------------

using namespace std::chrono_literals;

BYTES Frame(std::initializer_list<uint8_t> StationAndPDU) {
    BYTES frame(StationAndPDU);
    frame.resize(frame.size() + 2);
    Calcul_CRC(frame);
    return frame;
}

// A pseudo-terminal whose far end the test holds itself: a byte the device writes reaches the
// port without a relay process in between, whose delays would make gaps in the device's talk.
// A second descriptor on the port's end shows what waits there without taking it.
class TDirectLine {
public:
    TDirectLine() : FDevice(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        char name[128] = {};
        if (FDevice < 0 || ::grantpt(FDevice) != 0 || ::unlockpt(FDevice) != 0 ||
            ::ptsname_r(FDevice, name, sizeof name) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        FPortEnd = name;
    }
    TDirectLine(const TDirectLine&) = delete;
    TDirectLine& operator=(const TDirectLine&) = delete;
    ~TDirectLine() {
        if (FWatcher >= 0) ::close(FWatcher);
        ::close(FDevice);
    }

    const std::string& PortEnd() const { return FPortEnd; }
    // Call once the port has opened (and set) its end of the line.
    void Watch() {
        FWatcher = ::open(FPortEnd.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    // Whether bytes the device sent wait at the port's end (within a limit that only keeps a
    // broken test from hanging).
    bool ReachedThePort() {
        pollfd waiting{FWatcher, POLLIN, 0};
        return ::poll(&waiting, 1, 5000) == 1;
    }

    void Send(uint8_t Byte) {
        ::write(FDevice, &Byte, 1);
        FSentAt.push_back(std::chrono::steady_clock::now());
    }
    void Send(const BYTES& Bytes) {
        for (const uint8_t byte : Bytes) Send(byte);
    }
    // What the port sent, without waiting.
    BYTES Heard() {
        BYTES heard;
        uint8_t chunk[256];
        ssize_t n = 0;
        while ((n = ::read(FDevice, chunk, sizeof chunk)) > 0) {
            heard.insert(heard.end(), chunk, chunk + n);
        }
        return heard;
    }
    // The next Count bytes the port sends, or fewer when they do not come within the limit.
    BYTES Receive(size_t Count) {
        BYTES got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (got.size() < Count && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{FDevice, POLLIN, 0};
            if (::poll(&readable, 1, 10) != 1) continue;
            const BYTES chunk = Heard();
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
        return got;
    }

    // Whether the device's characters so far came less than Silence apart. A loaded machine may
    // stall the device's thread for longer: the line then really falls silent, and a request may
    // rightly go out.
    bool KeptTalking(std::chrono::microseconds Silence) const {
        return std::adjacent_find(FSentAt.begin(), FSentAt.end(), [&](auto Before, auto After) {
                   return After - Before >= Silence;
               }) == FSentAt.end();
    }

private:
    int FDevice;
    int FWatcher = -1;
    std::string FPortEnd;
    std::vector<std::chrono::steady_clock::time_point> FSentAt;
};

// A port at 600 baud: 3.5 characters take 58 ms, far more than the gaps of the device's talk.
bool OpenSlowly(TSerialPortDriver& Port, TDirectLine& Line) {
    Port.SetCOMPort(Line.PortEnd());
    Port.SetBaundRate(TSerialBaudRate::br600);
    Port.SetTimeout(50);
    Port.SetWriteReadDelay(0);
    Port.SetActive(true);
    Line.Watch();
    return Port.Active();
}

// Each case is tried again (at most three times) when the machine stalled the device's talk.
constexpr int Attempts = 3;

struct TLateReplyOutcome {
    bool DeviceKeptTalking = false;
    bool Collided = false;
    BYTES Heard;  // what the device received as the second request
    TIOPacket Answered;
};

// The port asks, the device answers only after the exchange timed out, and the port asks again
// while that reply is still coming, a character every 5 ms.
TLateReplyOutcome AskAgainWhileALateReplyComes(const BYTES& First, const BYTES& LateReply,
                                               const BYTES& Second, const BYTES& SecondReply) {
    TLateReplyOutcome outcome;
    TDirectLine line;
    TSerialPortDriver port(nullptr);
    if (!OpenSlowly(port, line)) {
        ADD_FAILURE() << port.LastOSErrorMessage();
        return outcome;
    }
    const auto replyLength = static_cast<uint32_t>(LateReply.size());
    TIOPacket timedOut;
    port.IOCommandSync(TIOCommand::iocWriteRead, static_cast<uint32_t>(First.size()), First,
                       replyLength, 1, 0, &timedOut);
    EXPECT_EQ(timedOut.ReadIOResult, TIOResult::iorTimeOut);
    EXPECT_EQ(line.Receive(First.size()), First);

    // The device listens between its characters: on a bus with one pair of wires a request that
    // comes meanwhile spoils both frames.
    line.Send(LateReply.front());
    EXPECT_TRUE(line.ReachedThePort()) << "the late reply did not reach the port";
    const std::chrono::microseconds silence = port.InterFrameSilence();
    std::jthread device([&] {
        for (size_t i = 1; i < LateReply.size(); ++i) {
            std::this_thread::sleep_for(5ms);
            if (!line.Heard().empty()) outcome.Collided = true;
            line.Send(LateReply[i]);
        }
        outcome.DeviceKeptTalking = line.KeptTalking(silence);
        outcome.Heard = line.Receive(Second.size());
        line.Send(SecondReply);
    });
    // As the driver does before each request, what waits on the line is dropped first: the
    // start of the late reply, which must not hide the rest still coming.
    EXPECT_TRUE(port.DiscardPendingInput(1));
    port.IOCommandSync(TIOCommand::iocWriteRead, static_cast<uint32_t>(Second.size()), Second,
                       replyLength, 1, 0, &outcome.Answered);
    device.join();
    test::DrainMainThread();
    return outcome;
}

// A reply that comes after its request timed out is still on the line when the next request is
// due. Sent into it, the request collides with the reply on the wire and the reply's tail is read
// as the next answer; heard out first, the next exchange gets its own answer.
TEST(SerialLineSilence, ALateReplyIsHeardOutBeforeTheNextRequestGoesOut) {
    const BYTES first = Frame({Station, 0x03, 0x00, 0x00, 0x00, 0x02});
    const BYTES lateReply = Frame({Station, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
    const BYTES second = Frame({Station, 0x03, 0x00, 0x10, 0x00, 0x02});
    const BYTES secondReply = Frame({Station, 0x03, 0x04, 0x00, 0x11, 0x00, 0x12});
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        const TLateReplyOutcome outcome =
            AskAgainWhileALateReplyComes(first, lateReply, second, secondReply);
        if (!outcome.DeviceKeptTalking) continue;
        EXPECT_FALSE(outcome.Collided)
            << "the request went out while the device was still answering";
        EXPECT_EQ(outcome.Heard, second);
        EXPECT_EQ(outcome.Answered.ReadIOResult, TIOResult::iorOK);
        EXPECT_EQ(outcome.Answered.BufferToRead, secondReply);
        return;
    }
    GTEST_SKIP() << "the machine stalled the device in every attempt";
}

struct TBusyLineOutcome {
    bool DeviceKeptTalking = false;
    IO Result = IO::ioNone;
    BYTES Heard;  // what the device received while it talked
};

// The driver reads while the device talks without a pause, a character every 5 ms.
TBusyLineOutcome ReadWhileTheDeviceTalks() {
    TBusyLineOutcome outcome;
    TDirectLine line;
    TSerialPortDriver port(nullptr);
    if (!OpenSlowly(port, line)) {
        ADD_FAILURE() << port.LastOSErrorMessage();
        return outcome;
    }
    TModBusRTUDriver driver;
    driver.SetCommPort(&port);  // no tag: the scan thread stays off the line

    std::jthread babbler([&](const std::stop_token& Stop) {
        while (!Stop.stop_requested()) {
            line.Send(0x55);
            std::this_thread::sleep_for(5ms);
            const BYTES got = line.Heard();
            outcome.Heard.insert(outcome.Heard.end(), got.begin(), got.end());
        }
    });
    EXPECT_TRUE(line.ReachedThePort()) << "the device's talk did not reach the port";
    test::TAnswer answer;
    TTagRec rec;
    rec.Station = Station;
    rec.ReadFunction = 3;
    rec.Address = 0;
    rec.Size = 2;
    rec.CallBack = TTagCommandCallBack(&answer, &test::TAnswer::On);
    driver.Read(rec);
    babbler.request_stop();
    babbler.join();
    outcome.Result = answer.Result;
    outcome.DeviceKeptTalking = line.KeptTalking(port.InterFrameSilence());
    test::DrainMainThread();
    return outcome;
}

// A device that never stops talking leaves no gap for a request: nothing is sent, and the read
// fails (as a request that could not be written) once Timeout and the time of the longest frame
// have passed.
TEST(SerialLineSilence, ALineThatNeverFallsSilentTakesNoRequest) {
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        const TBusyLineOutcome outcome = ReadWhileTheDeviceTalks();
        if (!outcome.DeviceKeptTalking) continue;
        EXPECT_EQ(outcome.Result, IO::ioEmptyPacket);
        EXPECT_EQ(outcome.Heard, BYTES{}) << "a request went out while the device was talking";
        return;
    }
    GTEST_SKIP() << "the machine stalled the device in every attempt";
}

// --- a line that goes and comes back
// ---------------------------------------------------------------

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

    test::TTempFolder Dir{"qorvil-line-"};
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
