/*
 * Simulates Modbus slave devices that hold 4096 holding registers for each configured station and
 * serve them from a thread of their own, over TCP on the loopback address or over RTU on a pty
 * pair. Each request goes through Serve, which picks a fault for the current phase and runs the
 * request against the register image with Execute. Deliver then hands the built reply to the
 * transport's Send or Disconnect the way that fault says. The counters and trouble flags are
 * atomics because other threads read them while the device thread writes them. A concrete device's
 * constructor must call Start last, and its destructor must call Stop before closing anything the
 * thread uses.
 */
#include "chaosdevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "ptypair.h"
#include "scada/modbus/crc16utils.h"

namespace qorvil::soak {

namespace {

using namespace std::chrono_literals;

// Registers each station has, from address 0.
constexpr size_t StationRegisters = 4096;
// While misbehaving, the share of requests spoilt, in percent.
constexpr int FaultPercent = 40;
// Relative weights of the faults (in TFault order, None left out): a lost connection is rarer,
// since every one costs the master a reconnection.
constexpr std::array<int, FaultKinds - 1> FaultWeights{3, 2, 2, 2, 2, 2, 1};
// A wait for the rest of a request that has begun.
constexpr int RequestByteWaitMs = 200;
// The poll wait of an idle loop, which bounds how long the thread takes to notice Stop or a phase
// change when nothing arrives.
constexpr int IdleWaitMs = 20;

// True only when poll reports the descriptor readable; a timeout, a poll error or a hangup without
// data all give false. A limit of 0 makes it a check that does not wait.
bool WaitReadable(int Fd, int LimitMs) {
    pollfd watched{Fd, POLLIN, 0};
    return ::poll(&watched, 1, LimitMs) == 1 && (watched.revents & POLLIN) != 0;
}

// Exactly Count bytes into Bytes, each within the wait; false when the far end goes or stalls.
bool ReadExact(int Fd, uint8_t* Bytes, size_t Count) {
    size_t got = 0;
    while (got < Count) {
        // Each chunk gets its own 200 ms wait, so a sender that keeps going is never cut off, but
        // one that pauses that long is.
        if (!WaitReadable(Fd, RequestByteWaitMs)) return false;
        const ssize_t n = ::read(Fd, Bytes + got, Count - got);
        // A read of 0 (far end closed) or -1 ends the read with false.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void CloseFd(int& Fd) {
    if (Fd >= 0) ::close(Fd);
    // Setting -1 marks "no connection" for the other methods and makes a second call close
    // nothing.
    Fd = -1;
}

// Writes the low 16 bits big-endian; for example 0x1234 gives 0x12 then 0x34, and any higher bits
// are dropped.
void PutWord(BYTES& Bytes, uint32_t Word) {
    Bytes.push_back(static_cast<uint8_t>(Word >> 8));
    Bytes.push_back(static_cast<uint8_t>(Word & 0xFF));
}

uint16_t WordAt(const BYTES& Bytes, size_t At) {
    // at() throws std::out_of_range when the PDU is too short for the word.
    return static_cast<uint16_t>(Bytes.at(At) << 8 | Bytes.at(At + 1));
}

BYTES ExceptionPdu(uint8_t Function, uint8_t Code) {
    // For example function 3 with code 2 gives the two bytes 0x83, 0x02.
    return {static_cast<uint8_t>(Function | 0x80), Code};
}

}  // namespace

const char* FaultName(TFault Fault) {
    switch (Fault) {
        case TFault::None:
            return "none";
        case TFault::Silence:
            return "silence";
        case TFault::Garbage:
            return "garbage";
        case TFault::Cut:
            return "reply cut short";
        case TFault::Late:
            return "late reply";
        case TFault::WrongStation:
            return "reply from another station";
        case TFault::Exception:
            return "exception (device busy)";
        case TFault::Disconnect:
            return "connection or line lost";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// --- the device's behaviour ---------------------------------------------------------------------

TChaosDevice::TChaosDevice(TDeviceSetup Setup) : FSetup(std::move(Setup)), FRandom(FSetup.Seed) {
    // Every station starts with all registers 0. The generator is seeded from Setup.Seed, so one
    // seed gives the same fault sequence each time, and the first phase is a calm one of 2 to 6
    // seconds.
    for (const uint8_t station : FSetup.Stations) {
        FImages[station] = std::vector<uint16_t>(StationRegisters, 0);
    }
    FPhaseEnd = Clock::now() + std::chrono::seconds(Between(2, 6));
}

TChaosDevice::~TChaosDevice() = default;

void TChaosDevice::Start() {
    // Run is virtual; the thread starts only once the concrete object is built, so the override
    // and its members exist.
    FThread = std::thread([this] { Run(); });
}

void TChaosDevice::Stop() {
    // Run checks this flag on each pass. The base destructor does not join, and destroying a
    // joinable std::thread calls std::terminate, so concrete destructors must call Stop.
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
}

std::array<uint64_t, FaultKinds> TChaosDevice::Faults() const {
    std::array<uint64_t, FaultKinds> faults{};
    // Indexed by TFault value; index 0 counts requests served without a fault. Each counter is
    // loaded on its own, not as one snapshot.
    for (size_t i = 0; i < FaultKinds; ++i) faults[i] = FFaults[i].load();
    return faults;
}

uint64_t TChaosDevice::FaultsInjected() const {
    uint64_t total = 0;
    // Starts at 1 to leave out None.
    for (size_t i = 1; i < FaultKinds; ++i) total += FFaults[i].load();
    return total;
}

Clock::time_point TChaosDevice::TroubleEnded() const {
    if (FInTrouble.load()) return Clock::now();
    // Converts the stored tick count back; before any trouble has ended, that is the clock's
    // epoch.
    return Clock::time_point(Clock::duration(FTroubleEnded.load()));
}

void TChaosDevice::UpdatePhase() {
    const auto now = Clock::now();
    // Once calmed, the device behaves for good and FPhaseEnd is left as it is.
    if (FCalm.load()) {
        FMisbehaving = false;
        return;
    }
    if (now < FPhaseEnd) return;
    FMisbehaving = !FMisbehaving;
    // Entering a misbehaving phase (1 to 3 s) raises trouble at once. Leaving it (the calm phase
    // lasts 2 to 6 s) clears nothing; Serve ends the trouble at the next clean request.
    if (FMisbehaving) {
        FInTrouble.store(true);
        FPhaseEnd = now + std::chrono::milliseconds(Between(1000, 3000));
    } else {
        FPhaseEnd = now + std::chrono::milliseconds(Between(2000, 6000));
    }
}

TFault TChaosDevice::PickFault() {
    // Draws of 1 to 40 out of 100 are spoilt, so 40% of requests in a misbehaving phase are. The
    // weights sum to 14, so, for example, a disconnect hits 0.4 × 1/14, about 2.9% of them.
    if (!FMisbehaving || Between(1, 100) > FaultPercent) return TFault::None;
    std::discrete_distribution<int> kind(FaultWeights.begin(), FaultWeights.end());
    // The index 0 to 6 shifts by one onto Silence through Disconnect.
    return static_cast<TFault>(kind(FRandom) + 1);
}

TChaosDevice::TOutcome TChaosDevice::Serve(uint8_t Station, const BYTES& Pdu) {
    UpdatePhase();
    FRequests.fetch_add(1);
    TOutcome outcome;
    outcome.Fault = PickFault();
    outcome.ReplyStation = Station;
    FFaults[static_cast<size_t>(outcome.Fault)].fetch_add(1);
    // A clean request ends the trouble only in a calm phase, and it records the time; the 60% of
    // clean requests in a misbehaving phase leave it on.
    if (outcome.Fault != TFault::None) {
        FInTrouble.store(true);
    } else if (!FMisbehaving && FInTrouble.load()) {
        FTroubleEnded.store(Clock::now().time_since_epoch().count());
        FInTrouble.store(false);
    }
    bool apply = true;
    switch (outcome.Fault) {
        case TFault::Exception:
            // Returned before Execute runs, so an exception never changes the image.
            outcome.ReplyPdu = ExceptionPdu(Pdu.at(0), 0x06);
            return outcome;
        case TFault::WrongStation:
            // A reply meant for, or coming from, another station: this one took nothing.
            outcome.ReplyStation = static_cast<uint8_t>(Station + 16);
            apply = false;
            break;
        case TFault::Silence:
        case TFault::Garbage:
        case TFault::Disconnect:
            // Either the request or the reply was lost.
            apply = Between(0, 1) == 1;
            break;
        case TFault::None:
        case TFault::Cut:
        case TFault::Late:
            break;
    }
    // Runs even when nothing is applied, so the reply PDU is still the normal one.
    outcome.ReplyPdu = Execute(Station, Pdu, apply);
    return outcome;
}

BYTES TChaosDevice::Execute(uint8_t Station, const BYTES& Pdu, bool Apply) {
    // at() requires Station to be one of Setup.Stations.
    std::vector<uint16_t>& image = FImages.at(Station);
    const uint8_t function = Pdu.at(0);
    auto inImage = [&](uint32_t First, uint32_t Count) {
        // The sum is done in 32 bits so it cannot wrap. First 4000 with count 100 gives 4100 >
        // 4096, which is rejected; a count of 0 is rejected too.
        return Count >= 1 && First + Count <= image.size();
    };
    switch (function) {
        case 3: {
            // The PDU must be exactly function, address and count. A count of 0 passes the 125
            // check and then fails inImage with 0x02.
            if (Pdu.size() != 5) return ExceptionPdu(function, 0x03);
            const uint16_t first = WordAt(Pdu, 1);
            const uint16_t count = WordAt(Pdu, 3);
            if (count > 125) return ExceptionPdu(function, 0x03);
            if (!inImage(first, count)) return ExceptionPdu(function, 0x02);
            // The byte count fits a byte because the count is at most 125, so at most 250 bytes.
            BYTES reply{function, static_cast<uint8_t>(2 * count)};
            for (uint32_t i = 0; i < count; ++i) PutWord(reply, image[first + i]);
            return reply;
        }
        case 6: {
            if (Pdu.size() != 5) return ExceptionPdu(function, 0x03);
            const uint16_t address = WordAt(Pdu, 1);
            if (!inImage(address, 1)) return ExceptionPdu(function, 0x02);
            if (Apply) {
                image[address] = WordAt(Pdu, 3);
                FSetup.OnWrite(Station, address, {image[address]});
            }
            // The normal reply to a single write is the request echoed.
            return Pdu;
        }
        case 16: {
            if (Pdu.size() < 6) return ExceptionPdu(function, 0x03);
            const uint16_t first = WordAt(Pdu, 1);
            const uint16_t count = WordAt(Pdu, 3);
            // Layout: function, first address, count, byte count, then the words. For a count of 2
            // the byte count must be 4 and the PDU 10 bytes; 123 words make 252 bytes.
            if (count < 1 || count > 123 || Pdu.at(5) != 2 * count || Pdu.size() != 6U + 2 * count)
                return ExceptionPdu(function, 0x03);
            if (!inImage(first, count)) return ExceptionPdu(function, 0x02);
            if (Apply) {
                std::vector<uint16_t> words;
                for (uint32_t i = 0; i < count; ++i) words.push_back(WordAt(Pdu, 6 + 2 * i));
                std::copy(words.begin(), words.end(), image.begin() + first);
                FSetup.OnWrite(Station, first, words);
            }
            // The reply is function, first address and count.
            return BYTES(Pdu.begin(), Pdu.begin() + 5);
        }
        default:
            return ExceptionPdu(function, 0x01);
    }
}

void TChaosDevice::Deliver(TFault Fault, const BYTES& Frame) {
    switch (Fault) {
        case TFault::None:
        case TFault::WrongStation:
        case TFault::Exception:
            Send(Frame);
            return;
        case TFault::Silence:
            return;
        case TFault::Garbage: {
            // Between 3 and 24 random bytes, unrelated to the frame.
            BYTES garbage(static_cast<size_t>(Between(3, 24)));
            for (uint8_t& byte : garbage) byte = static_cast<uint8_t>(Between(0, 255));
            Send(garbage);
            return;
        }
        case TFault::Cut:
            // The first half, rounded down; a 12-byte frame sends 6 bytes.
            Send(BYTES(Frame.begin(), Frame.begin() + static_cast<ptrdiff_t>(Frame.size() / 2)));
            return;
        case TFault::Late:
            // Sleeps past the master's timeout so the master has already given up. The sleep
            // blocks the thread, so later requests queue meanwhile.
            std::this_thread::sleep_for(FSetup.MasterTimeout +
                                        std::chrono::milliseconds(Between(30, 200)));
            if (!MasterTalking()) Send(Frame);
            return;
        case TFault::Disconnect:
            Disconnect();
            LineDown();
            return;
    }
}

// --- Modbus TCP ----------------------------------------------------------------------------------

TTcpChaosDevice::TTcpChaosDevice(TDeviceSetup Setup) : TChaosDevice(std::move(Setup)) {
    // The address stays zeroed except family and host, so the port is 0 and bind takes a free one;
    // getsockname then reads which port it was.
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FListener < 0 ||
        ::bind(FListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FListener, 4) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        CloseFd(FListener);
        // Thrown before Start, so no thread is running.
        throw std::runtime_error("the TCP device cannot listen on 127.0.0.1");
    }
    FPort = ntohs(address.sin_port);
    Start();
}

TTcpChaosDevice::~TTcpChaosDevice() {
    // The thread is stopped before the descriptors it reads are closed.
    Stop();
    CloseFd(FConnection);
    CloseFd(FListener);
}

void TTcpChaosDevice::Run() {
    while (!Stopping()) {
        UpdatePhase();
        if (FConnection < 0) {
            // The listener is polled only while there is no connection, so a second master waits
            // in the backlog. A failed accept4 leaves -1 and is tried again.
            if (WaitReadable(FListener, IdleWaitMs)) {
                FConnection = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
            }
            continue;
        }
        if (WaitReadable(FConnection, IdleWaitMs)) ServeOneRequest();
    }
}

void TTcpChaosDevice::ServeOneRequest() {
    uint8_t head[7];
    if (!ReadExact(FConnection, head, sizeof head)) return Drop();
    // MBAP header: transaction id in bytes 0–1, protocol id in bytes 2–3 (must be 0), a length in
    // bytes 4–5 that counts the unit id plus the PDU, and the unit id in byte 6. Lengths 2 to 254
    // give a PDU of 1 to 253 bytes; for example 6 gives 5.
    const uint16_t length = static_cast<uint16_t>(head[4] << 8 | head[5]);
    if (head[2] != 0 || head[3] != 0 || length < 2 || length > 254) return Drop();
    BYTES pdu(length - 1U);
    if (!ReadExact(FConnection, pdu.data(), pdu.size())) return Drop();
    const TOutcome outcome = Serve(head[6], pdu);
    // The reply echoes the transaction id, and its length counts the reply station plus the reply
    // PDU.
    BYTES frame{head[0], head[1], 0, 0};
    PutWord(frame, static_cast<uint32_t>(outcome.ReplyPdu.size() + 1));
    frame.push_back(outcome.ReplyStation);
    frame.insert(frame.end(), outcome.ReplyPdu.begin(), outcome.ReplyPdu.end());
    Deliver(outcome.Fault, frame);
}

// The master went or sent what no Modbus TCP request is: the connection is closed.
void TTcpChaosDevice::Drop() {
    CloseFd(FConnection);
    LineDown();
}

void TTcpChaosDevice::Send(const BYTES& Bytes) {
    // Does nothing once the connection is gone. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    if (FConnection >= 0) ::send(FConnection, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
}

// Half the time an orderly close, half the time a reset.
void TTcpChaosDevice::Disconnect() {
    if (FConnection < 0) return;
    if (Between(0, 1) == 1) {
        // Linger on with a time of 0 makes close send a reset instead of an orderly close.
        const linger abort{1, 0};
        ::setsockopt(FConnection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    CloseFd(FConnection);
}

// --- Modbus RTU ----------------------------------------------------------------------------------

TRtuChaosDevice::TRtuChaosDevice(TDeviceSetup Setup, const std::string& PortLink)
    : TChaosDevice(std::move(Setup)),
      FLine(std::make_unique<test::TPtyPair>(PortLink)),
      FPeer(std::make_unique<test::TPeerEnd>(FLine->PeerEnd())) {
    // FLine is declared before FPeer, so the peer end is taken from a line that already exists.
    Start();
}

TRtuChaosDevice::~TRtuChaosDevice() { Stop(); }

const std::string& TRtuChaosDevice::PortEnd() const { return FLine->PortEnd(); }

void TRtuChaosDevice::Run() {
    while (!Stopping()) {
        UpdatePhase();
        if (WaitReadable(FPeer->Handle(), IdleWaitMs)) ServeOneRequest();
    }
}

// Reads one request frame by the lengths its function gives; a frame that is not one of ours or
// fails its CRC is dropped with whatever follows it on the line.
void TRtuChaosDevice::ServeOneRequest() {
    BYTES frame(2);
    if (!ReadExact(FPeer->Handle(), frame.data(), 2)) return DrainInput();
    size_t rest = 0;
    // Byte 0 is the station and byte 1 the function. Functions 3 and 6 have four more bytes plus a
    // 2-byte CRC. Function 16 first needs address, count and byte count, and then the byte count
    // plus the CRC; two registers give a byte count of 4 and a 13-byte frame.
    switch (frame[1]) {
        case 3:
        case 6:
            rest = 6;
            break;
        case 16: {
            frame.resize(7);
            if (!ReadExact(FPeer->Handle(), frame.data() + 2, 5)) return DrainInput();
            rest = frame[6] + 2U;
            break;
        }
        default:
            return DrainInput();
    }
    const size_t head = frame.size();
    frame.resize(head + rest);
    if (!ReadExact(FPeer->Handle(), frame.data() + head, rest) || !Test_CRC(frame))
        return DrainInput();
    const uint8_t station = frame[0];
    // Returns without draining, since a well-formed frame left nothing stray on the line.
    if (!Serves(station)) return;  // another device's request on the shared line
    // The PDU passed on leaves out the station byte and the two CRC bytes.
    const TOutcome outcome = Serve(station, BYTES(frame.begin() + 1, frame.end() - 2));
    BYTES reply{outcome.ReplyStation};
    reply.insert(reply.end(), outcome.ReplyPdu.begin(), outcome.ReplyPdu.end());
    // Two bytes are reserved at the end for Calcul_CRC.
    reply.resize(reply.size() + 2);
    Calcul_CRC(reply);
    Deliver(outcome.Fault, reply);
}

void TRtuChaosDevice::DrainInput() {
    uint8_t chunk[256];
    // Discards input until 5 ms pass with nothing, or a read fails, so the next read starts at a
    // frame boundary.
    while (WaitReadable(FPeer->Handle(), 5) && ::read(FPeer->Handle(), chunk, sizeof chunk) > 0) {
    }
}

void TRtuChaosDevice::Send(const BYTES& Bytes) { FPeer->Send(Bytes); }

// The line is pulled and plugged back: a new pair under the same link name. The master's port
// finds its device gone and opens it again by itself.
void TRtuChaosDevice::Disconnect() {
    // The old peer end is released before the line is replugged, and a new one is taken from the
    // replugged line.
    FPeer.reset();
    FLine->Replug();
    FPeer = std::make_unique<test::TPeerEnd>(FLine->PeerEnd());
}

// Any unread byte from the master counts as a new request having begun.
bool TRtuChaosDevice::MasterTalking() { return WaitReadable(FPeer->Handle(), 0); }

}  // namespace qorvil::soak
