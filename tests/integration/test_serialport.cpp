/*
 * Tests the serial port driver in two groups: settings checks that need no device, and real
 * exchanges over a socat pseudo-terminal pair whose peer end plays the device. The fixture opens
 * an extra "keeper" descriptor on the port's end, so tests can read the line's termios with
 * tcgetattr and socat keeps the line while the port closes and reopens. TEventLog hooks the port's
 * event callbacks, counts each event and notes any that ran outside the main thread, which
 * TearDown then checks. Exchanges go through IOCommandSync, either from the main thread with a
 * device thread answering, or from a worker thread while the main thread is pumped so queued
 * events are delivered. A replacement tcdrain at the end, driven by StalledTransmitter, imitates a
 * transmitter that never empties.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "messageof.h"
#include "ptypair.h"
#include "scada/ports/messages.h"
#include "scada/ports/serialport.h"

namespace qorvil {

// Readable results in failure messages.
static void PrintTo(TIOResult Result, std::ostream* Out) { *Out << IOResultName(Result); }

// A transmitter that stalls (an adapter that stopped taking data) cannot be had on a
// pseudo-terminal, whose output never waits in a device. While set, the port's tcdrain (see the
// end of this file) waits as it does on a stalled one: until a signal interrupts it.
std::atomic<bool> StalledTransmitter{false};

namespace {

using test::TPeerEnd;

// Records the port's application events and whether each ran in the main thread.
struct TEventLog {
    // Check runs before the count rises, so once a test sees the count, any
    // outside-the-main-thread flag for that event is already set.
    void ReadError(TIOResult Error) {
        Check();
        LastReadError = Error;
        ++ReadErrors;
    }
    void WriteError(TIOResult Error) {
        Check();
        LastWriteError = Error;
        ++WriteErrors;
    }
    void Opened(TObject*) {
        Check();
        ++Opens;
    }
    void OpenError(TObject*) {
        Check();
        ++OpenErrors;
    }
    void Lost(TObject*) {
        Check();
        ++Losses;
    }
    // Only ever sets the flag, never clears it, so a single event delivered from another thread
    // fails the check in TearDown.
    void Check() {
        if (!IsMainThread()) OutsideMainThread = true;
    }

    // Binds member handlers to this log, so the log must outlive the port; in the fixture, Events
    // is declared before Port and is therefore destroyed after it.
    void Attach(TSerialPortDriver& Port) {
        Port.OnCommErrorReading = {this, &TEventLog::ReadError};
        Port.OnCommErrorWriting = {this, &TEventLog::WriteError};
        Port.OnCommPortOpened = {this, &TEventLog::Opened};
        Port.OnCommPortOpenError = {this, &TEventLog::OpenError};
        Port.OnCommPortDisconnected = {this, &TEventLog::Lost};
    }

    // Atomic because the test's predicates read these while worker threads are still running.
    std::atomic<int> ReadErrors{0};
    std::atomic<int> WriteErrors{0};
    std::atomic<int> Opens{0};
    std::atomic<int> OpenErrors{0};
    std::atomic<int> Losses{0};
    std::atomic<TIOResult> LastReadError{TIOResult::iorOK};
    std::atomic<TIOResult> LastWriteError{TIOResult::iorOK};
    std::atomic<bool> OutsideMainThread{false};
};

// Lets a brace list be passed wherever BYTES is expected, e.g. Bytes({0x05}) gives one byte.
BYTES Bytes(std::initializer_list<uint8_t> Values) { return BYTES(Values); }

// Every byte value once, in order: raw mode must pass CR, LF, XON, XOFF, NUL and 0xFF untouched.
BYTES AllByteValues() {
    // Index i becomes byte i, so the buffer holds 0, 1, ..., 255.
    BYTES all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    return all;
}

// Uses EXPECT rather than ASSERT, so a failing tcgetattr is recorded and a zeroed termios comes
// back.
termios LineOf(int Handle) {
    termios line{};
    EXPECT_EQ(::tcgetattr(Handle, &line), 0);
    return line;
}

// ---------------------------------------------------------------------------------------------
// Settings that need no device.

TEST(SerialPortSettings, PortNamesFollowTheDeviceNamingRules) {
    // Refused names produce their own name followed by this suffix, e.g. "XYZ: " plus
    // SSerialPortNotExists.
    const std::string refused = std::string(": ") + SSerialPortNotExists;
    struct Case {
        std::string Name;
        std::string Stored;   // what COMPort answers afterwards
        std::string Message;  // the exception's text, empty when the name is taken
    };
    const Case cases[] = {
        {"COM1", "COM1", ""},
        {"com12", "com12", ""},
        {"COM256", "COM256", ""},
        {"ttyUSB0", "ttyUSB0", ""},
        {"/dev/ttyS3", "/dev/ttyS3", ""},
        {"/dev/serial/by-id/usb-FTDI_A1-if00", "/dev/serial/by-id/usb-FTDI_A1-if00", ""},
        {"(none)", "", ""},
        {"", "", ""},
        {"XYZ", "COM2", "XYZ" + refused},
        {"COM0", "COM2", "COM0" + refused},
        {"COM01", "COM2", "COM01" + refused},
        {"COM257", "COM2", "COM257" + refused},
        {"tty", "COM2", "tty" + refused},
        {"ttyUSB0/..", "COM2", "ttyUSB0/.." + refused},
        {"/dev/", "COM2", "/dev/" + refused},
        {"/dev/../etc/passwd", "COM2", "/dev/../etc/passwd" + refused},
        {"/tmp/ttyV0", "COM2", "/tmp/ttyV0" + refused},
        {"(NONE)", "COM2", "(NONE)" + refused},
    };
    // Each case starts from a fresh port set to COM2, so a refused name shows up as COM2 still
    // being stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSerialPortDriver port(nullptr);
        port.SetCOMPort("COM2");
        if (c.Message.empty()) {
            // Accepted names either exist by ComExist or are the two that store an empty name
            // ("(none)" and "").
            EXPECT_TRUE(port.ComExist(c.Name) || c.Stored.empty());
            port.SetCOMPort(c.Name);
        } else {
            EXPECT_FALSE(port.ComExist(c.Name));
            // MessageOf runs the call and returns the exception's text, empty if nothing was
            // thrown.
            EXPECT_EQ(test::MessageOf([&] { port.SetCOMPort(c.Name); }), c.Message);
        }
        EXPECT_EQ(port.COMPort(), c.Stored);
    }
}

TEST(SerialPortSettings, AcceptAnyPortNameTakesEveryName) {
    TSerialPortDriver port(nullptr);
    // With this switch on, names refused in the test above (XYZ, /tmp/ttyV0, COM0) are all stored
    // as given.
    port.SetAcceptAnyPortName(true);
    for (const std::string name : {"XYZ", "/tmp/ttyV0", "COM0"}) {
        port.SetCOMPort(name);
        EXPECT_EQ(port.COMPort(), name);
    }
}

TEST(SerialPortSettings, LineDescriptionFollowsTheSettings) {
    struct Case {
        TSerialBaudRate Baud;
        TSerialParity Parity;
        TSerialStopBits Stop;
        TSerialDataBits Data;
        const char* Expected;
    };
    const Case cases[] = {
        {TSerialBaudRate::br19200, TSerialParity::spNone, TSerialStopBits::sb1,
         TSerialDataBits::db8, "baud=19200 parity=N stop=1 data=8"},
        {TSerialBaudRate::br110, TSerialParity::spOdd, TSerialStopBits::sb2, TSerialDataBits::db5,
         "baud=110 parity=O stop=2 data=5"},
        {TSerialBaudRate::br115200, TSerialParity::spEven, TSerialStopBits::sb1,
         TSerialDataBits::db7, "baud=115200 parity=E stop=1 data=7"},
        {TSerialBaudRate::br600, TSerialParity::spNone, TSerialStopBits::sb2, TSerialDataBits::db6,
         "baud=600 parity=N stop=2 data=6"},
    };
    TSerialPortDriver fresh(nullptr);
    // A port that was never configured describes 19200 baud, no parity, 1 stop bit, 8 data bits.
    EXPECT_EQ(fresh.MakeDCBString(), "baud=19200 parity=N stop=1 data=8");
    for (const Case& c : cases) {
        TSerialPortDriver port(nullptr);
        port.SetBaundRate(c.Baud);
        port.SetParity(c.Parity);
        port.SetStopBits(c.Stop);
        port.SetDataBits(c.Data);
        EXPECT_EQ(port.MakeDCBString(), c.Expected);
    }
}

TEST(SerialPortSettings, UnknownLineSettingIsRefusedAndTheOldValueStays) {
    struct Case {
        const char* Setter;
        std::function<void(TSerialPortDriver&)> SetUnknown;
    };
    // Each setter gets a value cast from an integer outside its enum's cases, e.g. 11 for the baud
    // rate.
    const Case cases[] = {
        {"BaudRate", [](auto& p) { p.SetBaundRate(static_cast<TSerialBaudRate>(11)); }},
        {"DataBits", [](auto& p) { p.SetDataBits(static_cast<TSerialDataBits>(-1)); }},
        {"StopBits", [](auto& p) { p.SetStopBits(static_cast<TSerialStopBits>(2)); }},
        {"Paridade", [](auto& p) { p.SetParity(static_cast<TSerialParity>(3)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Setter);
        TSerialPortDriver port(nullptr);
        // Non-default values are set first, so the check below tells "kept the old value" apart
        // from "fell back to defaults".
        port.SetBaundRate(TSerialBaudRate::br9600);
        port.SetDataBits(TSerialDataBits::db7);
        port.SetStopBits(TSerialStopBits::sb2);
        port.SetParity(TSerialParity::spOdd);
        EXPECT_EQ(test::MessageOf([&] { c.SetUnknown(port); }), SInvalidMode);
        EXPECT_EQ(port.MakeDCBString(), "baud=9600 parity=O stop=2 data=7");
        // A refused setting also leaves EINVAL as the port's last OS error, with the matching
        // strerror text.
        EXPECT_EQ(port.LastOSErrorNumber(), EINVAL);
        EXPECT_EQ(port.LastOSErrorMessage(), std::strerror(EINVAL));
    }
}

TEST(SerialPortSettings, DefaultsAtCreation) {
    TSerialPortDriver port(nullptr);
    EXPECT_EQ(port.COMPort(), "");
    EXPECT_EQ(port.Timeout(), 100);
    EXPECT_EQ(port.WriteReadDelay(), 20);
    EXPECT_FALSE(port.BackupPortSettings());
    EXPECT_FALSE(port.AcceptAnyPortName());
    EXPECT_EQ(port.ReadRetries(), 3u);
    EXPECT_EQ(port.WriteRetries(), 3u);
    EXPECT_FALSE(port.Active());
}

// ---------------------------------------------------------------------------------------------
// On a socat line.

class SerialPortLine : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a new pseudo-terminal pair.
        Line = std::make_unique<test::TPtyPair>();
        // Keeps the port's pseudo-terminal in use while the port closes and reopens (socat ends
        // once the last user of a pseudo-terminal lets go), and shows the test its settings.
        Keeper = ::open(Line->PortEnd().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(Keeper, 0);
        Peer = std::make_unique<TPeerEnd>(Line->PeerEnd());
        Port = std::make_unique<TSerialPortDriver>(nullptr);
        Events.Attach(*Port);
        Port->SetCOMPort(Line->PortEnd());
        // A short timeout keeps the tests that expect no answer brief; a zero write-read delay
        // adds no pause between write and read.
        Port->SetTimeout(50);
        Port->SetWriteReadDelay(0);
    }

    void TearDown() override {
        // Teardown order matters: the port goes first, then pending main-thread work is drained
        // while Events still exists, then the peer, the keeper and the line.
        Port.reset();
        test::DrainMainThread();
        Peer.reset();
        if (Keeper >= 0) ::close(Keeper);
        Line.reset();
        EXPECT_FALSE(Events.OutsideMainThread);
    }

    void Open() {
        Port->SetActive(true);
        // On failure, the message shows the system's reason for the refused open.
        ASSERT_TRUE(Port->Active()) << Port->LastOSErrorMessage();
    }

    // One write-then-read exchange from the main thread while the peer answers Reply to a
    // request of Request.size() bytes.
    TIOPacket ExchangeWithAnswer(const BYTES& Request, const BYTES& Reply, BYTES& PeerGot) {
        // The peer reads exactly the request's length before it replies, so the reply never comes
        // before the port's write is complete.
        std::thread device([&] {
            PeerGot = Peer->Receive(Request.size());
            Peer->Send(Reply);
        });
        TIOPacket packet;
        Port->IOCommandSync(TIOCommand::iocWriteRead, static_cast<uint32_t>(Request.size()),
                            Request, static_cast<uint32_t>(Reply.size()), 1, 0, &packet);
        // Joined before returning, so PeerGot is filled and the peer's reply has been sent.
        device.join();
        return packet;
    }

    // One exchange the way a driver's scan thread makes it, serving the main thread meanwhile
    // so that the port's error events reach the application.
    TIOPacket ExchangeFromWorker(TIOCommand Cmd, const BYTES& Request, uint32_t ToRead) {
        TIOPacket packet;
        std::atomic<bool> done{false};
        // The exchange runs off the main thread because the port's events are queued to the main
        // thread, which is pumped below until done is set.
        std::thread worker([&] {
            Port->IOCommandSync(Cmd, static_cast<uint32_t>(Request.size()), Request, ToRead, 1, 0,
                                &packet);
            done = true;
        });
        EXPECT_TRUE(test::PumpMainThreadUntil([&] { return done.load(); }))
            << "the exchange did not end";
        // Joined even when the pump gave up, so the packet is never read while the worker still
        // writes to it.
        worker.join();
        return packet;
    }

    std::unique_ptr<test::TPtyPair> Line;
    int Keeper = -1;
    std::unique_ptr<TPeerEnd> Peer;
    TEventLog Events;
    // Declared last, so it is destroyed before Events, whose handlers it holds.
    std::unique_ptr<TSerialPortDriver> Port;
};

TEST_F(SerialPortLine, OpensTheLineRawWithItsSettings) {
    struct Case {
        TSerialBaudRate Baud;
        TSerialDataBits Data;
        TSerialStopBits Stop;
        TSerialParity Parity;
        speed_t Speed;
        // A pseudo-terminal keeps the speed, the stop bits and the parity's sense but always
        // works with 8 data bits and no parity, so only those flags can be seen here.
        tcflag_t Flags;
    };
    // E.g. db5 with no parity shows no flags, and odd parity with 2 stop bits shows CSTOPB |
    // PARODD; even parity shows no PARODD.
    const Case cases[] = {
        {TSerialBaudRate::br110, TSerialDataBits::db5, TSerialStopBits::sb1, TSerialParity::spNone,
         B110, 0},
        {TSerialBaudRate::br9600, TSerialDataBits::db7, TSerialStopBits::sb2, TSerialParity::spOdd,
         B9600, CSTOPB | PARODD},
        {TSerialBaudRate::br115200, TSerialDataBits::db8, TSerialStopBits::sb1,
         TSerialParity::spEven, B115200, 0},
        {TSerialBaudRate::br57600, TSerialDataBits::db6, TSerialStopBits::sb2,
         TSerialParity::spEven, B57600, CSTOPB},
    };
    for (const Case& c : cases) {
        // The trace shows the baud enum's numeric value.
        SCOPED_TRACE(static_cast<int>(c.Baud));
        Port->SetBaundRate(c.Baud);
        Port->SetDataBits(c.Data);
        Port->SetStopBits(c.Stop);
        Port->SetParity(c.Parity);
        Open();
        // The keeper is the same pseudo-terminal end, so its termios are the ones the port set.
        const termios line = LineOf(Keeper);
        EXPECT_EQ(cfgetospeed(&line), c.Speed);
        EXPECT_EQ(cfgetispeed(&line), c.Speed);
        EXPECT_EQ(line.c_cflag & (CSTOPB | PARODD), c.Flags);
        // Raw mode: no hardware or software flow control, no input translation, no output
        // processing, no canonical mode, echo or signals.
        EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(line.c_oflag & OPOST, 0u);
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // Closed between cases because the setters refuse while the port is open.
        Port->SetActive(false);
        EXPECT_FALSE(Port->Active());
    }
}

TEST_F(SerialPortLine, ExchangesEveryByteValueExactlyBothWays) {
    Port->SetTimeout(500);  // costs nothing while the peer answers
    Port->SetBaundRate(TSerialBaudRate::br9600);
    Port->SetParity(TSerialParity::spOdd);
    Port->SetStopBits(TSerialStopBits::sb2);
    Open();

    const BYTES request = AllByteValues();
    // The reply is the request reversed (255 down to 0), so an echo of the request cannot pass for
    // the answer.
    const BYTES reply(request.rbegin(), request.rend());
    BYTES peerGot;
    const TIOPacket packet = ExchangeWithAnswer(request, reply, peerGot);

    EXPECT_EQ(peerGot, request);
    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.Written, 256u);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.Received, 256u);
    EXPECT_EQ(packet.BufferToRead, reply);
    // The read may need more than one attempt to collect all 256 bytes, but no more than the three
    // allowed by default.
    EXPECT_GE(packet.ReadRetries, 1u);
    EXPECT_LE(packet.ReadRetries, 3u);
    // The port's byte counters match the traffic of this single exchange.
    EXPECT_EQ(Port->TXBytes(), 256);
    EXPECT_EQ(Port->RXBytes(), 256);
    EXPECT_EQ(Events.ReadErrors, 0);
    EXPECT_EQ(Events.WriteErrors, 0);
}

TEST_F(SerialPortLine, SilentDeviceCostsThreeReadAttemptsAndOneReadError) {
    Open();
    const BYTES request = Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A});
    // The peer never answers, so every read attempt times out.
    const TIOPacket packet = ExchangeFromWorker(TIOCommand::iocWriteRead, request, 8);

    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorTimeOut);
    EXPECT_EQ(packet.ReadRetries, 3u);
    EXPECT_EQ(packet.Received, 0u);
    // The read buffer still comes back sized to the 8 expected bytes, all zero.
    EXPECT_EQ(packet.BufferToRead, BYTES(8, 0));
    // The peer did get the request, so only the read failed.
    EXPECT_EQ(Peer->Receive(request.size()), request);

    // The event reaches the log only through the main thread. Draining afterwards lets any extra
    // events arrive, proving that three failed attempts raise one error, not three.
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return Events.ReadErrors.load() >= 1; }))
        << "no read error was raised";
    test::DrainMainThread();
    EXPECT_EQ(Events.ReadErrors, 1);
    EXPECT_EQ(Events.LastReadError, TIOResult::iorTimeOut);
    EXPECT_EQ(Events.WriteErrors, 0);
}

TEST_F(SerialPortLine, BytesWaitingBeforeARequestAreNotTakenForItsAnswer) {
    Port->SetTimeout(500);
    Open();
    // A reply that came after its request had timed out.
    Peer->Send(Bytes({0xEE, 0xEE, 0xEE}));
    // Waits up to 5 s until the stale bytes are readable at the port's end, so they are surely
    // waiting before the request is written.
    pollfd arrived{Keeper, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 5000), 1);

    BYTES peerGot;
    const TIOPacket packet =
        ExchangeWithAnswer(Bytes({0x11, 0x22}), Bytes({0x01, 0x02, 0x03}), peerGot);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorOK);
    // Only the fresh reply comes back, without the three stale bytes.
    EXPECT_EQ(packet.BufferToRead, Bytes({0x01, 0x02, 0x03}));
}

TEST_F(SerialPortLine, ActivatingAnOpenPortKeepsItAndRaisesOpenedAgain) {
    Open();
    EXPECT_EQ(Events.Opens, 1);
    // Activating an open port neither closes nor fails; it raises Opened a second time.
    Port->SetActive(true);
    EXPECT_TRUE(Port->Active());
    EXPECT_EQ(Events.Opens, 2);

    // Timeout can only change while the port is closed; the exchange then shows the port works
    // after being reopened.
    Port->SetActive(false);
    Port->SetTimeout(500);
    Port->SetActive(true);
    BYTES peerGot;
    const TIOPacket packet = ExchangeWithAnswer(Bytes({0x05}), Bytes({0x06}), peerGot);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.BufferToRead, Bytes({0x06}));
}

TEST_F(SerialPortLine, SettersRefuseWhileOpen) {
    struct Case {
        const char* Setter;
        std::function<void(TSerialPortDriver&)> Change;
    };
    const Case cases[] = {
        {"COMPort", [](auto& p) { p.SetCOMPort("COM7"); }},
        {"Timeout", [](auto& p) { p.SetTimeout(999); }},
        {"WriteReadDelay", [](auto& p) { p.SetWriteReadDelay(999); }},
        {"BaudRate", [](auto& p) { p.SetBaundRate(TSerialBaudRate::br300); }},
        {"DataBits", [](auto& p) { p.SetDataBits(TSerialDataBits::db5); }},
        {"StopBits", [](auto& p) { p.SetStopBits(TSerialStopBits::sb2); }},
        {"Paridade", [](auto& p) { p.SetParity(TSerialParity::spEven); }},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Setter);
        // Every setter throws SCommPortActive while the port is open.
        EXPECT_EQ(test::MessageOf([&] { c.Change(*Port); }), SCommPortActive);
    }
    // None of the refused changes took effect: the fixture's values stand.
    EXPECT_EQ(Port->COMPort(), Line->PortEnd());
    EXPECT_EQ(Port->Timeout(), 50);
    EXPECT_EQ(Port->WriteReadDelay(), 0);
    EXPECT_EQ(Port->MakeDCBString(), "baud=19200 parity=N stop=1 data=8");
}

TEST_F(SerialPortLine, FailedOpenReportsTheSystemsReason) {
    // A second port on a line already in use, a missing device, and a device that is no line.
    TSerialPortDriver owner(nullptr);
    owner.SetCOMPort(Line->PortEnd());
    // Holds the line open, so the fixture's port meets a line that is already in use.
    owner.SetActive(true);
    ASSERT_TRUE(owner.Active());

    struct Case {
        std::string Name;
        int Error;
    };
    const Case cases[] = {
        {Line->PortEnd(), EWOULDBLOCK},
        {"/dev/qorvil-no-such-line", ENOENT},
        {"/dev/null", ENOTTY},
    };
    int expectedOpenErrors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Port->SetCOMPort(c.Name);
        Port->SetActive(true);
        EXPECT_FALSE(Port->Active());
        // One OpenError event for each failed attempt.
        EXPECT_EQ(Events.OpenErrors, ++expectedOpenErrors);
        EXPECT_EQ(Port->LastOSErrorNumber(), c.Error);
        EXPECT_EQ(Port->LastOSErrorMessage(), std::strerror(c.Error));
    }
    EXPECT_EQ(Events.Opens, 0);
}

TEST_F(SerialPortLine, SavedSettingsAreRestoredOnClose) {
    struct Case {
        bool Backup;
        speed_t AfterClose;
    };
    // With backup on, closing restores the 1200 baud the line had before opening; with it off, the
    // line keeps the port's 9600.
    const Case cases[] = {{true, B1200}, {false, B9600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Backup);
        // The line is set to 1200 baud through the keeper before each open.
        termios before = LineOf(Keeper);
        ::cfsetispeed(&before, B1200);
        ::cfsetospeed(&before, B1200);
        ASSERT_EQ(::tcsetattr(Keeper, TCSANOW, &before), 0);

        Port->SetBackupPortSettings(c.Backup);
        Port->SetBaundRate(TSerialBaudRate::br9600);
        Open();
        const termios open = LineOf(Keeper);
        EXPECT_EQ(cfgetospeed(&open), B9600);
        Port->SetActive(false);
        const termios closed = LineOf(Keeper);
        EXPECT_EQ(cfgetospeed(&closed), c.AfterClose);
    }
}

// The write waits for its bytes to leave the line, but no longer than their time plus Timeout: a
// stalled transmitter must not hold the port (and whoever closes it) for good.
TEST_F(SerialPortLine, AStalledTransmitterEndsTheWriteAtItsTimeLimit) {
    Open();
    // For the rescue below, should the write wait for good: a signal that only interrupts.
    struct sigaction interrupt {};
    // An empty handler, so SIGUSR1 does not end the process; it only interrupts the wait.
    interrupt.sa_handler = [](int) {};
    struct sigaction before {};
    // The old action is kept so that it can be restored after the writer has joined.
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &before), 0);

    // From here on, tcdrain blocks until a signal arrives.
    StalledTransmitter = true;
    const BYTES request = Bytes({0x00, 0x06, 0x00, 0x28, 0x10, 0x92, 0xC5, 0x0A});
    TIOPacket packet;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        Port->IOCommandSync(TIOCommand::iocWrite, static_cast<uint32_t>(request.size()), request, 0,
                            1, 0, &packet);
        done = true;
    });
    // The port is expected to end the write at its own time limit, well within the pump's.
    const bool ended = test::PumpMainThreadUntil([&] { return done.load(); });
    // Cleared before any signal is sent, so tcdrain works normally again once the writer is
    // released.
    StalledTransmitter = false;
    // Sent only if the pump gave up, so that join cannot hang the test.
    if (!ended) ::pthread_kill(writer.native_handle(), SIGUSR1);
    writer.join();
    ::sigaction(SIGUSR1, &before, nullptr);

    EXPECT_TRUE(ended) << "the write waited for the stalled transmitter for good";
    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorTimeOut);
    // The drain never finished, so the port counts fewer than all 8 bytes as written.
    EXPECT_LT(packet.Written, request.size());
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return Events.WriteErrors.load() >= 1; }))
        << "no write error was raised";
    EXPECT_EQ(Events.WriteErrors, 1);
    // Closing must not wait on the stalled transmitter either.
    Port->SetActive(false);
    EXPECT_FALSE(Port->Active());
}

TEST_F(SerialPortLine, VanishedLineIsReportedOnceAndExchangesStopUntilItIsBack) {
    Open();
    Line->Unplug();

    TIOPacket packet;
    std::atomic<uint32_t> id{0};
    std::thread worker([&] {
        // IOCommandSync returns 0 when it makes no exchange, as the call further down shows.
        id = Port->IOCommandSync(TIOCommand::iocWriteRead, 3, Bytes({1, 2, 3}), 4, 1, 0, &packet);
    });
    EXPECT_TRUE(test::PumpMainThreadUntil([&] { return Events.Losses.load() >= 1; }))
        << "the loss was not reported";
    worker.join();
    // The exchange meets the loss, unless it came so late that the port's own watch of the line
    // had noticed it first (a loaded machine).
    if (id != 0) {
        EXPECT_EQ(packet.WriteIOResult, TIOResult::iorPortError);
        // The write found the line gone and closed it: the read is not attempted.
        EXPECT_EQ(packet.ReadIOResult, TIOResult::iorNotReady);
        EXPECT_EQ(packet.Received, 0u);
    }
    // The port is still wanted active, but the line is not actually open.
    EXPECT_TRUE(Port->Active());
    EXPECT_FALSE(Port->ReallyActive());
    EXPECT_NE(Port->LastOSErrorNumber(), 0);

    TIOPacket untouched;
    // While the line is gone, exchanges are refused at once with 0 and the packet is left
    // untouched.
    EXPECT_EQ(
        Port->IOCommandSync(TIOCommand::iocWriteRead, 3, Bytes({1, 2, 3}), 4, 1, 0, &untouched),
        0u);
    test::DrainMainThread();
    EXPECT_EQ(Events.Losses, 1);
    // A write error appears only when the exchange met the loss itself.
    EXPECT_EQ(Events.WriteErrors, id != 0 ? 1 : 0);
    EXPECT_EQ(Events.ReadErrors, 0);
}

}  // namespace
}  // namespace qorvil

// Stands in for the system's tcdrain in this program (see StalledTransmitter).
extern "C" int tcdrain(int Fd) {
    // On Linux, TCSBRK with a nonzero argument waits until output has been sent, which is what the
    // system's tcdrain does. Because it is defined in the program, this definition is the one the
    // port's calls reach.
    if (!qorvil::StalledTransmitter) return ::ioctl(Fd, TCSBRK, 1);
    ::ppoll(nullptr, 0, nullptr, nullptr);  // ends only with a signal
    // Reports failure the way an interrupted tcdrain does: -1 with errno set to EINTR.
    errno = EINTR;
    return -1;
}
