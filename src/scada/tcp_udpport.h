#pragma once
// The client socket port under the Modbus TCP driver: one IPv4 peer over TCP or UDP. Opening
// never blocks the caller: a connection thread connects in the background, watches the
// connection and restores it after a loss.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/crossevent.h"
#include "common/crossthread.h"
#include "common/messagespool.h"
#include "scada/commport.h"
#include "scada/sockets.h"

namespace qorvil {

enum class TPortType { ptTCP = 0, ptUDP = 1 };

// Owns connecting, closing and automatic reconnection of one port. It knows nothing of sockets:
// it decides when to connect, check, close or reconnect, and calls the port's hooks for that.
class TConnectThread : public TCrossThread {
public:
    // Message codes of the requests in the thread's queue; they are taken oldest first.
    enum TRequest : uint32_t {
        Connect = 0,
        NotifyDisconnect = 1,
        StopAutoReconnect = 2,
        Disconnect = 3
    };

    // How often the connection is checked while the port wants to be connected.
    static constexpr std::chrono::milliseconds CheckInterval{250};

    TConnectThread(const TConnectEvent& CheckSocket, const TConnectEvent& ConnectSocket,
                   const TConnectEvent& DisconnectSocket, const TConnectEvent& ReconnectSocket);
    // Ends the loop (the socket is closed on the way out) before the queue and events go.
    ~TConnectThread() override;

    void Post(TRequest Request);

    bool AutoReconnect() const { return FAutoReconnect.load() != 0; }
    void SetAutoReconnect(bool V) { FAutoReconnect.store(V ? 1 : 0); }
    int32_t ReconnectInterval() const { return FReconnectInterval.load(); }
    void SetReconnectInterval(int32_t V) { FReconnectInterval.store(V); }

    void Terminate() override;
    // Waits until the loop has ended; in the main thread, queued main-thread calls keep running.
    void WaitEnd();

protected:
    void Execute() override;

private:
    class TReconnectTimer;

    void TakeRequests(TReconnectTimer& Timer);
    void CheckConnectionUp(TReconnectTimer& Timer);
    void ReconnectWhenDue(TReconnectTimer& Timer);
    bool SocketIsUp();

    bool FActive = false;  // only the thread itself uses it
    TConnectEvent FCheckSocket;
    TConnectEvent FConnectSocket;
    TConnectEvent FDisconnectSocket;
    TCrossEvent FEnd{true, false};
    TConnectEvent FReconnectSocket;
    TMessageSpool FMessageQueue;
    std::atomic<int32_t> FAutoReconnect{1};
    std::atomic<int32_t> FReconnectInterval{5000};
    // Set by a request or a termination request, so the pause between checks ends at once.
    TCrossEvent FWakeUp{false, false};
};

class TTCP_UDPPort : public TCommPortDriver {
public:
    explicit TTCP_UDPPort(TComponent* AOwner);
    ~TTCP_UDPPort() override;

    // Dotted IPv4 text only; raises "The address \"...\" is not a valid IPv4 address".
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
    bool FExclusiveReaded = false;
    // The base frees its event thread while the port is destroyed; the connection thread raises
    // its events under this lock and stops once FEventsMuted is set.
    std::mutex FConnectEventsCS;
    bool FEventsMuted = false;  // guarded by FConnectEventsCS
    std::unique_ptr<TConnectThread> FConnectThread;
};

}  // namespace qorvil
