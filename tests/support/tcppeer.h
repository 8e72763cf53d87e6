#pragma once
// A scripted TCP peer on 127.0.0.1 for the port and driver tests: it listens on a port the system
// picks, takes one connection and does exactly what the test tells it, including what a correct
// device never does (close or reset in the middle of a reply, refuse connections, leave a connect
// hanging with a full accept queue). Header only: it reports through GoogleTest.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "scada/ports/commtypes.h"

namespace qorvil::test {

// Limit of every wait for the port: it only keeps a broken test from hanging.
inline constexpr int PeerWaitMs = 5000;

// A descriptor of the test's own, closed when it goes.
class TFd {
public:
    TFd() = default;
    explicit TFd(int Fd) : FFd(Fd) {}
    TFd(TFd&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}
    TFd& operator=(TFd&& Other) noexcept {
        Reset(std::exchange(Other.FFd, -1));
        return *this;
    }
    ~TFd() { Reset(); }
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    void Reset(int Fd = -1) {
        if (FFd >= 0) ::close(FFd);
        FFd = Fd;
    }

private:
    int FFd = -1;
};

inline bool WaitReadable(int Fd, int LimitMs) {
    pollfd watched{Fd, POLLIN, 0};
    return ::poll(&watched, 1, LimitMs) == 1;
}

inline sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(Port);
    return address;
}

inline uint16_t LocalPort(int Fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// 0 when the connection has no far end any more.
inline uint16_t RemotePort(int Fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// A port number on 127.0.0.1 that nothing listens on: the system picks it, then it is let go.
inline uint16_t UnusedPort() {
    TFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in any = Loopback(0);
    ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return LocalPort(probe.Get());
}

class TTcpPeer {
public:
    TTcpPeer() { Listen(0); }

    uint16_t Port() const { return FPort; }

    // Listens again on the same port after StopListening: the peer comes back.
    void Listen(uint16_t Port) {
        FListener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(FListener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in address = Loopback(Port);
        ASSERT_EQ(
            ::bind(FListener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
        ASSERT_EQ(::listen(FListener.Get(), 4), 0);
        FPort = LocalPort(FListener.Get());
    }
    // From now on connecting is refused.
    void StopListening() { FListener.Reset(); }

    // Takes the port's connection; connections left from FillBacklog are closed on the way.
    bool Accept() {
        for (;;) {
            if (!WaitReadable(FListener.Get(), PeerWaitMs)) return false;
            FConnection.Reset(::accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!FConnection.Valid()) return false;
            // A connection already gone has no far end to tell, and is no port's either.
            const uint16_t from = RemotePort(FConnection.Get());
            if (from != 0 &&
                std::find(FFillerPorts.begin(), FFillerPorts.end(), from) == FFillerPorts.end()) {
                return true;
            }
        }
    }

    // Fills the listener's accept queue with connections of the test's own until one no longer
    // completes: from then on a connect neither succeeds nor fails until its time limit.
    void FillBacklog() {
        for (;;) {
            ASSERT_LT(FFillers.size(), 16U) << "the accept queue never filled";
            TFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const sockaddr_in target = Loopback(FPort);
            ::connect(filler.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
            pollfd watched{filler.Get(), POLLOUT, 0};
            const bool completed = ::poll(&watched, 1, 200) == 1;
            FFillerPorts.push_back(LocalPort(filler.Get()));
            FFillers.push_back(std::move(filler));
            if (!completed) return;
        }
    }
    // Closes the connections of FillBacklog. The queue has room again once Accept has taken
    // them out of it.
    void ReleaseBacklog() { FFillers.clear(); }

    // Exactly Count bytes, or fewer when the port stops sending.
    BYTES Receive(size_t Count) {
        BYTES bytes(Count);
        size_t got = 0;
        while (got < Count && WaitReadable(FConnection.Get(), PeerWaitMs)) {
            const ssize_t n = ::recv(FConnection.Get(), bytes.data() + got, Count - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }

    // Whether the port closed its side within LimitMs; false also when the peer stays quiet.
    bool SeesEndOfStreamWithin(int LimitMs) {
        uint8_t byte = 0;
        return WaitReadable(FConnection.Get(), LimitMs) &&
               ::recv(FConnection.Get(), &byte, 1, 0) == 0;
    }
    bool SeesEndOfStream() { return SeesEndOfStreamWithin(PeerWaitMs); }

    // Whether the port has connected within LimitMs.
    bool HasPendingConnection(int LimitMs) { return WaitReadable(FListener.Get(), LimitMs); }

    void Send(const BYTES& Bytes) {
        ASSERT_EQ(::send(FConnection.Get(), Bytes.data(), Bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(Bytes.size()));
    }

    // Whether the port's socket has taken every byte sent so far (acknowledged them all) within
    // LimitMs.
    bool Delivered(int LimitMs = PeerWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
        for (;;) {
            int unacknowledged = 0;
            if (::ioctl(FConnection.Get(), SIOCOUTQ, &unacknowledged) != 0) return false;
            if (unacknowledged == 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void CloseConnection() { FConnection.Reset(); }

    // The peer's end of the accepted connection.
    int ConnectionFd() const { return FConnection.Get(); }

    // Closes so that the port gets a reset instead of an orderly end of stream.
    void ResetConnection() {
        const linger abort{1, 0};
        ::setsockopt(FConnection.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        FConnection.Reset();
    }

private:
    TFd FListener;
    TFd FConnection;
    uint16_t FPort = 0;
    std::vector<TFd> FFillers;
    std::vector<uint16_t> FFillerPorts;
};

}  // namespace qorvil::test
