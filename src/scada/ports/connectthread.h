#pragma once
// The thread that keeps a port connected: it connects when the port is switched on, checks the
// connection while the port wants it, and restores it after a loss, every ReconnectInterval. It
// knows nothing of sockets or serial lines: the port's hooks do the connecting and checking.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/crossevent.h"
#include "common/crossthread.h"
#include "common/messagespool.h"
#include "common/methodref.h"

namespace qorvil {

// A hook of the connection thread; Ok tells whether it succeeded (or, for the check, whether the
// connection is still up).
using TConnectEvent = TMethod<void(bool& Ok)>;

// Owns connecting, closing and automatic reconnection of one port: it decides when to connect,
// check, close or reconnect, and calls the port's hooks for that.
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
    // Milliseconds between reconnection attempts. A shorter interval than
    // MinReconnectInterval (0 and negatives included) is taken as that: a port never tries more
    // than about ten times a second, however it is set.
    static constexpr int32_t MinReconnectInterval = 100;
    int32_t ReconnectInterval() const { return FReconnectInterval.load(); }
    void SetReconnectInterval(int32_t V) {
        FReconnectInterval.store(std::max(V, MinReconnectInterval));
    }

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

}  // namespace qorvil
