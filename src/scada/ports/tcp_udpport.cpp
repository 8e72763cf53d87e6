#include "tcp_udpport.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <thread>

#include "common/exceptions.h"
#include "common/hsutils.h"
#include "common/mainthread.h"
#include "scada/ports/messages.h"

namespace qorvil {

namespace {

constexpr int SocketBufferSize = 16384;

std::string TrimBlanks(const std::string& Text) {
    const size_t first = Text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = Text.find_last_not_of(" \t");
    return Text.substr(first, last - first + 1);
}

// One part of a dotted address: one to three decimal digits. Signs, blanks inside the address
// and other bases are refused, so that the address connected to is the one the user reads.
std::optional<uint8_t> ParseOctet(const std::string& Part) {
    if (Part.empty() || Part.size() > 3) return std::nullopt;
    int value = 0;
    for (const char c : Part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    return static_cast<uint8_t>(value);
}

// A host address: four parts, the first and the last neither 0 nor 255. Blanks around the whole
// address are allowed (the stored name keeps them).
std::optional<std::array<uint8_t, 4>> ParseIPv4(const std::string& Text) {
    const std::vector<std::string> parts =
        ExplodeString(".", TrimBlanks(Text), std::numeric_limits<int>::max());
    if (parts.size() != 4) return std::nullopt;
    std::array<uint8_t, 4> ip{};
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::optional<uint8_t> octet = ParseOctet(parts[i]);
        if (!octet) return std::nullopt;
        ip[i] = *octet;
    }
    const auto isNetworkOrBroadcast = [](uint8_t Octet) { return Octet == 0 || Octet == 255; };
    if (isNetworkOrBroadcast(ip.front()) || isNetworkOrBroadcast(ip.back())) return std::nullopt;
    return ip;
}

bool IsDigitsAndDots(const std::string& Text) {
    return Text.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host name as names are written: labels of 1 to 63 letters, digits and hyphens, not beginning
// or ending with a hyphen, joined by dots; 253 characters at most.
bool IsHostName(const std::string& Text) {
    if (Text.empty() || Text.size() > 253) return false;
    for (const std::string& label : ExplodeString(".", Text, std::numeric_limits<int>::max())) {
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return IsAsciiLetterOrDigit(c) || c == '-'; })) {
            return false;
        }
    }
    return true;
}

// A dotted IPv4 address of a host, or a host name. Text of digits and dots only is an address
// and must be a valid one: "10.0.0" is a mistyped address, not a name.
bool IsHostAddressOrName(const std::string& Text) {
    const std::string host = TrimBlanks(Text);
    if (IsDigitsAndDots(host)) return ParseIPv4(host).has_value();
    return IsHostName(host);
}

// The first half of an exchange found the connection broken and closed it. The second half
// then has no socket: it is not attempted, like a half on a port that is not ready, so the loss
// is reported once and not again as an error of a socket that no longer exists.
void MarkHalfNotDone(TIOResult& Result) { Result = TIOResult::iorNotReady; }

struct TTransferred {
    uint32_t Bytes = 0;
    uint32_t Attempts = 0;
};

// Moves Wanted bytes, Once(bytes done so far) moving the next ones. A call that moves nothing
// costs one of Allowed attempts, unless ConnectionStands finds the connection broken, which
// ends the transfer at once; bytes that do move never cost an attempt.
template <class TOnce, class TStands>
TTransferred TransferAll(uint32_t Wanted, uint32_t Allowed, TOnce Once, TStands ConnectionStands) {
    TTransferred done;
    while (done.Bytes < Wanted && done.Attempts < Allowed) {
        const int n = Once(done.Bytes);
        if (n > 0) {
            done.Bytes += static_cast<uint32_t>(n);
        } else if (ConnectionStands()) {
            ++done.Attempts;
        } else {
            break;
        }
    }
    return done;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Port

TTCP_UDPPort::TTCP_UDPPort(TComponent* AOwner)
    : TCommPortDriver(AOwner),
      FConnectThread(
          std::make_unique<TConnectThread>(TConnectEvent(this, &TTCP_UDPPort::CheckSocket),
                                           TConnectEvent(this, &TTCP_UDPPort::ConnectSocket),
                                           TConnectEvent(this, &TTCP_UDPPort::CloseMySocket),
                                           TConnectEvent(this, &TTCP_UDPPort::ReconnectSocket))) {
    FConnectThread->WakeUp();
}

TTCP_UDPPort::~TTCP_UDPPort() {
    // ShutdownPort frees the base's event thread, through which the connection thread raises
    // its events; so the connection thread is barred from raising any before that starts.
    {
        std::lock_guard lock(FConnectEventsCS);
        FEventsMuted = true;
    }
    ShutdownPort();
    FConnectThread.reset();  // ends the thread, which closes the socket on its way out
}

// --- properties ------------------------------------------------------------------------------

std::string TTCP_UDPPort::Host() const {
    std::lock_guard lock(FHostCS);
    return FHostName;
}

void TTCP_UDPPort::SetHost(const std::string& Target) {
    DoExceptionInActive();
    const std::string trimmed = TrimBlanks(Target);
    std::lock_guard lock(FHostCS);
    if (trimmed == FHostName) return;
    if (trimmed.empty()) {
        FHostName.clear();
        return;
    }
    if (Target == FHostName) return;
    if (!IsHostAddressOrName(Target)) {
        throw Exception(FillMessage(SInvalidIPv4Address, {Target}));
    }
    FHostName = Target;
}

void TTCP_UDPPort::SetPort(int32_t V) {
    DoExceptionInActive();
    if (V < 1 || V > 65535) throw Exception(SPortOutOfRange);
    FPortNumber.store(V);
}

void TTCP_UDPPort::SetTimeout(int32_t V) {
    DoExceptionInActive();
    FTimeout.store(V);
}

void TTCP_UDPPort::SetPortType(TPortType V) {
    DoExceptionInActive();
    FPortType.store(V);
}

void TTCP_UDPPort::SetExclusiveDevice(bool V) {
    if (IsLoading()) {
        FExclusiveReaded = V;
    } else {
        FExclusiveDevice = V;
    }
}

void TTCP_UDPPort::SetEnableAutoReconnect(bool V) {
    FConnectThread->SetAutoReconnect(V);
    if (!V) FConnectThread->Post(TConnectThread::StopAutoReconnect);
}

bool TTCP_UDPPort::ReallyActive() { return FSocket.load() != InvalidSocket; }

void TTCP_UDPPort::DiscardInput() {
    FReceived.Clear();
    const TSocketId socket = FSocket.load();
    if (socket == InvalidSocket) return;
    // Bounded, so that a peer that keeps sending cannot hold the exchange lock. Nothing waiting
    // costs one receive that finds nothing.
    constexpr size_t MostToDiscard = 65536;
    for (size_t discarded = 0; discarded < MostToDiscard;) {
        const int got = Socket_RecvArrived(socket, FReceived.Space(), TReceivedBytes::Capacity);
        if (got <= 0) break;
        discarded += static_cast<size_t>(got);
    }
    FReceived.Clear();
}

void TTCP_UDPPort::Loaded() {
    FExclusiveDevice = FExclusiveReaded;
    TCommPortDriver::Loaded();
}

bool TTCP_UDPPort::ComSettingsOK() {
    const int32_t port = Port();
    return !Host().empty() && port >= 1 && port <= 65535;
}

// --- opening and closing -----------------------------------------------------------------------

void TTCP_UDPPort::PortStart(bool& Ok) {
    FConnectThread->Post(TConnectThread::Connect);
    Ok = true;
}

void TTCP_UDPPort::PortStop(bool& Ok) {
    // A port going away that others may use too leaves the closing to the connection thread,
    // which closes the socket when it ends.
    if (!IsDestroying() || FExclusiveDevice) FConnectThread->Post(TConnectThread::Disconnect);
    Ok = true;
}

void TTCP_UDPPort::DoPortOpenError(TObject* Sender) {
    DoReconnect();
    TCommPortDriver::DoPortOpenError(Sender);
}

void TTCP_UDPPort::DoPortDisconnected(TObject* Sender) {
    DoReconnect();
    TCommPortDriver::DoPortDisconnected(Sender);
}

void TTCP_UDPPort::DoReconnect() {
    if (FConnectThread) FConnectThread->Post(TConnectThread::NotifyDisconnect);
}

// A connection can end while nothing is exchanged (the peer reset it, or the keep-alive probes
// went unanswered): the check notices that too, so the loss is reported and the connection
// restored without waiting for the next exchange to stumble on it. A line in use is left to its
// exchanges, which meet the end themselves: the check acts only on a connection it has found
// ended twice in a row with no exchange in between.
void TTCP_UDPPort::CheckSocket(bool& Ok) {
    const TSocketId socket = FSocket.load();
    Ok = socket != InvalidSocket;
    if (!Ok || PortType() != TPortType::ptTCP) return;
    const TIdleEnd seen{socket, FExchanges.load()};
    if (!ConnectionEnded(socket)) {
        FEndSeen.reset();
    } else if (FEndSeen != seen) {
        FEndSeen = seen;
    } else {
        FEndSeen.reset();
        DropEndedConnection(socket);
        Ok = ReallyActive();
    }
}

void TTCP_UDPPort::DropEndedConnection(TSocketId Socket) {
    {
        // Under the exchange lock, the socket cannot be replaced or closed meanwhile; one that
        // was is left alone (its number may already belong to a new connection).
        std::lock_guard exchange(PIOCmdCS);
        if (FSocket.load() != Socket || !ConnectionEnded(Socket)) return;
        bool closed = false;
        CloseMySocket(closed);
    }
    RaiseFromConnectThread(&TTCP_UDPPort::CommPortDisconected);
}

void TTCP_UDPPort::ConnectSocket(bool& Ok) {
    Ok = false;
    const bool tcp = PortType() == TPortType::ptTCP;
    const TSocketKind kind = tcp ? TSocketKind::skStream : TSocketKind::skDatagram;
    // Resolved at every attempt, so that a device whose name moves to a new address is followed.
    const std::vector<TSocketAddress> peers =
        ResolveHost(TrimBlanks(Host()), static_cast<uint16_t>(Port()), kind);
    TSocketHandle socket;
    // Each address in the resolver's order, until one answers ("localhost" may be ::1 first
    // while the device listens on 127.0.0.1 only).
    for (const TSocketAddress& peer : peers) {
        socket = TSocketHandle::Open(kind, peer);
        if (!socket.Valid()) continue;
        SetLowLatencyOptions(socket.Get(), SocketBufferSize);
        if (tcp) SetDeadPeerDetection(socket.Get());
        if (Connect_With_Timeout(socket.Get(), peer, Timeout()) == 0 &&
            SetReceiveTimeLimit(socket.Get(), Timeout()) == 0) {
            break;
        }
        socket.Close();
    }
    if (!socket.Valid()) {
        RefreshLastOSError();
        ConnectFailed();
        return;
    }
    InstallSocket(std::move(socket));
    Ok = true;
    // Raised from this thread; the base hands it to the main thread and the linked drivers.
    RaiseFromConnectThread(&TTCP_UDPPort::CommPortOpened);
}

void TTCP_UDPPort::ConnectFailed() {
    bool closed = false;
    CloseMySocket(closed);
    RaiseFromConnectThread(&TTCP_UDPPort::CommPortOpenError);
}

// Every socket is closed and replaced under the exchange lock: an exchange in another thread
// keeps using the socket it found, and a closed descriptor number can be reused at once by an
// unrelated file, so it must not be closed under a running exchange.
void TTCP_UDPPort::InstallSocket(TSocketHandle Connected) {
    std::lock_guard exchange(PIOCmdCS);
    // A connect request on a port already connected replaces the connection; the older socket
    // is closed rather than leaked.
    TSocketHandle older(FSocket.exchange(Connected.Release()));
}

void TTCP_UDPPort::CloseMySocket(bool& Closed) {
    Closed = false;
    std::lock_guard exchange(PIOCmdCS);
    FReceived.Clear();
    TSocketHandle taken(FSocket.exchange(InvalidSocket));
    taken.Close();
    Closed = true;
}

void TTCP_UDPPort::ReconnectSocket(bool& Ok) {
    CloseMySocket(Ok);
    ConnectSocket(Ok);
}

void TTCP_UDPPort::RaiseFromConnectThread(void (TCommPortDriver::*Raise)()) {
    std::lock_guard lock(FConnectEventsCS);
    if (!FEventsMuted) (this->*Raise)();
}

// --- exchanges ---------------------------------------------------------------------------------
// They run under the exchange lock, so the socket they find stays open until they end (only
// CheckConnection, in this same thread, may close it, and the loops stop right after).

void TTCP_UDPPort::Read(TIOPacket* Packet) {
    const TSocketId socket = FSocket.load();
    if (socket == InvalidSocket) {
        MarkHalfNotDone(Packet->ReadIOResult);
        return;
    }
    ++FExchanges;
    uint8_t* buffer = Packet->BufferToRead.data();
    const uint32_t wanted =
        std::min<uint32_t>(Packet->ToRead, static_cast<uint32_t>(Packet->BufferToRead.size()));
    const TTransferred done = TransferAll(
        wanted, Packet->ReadRetries,
        [&](uint32_t Done) { return Receive(socket, buffer + Done, wanted - Done); },
        [&] { return ConnectionStands(socket, Packet->ReadIOResult); });
    Packet->Received = done.Bytes;
    Packet->ReadRetries = done.Attempts;
    // Whatever went wrong, a read that fell short is a time-out; CommError clears the buffers
    // when ClearBuffersOnCommErrors asks for it.
    Packet->ReadIOResult = done.Bytes < Packet->ToRead ? TIOResult::iorTimeOut : TIOResult::iorOK;
    if (Packet->ReadIOResult != TIOResult::iorOK) CommError(false, Packet->ReadIOResult);
}

int TTCP_UDPPort::Receive(TSocketId Socket, uint8_t* Buffer, uint32_t Wanted) {
    if (FReceived.Empty()) {
        // Waits up to Timeout, the limit the socket was given when it connected.
        const int n = Socket_RecvTimed(Socket, FReceived.Space(), TReceivedBytes::Capacity);
        if (n < 0) return n;
        // An empty datagram carries nothing; it counts like a receive that found nothing. On a
        // stream, 0 is the peer's end, which the caller's connection check finds.
        if (n == 0) return PortType() == TPortType::ptUDP ? SOCKET_TIMEOUT_RESULT : 0;
        FReceived.Received(static_cast<size_t>(n));
    }
    return static_cast<int>(FReceived.Take(Buffer, Wanted));
}

uint8_t* TTCP_UDPPort::TReceivedBytes::Space() {
    // Allocated at first use and kept: no exchange allocates.
    if (FBytes.empty()) FBytes.resize(Capacity);
    return FBytes.data();
}

void TTCP_UDPPort::TReceivedBytes::Received(size_t Count) {
    FStart = 0;
    FEnd = std::min(Count, Capacity);
}

uint32_t TTCP_UDPPort::TReceivedBytes::Take(uint8_t* Buffer, uint32_t Wanted) {
    const auto taken = static_cast<uint32_t>(std::min<size_t>(Wanted, FEnd - FStart));
    std::copy_n(FBytes.data() + FStart, taken, Buffer);
    FStart += taken;
    return taken;
}

void TTCP_UDPPort::Write(TIOPacket* Packet) {
    const TSocketId socket = FSocket.load();
    if (socket == InvalidSocket) {
        MarkHalfNotDone(Packet->WriteIOResult);
        return;
    }
    ++FExchanges;
    const uint8_t* buffer = Packet->BufferToWrite.data();
    const uint32_t wanted =
        std::min<uint32_t>(Packet->ToWrite, static_cast<uint32_t>(Packet->BufferToWrite.size()));
    const TTransferred done = TransferAll(
        wanted, Packet->WriteRetries,
        [&](uint32_t Done) {
            return Socket_Send(socket, buffer + Done, wanted - Done, 0, Timeout());
        },
        [&] { return ConnectionStands(socket, Packet->WriteIOResult); });
    Packet->Written = done.Bytes;
    Packet->WriteRetries = done.Attempts;
    Packet->WriteIOResult = done.Bytes < Packet->ToWrite ? TIOResult::iorTimeOut : TIOResult::iorOK;
    if (Packet->WriteIOResult != TIOResult::iorOK) CommError(true, Packet->WriteIOResult);
}

bool TTCP_UDPPort::ConnectionStands(TSocketId Socket, TIOResult& Result) {
    bool incRetries = false;
    return CheckConnection(Result, incRetries, Socket,
                           TConnectEvent(this, &TTCP_UDPPort::CloseMySocket),
                           TDisconnectNotifierProc(this, &TTCP_UDPPort::CommPortDisconected));
}

void TTCP_UDPPort::NeedSleepBetweenRW() {
    const uint32_t delay = DelayBetweenCmds();
    if (delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

}  // namespace qorvil
