#pragma once
// The port base: one synchronous write-then-read exchange at a time, an optional exclusive lock
// of the port by one driver across several exchanges, opening and closing through Active, port
// events delivered to the application (main thread) and to linked drivers (event thread), byte
// counters and a log of every exchange. A concrete port supplies only how to open, close, read,
// write and wait.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/component.h"
#include "common/crossevent.h"
#include "common/crossthread.h"
#include "common/messagespool.h"
#include "scada/ports/commtypes.h"

namespace qorvil {

class TCommPortDriver;

// Hands port events and error events over from whatever thread raised them: application events
// run in the main thread (this thread waits for them), driver notifications run here.
class TEventNotificationThread : public TCrossThread {
public:
    explicit TEventNotificationThread(TCommPortDriver* AOwner);
    // Ends the thread (letting the main thread run pending calls meanwhile) and frees what is
    // still queued.
    ~TEventNotificationThread() override;

    // Error events always go to the main thread, whatever MainThread says.
    void DoCommErrorEvent(const TCommPortErrorEvent& Event, TIOResult Error, bool MainThread);
    void DoCommPortEvent(const TNotifyEvent& Event, bool MainThread);

    // Raises "The thread does not respond to the INIT command" when the loop does not start.
    void WaitInit();
    void Terminate() override;

protected:
    void Execute() override;

private:
    // Longest sleep of the loop with nothing to deliver, in milliseconds.
    static constexpr uint32_t IdleWait = 1000;

    void Deliver(const TMSMsg& Msg);
    static void FreePayload(const TMSMsg& Msg);

    TCommPortDriver* const FOwner;
    TCrossEvent FDoSomethingEvent{true, false};
    TCrossEvent FInitEvent{true, false};
    TMessageSpool FSpool;
};

class TCommPortDriver : public TComponent {
public:
    explicit TCommPortDriver(TComponent* AOwner);
    ~TCommPortDriver() override;

    // One exchange; answers its PacketID, or 0 when nothing was exchanged (port closed or being
    // destroyed: a caller's packet is then left untouched). OnBegin and OnEnd run under the
    // exchange lock; a driver uses them to release one of its own locks during the device wait.
    uint32_t IOCommandSync(TIOCommand Cmd, uint32_t BytesToWrite, const BYTES& ToWrite,
                           uint32_t BytesToRead, uint32_t DriverID, uint32_t DelayBetweenCmds,
                           TIOPacket* Pkt = nullptr, const TNotifyEvent& OnBegin = {},
                           const TNotifyEvent& OnEnd = {});

    // Discards the bytes that have arrived and not been read, so that a request is answered only
    // by what comes after it. Waits like an exchange for a lock another driver holds. Answers
    // false, doing nothing, when the port cannot exchange.
    bool DiscardPendingInput(uint32_t DriverID);

    // The exclusive lock: while a driver holds it, exchanges of every other driver wait. It is
    // granted only between exchanges: the exchanges admitted before it are waited for. Lock
    // answers false at once when a driver holds it already (this one included).
    bool Lock(uint32_t DriverID);
    // The same, but waits while another driver holds the lock; false only when DriverID holds it
    // already (the lock stays its own).
    bool WaitForLock(uint32_t DriverID);
    bool Unlock(uint32_t DriverID);

    // Whether the device can exchange bytes now. Must not take the exchange lock: a driver's
    // update thread asks it while holding the driver's read lock, which a scan exchange re-takes
    // while holding the exchange lock.
    virtual bool ReallyActive();

    // Link and unlink a protocol driver; called by the driver itself, never by the application.
    void AddProtocol(TComponent* Prot);
    void DelProtocol(TComponent* Prot);

    bool Active() const { return PActive.load(); }
    virtual void SetActive(bool V);

    bool ClearBuffersOnCommErrors() const { return PClearBufOnErr.load(); }
    void SetClearBuffersOnCommErrors(bool V) { PClearBufOnErr.store(V); }

    uint32_t LockedBy();
    bool Locked() { return LockedBy() != 0; }

    // How often the port has opened, reconnections included: a driver that sees the number
    // change knows there may be another device at the other end, or one started afresh.
    uint64_t Openings() const { return FOpenings.load(); }

    int32_t LastOSErrorNumber();
    std::string LastOSErrorMessage();

    // Interface surface: per-second statistics a port publishes and nothing in this program
    // computes; they answer 0.
    int32_t CommandsPerSecond() const { return 0; }
    int64_t TXBytesSecond() const { return 0; }
    int64_t RXBytesSecond() const { return 0; }

    int64_t TXBytes() const { return FTXBytes.load(); }
    int64_t RXBytes() const { return FRXBytes.load(); }

    bool LogIOActions();
    // True opens LogFile (created when missing) for appending, with writing by others denied;
    // a file that cannot be opened leaves logging off and raises.
    void SetLogActions(bool Log);
    std::string LogFile();
    void SetLogFile(const std::string& NFile);

    uint32_t ReadRetries() const { return FReadRetries.load(); }
    void SetReadRetries(uint32_t V) { FReadRetries.store(V); }
    uint32_t WriteRetries() const { return FWriteRetries.load(); }
    void SetWriteRetries(uint32_t V) { FWriteRetries.store(V); }

    void Loaded() override;

    // Application events; they always run in the main thread.
    TCommPortErrorEvent OnCommErrorReading;
    TCommPortErrorEvent OnCommErrorWriting;
    TNotifyEvent OnCommPortOpened;
    TNotifyEvent OnCommPortOpenError;
    TNotifyEvent OnCommPortClosed;
    TNotifyEvent OnCommPortCloseError;
    TNotifyEvent OnCommPortDisconnected;

protected:
    virtual void DoReadError(TIOResult Error);
    virtual void DoWriteError(TIOResult Error);
    virtual void DoPortOpened(TObject* Sender);
    virtual void DoPortOpenError(TObject* Sender);
    virtual void DoPortClose(TObject* Sender);
    virtual void DoPortCloseError(TObject* Sender);
    virtual void DoPortDisconnected(TObject* Sender);

    // Read ToRead bytes into BufferToRead within at most ReadRetries attempts; set Received,
    // ReadRetries (attempts used) and ReadIOResult; on failure call CommError(false, ...).
    virtual void Read(TIOPacket* Packet) = 0;
    // Write the ToWrite bytes of BufferToWrite; set Written and WriteIOResult; on failure call
    // CommError(true, ...).
    virtual void Write(TIOPacket* Packet) = 0;
    // Wait the pause the device needs between the two halves of an exchange.
    virtual void NeedSleepBetweenRW() = 0;
    virtual void PortStart(bool& Ok) = 0;
    virtual void PortStop(bool& Ok) = 0;
    virtual bool ComSettingsOK() { return false; }
    // Discard pending input and output of the device.
    virtual void ClearAllBuffers() = 0;
    // Discard what has arrived and not been read; without a narrower way, all buffers.
    virtual void DiscardInput() { ClearAllBuffers(); }

    // For the concrete ports: report an error or a port event from any thread.
    void CommError(bool WriteCmd, TIOResult Error);
    void CommPortOpened();
    void CommPortOpenError();
    void CommPortClose();
    void CommPortCloseError();
    void CommPortDisconected();
    void InternalClearAllBuffers();
    // Raises "Cannot change the communication port properties while it's active!" when open;
    // every setter of a device property calls it first.
    void DoExceptionInActive();
    // Takes the calling thread's last operating-system error (errno) and its text.
    void RefreshLastOSError();

    // The first thing a concrete port's destructor does: the drivers are told the port goes,
    // the event thread ends, and the device is closed while the concrete port still exists.
    void ShutdownPort();

    // DelayBetweenCommand of the exchange in progress.
    uint32_t DelayBetweenCmds() const { return FDelayBetweenCmds.load(); }

    bool FExclusiveDevice = false;
    std::atomic<bool> PActive{false};
    // Serialises exchanges, opening, closing, buffer clearing and the log; re-entrant.
    std::recursive_mutex PIOCmdCS;

private:
    class TLogFileStream;
    friend class TEventNotificationThread;

    // Under the exchange lock, which the caller holds.
    void InternalIOCommand(TIOCommand Cmd, TIOPacket* Packet);
    void IOCommand(TIOCommand Cmd, TIOPacket* Packet);
    void InternalPortStart(bool& Ok);
    void InternalPortStop(bool& Ok);
    // Waits while another driver holds the port, then counts the caller among the exchanges in
    // progress until the returned guard goes.
    class TExchangeAdmission;
    void WaitUntilUnlockedFor(uint32_t DriverID);
    // Ends the count of one admitted exchange.
    void ExchangeEnded();
    bool TakeLock(uint32_t DriverID, bool WaitWhileHeld);
    // Waits until no exchange is admitted; the caller has named itself the holder already, so
    // that no further one is.
    void WaitForAdmittedExchanges();
    void LogAction(TIOCommand Cmd, const TIOPacket& Packet);
    void RaisePortEvent(void (TCommPortDriver::*AppEvent)(TObject*),
                        TNotifyEvent (IPortDriverEventNotification::*DriverEvent)(),
                        TPortEvents Which);
    void RaiseAppEvent(void (TCommPortDriver::*AppEvent)(TObject*));
    void ReleaseDriversAndEventThread();
    // Hands an event to the event thread, unless the port is going away.
    void PostCommErrorEvent(const TCommPortErrorEvent& Event, TIOResult Error);
    void PostPortEvent(const TNotifyEvent& Event, bool MainThread);

    bool FLogActions = false;
    bool FReadedLogActions = false;
    std::string FLogFile;
    std::unique_ptr<TLogFileStream> FLogFileStream;
    std::atomic<uint32_t> FReadRetries{3};
    std::atomic<uint32_t> FWriteRetries{3};
    std::atomic<uint32_t> PLockedBy{0};  // changed under PLockCS, read without it
    uint32_t PPacketID = 0;              // guarded by PIOCmdCS
    bool FReadActive = false;
    // Any thread may raise an event while the destructor ends the event thread: posting and
    // taking the thread away both happen under this lock.
    std::mutex FEventThreadCS;
    std::unique_ptr<TEventNotificationThread> PEventUpdater;
    std::mutex PLockCS;                        // taken by Lock and Unlock, never by an exchange
    TCrossEvent PLockEvent{true, true};        // set while the port is not locked
    std::atomic<int32_t> PUnlocked{0};         // exchanges past the lock check, not yet ended
    TCrossEvent PNoExchangeEvent{true, true};  // set when PUnlocked last came down to 0
    std::mutex FOSErrorCS;
    int32_t FLastOSErrorNumber = 0;
    std::string FLastOSErrorMessage;
    std::atomic<int64_t> FTXBytes{0};
    std::atomic<int64_t> FRXBytes{0};
    std::atomic<uint64_t> FOpenings{0};
    std::atomic<uint32_t> FDelayBetweenCmds{0};
    std::atomic<bool> PClearBufOnErr{true};
    std::atomic<bool> FDriversReleased{false};
    // Linked drivers. Ports raise events from their own threads while drivers link and unlink
    // in the main thread, so the list has a lock of its own.
    std::mutex FProtocolsCS;
    std::vector<IPortDriverEventNotification*> EventInterfaces;
};

}  // namespace qorvil
