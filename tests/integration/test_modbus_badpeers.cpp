// The Modbus drivers on the real ports against peers of the test's own that do what a correct
// device never does: answer for another station or function, garble, cut short, pad, trickle or
// delay a reply, stay silent, break or refuse the connection, or vanish with the serial line.
// Each case shows the driver's result, that the memory image kept its values and stamps (or took
// those of a reply that was good after all), and that the next normal poll is served.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hexbytes.h"
#include "mainthreadpump.h"
#include "modbusimage.h"
#include "modbustags.h"
#include "ptypair.h"
#include "scada/modbus/crc16utils.h"
#include "scada/modbus/modbusserial.h"
#include "scada/modbus/modbustcp.h"
#include "scada/ports/serialport.h"
#include "scada/ports/tcp_udpport.h"
#include "scada/tags/plctagnumber.h"
#include "tcppeer.h"

namespace qorvil {
namespace {

using namespace std::chrono_literals;
using IO = TProtocolIOResult;
using test::Hex;
using test::ImageOf;
using test::PumpMainThreadUntil;
using test::TAnswer;
using test::TImage;

constexpr uint8_t Station = 1;
// The port's limit (ms): generous while the peer answers, so that a loaded machine does not turn
// an answer into a time-out; short where the peer's silence is the point, as every silence costs
// a few of these.
constexpr int32_t AnswerTimeout = 500;
constexpr int32_t SilenceTimeout = 100;

// The reply of the normal poll, and the values it leaves in the image.
const char* const NormalReply = "03 04 00 01 00 02";
const std::vector<double> NormalValues{1, 2};

// One case: what the link or the peer does, and what the driver must make of it.
template <class Wire>
struct TBadPeerCase {
    const char* Name;
    // Brings the link into the case's state before the read; none: nothing to do.
    std::function<void(Wire&)> Before;
    // What the peer does with the request; none: the request never reaches the peer.
    std::function<void(Wire&, const BYTES& Request)> Answer;
    IO Expected;
    // The values a reply that was good after all leaves in the image; empty: the image must not
    // change at all.
    std::vector<double> Image;
    // What happens after the read and before the next normal poll (bytes that come late, the
    // peer coming back); none: nothing.
    std::function<void(Wire&, const BYTES& Request)> After;
    // The peer leaves the read waiting for what never comes: the port has its short limit.
    bool Silent = false;
};

template <class Wire>
auto Replies(const char* Pdu, uint8_t From = Station) {
    return [=](Wire& W, const BYTES& Request) { W.Send(Wire::Frame(Request, From, Hex(Pdu))); };
}

template <class Wire>
void Silence(Wire&, const BYTES&) {}

// --- Modbus TCP on the TCP port, against a raw TCP peer --------------------------------------

struct TTcpWire {
    using Driver = TModBusTCPDriver;
    static constexpr const char* Name = "Tcp";
    static constexpr size_t RequestLength = 12;  // header, unit and a read of two registers

    // An answer numbered as Request.
    static BYTES Frame(const BYTES& Request, uint8_t Unit, const BYTES& Pdu) {
        const auto length = static_cast<uint16_t>(Pdu.size() + 1);
        BYTES frame{Request.at(0),
                    Request.at(1),
                    0,
                    0,
                    static_cast<uint8_t>(length >> 8),
                    static_cast<uint8_t>(length & 0xFF),
                    Unit};
        frame.insert(frame.end(), Pdu.begin(), Pdu.end());
        return frame;
    }

    bool Open() {
        Port.SetHost("127.0.0.1");
        Port.SetPort(Peer.Port());
        Port.SetTimeout(AnswerTimeout);
        Port.SetReconnectInterval(SilenceTimeout);
        Port.SetActive(true);
        return Reconnect();
    }
    // The port's limit can change only while it is closed: it connects anew.
    bool UseTimeout(int32_t Timeout) {
        if (Port.Timeout() == Timeout) return true;
        Port.SetActive(false);
        Port.SetTimeout(Timeout);
        Port.SetActive(true);
        return Reconnect();
    }
    // The port connects by itself; the peer takes the connection.
    bool Reconnect() {
        return Peer.Accept() && PumpMainThreadUntil([this] { return Port.ReallyActive(); });
    }
    BYTES ReceiveRequest() { return Peer.Receive(RequestLength); }
    void Send(const BYTES& Bytes) { Peer.Send(Bytes); }
    // Whether the port's socket has taken every byte the peer sent.
    bool Arrived() { return Peer.Delivered(); }
    // After the peer has gone: the port learns of it in its next exchange; whether its
    // reconnection then fails with Error.
    bool ReconnectionFailsWith(int Error) {
        TIOPacket ignored;
        Port.IOCommandSync(TIOCommand::iocWriteRead, 1, {0x00}, 1, 0, 0, &ignored);
        return PumpMainThreadUntil(
            [&] { return !Port.ReallyActive() && Port.LastOSErrorNumber() == Error; });
    }

    static std::vector<TBadPeerCase<TTcpWire>> ReplyCases();
    static std::vector<TBadPeerCase<TTcpWire>> LinkCases();

    test::TTcpPeer Peer;
    TTCP_UDPPort Port{nullptr};
    // Sent in front of the answer of the next normal poll.
    BYTES AheadOfNextAnswer;
};

// A reply to an earlier request that comes right in front of the answer to the current one:
// only its transaction identifier tells them apart.
std::vector<TBadPeerCase<TTcpWire>> TTcpWire::ReplyCases() {
    return {
        {"a late reply in front of the next answer",
         {},
         Silence<TTcpWire>,
         IO::ioEmptyPacket,
         {},
         [](TTcpWire& W, const BYTES& Request) {
             W.AheadOfNextAnswer = Frame(Request, Station, Hex("03 04 00 6F 00 DE"));
         },
         true},
    };
}

std::vector<TBadPeerCase<TTcpWire>> TTcpWire::LinkCases() {
    auto breaksOff = [](void (test::TTcpPeer::*End)()) {
        return [End](TTcpWire& W, const BYTES& Request) {
            const BYTES reply = Frame(Request, Station, Hex("03 04 00 07 00 07"));
            W.Send(BYTES(reply.begin(), reply.begin() + 4));
            (W.Peer.*End)();
        };
    };
    auto reconnects = [](TTcpWire& W, const BYTES&) { EXPECT_TRUE(W.Reconnect()); };
    return {
        {"a peer that closes in the middle of a reply",
         {},
         breaksOff(&test::TTcpPeer::CloseConnection),
         IO::ioEmptyPacket,
         {},
         reconnects},
        {"a peer that resets in the middle of a reply",
         {},
         breaksOff(&test::TTcpPeer::ResetConnection),
         IO::ioEmptyPacket,
         {},
         reconnects},
        // The listener goes first, so that the port's reconnection finds none.
        {"a refused connection",
         [](TTcpWire& W) {
             W.Peer.StopListening();
             W.Peer.CloseConnection();
             EXPECT_TRUE(W.ReconnectionFailsWith(ECONNREFUSED));
         },
         {},
         IO::ioNullDriver,
         {},
         [](TTcpWire& W, const BYTES&) {
             W.Peer.Listen(W.Peer.Port());
             EXPECT_TRUE(W.Reconnect());
         }},
        // The accept queue is full before the connection goes, so that the port's reconnection
        // hangs until its time limit.
        {"a connect that times out",
         [](TTcpWire& W) {
             W.Peer.FillBacklog();
             W.Peer.CloseConnection();
             EXPECT_TRUE(W.ReconnectionFailsWith(ETIMEDOUT));
         },
         {},
         IO::ioNullDriver,
         {},
         [](TTcpWire& W, const BYTES&) {
             W.Peer.ReleaseBacklog();
             EXPECT_TRUE(W.Reconnect());
         }},
    };
}

// --- Modbus RTU on the serial port, against the far end of a pty pair -------------------------

struct TRtuWire {
    using Driver = TModBusRTUDriver;
    static constexpr const char* Name = "Rtu";
    static constexpr size_t RequestLength = 8;  // station, read of two registers, CRC

    static BYTES Frame(const BYTES& /*Request*/, uint8_t From, const BYTES& Pdu) {
        BYTES frame{From};
        frame.insert(frame.end(), Pdu.begin(), Pdu.end());
        frame.resize(frame.size() + 2);
        Calcul_CRC(frame);
        return frame;
    }

    bool Open() {
        Plug();
        Port.SetCOMPort(Line->PortEnd());
        Port.SetTimeout(AnswerTimeout);
        Port.SetWriteReadDelay(0);
        Port.SetActive(true);
        return Port.Active();
    }
    // The port's limit can change only while it is closed: it opens the line anew.
    bool UseTimeout(int32_t Timeout) {
        if (Port.Timeout() == Timeout) return true;
        Port.SetActive(false);
        Port.SetTimeout(Timeout);
        Port.SetActive(true);
        return Port.Active();
    }
    // A new line in place of the old one, and the port on it.
    bool Reconnect() {
        Port.SetActive(false);
        Plug();
        Port.SetCOMPort(Line->PortEnd());
        Port.SetActive(true);
        return Port.Active();
    }
    BYTES ReceiveRequest() { return Peer->Receive(RequestLength); }
    void Send(const BYTES& Bytes) { Peer->Send(Bytes); }
    // Whether bytes the peer sent wait at the port's end of the line.
    bool Arrived() {
        pollfd waiting{Watcher.Get(), POLLIN, 0};
        return ::poll(&waiting, 1, test::PeerWaitMs) == 1;
    }

    static std::vector<TBadPeerCase<TRtuWire>> ReplyCases();
    static std::vector<TBadPeerCase<TRtuWire>> LinkCases();

    // The port's end is also opened by the test, before the port: it shows what waits there
    // without taking it.
    void Plug() {
        Peer.reset();
        Watcher.Reset();
        Line = std::make_unique<test::TPtyPair>();
        Watcher.Reset(::open(Line->PortEnd().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(Watcher.Valid());
        Peer = std::make_unique<test::TPeerEnd>(Line->PeerEnd());
    }

    std::unique_ptr<test::TPtyPair> Line;
    test::TFd Watcher;
    std::unique_ptr<test::TPeerEnd> Peer;
    TSerialPortDriver Port{nullptr};
    // Always empty: nothing in an RTU reply tells which request it answers.
    BYTES AheadOfNextAnswer;
};

std::vector<TBadPeerCase<TRtuWire>> TRtuWire::ReplyCases() {
    return {
        {"a bad CRC",
         {},
         [](TRtuWire& W, const BYTES& Request) {
             BYTES reply = Frame(Request, Station, Hex("03 04 00 07 00 07"));
             reply.back() ^= 0x01;
             W.Send(reply);
         },
         IO::ioCommError,
         {},
         {}},
    };
}

std::vector<TBadPeerCase<TRtuWire>> TRtuWire::LinkCases() {
    return {
        // The port notices the loss by itself (its watch of the line, or the exchange that meets
        // it); from then on the driver does not touch the line.
        {"the line vanishing",
         [](TRtuWire& W) {
             W.Line->Unplug();
             EXPECT_TRUE(PumpMainThreadUntil([&] { return !W.Port.ReallyActive(); }));
         },
         {},
         IO::ioNullDriver,
         {},
         [](TRtuWire& W, const BYTES&) { EXPECT_TRUE(W.Reconnect()); }},
    };
}

// --- cases of both framings ------------------------------------------------------------------

template <class Wire>
std::vector<TBadPeerCase<Wire>> CommonReplyCases() {
    return {
        {"another station", {}, Replies<Wire>("03 04 00 07 00 07", 9), IO::ioCommError, {}, {}},
        {"another function", {}, Replies<Wire>("04 04 00 07 00 07"), IO::ioCommError, {}, {}},
        {"an exception with an unknown code", {}, Replies<Wire>("83 09"), IO::ioCommError, {}, {}},
        {"a reply cut short",
         {},
         [](Wire& W, const BYTES& Request) {
             BYTES reply = Wire::Frame(Request, Station, Hex("03 04 00 07 00 07"));
             reply.resize(reply.size() - 2);
             W.Send(reply);
         },
         IO::ioTimeOut,
         {},
         {},
         true},
        {"trailing bytes after a reply",
         {},
         [](Wire& W, const BYTES& Request) {
             BYTES reply = Wire::Frame(Request, Station, Hex("03 04 00 05 00 06"));
             reply.insert(reply.end(), {0xEE, 0xEE, 0xEE});
             W.Send(reply);
         },
         IO::ioOk,
         {5, 6},
         {}},
        {"bytes that trickle in",
         {},
         [](Wire& W, const BYTES& Request) {
             const BYTES reply = Wire::Frame(Request, Station, Hex("03 04 00 03 00 04"));
             for (size_t at = 0; at < reply.size(); at += 2) {
                 const size_t end = std::min(at + 2, reply.size());
                 W.Send(BYTES(reply.begin() + static_cast<ptrdiff_t>(at),
                              reply.begin() + static_cast<ptrdiff_t>(end)));
                 std::this_thread::sleep_for(15ms);
             }
         },
         IO::ioOk,
         {3, 4},
         {}},
        {"silence", {}, Silence<Wire>, IO::ioEmptyPacket, {}, {}, true},
        // The next poll must not take the late reply for its answer.
        {"a reply after its request timed out",
         {},
         Silence<Wire>,
         IO::ioEmptyPacket,
         {},
         [](Wire& W, const BYTES& Request) {
             W.Send(Wire::Frame(Request, Station, Hex("03 04 00 6F 00 DE")));
             EXPECT_TRUE(W.Arrived()) << "the late reply did not reach the port";
         },
         true},
    };
}

// Holding registers 10 and 11 of the station are in the image and never due, so the scan thread
// stays quiet and every exchange is one the test makes.
template <class Wire>
class ModbusBadPeer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Link.Open());
        Bus.SetReadSomethingAlways(false);
        Bus.SetCommPort(&Link.Port);
        for (const uint32_t address : {10U, 11U}) {
            Tags.push_back(test::NumberTagOn(
                Bus, {.Station = Station, .Address = address, .RefreshTime = 100000000}));
        }
    }

    void TearDown() override {
        Tags.clear();
        test::DrainMainThread(std::chrono::milliseconds(1));
    }

    TImage Image() { return ImageOf(Bus.StationRecord(Station)->Registers); }

    TAnswer Read() {
        TAnswer answer;
        TTagRec rec;
        rec.Station = Station;
        rec.ReadFunction = 3;
        rec.Address = 10;
        rec.Size = 2;
        rec.CallBack = TTagCommandCallBack(&answer, &TAnswer::On);
        Bus.Read(rec);
        return answer;
    }

    // A read while the peer answers its request with Answer; Request gets what the peer received.
    TAnswer ReadWhilePeer(const std::function<void(Wire&, const BYTES&)>& Answer, BYTES& Request) {
        std::thread peer([&] {
            Request = Link.ReceiveRequest();
            if (Request.size() != Wire::RequestLength) {
                ADD_FAILURE() << "the request did not reach the peer";
                return;
            }
            Answer(Link, Request);
        });
        const TAnswer answer = Read();
        peer.join();
        return answer;
    }

    void ExpectNormalPollSucceeds() {
        BYTES request;
        const TAnswer answer = ReadWhilePeer(
            [](Wire& W, const BYTES& Request) {
                BYTES bytes = std::exchange(W.AheadOfNextAnswer, {});
                const BYTES reply = Wire::Frame(Request, Station, Hex(NormalReply));
                bytes.insert(bytes.end(), reply.begin(), reply.end());
                W.Send(bytes);
            },
            request);
        EXPECT_EQ(answer.Result, IO::ioOk) << "the next normal poll";
        EXPECT_EQ(answer.Values, NormalValues);
        EXPECT_EQ(Image().Values, NormalValues);
    }

    void Run(const std::vector<TBadPeerCase<Wire>>& Cases) {
        ExpectNormalPollSucceeds();
        for (const TBadPeerCase<Wire>& c : Cases) {
            SCOPED_TRACE(c.Name);
            ASSERT_TRUE(Link.UseTimeout(c.Silent ? SilenceTimeout : AnswerTimeout));
            if (c.Before) c.Before(Link);
            const TImage before = Image();
            BYTES request;
            const TAnswer answer = c.Answer ? ReadWhilePeer(c.Answer, request) : Read();
            EXPECT_EQ(answer.Result, c.Expected);
            if (c.Image.empty()) {
                EXPECT_TRUE(answer.Values.empty());
                EXPECT_EQ(Image(), before);
            } else {
                EXPECT_EQ(answer.Values, c.Image);
                EXPECT_EQ(Image().Values, c.Image);
            }
            EXPECT_FALSE(Link.Port.Locked());
            // Still on the same connection or line: what comes late after a silence must meet
            // the port that timed out, not a reopened one.
            if (c.After) c.After(Link, request);
            ExpectNormalPollSucceeds();
        }
    }

    Wire Link;
    typename Wire::Driver Bus;
    std::vector<std::unique_ptr<TPLCTagNumber>> Tags;
};

using Wires = testing::Types<TTcpWire, TRtuWire>;
TYPED_TEST_SUITE(ModbusBadPeer, Wires, test::TTypeNames);

TYPED_TEST(ModbusBadPeer, RepliesThatAnswerNothingLeaveTheImage) {
    std::vector<TBadPeerCase<TypeParam>> cases = CommonReplyCases<TypeParam>();
    for (auto& c : TypeParam::ReplyCases()) cases.push_back(std::move(c));
    this->Run(cases);
}

TYPED_TEST(ModbusBadPeer, ALostLinkLeavesTheImageAndTheDriverCarriesOnOnceItIsBack) {
    this->Run(TypeParam::LinkCases());
}

}  // namespace
}  // namespace qorvil
