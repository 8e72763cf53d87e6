#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qorvil {

namespace {

using TClock = std::chrono::steady_clock;

// Input drained before closing: a peer that never stops sending must not hold the close up.
constexpr size_t MaxBytesDrainedOnClose = 65536;

// Keeps errno across calls made while cleaning up after a failure.
class TKeepErrno {
public:
    TKeepErrno() : FSaved(errno) {}
    ~TKeepErrno() { errno = FSaved; }
    TKeepErrno(const TKeepErrno&) = delete;
    TKeepErrno& operator=(const TKeepErrno&) = delete;

private:
    int FSaved;
};

// Waits until Sock has one of Events: 1 ready (also on error or hang-up, which the next call
// reports), 0 time limit passed, -1 failure. A signal does not shorten the wait.
int WaitReady(TSocketId Sock, short Events, int32_t Timeout) {
    const bool limited = Timeout >= 0;
    const auto deadline = TClock::now() + std::chrono::milliseconds(limited ? Timeout : 0);
    pollfd watched{Sock, Events, 0};
    for (;;) {
        int wait = -1;
        if (limited) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(&watched, 1, wait);
        if (ready >= 0) return ready > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

bool WouldBlock(int Error) { return Error == EAGAIN || Error == EWOULDBLOCK; }

// Flags as given: MSG_DONTWAIT for a receive that must not wait, none for one that waits the
// socket's receive time limit.
ssize_t RecvOnce(TSocketId Sock, uint8_t* Buf, size_t Len, int Flags) {
    ssize_t n;
    do {
        n = ::recv(Sock, Buf, Len, Flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The socket's receive limit counted from the start of one receive. A signal ends the wait of a
// receive early, and the system would give the next wait the whole limit again: a signal that
// comes often enough (a profiler's, a timer's) would keep a receive from a silent peer waiting
// for ever. So after a signal the socket is given only what is left, and its whole limit is put
// back when the receive ends.
class TReceiveLimitLeft {
public:
    explicit TReceiveLimitLeft(TSocketId Sock) : FSock(Sock), FStarted(TClock::now()) {}
    ~TReceiveLimitLeft() {
        if (!FShortened) return;
        const TKeepErrno keep;
        ::setsockopt(FSock, SOL_SOCKET, SO_RCVTIMEO, &FWhole, sizeof FWhole);
    }
    TReceiveLimitLeft(const TReceiveLimitLeft&) = delete;
    TReceiveLimitLeft& operator=(const TReceiveLimitLeft&) = delete;

    // Gives the socket what is left of its limit; false when nothing is left (or the limit
    // cannot be read or set). A socket without a limit keeps none.
    bool ShortenToWhatIsLeft() {
        const TKeepErrno keep;
        if (!FShortened) {
            socklen_t length = sizeof FWhole;
            if (::getsockopt(FSock, SOL_SOCKET, SO_RCVTIMEO, &FWhole, &length) != 0) return false;
        }
        const auto whole =
            std::chrono::seconds(FWhole.tv_sec) + std::chrono::microseconds(FWhole.tv_usec);
        if (whole == std::chrono::microseconds::zero()) return true;  // no limit
        const auto left =
            std::chrono::ceil<std::chrono::microseconds>(whole - (TClock::now() - FStarted));
        if (left <= std::chrono::microseconds::zero()) return false;
        timeval rest{};
        rest.tv_sec = static_cast<time_t>(left.count() / 1000000);
        rest.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        if (::setsockopt(FSock, SOL_SOCKET, SO_RCVTIMEO, &rest, sizeof rest) != 0) return false;
        FShortened = true;
        return true;
    }

private:
    TSocketId FSock;
    TClock::time_point FStarted;
    timeval FWhole{};
    bool FShortened = false;
};

// Never waits inside the send: the socket may be a blocking one (for its timed receives).
ssize_t SendOnce(TSocketId Sock, const uint8_t* Buf, size_t Len, int Flags) {
    ssize_t n;
    do {
        n = ::send(Sock, Buf, Len, Flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A count of bytes moved, or a failure, as the routines answer it; a transfer that would have
// waited longer (or at all, where it must not wait) is the time limit passing.
int TransferResult(ssize_t Received) {
    if (Received >= 0) return static_cast<int>(Received);
    return WouldBlock(errno) ? SOCKET_TIMEOUT_RESULT : SOCKET_ERROR_RESULT;
}

static_assert(sizeof(TSocketAddress::Raw) >= sizeof(sockaddr_storage));

const sockaddr* AsSockAddr(const TSocketAddress& Address) {
    return reinterpret_cast<const sockaddr*>(Address.Raw.data());
}

int FamilyOf(const TSocketAddress& Address) { return AsSockAddr(Address)->sa_family; }

void SetIntOption(TSocketId FD, int Level, int Name, int Value) {
    ::setsockopt(FD, Level, Name, &Value, sizeof Value);
}

}  // namespace

// --- handle ------------------------------------------------------------------------------------

TSocketHandle& TSocketHandle::operator=(TSocketHandle&& Other) noexcept {
    if (this != &Other) {
        Close();
        FSocket = Other.Release();
    }
    return *this;
}

TSocketHandle TSocketHandle::Open(TSocketKind Kind, const TSocketAddress& Peer) {
    const int type = Kind == TSocketKind::skStream ? SOCK_STREAM : SOCK_DGRAM;
    const int protocol = Kind == TSocketKind::skStream ? IPPROTO_TCP : IPPROTO_UDP;
    TSocketHandle handle(::socket(FamilyOf(Peer), type | SOCK_CLOEXEC, protocol));
    if (handle.Valid() && SetBlockingMode(handle.Get(), MODE_NONBLOCKING) != 0) {
        const TKeepErrno keep;
        handle.Close();
    }
    return handle;
}

TSocketId TSocketHandle::Release() {
    const TSocketId socket = FSocket;
    FSocket = InvalidSocket;
    return socket;
}

void TSocketHandle::Close() {
    if (!Valid()) return;
    const TKeepErrno keep;
    ::shutdown(FSocket, SHUT_WR);
    uint8_t discard[512];
    size_t drained = 0;
    while (drained < MaxBytesDrainedOnClose) {
        const ssize_t n = RecvOnce(FSocket, discard, sizeof discard, MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    ::close(FSocket);
    FSocket = InvalidSocket;
}

// --- routines ----------------------------------------------------------------------------------

std::vector<TSocketAddress> ResolveHost(const std::string& Host, uint16_t Port, TSocketKind Kind) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = Kind == TSocketKind::skStream ? SOCK_STREAM : SOCK_DGRAM;
    // Every family the name has: an address of a family the machine cannot reach fails at once
    // and the next is tried (address-configuration filtering would hide ::1 on a machine whose
    // only IPv6 address is the loopback).
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(Port);
    const int error = ::getaddrinfo(Host.c_str(), service.c_str(), &hints, &found);
    std::vector<TSocketAddress> addresses;
    if (error != 0) {
        if (error != EAI_SYSTEM) errno = EHOSTUNREACH;
        return addresses;
    }
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(TSocketAddress::Raw)) continue;
        TSocketAddress address;
        std::memcpy(address.Raw.data(), a->ai_addr, a->ai_addrlen);
        address.Length = static_cast<uint32_t>(a->ai_addrlen);
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) errno = EHOSTUNREACH;
    return addresses;
}

int SetBlockingMode(TSocketId FD, int Mode) {
    const int flags = ::fcntl(FD, F_GETFL);
    if (flags < 0) return -1;
    const int wanted = Mode == MODE_NONBLOCKING ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(FD, F_SETFL, wanted) == 0 ? 0 : -1;
}

void SetLowLatencyOptions(TSocketId FD, int BufferSize) {
    const TKeepErrno keep;
    const int one = 1;
    ::setsockopt(FD, SOL_SOCKET, SO_RCVBUF, &BufferSize, sizeof BufferSize);
    ::setsockopt(FD, SOL_SOCKET, SO_SNDBUF, &BufferSize, sizeof BufferSize);
    ::setsockopt(FD, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetDeadPeerDetection(TSocketId FD) {
    const TKeepErrno keep;
    using D = TDeadPeerDetection;
    SetIntOption(FD, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetIntOption(FD, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(D::KeepAliveIdle.count()));
    SetIntOption(FD, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(D::KeepAliveInterval.count()));
    SetIntOption(FD, IPPROTO_TCP, TCP_KEEPCNT, D::KeepAliveProbes);
    SetIntOption(FD, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(D::UserTimeout.count()));
}

bool ConnectionEnded(TSocketId Sock) {
    const TKeepErrno keep;
    // Error, hang-up (both directions done) or the peer's end of stream: none of these comes
    // back, and a device that has closed its side will never answer.
    pollfd watched{Sock, POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) != 1) return false;
    return (watched.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0;
}

int Connect_With_Timeout(TSocketId Sock, const TSocketAddress& Address, int32_t Timeout) {
    if (::connect(Sock, AsSockAddr(Address), Address.Length) == 0) return 0;
    // A connect interrupted by a signal goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return SOCKET_ERROR_RESULT;
    const int ready = WaitReady(Sock, POLLOUT, Timeout);
    if (ready < 0) return SOCKET_ERROR_RESULT;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return SOCKET_TIMEOUT_RESULT;
    }
    // Writable also means "failed": the outcome is in the socket's pending error.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(Sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return SOCKET_ERROR_RESULT;
    if (error != 0) {
        errno = error;
        return SOCKET_ERROR_RESULT;
    }
    return 0;
}

int SetReceiveTimeLimit(TSocketId Sock, int32_t Timeout) {
    if (Timeout == 0) return SetBlockingMode(Sock, MODE_NONBLOCKING);
    timeval limit{};  // zero: no limit
    if (Timeout > 0) {
        limit.tv_sec = Timeout / 1000;
        limit.tv_usec = static_cast<suseconds_t>(Timeout % 1000) * 1000;
    }
    if (::setsockopt(Sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return -1;
    return SetBlockingMode(Sock, MODE_BLOCKING);
}

int Socket_RecvTimed(TSocketId Sock, uint8_t* Buf, size_t Len) {
    TReceiveLimitLeft limit(Sock);
    for (;;) {
        const ssize_t n = ::recv(Sock, Buf, Len, 0);
        if (n >= 0 || errno != EINTR) return TransferResult(n);
        if (!limit.ShortenToWhatIsLeft()) {
            errno = EAGAIN;
            return SOCKET_TIMEOUT_RESULT;
        }
    }
}

int Socket_RecvArrived(TSocketId Sock, uint8_t* Buf, size_t Len) {
    return TransferResult(RecvOnce(Sock, Buf, Len, MSG_DONTWAIT));
}

// One send with at most one wait for the socket to become writable in between; a readiness
// that turns out to be spurious counts as the time limit passing.
int Socket_Send(TSocketId Sock, const uint8_t* Buf, size_t Len, int Flags, int32_t Timeout) {
    const ssize_t n = SendOnce(Sock, Buf, Len, Flags);
    if (n >= 0) return static_cast<int>(n);
    if (!WouldBlock(errno)) return SOCKET_ERROR_RESULT;
    const int ready = WaitReady(Sock, POLLOUT, Timeout);
    if (ready < 0) return SOCKET_ERROR_RESULT;
    if (ready == 0) return SOCKET_TIMEOUT_RESULT;
    return TransferResult(SendOnce(Sock, Buf, Len, Flags));
}

int BytesWaiting(TSocketId Sock) {
    int waiting = 0;
    return ::ioctl(Sock, FIONREAD, &waiting) == 0 ? waiting : -1;
}

bool CheckConnection(TIOResult& CommResult, bool& IncRetries, TSocketId Socket,
                     const TConnectEvent& CloseSocketProc,
                     const TDisconnectNotifierProc& DoCommPortDisconected) {
    auto closeAndNotify = [&](TIOResult Result) {
        bool closed = false;
        if (CloseSocketProc) CloseSocketProc(closed);
        if (DoCommPortDisconected) DoCommPortDisconected();
        CommResult = Result;
        return false;
    };

    const int waiting = BytesWaiting(Socket);
    if (waiting < 0) return closeAndNotify(TIOResult::iorPortError);
    if (waiting > 0) return true;

    // Nothing waits: either the peer is silent, or the socket is readable with nothing to read,
    // which means the peer has closed (or reset) the connection.
    const int readable = WaitReady(Socket, POLLIN, 0);
    if (readable < 0) return closeAndNotify(TIOResult::iorPortError);
    if (readable == 0) {
        CommResult = TIOResult::iorTimeOut;
        IncRetries = true;
        return true;
    }
    const int arrived = BytesWaiting(Socket);
    if (arrived < 0) return closeAndNotify(TIOResult::iorPortError);
    if (arrived == 0) return closeAndNotify(TIOResult::iorNotReady);
    IncRetries = true;
    return true;
}

}  // namespace qorvil
