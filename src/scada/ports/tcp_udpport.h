#pragma once
// The client socket port under the Modbus TCP driver: one peer, named by a host name or a dotted
// IPv4 address, over TCP or UDP. Opening never blocks the caller: a connection thread connects
// in the background, watches the connection and restores it after a loss, also after a loss
// that shows no sign but silence (keep-alive probes, time limit for unacknowledged data).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "scada/ports/commport.h"
#include "scada/ports/connectthread.h"
#include "scada/ports/sockets.h"

namespace qorvil {

enum class TPortType { ptTCP = 0, ptUDP = 1 };

class TTCP_UDPPort : public TCommPortDriver {
public:
    explicit TTCP_UDPPort(TComponent* AOwner);
    ~TTCP_UDPPort() override;

    // A dotted IPv4 address or a host name (letters, digits, hyphens and dots), resolved at each
    // connection attempt to its IPv4 or IPv6 addresses. Anything else raises
    // "The address \"...\" is not a valid IPv4 address".
    std::string Host() const;
    void SetHost(const std::string& Target);
    // Raises "The port value must be between 1 and 65535!" and keeps the old port.
    int32_t Port() const { return FPortNumber.load(); }
    void SetPort(int32_t V);
    // Milliseconds allowed for a connect and for each wait of a send or receive; negative: no
    // limit.
    int32_t Timeout() const { return FTimeout.load(); }
    void SetTimeout(int32_t V);
    TPortType PortType() const { return FPortType.load(); }
    void SetPortType(TPortType V);
    bool ExclusiveDevice() const { return FExclusiveDevice; }
    void SetExclusiveDevice(bool V);
    bool EnableAutoReconnect() const { return FConnectThread->AutoReconnect(); }
    void SetEnableAutoReconnect(bool V);
    // Below 100 ms (0 and negatives included) counts as 100 ms.
    int32_t ReconnectInterval() const { return FConnectThread->ReconnectInterval(); }
    void SetReconnectInterval(int32_t V) { FConnectThread->SetReconnectInterval(V); }

    // Whether a connection is up; never waits for an exchange in progress.
    bool ReallyActive() override;
    void Loaded() override;

protected:
    void Read(TIOPacket* Packet) override;
    void Write(TIOPacket* Packet) override;
    void NeedSleepBetweenRW() override;
    void PortStart(bool& Ok) override;
    void PortStop(bool& Ok) override;
    bool ComSettingsOK() override;
    void ClearAllBuffers() override {}
    // Reads and drops what has arrived on the socket, without waiting for more.
    void DiscardInput() override;

    void DoPortOpenError(TObject* Sender) override;
    void DoPortDisconnected(TObject* Sender) override;

private:
    // Hooks of the connection thread.
    void CheckSocket(bool& Ok);
    void ConnectSocket(bool& Ok);
    void CloseMySocket(bool& Closed);
    void ReconnectSocket(bool& Ok);

    void ConnectFailed();
    // Closes Socket and reports the loss, if it is still the port's socket and still ended.
    void DropEndedConnection(TSocketId Socket);
    // The next bytes of what has arrived, up to Wanted, receiving when none are left. Answers
    // like Socket_RecvTimed.
    int Receive(TSocketId Socket, uint8_t* Buffer, uint32_t Wanted);
    void InstallSocket(TSocketHandle Connected);
    void DoReconnect();
    // After a receive or send that moved nothing: whether the connection still stands. A broken
    // one is closed and reported as lost; Result tells why.
    bool ConnectionStands(TSocketId Socket, TIOResult& Result);
    // Raises a port event from the connection thread unless the port has begun going away.
    void RaiseFromConnectThread(void (TCommPortDriver::*Raise)());

    mutable std::mutex FHostCS;
    std::string FHostName;  // guarded by FHostCS
    std::atomic<int32_t> FPortNumber{102};
    std::atomic<int32_t> FTimeout{1000};
    std::atomic<TSocketId> FSocket{InvalidSocket};
    std::atomic<TPortType> FPortType{TPortType::ptTCP};
    // Reads and writes on the socket so far, and the connection the check last found ended with
    // the count it saw then (only the connection thread uses FEndSeen).
    std::atomic<uint32_t> FExchanges{0};
    struct TIdleEnd {
        TSocketId Socket;
        uint32_t Exchanges;
        bool operator==(const TIdleEnd&) const = default;
    };
    std::optional<TIdleEnd> FEndSeen;
    // Bytes received and not yet taken by a read; guarded by the exchange lock. TCP receives
    // whatever has arrived, up to the capacity, in one call, so that a reply read in parts (a
    // head that tells its length, then the rest) costs one receive. UDP receives each datagram
    // whole (the system drops what a receive does not take) and hands it out piece by piece.
    class TReceivedBytes {
    public:
        static constexpr size_t Capacity = 65535;  // the largest datagram
        bool Empty() const { return FStart == FEnd; }
        void Clear() { FStart = FEnd = 0; }
        // Where a receive puts its bytes, Capacity long; Received tells how many it put.
        uint8_t* Space();
        void Received(size_t Count);
        // Moves up to Wanted bytes to Buffer, answering how many.
        uint32_t Take(uint8_t* Buffer, uint32_t Wanted);

    private:
        BYTES FBytes;
        size_t FStart = 0;
        size_t FEnd = 0;
    };
    TReceivedBytes FReceived;
    bool FExclusiveReaded = false;
    // The base frees its event thread while the port is destroyed; the connection thread raises
    // its events under this lock and stops once FEventsMuted is set.
    std::mutex FConnectEventsCS;
    bool FEventsMuted = false;  // guarded by FConnectEventsCS
    std::unique_ptr<TConnectThread> FConnectThread;
};

}  // namespace qorvil
