#pragma once
// Client sockets with time limits, for the TCP/UDP port. A socket connects without blocking;
// connected, it receives with a time limit of its own (SetReceiveTimeLimit), so that waiting for
// an answer and taking it is one call to the system. Every other routine asks the system not to
// wait and waits for readiness itself, so that no call can hang longer than its limit. This is
// the only place that speaks to the system's socket interface; another system's backend replaces
// sockets.cpp and keeps this header.
//
// Time limits are in milliseconds; a negative limit waits without limit. Failures leave the
// system's error code in errno, where the port's RefreshLastOSError finds it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/methodref.h"
#include "scada/ports/commtypes.h"
#include "scada/ports/connectthread.h"

namespace qorvil {

// The system's handle of a socket.
using TSocketId = int;
inline constexpr TSocketId InvalidSocket = -1;

// Answers of the routines that wait.
inline constexpr int SOCKET_ERROR_RESULT = -1;
inline constexpr int SOCKET_TIMEOUT_RESULT = -2;

inline constexpr int MODE_BLOCKING = 0;
inline constexpr int MODE_NONBLOCKING = 1;

enum class TSocketKind { skStream, skDatagram };

// A peer's address, IPv4 or IPv6, as the system's socket interface takes it; only the routines
// below read or fill it.
struct TSocketAddress {
    std::array<unsigned char, 128> Raw{};
    uint32_t Length = 0;
};

// The addresses of Host (a name or a dotted IPv4 address) at Port, in the order the system's
// resolver prefers (IPv6 and IPv4 alike). Empty when the host is unknown; errno then tells
// EHOSTUNREACH, or the system's reason when the resolver could not be asked.
std::vector<TSocketAddress> ResolveHost(const std::string& Host, uint16_t Port, TSocketKind Kind);

// Owns one socket and closes it when it goes. The port keeps its connected socket as a bare
// TSocketId (it must be read and swapped atomically) and hands it back to a handle to close it.
class TSocketHandle {
public:
    TSocketHandle() = default;
    explicit TSocketHandle(TSocketId Socket) : FSocket(Socket) {}
    TSocketHandle(TSocketHandle&& Other) noexcept : FSocket(Other.Release()) {}
    TSocketHandle& operator=(TSocketHandle&& Other) noexcept;
    TSocketHandle(const TSocketHandle&) = delete;
    TSocketHandle& operator=(const TSocketHandle&) = delete;
    ~TSocketHandle() { Close(); }

    // A non-blocking client socket of the given kind for the address family of Peer; invalid
    // (errno set) when none is had.
    static TSocketHandle Open(TSocketKind Kind, const TSocketAddress& Peer);

    bool Valid() const { return FSocket != InvalidSocket; }
    TSocketId Get() const { return FSocket; }
    // Gives the socket up without closing it.
    TSocketId Release();

    // Closes the way a peer expects: the sending side is shut down first, bytes still waiting
    // are read and dropped (closing with unread input would reset the connection), then the
    // socket is closed. Keeps errno as it was, so that an error taken before survives.
    void Close();

private:
    TSocketId FSocket = InvalidSocket;
};

// Mode is MODE_BLOCKING or MODE_NONBLOCKING; answers 0, or -1 on failure.
int SetBlockingMode(TSocketId FD, int Mode);

// Receive and send buffer sizes and no send delay for small frames; a setting the socket does
// not support (no send delay on a datagram socket) is skipped.
void SetLowLatencyOptions(TSocketId FD, int BufferSize);

// How long a peer that vanished without closing (cable pulled, power cut) goes unnoticed at
// most: an idle connection is probed after KeepAliveIdle, every KeepAliveInterval, and given up
// after KeepAliveProbes unanswered probes; data that stays unacknowledged for UserTimeout ends
// the connection too. (Linux, once a user timeout is set, gives an idle connection up when the
// probes have gone unanswered for UserTimeout rather than after the count: about 10 s either
// way.) The socket then reports itself broken.
struct TDeadPeerDetection {
    static constexpr std::chrono::seconds KeepAliveIdle{5};
    static constexpr std::chrono::seconds KeepAliveInterval{1};
    static constexpr int KeepAliveProbes = 3;
    static constexpr std::chrono::milliseconds UserTimeout{10000};
};

// Sets the options of TDeadPeerDetection on a stream socket.
void SetDeadPeerDetection(TSocketId FD);

// Whether a stream socket reports its connection ended (reset, timed out by the options above,
// or closed by the peer) without reading from it or waiting.
bool ConnectionEnded(TSocketId Sock);

// Connects a non-blocking socket: 0 connected, -1 error (errno set), -2 time limit passed
// (errno is ETIMEDOUT).
int Connect_With_Timeout(TSocketId Sock, const TSocketAddress& Address, int32_t Timeout);

// Gives a connected socket the time limit a receive waits in Socket_RecvTimed: Timeout
// milliseconds, negative for no limit, 0 for no wait at all. Answers 0, or -1 on failure. The
// other routines never wait inside a call to the system, whatever the limit.
int SetReceiveTimeLimit(TSocketId Sock, int32_t Timeout);

// Bytes received, 0 when the peer has closed the connection, -1 error, -2 time limit passed:
// one receive that waits for bytes at most the socket's limit (SetReceiveTimeLimit). Waiting
// inside the receive itself, an answer costs one call to the system, not a wait and a receive.
// A signal during the wait does not lengthen it: the receive goes on for what is left.
int Socket_RecvTimed(TSocketId Sock, uint8_t* Buf, size_t Len);

// What has arrived, without waiting: bytes received, 0 when the peer has closed the connection
// (or sent an empty datagram), -1 error, -2 nothing there.
int Socket_RecvArrived(TSocketId Sock, uint8_t* Buf, size_t Len);

// Bytes sent, -1 error, -2 time limit passed. Waits at most once for the socket to become
// writable. A peer that has gone never raises SIGPIPE: the send just fails.
int Socket_Send(TSocketId Sock, const uint8_t* Buf, size_t Len, int Flags, int32_t Timeout);

// Bytes waiting to be read, or -1 when the socket cannot tell.
int BytesWaiting(TSocketId Sock);

using TDisconnectNotifierProc = TMethod<void()>;

// Called after a receive or send on Socket that delivered nothing: tells a silent peer (answer
// true, IncRetries true, CommResult iorTimeOut) from a broken connection (answer false,
// CommResult iorNotReady when the peer closed, iorPortError when the socket failed). A broken
// connection is closed with CloseSocketProc and reported with DoCommPortDisconected.
bool CheckConnection(TIOResult& CommResult, bool& IncRetries, TSocketId Socket,
                     const TConnectEvent& CloseSocketProc,
                     const TDisconnectNotifierProc& DoCommPortDisconected);

}  // namespace qorvil
