#pragma once
// Client sockets with time limits, for the TCP/UDP port. Every routine works on a non-blocking
// socket and waits for readiness itself, so that no call can hang longer than its limit. This is
// the only place that speaks to the system's socket interface; another system's backend replaces
// sockets.cpp and keeps this header.
//
// Time limits are in milliseconds; a negative limit waits without limit. Failures leave the
// system's error code in errno, where the port's RefreshLastOSError finds it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/methodref.h"
#include "scada/commtypes.h"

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

// An IPv4 peer: four address bytes in the order they are written ("10.1.2.3" is 10, 1, 2, 3).
struct TSocketAddress {
    std::array<uint8_t, 4> Ip{};
    uint16_t Port = 0;
};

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

    // A non-blocking client socket of the given kind; invalid (errno set) when none is had.
    static TSocketHandle Open(TSocketKind Kind);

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

// Connects a non-blocking socket: 0 connected, -1 error (errno set), -2 time limit passed
// (errno is ETIMEDOUT).
int Connect_With_Timeout(TSocketId Sock, const TSocketAddress& Address, int32_t Timeout);

// Bytes received, 0 when the peer has closed the connection, -1 error, -2 time limit passed.
// Waits at most once for the socket to become readable.
int Socket_Recv(TSocketId Sock, uint8_t* Buf, size_t Len, int Flags, int32_t Timeout);

// Bytes sent, -1 error, -2 time limit passed. Waits at most once for the socket to become
// writable. A peer that has gone never raises SIGPIPE: the send just fails.
int Socket_Send(TSocketId Sock, const uint8_t* Buf, size_t Len, int Flags, int32_t Timeout);

// Bytes waiting to be read, or -1 when the socket cannot tell.
int BytesWaiting(TSocketId Sock);

using TConnectEvent = TMethod<void(bool& Ok)>;
using TDisconnectNotifierProc = TMethod<void()>;

// Called after a receive or send on Socket that delivered nothing: tells a silent peer (answer
// true, IncRetries true, CommResult iorTimeOut) from a broken connection (answer false,
// CommResult iorNotReady when the peer closed, iorPortError when the socket failed). A broken
// connection is closed with CloseSocketProc and reported with DoCommPortDisconected.
bool CheckConnection(TIOResult& CommResult, bool& IncRetries, TSocketId Socket,
                     const TConnectEvent& CloseSocketProc,
                     const TDisconnectNotifierProc& DoCommPortDisconected);

}  // namespace qorvil
