/*
 * Runs one port's connection loop in its own thread. Each pass takes the queued requests, checks
 * the connection while the port wants one, tries a reconnection when the timer is due, then sleeps
 * until woken or the check interval passes. Other threads reach the loop only through Post and
 * Terminate, which queue or flag and then set FWakeUp. FActive and the timer belong to the loop
 * alone. When the loop ends it closes the socket and sets FEnd, which the destructor waits for.
 */
#include "connectthread.h"

#include "common/mainthread.h"

namespace qorvil {

namespace {

using TClock = std::chrono::steady_clock;

}  // namespace

// Measures the time since the last (re)connection attempt was planned.
class TConnectThread::TReconnectTimer {
public:
    bool Running() const { return FRunning; }
    void Start() {
        FRunning = true;
        FStarted = TClock::now();
    }
    void Stop() { FRunning = false; }
    // A stopped timer is never due, however long ago it started.
    bool Reached(std::chrono::milliseconds Interval) const {
        return FRunning && TClock::now() - FStarted >= Interval;
    }

private:
    bool FRunning = false;
    TClock::time_point FStarted = TClock::now();
};

TConnectThread::TConnectThread(const TConnectEvent& CheckSocket, const TConnectEvent& ConnectSocket,
                               const TConnectEvent& DisconnectSocket,
                               const TConnectEvent& ReconnectSocket)
    : FCheckSocket(CheckSocket),
      FConnectSocket(ConnectSocket),
      FDisconnectSocket(DisconnectSocket),
      FReconnectSocket(ReconnectSocket) {}

TConnectThread::~TConnectThread() {
    Terminate();
    // FEnd is set only at the end of Execute, so waiting for it on a thread that never started
    // would never return.
    if (Started()) WaitEnd();
    WaitFor();
}

void TConnectThread::Post(TRequest Request) {
    FMessageQueue.PostMessage(Request, nullptr, nullptr, false);
    FWakeUp.SetEvent();
}

void TConnectThread::Terminate() {
    TCrossThread::Terminate();
    FWakeUp.SetEvent();
}

void TConnectThread::WaitEnd() {
    // FEnd is polled with a zero timeout so the waiting loop can keep serving main-thread calls
    // between tries.
    WaitServingMainThread([this] { return FEnd.WaitFor(0) == TWaitResult::wrSignaled; });
}

void TConnectThread::Execute() {
    TReconnectTimer timer;
    while (!Terminated()) {
        TakeRequests(timer);
        if (FActive && !Terminated()) CheckConnectionUp(timer);
        ReconnectWhenDue(timer);
        // A request or a termination request ends the pause early; the check keeps its pace.
        // A port that wants no connection and has none to restore waits for its next request.
        const bool watching = FActive || timer.Running();
        if (!Terminated()) {
            FWakeUp.WaitFor(watching ? static_cast<uint32_t>(CheckInterval.count()) : INFINITE);
        }
    }
    // Reached on termination whatever the state, so the socket is always closed before FEnd
    // releases the destructor.
    FActive = false;
    bool closed = false;
    FDisconnectSocket(closed);
    timer.Stop();
    FEnd.SetEvent();
}

void TConnectThread::TakeRequests(TReconnectTimer& Timer) {
    TMSMsg msg;
    // The whole queue is drained each pass, oldest first; termination stops the draining early.
    while (!Terminated() && FMessageQueue.PeekMessage(msg, 0, 0, true)) {
        switch (msg.MsgID) {
            case Connect: {
                FActive = true;
                bool ok = false;
                FConnectSocket(ok);
                if (ok) {
                    Timer.Stop();
                } else if (AutoReconnect() && !Timer.Running()) {
                    Timer.Start();
                }
                break;
            }
            case NotifyDisconnect:
                // A loss reported late (the main thread was busy) may arrive after the connection
                // was restored; restarting the timer then would drop a working connection.
                if (FActive && !Timer.Running() && !SocketIsUp()) Timer.Start();
                break;
            case StopAutoReconnect:
                Timer.Stop();
                break;
            case Disconnect: {
                FActive = false;
                bool closed = false;
                FDisconnectSocket(closed);
                Timer.Stop();
                break;
            }
            default:
                break;
        }
    }
}

// The timer starts only at the first failed check, so the interval counts from when the loss was
// first seen.
void TConnectThread::CheckConnectionUp(TReconnectTimer& Timer) {
    if (!SocketIsUp() && !Timer.Running()) Timer.Start();
}

void TConnectThread::ReconnectWhenDue(TReconnectTimer& Timer) {
    if (!AutoReconnect() || Terminated()) return;
    if (!Timer.Reached(std::chrono::milliseconds(ReconnectInterval()))) return;
    // The restart comes before the attempt, so a failed attempt waits a full interval for the next
    // one.
    Timer.Start();
    bool ok = false;
    FReconnectSocket(ok);
    if (ok) Timer.Stop();
}

bool TConnectThread::SocketIsUp() {
    // Starts true, so a check hook that leaves Ok untouched counts the connection as up.
    bool ok = true;
    FCheckSocket(ok);
    return ok;
}

}  // namespace qorvil
