#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "common/mainthread.h"
#include "mainthreadpump.h"
#include "messageof.h"
#include "scada/ports/messages.h"
#include "scada/ports/tcp_udpport.h"
#include "tcppeer.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;
using test::LocalPort;
using test::Loopback;
using test::MessageOf;
using test::PeerWaitMs;
using test::PumpMainThreadUntil;
using test::TFd;
using test::UnusedPort;
using test::WaitReadable;
using test::WaitWithoutPumping;

// Counts the port's application events and notes whether each ran in the main thread.
class TEventLog : public TObject {
public:
    void Attach(TTCP_UDPPort& Port) {
        Port.OnCommPortOpened = {this, &TEventLog::PortOpened};
        Port.OnCommPortOpenError = {this, &TEventLog::PortOpenError};
        Port.OnCommPortClosed = {this, &TEventLog::PortClosed};
        Port.OnCommPortDisconnected = {this, &TEventLog::PortDisconnected};
        Port.OnCommErrorReading = {this, &TEventLog::ReadError};
        Port.OnCommErrorWriting = {this, &TEventLog::WriteError};
    }

    std::atomic<int> Opened{0};
    std::atomic<int> OpenErrors{0};
    std::atomic<int> Closed{0};
    std::atomic<int> Disconnected{0};
    std::atomic<int> ReadErrors{0};
    std::atomic<int> WriteErrors{0};
    std::atomic<TIOResult> LastReadError{TIOResult::iorOK};
    std::atomic<TIOResult> LastWriteError{TIOResult::iorOK};
    std::atomic<bool> OutsideMainThread{false};

private:
    void Count(std::atomic<int>& Counter) {
        if (!IsMainThread()) OutsideMainThread = true;
        ++Counter;
    }
    void PortOpened(TObject*) { Count(Opened); }
    void PortOpenError(TObject*) { Count(OpenErrors); }
    void PortClosed(TObject*) { Count(Closed); }
    void PortDisconnected(TObject*) { Count(Disconnected); }
    void ReadError(TIOResult Error) {
        LastReadError = Error;
        Count(ReadErrors);
    }
    void WriteError(TIOResult Error) {
        LastWriteError = Error;
        Count(WriteErrors);
    }
};

// The port against a peer of the test's own.
// Members go in reverse order: the port first, then the events it reported to, then the peer.
class TcpPortTest : public ::testing::Test {
protected:
    // Exchanges the peer answers get a generous limit: a loaded machine must not turn an answer
    // into a time-out. Only where silence is the point is the limit short, so that it is quick.
    static constexpr int32_t AnswerTimeout = 500;
    static constexpr int32_t ShortTimeout = 150;
    static constexpr int32_t ShortReconnectInterval = 200;
    // Long enough for several reconnection attempts: what must not happen would have happened.
    static constexpr int QuietWindowMs =
        3 * ShortReconnectInterval + static_cast<int>(TConnectThread::CheckInterval.count());

    void SetUp() override {
        Events.Attach(Port);
        Port.SetHost("127.0.0.1");
        Port.SetPort(Peer.Port());
        Port.SetTimeout(AnswerTimeout);
        Port.SetReconnectInterval(ShortReconnectInterval);
    }

    // Opens the port and waits until the connection thread has reported the connection.
    void Connect() {
        const int opened = Events.Opened;
        Port.SetActive(true);
        ASSERT_TRUE(Peer.Accept());
        ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Opened == opened + 2; }));
        ASSERT_TRUE(Port.ReallyActive());
    }

    TIOPacket Exchange(TIOCommand Cmd, const BYTES& Out, uint32_t ReplySize,
                       uint32_t* PacketID = nullptr) {
        TIOPacket packet;
        const uint32_t id = Port.IOCommandSync(Cmd, static_cast<uint32_t>(Out.size()), Out,
                                               ReplySize, 1, 0, &packet);
        if (PacketID != nullptr) *PacketID = id;
        return packet;
    }

    // The request, asked of a peer that answers it with Answer; the port reads a reply's length.
    TIOPacket ExchangeAnsweredWith(const BYTES& Answer);

    test::TTcpPeer Peer;
    TEventLog Events;
    TTCP_UDPPort Port{nullptr};
};

const BYTES Request{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
const BYTES Reply{0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x12, 0x34};

TIOPacket TcpPortTest::ExchangeAnsweredWith(const BYTES& Answer) {
    std::thread peer([&] {
        EXPECT_EQ(Peer.Receive(Request.size()), Request);
        Peer.Send(Answer);
    });
    const TIOPacket packet =
        Exchange(TIOCommand::iocWriteRead, Request, static_cast<uint32_t>(Reply.size()));
    peer.join();
    return packet;
}

// --- settings ----------------------------------------------------------------------------------

TEST(TcpPortSettings, HostAcceptsDottedIPv4AddressesAndHostNames) {
    const std::string longLabel(63, 'a');
    const std::string longName = longLabel + "." + longLabel + "." + longLabel + "." +
                                 std::string(61, 'b');  // 253 characters
    const struct {
        std::string Host;
        bool Accepted;
    } cases[] = {
        {"10.1.2.3", true},
        {"192.168.0.254", true},
        {" 10.1.2.3 ", true},
        {"0.1.2.3", false},
        {"255.1.2.3", false},
        {"10.0.0.255", false},
        {"10.0.0.0", false},
        {"10.0.0", false},
        {"10.0.0.1.2", false},
        {"10.256.0.1", false},
        {"10..0.1", false},
        {"10.1.0.1234", false},
        // Names: letters, digits, hyphens and dots as names are written.
        {"localhost", true},
        {"plc1", true},
        {"a.b.c.d", true},
        {"PLC-7.plant.local", true},
        {" plc1 ", true},
        {"1plc.example", true},
        {longName, true},
        {longName + "b", false},
        {longLabel + "a.local", false},
        {"10.-1.0.1", false},
        {"10. 1.0.1", false},
        {"-plc.local", false},
        {"plc-.local", false},
        {"plc..local", false},
        {"plc.local.", false},
        {"plc_1", false},
        {"plc 1", false},
        {"::1", false},
        {"plc1;rm", false},
        {"plc/1", false},
        {"pl\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host);
        TTCP_UDPPort port(nullptr);
        const std::string refusal =
            std::string("The address \"") + c.Host + "\" is not a valid IPv4 address";
        if (c.Accepted) {
            EXPECT_EQ(MessageOf([&] { port.SetHost(c.Host); }), "(nothing raised)");
            EXPECT_EQ(port.Host(), c.Host);
        } else {
            port.SetHost("10.9.9.9");
            EXPECT_EQ(MessageOf([&] { port.SetHost(c.Host); }), refusal);
            EXPECT_EQ(port.Host(), "10.9.9.9");
        }
    }
}

TEST(TcpPortSettings, BlankHostClearsTheAddress) {
    TTCP_UDPPort port(nullptr);
    port.SetHost("10.1.2.3");
    port.SetHost("   ");
    EXPECT_EQ(port.Host(), "");
    EXPECT_FALSE(port.ReallyActive());
}

TEST(TcpPortSettings, PortOutsideRangeIsRefusedAndTheOldPortStays) {
    TTCP_UDPPort port(nullptr);
    EXPECT_EQ(port.Port(), 102);
    for (const int32_t refused : {0, -1, 65536, 70000}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(MessageOf([&] { port.SetPort(refused); }),
                  "The port value must be between 1 and 65535!");
        EXPECT_EQ(port.Port(), 102);
    }
    for (const int32_t accepted : {1, 65535}) {
        port.SetPort(accepted);
        EXPECT_EQ(port.Port(), accepted);
    }
}

TEST(TcpPortSettings, DeviceSettingsAreRefusedWhileActive) {
    TTCP_UDPPort port(nullptr);
    port.SetHost("127.0.0.1");
    port.SetPort(UnusedPort());
    port.SetActive(true);
    const std::string refusal = SCommPortActive;
    EXPECT_EQ(MessageOf([&] { port.SetHost("10.1.2.3"); }), refusal);
    EXPECT_EQ(MessageOf([&] { port.SetPort(503); }), refusal);
    EXPECT_EQ(MessageOf([&] { port.SetTimeout(10); }), refusal);
    EXPECT_EQ(MessageOf([&] { port.SetPortType(TPortType::ptUDP); }), refusal);
    EXPECT_EQ(port.Host(), "127.0.0.1");
    EXPECT_EQ(port.Timeout(), 1000);
    EXPECT_EQ(port.PortType(), TPortType::ptTCP);
}

TEST(TcpPortSettings, ReconnectIntervalBelowATenthOfASecondCountsAsATenth) {
    TTCP_UDPPort port(nullptr);
    EXPECT_EQ(port.ReconnectInterval(), 5000);
    const struct {
        int32_t Set;
        int32_t Used;
    } cases[] = {{0, 100}, {-1, 100}, {-5000, 100}, {99, 100}, {100, 100}, {101, 101}, {250, 250}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Set);
        port.SetReconnectInterval(c.Set);
        EXPECT_EQ(port.ReconnectInterval(), c.Used);
    }
}

// --- connecting --------------------------------------------------------------------------------

// The socket of this process whose local port is the peer's remote one: the port's socket.
int PortSocketOf(int PeerConnection) {
    const uint16_t portSide = test::RemotePort(PeerConnection);
    const uint16_t peerSide = LocalPort(PeerConnection);
    for (int fd = 3; fd < 4096; ++fd) {
        if (fd == PeerConnection) continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        if (local.ss_family != AF_INET || LocalPort(fd) != portSide) continue;
        if (test::RemotePort(fd) == peerSide) return fd;
    }
    return -1;
}

int IntOption(int Fd, int Level, int Name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(Fd, Level, Name, &value, &length), 0);
    return value;
}

// A device that vanishes without closing (cable pulled, power cut) is noticed in about ten
// seconds, idle or busy: keep-alive probes, and a time limit for unacknowledged data.
TEST_F(TcpPortTest, ConnectionProbesForAPeerThatVanishedWithoutClosing) {
    Connect();
    const int socket = PortSocketOf(Peer.ConnectionFd());
    ASSERT_GE(socket, 0);
    EXPECT_EQ(IntOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(IntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(IntOption(socket, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(IntOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
    EXPECT_EQ(IntOption(socket, IPPROTO_TCP, TCP_NODELAY), 1);
}

// Nothing is exchanged: the connection thread's check finds the ended connection by itself.
TEST_F(TcpPortTest, AConnectionEndedWhileIdleIsNoticedWithoutAnExchangeAndRestored) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const int lost = Events.Disconnected;
        Connect();
        const int opened = Events.Opened;
        if (reset) {
            Peer.ResetConnection();
        } else {
            Peer.CloseConnection();
        }
        ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Disconnected == lost + 1; }));
        EXPECT_FALSE(Port.ReallyActive());
        EXPECT_EQ(Events.ReadErrors, 0);
        EXPECT_EQ(Events.WriteErrors, 0);
        // Back after the reconnect interval, without the operator doing anything.
        ASSERT_TRUE(Peer.Accept());
        ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Opened == opened + 1; }));
        EXPECT_TRUE(Port.ReallyActive());
        EXPECT_EQ(Events.Disconnected, lost + 1);
        Port.SetActive(false);
        ASSERT_TRUE(Peer.SeesEndOfStream());
    }
}

TEST_F(TcpPortTest, AHostNameIsResolvedWhenConnecting) {
    Port.SetHost("localhost");  // 127.0.0.1, and ::1 where the machine names it so
    Connect();
    EXPECT_EQ(Exchange(TIOCommand::iocWrite, Request, 0).WriteIOResult, TIOResult::iorOK);
    EXPECT_EQ(Peer.Receive(Request.size()), Request);
}

TEST_F(TcpPortTest, AnUnknownHostNameFailsToOpenAndIsRetried) {
    Port.SetHost("qorvil-no-such-device.invalid");  // .invalid never resolves
    Port.SetActive(true);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.OpenErrors >= 2; }));
    EXPECT_FALSE(Port.ReallyActive());
    EXPECT_NE(Port.LastOSErrorNumber(), 0);
}

TEST(Sockets, ConnectOverIPv6) {
    TFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) !=
        0) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ASSERT_EQ(::listen(listener.Get(), 1), 0);
    socklen_t length = sizeof loopback;
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&loopback), &length);

    const std::vector<TSocketAddress> peers =
        ResolveHost("::1", ntohs(loopback.sin6_port), TSocketKind::skStream);
    ASSERT_EQ(peers.size(), 1u);
    TSocketHandle socket = TSocketHandle::Open(TSocketKind::skStream, peers.front());
    ASSERT_TRUE(socket.Valid());
    EXPECT_EQ(Connect_With_Timeout(socket.Get(), peers.front(), PeerWaitMs), 0);
    EXPECT_TRUE(WaitReadable(listener.Get(), PeerWaitMs));
}

// A signal to the receiving thread ends its wait early. The wait that follows is for what is left
// of the limit: a signal that came afresh within every limit would otherwise keep a receive from
// a silent peer waiting for ever.
TEST(Sockets, ATimedReceiveEndsAtItsLimitWhileSignalsKeepComing) {
    test::TTcpPeer peer;
    const std::vector<TSocketAddress> peers =
        ResolveHost("127.0.0.1", peer.Port(), TSocketKind::skStream);
    ASSERT_EQ(peers.size(), 1u);
    TSocketHandle socket = TSocketHandle::Open(TSocketKind::skStream, peers.front());
    ASSERT_EQ(Connect_With_Timeout(socket.Get(), peers.front(), PeerWaitMs), 0);
    ASSERT_TRUE(peer.Accept());
    constexpr int32_t Limit = 200;
    ASSERT_EQ(SetReceiveTimeLimit(socket.Get(), Limit), 0);

    // A handler that does nothing, without SA_RESTART: each signal interrupts the receive.
    struct sigaction ignore {};
    ignore.sa_handler = [](int) {};
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);

    std::atomic<bool> done{false};
    std::atomic<int> received{0};
    std::thread reader([&] {
        uint8_t buffer[16];
        received = Socket_RecvTimed(socket.Get(), buffer, sizeof buffer);
        done = true;
    });
    // A quarter of the limit apart, until the receive ends or the guard gives up.
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < guard) {
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(Limit / 4));
    }
    EXPECT_TRUE(done) << "signals kept the receive waiting";
    reader.join();  // without signals it ends at its limit anyway
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(received, SOCKET_TIMEOUT_RESULT);

    // The next receive has the whole limit again.
    timeval limit{};
    socklen_t length = sizeof limit;
    ASSERT_EQ(::getsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, &length), 0);
    EXPECT_EQ(limit.tv_sec * 1000 + limit.tv_usec / 1000, Limit);
}

TEST_F(TcpPortTest, ConnectingRaisesOpenedAtOnceAndAgainOnceConnected) {
    Port.SetActive(true);
    EXPECT_EQ(Events.Opened, 1);  // raised by SetActive itself, before any connection exists
    ASSERT_TRUE(Peer.Accept());
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Opened == 2; }));
    EXPECT_TRUE(Port.ReallyActive());
    EXPECT_EQ(Events.OpenErrors, 0);
    EXPECT_FALSE(Events.OutsideMainThread);
}

TEST_F(TcpPortTest, WithoutListenerTheOpenFailsAndIsRetriedUntilThePeerComes) {
    Peer.StopListening();
    Port.SetActive(true);
    EXPECT_TRUE(Port.Active());
    EXPECT_EQ(Events.Opened, 1);

    // Every failed attempt reports an open error; three show that attempts repeat.
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.OpenErrors >= 3; }));
    EXPECT_EQ(Events.Opened, 1);
    EXPECT_FALSE(Port.ReallyActive());
    EXPECT_EQ(Port.LastOSErrorNumber(), ECONNREFUSED);

    Peer.Listen(Peer.Port());
    ASSERT_TRUE(Peer.Accept());
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Opened == 2; }));
    EXPECT_TRUE(Port.ReallyActive());
    EXPECT_FALSE(Events.OutsideMainThread);
}

// A listener whose accept queue is full drops new connection requests, so a connect neither
// succeeds nor fails until the port's time limit ends it.
TEST_F(TcpPortTest, ConnectThatNeverCompletesEndsAtTheTimeLimit) {
    Port.SetTimeout(ShortTimeout);
    Peer.FillBacklog();
    Port.SetActive(true);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.OpenErrors >= 1; }));
    EXPECT_EQ(Port.LastOSErrorNumber(), ETIMEDOUT);
    EXPECT_FALSE(Port.ReallyActive());
    EXPECT_EQ(Events.Opened, 1);
}

TEST_F(TcpPortTest, ClosingThePortClosesTheConnectionAndOpeningAgainReconnects) {
    Connect();
    Port.SetActive(false);
    EXPECT_EQ(Events.Closed, 1);
    EXPECT_TRUE(Peer.SeesEndOfStream());
    ASSERT_TRUE(PumpMainThreadUntil([&] { return !Port.ReallyActive(); }));

    Connect();
    EXPECT_EQ(Events.Disconnected, 0);
    EXPECT_EQ(Events.OpenErrors, 0);
}

// Open errors that reach the main thread late (it was busy) tell of a loss that is already
// mended; they must not make the port drop the connection it has since made.
TEST_F(TcpPortTest, LateOpenErrorsDoNotDropARestoredConnection) {
    Peer.StopListening();
    Port.SetActive(true);
    // Not pumping: the open errors wait for the main thread while the port keeps trying.
    ASSERT_TRUE(WaitWithoutPumping([&] { return Port.LastOSErrorNumber() == ECONNREFUSED; }));
    Peer.Listen(Peer.Port());
    ASSERT_TRUE(Peer.Accept());
    ASSERT_TRUE(WaitWithoutPumping([&] { return Port.ReallyActive(); }));

    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Opened == 2; }));
    EXPECT_GE(Events.OpenErrors, 1);
    EXPECT_FALSE(Peer.SeesEndOfStreamWithin(QuietWindowMs));
    EXPECT_TRUE(Port.ReallyActive());
}

TEST_F(TcpPortTest, WithoutAutomaticReconnectionALostConnectionStaysLostUntilSwitchedOn) {
    Connect();
    Port.SetEnableAutoReconnect(false);
    Peer.CloseConnection();
    Exchange(TIOCommand::iocWriteRead, Request, 5);
    ASSERT_EQ(Events.Disconnected, 1);

    EXPECT_FALSE(Peer.HasPendingConnection(QuietWindowMs));
    EXPECT_FALSE(Port.ReallyActive());

    Port.SetEnableAutoReconnect(true);
    ASSERT_TRUE(Peer.Accept());
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Opened == 3; }));
    EXPECT_TRUE(Port.ReallyActive());
}

// --- exchanges ---------------------------------------------------------------------------------

TEST_F(TcpPortTest, ExchangeIsByteExactAndTrickledBytesCostNoAttempt) {
    Connect();
    std::thread peer([this] {
        EXPECT_EQ(Peer.Receive(Request.size()), Request);
        Peer.Send(BYTES(Reply.begin(), Reply.begin() + 4));
        std::this_thread::sleep_for(20ms);
        Peer.Send(BYTES(Reply.begin() + 4, Reply.end()));
    });
    uint32_t id = 0;
    const TIOPacket packet =
        Exchange(TIOCommand::iocWriteRead, Request, static_cast<uint32_t>(Reply.size()), &id);
    peer.join();

    EXPECT_NE(id, 0U);
    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.Written, Request.size());
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.Received, Reply.size());
    EXPECT_EQ(packet.BufferToRead, Reply);
    EXPECT_EQ(packet.ReadRetries, 0U);
    EXPECT_EQ(Port.TXBytes(), static_cast<int64_t>(Request.size()));
    EXPECT_EQ(Port.RXBytes(), static_cast<int64_t>(Reply.size()));
    EXPECT_EQ(Events.ReadErrors + Events.WriteErrors, 0);
}

TEST_F(TcpPortTest, DiscardedInputIsNotTakenForTheNextAnswer) {
    Connect();
    Peer.Send({0xDE, 0xAD, 0xBE, 0xEF});  // a reply that came after its request timed out
    ASSERT_TRUE(Peer.Delivered()) << "the late reply did not reach the port";
    EXPECT_TRUE(Port.DiscardPendingInput(1));
    EXPECT_EQ(ExchangeAnsweredWith(Reply).BufferToRead, Reply);
}

TEST_F(TcpPortTest, DiscardingOnAClosedPortDoesNothing) {
    EXPECT_FALSE(Port.DiscardPendingInput(1));
}

// A driver's update thread asks ReallyActive while a scan exchange holds the exchange lock and
// waits for the device; the answer must not wait for the exchange.
TEST_F(TcpPortTest, ReallyActiveAnswersWhileAnExchangeWaitsForThePeer) {
    Port.SetTimeout(PeerWaitMs);
    Connect();
    std::atomic<bool> exchangeEnded{false};
    TIOPacket packet;
    std::thread scan([&] {
        packet = Exchange(TIOCommand::iocWriteRead, Request, static_cast<uint32_t>(Reply.size()));
        exchangeEnded = true;
    });
    EXPECT_EQ(Peer.Receive(Request.size()), Request);  // the exchange now waits for the reply

    EXPECT_TRUE(Port.ReallyActive());
    EXPECT_FALSE(exchangeEnded);

    Peer.Send(Reply);
    scan.join();
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorOK);
}

// Bytes that arrive together with an answer are kept for the reads that follow; discarding
// pending input drops them, so that they are never taken for the next answer.
TEST_F(TcpPortTest, BytesThatCameWithAnAnswerWaitForTheNextReadOrAreDiscarded) {
    Connect();
    const BYTES trailing{0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(ExchangeAnsweredWith(ConcatenateBytes(Reply, trailing)).BufferToRead, Reply);

    const TIOPacket next = Exchange(TIOCommand::iocRead, {}, 2);
    EXPECT_EQ(next.BufferToRead, BYTES(trailing.begin(), trailing.begin() + 2));
    EXPECT_EQ(Port.RXBytes(), static_cast<int64_t>(Reply.size() + 2));

    EXPECT_TRUE(Port.DiscardPendingInput(1));
    EXPECT_EQ(ExchangeAnsweredWith(Reply).BufferToRead, Reply);
}

// The receive waits inside the system for the port's time limit; a limit of 0 does not wait
// at all.
class TcpPortTimeLimit : public TcpPortTest, public ::testing::WithParamInterface<int32_t> {
public:
    using TcpPortTest::ShortTimeout;
};

TEST_P(TcpPortTimeLimit, SilentPeerCostsEveryAttemptAndKeepsTheConnection) {
    Port.SetTimeout(GetParam());
    Connect();
    const TIOPacket packet = Exchange(TIOCommand::iocWriteRead, Request, 5);
    EXPECT_EQ(Peer.Receive(Request.size()), Request);

    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorTimeOut);
    EXPECT_EQ(packet.Received, 0U);
    EXPECT_EQ(packet.ReadRetries, Port.ReadRetries());
    EXPECT_EQ(Events.ReadErrors, 1);
    EXPECT_EQ(Events.LastReadError, TIOResult::iorTimeOut);
    EXPECT_EQ(Events.Disconnected, 0);
    EXPECT_TRUE(Port.ReallyActive());
}

INSTANTIATE_TEST_SUITE_P(Limits, TcpPortTimeLimit,
                         ::testing::Values(TcpPortTimeLimit::ShortTimeout, 0));

TEST_F(TcpPortTest, ExchangeWhileDisconnectedReturnsZeroAndLeavesThePacket) {
    Peer.StopListening();
    Port.SetActive(true);
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.OpenErrors >= 1; }));

    TIOPacket packet;
    packet.PacketID = 77;
    packet.Received = 9;
    packet.ReadIOResult = TIOResult::iorPortError;
    EXPECT_EQ(Port.IOCommandSync(TIOCommand::iocWriteRead, static_cast<uint32_t>(Request.size()),
                                 Request, 5, 1, 0, &packet),
              0U);
    EXPECT_EQ(packet.PacketID, 77U);
    EXPECT_EQ(packet.Received, 9U);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorPortError);
    EXPECT_EQ(Events.ReadErrors + Events.WriteErrors, 0);
}

TEST_F(TcpPortTest, PeerClosingDuringReadDisconnectsAndThePortReconnectsWhenItIsBack) {
    Connect();
    std::thread peer([this] {
        EXPECT_EQ(Peer.Receive(Request.size()), Request);
        Peer.StopListening();
        Peer.Send({0x00, 0x01});
        Peer.CloseConnection();
    });
    const TIOPacket packet = Exchange(TIOCommand::iocWriteRead, Request, 11);
    peer.join();

    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorTimeOut);
    EXPECT_EQ(packet.Received, 2U);
    EXPECT_EQ(Events.Disconnected, 1);
    EXPECT_EQ(Events.ReadErrors, 1);
    EXPECT_FALSE(Port.ReallyActive());

    // While the peer is away the attempts fail; once it is back the port reconnects by itself.
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.OpenErrors >= 1; }));
    Peer.Listen(Peer.Port());
    ASSERT_TRUE(Peer.Accept());
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Events.Opened == 3; }));

    Peer.Send(Reply);
    const TIOPacket again =
        Exchange(TIOCommand::iocWriteRead, Request, static_cast<uint32_t>(Reply.size()));
    EXPECT_EQ(again.ReadIOResult, TIOResult::iorOK);
    EXPECT_EQ(again.BufferToRead, Reply);
    EXPECT_EQ(Peer.Receive(Request.size()), Request);
    EXPECT_EQ(Events.Disconnected, 1);
    EXPECT_FALSE(Events.OutsideMainThread);
}

TEST_F(TcpPortTest, PeerResettingDuringReadDisconnects) {
    Connect();
    std::thread peer([this] {
        EXPECT_EQ(Peer.Receive(Request.size()), Request);
        Peer.ResetConnection();
    });
    const TIOPacket packet = Exchange(TIOCommand::iocWriteRead, Request, 11);
    peer.join();

    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorTimeOut);
    EXPECT_EQ(packet.Received, 0U);
    EXPECT_EQ(Events.Disconnected, 1);
    EXPECT_EQ(Events.ReadErrors, 1);
    EXPECT_FALSE(Port.ReallyActive());
    // The listener is still there: the port comes back on its own.
    ASSERT_TRUE(Peer.Accept());
    ASSERT_TRUE(PumpMainThreadUntil([&] { return Port.ReallyActive() && Events.Opened == 3; }));
}

// A peer that has closed its end answers the next bytes with a reset; writing once more then
// raises SIGPIPE, which ends the process, unless every send asks the system not to.
TEST_F(TcpPortTest, WritingToAClosedPeerFailsWithoutSignal) {
    Connect();
    Peer.CloseConnection();
    TIOPacket packet;
    for (int i = 0; i < 5 && Port.ReallyActive(); ++i) {
        packet = Exchange(TIOCommand::iocWrite, Request, 0);
    }
    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorTimeOut);
    EXPECT_EQ(packet.Written, 0U);
    EXPECT_EQ(Events.Disconnected, 1);
    EXPECT_EQ(Events.WriteErrors, 1);
    EXPECT_EQ(Events.LastWriteError, TIOResult::iorTimeOut);
    EXPECT_FALSE(Port.ReallyActive());
}

TEST_F(TcpPortTest, WriteThatFindsTheConnectionResetReportsTheLossOnce) {
    Connect();
    Peer.ResetConnection();
    const TIOPacket packet = Exchange(TIOCommand::iocWriteRead, Request, 5);

    EXPECT_EQ(packet.WriteIOResult, TIOResult::iorTimeOut);
    // The read half finds no connection left and is not attempted.
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorNotReady);
    EXPECT_EQ(Events.Disconnected, 1);
    EXPECT_EQ(Events.WriteErrors, 1);
    EXPECT_EQ(Events.ReadErrors, 0);
}

// --- UDP -----------------------------------------------------------------------------------------

// A datagram peer on loopback and a UDP port opened towards it, under Host.
class UdpPort : public ::testing::Test {
protected:
    void Open(const std::string& Host) {
        const sockaddr_in any = Loopback(0);
        ASSERT_EQ(::bind(Peer.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        Port.SetHost(Host);
        Port.SetPort(LocalPort(Peer.Get()));
        Port.SetPortType(TPortType::ptUDP);
        Port.SetTimeout(500);  // the peer answers: a generous limit
        Port.SetActive(true);
        ASSERT_TRUE(PumpMainThreadUntil([&] { return Port.ReallyActive(); }));
    }

    // Answers the next datagram with Reply, in one datagram; hands back what it received.
    std::thread AnswerWithReply(BYTES& Received) {
        return std::thread([this, &Received] {
            ASSERT_TRUE(WaitReadable(Peer.Get(), PeerWaitMs));
            Received.assign(64, 0);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(Peer.Get(), Received.data(), Received.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            Received.resize(n > 0 ? static_cast<size_t>(n) : 0);
            ::sendto(Peer.Get(), Reply.data(), Reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     length);
        });
    }

    TFd Peer{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    TTCP_UDPPort Port{nullptr};
};

TEST_F(UdpPort, ExchangeWithADatagramPeerIsByteExact) {
    Open("127.0.0.1");
    BYTES received;
    std::thread answer = AnswerWithReply(received);
    TIOPacket packet;
    Port.IOCommandSync(TIOCommand::iocWriteRead, static_cast<uint32_t>(Request.size()), Request,
                       static_cast<uint32_t>(Reply.size()), 1, 0, &packet);
    answer.join();
    EXPECT_EQ(received, Request);
    EXPECT_EQ(packet.ReadIOResult, TIOResult::iorOK);
    EXPECT_EQ(packet.BufferToRead, Reply);
}

// The driver reads a reply in two steps (a fixed head, then the rest); a datagram socket drops
// what a receive does not take, so the port keeps the datagram for the second read.
TEST_F(UdpPort, AReplyReadInTwoStepsComesFromOneDatagram) {
    Open("localhost");
    BYTES received;
    std::thread answer = AnswerWithReply(received);
    TIOPacket head;
    Port.IOCommandSync(TIOCommand::iocWriteRead, static_cast<uint32_t>(Request.size()), Request, 9,
                       1, 0, &head);
    answer.join();
    TIOPacket rest;
    Port.IOCommandSync(TIOCommand::iocRead, 0, {}, static_cast<uint32_t>(Reply.size() - 9), 1, 0,
                       &rest);
    EXPECT_EQ(head.ReadIOResult, TIOResult::iorOK);
    EXPECT_EQ(rest.ReadIOResult, TIOResult::iorOK);
    EXPECT_EQ(ConcatenateBytes(head.BufferToRead, rest.BufferToRead), Reply);
}

}  // namespace
}  // namespace qorvil
